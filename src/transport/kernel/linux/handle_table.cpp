#include "transport/kernel/linux/handle_table.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <new>

#include "transport/kernel/linux/fault_guard.h"
#include "transport/kernel/linux/forked.h"

namespace vekipc::kernel::on_linux {

// state: the kind in bits 32..62, kClosingBit once the handle is closed, and in the low 32 bits
// the uses in flight, the open handle itself counting as one. object is written before the kind
// is published and read only by a use that holds a count, so it cannot change under a reader.
struct alignas(64) HandleSlot {
    std::atomic<uint64_t> state{0};
    KernelObject* object = nullptr;
};

namespace {

constexpr uint32_t kSlotsPerChunk = 256;
constexpr uint32_t kMaxChunks = 4096;
constexpr uint64_t kClosingBit = uint64_t{1} << 63;
constexpr uint64_t kUseMask = 0xFFFFFFFFu;

HandleKind KindOf(uint64_t state) { return static_cast<HandleKind>((state & ~kClosingBit) >> 32); }

// Slots are allocated in chunks that live as long as the process; the chunk list is only
// appended to, so Contains can read it without the lock.
class SlotTable {
public:
    SlotTable() { pthread_mutex_init(&lock_, nullptr); }

    HandleSlot* Take() {
        pthread_mutex_lock(&lock_);
        if (free_.empty()) AddChunk();
        HandleSlot* slot = nullptr;
        if (!free_.empty()) {
            slot = free_.front();
            free_.pop_front();
        }
        pthread_mutex_unlock(&lock_);
        return slot;
    }

    void Give(HandleSlot* slot) {
        pthread_mutex_lock(&lock_);
        free_.push_back(slot);  // reused last, so a stale handle stays refused for long
        pthread_mutex_unlock(&lock_);
    }

    // Frees every chunk when no slot is in use; false (and nothing freed) otherwise.
    bool ReleaseIfUnused() {
        pthread_mutex_lock(&lock_);
        uint32_t count = chunkCount_.load(std::memory_order_relaxed);
        bool unused = free_.size() == size_t{count} * kSlotsPerChunk;
        if (unused) {
            free_.clear();
            chunkCount_.store(0, std::memory_order_release);
            for (uint32_t i = 0; i < count; ++i) delete[] chunks_[i].exchange(nullptr, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&lock_);
        return unused;
    }

    HandleSlot* Find(const void* pointer) const {
        auto address = reinterpret_cast<uintptr_t>(pointer);
        uint32_t count = chunkCount_.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < count; ++i) {
            auto first = reinterpret_cast<uintptr_t>(chunks_[i].load(std::memory_order_relaxed));
            uintptr_t end = first + kSlotsPerChunk * sizeof(HandleSlot);
            if (address >= first && address < end && (address - first) % sizeof(HandleSlot) == 0)
                return reinterpret_cast<HandleSlot*>(address);
        }
        return nullptr;
    }

private:
    void AddChunk() {
        uint32_t count = chunkCount_.load(std::memory_order_relaxed);
        if (count == kMaxChunks) return;
        HandleSlot* chunk = new (std::nothrow) HandleSlot[kSlotsPerChunk];
        if (chunk == nullptr) return;
        for (uint32_t i = 0; i < kSlotsPerChunk; ++i) free_.push_back(&chunk[i]);
        chunks_[count].store(chunk, std::memory_order_relaxed);
        chunkCount_.store(count + 1, std::memory_order_release);
    }

    pthread_mutex_t lock_;
    std::deque<HandleSlot*> free_;  // guarded by lock_
    std::atomic<HandleSlot*> chunks_[kMaxChunks] = {};
    std::atomic<uint32_t> chunkCount_{0};
};

// Not a static object: threads may still close handles while the process exits.
SlotTable*& SlotTablePointer();

// Frees the tables once the module is done with them: a library that is loaded and unloaded
// again and again must not leave them behind each time. Made at the first use of a handle, so it
// is destroyed after every static of the module that holds handles (the endpoint's unload hook
// included); tables still in use (the host kept a handle) stay.
struct TablesRelease {
    ~TablesRelease() {
        // A forked child's tables are copies whose locks a thread of the parent may have held.
        if (ForkedFromThreadsProcess()) return;
        FaultGuardUninstall();
        ReleaseViewTableIfUnused();
        SlotTable*& table = SlotTablePointer();
        if (table != nullptr && table->ReleaseIfUnused()) {
            delete table;
            table = nullptr;
        }
    }
};

SlotTable*& SlotTablePointer() {
    static SlotTable* table = new SlotTable;
    static TablesRelease release;
    return table;
}

SlotTable& Slots() {
    SlotTable*& table = SlotTablePointer();
    if (table == nullptr) table = new SlotTable;  // only a use after the release gets here
    return *table;
}

HandleSlot* SlotOf(Handle handle) {
    if (handle == nullptr || handle == kInvalidHandle) return nullptr;
    return Slots().Find(handle);
}

void DestroyAndFree(HandleSlot* slot) {
    KernelObject* object = slot->object;
    slot->object = nullptr;
    delete object;
    slot->state.store(0, std::memory_order_release);
    Slots().Give(slot);
}

void DropUse(HandleSlot* slot) {
    uint64_t before = slot->state.fetch_sub(1, std::memory_order_acq_rel);
    // The last use ends only after the close took away the handle's own.
    if ((before & kUseMask) == 1) DestroyAndFree(slot);
}

}  // namespace

Handle HandleInsert(HandleKind kind, KernelObject* object) {
    if (object == nullptr) return nullptr;
    HandleSlot* slot = Slots().Take();
    if (slot == nullptr) {
        delete object;
        return nullptr;
    }
    slot->object = object;
    slot->state.store((static_cast<uint64_t>(kind) << 32) | 1, std::memory_order_release);
    return slot;
}

bool HandleRemove(Handle handle) {
    HandleSlot* slot = SlotOf(handle);
    if (slot == nullptr) return false;
    uint64_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & kClosingBit) != 0 || KindOf(state) == HandleKind::kFree || (state & kUseMask) == 0) return false;
        if (slot->state.compare_exchange_weak(state, (state | kClosingBit) - 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
            break;
    }
    if ((state & kUseMask) == 1) DestroyAndFree(slot);
    return true;
}

bool HandleUse::Begin(Handle handle) {
    End();
    HandleSlot* slot = SlotOf(handle);
    if (slot == nullptr) return false;
    uint64_t state = slot->state.load(std::memory_order_acquire);
    for (;;) {
        if ((state & kClosingBit) != 0 || KindOf(state) == HandleKind::kFree || (state & kUseMask) == 0) return false;
        if (slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    slot_ = slot;
    kind_ = KindOf(state);
    object_ = slot->object;
    return true;
}

void HandleUse::End() {
    if (slot_ == nullptr) return;
    HandleSlot* slot = slot_;
    slot_ = nullptr;
    kind_ = HandleKind::kFree;
    object_ = nullptr;
    DropUse(slot);
}

}  // namespace vekipc::kernel::on_linux
