// Linux backend: the calls that are the same for every kind of handle, critical sections and the
// tick count. The kinds of object live in semaphore.cpp, mutex.cpp, mapping.cpp and thread.cpp.
#include "transport/kernel/kernel_services.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

namespace {

// Field 22 of /proc/PID/stat, the start time in clock ticks since boot; 0 when unreadable. The
// command name (field 2) may hold spaces and parentheses: the fields after it follow its last ')'.
uint64_t StartTimeOf(uint32_t processId) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(processId));
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char text[1024];
    ssize_t length = read(file, text, sizeof text - 1);
    close(file);
    if (length <= 0) return 0;
    text[length] = '\0';
    const char* cursor = std::strrchr(text, ')');
    if (cursor == nullptr) return 0;
    // After ')' come field 3 (the state) and on; the start time is the 20th of those.
    for (int field = 3; field <= 22; ++field) {
        cursor = std::strchr(cursor + 1, ' ');
        if (cursor == nullptr) return 0;
    }
    return std::strtoull(cursor + 1, nullptr, 10);
}

}  // namespace

ProcessStamp OwnProcessStamp() {
    ProcessStamp stamp{};
    uint32_t self = static_cast<uint32_t>(getpid());
    uint64_t started = StartTimeOf(self);
    if (started == 0) return stamp;
    stamp.processId = self;
    stamp.startedLow = static_cast<uint32_t>(started);
    stamp.startedHigh = static_cast<uint32_t>(started >> 32);
    return stamp;
}

bool ProcessStampRuns(const ProcessStamp& stamp) {
    if (stamp.processId == 0) return false;
    uint64_t started = StartTimeOf(stamp.processId);
    if (started == 0) return false;  // no such process (a zombie still has its file, and counts as running)
    return started == (uint64_t{stamp.startedHigh} << 32 | stamp.startedLow);
}

bool SpinUntilReady(bool (*ready)(const void*), const void* context, uint32_t windowUs) {
    if (AllowedCpus() < 2) return false;
    return SpinUntil([&] { return ready(context); }, uint64_t{windowUs} * 1000);
}

// The classic ring's mutex and wake-ups are atomic operations here, the lane would save nothing.
bool FastLanesPay() { return false; }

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
