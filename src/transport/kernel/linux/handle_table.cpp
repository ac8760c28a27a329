#include "transport/kernel/linux/handle_table.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <new>

#include "transport/kernel/linux/fault_guard.h"
#include "transport/kernel/linux/forked.h"

namespace vekipc::kernel::on_linux {

HandleChunks handleChunks{};

namespace {

constexpr uint32_t kSlotsPerChunk = kHandleSlotsPerChunk;

// Slots are allocated in chunks that live as long as the process, listed in handleChunks.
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

    void HoldForFork() { pthread_mutex_lock(&lock_); }
    void ReleaseAfterFork() { pthread_mutex_unlock(&lock_); }

    // Frees every chunk when no slot is in use; false (and nothing freed) otherwise.
    bool ReleaseIfUnused() {
        pthread_mutex_lock(&lock_);
        uint32_t count = handleChunks.count.load(std::memory_order_relaxed);
        bool unused = free_.size() == size_t{count} * kSlotsPerChunk;
        if (unused) {
            free_.clear();
            handleChunks.count.store(0, std::memory_order_release);
            for (uint32_t i = 0; i < count; ++i)
                delete[] handleChunks.chunks[i].exchange(nullptr, std::memory_order_relaxed);
        }
        pthread_mutex_unlock(&lock_);
        return unused;
    }

private:
    void AddChunk() {
        uint32_t count = handleChunks.count.load(std::memory_order_relaxed);
        if (count == kHandleMaxChunks) return;
        HandleSlot* chunk = new (std::nothrow) HandleSlot[kSlotsPerChunk];
        if (chunk == nullptr) return;
        for (uint32_t i = 0; i < kSlotsPerChunk; ++i) free_.push_back(&chunk[i]);
        handleChunks.chunks[count].store(chunk, std::memory_order_relaxed);
        handleChunks.count.store(count + 1, std::memory_order_release);
    }

    pthread_mutex_t lock_;
    std::deque<HandleSlot*> free_;  // guarded by lock_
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

}  // namespace

void HandleTableHoldForFork() { Slots().HoldForFork(); }
void HandleTableReleaseAfterFork() { Slots().ReleaseAfterFork(); }

void HandleDestroyAndFree(HandleSlot* slot) {
    KernelObject* object = slot->object;
    slot->object = nullptr;
    slot->prefetchAddress.store(nullptr, std::memory_order_relaxed);
    delete object;
    slot->state.store(0, std::memory_order_release);
    Slots().Give(slot);
}

void KernelObject::SetPrefetchAddress(const void* address) {
    prefetchAddress_ = address;
    if (prefetchSlot_ != nullptr) prefetchSlot_->store(address, std::memory_order_relaxed);
}

Handle HandleInsert(HandleKind kind, KernelObject* object) {
    if (object == nullptr) return nullptr;
    HandleSlot* slot = Slots().Take();
    if (slot == nullptr) {
        delete object;
        return nullptr;
    }
    slot->object = object;
    slot->prefetchAddress.store(object->prefetchAddress_, std::memory_order_relaxed);
    object->prefetchSlot_ = &slot->prefetchAddress;
    slot->state.store((static_cast<uint64_t>(kind) << 32) | 1, std::memory_order_release);
    return slot;
}

bool HandleRemove(Handle handle) {
    HandleSlot* slot = HandleSlotOf(handle);
    if (slot == nullptr) return false;
    uint64_t state = slot->state.load(std::memory_order_acquire);
    do {
        if (!HandleOpenIn(state)) return false;
    } while (!slot->state.compare_exchange_weak(state, (state | kHandleClosingBit) - 1, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
    if ((state & kHandleUseMask) == 1) HandleDestroyAndFree(slot);
    return true;
}

}  // namespace vekipc::kernel::on_linux
