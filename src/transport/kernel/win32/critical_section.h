// The Windows backend's CriticalSection (declared by kernel_services.h): a CRITICAL_SECTION in
// storage of our own, so that no Windows header reaches the code above the seam.
#pragma once

#include <cstdint>
#if VEKIPC_LOCK_ASSERTS
#include <atomic>
#endif

namespace vekipc::kernel {

// Builds with VEKIPC_LOCK_ASSERTS remember the owner beside the CRITICAL_SECTION.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

#if VEKIPC_LOCK_ASSERTS
    void Enter() {
        Acquire();
        if (depth_++ == 0) owner_.store(ThreadTag(), std::memory_order_relaxed);
    }
    // Enters only when that takes no wait: true when the caller now holds the section.
    bool TryEnter() {
        if (!TryAcquire()) return false;
        if (depth_++ == 0) owner_.store(ThreadTag(), std::memory_order_relaxed);
        return true;
    }
    void Leave() {
        if (--depth_ == 0) owner_.store(nullptr, std::memory_order_relaxed);
        Release();
    }
    bool HeldByCaller() const { return owner_.load(std::memory_order_relaxed) == ThreadTag(); }
#else
    void Enter() { Acquire(); }
    bool TryEnter() { return TryAcquire(); }
    void Leave() { Release(); }
#endif
    // Frees a section that a thread held when the kernel ended it; only where no other thread
    // runs (the process exit that ended them).
    void ForgetEndedOwner();

private:
    // The backend's.
    void Acquire();
    bool TryAcquire();
    void Release();

    // Large enough for CRITICAL_SECTION in 32 and 64 bits; checked by the backend.
    alignas(8) unsigned char storage_[48];
#if VEKIPC_LOCK_ASSERTS
    // A thread's tag is the address of its own thread-local byte: no platform call needed.
    static const void* ThreadTag() {
        static thread_local char tag;
        return &tag;
    }
    std::atomic<const void*> owner_{nullptr};  // written by the owner only
    uint32_t depth_ = 0;                       // the owner's
#endif
};

}  // namespace vekipc::kernel
