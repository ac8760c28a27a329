// Linux backend: neither dlclose nor exit() holds a lock that a thread's exit needs, so the
// unload joins its threads (ThreadEndAfterLeaving, with the threads) at both. What tells them
// apart is the order of the module's two kinds of finaliser: dlclose runs its ELF destructors
// before the C++ static destructors it registered (the endpoint's unload hook among them),
// exit() runs every registered destructor first and the ELF destructors last.
// Only a process forked from the endpoint's is told to touch nothing: the threads are not in it,
// and everything the endpoint holds is the parent's.
#include <atomic>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/forked.h"

namespace {

std::atomic<bool> elfDestructorsRan{false};

__attribute__((destructor)) void NoteElfDestructors() { elfDestructorsRan.store(true, std::memory_order_release); }

}  // namespace

namespace vekipc::kernel {

bool ModuleUnloadAtProcessExit() { return on_linux::ForkedFromThreadsProcess(); }

bool ProcessExitEndedOtherThreads() { return false; }

bool ModuleCodeLeavesProcess() { return elfDestructorsRan.load(std::memory_order_acquire); }

}  // namespace vekipc::kernel
