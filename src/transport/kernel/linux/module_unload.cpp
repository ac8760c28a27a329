// Linux backend: ending worker threads inside a module unload. Neither dlclose nor exit() holds
// a lock that a thread's exit needs, so a thread that left the library's code is simply joined.
#include "transport/kernel/kernel_services.h"

namespace vekipc::kernel {

bool ThreadEndAfterLeaving(Handle thread, uint32_t timeoutMs) {
    if (thread == nullptr || thread == kInvalidHandle) return true;
    return WaitOne(thread, timeoutMs) == kWaitObject0;
}

bool ModuleUnloadAtProcessExit() { return false; }

}  // namespace vekipc::kernel
