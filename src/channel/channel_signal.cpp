#include "channel/channel_signal.h"

#include "vekIPC.h"

namespace kernel = vekipc::kernel;

ChannelSignal::ChannelSignal() { ready_.Adopt(kernel::EventCreate(false)); }

void ChannelSignal::Follow() {
    bool pending = Pending();
    pending_.store(pending, std::memory_order_seq_cst);
    if (!exact_ || !ready_.IsOpen() || pending == eventSet_) return;
    if (pending) {
        if (loopCalls_ != 0) return;
        kernel::EventSet(Ready());
    } else {
        if (loopEvent_.load(std::memory_order_relaxed)) return;
        kernel::EventReset(Ready());
    }
    eventSet_ = pending;
}

void ChannelSignal::BeginLoopCall() {
    kernel::CriticalSectionLock hold(lock_);
    ++loopCalls_;
}

void ChannelSignal::EndLoopCall() {
    kernel::CriticalSectionLock hold(lock_);
    --loopCalls_;
    Follow();
}

void ChannelSignal::ResetForLoop() {
    kernel::CriticalSectionLock hold(lock_);
    if (!loopEvent_.load(std::memory_order_relaxed) || Pending()) return;
    kernel::EventReset(Ready());
    eventSet_ = false;
}

void ChannelSignal::PostPackets(size_t count) {
    if (count == 0) return;
    kernel::CriticalSectionLock hold(lock_);
    size_t room = kMaximumCount - receive_;
    receive_ = static_cast<uint8_t>(receive_ + (count < room ? count : room));
    Follow();
}

void ChannelSignal::PostDisconnect() {
    kernel::CriticalSectionLock hold(lock_);
    if (disconnect_ < kMaximumCount) ++disconnect_;
    Follow();
}

void ChannelSignal::PostClosed() {
    kernel::CriticalSectionLock hold(lock_);
    closed_ = true;
    Follow();
}

int ChannelSignal::Take() {
    // A wait on many channels looks at each: those with nothing cost no lock.
    if (!HasPending()) return -1;
    kernel::CriticalSectionLock hold(lock_);
    // A packet before a notice, both before the close.
    int event = -1;
    if (receive_ != 0) {
        --receive_;
        event = VEKIPC_EVENT_RECEIVE;
    } else if (disconnect_ != 0) {
        --disconnect_;
        event = VEKIPC_EVENT_DISCONNECT;
    } else if (closed_) {
        return VEKIPC_EVENT_CLOSED;
    }
    if (event >= 0) Follow();
    return event;
}

intptr_t ChannelSignal::Waitable(kernel::Handle loopEvent) {
    kernel::CriticalSectionLock hold(lock_);
    if (!exact_ && ready_.IsOpen()) {
        if (loopEvent != nullptr) {
            loopReady_.Adopt(loopEvent);
            loopEvent_.store(true, std::memory_order_release);
            // A set left by a life that ended: spurious at most, and the loop's first call resets it.
            loopEvent = nullptr;
        }
        exact_ = true;
        exactOnce_.store(true, std::memory_order_release);
        // The event has not changed since it was made, reset.
        Follow();
    }
    if (loopEvent != nullptr) kernel::HandleClose(loopEvent);
    return kernel::EventWaitable(Ready());
}
