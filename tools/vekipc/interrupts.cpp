// The part of interrupt handling that every platform shares: the action slot.
#include <atomic>
#include <mutex>

#include "platform.h"
#include "platform_detail.h"

namespace vekipc::cli {

namespace {

// Held while an action runs and while the slot changes, so that an OnInterrupt never goes
// away under a running action.
std::mutex& SlotLock() {
    static std::mutex lock;
    return lock;
}
std::function<void()>& Slot() {
    static std::function<void()> action;
    return action;
}
std::atomic<int> interruptSignal{0};

}  // namespace

OnInterrupt::OnInterrupt(std::function<void()> action) {
    std::lock_guard<std::mutex> hold(SlotLock());
    previous_ = std::move(Slot());
    Slot() = std::move(action);
}

OnInterrupt::~OnInterrupt() {
    std::lock_guard<std::mutex> hold(SlotLock());
    Slot() = std::move(previous_);
}

int InterruptSignal() { return interruptSignal.load(std::memory_order_acquire); }

bool DeliverInterrupt(int signal) {
    int none = 0;
    if (!interruptSignal.compare_exchange_strong(none, signal, std::memory_order_acq_rel)) return false;
    std::lock_guard<std::mutex> hold(SlotLock());
    if (!Slot()) return false;
    Slot()();
    return true;
}

}  // namespace vekipc::cli
