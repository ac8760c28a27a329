// What a channel has to report to its waits: the appends not yet reported, counted in memory,
// the close, and one manual-reset kernel event for a host's own loop. The library's waits sleep
// on a ChannelWaiter of their own (channel_waiter.h), which a post marks and wakes after it
// changed the pending flag here; the counts decide which event a wait reports, and take it.
//
// The counts behave as semaphores with the library's maximum of 5 would: each counts appends
// not yet reported and stops at the maximum, so one report may stand for several items. The
// close is not counted: from the close on, every wait is told, however many there are.
//
// The event costs a kernel call each time it changes, so it is left alone until a host takes it
// for its own loop (Waitable): from then on it is set while something is pending. An unnamed
// event is also reset exactly when nothing is. A loop event (transport/loop_wake.h), which our
// senders set too, is reset only by the loop's own call that then receives what the ring holds
// (ResetForLoop): a reset anywhere else could take away a sender's set for a packet that is
// still in the ring. While such a call runs (BeginLoopCall to EndLoopCall) what it delivers moves
// no event: it looks before it returns, and the end sets the event if something is left.
//
// lock_ guards receive_, disconnect_, closed_, exact_, loopCalls_, eventSet_ and every change of
// the event; pending_, exactOnce_ and loopEvent_ are written only under it and read without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"

class ChannelSignal {
public:
    static constexpr uint8_t kMaximumCount = 5;

    ChannelSignal();
    ChannelSignal(const ChannelSignal&) = delete;
    ChannelSignal& operator=(const ChannelSignal&) = delete;

    // False when the event could not be made; every wait then fails.
    bool IsUsable() const { return ready_.IsOpen(); }

    // Each changes the pending flag (a sequentially consistent store) before it returns, so a
    // wake of the waiters after it reaches every wait that looked before.
    void PostPackets(size_t count);
    void PostDisconnect();
    void PostClosed();

    // The event a wait reports now, taken (VEKIPC_EVENT_RECEIVE, VEKIPC_EVENT_DISCONNECT, or
    // VEKIPC_EVENT_CLOSED, which stays), or -1 when there is nothing to report.
    int Take();
    // Whether Take would report something; a look without the lock.
    bool HasPending() const { return pending_.load(std::memory_order_seq_cst); }

    // The event a host's loop waits on.
    vekipc::kernel::Handle Ready() const {
        return loopEvent_.load(std::memory_order_acquire) ? loopReady_.Get() : ready_.Get();
    }
    // The ready event as a host's loop waits on it; -1 when it cannot be had. From the first call
    // on, the event is set while a wait would report an event. loopEvent: a loop event to use
    // instead of the unnamed one, taken over (closed when the first call came before).
    intptr_t Waitable(vekipc::kernel::Handle loopEvent = nullptr);
    bool HasWaitable() const { return exactOnce_.load(std::memory_order_acquire); }
    // Whether the event is a loop event, which senders set.
    bool IsLoopEvent() const { return loopEvent_.load(std::memory_order_acquire); }
    void BeginLoopCall();
    void EndLoopCall();
    // Resets a loop event while nothing is pending; the caller then arms the loop and receives.
    void ResetForLoop();

private:
    bool Pending() const { return receive_ != 0 || disconnect_ != 0 || closed_; }
    // Under lock_, after a change: publishes Pending() and, for a host's loop, moves the event.
    void Follow();

    vekipc::kernel::CriticalSection lock_;
    uint8_t receive_ = 0;                 // lock_
    uint8_t disconnect_ = 0;              // lock_
    bool closed_ = false;                 // lock_
    bool exact_ = false;                  // lock_: a host's loop has the event, which follows from now on
    bool eventSet_ = false;               // lock_: the event as our last call left it (or set since)
    uint32_t loopCalls_ = 0;              // lock_: loop calls running now
    std::atomic<bool> exactOnce_{false};  // exact_, for a look without the lock
    std::atomic<bool> loopEvent_{false};  // set once, under lock_: a loop waits on loopReady_
    OwnedHandle ready_;                   // created once; set and reset under lock_
    OwnedHandle loopReady_;               // the loop event, adopted once under lock_ before loopEvent_
    std::atomic<bool> pending_{false};    // Pending() as of the last change
};
