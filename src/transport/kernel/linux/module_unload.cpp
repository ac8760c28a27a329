// Linux backend: neither dlclose nor exit() holds a lock that a thread's exit needs, so the
// unload joins its threads (ThreadEndAfterLeaving, with the threads) and nothing tells exit apart.
#include "transport/kernel/kernel_services.h"

namespace vekipc::kernel {

bool ModuleUnloadAtProcessExit() { return false; }

}  // namespace vekipc::kernel
