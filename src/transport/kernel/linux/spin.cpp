/*
 * Works out on the first call whether spinning may help, and keeps that answer.
 */
#include "transport/kernel/linux/spin.h"

#include <unistd.h>

namespace vekipc::kernel::on_linux {

bool SpinningCanHelp() {
    static const bool canHelp = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        // A thread pinned to 2 of 16 CPUs counts 2: false.
        long cpus =
            sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : sysconf(_SC_NPROCESSORS_ONLN);
        return cpus >= 3;
    }();
    return canHelp;
}

}  // namespace vekipc::kernel::on_linux
