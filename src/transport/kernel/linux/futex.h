// Futex calls, wait deadlines and thread ids shared by the Linux backend's objects.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace vekipc::kernel::on_linux {

static_assert(sizeof(std::atomic<int32_t>) == 4 && std::atomic<int32_t>::is_always_lock_free,
              "futex words are plain 32-bit atomics, also in memory shared between processes");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);

inline timespec MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

inline timespec AddMilliseconds(timespec time, uint32_t ms) {
    time.tv_sec += static_cast<time_t>(ms / 1000);
    time.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (time.tv_nsec >= 1000000000L) {
        time.tv_sec += 1;
        time.tv_nsec -= 1000000000L;
    }
    return time;
}

inline bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

inline uint64_t NanosecondsOf(const timespec& time) {
    return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

// The end of a wait, fixed on CLOCK_MONOTONIC when the wait starts, so that sleeps cut short by
// spurious or passed-on wakes never stretch the whole wait. A kernel wait's deadline is fixed at
// the first question that needs the time instead (FirstAsked): every such wait tries its object
// first, without blocking, so the end moves by that try alone, and a wait that succeeds at once
// (most waits of the data path) never reads the clock, which costs tens of nanoseconds here.
class WaitDeadline {
public:
    // maySpin: the waiter expects its wake-up soon, and a semaphore wait may spin before it sleeps.
    explicit WaitDeadline(uint32_t timeoutMs, bool maySpin = false) : WaitDeadline(timeoutMs, maySpin, true) {}
    static WaitDeadline FirstAsked(uint32_t timeoutMs, bool maySpin) { return WaitDeadline(timeoutMs, maySpin, false); }

    bool MaySpin() const { return maySpin_; }

    bool Infinite() const { return infinite_; }
    bool Immediate() const { return immediate_; }
    bool Passed() const { return !infinite_ && (immediate_ || PassedAt(MonotonicNow())); }
    // As Passed, with the clock as the caller read it just now.
    bool PassedAt(const timespec& now) const {
        if (infinite_) return false;
        if (immediate_) return true;
        FixAt(now);
        return !Before(now, end_);
    }
    // Nanoseconds left; UINT64_MAX without a limit, 0 once passed.
    uint64_t RemainingNs() const {
        if (infinite_) return UINT64_MAX;
        if (immediate_) return 0;
        return RemainingNsAt(MonotonicNow());
    }
    uint64_t RemainingNsAt(const timespec& now) const {
        if (infinite_) return UINT64_MAX;
        if (immediate_) return 0;
        FixAt(now);
        if (!Before(now, end_)) return 0;
        return NanosecondsOf(end_) - NanosecondsOf(now);
    }
    // Absolute end for a futex or pthread timed call; null when the wait has no limit.
    const timespec* Absolute() const {
        if (infinite_) return nullptr;
        if (!fixed_) FixAt(MonotonicNow());
        return &end_;
    }

    // End of the next sleep: the deadline, or sliceMs from now (the clock as the caller read it
    // just now) when that comes first (sliceMs 0: no slice). Null when neither limits it.
    const timespec* SleepEndAt(uint32_t sliceMs, const timespec& now, timespec* storage) const {
        if (sliceMs == 0) {
            if (!infinite_) FixAt(now);
            return Absolute();
        }
        *storage = AddMilliseconds(now, sliceMs);
        if (!infinite_) {
            FixAt(now);
            if (Before(end_, *storage)) *storage = end_;
        }
        return storage;
    }

private:
    WaitDeadline(uint32_t timeoutMs, bool maySpin, bool fixNow)
        : timeoutMs_(timeoutMs), infinite_(timeoutMs == 0xFFFFFFFFu), immediate_(timeoutMs == 0), maySpin_(maySpin) {
        if (fixNow && !infinite_) FixAt(MonotonicNow());
    }

    void FixAt(const timespec& now) const {
        if (fixed_) return;
        end_ = AddMilliseconds(now, timeoutMs_);
        fixed_ = true;
    }

    uint32_t timeoutMs_;
    bool infinite_;
    bool immediate_;
    bool maySpin_;
    // Fixed once, at the first question (a deadline belongs to one waiting thread).
    mutable bool fixed_ = false;
    mutable timespec end_{};
};

inline int FutexOp(int op, bool shared) { return shared ? op : (op | FUTEX_PRIVATE_FLAG); }

// Sleeps while *word equals expected, until woken or until the absolute CLOCK_MONOTONIC time
// (null: no limit). Returns 0 when woken, else the errno (EAGAIN, ETIMEDOUT, EINTR).
template <class Word>
int FutexWait(Word* word, uint32_t expected, const timespec* absoluteEnd, bool shared) {
    static_assert(sizeof(Word) == 4);
    long result = syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FutexOp(FUTEX_WAIT_BITSET, shared), expected,
                          absoluteEnd, nullptr, FUTEX_BITSET_MATCH_ANY);
    return result == 0 ? 0 : errno;
}

template <class Word>
void FutexWake(Word* word, int32_t count, bool shared) {
    static_assert(sizeof(Word) == 4);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FutexOp(FUTEX_WAKE, shared), count, nullptr, nullptr, 0);
}

// Kernel thread id of the calling thread, cached: owner ids of mutexes are compared often. A
// constant-initialised thread-local needs no guard, so each call is one thread-local access.
inline int32_t CurrentThreadId() {
    static thread_local int32_t id = 0;
    if (id == 0) id = static_cast<int32_t>(syscall(SYS_gettid));
    return id;
}

}  // namespace vekipc::kernel::on_linux
