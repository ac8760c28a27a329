// A kernel handle together with the flag that says whether it is open. The flag is cleared
// before the handle is closed, and kInvalidHandle is never closed.
#pragma once

#include "transport/kernel/kernel_services.h"

class OwnedHandle {
public:
    OwnedHandle() = default;
    ~OwnedHandle() { Close(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    // Takes a handle a create or open returned; null leaves the object not open.
    bool Adopt(vekipc::kernel::Handle handle) {
        Close();
        handle_ = handle;
        open_ = handle != nullptr;
        return open_;
    }

    void Close() {
        if (!open_) return;
        open_ = false;
        if (handle_ != vekipc::kernel::kInvalidHandle) vekipc::kernel::HandleClose(handle_);
        handle_ = nullptr;
    }

    bool IsOpen() const { return open_; }
    vekipc::kernel::Handle Get() const { return handle_; }

private:
    vekipc::kernel::Handle handle_ = nullptr;
    bool open_ = false;
};

// An unnamed semaphore with initial count 0 and the library's maximum of 5.
class LocalSemaphore {
public:
    static constexpr int32_t kMaximumCount = 5;

    LocalSemaphore() { handle_.Adopt(vekipc::kernel::SemaphoreCreate(nullptr, 0, kMaximumCount, nullptr)); }

    // Fails when the count stands at its maximum; callers that only wake a waiter ignore that.
    bool Release() { return handle_.IsOpen() && vekipc::kernel::SemaphoreRelease(handle_.Get(), 1); }
    uint32_t Wait(uint32_t timeoutMs) {
        return handle_.IsOpen() ? vekipc::kernel::WaitOne(handle_.Get(), timeoutMs) : vekipc::kernel::kWaitFailed;
    }
    bool IsOpen() const { return handle_.IsOpen(); }
    vekipc::kernel::Handle Get() const { return handle_.Get(); }

private:
    OwnedHandle handle_;
};
