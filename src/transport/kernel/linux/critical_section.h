// The Linux backend's CriticalSection (declared by kernel_services.h): a futex lock of our own
// beside its owner and depth, where a recursive pthread mutex cost about 150 instructions for one
// enter and leave, and the library takes 8 to 10 sections per round trip on each side.
// word is 0 free, 1 held, 2 held with a thread that may sleep on it (every sleeper stores 2
// before it sleeps, so a leave that finds 1 wakes nobody). The acquire of the word that enters
// and the release of the word that leaves order everything the holder did, also for
// ThreadSanitizer; owner and depth change only in the holder's thread. A thread's tag is its
// thread pointer, which no other live thread shares. A forked child finds every section as the
// fork left it: one that another thread held stays held, one that the forking thread held is the
// child's thread's (its thread pointer is the same).
#pragma once

#include <atomic>
#include <cstdint>

namespace vekipc::kernel {

class CriticalSection {
public:
    CriticalSection() = default;
    ~CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() {
        const void* self = ThreadTag();
        // Only this thread ever stores its own tag, so reading it here means it holds the section.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        uint32_t free = kFree;
        if (!word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            AcquireContended();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    bool TryEnter() {
        const void* self = ThreadTag();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return true;
        }
        uint32_t free = kFree;
        if (!word_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
        return true;
    }

    // A leave by a thread that does not hold the section changes nothing.
    void Leave() {
        if (owner_.load(std::memory_order_relaxed) != ThreadTag()) return;
        if (--depth_ != 0) return;
        owner_.store(nullptr, std::memory_order_relaxed);
        if (word_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) WakeSleeper();
    }

    // Frees a section that a thread held when it was ended; only where no other thread runs.
    void ForgetEndedOwner() {
        owner_.store(nullptr, std::memory_order_relaxed);
        depth_ = 0;
        word_.store(kFree, std::memory_order_release);
    }

#if VEKIPC_LOCK_ASSERTS
    bool HeldByCaller() const { return owner_.load(std::memory_order_relaxed) == ThreadTag(); }
#endif

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithSleepers = 2;

    static const void* ThreadTag() { return __builtin_thread_pointer(); }

    // The backend's: a short spin where that can help, then sleeps on the word.
    void AcquireContended();
    void WakeSleeper();

    std::atomic<uint32_t> word_{kFree};
    std::atomic<const void*> owner_{nullptr};  // written by the holder only
    uint32_t depth_ = 0;                       // the holder's
};

}  // namespace vekipc::kernel
