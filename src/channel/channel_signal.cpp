#include "channel/channel_signal.h"

#include "vekIPC.h"

namespace kernel = vekipc::kernel;

ChannelSignal::ChannelSignal() { ready_.Adopt(kernel::EventCreate(false)); }

void ChannelSignal::SetEvent() {
    if (eventSet_.load(std::memory_order_relaxed)) return;
    kernel::EventSet(ready_.Get());
    eventSet_.store(true, std::memory_order_seq_cst);
}

void ChannelSignal::ResetEvent() {
    if (!eventSet_.load(std::memory_order_relaxed)) return;
    kernel::EventReset(ready_.Get());
    eventSet_.store(false, std::memory_order_seq_cst);
}

void ChannelSignal::Follow() {
    bool pending = Pending();
    // The sleepers counted at the moment of the change, in the same read-modify-write.
    uint32_t state = pending ? state_.fetch_or(kPendingBit, std::memory_order_seq_cst)
                             : state_.fetch_and(~kPendingBit, std::memory_order_seq_cst);
    if (!ready_.IsOpen()) return;
    if (pending) {
        if (closed_ || exact_ || state >= kSleeper) SetEvent();
    } else if (exact_) {
        ResetEvent();
    }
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

bool ChannelSignal::BeginSleep() {
    if ((state_.fetch_add(kSleeper, std::memory_order_seq_cst) & kPendingBit) != 0) return false;
    // Left set by a post for sleepers that have taken what it announced since: reset, unless
    // something is pending again. Read after the count: a set made for a post this sleeper has
    // seen taken (the pending bit clear) is visible here.
    if (!eventSet_.load(std::memory_order_seq_cst)) return true;
    kernel::CriticalSectionLock hold(lock_);
    if (Pending()) return false;
    ResetEvent();
    return true;
}

intptr_t ChannelSignal::Waitable() {
    kernel::CriticalSectionLock hold(lock_);
    if (!exact_ && ready_.IsOpen()) {
        exact_ = true;
        if (Pending())
            SetEvent();
        else
            ResetEvent();
    }
    return kernel::EventWaitable(ready_.Get());
}
