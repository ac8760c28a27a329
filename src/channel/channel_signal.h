// What a channel has to report to its waits: the appends not yet reported, counted in memory,
// the close, and one manual-reset kernel event for the waits that sleep. The wait on one
// channel, the wait on several and a host's own loop all sleep on that event, so a report meant
// for one of them cannot slip past another; the counts decide which event a wait reports, and
// take it.
//
// The counts behave as semaphores with the library's maximum of 5 would: each counts appends
// not yet reported and stops at the maximum, so one report may stand for several items. The
// close is not counted: from the close on, every wait is told, however many there are.
//
// The event costs a kernel call each time it changes, so it follows what is pending only where
// somebody may be asleep on it:
// - A library wait counts itself asleep (BeginSleep) before it looks whether anything is pending
//   and sleeps, and uncounts itself (EndSleep) once it is awake. A change that makes something
//   pending sets the event when a sleeper is counted; one that finds none leaves it as it is.
// - A host that took the event for its own loop (Waitable) may sleep on it without telling us:
//   from then on the event follows exactly, set while something is pending and reset otherwise.
// - The close always sets it: every wait present and later is told.
// An event left set after what it announced was taken is reset by the next sleeper, before it
// sleeps, so that nobody wakes at once for nothing.
//
// Why no sleeper misses a report: the pending flag and the count of sleepers share one atomic
// word, so a poster's change of the flag and a sleeper's count are two read-modify-writes of it,
// one after the other. When the sleeper's comes first, the poster reads it and sets the event;
// when the poster's comes first, the sleeper reads the flag and does not sleep. A reset happens
// only under lock_ and only while nothing is pending, and a post after it sets the event again
// for the sleepers still counted.
//
// lock_ guards receive_, disconnect_, closed_, exact_ and every change of the event and of
// eventSet_; state_'s pending bit is changed only under it.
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

    void PostPackets(size_t count);
    void PostDisconnect();
    void PostClosed();

    // The event a wait reports now, taken (VEKIPC_EVENT_RECEIVE, VEKIPC_EVENT_DISCONNECT, or
    // VEKIPC_EVENT_CLOSED, which stays), or -1 when there is nothing to report.
    int Take();
    // Whether Take would report something; a look without the lock.
    bool HasPending() const { return (state_.load(std::memory_order_seq_cst) & kPendingBit) != 0; }

    // A library wait that is about to sleep on Ready() counts itself asleep from here, so that a
    // post meanwhile sets the event; false when something is pending already, and the wait should
    // look again instead of sleeping. Either way EndSleep follows once the wait is awake.
    bool BeginSleep();
    void EndSleep() { state_.fetch_sub(kSleeper, std::memory_order_seq_cst); }

    vekipc::kernel::Handle Ready() const { return ready_.Get(); }
    // The ready event as a host's loop waits on it; -1 when it cannot be had. From the first call
    // on, the event is set exactly while a wait would report an event.
    intptr_t Waitable();

private:
    static constexpr uint32_t kPendingBit = 1;
    static constexpr uint32_t kSleeper = 2;  // one counted sleeper, above the pending bit

    bool Pending() const { return receive_ != 0 || disconnect_ != 0 || closed_; }
    // Under lock_, after a change: publishes Pending() and moves the event where it must be.
    void Follow();
    void SetEvent();
    void ResetEvent();

    vekipc::kernel::CriticalSection lock_;
    uint8_t receive_ = 0;     // lock_
    uint8_t disconnect_ = 0;  // lock_
    bool closed_ = false;     // lock_
    bool exact_ = false;      // lock_: a host's loop has the event, which follows exactly
    OwnedHandle ready_;       // created once; set and reset under lock_
    // Whether the event is set, as our last call left it; written under lock_, looked at without
    // it by a sleeper, which takes the lock only when the event may have to be reset.
    std::atomic<bool> eventSet_{false};
    // kPendingBit: Pending() as of the last change; above it, kSleeper per counted sleeper.
    std::atomic<uint32_t> state_{0};
};
