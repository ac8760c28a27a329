// What a library wait over channels sleeps on: one semaphore of its own, whatever the number of
// channels it watches, which a post to any of them releases while the wait is asleep. So a wait
// on 64 channels sleeps on two objects when it leads the receive pass (the ring and this one),
// and counts itself asleep with one store instead of one per channel.
//
// Why no sleeper misses a post: the wait stores asleep_, then looks at each channel's pending
// flag (ChannelSignal::HasPending); a post stores that flag, then looks at asleep_ of every
// waiter (WakeWaitersOn). All four are sequentially consistent, so at least one side sees the
// other: either the wait finds the post and does not sleep, or the post finds the wait asleep
// and releases its semaphore. Only the post that clears asleep_ releases, so one sleep gets one
// release at most; a release that a wait did not take (it woke for the ring meanwhile) is left
// for its next sleep, which then wakes once for nothing and looks again.
//
// Waiters are made on first need and kept, in a list that only grows, for the waits that follow:
// a wait claims one that no other wait uses, and a post walks the list. ids_, asleep_ and
// claimed_ are atomics; next_ is written once, before the waiter is published in the list.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"

class ChannelWaiter {
public:
    // A waiter that no other wait uses now, until Free.
    static ChannelWaiter& Claim();
    void Free() { claimed_.store(false, std::memory_order_release); }
    // After a post changed what channel id has pending: releases every waiter asleep on it.
    static void WakeWaitersOn(uint16_t id);
    // Frees every waiter; only where no wait can be in progress (the module's unload).
    static void DrainAll();

    // A channel id (1 to 64) as a bit of Watch's set; 0 for anything else.
    static uint64_t BitOf(uint16_t id) { return id >= 1 && id <= 64 ? uint64_t{1} << (id - 1) : 0; }
    // The channels of the sleeps that follow, as bits of their ids.
    void Watch(uint64_t ids) { ids_.store(ids, std::memory_order_relaxed); }
    // From BeginSleep to EndSleep a post to a watched channel releases Object(); the wait looks
    // at its channels after BeginSleep, before it sleeps.
    void BeginSleep() { asleep_.store(true, std::memory_order_seq_cst); }
    void EndSleep() { asleep_.store(false, std::memory_order_seq_cst); }
    vekipc::kernel::Handle Object() const { return wake_.Get(); }
    // False when the semaphore could not be made; the wait then fails.
    bool IsUsable() const { return wake_.IsOpen(); }

    ChannelWaiter(const ChannelWaiter&) = delete;
    ChannelWaiter& operator=(const ChannelWaiter&) = delete;

private:
    ChannelWaiter() = default;
    ~ChannelWaiter() = default;

    std::atomic<uint64_t> ids_{0};
    std::atomic<bool> asleep_{false};
    std::atomic<bool> claimed_{true};  // made for the wait that claims it
    LocalSemaphore wake_;
    ChannelWaiter* next_ = nullptr;
};

// Holds a claimed waiter for one wait; claims it only when the wait is about to sleep, so that a
// wait that finds its event at once touches no waiter.
class ChannelWaiterClaim {
public:
    ChannelWaiterClaim() = default;
    ~ChannelWaiterClaim() {
        if (waiter_ != nullptr) waiter_->Free();
    }
    ChannelWaiterClaim(const ChannelWaiterClaim&) = delete;
    ChannelWaiterClaim& operator=(const ChannelWaiterClaim&) = delete;

    ChannelWaiter& Get() {
        if (waiter_ == nullptr) waiter_ = &ChannelWaiter::Claim();
        return *waiter_;
    }

private:
    ChannelWaiter* waiter_ = nullptr;
};
