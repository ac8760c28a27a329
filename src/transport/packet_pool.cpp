#include "transport/packet_pool.h"

#include "transport/kernel/kernel_services.h"

namespace {

PacketPool thePool;

// Holds a stack's spin flag. Takers hold it for a few pointer moves, so a taker that finds it
// held yields rather than sleeps.
class TakingFlag {
public:
    explicit TakingFlag(std::atomic<bool>& flag) : flag_(flag) {
        while (flag_.exchange(true, std::memory_order_acquire))
            while (flag_.load(std::memory_order_relaxed)) vekipc::kernel::ThreadYield();
    }
    ~TakingFlag() { flag_.store(false, std::memory_order_release); }
    TakingFlag(const TakingFlag&) = delete;
    TakingFlag& operator=(const TakingFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

PacketPool& ThePacketPool() { return thePool; }

uint32_t PacketPool::BlockCapacity(uint32_t length) {
    if (length == 0) return 0;
    if (length > kLargestBlock) return length;
    uint32_t capacity = kSmallestBlock;
    while (capacity < length) capacity <<= 1;
    return capacity;
}

bool PacketPool::StackOf(uint32_t capacity, size_t* index) {
    if (capacity == 0) {
        *index = 0;
        return true;
    }
    size_t at = 1;
    for (uint32_t size = kSmallestBlock; size <= kLargestBlock; size <<= 1, ++at) {
        if (size == capacity) {
            *index = at;
            return true;
        }
    }
    return false;
}

uint32_t PacketPool::MostRecords(uint32_t capacity) {
    if (capacity == 0) return kMostRecords;
    uint64_t byBytes = kMostBytes / capacity;
    return byBytes < kMostRecords ? static_cast<uint32_t>(byBytes) : kMostRecords;
}

PacketRecord* PacketPool::Take(uint32_t capacity) {
    size_t index = 0;
    if (!StackOf(capacity, &index)) return nullptr;
    Stack& stack = stacks_[index];
    TakingFlag taking(stack.taking);
    if (stack.ready == nullptr) {
        // Zeroed before the exchange, so a give in between is counted and not lost: held then
        // counts too many, never too few. Exchanging the whole stack away leaves a pusher
        // nothing to be confused by; only single pops suffer from a record that left and came
        // back.
        stack.held.store(0, std::memory_order_relaxed);
        stack.ready = stack.returned.exchange(nullptr, std::memory_order_acq_rel);
        if (stack.ready == nullptr) return nullptr;
    }
    PacketRecord* record = stack.ready;
    stack.ready = record->next;
    // The records were released on another thread's CPU: fetching the next one now, while the
    // caller fills this one, saves its misses at the next take.
    if (PacketRecord* following = stack.ready) {
        __builtin_prefetch(following, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(following) + 64, 1);
    }
    return record;
}

bool PacketPool::Give(PacketRecord* record) {
    size_t index = 0;
    if (!StackOf(record->ownCapacity, &index)) return false;
    Stack& stack = stacks_[index];
    if (stack.held.load(std::memory_order_relaxed) >= MostRecords(record->ownCapacity)) return false;
    stack.held.fetch_add(1, std::memory_order_relaxed);
    PacketRecord* head = stack.returned.load(std::memory_order_relaxed);
    do {
        record->next = head;
    } while (!stack.returned.compare_exchange_weak(head, record, std::memory_order_release,
                                                   std::memory_order_relaxed));
    return true;
}

void PacketPool::Free(PacketRecord* chain) {
    while (chain != nullptr) {
        PacketRecord* next = chain->next;
        delete[] chain->ownBlock;
        delete chain;
        chain = next;
    }
}

void PacketPool::Drain() {
    for (Stack& stack : stacks_) {
        Free(stack.ready);
        Free(stack.returned.exchange(nullptr, std::memory_order_acquire));
        stack.ready = nullptr;
        stack.held.store(0, std::memory_order_relaxed);
    }
}
