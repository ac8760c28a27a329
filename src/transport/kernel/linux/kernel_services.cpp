// Linux backend: the calls that are the same for every kind of handle, critical sections and the
// tick count. The kinds of object live in semaphore.cpp, mutex.cpp, mapping.cpp and thread.cpp.
#include "transport/kernel/kernel_services.h"

#include <errno.h>
#include <time.h>

#include <cstring>
#include <new>

#include "transport/kernel/linux/futex.h"
#include "transport/kernel/linux/handle_table.h"
#include "transport/kernel/linux/spin.h"

namespace vekipc::kernel {

using namespace on_linux;

uint32_t WaitOne(Handle object, uint32_t timeoutMs, WaitSpin spin) {
    HandleUse use;
    if (!use.Begin(object)) return kWaitFailed;
    return use.Object()->Wait(WaitDeadline::FirstAsked(timeoutMs, spin == WaitSpin::kMaySpin));
}

bool HandleClose(Handle object) { return HandleRemove(object); }

// Without a use: the hint in the slot may name memory that a close freed meanwhile, and a
// prefetch of it neither faults nor changes anything.
void PrefetchObject(Handle object) {
    HandleSlot* slot = HandleSlotOf(object);
    if (slot == nullptr) return;
    if (const void* address = slot->prefetchAddress.load(std::memory_order_relaxed)) __builtin_prefetch(address, 1);
}

uint32_t TickCount() {
    timespec now = MonotonicNow();
    // In 64 bits before multiplying: a 32-bit product would overflow after 24.8 days.
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

void CriticalSection::AcquireContended() {
    // The library's sections guard a few pointer moves; their holder lets go long before a
    // sleep and a wake-up would be over.
    constexpr uint64_t kSectionSpinNs = 10000;
    auto taken = [this] {
        uint32_t free = kFree;
        return word_.load(std::memory_order_relaxed) == kFree &&
               word_.compare_exchange_weak(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    };
    if (SpinningCanHelp() && SpinUntil(taken, kSectionSpinNs)) return;
    // From here on the word says 2 while we may sleep, so that the holder's leave wakes us; an
    // exchange that finds 0 is ours, and leaves 2 behind, which costs at most one needless wake.
    while (word_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree)
        FutexWait(&word_, kHeldWithSleepers, nullptr, false);
}

void CriticalSection::WakeSleeper() { FutexWake(&word_, 1, false); }

void ThreadYield() { sched_yield(); }

bool SameObjectName(const char* a, size_t aLength, const char* b, size_t bLength) {
    return aLength == bLength && std::memcmp(a, b, aLength) == 0;
}

namespace {

constexpr int kFailureErrno[] = {EINVAL, ENAMETOOLONG, ENOTCONN,     EISCONN,   EADDRINUSE, EBUSY,
                                 EMFILE, ESHUTDOWN,    ECONNREFUSED, ETIMEDOUT, EAGAIN,     EMSGSIZE,
                                 EACCES, EBUSY,        EEXIST,       ENOMSG,    ECANCELED};
static_assert(sizeof(kFailureErrno) / sizeof(kFailureErrno[0]) == static_cast<size_t>(Failure::Cancelled) + 1);

}  // namespace

void SetLastFailure(Failure reason) { errno = kFailureErrno[static_cast<size_t>(reason)]; }

bool LastFailureIs(Failure reason) { return errno == kFailureErrno[static_cast<size_t>(reason)]; }

LastErrorKeeper::LastErrorKeeper() : code_(static_cast<uint32_t>(errno)) {}

LastErrorKeeper::~LastErrorKeeper() { errno = static_cast<int>(code_); }

}  // namespace vekipc::kernel
