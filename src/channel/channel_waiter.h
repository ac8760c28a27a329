// What a library wait over channels sleeps on: one semaphore of its own, whatever the number of
// channels it watches, which a post to any of them releases while the wait is asleep. So a wait
// on 64 channels sleeps on two objects when it leads the receive pass (the ring and this one),
// and counts itself asleep with one store instead of one per channel.
//
// Which channels to look at: a post marks its channel's id in ready_ of every waiter that
// watches it, asleep or not, and between waits too. A wait looks only at the channels of the ids
// marked, and unmarks an id when its channel has nothing pending: it unmarks first, then reads
// the channel's pending flag, while a post stores that flag, then marks. So a wait over 64
// channels costs what a wait over one costs, and a post to a channel nobody waits on is kept in
// the mark for the next wait over the same set.
//
// Why no sleeper misses a post: the wait stores asleep_, then reads ready_; a post marks ready_,
// then reads asleep_ (WakeWaitersOn). All sequentially consistent, so at least one side sees the
// other: either the wait finds the mark and does not sleep, or the post finds the wait asleep and
// releases its semaphore. Only the post that clears asleep_ releases, so one sleep gets one
// release at most; a release that a wait did not take (it woke for the ring meanwhile) is left
// for its next sleep, which then wakes once for nothing and looks again.
//
// Which channels a wait may touch (guard_): a wait holds none of its channels; instead its
// waiter's guard_ names the ids of its set, all ids from the claim until the set is known, 0
// when no wait uses it. A channel whose last hold goes is freed only once no guard names its id
// (IsNamedByAWait, and Channel's retired list): so a destroy during a wait cannot free a channel
// under it, and the wait pays two stores for it instead of two atomic operations per channel.
//
// Waiters are made on first need and kept, in a list that only grows, for the waits that follow:
// a wait claims one that no other wait uses (guard_ from 0), preferring the one whose last wait
// had the same set, and a post walks the list. guard_, key_, watched_, ready_ and asleep_ are
// atomics; next_ is written once, before the waiter is published in the list; set belongs to the
// wait that claimed the waiter.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"
#include "vekIPC.h"

// What a wait learned of its set of channels, kept for the next wait over the same set: a server
// waits on one array again and again, and need not check and map it every time.
struct ChannelWaitSet {
    // Whether channels[0..count) is this set, learned while closes closes had been counted: no
    // channel was closed since, so none was freed and made again at the same address.
    bool Is(Channel* const* given, uint32_t givenCount, uint32_t closesNow) const;

    Channel* channels[VEKIPC_MAX_CHANNELS] = {};
    uint32_t count = 0;  // 0: nothing learned
    uint32_t closes = 0;
    uint64_t ids = 0;                              // the channels' ids, as bits (ChannelWaiter::BitOf)
    bool distinctIds = false;                      // no two channels share an id: positionOf maps every id of ids
    bool usable = false;                           // every channel's signal could be made
    uint8_t positionOf[VEKIPC_MAX_CHANNELS] = {};  // by id - 1
    uint32_t turn = 0;                             // where the next wait's look begins
};

class ChannelWaiter {
public:
    // A waiter that no other wait uses now, guarding every id, until Free. key: what the wait's
    // set gives (SetKey), so that a server gets the waiter that knows its set.
    static ChannelWaiter& Claim(uintptr_t key);
    static uintptr_t SetKey(Channel* const* channels, uint32_t count) {
        return reinterpret_cast<uintptr_t>(channels[0]) ^ count;
    }
    // The wait touches no channel any more.
    void Free() { guard_.store(0, std::memory_order_seq_cst); }
    // Narrows the guard to the ids of the wait's set, once it knows them.
    void Guard(uint64_t ids) { guard_.store(ids, std::memory_order_relaxed); }
    // Whether a wait in progress may touch a channel of id.
    static bool IsNamedByAWait(uint16_t id);

    // After a post changed what channel id has pending: marks it for every waiter that watches
    // it and releases those asleep.
    static void WakeWaitersOn(uint16_t id);
    // Frees every waiter; only where no wait can be in progress (the module's unload).
    static void DrainAll();
    // In a forked child: the parent's waiters, which its threads may have claimed, are left alone.
    static void ForgetAfterFork();

    // A channel id (1 to 64) as a bit of the sets; 0 for anything else.
    static uint64_t BitOf(uint16_t id) { return id >= 1 && id <= 64 ? uint64_t{1} << (id - 1) : 0; }
    // The channels whose posts mark this waiter from now on, as bits of their ids, with key of
    // their set. Every one of them starts marked: what was posted before is not known.
    void Watch(uint64_t ids, uintptr_t key);
    uint64_t Ready() const { return ready_.load(std::memory_order_seq_cst); }
    void Unmark(uint64_t ids) { ready_.fetch_and(~ids, std::memory_order_seq_cst); }
    void Mark(uint64_t ids) { ready_.fetch_or(ids, std::memory_order_seq_cst); }

    // From BeginSleep to EndSleep a post to a watched channel releases Object(); the wait reads
    // Ready() after BeginSleep, before it sleeps.
    void BeginSleep() { asleep_.store(true, std::memory_order_seq_cst); }
    void EndSleep() { asleep_.store(false, std::memory_order_seq_cst); }
    vekipc::kernel::Handle Object() const { return wake_.Get(); }
    // False when the semaphore could not be made; the wait then fails.
    bool IsUsable() const { return wake_.IsOpen(); }

    ChannelWaitSet set;

    ChannelWaiter(const ChannelWaiter&) = delete;
    ChannelWaiter& operator=(const ChannelWaiter&) = delete;

private:
    static constexpr uint64_t kEveryId = ~uint64_t{0};

    ChannelWaiter() = default;
    ~ChannelWaiter() = default;

    std::atomic<uint64_t> guard_{kEveryId};  // made for the wait that claims it
    std::atomic<uintptr_t> key_{0};
    std::atomic<uint64_t> watched_{0};
    std::atomic<uint64_t> ready_{0};
    std::atomic<bool> asleep_{false};
    LocalSemaphore wake_;
    ChannelWaiter* next_ = nullptr;
};
