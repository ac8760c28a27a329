// Handles of the Linux backend. A Handle points at a slot of a table that is never freed, so a
// stale or closed handle reads a slot whose kind says "free" instead of touching freed memory,
// and a pointer that is no slot at all is refused before it is read. Each slot counts the uses in
// flight: a handle closed by one thread while another waits on it keeps its object until that
// wait ends, as a Windows kernel object outlives its handle while a wait holds it.
// Every kernel call begins and ends a use, so the lookup and the count are inline here: the
// directory of chunks is a constant-initialised static that needs no guard, and the count is one
// compare-and-swap to begin and one subtraction to end.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/futex.h"

namespace vekipc::kernel::on_linux {

enum class HandleKind : uint32_t {
    kFree = 0,
    kSemaphore = 1,
    kMutex = 2,
    kMapping = 3,
    kThread = 4,
    kEvent = 5,
    kLoopEvent = 6
};

struct HandleSlot;

// What a handle refers to; destroyed when its handle is closed and the last use has ended.
class KernelObject {
public:
    KernelObject() = default;
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // WaitOne on this object: kWaitObject0, kWaitTimeout, kWaitAbandoned0 (a mutex) or
    // kWaitFailed (what cannot be waited on).
    virtual uint32_t Wait(const WaitDeadline&) { return kWaitFailed; }

    // The memory a wait or a release touches first, for PrefetchObject; null: nothing worth it.
    // Kept in the handle's slot, which outlives the object, so that a prefetch takes no use.
    void SetPrefetchAddress(const void* address);

private:
    friend Handle HandleInsert(HandleKind kind, KernelObject* object);
    const void* prefetchAddress_ = nullptr;             // until the object has a slot
    std::atomic<const void*>* prefetchSlot_ = nullptr;  // the slot's copy, once inserted
};

// state: the kind in bits 32..62, kClosingBit once the handle is closed, and in the low 32 bits
// the uses in flight, the open handle itself counting as one. object is written before the kind
// is published and read only by a use that holds a count, so it cannot change under a reader.
// prefetchAddress is only a hint: read without a use, it may name memory already gone, which a
// prefetch never faults on.
struct alignas(64) HandleSlot {
    std::atomic<uint64_t> state{0};
    KernelObject* object = nullptr;
    std::atomic<const void*> prefetchAddress{nullptr};
};

constexpr uint32_t kHandleSlotsPerChunk = 256;
constexpr uint32_t kHandleMaxChunks = 4096;
constexpr uint64_t kHandleClosingBit = uint64_t{1} << 63;
constexpr uint64_t kHandleUseMask = 0xFFFFFFFFu;

inline HandleKind HandleKindOf(uint64_t state) { return static_cast<HandleKind>((state & ~kHandleClosingBit) >> 32); }

// Whether a slot in this state is an open handle that a new use may begin on.
inline bool HandleOpenIn(uint64_t state) {
    return (state & kHandleClosingBit) == 0 && HandleKindOf(state) != HandleKind::kFree &&
           (state & kHandleUseMask) != 0;
}

// The chunks of slots, only ever appended to while the process runs (the unload frees them all
// once no slot is in use), so that a lookup reads them without a lock. A static of trivial
// destruction: threads may still close handles while the process exits.
struct HandleChunks {
    std::atomic<HandleSlot*> chunks[kHandleMaxChunks];
    std::atomic<uint32_t> count;
};
extern HandleChunks handleChunks;

// The slot a handle points at, or null for anything that is no slot of ours; reads no slot.
inline HandleSlot* HandleSlotOf(Handle handle) {
    auto address = reinterpret_cast<uintptr_t>(handle);
    uint32_t count = handleChunks.count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < count; ++i) {
        auto first = reinterpret_cast<uintptr_t>(handleChunks.chunks[i].load(std::memory_order_relaxed));
        // Unsigned: an address below first wraps far past the chunk. Null and kInvalidHandle
        // fall outside every chunk.
        uintptr_t offset = address - first;
        if (offset < kHandleSlotsPerChunk * sizeof(HandleSlot) && offset % sizeof(HandleSlot) == 0)
            return reinterpret_cast<HandleSlot*>(address);
    }
    return nullptr;
}

// Makes a handle for object, which it owns from now on (also when it fails and returns null).
Handle HandleInsert(HandleKind kind, KernelObject* object);

// Frees the table of mapped views when no view is left; defined with the mappings, called when
// the handle table goes.
void ReleaseViewTableIfUnused();

// Closes the handle: false for null, kInvalidHandle, an unknown pointer or a closed handle.
bool HandleRemove(Handle handle);

// Destroys the object of a slot whose last use ended and gives the slot back.
void HandleDestroyAndFree(HandleSlot* slot);

// Begins one counted use of an open handle: its slot, or null (and no use) for anything that is
// not an open handle. state is the slot's state as the use began.
inline HandleSlot* HandleUseBegin(Handle handle, uint64_t* state) {
    HandleSlot* slot = HandleSlotOf(handle);
    if (slot == nullptr) return nullptr;
    uint64_t seen = slot->state.load(std::memory_order_acquire);
    do {
        if (!HandleOpenIn(seen)) return nullptr;
    } while (!slot->state.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    *state = seen;
    return slot;
}

// Ends a use that HandleUseBegin began; the last use of a closed handle destroys its object.
inline void HandleUseEnd(HandleSlot* slot) {
    uint64_t before = slot->state.fetch_sub(1, std::memory_order_acq_rel);
    // The last use ends only after the close took away the handle's own.
    if ((before & kHandleUseMask) == 1) HandleDestroyAndFree(slot);
}

// One counted use of an open handle; the object stays alive until End or destruction.
class HandleUse {
public:
    HandleUse() = default;
    ~HandleUse() { End(); }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    // False (and no use) for anything that is not an open handle.
    bool Begin(Handle handle) {
        End();
        uint64_t state = 0;
        HandleSlot* slot = HandleUseBegin(handle, &state);
        if (slot == nullptr) return false;
        slot_ = slot;
        kind_ = HandleKindOf(state);
        object_ = slot->object;
        return true;
    }

    void End() {
        if (slot_ == nullptr) return;
        HandleSlot* slot = slot_;
        slot_ = nullptr;
        kind_ = HandleKind::kFree;
        object_ = nullptr;
        HandleUseEnd(slot);
    }

    HandleKind Kind() const { return kind_; }
    KernelObject* Object() const { return object_; }

    // The object when it is of the given kind, else null.
    template <class T>
    T* As(HandleKind kind) const {
        return kind_ == kind ? static_cast<T*>(object_) : nullptr;
    }

private:
    HandleSlot* slot_ = nullptr;
    HandleKind kind_ = HandleKind::kFree;
    KernelObject* object_ = nullptr;
};

}  // namespace vekipc::kernel::on_linux
