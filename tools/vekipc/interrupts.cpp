// The part of interrupt handling that every platform shares: the action slot.
#include <atomic>
#include <chrono>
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

// How long after the first interrupt another one still counts as the same request: longer than
// a signal takes to arrive twice, shorter than a person waits before pressing Ctrl-C again.
constexpr auto kRepeatGrace = std::chrono::milliseconds(1000);
std::atomic<std::chrono::steady_clock::rep> firstInterruptAt{0};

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

InterruptOutcome DeliverInterrupt(int signal) {
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    int none = 0;
    if (!interruptSignal.compare_exchange_strong(none, signal, std::memory_order_acq_rel)) {
        auto first = firstInterruptAt.load(std::memory_order_acquire);
        bool repeated = std::chrono::steady_clock::duration(now - first) < kRepeatGrace;
        return repeated ? InterruptOutcome::kRepeated : InterruptOutcome::kEndNow;
    }
    firstInterruptAt.store(now, std::memory_order_release);
    std::lock_guard<std::mutex> hold(SlotLock());
    if (!Slot()) return InterruptOutcome::kEndNow;
    Slot()();
    return InterruptOutcome::kDelivered;
}

}  // namespace vekipc::cli
