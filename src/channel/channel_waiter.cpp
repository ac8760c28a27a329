#include "channel/channel_waiter.h"

#include <cstring>
#include <initializer_list>

namespace {

// The list of every waiter made; it only grows until DrainAll.
std::atomic<ChannelWaiter*> firstWaiter{nullptr};

}  // namespace

bool ChannelWaitSet::Is(Channel* const* given, uint32_t givenCount, uint32_t closesNow) const {
    return count == givenCount && closes == closesNow && std::memcmp(channels, given, sizeof(Channel*) * count) == 0;
}

ChannelWaiter& ChannelWaiter::Claim(uintptr_t key) {
    ChannelWaiter* first = firstWaiter.load(std::memory_order_acquire);
    // The waiter of the last wait over this set first: it knows the set and what was posted since.
    for (bool anyKey : {false, true}) {
        for (ChannelWaiter* waiter = first; waiter != nullptr; waiter = waiter->next_) {
            if (!anyKey && waiter->key_.load(std::memory_order_relaxed) != key) continue;
            uint64_t unused = 0;
            if (waiter->guard_.compare_exchange_strong(unused, kEveryId, std::memory_order_seq_cst)) return *waiter;
        }
    }
    auto* made = new ChannelWaiter;
    made->next_ = first;
    while (!firstWaiter.compare_exchange_weak(made->next_, made, std::memory_order_acq_rel)) {
    }
    return *made;
}

void ChannelWaiter::Watch(uint64_t ids, uintptr_t key) {
    // Watched first: a post that missed the new set is covered by the marks that follow.
    watched_.store(ids, std::memory_order_seq_cst);
    Mark(ids);
    key_.store(key, std::memory_order_relaxed);
}

bool ChannelWaiter::IsNamedByAWait(uint16_t id) {
    uint64_t bit = BitOf(id);
    for (ChannelWaiter* waiter = firstWaiter.load(std::memory_order_acquire); waiter != nullptr; waiter = waiter->next_)
        if ((waiter->guard_.load(std::memory_order_seq_cst) & bit) != 0) return true;
    return false;
}

void ChannelWaiter::WakeWaitersOn(uint16_t id) {
    uint64_t bit = BitOf(id);
    for (ChannelWaiter* waiter = firstWaiter.load(std::memory_order_acquire); waiter != nullptr;
         waiter = waiter->next_) {
        if ((waiter->watched_.load(std::memory_order_seq_cst) & bit) == 0) continue;
        // A mark already there is left as it is: a wait unmarks before it reads the pending flag,
        // which this post stored before.
        if ((waiter->Ready() & bit) == 0) waiter->Mark(bit);
        if (!waiter->asleep_.load(std::memory_order_seq_cst)) continue;
        if (waiter->asleep_.exchange(false, std::memory_order_seq_cst)) waiter->wake_.Release();
    }
}

void ChannelWaiter::DrainAll() {
    ChannelWaiter* waiter = firstWaiter.exchange(nullptr, std::memory_order_acq_rel);
    while (waiter != nullptr) {
        ChannelWaiter* next = waiter->next_;
        delete waiter;
        waiter = next;
    }
}

void ChannelWaiter::ForgetAfterFork() {
    // Kept, never used again: a guard that a parent's thread set would keep channels forever.
    firstWaiter.store(nullptr, std::memory_order_relaxed);
}
