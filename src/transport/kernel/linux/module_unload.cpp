// Linux backend: neither dlclose nor exit() holds a lock that a thread's exit needs, so the
// unload joins its threads (ThreadEndAfterLeaving, with the threads) and nothing tells exit apart.
// Only a process forked from the endpoint's is told to touch nothing: the threads are not in it,
// and everything the endpoint holds is the parent's.
#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/forked.h"

namespace vekipc::kernel {

bool ModuleUnloadAtProcessExit() { return on_linux::ForkedFromThreadsProcess(); }

}  // namespace vekipc::kernel
