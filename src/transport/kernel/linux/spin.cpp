/*
 * Holds what spinning waits consult, built on first use: the CPU count and spin turn per process,
 * the wait history per thread.
 */
#include "transport/kernel/linux/spin.h"

#include <unistd.h>

namespace vekipc::kernel::on_linux {

uint32_t AllowedCpus() {
    static const uint32_t cpus = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        long count = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<long>(CPU_COUNT(&allowed))
                                                                         : sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf gives -1 on failure; falling back to 1 then keeps waits from spinning.
        return count > 0 ? static_cast<uint32_t>(count) : 1u;
    }();
    return cpus;
}

SpinPolicy& ThisThreadsSpinPolicy() {
    // One per thread, so its plain fields need no lock or atomics.
    static thread_local SpinPolicy policy;
    return policy;
}

SpinTurn& ProcessSpinTurn() {
    static SpinTurn turn;
    return turn;
}

}  // namespace vekipc::kernel::on_linux
