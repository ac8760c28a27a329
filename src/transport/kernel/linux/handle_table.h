// Handles of the Linux backend. A Handle points at a slot of a table that is never freed, so a
// stale or closed handle reads a slot whose kind says "free" instead of touching freed memory,
// and a pointer that is no slot at all is refused before it is read. Each slot counts the uses in
// flight: a handle closed by one thread while another waits on it keeps its object until that
// wait ends, as a Windows kernel object outlives its handle while a wait holds it.
#pragma once

#include <cstdint>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/futex.h"

namespace vekipc::kernel::on_linux {

enum class HandleKind : uint32_t { kFree = 0, kSemaphore = 1, kMutex = 2, kMapping = 3, kThread = 4, kEvent = 5 };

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
    // Starts fetching the memory a wait or a release touches first; nothing for most kinds.
    virtual void Prefetch() const {}
};

struct HandleSlot;

// Makes a handle for object, which it owns from now on (also when it fails and returns null).
Handle HandleInsert(HandleKind kind, KernelObject* object);

// Frees the table of mapped views when no view is left; defined with the mappings, called when
// the handle table goes.
void ReleaseViewTableIfUnused();

// Closes the handle: false for null, kInvalidHandle, an unknown pointer or a closed handle.
bool HandleRemove(Handle handle);

// One counted use of an open handle; the object stays alive until End or destruction.
class HandleUse {
public:
    HandleUse() = default;
    ~HandleUse() { End(); }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

    // False (and no use) for anything that is not an open handle.
    bool Begin(Handle handle);
    void End();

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
