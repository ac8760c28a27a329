// Spin-then-block for the Linux backend's waits. Waking a thread that sleeps on another CPU costs
// 5 to 15 us here, so a waiter that expects its wake-up soon (a semaphore wait made with
// WaitSpin::kMaySpin; every other wait sleeps at once) watches the word a little before it
// sleeps. The spin adapts: its window
// follows how long the waits on the object lasted lately, it is skipped once they last longer
// than a spin may ever take or after spins that ran out in vain, it ends as soon as it finds
// that it lost its CPU, and it never runs with fewer than 3 CPUs, but for the one wait of a
// process that may spin, which spins with 2 as well (LeaderSpinCanHelp). When the last releaser
// ran on the waiter's own CPU, or the process has only 2, the waiter yields between its looks
// instead: the releaser and any other runnable thread can then run there. A waiter that slept there would be woken
// there again, and the pair would stay on one CPU for good, every hand-off a full sleep and wake-up (round trips of 70
// to 170 us instead of 6 to 10 here).
#pragma once

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace vekipc::kernel::on_linux {

inline uint64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Whether this process may spin at all: a spin only pays when the thread that will wake us runs
// on another CPU at the same time.
bool SpinningCanHelp();
// Whether the one wait of a process that may spin (WaitSpin::kMaySpin, the receive lead's) spins:
// with 2 CPUs too, where the peer that answers runs on the other CPU and each hand-off that
// sleeps pays a wake-up across CPUs. One spinner per process leaves that CPU to the peer; with one
// CPU nothing spins.
bool LeaderSpinCanHelp();

// The CPU the calling thread runs on, plus one (0: unknown), as releasers record it.
inline uint32_t CurrentCpuTag() {
    int cpu = sched_getcpu();
    return cpu >= 0 ? static_cast<uint32_t>(cpu) + 1 : 0;
}

// What one object's waiters learnt about how long their waits last. Shared by the waiters of
// one handle without a lock: a lost update only makes one window a little off.
class SpinPolicy {
public:
    // Longest window: the fully blocked round trip of three hand-offs each way is about 140 us on
    // the machines measured, and a window shorter than that leaves a pipeline that fell asleep
    // asleep for good.
    static constexpr uint64_t kLongestNs = 200000;
    // Shortest window once spinning: long enough that one slow hand-off elsewhere does not put
    // the whole pipeline to sleep.
    static constexpr uint64_t kShortestNs = 50000;

    // Nanoseconds to spin before sleeping; 0 when the recent waits say it would not pay, or
    // while recent spins ran out in vain (a machine short of CPUs, traffic too sparse).
    uint64_t Window() {
        uint32_t skip = skip_.load(std::memory_order_relaxed);
        if (skip > 0) {
            skip_.store(skip - 1, std::memory_order_relaxed);
            return 0;
        }
        uint64_t typical = typicalNs_.load(std::memory_order_relaxed);
        if (typical > kLongestNs) return 0;
        uint64_t window = 2 * typical;
        return window < kShortestNs ? kShortestNs : window > kLongestNs ? kLongestNs : window;
    }

    // A wait that lasted waitedNs in all (spinning and sleeping), capped so that one long idle
    // stretch is forgotten after a few quick waits.
    void Record(uint64_t waitedNs) {
        constexpr uint64_t kCap = 4 * kLongestNs;
        uint64_t sample = waitedNs > kCap ? kCap : waitedNs;
        uint64_t typical = typicalNs_.load(std::memory_order_relaxed);
        typicalNs_.store(static_cast<uint32_t>((3 * typical + sample) / 4), std::memory_order_relaxed);
    }

    // A spin that ended in a sleep: the next 1, 3 or 7 waits go straight to sleep.
    void SpinFailed() {
        uint32_t failures = failures_.load(std::memory_order_relaxed);
        if (failures < kMostFailures) failures_.store(++failures, std::memory_order_relaxed);
        skip_.store((1u << failures) - 1, std::memory_order_relaxed);
    }
    void SpinPaid() { failures_.store(0, std::memory_order_relaxed); }

private:
    static constexpr uint32_t kMostFailures = 3;
    std::atomic<uint32_t> typicalNs_{0};
    std::atomic<uint32_t> failures_{0};
    std::atomic<uint32_t> skip_{0};
};

// How a wait spins before it sleeps: for windowNs (0: not at all), yielding between looks when
// the thread that will wake it shares its CPU.
struct SpinPlan {
    uint64_t windowNs = 0;
    bool yielding = false;
};

// Spins until ready() holds or windowNs have passed; true when it held. A spin that finds it
// lost the CPU on the way gives up at once: the machine is short of CPUs, and a thread that
// sleeps is woken ahead of the queue, while one that spins waits its turn behind it. It never
// yields for the same reason, unless yielding asks for it: then it gives its CPU to the thread
// that will wake it between looks.
// SpinUntilFrom counts the window from startNs, a reading of MonotonicNs the caller made just now.
template <class Ready>
bool SpinUntilFrom(Ready ready, uint64_t startNs, uint64_t windowNs, bool yielding = false) {
    constexpr uint64_t kLostTheCpuNs = 30000;  // 64 rounds take about 2 us when we keep the CPU
    uint64_t start = startNs;
    if (yielding) {
        for (;;) {
            if (ready()) return true;
            sched_yield();
            if (MonotonicNs() - start >= windowNs) return ready();
        }
    }
    uint64_t last = start;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            CpuRelax();
        }
        uint64_t now = MonotonicNs();
        if (now - start >= windowNs || now - last >= kLostTheCpuNs) return ready();
        last = now;
    }
}

template <class Ready>
bool SpinUntil(Ready ready, uint64_t windowNs, bool yielding = false) {
    return SpinUntilFrom(ready, MonotonicNs(), windowNs, yielding);
}

}  // namespace vekipc::kernel::on_linux
