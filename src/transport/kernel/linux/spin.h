// Spin-then-block for the Linux backend's waits. Waking a thread that sleeps on another CPU costs
// 5 to 20 us here, so a waiter that expects its wake-up soon (a wait made with WaitSpin::kMaySpin,
// the receive lead's; every other wait sleeps at once) watches the word a little before it sleeps.
//
// - Per waiter: each thread keeps its own history of how long its spinning waits lasted
//   (ThisThreadsSpinPolicy), so a thread whose answers come quickly spins, and one whose answers
//   stopped coming, or come too late for its window, gives it up, whatever the other threads see.
// - One spinner per process: a spin runs only while it holds the process's turn (SpinTurn); a
//   wait that finds it taken sleeps at once.
// - Never with one CPU. With 2 the spin yields between its looks, since the other CPU runs the
//   peer and this process's other threads; with more it yields only when the last releaser ran
//   on the waiter's own CPU. Either way, a spin that finds it lost its CPU for long gives up: a
//   thread that sleeps is woken ahead of the queue, one that spins waits its turn behind it.
// - With 2 CPUs, a waiter whose releaser keeps running on its own CPU sleeps one wait in
//   kMoveEvery instead of yielding: two threads that only ever yield to each other stay on one
//   CPU however idle the other is, and only a wake-up lets the scheduler place one of them there.
//   (Sleeping every time pays a sleep and a wake-up per hand-off wherever the two stay together:
//   8 to 10 us a round trip here, against 5 to 6 yielding. With more CPUs a releaser on the
//   waiter's CPU is a passing state, and those sleeps only cost: up to a third more CPU per
//   round trip, measured.)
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

// The CPUs this process may run on, as it started.
uint32_t AllowedCpus();
// Whether the short spins of a contended lock (mutexes, critical sections) may run: only where
// the holder runs on another CPU at the same time, with CPUs to spare for it.
inline bool SpinningCanHelp() { return AllowedCpus() >= 3; }

// The CPU the calling thread runs on, plus one (0: unknown), as releasers record it.
inline uint32_t CurrentCpuTag() {
    int cpu = sched_getcpu();
    return cpu >= 0 ? static_cast<uint32_t>(cpu) + 1 : 0;
}

// What one waiter learnt about how long its waits last. Only its own thread reads and writes it.
class SpinPolicy {
public:
    // Longest window: longer than a round trip whose both sides slept, so that a conversation
    // that fell asleep is caught spinning again at its next packet.
    static constexpr uint64_t kLongestNs = 200000;
    // Shortest window once spinning: long enough that one slow hand-off does not put the
    // conversation to sleep.
    static constexpr uint64_t kShortestNs = 50000;
    // Spins that ran out in vain, one after another, after which the waiter spins only once in
    // 2^kMostFailures waits (then 1 in 64): the answers stopped coming within the window.
    static constexpr uint32_t kMostFailures = 6;
    // Waits whose releaser ran on the waiter's CPU, of which one sleeps instead of yielding.
    static constexpr uint32_t kMoveEvery = 64;

    // Nanoseconds to spin before sleeping; 0 when the recent waits say it would not pay, or
    // while recent spins ran out in vain.
    uint64_t Window() {
        if (skip_ > 0) {
            --skip_;
            return 0;
        }
        if (typicalNs_ > kLongestNs) return 0;
        uint64_t window = 2 * uint64_t{typicalNs_};
        return window < kShortestNs ? kShortestNs : window > kLongestNs ? kLongestNs : window;
    }

    // A wait that lasted waitedNs in all (spinning and sleeping), capped so that one long idle
    // stretch is forgotten after a few quick waits: two long waits in a row stop the spin.
    void Record(uint64_t waitedNs) {
        constexpr uint64_t kCap = 4 * kLongestNs;
        uint64_t sample = waitedNs > kCap ? kCap : waitedNs;
        typicalNs_ = static_cast<uint32_t>((3 * uint64_t{typicalNs_} + sample) / 4);
    }

    // A spin that ended in a sleep: the next 1, 3, 7 ... 63 waits go straight to sleep.
    void SpinFailed() {
        if (failures_ < kMostFailures) ++failures_;
        skip_ = (1u << failures_) - 1;
    }
    void SpinPaid() { failures_ = 0; }

    // Counts a wait on 2 CPUs whose last releaser ran on this waiter's CPU; true for the one in
    // kMoveEvery that sleeps instead of yielding.
    bool SleepsToMove() { return ++sharedCpuWaits_ % kMoveEvery == 0; }

private:
    uint32_t typicalNs_ = 0;
    uint32_t failures_ = 0;
    uint32_t skip_ = 0;
    uint32_t sharedCpuWaits_ = 0;
};

// The history of the calling thread's waits that may spin.
SpinPolicy& ThisThreadsSpinPolicy();

// The right to spin, of which a process has one: a spin holds it from its first look to its
// last. Only ever tried, never waited for.
class SpinTurn {
public:
    bool TryTake() {
        return !taken_.load(std::memory_order_relaxed) && !taken_.exchange(true, std::memory_order_acquire);
    }
    void Give() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// The process's one turn.
SpinTurn& ProcessSpinTurn();

// How a wait spins before it sleeps: for windowNs (0: not at all), yielding between looks when
// the thread that will wake it may need its CPU.
struct SpinPlan {
    uint64_t windowNs = 0;
    bool yielding = false;
};

// The spin of a wait that may spin and found nothing to take, from the waiter's history, the
// CPUs the process may run on, whether the last release ran on the waiter's own CPU, and the
// time left before its deadline.
inline SpinPlan PlanSpin(SpinPolicy& policy, uint32_t cpus, bool releaserSharesCpu, uint64_t leftNs) {
    SpinPlan plan;
    if (cpus < 2) return plan;
    uint64_t window = policy.Window();
    if (window == 0) return plan;
    if (releaserSharesCpu && cpus < 3 && policy.SleepsToMove()) return plan;
    plan.windowNs = window < leftNs ? window : leftNs;
    plan.yielding = releaserSharesCpu || cpus < 3;
    return plan;
}

// The clock and the hand-over of the CPU that a spin uses; the tests give it a clock of theirs.
struct SystemSpinClock {
    uint64_t Now() const { return MonotonicNs(); }
    void Yield() const { sched_yield(); }
    void Relax() const { CpuRelax(); }
};

// Spins until ready() holds or windowNs have passed since startNs (a reading of clock.Now() the
// caller made just now); true when it held. A spin that finds it lost the CPU on the way gives
// up at once, a yielding one too when its yield came back that late: something other than the
// thread that will wake it has the CPU, and the wait is better asleep.
template <class Ready, class Clock = SystemSpinClock>
bool SpinUntilFrom(Ready ready, uint64_t startNs, uint64_t windowNs, bool yielding = false, Clock clock = Clock{}) {
    constexpr uint64_t kLostTheCpuNs = 30000;  // 64 rounds take about 2 us when we keep the CPU
    uint64_t last = startNs;
    for (;;) {
        if (yielding) {
            if (ready()) return true;
            clock.Yield();
        } else {
            for (int i = 0; i < 64; ++i) {
                if (ready()) return true;
                clock.Relax();
            }
        }
        uint64_t now = clock.Now();
        if (now - startNs >= windowNs || now - last >= kLostTheCpuNs) return ready();
        last = now;
    }
}

// What one wait that may spin and found nothing to take knows when it decides: the CPUs the
// process may run on, whether the last release of what it waits for ran on its own CPU, when it
// began (a reading of the spin's clock) and the time left before its deadline.
struct SpinStart {
    uint32_t cpus;
    bool releaserSharesCpu;
    uint64_t startNs;
    uint64_t leftNs;
};

// The spin phase of such a wait: as policy plans it, only while it holds turn, and learning
// whether it paid; true when take() held within the window, false when the wait is to sleep.
// (How long the wait lasted in all is the caller's to record.)
template <class Take, class Clock = SystemSpinClock>
bool SpinBeforeSleep(SpinPolicy& policy, SpinTurn& turn, const SpinStart& start, Take take, Clock clock = Clock{}) {
    SpinPlan plan = PlanSpin(policy, start.cpus, start.releaserSharesCpu, start.leftNs);
    if (plan.windowNs == 0 || !turn.TryTake()) return false;
    bool took = SpinUntilFrom(take, start.startNs, plan.windowNs, plan.yielding, clock);
    turn.Give();
    if (took)
        policy.SpinPaid();
    else
        policy.SpinFailed();
    return took;
}

template <class Ready>
bool SpinUntil(Ready ready, uint64_t windowNs) {
    return SpinUntilFrom(ready, MonotonicNs(), windowNs);
}

}  // namespace vekipc::kernel::on_linux
