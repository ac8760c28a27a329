#include "channel/channel_waiter.h"

namespace {

// The list of every waiter made; it only grows until DrainAll.
std::atomic<ChannelWaiter*> firstWaiter{nullptr};

}  // namespace

ChannelWaiter& ChannelWaiter::Claim() {
    ChannelWaiter* first = firstWaiter.load(std::memory_order_acquire);
    for (ChannelWaiter* waiter = first; waiter != nullptr; waiter = waiter->next_) {
        bool claimed = false;
        if (waiter->claimed_.compare_exchange_strong(claimed, true, std::memory_order_acquire)) return *waiter;
    }
    auto* made = new ChannelWaiter;
    made->next_ = first;
    while (!firstWaiter.compare_exchange_weak(made->next_, made, std::memory_order_acq_rel)) {
    }
    return *made;
}

void ChannelWaiter::WakeWaitersOn(uint16_t id) {
    uint64_t bit = BitOf(id);
    for (ChannelWaiter* waiter = firstWaiter.load(std::memory_order_acquire); waiter != nullptr;
         waiter = waiter->next_) {
        if (!waiter->asleep_.load(std::memory_order_seq_cst)) continue;
        if ((waiter->ids_.load(std::memory_order_relaxed) & bit) == 0) continue;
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
