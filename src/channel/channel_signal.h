// What a channel has to report to its waits: the appends not yet reported, counted in memory,
// the close, and one manual-reset kernel event that is set exactly while there is something to
// report. The wait on one channel, the wait on several and a host's own loop all sleep on that
// event, so a report meant for one of them cannot slip past another; the counts decide which
// event a wait reports, and take it.
//
// The counts behave as semaphores with the library's maximum of 5 would: each counts appends
// not yet reported and stops at the maximum, so one report may stand for several items. The
// close is not counted: from the close on, every wait is told, however many there are.
//
// lock_ guards receive_, disconnect_ and closed_, and ready_ is set and reset only under it, so
// that outside the lock the event is set exactly while one of them is non-zero.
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

    vekipc::kernel::Handle Ready() const { return ready_.Get(); }
    // The ready event as a host's loop waits on it; -1 when it cannot be had.
    intptr_t Waitable() const { return vekipc::kernel::EventWaitable(ready_.Get()); }

private:
    bool Pending() const { return receive_ != 0 || disconnect_ != 0 || closed_; }
    // Under lock_, after a change: the event follows what was pending before it and after it.
    void Follow(bool wasPending);

    vekipc::kernel::CriticalSection lock_;
    uint8_t receive_ = 0;     // lock_
    uint8_t disconnect_ = 0;  // lock_
    bool closed_ = false;     // lock_
    OwnedHandle ready_;       // created once; set and reset under lock_
    // Pending() as of the last change, stored before the event follows it: a look without the
    // lock that finds nothing may be stale, but then the event is set and its wait returns.
    std::atomic<bool> pendingHint_{false};
};
