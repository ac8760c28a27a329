// fork(): the tables of the backend are held across it, so that the child finds them whole and
// their locks free, and the child's hooks let go of what was the parent's before any thread of
// the child can meet it.
#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/forked.h"
#include "transport/kernel/linux/object_file.h"
#include "transport/kernel/linux/spin.h"

namespace vekipc::kernel {

namespace {

constexpr size_t kMostHooks = 8;
std::atomic<void (*)()> childHooks[kMostHooks] = {};
std::atomic<size_t> childHookCount{0};
std::atomic<uint32_t> forkGeneration{0};

// The order of the locks' own nesting: an attach or a close takes no table's lock, and a handle's object
// may map or unmap views.
void BeforeFork() {
    on_linux::UnrecordedHoldsFenceForFork();
    on_linux::HandleTableHoldForFork();
    on_linux::ViewTableHoldForFork();
}

void ReleaseTables() {
    on_linux::ViewTableReleaseAfterFork();
    on_linux::HandleTableReleaseAfterFork();
}

void InParent() {
    ReleaseTables();
    on_linux::UnrecordedHoldsReleaseInParent();
}

void InChild() {
    ReleaseTables();
    on_linux::UnrecordedHoldsReleaseInChild();
    on_linux::ReleaseHoldsAfterFork();
    // A turn to spin held by another thread of the parent: that thread is not here to give it back.
    on_linux::ProcessSpinTurn().Give();
    forkGeneration.fetch_add(1, std::memory_order_relaxed);
    size_t count = std::min(childHookCount.load(std::memory_order_acquire), kMostHooks);
    for (size_t i = 0; i < count; ++i)
        if (void (*hook)() = childHooks[i].load(std::memory_order_acquire)) hook();
}

// At the module's load; a dlclose takes the handlers out again.
struct ForkHandlers {
    ForkHandlers() { pthread_atfork(BeforeFork, InParent, InChild); }
};
ForkHandlers forkHandlers;

}  // namespace

uint32_t ForkGeneration() { return forkGeneration.load(std::memory_order_relaxed); }

void AddForkedChildHook(void (*hook)()) {
    size_t at = childHookCount.fetch_add(1, std::memory_order_acq_rel);
    if (at < kMostHooks) childHooks[at].store(hook, std::memory_order_release);
}

}  // namespace vekipc::kernel
