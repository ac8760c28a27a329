#include "transport/kernel/linux/spin.h"

#include <unistd.h>

namespace vekipc::kernel::on_linux {

namespace {

long AllowedCpus() {
    static const long cpus = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<long>(CPU_COUNT(&allowed))
                                                                   : sysconf(_SC_NPROCESSORS_ONLN);
    }();
    return cpus;
}

}  // namespace

bool SpinningCanHelp() { return AllowedCpus() >= 3; }

bool LeaderSpinCanHelp() { return AllowedCpus() >= 2; }

}  // namespace vekipc::kernel::on_linux
