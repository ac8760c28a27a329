#include "transport/packet_pool.h"

#include "transport/kernel/kernel_services.h"

namespace {

PacketPool thePool;

// Holds one side's spin flag. A side holds it for a few loads and stores, so a thread that
// finds it held yields rather than sleeps.
class SpinFlag {
public:
    explicit SpinFlag(std::atomic<bool>& flag) : flag_(flag) {
        while (flag_.exchange(true, std::memory_order_acquire))
            while (flag_.load(std::memory_order_relaxed)) vekipc::kernel::ThreadYield();
    }
    ~SpinFlag() { flag_.store(false, std::memory_order_release); }
    SpinFlag(const SpinFlag&) = delete;
    SpinFlag& operator=(const SpinFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

// How many records ahead of the one handed out the taker fetches: a record costs a miss of its
// own, and a few in flight hide most of the latency.
constexpr uint32_t kFetchAhead = 4;

void Fetch(const PacketRecord* record) {
    __builtin_prefetch(record, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(record) + 64, 1);
}

}  // namespace

PacketPool& ThePacketPool() { return thePool; }

void PacketPool::ForgetAfterFork() {
    // A giver writes its slot before it moves tail, a taker reads its slot before it moves head,
    // each with one store: a thread stopped by the fork anywhere in between left the indices
    // whole, and its record, in the ring or not, stays as the indices say. Only its flag stays
    // set, and the seen indices it kept are older than the truth, which only understates.
    for (Ring& ring : rings_) {
        ring.giving.store(false, std::memory_order_relaxed);
        ring.taking.store(false, std::memory_order_relaxed);
    }
}

uint32_t PacketPool::BlockCapacity(uint32_t length) {
    if (length == 0) return 0;
    if (length > kLargestBlock) return length;
    uint32_t capacity = kSmallestBlock;
    while (capacity < length) capacity <<= 1;
    return capacity;
}

bool PacketPool::RingOf(uint32_t capacity, size_t* index) {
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
    if (capacity == 0) return kSlots;
    uint64_t byBytes = kMostBytes / capacity;
    return byBytes < kSlots ? static_cast<uint32_t>(byBytes) : kSlots;
}

PacketRecord* PacketPool::Take(uint32_t capacity) {
    size_t index = 0;
    if (!RingOf(capacity, &index)) return nullptr;
    Ring& ring = rings_[index];
    SpinFlag taking(ring.taking);
    uint32_t head = ring.head.load(std::memory_order_relaxed);
    if (head == ring.tailSeen) {
        ring.tailSeen = ring.tail.load(std::memory_order_acquire);
        if (head == ring.tailSeen) return nullptr;
    }
    PacketRecord* record = ring.slots[head % kSlots];
    // The records were released on another thread's CPU: fetching one a few places ahead now,
    // while the callers fill these, saves its misses when its turn comes.
    if (ring.tailSeen - head > kFetchAhead) Fetch(ring.slots[(head + kFetchAhead) % kSlots]);
    ring.head.store(head + 1, std::memory_order_release);
    return record;
}

bool PacketPool::Give(PacketRecord* record) {
    size_t index = 0;
    if (!RingOf(record->ownCapacity, &index)) return false;
    Ring& ring = rings_[index];
    uint32_t most = MostRecords(record->ownCapacity);
    SpinFlag giving(ring.giving);
    uint32_t tail = ring.tail.load(std::memory_order_relaxed);
    if (tail - ring.headSeen >= most) {
        ring.headSeen = ring.head.load(std::memory_order_acquire);
        if (tail - ring.headSeen >= most) return false;
    }
    ring.slots[tail % kSlots] = record;
    ring.tail.store(tail + 1, std::memory_order_release);
    return true;
}

void PacketPool::Drain() {
    for (Ring& ring : rings_) {
        uint32_t tail = ring.tail.load(std::memory_order_acquire);
        for (uint32_t at = ring.head.load(std::memory_order_relaxed); at != tail; ++at) {
            PacketRecord* record = ring.slots[at % kSlots];
            delete[] record->ownBlock;
            delete record;
        }
        ring.head.store(tail, std::memory_order_relaxed);
        ring.headSeen = ring.tailSeen = tail;
    }
}
