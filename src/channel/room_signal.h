// Room for the sends of one channel that were refused because what is held for their target was
// at its bound (EAGAIN): the targets for which room came since, and one manual-reset kernel
// event for a host's own loop, set exactly while there is such a target or the channel is
// closed.
//
// The router's account of held bytes (routing/held_bytes.h) watches the refusing targets for
// the channel. Under its own lock it watches a target at the refusal, tells RoomCame once what
// it holds for the target leaves room for the refused send, and tells Forget at the channel's
// next send to that target or wait for room on it: so room that comes between a refusal and
// the host's look at the event leaves the event set, and a target the host sent to again never
// leaves it set.
//
// lock_ guards roomFor_, closed_, eventSet_ and the event's creation and every change of it; it
// is taken last, under the account's lock. watches_ is written only under the account's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"

class RoomSignal {
public:
    RoomSignal() = default;
    RoomSignal(const RoomSignal&) = delete;
    RoomSignal& operator=(const RoomSignal&) = delete;

    // Whether a send must tell the account that the channel sends to a target again: it watches
    // a target for this channel, or room came for one. One load; stored under the account's lock.
    bool IsWatched() const { return watched_.load(std::memory_order_acquire); }
    // Whether the account ever watched a target for this signal. Its end then takes the signal
    // out under the account's lock, which a release that tells it of room holds throughout: a
    // count that went to 0 may belong to a release still inside this object.
    bool WasWatched() const { return wasWatched_.load(std::memory_order_acquire); }

    // By the account, under its lock.
    void Watched() { Count(+1); }
    void Unwatched() { Count(-1); }
    // Room came for target, which the account no longer watches for this signal.
    void RoomCame(std::string_view target);
    // The channel sent to target again or waits for room on it: room that came for it is taken.
    void Forget(std::string_view target);

    // From the close on, the event stays set.
    void PostClosed();
    // The event as a host's loop waits on it, made at the first call; -1 when it cannot be had.
    intptr_t Waitable();

private:
    void Count(int32_t change);
    // Under lock_, after a change: moves the event, once there is one.
    void Follow();

    std::atomic<uint32_t> watches_{0};     // the account's lock: targets it watches for this signal
    std::atomic<bool> watched_{false};     // the account's lock: watches_ != 0 or roomFor_ not empty
    std::atomic<bool> wasWatched_{false};  // the account's lock; never cleared
    vekipc::kernel::CriticalSection lock_;
    std::vector<std::string> roomFor_;  // lock_; each target once
    bool closed_ = false;               // lock_
    bool eventSet_ = false;             // lock_: the event as our last call left it
    OwnedHandle ready_;                 // lock_: made by the first Waitable
};
