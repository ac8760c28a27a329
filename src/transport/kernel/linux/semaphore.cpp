// Semaphores with a maximum count: a count word that only compare-and-swap changes, so a release
// past the maximum fails and leaves it as it was, and futex sleeps on that word. A named
// semaphore's state lies in its object file (futexes shared between processes); an unnamed one's
// on the heap (private futexes). A manual-reset event is the same word held at 0 or 1 whose
// waits look at it without taking, so that a wait for any object can mix both kinds.
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <atomic>
#include <new>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/futex.h"
#include "transport/kernel/linux/handle_table.h"
#include "transport/kernel/linux/loop_event.h"
#include "transport/kernel/linux/object_file.h"
#include "transport/kernel/linux/spin.h"

namespace vekipc::kernel {

namespace on_linux {

// Shared by every process that holds the semaphore. maximum is written by the creator before the
// file is ready and never changes; count stays within 0..maximum; sleepers counts the threads
// that may be asleep on count, so a release without sleepers makes no system call. A waiter
// killed in its sleep leaves sleepers too high, which costs needless wakes and nothing else.
// releaserCpu is a hint for the waiters' spin: the CPU (plus one) the last release ran on.
struct SemaphoreState {
    std::atomic<int32_t> count;
    int32_t maximum;
    std::atomic<uint32_t> sleepers;
    std::atomic<uint32_t> releaserCpu;
};
static_assert(sizeof(SemaphoreState) == 16, "semaphore layout in object files");
static_assert(kObjectBodyOffset + sizeof(SemaphoreState) <= kObjectPageBytes);

class SemaphoreObject final : public KernelObject {
public:
    SemaphoreObject() { pthread_mutex_init(&eventLock, nullptr); }
    ~SemaphoreObject() override {
        if (page != nullptr) munmap(page, kObjectPageBytes);
        file.Close();
        if (descriptor >= 0) close(descriptor);
        pthread_mutex_destroy(&eventLock);
    }

    uint32_t Wait(const WaitDeadline& deadline) override;
    // The blocking part of a wait, after any spin.
    uint32_t Sleep(const WaitDeadline& deadline);

    SemaphoreState* state = nullptr;  // into page, or ownState
    int32_t maximum = 0;              // our copy of the creator's value
    bool shared = false;
    void* page = nullptr;
    ObjectFile file;
    SemaphoreState ownState{};
    // An event: its waits leave the count alone.
    bool manualReset = false;
    // An event's eventfd, readable exactly while the count is 1; -1 until asked for. eventLock
    // guards it and descriptorSet (whether it is readable), and every change of the count that
    // may meet the descriptor brings it in line with the count under that lock, so that the
    // descriptor follows the count's changes in the order they happened. descriptorAsked is set
    // before the descriptor is made; until then changes of the count take no lock.
    int descriptor = -1;
    bool descriptorSet = false;
    std::atomic<bool> descriptorAsked{false};
    pthread_mutex_t eventLock;
};

namespace {

// A named semaphore's releaser may die between raising the count and its wake, which Windows'
// release cannot. Its sleepers then sleep on until their deadline; the count stays, so the next
// wait takes it. Waits are not cut into slices to make up for that (on a virtual machine every
// wake of a sleeper costs tens of microseconds): the endpoint's sweep looks at its ring once a
// second and has the receive thread serve entries that no wake announced.
constexpr uint32_t kMaxWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS

// futex_waitv (Linux 5.16): one sleep on several futex words.
constexpr long kSysFutexWaitv = 449;
constexpr uint32_t kFutex2Size32 = 0x02;
constexpr uint32_t kFutex2Private = 128;

struct FutexWaitvEntry {
    uint64_t value;
    uint64_t address;
    uint32_t flags;
    uint32_t reserved;
};

// Without futex_waitv a wait on several semaphores sleeps on one process-wide generation word
// that every release bumps while such waiters exist; releases from other processes do not
// reach it, so waits that include named semaphores sleep in short slices.
#ifdef VEKIPC_KERNEL_WITHOUT_FUTEX_WAITV  // builds that test the fallback on a kernel that has it
std::atomic<bool> noFutexWaitv{true};
#else
std::atomic<bool> noFutexWaitv{false};
#endif
std::atomic<uint32_t> anyWaitGeneration{0};
std::atomic<uint32_t> anyWaitSleepers{0};
constexpr uint32_t kFallbackSharedSliceMs = 5;

bool TryTake(SemaphoreObject& object) {
    SemaphoreState& state = *object.state;
    if (object.manualReset) return state.count.load(std::memory_order_acquire) > 0;
    int32_t count = state.count.load(std::memory_order_relaxed);
    while (count > 0) {
        if (state.count.compare_exchange_weak(count, count - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

int TakeLowest(SemaphoreObject* const* semaphores, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (TryTake(*semaphores[i])) return static_cast<int>(i);
    }
    return -1;
}

class SemaphoreBody final : public ObjectBodyWriter {
public:
    SemaphoreBody(int32_t initialCount, int32_t maximumCount)
        : initialCount_(initialCount), maximumCount_(maximumCount) {}

    bool WriteBody(int descriptor) override {
        SemaphoreState state{};
        state.count.store(initialCount_, std::memory_order_relaxed);
        state.maximum = maximumCount_;
        state.sleepers.store(0, std::memory_order_relaxed);
        return pwrite(descriptor, &state, sizeof state, kObjectBodyOffset) == static_cast<ssize_t>(sizeof state);
    }

private:
    int32_t initialCount_;
    int32_t maximumCount_;
};

// Maps the state of an attached semaphore file and checks what another process wrote there.
bool MapSharedState(SemaphoreObject& semaphore) {
    void* page = mmap(nullptr, kObjectPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, semaphore.file.Descriptor(), 0);
    if (page == MAP_FAILED) return false;
    semaphore.page = page;
    semaphore.state = reinterpret_cast<SemaphoreState*>(static_cast<uint8_t*>(page) + kObjectBodyOffset);
    semaphore.maximum = semaphore.state->maximum;
    semaphore.shared = true;
    int32_t count = semaphore.state->count.load(std::memory_order_relaxed);
    return semaphore.maximum > 0 && count >= 0 && count <= semaphore.maximum;
}

Handle InsertSemaphore(SemaphoreObject* semaphore, HandleKind kind = HandleKind::kSemaphore) {
    semaphore->SetPrefetchAddress(semaphore->state);
    return HandleInsert(kind, semaphore);
}

// Takes the sleep-side counts for one sleep over several semaphores; Finish gives them back.
class AnySleep {
public:
    AnySleep(SemaphoreObject* const* semaphores, uint32_t count) : semaphores_(semaphores), count_(count) {
        for (uint32_t i = 0; i < count_; ++i) shared_ = shared_ || semaphores_[i]->shared;
    }

    // Counted as a sleeper before the last look, so that a release after that look wakes us.
    void Prepare() {
        fallback_ = noFutexWaitv.load(std::memory_order_seq_cst);
        if (fallback_) {
            anyWaitSleepers.fetch_add(1, std::memory_order_seq_cst);
            generation_ = anyWaitGeneration.load(std::memory_order_seq_cst);
            return;
        }
        for (uint32_t i = 0; i < count_; ++i) semaphores_[i]->state->sleepers.fetch_add(1, std::memory_order_seq_cst);
    }

    // Whether a sleep needs the time read before it: only the slices of the fallback's shared
    // sleep do. Every other sleep ends at the wait's deadline, which the first sleep that needs it
    // fixes (a wait whose first try failed reads the clock once, not once per wake-up).
    bool NeedsClock() const { return shared_ && noFutexWaitv.load(std::memory_order_seq_cst); }

    // Sleeps until a release may have happened; the index whose futex woke us, or -1. now is the
    // clock as read for this sleep, when NeedsClock says it is needed. atDeadline is set when the
    // sleep ended because the wait's deadline passed.
    int Sleep(const WaitDeadline& deadline, const timespec& now, bool* atDeadline) {
        if (fallback_) {
            if (!shared_) {
                *atDeadline = FutexWait(&anyWaitGeneration, generation_, deadline.Absolute(), false) == ETIMEDOUT;
                return -1;
            }
            timespec storage{};
            FutexWait(&anyWaitGeneration, generation_, deadline.SleepEndAt(kFallbackSharedSliceMs, now, &storage),
                      false);
            return -1;
        }
        FutexWaitvEntry entries[kMaxWaitObjects];
        for (uint32_t i = 0; i < count_; ++i) {
            entries[i].value = 0;
            entries[i].address = reinterpret_cast<uintptr_t>(&semaphores_[i]->state->count);
            entries[i].flags = kFutex2Size32 | (semaphores_[i]->shared ? 0 : kFutex2Private);
            entries[i].reserved = 0;
        }
        long woken = syscall(kSysFutexWaitv, entries, count_, 0, deadline.Absolute(), CLOCK_MONOTONIC);
        if (woken >= 0) return static_cast<int>(woken);
        if (errno == ETIMEDOUT) *atDeadline = true;
        if (errno == ENOSYS) noFutexWaitv.store(true, std::memory_order_seq_cst);
        return -1;
    }

    void Finish() {
        if (fallback_) {
            anyWaitSleepers.fetch_sub(1, std::memory_order_seq_cst);
            return;
        }
        for (uint32_t i = 0; i < count_; ++i) semaphores_[i]->state->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }

private:
    SemaphoreObject* const* semaphores_;
    uint32_t count_;
    bool shared_ = false;
    bool fallback_ = false;
    uint32_t generation_ = 0;
};

uint32_t SleepAny(SemaphoreObject* const* semaphores, uint32_t count, const WaitDeadline& deadline);

// After the count rose by count: wakes as many sleepers on it, and the waits on several objects
// that sleep on the process-wide word when futex_waitv is missing.
void WakeSleepers(SemaphoreObject& object, int32_t count) {
    SemaphoreState& state = *object.state;
    uint32_t cpu = CurrentCpuTag();
    if (state.releaserCpu.load(std::memory_order_relaxed) != cpu)
        state.releaserCpu.store(cpu, std::memory_order_relaxed);
    if (state.sleepers.load(std::memory_order_seq_cst) != 0) FutexWake(&state.count, count, object.shared);
    if (noFutexWaitv.load(std::memory_order_seq_cst) && anyWaitSleepers.load(std::memory_order_seq_cst) != 0) {
        anyWaitGeneration.fetch_add(1, std::memory_order_seq_cst);
        FutexWake(&anyWaitGeneration, INT32_MAX, false);
    }
}

// The spin phase of a wait: only for a wait that may spin (WaitSpin::kMaySpin) with 2 CPUs or
// more. The calling thread's history decides it and learns from it, and it runs only while it
// holds the process's turn to spin.
class WaitSpinPhase {
public:
    explicit WaitSpinPhase(const WaitDeadline& deadline)
        : policy_(deadline.MaySpin() && AllowedCpus() >= 2 ? &ThisThreadsSpinPolicy() : nullptr) {}

    // Whether the wait learns how long it lasts; a wait that never spins reads no clock for it.
    bool Learns() const { return policy_ != nullptr; }
    void TookAtOnce() { policy_->Record(0); }

    // After a failed first try at now: spins for take() as the history plans; true when it took.
    // first is the object whose releaser the waiter expects to wake it.
    template <class Take>
    bool Spin(const SemaphoreObject& first, const WaitDeadline& deadline, const timespec& now, Take take) {
        startNs_ = NanosecondsOf(now);
        uint32_t releaser = first.state->releaserCpu.load(std::memory_order_relaxed);
        SpinStart start{AllowedCpus(), releaser != 0 && releaser == CurrentCpuTag(), startNs_,
                        deadline.RemainingNsAt(now)};
        if (!SpinBeforeSleep(*policy_, ProcessSpinTurn(), start, take)) return false;
        Ended();
        return true;
    }

    // Once the wait is over: how long it lasted in all, for the spin of the next.
    void Ended() { policy_->Record(MonotonicNs() - startNs_); }

private:
    SpinPolicy* policy_;
    uint64_t startNs_ = 0;
};

bool AnyCount(SemaphoreObject* const* semaphores, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (semaphores[i]->state->count.load(std::memory_order_relaxed) > 0) return true;
    return false;
}

uint32_t WaitAnySemaphore(SemaphoreObject* const* semaphores, uint32_t count, const WaitDeadline& deadline) {
    WaitSpinPhase spin(deadline);
    int taken = TakeLowest(semaphores, count);
    if (taken >= 0) {
        if (spin.Learns()) spin.TookAtOnce();
        return kWaitObject0 + static_cast<uint32_t>(taken);
    }
    if (deadline.Immediate()) return kWaitTimeout;
    if (!spin.Learns()) return SleepAny(semaphores, count, deadline);
    // One reading of the clock serves the deadline, the spin's window and the wait's length.
    timespec now = MonotonicNow();
    if (deadline.PassedAt(now)) return kWaitTimeout;
    // The first object's releaser is the one expected: a leader's ring comes first.
    auto taking = [&] { return AnyCount(semaphores, count) && (taken = TakeLowest(semaphores, count)) >= 0; };
    if (spin.Spin(*semaphores[0], deadline, now, taking)) return kWaitObject0 + static_cast<uint32_t>(taken);
    uint32_t result = SleepAny(semaphores, count, deadline);
    spin.Ended();
    return result;
}

// The caller has just tried every object, so the first look here is the one after Prepare.
uint32_t SleepAny(SemaphoreObject* const* semaphores, uint32_t count, const WaitDeadline& deadline) {
    AnySleep sleep(semaphores, count);
    bool atDeadline = false;
    for (;;) {
        if (atDeadline) return kWaitTimeout;
        timespec now{};
        if (sleep.NeedsClock()) {
            now = MonotonicNow();
            if (deadline.PassedAt(now)) return kWaitTimeout;
        }
        sleep.Prepare();
        int woken = -1;
        int taken = TakeLowest(semaphores, count);
        if (taken < 0) woken = sleep.Sleep(deadline, now, &atDeadline);
        sleep.Finish();
        if (taken < 0) taken = TakeLowest(semaphores, count);
        if (taken < 0) continue;
        // Woken by one semaphore's release but took a lower one: that release's count is still
        // there, and the wake it was meant for must reach another sleeper.
        if (woken >= 0 && woken != taken) {
            SemaphoreState& skipped = *semaphores[woken]->state;
            if (skipped.count.load(std::memory_order_seq_cst) > 0 &&
                skipped.sleepers.load(std::memory_order_seq_cst) > 0)
                FutexWake(&skipped.count, 1, semaphores[woken]->shared);
        }
        return kWaitObject0 + static_cast<uint32_t>(taken);
    }
}

}  // namespace

uint32_t SemaphoreObject::Wait(const WaitDeadline& deadline) {
    WaitSpinPhase spin(deadline);  // as in WaitAnySemaphore
    if (TryTake(*this)) {
        if (spin.Learns()) spin.TookAtOnce();
        return kWaitObject0;
    }
    if (deadline.Immediate()) return kWaitTimeout;
    if (!spin.Learns()) return Sleep(deadline);
    timespec now = MonotonicNow();
    if (deadline.PassedAt(now)) return kWaitTimeout;
    if (spin.Spin(*this, deadline, now, [this] { return TryTake(*this); })) return kWaitObject0;
    uint32_t result = Sleep(deadline);
    spin.Ended();
    return result;
}

// The caller has just tried to take a count. The deadline is fixed by the first sleep, and a
// sleep that ended there ends the wait once a last try found nothing.
uint32_t SemaphoreObject::Sleep(const WaitDeadline& deadline) {
    for (;;) {
        state->sleepers.fetch_add(1, std::memory_order_seq_cst);
        int slept = 0;
        if (state->count.load(std::memory_order_seq_cst) <= 0)
            slept = FutexWait(&state->count, 0, deadline.Absolute(), shared);
        state->sleepers.fetch_sub(1, std::memory_order_seq_cst);
        if (TryTake(*this)) return kWaitObject0;
        if (slept == ETIMEDOUT) return kWaitTimeout;
    }
}

}  // namespace on_linux

using namespace on_linux;

Handle SemaphoreCreate(const char* name, int32_t initialCount, int32_t maximumCount, bool* alreadyExists) {
    if (alreadyExists != nullptr) *alreadyExists = false;
    // Checked before the name is looked at, as Windows does: also an existing name fails.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) return nullptr;
    auto* semaphore = new (std::nothrow) SemaphoreObject;
    if (semaphore == nullptr) return nullptr;
    if (name == nullptr || name[0] == '\0') {
        semaphore->ownState.count.store(initialCount, std::memory_order_relaxed);
        semaphore->ownState.maximum = maximumCount;
        semaphore->state = &semaphore->ownState;
        semaphore->maximum = maximumCount;
        return InsertSemaphore(semaphore);
    }
    SemaphoreBody body(initialCount, maximumCount);
    AttachResult result = semaphore->file.Create(name, ObjectKind::kSemaphore, kObjectPageBytes, 0, &body);
    if ((result != AttachResult::kCreated && result != AttachResult::kExisting) || !MapSharedState(*semaphore)) {
        delete semaphore;
        return nullptr;
    }
    if (alreadyExists != nullptr) *alreadyExists = result == AttachResult::kExisting;
    return InsertSemaphore(semaphore);
}

Handle SemaphoreOpen(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    auto* semaphore = new (std::nothrow) SemaphoreObject;
    if (semaphore == nullptr) return nullptr;
    if (semaphore->file.Open(name, ObjectKind::kSemaphore) != AttachResult::kExisting || !MapSharedState(*semaphore)) {
        delete semaphore;
        return nullptr;
    }
    return InsertSemaphore(semaphore);
}

bool SemaphoreRelease(Handle handle, int32_t count) {
    HandleUse use;
    if (!use.Begin(handle)) return false;
    auto* semaphore = use.As<SemaphoreObject>(HandleKind::kSemaphore);
    if (semaphore == nullptr || count <= 0) return false;
    SemaphoreState& state = *semaphore->state;
    int32_t current = state.count.load(std::memory_order_relaxed);
    do {
        if (current < 0 || current > semaphore->maximum - count) return false;  // past the maximum: unchanged
    } while (!state.count.compare_exchange_weak(current, current + count, std::memory_order_seq_cst,
                                                std::memory_order_relaxed));
    WakeSleepers(*semaphore, count);
    return true;
}

Handle EventCreate(bool initiallySet) {
    auto* event = new (std::nothrow) SemaphoreObject;
    if (event == nullptr) return nullptr;
    event->manualReset = true;
    event->ownState.count.store(initiallySet ? 1 : 0, std::memory_order_relaxed);
    event->ownState.maximum = 1;
    event->state = &event->ownState;
    event->maximum = 1;
    return InsertSemaphore(event, HandleKind::kEvent);
}

namespace {

// Makes the event's descriptor readable exactly when its count is 1. The caller holds eventLock.
void FollowCount(SemaphoreObject& event) {
    bool set = event.state->count.load(std::memory_order_seq_cst) != 0;
    if (event.descriptor < 0 || set == event.descriptorSet) return;
    // Neither can fail: the counter is 0 before the write and 1 before the read.
    uint64_t value = 1;
    ssize_t moved = set ? write(event.descriptor, &value, sizeof value) : read(event.descriptor, &value, sizeof value);
    (void)moved;
    event.descriptorSet = set;
}

// Sets or resets an event; its descriptor, if made, follows under the event's lock.
bool ChangeEvent(Handle handle, bool set) {
    HandleUse use;
    if (!use.Begin(handle)) return false;
    if (use.Kind() == HandleKind::kLoopEvent) return ChangeLoopEvent(use.Object(), set);
    auto* event = use.As<SemaphoreObject>(HandleKind::kEvent);
    if (event == nullptr) return false;
    bool wasSet = false;
    // Without a descriptor, the change alone. A descriptor asked for meanwhile is made either
    // after this change (EventWaitable reads the count after it set descriptorAsked, and both
    // sides store, then load, sequentially consistent) or before it: then the look below sees
    // descriptorAsked and brings the descriptor in line.
    if (!event->descriptorAsked.load(std::memory_order_seq_cst)) {
        wasSet = event->state->count.exchange(set ? 1 : 0, std::memory_order_seq_cst) != 0;
        if (event->descriptorAsked.load(std::memory_order_seq_cst)) {
            pthread_mutex_lock(&event->eventLock);
            FollowCount(*event);
            pthread_mutex_unlock(&event->eventLock);
        }
    } else {
        pthread_mutex_lock(&event->eventLock);
        wasSet = event->state->count.exchange(set ? 1 : 0, std::memory_order_seq_cst) != 0;
        FollowCount(*event);
        pthread_mutex_unlock(&event->eventLock);
    }
    // A set is for every waiter, not one.
    if (set && !wasSet) WakeSleepers(*event, INT32_MAX);
    return true;
}

}  // namespace

bool EventSet(Handle handle) { return ChangeEvent(handle, true); }

bool EventReset(Handle handle) { return ChangeEvent(handle, false); }

intptr_t EventWaitable(Handle handle) {
    HandleUse use;
    if (!use.Begin(handle)) return -1;
    if (use.Kind() == HandleKind::kLoopEvent) return LoopEventDescriptor(use.Object());
    auto* event = use.As<SemaphoreObject>(HandleKind::kEvent);
    if (event == nullptr) return -1;
    pthread_mutex_lock(&event->eventLock);
    if (event->descriptor < 0) {
        event->descriptorAsked.store(true, std::memory_order_seq_cst);
        bool initial = event->state->count.load(std::memory_order_seq_cst) != 0;
        event->descriptor = eventfd(initial ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
        event->descriptorSet = initial;
    }
    int descriptor = event->descriptor;
    pthread_mutex_unlock(&event->eventLock);
    return descriptor;
}

namespace {

// The uses of one wait on several objects: only the handles it names are begun and ended, not
// all that a wait may name.
class WaitUses {
public:
    WaitUses() = default;
    ~WaitUses() {
        for (uint32_t i = 0; i < count_; ++i) HandleUseEnd(slots_[i]);
    }
    WaitUses(const WaitUses&) = delete;
    WaitUses& operator=(const WaitUses&) = delete;

    // The semaphore or event of handle, now in use; null for anything else.
    SemaphoreObject* Begin(Handle handle) {
        uint64_t state = 0;
        HandleSlot* slot = HandleUseBegin(handle, &state);
        if (slot == nullptr) return nullptr;
        slots_[count_++] = slot;
        HandleKind kind = HandleKindOf(state);
        if (kind != HandleKind::kSemaphore && kind != HandleKind::kEvent) return nullptr;
        return static_cast<SemaphoreObject*>(slot->object);
    }

private:
    HandleSlot* slots_[kMaxWaitObjects];  // the first count_ are in use
    uint32_t count_ = 0;
};

}  // namespace

uint32_t WaitAny(const Handle* objects, uint32_t count, uint32_t timeoutMs, WaitSpin spin) {
    if (objects == nullptr || count == 0 || count > kMaxWaitObjects) return kWaitFailed;
    WaitUses uses;
    SemaphoreObject* semaphores[kMaxWaitObjects];
    for (uint32_t i = 0; i < count; ++i) {
        semaphores[i] = uses.Begin(objects[i]);
        if (semaphores[i] == nullptr) return kWaitFailed;
    }
    return WaitAnySemaphore(semaphores, count, WaitDeadline::FirstAsked(timeoutMs, spin == WaitSpin::kMaySpin));
}

}  // namespace vekipc::kernel
