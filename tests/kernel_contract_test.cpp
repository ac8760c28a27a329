// Contract of the kernel services: what the library relies on, checked against whichever backend
// is built. The same cases run natively on Linux and, cross-built, under Wine, where the Windows
// kernel is the reference; where the two disagree, the Linux backend is wrong. Cases across
// processes re-run this binary as a peer. Every wait is bounded, so a broken backend fails a case
// instead of hanging the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/peer.h"
#include "transport/kernel/kernel_services.h"

#ifndef _WIN32
#include <poll.h>
#endif

namespace kernel = vekipc::kernel;
using vekipc::test::kPeerTimeoutMs;
using vekipc::test::PeerHear;
using vekipc::test::PeerProcess;
using vekipc::test::PeerSay;
using vekipc::test::SleepMs;
using vekipc::test::UniqueName;

namespace {

// Bound for anything that should happen at once; reaching it means the backend is broken.
constexpr uint32_t kBoundMs = kPeerTimeoutMs;
// Time given to another thread or process to get into a blocking call before we act. A correct
// backend passes however short this is; it only makes the interesting path the likely one.
constexpr uint32_t kSettleMs = 50;
// A test that runs this long is hung: the watchdog ends the run with its name.
constexpr int kWatchdogSeconds = 180;

// ---------------------------------------------------------------------------------------------
// Helpers

class ScopedHandle {
public:
    ScopedHandle() = default;
    explicit ScopedHandle(kernel::Handle handle) : handle_(handle) {}
    ~ScopedHandle() { Close(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    kernel::Handle Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void Reset(kernel::Handle handle) {
        Close();
        handle_ = handle;
    }
    bool Close() {
        kernel::Handle handle = handle_;
        handle_ = nullptr;
        return handle != nullptr && kernel::HandleClose(handle);
    }

private:
    kernel::Handle handle_ = nullptr;
};

class ScopedView {
public:
    explicit ScopedView(void* view) : view_(view) {}
    ~ScopedView() { Unmap(); }
    ScopedView(const ScopedView&) = delete;
    ScopedView& operator=(const ScopedView&) = delete;

    char* Bytes() const { return static_cast<char*>(view_); }
    explicit operator bool() const { return view_ != nullptr; }
    bool Unmap() {
        void* view = view_;
        view_ = nullptr;
        return view != nullptr && kernel::UnmapView(view);
    }

private:
    void* view_;
};

// A flag one thread raises and another waits for, with a bound.
class Flag {
public:
    void Raise() {
        std::lock_guard<std::mutex> hold(lock_);
        raised_ = true;
        changed_.notify_all();
    }
    bool WaitRaised(uint32_t timeoutMs = kBoundMs) {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return raised_; });
    }
    bool IsRaised() {
        std::lock_guard<std::mutex> hold(lock_);
        return raised_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// Runs body on a thread of its own. A body that does not end within the bound is left behind,
// so that the case fails instead of hanging.
class BackgroundTask {
public:
    explicit BackgroundTask(std::function<void()> body) : done_(std::make_shared<std::promise<void>>()) {
        finished_ = done_->get_future();
        thread_ = std::thread([done = done_, body = std::move(body)] {
            body();
            done->set_value();
        });
    }
    ~BackgroundTask() {
        if (Finished()) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    bool Finished(uint32_t timeoutMs = kBoundMs) {
        return finished_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    }

private:
    std::shared_ptr<std::promise<void>> done_;
    std::future<void> finished_;
    std::thread thread_;
};

using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Takes counts with zero timeouts until none is left; the count the semaphore had.
int DrainCount(kernel::Handle semaphore) {
    int taken = 0;
    while (taken < 1000 && kernel::WaitOne(semaphore, 0) == kernel::kWaitObject0) ++taken;
    return taken;
}

// Ends the run with the name of a case that hangs, in case a wait was left unbounded after all.
// Its state is never freed: the watching thread outlives the listener, which gtest deletes at exit.
class Watchdog : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->current = std::string(info.test_suite_name()) + "." + info.name();
        state_->started = Clock::now();
        state_->running = true;
        if (!state_->watching) {
            state_->watching = true;
            std::thread(Watch, state_).detach();
        }
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->running = false;
    }

private:
    struct State {
        std::mutex lock;
        std::string current;
        Clock::time_point started;
        bool running = false;
        bool watching = false;
    };

    static void Watch(State* state) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::lock_guard<std::mutex> hold(state->lock);
            if (state->running && Clock::now() - state->started > std::chrono::seconds(kWatchdogSeconds)) {
                std::fprintf(stderr, "watchdog: %s has run for %d s, ending the run\n", state->current.c_str(),
                             kWatchdogSeconds);
                std::fflush(stderr);
                std::_Exit(70);
            }
        }
    }

    static State* Shared() {
        static State* state = new State;
        return state;
    }

    State* state_ = Shared();
};

const bool watchdogInstalled = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}();

// ---------------------------------------------------------------------------------------------
// The three kinds of named object, for cases that hold for each of them

enum class Kind { kMutex, kSemaphore, kMapping };
const Kind kAllKinds[] = {Kind::kMutex, Kind::kSemaphore, Kind::kMapping};
constexpr uint32_t kMappingBytes = 4096;

const char* KindLabel(Kind kind) {
    switch (kind) {
        case Kind::kMutex:
            return "mutex";
        case Kind::kSemaphore:
            return "semaphore";
        case Kind::kMapping:
            return "mapping";
    }
    return "?";
}

bool ParseKind(const std::string& label, Kind* kind) {
    for (Kind candidate : kAllKinds) {
        if (label == KindLabel(candidate)) {
            *kind = candidate;
            return true;
        }
    }
    return false;
}

kernel::Handle CreateNamed(Kind kind, const std::string& name, bool* existed) {
    switch (kind) {
        case Kind::kMutex:
            return kernel::MutexCreate(name.c_str(), existed);
        case Kind::kSemaphore:
            return kernel::SemaphoreCreate(name.c_str(), 0, 5, existed);
        case Kind::kMapping:
            return kernel::MappingCreate(name.c_str(), kMappingBytes, existed);
    }
    return nullptr;
}

kernel::Handle OpenNamed(Kind kind, const std::string& name) {
    switch (kind) {
        case Kind::kMutex:
            return kernel::MutexOpen(name.c_str());
        case Kind::kSemaphore:
            return kernel::SemaphoreOpen(name.c_str());
        case Kind::kMapping:
            return kernel::MappingOpen(name.c_str());
    }
    return nullptr;
}

std::string KindParamName(const testing::TestParamInfo<Kind>& info) { return KindLabel(info.param); }

// Whether an object is named or unnamed, for cases that hold for both.
enum class Naming { kUnnamed, kNamed };

std::string NamingParamName(const testing::TestParamInfo<Naming>& info) {
    return info.param == Naming::kNamed ? "named" : "unnamed";
}

kernel::Handle MakeSemaphore(Naming naming, int32_t initial, int32_t maximum) {
    std::string name = UniqueName("semaphore");
    return kernel::SemaphoreCreate(naming == Naming::kNamed ? name.c_str() : nullptr, initial, maximum, nullptr);
}

kernel::Handle MakeMutex(Naming naming) {
    std::string name = UniqueName("mutex");
    return kernel::MutexCreate(naming == Naming::kNamed ? name.c_str() : nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Semaphores

class SemaphoreTest : public testing::TestWithParam<Naming> {};

struct ReleaseStep {
    int32_t count;
    bool succeeds;
};

struct CountCase {
    const char* label;
    int32_t initial;
    std::vector<ReleaseStep> releases;
    int expectedCount;
};

TEST_P(SemaphoreTest, ReleaseBeyondTheMaximumFailsAndLeavesTheCount) {
    const CountCase cases[] = {
        {"fill to the maximum, then one more", 0, {{5, true}, {1, false}}, 5},
        {"a release that would pass it, then one that fits", 0, {{2, true}, {4, false}, {3, true}}, 5},
        {"from a non-zero start", 3, {{3, false}, {2, true}, {1, false}}, 5},
        {"created full", 5, {{1, false}}, 5},
        {"more than the maximum at once, and a negative count", 0, {{6, false}, {-1, false}}, 0},
        {"single releases", 1, {{1, true}, {1, true}}, 3},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedHandle semaphore(MakeSemaphore(GetParam(), c.initial, 5));
        ASSERT_TRUE(semaphore);
        for (const ReleaseStep& step : c.releases)
            EXPECT_EQ(kernel::SemaphoreRelease(semaphore.Get(), step.count), step.succeeds)
                << "release of " << step.count;
        EXPECT_EQ(DrainCount(semaphore.Get()), c.expectedCount);
    }
}

TEST_P(SemaphoreTest, CreateRefusesCountsOutsideTheMaximum) {
    const std::pair<int32_t, int32_t> refused[] = {{0, 0}, {6, 5}, {-1, 5}, {0, -1}};
    for (auto [initial, maximum] : refused) {
        SCOPED_TRACE(std::to_string(initial) + " of " + std::to_string(maximum));
        EXPECT_EQ(MakeSemaphore(GetParam(), initial, maximum), nullptr);
    }
}

TEST_P(SemaphoreTest, ReleaseOfSeveralWakesAsManyWaiters) {
    ScopedHandle semaphore(MakeSemaphore(GetParam(), 0, 5));
    ASSERT_TRUE(semaphore);
    constexpr int kWaiters = 3;
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<BackgroundTask>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::make_unique<BackgroundTask>([&] {
            if (kernel::WaitOne(semaphore.Get(), kBoundMs) == kernel::kWaitObject0) ++woken;
        }));
    }
    SleepMs(kSettleMs);
    ASSERT_TRUE(kernel::SemaphoreRelease(semaphore.Get(), kWaiters));
    for (auto& waiter : waiters) EXPECT_TRUE(waiter->Finished());
    EXPECT_EQ(woken.load(), kWaiters);
    EXPECT_EQ(DrainCount(semaphore.Get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SemaphoreTest, testing::Values(Naming::kUnnamed, Naming::kNamed), NamingParamName);

TEST(NamedSemaphoreTest, CreateOnATakenNameKeepsTheCountAndMaximum) {
    std::string name = UniqueName("sem");
    bool existed = true;
    ScopedHandle first(kernel::SemaphoreCreate(name.c_str(), 2, 3, &existed));
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    ScopedHandle second(kernel::SemaphoreCreate(name.c_str(), 0, 5, &existed));
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    EXPECT_EQ(DrainCount(second.Get()), 2);
    EXPECT_TRUE(kernel::SemaphoreRelease(second.Get(), 3));
    EXPECT_FALSE(kernel::SemaphoreRelease(first.Get(), 1)) << "the maximum is the creator's 3, not 5";
    // Invalid counts are refused before the name is looked at, also when it exists.
    EXPECT_EQ(kernel::SemaphoreCreate(name.c_str(), 7, 5, nullptr), nullptr);
}

TEST(NamedSemaphoreTest, HandlesOfOneNameShareTheCount) {
    std::string name = UniqueName("sem");
    ScopedHandle created(kernel::SemaphoreCreate(name.c_str(), 0, 5, nullptr));
    ScopedHandle opened(kernel::SemaphoreOpen(name.c_str()));
    ASSERT_TRUE(created);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(kernel::SemaphoreRelease(created.Get(), 4));
    EXPECT_FALSE(kernel::SemaphoreRelease(opened.Get(), 2));
    EXPECT_EQ(kernel::WaitOne(opened.Get(), 0), kernel::kWaitObject0);
    EXPECT_EQ(DrainCount(created.Get()), 3);
}

// ---------------------------------------------------------------------------------------------
// Waiting for any of several semaphores

struct WaitAnyCase {
    const char* label;
    int32_t counts[3];
    std::vector<uint32_t> results;  // of successive zero-timeout waits
};

class WaitAnyTest : public testing::TestWithParam<Naming> {
protected:
    // Index 1 is named in the named variant: a wait may mix both.
    void MakeSemaphores(const int32_t (&counts)[3]) {
        for (int i = 0; i < 3; ++i)
            semaphores_[i].Reset(MakeSemaphore(i == 1 ? GetParam() : Naming::kUnnamed, counts[i], 5));
        for (int i = 0; i < 3; ++i) handles_[i] = semaphores_[i].Get();
    }

    ScopedHandle semaphores_[3];
    kernel::Handle handles_[3] = {};
};

TEST_P(WaitAnyTest, ReportsTheLowestSignalledIndexAndTakesOneCountOfItOnly) {
    const WaitAnyCase cases[] = {
        {"two signalled", {0, 1, 1}, {1, 2, kernel::kWaitTimeout}},
        {"the first and the last", {1, 0, 2}, {0, 2, 2, kernel::kWaitTimeout}},
        {"counts drain lowest first", {2, 1, 0}, {0, 0, 1, kernel::kWaitTimeout}},
        {"none signalled", {0, 0, 0}, {kernel::kWaitTimeout}},
    };
    for (const WaitAnyCase& c : cases) {
        SCOPED_TRACE(c.label);
        MakeSemaphores(c.counts);
        for (uint32_t expected : c.results) EXPECT_EQ(kernel::WaitAny(handles_, 3, 0), expected);
    }
}

TEST_P(WaitAnyTest, WakesForAReleaseDuringTheWait) {
    MakeSemaphores({0, 0, 0});
    std::atomic<uint32_t> result{kernel::kWaitFailed};
    BackgroundTask waiter([&] { result = kernel::WaitAny(handles_, 3, kBoundMs); });
    SleepMs(kSettleMs);
    ASSERT_TRUE(kernel::SemaphoreRelease(handles_[1], 1));
    ASSERT_TRUE(waiter.Finished());
    EXPECT_EQ(result.load(), kernel::kWaitObject0 + 1);
    EXPECT_EQ(kernel::WaitAny(handles_, 3, 0), kernel::kWaitTimeout) << "the wait took more than one count";
}

// A wait-any woken by one semaphore's release may take a lower index; the release's count is
// still there and must reach a thread that waits for that semaphore alone.
TEST_P(WaitAnyTest, AWakeTakenForALowerIndexIsNotLost) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        MakeSemaphores({0, 0, 0});
        std::atomic<uint32_t> anyResult{kernel::kWaitFailed};
        std::atomic<uint32_t> oneResult{kernel::kWaitFailed};
        BackgroundTask anyWaiter([&] { anyResult = kernel::WaitAny(handles_, 2, kBoundMs); });
        SleepMs(5);
        BackgroundTask oneWaiter([&] { oneResult = kernel::WaitOne(handles_[1], kBoundMs); });
        SleepMs(5);
        ASSERT_TRUE(kernel::SemaphoreRelease(handles_[1], 1));
        ASSERT_TRUE(kernel::SemaphoreRelease(handles_[0], 1));
        ASSERT_TRUE(anyWaiter.Finished());
        if (anyResult.load() == kernel::kWaitObject0 + 1) {
            ASSERT_TRUE(kernel::SemaphoreRelease(handles_[1], 1));  // it took the single waiter's count
        } else {
            EXPECT_EQ(anyResult.load(), kernel::kWaitObject0);
        }
        ASSERT_TRUE(oneWaiter.Finished());
        EXPECT_EQ(oneResult.load(), kernel::kWaitObject0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WaitAnyTest, testing::Values(Naming::kUnnamed, Naming::kNamed), NamingParamName);

TEST(WaitAnyRefusalTest, BadHandleSetsFailWithoutTakingACount) {
    ScopedHandle signalled(kernel::SemaphoreCreate(nullptr, 1, 5, nullptr));
    ScopedHandle mapping(kernel::MappingCreate(nullptr, kMappingBytes, nullptr));
    ASSERT_TRUE(signalled);
    ASSERT_TRUE(mapping);
    std::vector<kernel::Handle> many(65, signalled.Get());
    struct Refused {
        const char* label;
        std::vector<kernel::Handle> handles;
        uint32_t count;
    };
    const Refused cases[] = {
        {"a null handle", {signalled.Get(), nullptr}, 2},
        {"a mapping", {signalled.Get(), mapping.Get()}, 2},
        {"no handles", {signalled.Get()}, 0},
        {"more than 64 handles", many, 65},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(kernel::WaitAny(c.handles.data(), c.count, 0), kernel::kWaitFailed);
    }
#ifndef _WIN32
    EXPECT_EQ(kernel::WaitAny(nullptr, 1, 0), kernel::kWaitFailed);  // Wine reads through it and faults
#endif
    EXPECT_EQ(DrainCount(signalled.Get()), 1);
}

// A prefetch is a hint: on any handle, open or not, of any kind, and on a named mutex before its
// first wait, it changes nothing that a call could see.
TEST(PrefetchTest, ChangesNothingOnAnyHandle) {
    kernel::PrefetchObject(nullptr);
    kernel::PrefetchObject(kernel::kInvalidHandle);
    std::string name = UniqueName("prefetch");
    ScopedHandle mutex(kernel::MutexCreate(name.c_str(), nullptr));
    ScopedHandle semaphore(kernel::SemaphoreCreate((name + "s").c_str(), 1, 5, nullptr));
    ScopedHandle event(kernel::EventCreate(false));
    ASSERT_TRUE(mutex);
    ASSERT_TRUE(semaphore);
    ASSERT_TRUE(event);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "before any wait" : "after waits");
        for (kernel::Handle handle : {mutex.Get(), semaphore.Get(), event.Get()}) kernel::PrefetchObject(handle);
        EXPECT_EQ(kernel::WaitOne(mutex.Get(), 0), kernel::kWaitObject0);
        EXPECT_TRUE(kernel::MutexRelease(mutex.Get()));
        EXPECT_EQ(kernel::WaitOne(semaphore.Get(), 0), kernel::kWaitObject0);
        EXPECT_EQ(kernel::WaitOne(semaphore.Get(), 0), kernel::kWaitTimeout);
        EXPECT_TRUE(kernel::SemaphoreRelease(semaphore.Get(), 1));
        EXPECT_EQ(kernel::WaitOne(event.Get(), 0), kernel::kWaitTimeout);
    }
    kernel::Handle closed = kernel::SemaphoreCreate(nullptr, 0, 5, nullptr);
    ASSERT_NE(closed, nullptr);
    ASSERT_TRUE(kernel::HandleClose(closed));
    kernel::PrefetchObject(closed);
}

// ---------------------------------------------------------------------------------------------
// Manual-reset events

// Whether what EventWaitable gave would let a loop of the host's own go on at once: a readable
// descriptor on Linux, a signalled handle on Windows (where it is the event itself).
bool WaitableIsReady(intptr_t waitable) {
#ifdef _WIN32
    return kernel::WaitOne(reinterpret_cast<kernel::Handle>(waitable), 0) == kernel::kWaitObject0;
#else
    pollfd watched{static_cast<int>(waitable), POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
#endif
}

TEST(EventTest, StaysSetForEveryWaitUntilReset) {
    for (bool initiallySet : {false, true}) {
        SCOPED_TRACE(initiallySet ? "made set" : "made reset");
        ScopedHandle event(kernel::EventCreate(initiallySet));
        ASSERT_TRUE(event);
        uint32_t whileMade = initiallySet ? kernel::kWaitObject0 : kernel::kWaitTimeout;
        EXPECT_EQ(kernel::WaitOne(event.Get(), 0), whileMade);
        EXPECT_EQ(kernel::WaitOne(event.Get(), 0), whileMade);
        // Each step twice: a set of a set event and a reset of a reset one change nothing.
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(kernel::EventSet(event.Get()));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(kernel::WaitOne(event.Get(), 0), kernel::kWaitObject0) << i;
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(kernel::EventReset(event.Get()));
        EXPECT_EQ(kernel::WaitOne(event.Get(), 0), kernel::kWaitTimeout);
    }
}

TEST(EventTest, ASetWakesEveryWaiter) {
    ScopedHandle event(kernel::EventCreate(false));
    ASSERT_TRUE(event);
    ScopedHandle semaphore(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    std::atomic<uint32_t> one{kernel::kWaitFailed};
    std::atomic<uint32_t> other{kernel::kWaitFailed};
    std::atomic<uint32_t> any{kernel::kWaitFailed};
    kernel::Handle mixed[] = {semaphore.Get(), event.Get()};
    BackgroundTask first([&] { one = kernel::WaitOne(event.Get(), kBoundMs); });
    BackgroundTask second([&] { other = kernel::WaitOne(event.Get(), kBoundMs); });
    BackgroundTask third([&] { any = kernel::WaitAny(mixed, 2, kBoundMs); });
    SleepMs(kSettleMs);
    ASSERT_TRUE(kernel::EventSet(event.Get()));
    ASSERT_TRUE(first.Finished());
    ASSERT_TRUE(second.Finished());
    ASSERT_TRUE(third.Finished());
    EXPECT_EQ(one.load(), kernel::kWaitObject0);
    EXPECT_EQ(other.load(), kernel::kWaitObject0);
    EXPECT_EQ(any.load(), kernel::kWaitObject0 + 1);
    EXPECT_EQ(kernel::WaitOne(event.Get(), 0), kernel::kWaitObject0) << "a wait took the event away";
}

TEST(EventTest, AWaitForAnyMixesEventsAndSemaphores) {
    ScopedHandle event(kernel::EventCreate(true));
    ScopedHandle semaphore(kernel::SemaphoreCreate(nullptr, 2, 5, nullptr));
    ASSERT_TRUE(event);
    ASSERT_TRUE(semaphore);
    kernel::Handle eventFirst[] = {event.Get(), semaphore.Get()};
    kernel::Handle semaphoreFirst[] = {semaphore.Get(), event.Get()};
    // A set event in front hides the semaphore behind it and keeps its state.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kernel::WaitAny(eventFirst, 2, 0), kernel::kWaitObject0);
    // The semaphore in front gives its counts, one a wait, then the event shows.
    EXPECT_EQ(kernel::WaitAny(semaphoreFirst, 2, 0), kernel::kWaitObject0);
    EXPECT_EQ(kernel::WaitAny(semaphoreFirst, 2, 0), kernel::kWaitObject0);
    EXPECT_EQ(kernel::WaitAny(semaphoreFirst, 2, 0), kernel::kWaitObject0 + 1);
    ASSERT_TRUE(kernel::EventReset(event.Get()));
    EXPECT_EQ(kernel::WaitAny(semaphoreFirst, 2, 0), kernel::kWaitTimeout);
    // A wake by the event during the wait.
    std::atomic<uint32_t> result{kernel::kWaitFailed};
    BackgroundTask waiter([&] { result = kernel::WaitAny(semaphoreFirst, 2, kBoundMs); });
    SleepMs(kSettleMs);
    ASSERT_TRUE(kernel::EventSet(event.Get()));
    ASSERT_TRUE(waiter.Finished());
    EXPECT_EQ(result.load(), kernel::kWaitObject0 + 1);
}

TEST(EventTest, ItsWaitableIsReadyExactlyWhileItIsSet) {
    for (bool initiallySet : {false, true}) {
        SCOPED_TRACE(initiallySet ? "made set" : "made reset");
        ScopedHandle event(kernel::EventCreate(initiallySet));
        ASSERT_TRUE(event);
        intptr_t waitable = kernel::EventWaitable(event.Get());
        ASSERT_NE(waitable, -1);
        EXPECT_EQ(kernel::EventWaitable(event.Get()), waitable) << "one waitable per event";
        EXPECT_EQ(WaitableIsReady(waitable), initiallySet);
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(kernel::EventSet(event.Get()));
            ASSERT_TRUE(kernel::EventSet(event.Get()));
            EXPECT_TRUE(WaitableIsReady(waitable)) << round;
            EXPECT_TRUE(WaitableIsReady(waitable)) << "looking at it changes nothing";
            ASSERT_TRUE(kernel::EventReset(event.Get()));
            ASSERT_TRUE(kernel::EventReset(event.Get()));
            EXPECT_FALSE(WaitableIsReady(waitable)) << round;
        }
    }
}

// Loop events: named, set by others, reset by their owner, watched only through EventWaitable.
TEST(LoopEventTest, ASetThroughAnyHandleOfTheNameMakesTheOwnersWaitableReadyUntilItsReset) {
    std::string name = UniqueName("loop");
    EXPECT_EQ(kernel::LoopEventOpen(name.c_str()), nullptr) << "opened a name nobody made";
    ScopedHandle owner(kernel::LoopEventCreate(name.c_str()));
    ASSERT_TRUE(owner);
    ScopedHandle setter(kernel::LoopEventOpen(name.c_str()));
    ASSERT_TRUE(setter);
    ScopedHandle again(kernel::LoopEventCreate(name.c_str()));
    ASSERT_TRUE(again) << "a create of a made name gives that event";
    intptr_t waitable = kernel::EventWaitable(owner.Get());
    ASSERT_NE(waitable, -1);
    EXPECT_FALSE(WaitableIsReady(waitable));
    for (kernel::Handle by : {setter.Get(), again.Get(), owner.Get()}) {
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(kernel::EventSet(by));
        EXPECT_TRUE(WaitableIsReady(waitable));
        EXPECT_TRUE(WaitableIsReady(waitable)) << "looking at it changes nothing";
        ASSERT_TRUE(kernel::EventReset(owner.Get()));
        EXPECT_FALSE(WaitableIsReady(waitable)) << "one reset takes every set away";
    }
    // The name goes with its last handle; the handles that have it keep working till then.
    owner.Reset(nullptr);
    again.Reset(nullptr);
    ASSERT_TRUE(kernel::EventSet(setter.Get()));
    ScopedHandle stillThere(kernel::LoopEventOpen(name.c_str()));
    EXPECT_TRUE(stillThere) << "a setter's handle keeps the name";
    stillThere.Reset(nullptr);
    setter.Reset(nullptr);
    EXPECT_EQ(kernel::LoopEventOpen(name.c_str()), nullptr) << "the name outlived its last handle";
    ScopedHandle made(kernel::LoopEventCreate(name.c_str()));
    ASSERT_TRUE(made);
    EXPECT_FALSE(WaitableIsReady(kernel::EventWaitable(made.Get()))) << "a new event of the name came set";
    EXPECT_FALSE(kernel::SemaphoreRelease(made.Get(), 1));
}

TEST(EventTest, EventsAndSemaphoresRefuseEachOthersCalls) {
    ScopedHandle event(kernel::EventCreate(false));
    ScopedHandle semaphore(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    ScopedHandle mutex(kernel::MutexCreate(nullptr, nullptr));
    ASSERT_TRUE(event);
    ASSERT_TRUE(semaphore);
    EXPECT_FALSE(kernel::SemaphoreRelease(event.Get(), 1));
    EXPECT_FALSE(kernel::EventSet(semaphore.Get()));
    EXPECT_FALSE(kernel::EventReset(mutex.Get()));
    EXPECT_FALSE(kernel::EventSet(nullptr));
    EXPECT_FALSE(kernel::EventReset(nullptr));
    EXPECT_EQ(kernel::EventWaitable(nullptr), -1);
    EXPECT_EQ(kernel::WaitOne(event.Get(), 0), kernel::kWaitTimeout) << "the refused release set it";
    EXPECT_EQ(kernel::WaitOne(semaphore.Get(), 0), kernel::kWaitTimeout) << "the refused set counted";
}

// ---------------------------------------------------------------------------------------------
// Timeouts

enum class Waited { kUnnamedSemaphore, kNamedSemaphore, kMutexOfAnotherThread, kRunningThread, kWaitAny, kResetEvent };

std::string WaitedLabel(Waited waited) {
    switch (waited) {
        case Waited::kUnnamedSemaphore:
            return "unnamed_semaphore";
        case Waited::kNamedSemaphore:
            return "named_semaphore";
        case Waited::kMutexOfAnotherThread:
            return "mutex_of_another_thread";
        case Waited::kRunningThread:
            return "running_thread";
        case Waited::kWaitAny:
            return "wait_any";
        case Waited::kResetEvent:
            return "reset_event";
    }
    return "?";
}

unsigned WaitForGo(void* go) {
    return kernel::WaitOne(static_cast<kernel::Handle>(go), kBoundMs) == kernel::kWaitObject0 ? 0 : 1;
}

class TimeoutTest : public testing::TestWithParam<std::tuple<Waited, uint32_t>> {};

TEST_P(TimeoutTest, AWaitThatIsNotSatisfiedTimesOutNoEarlierThanAsked) {
    auto [waited, timeoutMs] = GetParam();
    ScopedHandle go(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    ASSERT_TRUE(go);
    ScopedHandle object;
    std::unique_ptr<BackgroundTask> owner;
    Flag owned;
    kernel::Handle anyOf[3] = {};
    ScopedHandle anySemaphores[3];
    switch (waited) {
        case Waited::kUnnamedSemaphore:
            object.Reset(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
            break;
        case Waited::kNamedSemaphore:
            object.Reset(kernel::SemaphoreCreate(UniqueName("timeout").c_str(), 0, 5, nullptr));
            break;
        case Waited::kMutexOfAnotherThread:
            object.Reset(kernel::MutexCreate(UniqueName("timeout").c_str(), nullptr));
            owner = std::make_unique<BackgroundTask>([&] {
                if (kernel::WaitOne(object.Get(), 0) != kernel::kWaitObject0) return;
                owned.Raise();
                kernel::WaitOne(go.Get(), kBoundMs);
                kernel::MutexRelease(object.Get());
            });
            ASSERT_TRUE(owned.WaitRaised());
            break;
        case Waited::kRunningThread:
            object.Reset(kernel::ThreadBegin(WaitForGo, go.Get(), nullptr));
            break;
        case Waited::kWaitAny:
            for (int i = 0; i < 3; ++i) {
                anySemaphores[i].Reset(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
                anyOf[i] = anySemaphores[i].Get();
            }
            object.Reset(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));  // unused, keeps the checks uniform
            break;
        case Waited::kResetEvent:
            object.Reset(kernel::EventCreate(false));
            break;
    }
    ASSERT_TRUE(object);

    Clock::time_point start = Clock::now();
    uint32_t result =
        waited == Waited::kWaitAny ? kernel::WaitAny(anyOf, 3, timeoutMs) : kernel::WaitOne(object.Get(), timeoutMs);
    int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(result, kernel::kWaitTimeout);
    // A lower bound only (less a millisecond of rounding); the upper one just catches a hang.
    EXPECT_GE(elapsed + 1, static_cast<int64_t>(timeoutMs));
    EXPECT_LT(elapsed, static_cast<int64_t>(timeoutMs) + kBoundMs);

    ASSERT_TRUE(kernel::SemaphoreRelease(go.Get(), 1));
    if (waited == Waited::kRunningThread) {
        EXPECT_EQ(kernel::WaitOne(object.Get(), kBoundMs), kernel::kWaitObject0);
    }
    if (owner) {
        EXPECT_TRUE(owner->Finished());
    }
}

std::string TimeoutParamName(const testing::TestParamInfo<std::tuple<Waited, uint32_t>>& info) {
    return WaitedLabel(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) + "ms";
}

INSTANTIATE_TEST_SUITE_P(Objects, TimeoutTest,
                         testing::Combine(testing::Values(Waited::kUnnamedSemaphore, Waited::kNamedSemaphore,
                                                          Waited::kMutexOfAnotherThread, Waited::kRunningThread,
                                                          Waited::kWaitAny, Waited::kResetEvent),
                                          testing::Values(0u, 30u, 250u)),
                         TimeoutParamName);

// ---------------------------------------------------------------------------------------------
// Mutexes

class MutexTest : public testing::TestWithParam<Naming> {};

TEST_P(MutexTest, ReentrantForItsOwnerAndHeldUntilTheLastRelease) {
    ScopedHandle mutex(MakeMutex(GetParam()));
    ASSERT_TRUE(mutex);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kernel::WaitOne(mutex.Get(), 0), kernel::kWaitObject0);
    auto otherThreadGets = [&] {
        uint32_t result = kernel::kWaitFailed;
        std::thread other([&] {
            result = kernel::WaitOne(mutex.Get(), 0);
            if (result == kernel::kWaitObject0) kernel::MutexRelease(mutex.Get());
        });
        other.join();
        return result;
    };
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(kernel::MutexRelease(mutex.Get()));
        EXPECT_EQ(otherThreadGets(), kernel::kWaitTimeout) << "still held " << (2 - i) << " times";
    }
    EXPECT_TRUE(kernel::MutexRelease(mutex.Get()));
    EXPECT_EQ(otherThreadGets(), kernel::kWaitObject0);
    EXPECT_FALSE(kernel::MutexRelease(mutex.Get())) << "released more often than acquired";
}

TEST_P(MutexTest, ReleaseByAThreadThatDoesNotOwnItFails) {
    ScopedHandle mutex(MakeMutex(GetParam()));
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(kernel::MutexRelease(mutex.Get())) << "nobody owns it";
    ASSERT_EQ(kernel::WaitOne(mutex.Get(), 0), kernel::kWaitObject0);
    bool releasedByOther = true;
    std::thread other([&] { releasedByOther = kernel::MutexRelease(mutex.Get()); });
    other.join();
    EXPECT_FALSE(releasedByOther);
    EXPECT_TRUE(kernel::MutexRelease(mutex.Get())) << "the owner still owns it";
}

// The owner thread ends holding the mutex (twice, re-entered); the next wait acquires it and
// reports it abandoned, whether it was already waiting or comes later.
TEST_P(MutexTest, AbandonedWhenTheOwnerThreadEnds) {
    for (bool waiterAlreadyBlocked : {false, true}) {
        SCOPED_TRACE(waiterAlreadyBlocked ? "waiter blocked before the owner ends" : "waiter comes later");
        ScopedHandle mutex(MakeMutex(GetParam()));
        ASSERT_TRUE(mutex);
        Flag owned;
        Flag ownerMayEnd;
        BackgroundTask owner([&] {
            if (kernel::WaitOne(mutex.Get(), 0) != kernel::kWaitObject0) return;
            if (kernel::WaitOne(mutex.Get(), 0) != kernel::kWaitObject0) return;
            owned.Raise();
            ownerMayEnd.WaitRaised();
        });
        ASSERT_TRUE(owned.WaitRaised());
        std::atomic<uint32_t> result{kernel::kWaitFailed};
        std::atomic<bool> releasedOnce{false};
        std::atomic<bool> releasedTwice{true};
        std::atomic<uint32_t> nextResult{kernel::kWaitFailed};
        auto waitAndRelease = [&] {
            result = kernel::WaitOne(mutex.Get(), kBoundMs);
            releasedOnce = kernel::MutexRelease(mutex.Get());
            releasedTwice = kernel::MutexRelease(mutex.Get());  // the dead owner's depth is not inherited
            nextResult = kernel::WaitOne(mutex.Get(), 0);
            if (nextResult == kernel::kWaitObject0) kernel::MutexRelease(mutex.Get());
        };
        std::unique_ptr<BackgroundTask> waiter;
        if (waiterAlreadyBlocked) {
            waiter = std::make_unique<BackgroundTask>(waitAndRelease);
            SleepMs(kSettleMs);
        }
        ownerMayEnd.Raise();
        ASSERT_TRUE(owner.Finished());
        if (!waiterAlreadyBlocked) waiter = std::make_unique<BackgroundTask>(waitAndRelease);
        ASSERT_TRUE(waiter->Finished());
        EXPECT_EQ(result.load(), kernel::kWaitAbandoned0);
        EXPECT_TRUE(releasedOnce.load());
        EXPECT_FALSE(releasedTwice.load());
        EXPECT_EQ(nextResult.load(), kernel::kWaitObject0) << "abandonment is reported once";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MutexTest, testing::Values(Naming::kUnnamed, Naming::kNamed), NamingParamName);

// ---------------------------------------------------------------------------------------------
// Names, within one process

class NamedObjectTest : public testing::TestWithParam<Kind> {};

TEST_P(NamedObjectTest, CreateOnATakenNameReturnsTheObjectAndSaysItExisted) {
    std::string name = UniqueName(KindLabel(GetParam()));
    bool existed = true;
    ScopedHandle first(CreateNamed(GetParam(), name, &existed));
    ASSERT_TRUE(first);
    EXPECT_FALSE(existed);
    ScopedHandle second(CreateNamed(GetParam(), name, &existed));
    ASSERT_TRUE(second);
    EXPECT_TRUE(existed);
    ScopedHandle opened(OpenNamed(GetParam(), name));
    EXPECT_TRUE(opened);
    EXPECT_NE(first.Get(), second.Get());
}

TEST_P(NamedObjectTest, OpenOfANameNobodyHoldsFails) {
    EXPECT_EQ(OpenNamed(GetParam(), UniqueName("missing")), nullptr);
    EXPECT_EQ(OpenNamed(GetParam(), ""), nullptr);
}

TEST_P(NamedObjectTest, TheNameVanishesWithItsLastHandle) {
    std::string name = UniqueName(KindLabel(GetParam()));
    ScopedHandle created(CreateNamed(GetParam(), name, nullptr));
    ScopedHandle opened(OpenNamed(GetParam(), name));
    ASSERT_TRUE(created);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(created.Close());
    ScopedHandle again(OpenNamed(GetParam(), name));
    EXPECT_TRUE(again) << "the opened handle still holds it";
    again.Close();
    opened.Close();
    EXPECT_EQ(OpenNamed(GetParam(), name), nullptr);
    bool existed = true;
    ScopedHandle recreated(CreateNamed(GetParam(), name, &existed));
    EXPECT_TRUE(recreated);
    EXPECT_FALSE(existed);
}

// Windows keeps every kind in one namespace: a name taken by one kind is refused to the others.
TEST_P(NamedObjectTest, ANameHeldByOneKindIsRefusedToTheOthers) {
    std::string name = UniqueName(KindLabel(GetParam()));
    ScopedHandle holder(CreateNamed(GetParam(), name, nullptr));
    ASSERT_TRUE(holder);
    for (Kind other : kAllKinds) {
        if (other == GetParam()) continue;
        SCOPED_TRACE(KindLabel(other));
        bool existed = false;
        EXPECT_EQ(CreateNamed(other, name, &existed), nullptr);
        EXPECT_EQ(OpenNamed(other, name), nullptr);
    }
    ScopedHandle opened(OpenNamed(GetParam(), name));
    EXPECT_TRUE(opened) << "the holder's object is untouched";
}

// Names are plain 8-bit strings: separators, dots, control and high bytes name distinct objects.
TEST_P(NamedObjectTest, NamesWithAnyBytesAreDistinctObjects) {
    std::string stem = UniqueName("n");
    const std::string suffixes[] = {"a/b",
                                    "..",
                                    ".",
                                    "../../x",
                                    "/",
                                    std::string("a\x01"
                                                "b"),
                                    "\xff\x80\xe9",
                                    "%41",
                                    "A",
                                    "a",
                                    "a b",
                                    "tab\tline\n",
                                    std::string(200, 'x')};
    std::vector<std::unique_ptr<ScopedHandle>> held;
    for (const std::string& suffix : suffixes) {
        bool existed = true;
        held.push_back(std::make_unique<ScopedHandle>(CreateNamed(GetParam(), stem + suffix, &existed)));
        EXPECT_TRUE(*held.back()) << "name suffix " << suffix;
        EXPECT_FALSE(existed) << "name suffix " << suffix << " collides with an earlier one";
    }
    for (const std::string& suffix : suffixes) {
        ScopedHandle opened(OpenNamed(GetParam(), stem + suffix));
        EXPECT_TRUE(opened) << "name suffix " << suffix;
    }
    held.clear();
    for (const std::string& suffix : suffixes) EXPECT_EQ(OpenNamed(GetParam(), stem + suffix), nullptr);
}

// "Local\" is the namespace unprefixed names live in; any other backslash is refused.
TEST_P(NamedObjectTest, LocalPrefixNamesTheSameObjectAndOtherBackslashesAreRefused) {
    std::string name = UniqueName(KindLabel(GetParam()));
    ScopedHandle plain(CreateNamed(GetParam(), name, nullptr));
    ASSERT_TRUE(plain);
    bool existed = false;
    ScopedHandle local(CreateNamed(GetParam(), "Local\\" + name, &existed));
    EXPECT_TRUE(local);
    EXPECT_TRUE(existed);
    EXPECT_EQ(CreateNamed(GetParam(), name + "\\inner", nullptr), nullptr);
    EXPECT_EQ(OpenNamed(GetParam(), "a\\" + name), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamedObjectTest, testing::ValuesIn(kAllKinds), KindParamName);

// A null or empty name makes a new unnamed object every time.
TEST(UnnamedObjectTest, NullAndEmptyNamesMakeDistinctUnnamedObjects) {
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(name == nullptr ? "null" : "empty");
        bool existed = true;
        ScopedHandle firstMutex(kernel::MutexCreate(name, &existed));
        EXPECT_TRUE(firstMutex);
        EXPECT_FALSE(existed);
        ScopedHandle secondMutex(kernel::MutexCreate(name, &existed));
        EXPECT_TRUE(secondMutex);
        EXPECT_FALSE(existed);
        ASSERT_EQ(kernel::WaitOne(firstMutex.Get(), 0), kernel::kWaitObject0);
        uint32_t otherThread = kernel::kWaitFailed;
        std::thread([&] {
            otherThread = kernel::WaitOne(secondMutex.Get(), 0);
            if (otherThread == kernel::kWaitObject0) kernel::MutexRelease(secondMutex.Get());
        }).join();
        EXPECT_EQ(otherThread, kernel::kWaitObject0) << "the two unnamed mutexes are one";
        EXPECT_TRUE(kernel::MutexRelease(firstMutex.Get()));

        ScopedHandle firstSemaphore(kernel::SemaphoreCreate(name, 0, 5, &existed));
        EXPECT_FALSE(existed);
        ScopedHandle secondSemaphore(kernel::SemaphoreCreate(name, 0, 5, &existed));
        EXPECT_FALSE(existed);
        ASSERT_TRUE(firstSemaphore);
        ASSERT_TRUE(secondSemaphore);
        EXPECT_TRUE(kernel::SemaphoreRelease(firstSemaphore.Get(), 1));
        EXPECT_EQ(kernel::WaitOne(secondSemaphore.Get(), 0), kernel::kWaitTimeout)
            << "the two unnamed semaphores are one";

        ScopedHandle firstMapping(kernel::MappingCreate(name, kMappingBytes, &existed));
        EXPECT_FALSE(existed);
        ScopedHandle secondMapping(kernel::MappingCreate(name, kMappingBytes, &existed));
        EXPECT_FALSE(existed);
        ASSERT_TRUE(firstMapping);
        ASSERT_TRUE(secondMapping);
        ScopedView first(kernel::MapView(firstMapping.Get()));
        ScopedView firstAgain(kernel::MapView(firstMapping.Get()));
        ScopedView second(kernel::MapView(secondMapping.Get()));
        ASSERT_TRUE(first && firstAgain && second);
        std::strcpy(first.Bytes(), "unnamed");
        EXPECT_STREQ(firstAgain.Bytes(), "unnamed") << "views of one mapping share its bytes";
        EXPECT_EQ(second.Bytes()[0], '\0') << "the two unnamed mappings are one";
    }
    EXPECT_EQ(kernel::MutexOpen(nullptr), nullptr);
    EXPECT_EQ(kernel::SemaphoreOpen(nullptr), nullptr);
    EXPECT_EQ(kernel::MappingOpen(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Mappings

size_t PageRounded(size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

TEST(MappingTest, ANewMappingReadsAsZerosAndViewsShareItsBytes) {
    std::string name = UniqueName("map");
    constexpr uint32_t kBytes = 3 * 4096 + 100;
    ScopedHandle created(kernel::MappingCreate(name.c_str(), kBytes, nullptr));
    ScopedHandle opened(kernel::MappingOpen(name.c_str()));
    ASSERT_TRUE(created);
    ASSERT_TRUE(opened);
    ScopedView first(kernel::MapView(created.Get()));
    ScopedView second(kernel::MapView(opened.Get()));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.Bytes(), second.Bytes());
    size_t nonZero = 0;
    for (uint32_t i = 0; i < kBytes; ++i) nonZero += first.Bytes()[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    first.Bytes()[0] = 'a';
    first.Bytes()[kBytes - 1] = 'z';
    EXPECT_EQ(second.Bytes()[0], 'a');
    EXPECT_EQ(second.Bytes()[kBytes - 1], 'z');
    size_t span = kernel::ViewSize(second.Bytes());
    EXPECT_GE(span, kBytes);
    EXPECT_LE(span, PageRounded(kBytes));
}

TEST(MappingTest, ACreateOnATakenNameKeepsTheCreatorsSize) {
    std::string name = UniqueName("map");
    ScopedHandle created(kernel::MappingCreate(name.c_str(), 8192, nullptr));
    ASSERT_TRUE(created);
    for (uint32_t asked : {100u, 100000u}) {
        SCOPED_TRACE(asked);
        bool existed = false;
        ScopedHandle again(kernel::MappingCreate(name.c_str(), asked, &existed));
        ASSERT_TRUE(again);
        EXPECT_TRUE(existed);
        ScopedView view(kernel::MapView(again.Get()));
        ASSERT_TRUE(view);
        EXPECT_EQ(kernel::ViewSize(view.Bytes()), 8192u);
    }
}

// As on Windows, a view keeps the mapping's bytes after the last handle is closed, but not its
// name: that goes with the last handle, and a create of the name makes a new mapping.
TEST(MappingTest, AViewKeepsTheBytesButNotTheNameAfterTheLastHandleCloses) {
    std::string name = UniqueName("map");
    ScopedHandle created(kernel::MappingCreate(name.c_str(), kMappingBytes, nullptr));
    ASSERT_TRUE(created);
    ScopedView first(kernel::MapView(created.Get()));
    ScopedView second(kernel::MapView(created.Get()));
    ASSERT_TRUE(first && second);
    std::strcpy(first.Bytes(), "kept");
    ASSERT_TRUE(created.Close());
    EXPECT_EQ(kernel::MappingOpen(name.c_str()), nullptr);
    EXPECT_STREQ(second.Bytes(), "kept");
    std::strcpy(second.Bytes() + 100, "still shared");
    EXPECT_STREQ(first.Bytes() + 100, "still shared");
    bool existed = true;
    ScopedHandle recreated(kernel::MappingCreate(name.c_str(), kMappingBytes, &existed));
    ASSERT_TRUE(recreated);
    EXPECT_FALSE(existed);
    ScopedView fresh(kernel::MapView(recreated.Get()));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh.Bytes()[0], '\0') << "a new mapping";
    EXPECT_STREQ(first.Bytes(), "kept") << "the old views keep the old bytes";
}

TEST(MappingTest, RefusalsOfCreateMapAndUnmap) {
    EXPECT_EQ(kernel::MappingCreate(UniqueName("empty").c_str(), 0, nullptr), nullptr);
    EXPECT_EQ(kernel::MapView(nullptr), nullptr);
    ScopedHandle semaphore(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    EXPECT_EQ(kernel::MapView(semaphore.Get()), nullptr);
    EXPECT_FALSE(kernel::UnmapView(nullptr));
    int notAView = 0;
    EXPECT_FALSE(kernel::UnmapView(&notAView));

    ScopedHandle mapping(kernel::MappingCreate(UniqueName("map").c_str(), 2 * 4096, nullptr));
    ASSERT_TRUE(mapping);
    void* view = kernel::MapView(mapping.Get());
    ASSERT_NE(view, nullptr);
    // Any address inside a view names that view, as UnmapViewOfFile takes it.
    EXPECT_TRUE(kernel::UnmapView(static_cast<char*>(view) + 4096 + 8));
    EXPECT_FALSE(kernel::UnmapView(view)) << "already unmapped";
}

// ---------------------------------------------------------------------------------------------
// Handles, threads, critical sections, ticks

TEST(HandleTest, CloseAndWaitRefuseWhatIsNotAnOpenHandle) {
    EXPECT_FALSE(kernel::HandleClose(nullptr));
    EXPECT_FALSE(kernel::HandleClose(kernel::kInvalidHandle));
    EXPECT_EQ(kernel::WaitOne(nullptr, 0), kernel::kWaitFailed);
    ScopedHandle mapping(kernel::MappingCreate(UniqueName("map").c_str(), kMappingBytes, nullptr));
    EXPECT_EQ(kernel::WaitOne(mapping.Get(), 0), kernel::kWaitFailed) << "a mapping cannot be waited on";

    kernel::Handle semaphore = kernel::SemaphoreCreate(nullptr, 1, 5, nullptr);
    kernel::Handle mutex = kernel::MutexCreate(nullptr, nullptr);
    ASSERT_NE(semaphore, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(kernel::SemaphoreRelease(mutex, 1));
    EXPECT_FALSE(kernel::MutexRelease(semaphore));
    EXPECT_TRUE(kernel::HandleClose(semaphore));
    EXPECT_TRUE(kernel::HandleClose(mutex));
#ifndef _WIN32
    // Windows hands a closed handle's value to the next handle made, by anyone in the process,
    // so only here does a closed handle stay refused.
    EXPECT_FALSE(kernel::HandleClose(semaphore)) << "closed twice";
    EXPECT_EQ(kernel::WaitOne(semaphore, 0), kernel::kWaitFailed);
    EXPECT_FALSE(kernel::SemaphoreRelease(semaphore, 1));
    kernel::Handle set[] = {mapping.Get(), semaphore};
    EXPECT_EQ(kernel::WaitAny(set + 1, 1, 0), kernel::kWaitFailed);
#endif
}

struct ThreadRun {
    kernel::Handle go = nullptr;
    kernel::Handle finished = nullptr;
    std::atomic<int> ran{0};
};

unsigned RunUntilGo(void* argument) {
    auto* run = static_cast<ThreadRun*>(argument);
    run->ran = 1;
    if (kernel::WaitOne(run->go, kBoundMs) != kernel::kWaitObject0) return 1;
    run->ran = 2;
    kernel::SemaphoreRelease(run->finished, 1);
    return 0;
}

TEST(ThreadTest, TheHandleIsSignalledWhenTheEntryReturns) {
    ScopedHandle go(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    ScopedHandle finished(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    ThreadRun run{go.Get(), finished.Get()};
    uint32_t threadId = 0;
    ScopedHandle thread(kernel::ThreadBegin(RunUntilGo, &run, &threadId));
    ASSERT_TRUE(thread);
    EXPECT_NE(threadId, 0u);
    EXPECT_EQ(kernel::WaitOne(thread.Get(), 0), kernel::kWaitTimeout);
    ASSERT_TRUE(kernel::SemaphoreRelease(go.Get(), 1));
    EXPECT_EQ(kernel::WaitOne(thread.Get(), kBoundMs), kernel::kWaitObject0);
    EXPECT_EQ(run.ran.load(), 2);
    EXPECT_EQ(kernel::WaitOne(thread.Get(), 0), kernel::kWaitObject0) << "stays signalled";
}

TEST(ThreadTest, ClosingTheHandleOfARunningThreadLetsItRunOn) {
    ScopedHandle go(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    ScopedHandle finished(kernel::SemaphoreCreate(nullptr, 0, 5, nullptr));
    ThreadRun run{go.Get(), finished.Get()};
    kernel::Handle thread = kernel::ThreadBegin(RunUntilGo, &run, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(kernel::HandleClose(thread));
    ASSERT_TRUE(kernel::SemaphoreRelease(go.Get(), 1));
    EXPECT_EQ(kernel::WaitOne(finished.Get(), kBoundMs), kernel::kWaitObject0);
    EXPECT_EQ(run.ran.load(), 2);
}

TEST(CriticalSectionTest, ReentrantForItsOwnerAndExclusiveForOthers) {
    kernel::CriticalSection section;
    section.Enter();
    section.Enter();
    Flag entered;
    BackgroundTask other([&] {
        kernel::CriticalSectionLock hold(section);
        entered.Raise();
    });
    SleepMs(kSettleMs);
    EXPECT_FALSE(entered.IsRaised());
    section.Leave();
    SleepMs(kSettleMs);
    EXPECT_FALSE(entered.IsRaised()) << "entered twice, left once";
    section.Leave();
    EXPECT_TRUE(entered.WaitRaised());
    EXPECT_TRUE(other.Finished());
}

// A try never waits: refused while another thread holds the section, granted to the owner again
// (one more leave is then owed) and to anyone once it is free.
TEST(CriticalSectionTest, TryEnterTakesOnlyWhatIsFreeOrAlreadyTheCallers) {
    kernel::CriticalSection section;
    ASSERT_TRUE(section.TryEnter());
    EXPECT_TRUE(section.TryEnter());
    bool tookHeld = true;
    std::thread other([&] { tookHeld = section.TryEnter(); });
    other.join();
    EXPECT_FALSE(tookHeld);
    section.Leave();
    section.Leave();
    bool tookFree = false;
    std::thread later([&] {
        tookFree = section.TryEnter();
        if (tookFree) section.Leave();
    });
    later.join();
    EXPECT_TRUE(tookFree);
}
// The lock assertions of debug and sanitizer builds stand on this: held by the thread that
// entered, through every re-entry, until its last leave; never by another thread.
TEST(CriticalSectionTest, KnowsWhetherTheCallerHoldsItInBuildsThatAssertLocks) {
#if VEKIPC_LOCK_ASSERTS
    kernel::CriticalSection section;
    EXPECT_FALSE(section.HeldByCaller());
    section.Enter();
    section.Enter();
    section.Leave();
    EXPECT_TRUE(section.HeldByCaller()) << "one leave of two let go";
    bool heldElsewhere = true;
    std::thread other([&] { heldElsewhere = section.HeldByCaller(); });
    other.join();
    EXPECT_FALSE(heldElsewhere);
    section.Leave();
    EXPECT_FALSE(section.HeldByCaller());
#else
    GTEST_SKIP() << "this build does not assert locks";
#endif
}

// Threads that count under the section: a plain counter that loses no increment proves that no
// two of them were ever inside at once, re-entered or not, whether they entered or tried.
struct SectionContentionCase {
    const char* what;
    int threads;
    int rounds;
    int nesting;   // enters of each round, left as often
    bool trying;   // each round first tries, and enters only when the try is refused
    bool lingers;  // each round yields inside, so that the others meet it held and sleep
};

class SectionContentionTest : public testing::TestWithParam<SectionContentionCase> {};

TEST_P(SectionContentionTest, NoIncrementIsLostAcrossThreads) {
    const SectionContentionCase& c = GetParam();
    kernel::CriticalSection section;
    uint64_t counter = 0;  // guarded by section only
    std::atomic<int> ready{0};
    std::vector<std::unique_ptr<BackgroundTask>> tasks;
    for (int t = 0; t < c.threads; ++t) {
        tasks.push_back(std::make_unique<BackgroundTask>([&] {
            ready.fetch_add(1);
            while (ready.load() < c.threads) std::this_thread::yield();
            for (int round = 0; round < c.rounds; ++round) {
                if (!c.trying || !section.TryEnter()) section.Enter();
                for (int depth = 1; depth < c.nesting; ++depth) section.Enter();
                uint64_t seen = counter;
                if (c.lingers) std::this_thread::yield();
                counter = seen + 1;
                for (int depth = 0; depth < c.nesting; ++depth) section.Leave();
            }
        }));
    }
    for (auto& task : tasks) ASSERT_TRUE(task->Finished()) << "a thread never got the section";
    kernel::CriticalSectionLock hold(section);
    EXPECT_EQ(counter, uint64_t(c.threads) * uint64_t(c.rounds));
}

const SectionContentionCase kSectionContentionCases[] = {
    {"TwoThreadsEntering", 2, 20000, 1, false, false},    {"EightThreadsEntering", 8, 5000, 1, false, false},
    {"EightThreadsReentering", 8, 5000, 3, false, false}, {"EightThreadsTryingFirst", 8, 5000, 2, true, false},
    {"EightThreadsLingering", 8, 500, 1, false, true},
};

std::string SectionCaseName(const testing::TestParamInfo<SectionContentionCase>& param) { return param.param.what; }

INSTANTIATE_TEST_SUITE_P(Cases, SectionContentionTest, testing::ValuesIn(kSectionContentionCases), SectionCaseName);

// Several threads asleep on a held section all get it in turn: each leave hands it on to one
// more, the last included, however many wait.
TEST(CriticalSectionTest, EveryLeaveWakesTheNextSleeper) {
    constexpr int kSleepers = 4;
    kernel::CriticalSection section;
    section.Enter();
    std::atomic<int> inside{0};
    std::atomic<int> entered{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::unique_ptr<BackgroundTask>> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        sleepers.push_back(std::make_unique<BackgroundTask>([&] {
            kernel::CriticalSectionLock hold(section);
            if (inside.fetch_add(1) != 0) overlapped = true;
            entered.fetch_add(1);
            SleepMs(5);  // the others meet it held again and sleep once more
            inside.fetch_sub(1);
        }));
    }
    SleepMs(kSettleMs);  // long past any spin: they sleep
    EXPECT_EQ(entered.load(), 0);
    section.Leave();
    for (auto& sleeper : sleepers) ASSERT_TRUE(sleeper->Finished()) << "a leave woke nobody";
    EXPECT_EQ(entered.load(), kSleepers);
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(section.TryEnter()) << "free once every sleeper left";
    section.Leave();
}

// A try refused while another thread holds the section changes nothing: the holder still holds
// it through its own re-entries, and it is free once the holder left as often as it entered.
TEST(CriticalSectionTest, ARefusedTryLeavesTheHoldersCountAlone) {
    kernel::CriticalSection section;
    Flag held;
    Flag leaveOnce;
    Flag leftOnce;
    Flag leaveAgain;
    BackgroundTask holder([&] {
        section.Enter();
        section.Enter();
        held.Raise();
        leaveOnce.WaitRaised();
        section.Leave();
        leftOnce.Raise();
        leaveAgain.WaitRaised();
        section.Leave();
    });
    ASSERT_TRUE(held.WaitRaised());
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(section.TryEnter());
    leaveOnce.Raise();
    ASSERT_TRUE(leftOnce.WaitRaised());
    EXPECT_FALSE(section.TryEnter()) << "entered twice, left once";
    leaveAgain.Raise();
    ASSERT_TRUE(holder.Finished());
    EXPECT_TRUE(section.TryEnter());
    section.Leave();
}

#ifndef _WIN32
// Linux promises what Windows leaves undefined: a leave by a thread that does not hold the
// section neither frees it nor counts against the holder.
TEST(CriticalSectionTest, ALeaveByAThreadThatDoesNotHoldItChangesNothing) {
    kernel::CriticalSection section;
    section.Enter();
    std::thread stranger([&] {
        section.Leave();
        section.Leave();
    });
    stranger.join();
    bool took = true;
    std::thread other([&] { took = section.TryEnter(); });
    other.join();
    EXPECT_FALSE(took);
    section.Leave();
    std::thread later([&] {
        took = section.TryEnter();
        if (took) section.Leave();
    });
    later.join();
    EXPECT_TRUE(took);
}
#endif

TEST(TickCountTest, AdvancesWithTimeByUnsignedDifference) {
    uint32_t start = kernel::TickCount();
    uint32_t previous = start;
    for (int i = 0; i < 10; ++i) {
        SleepMs(10);
        uint32_t now = kernel::TickCount();
        EXPECT_LT(now - previous, kBoundMs) << "went backwards";
        previous = now;
    }
    // Ten sleeps of 10 ms; the slack is the coarsest tick Windows has (15.6 ms).
    EXPECT_GE(previous - start, 100u - 16u);
    EXPECT_LT(previous - start, kBoundMs);
}

// ---------------------------------------------------------------------------------------------
// Across processes

// Creates an object and then does what the test tells it, one line at a time.
VEKIPC_PEER_ROLE(holder) {
    Kind kind;
    if (args.size() != 2 || !ParseKind(args[0], &kind)) return 10;
    bool existed = false;
    kernel::Handle handle = CreateNamed(kind, args[1], &existed);
    if (handle == nullptr) return 11;
    char* view = nullptr;
    if (kind == Kind::kMapping) {
        view = static_cast<char*>(kernel::MapView(handle));
        if (view == nullptr) return 12;
        std::strcpy(view, "written by the peer");
    }
    PeerSay(existed ? "created existing" : "created new");
    std::string command;
    while (PeerHear(&command)) {
        if (command == "close") {
            kernel::HandleClose(handle);
            PeerSay("closed");
        } else if (command == "unmap") {
            kernel::UnmapView(view);
            PeerSay("unmapped");
        } else if (command.rfind("read ", 0) == 0 && view != nullptr) {
            PeerSay(std::string("read ") + (view + std::stoul(command.substr(5))));
        } else if (command == "exit") {
            return 0;
        }
    }
    return 13;
}

// Creates a named mutex, acquires it, and waits to be killed.
VEKIPC_PEER_ROLE(mutex_owner) {
    kernel::Handle mutex = kernel::MutexCreate(args.at(0).c_str(), nullptr);
    if (mutex == nullptr || kernel::WaitOne(mutex, 0) != kernel::kWaitObject0) return 10;
    PeerSay("owned");
    std::string line;
    PeerHear(&line);
    return 0;
}

// Takes what the count holds at once, then waits for one more release.
VEKIPC_PEER_ROLE(semaphore_taker) {
    kernel::Handle semaphore = kernel::SemaphoreOpen(args.at(0).c_str());
    if (semaphore == nullptr) return 10;
    std::string now = "now";
    for (int i = 0; i < 3; ++i) now += " " + std::to_string(kernel::WaitOne(semaphore, 0));
    PeerSay(now);
    PeerSay("waiting");
    PeerSay("got " + std::to_string(kernel::WaitOne(semaphore, kBoundMs)));
    return 0;
}

// Opens a loop event by name and sets it once for each line "set".
VEKIPC_PEER_ROLE(loop_event_setter) {
    kernel::Handle event = kernel::LoopEventOpen(args.at(0).c_str());
    if (event == nullptr) return 10;
    PeerSay("opened");
    std::string line;
    while (PeerHear(&line) && line == "set") PeerSay(kernel::EventSet(event) ? "set" : "not set");
    return 0;
}

TEST(LoopEventTest, AnotherProcessesSetWakesTheOwnersWaitable) {
    std::string name = UniqueName("loop");
    ScopedHandle owner(kernel::LoopEventCreate(name.c_str()));
    ASSERT_TRUE(owner);
    intptr_t waitable = kernel::EventWaitable(owner.Get());
    ASSERT_NE(waitable, -1);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("loop_event_setter", {name}));
    ASSERT_TRUE(peer.WaitForLine("opened"));
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> woken{false};
        BackgroundTask loop([&] {
#ifdef _WIN32
            woken = kernel::WaitOne(reinterpret_cast<kernel::Handle>(waitable), kBoundMs) == kernel::kWaitObject0;
#else
            pollfd watched{static_cast<int>(waitable), POLLIN, 0};
            woken = poll(&watched, 1, static_cast<int>(kBoundMs)) == 1;
#endif
        });
        SleepMs(kSettleMs);
        ASSERT_TRUE(peer.WriteLine("set"));
        ASSERT_TRUE(peer.WaitForLine("set"));
        ASSERT_TRUE(loop.Finished());
        EXPECT_TRUE(woken.load()) << round;
        ASSERT_TRUE(kernel::EventReset(owner.Get()));
        EXPECT_FALSE(WaitableIsReady(waitable));
    }
    // Its handle outlives the owner's: a set into an event nobody waits on any more is no fault.
    owner.Reset(nullptr);
    ASSERT_TRUE(peer.WriteLine("set"));
    EXPECT_TRUE(peer.WaitForLine("set"));
    ASSERT_TRUE(peer.WriteLine("quit"));
    EXPECT_EQ(peer.Wait(), 0);
}

class AcrossProcessesTest : public testing::TestWithParam<Kind> {};

TEST_P(AcrossProcessesTest, CreateOnANameAnotherProcessHoldsSaysItExisted) {
    std::string name = UniqueName(KindLabel(GetParam()));
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("holder", {KindLabel(GetParam()), name}));
    ASSERT_TRUE(peer.WaitForLine("created new"));
    bool existed = false;
    ScopedHandle mine(CreateNamed(GetParam(), name, &existed));
    ASSERT_TRUE(mine);
    EXPECT_TRUE(existed);
    ScopedHandle opened(OpenNamed(GetParam(), name));
    EXPECT_TRUE(opened);
    ASSERT_TRUE(peer.WriteLine("exit"));
    EXPECT_EQ(peer.Wait(), 0);
    ScopedHandle stillThere(OpenNamed(GetParam(), name));
    EXPECT_TRUE(stillThere) << "our handles keep it after the creator has gone";
}

// The name vanishes when the process that holds it lets go in any way, kill -9 included.
TEST_P(AcrossProcessesTest, TheNameVanishesWhenItsHolderClosesExitsOrIsKilled) {
    for (const char* end : {"close", "exit", "kill"}) {
        SCOPED_TRACE(end);
        std::string name = UniqueName(KindLabel(GetParam()));
        PeerProcess peer;
        ASSERT_TRUE(peer.Start("holder", {KindLabel(GetParam()), name}));
        ASSERT_TRUE(peer.WaitForLine("created new"));
        {
            ScopedHandle probe(OpenNamed(GetParam(), name));
            EXPECT_TRUE(probe);
        }
        if (std::strcmp(end, "close") == 0) {
            ASSERT_TRUE(peer.WriteLine(GetParam() == Kind::kMapping ? "unmap" : "close"));
            if (GetParam() == Kind::kMapping) {
                ASSERT_TRUE(peer.WaitForLine("unmapped"));
                ASSERT_TRUE(peer.WriteLine("close"));
            }
            ASSERT_TRUE(peer.WaitForLine("closed"));
        } else if (std::strcmp(end, "exit") == 0) {
            ASSERT_TRUE(peer.WriteLine("exit"));
            EXPECT_EQ(peer.Wait(), 0);
        } else {
            peer.Kill();
        }
        EXPECT_EQ(OpenNamed(GetParam(), name), nullptr);
        bool existed = true;
        ScopedHandle fresh(CreateNamed(GetParam(), name, &existed));
        ASSERT_TRUE(fresh);
        EXPECT_FALSE(existed);
        if (GetParam() == Kind::kMapping) {
            ScopedView view(kernel::MapView(fresh.Get()));
            ASSERT_TRUE(view);
            EXPECT_EQ(view.Bytes()[0], '\0') << "a new mapping, not the peer's bytes";
        }
        if (GetParam() == Kind::kSemaphore) {
            EXPECT_EQ(DrainCount(fresh.Get()), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AcrossProcessesTest, testing::ValuesIn(kAllKinds), KindParamName);

TEST(MappingAcrossProcessesTest, ViewsShareBytesAlsoAfterEveryHandleIsClosed) {
    std::string name = UniqueName("map");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("holder", {"mapping", name}));
    ASSERT_TRUE(peer.WaitForLine("created new"));
    ScopedHandle opened(kernel::MappingOpen(name.c_str()));
    ASSERT_TRUE(opened);
    ScopedView view(kernel::MapView(opened.Get()));
    ASSERT_TRUE(view);
    EXPECT_STREQ(view.Bytes(), "written by the peer");
    std::strcpy(view.Bytes() + 100, "written by the test");
    ASSERT_TRUE(peer.WriteLine("read 100"));
    EXPECT_TRUE(peer.WaitForLine("read written by the test"));

    ASSERT_TRUE(peer.WriteLine("close"));
    ASSERT_TRUE(peer.WaitForLine("closed"));
    {
        ScopedHandle again(kernel::MappingOpen(name.c_str()));
        EXPECT_TRUE(again) << "our handle still holds the name";
    }
    ASSERT_TRUE(opened.Close());
    EXPECT_EQ(kernel::MappingOpen(name.c_str()), nullptr) << "the name went with the last handle";
    std::strcpy(view.Bytes() + 200, "after the handles");
    ASSERT_TRUE(peer.WriteLine("read 200"));
    EXPECT_TRUE(peer.WaitForLine("read after the handles"));
    ASSERT_TRUE(peer.WriteLine("exit"));
    EXPECT_EQ(peer.Wait(), 0);
}

TEST(MutexAcrossProcessesTest, AMutexOwnedByAKilledProcessIsAbandoned) {
    for (bool waiterAlreadyBlocked : {false, true}) {
        SCOPED_TRACE(waiterAlreadyBlocked ? "waiter blocked before the kill" : "waiter comes after the kill");
        std::string name = UniqueName("owned");
        PeerProcess peer;
        ASSERT_TRUE(peer.Start("mutex_owner", {name}));
        ASSERT_TRUE(peer.WaitForLine("owned"));
        ScopedHandle mutex(kernel::MutexOpen(name.c_str()));  // keeps it alive past the kill
        ASSERT_TRUE(mutex);
        EXPECT_EQ(kernel::WaitOne(mutex.Get(), 0), kernel::kWaitTimeout);
        std::atomic<uint32_t> result{kernel::kWaitFailed};
        std::atomic<uint32_t> nextResult{kernel::kWaitFailed};
        std::atomic<bool> released{false};
        auto waitAndRelease = [&] {
            result = kernel::WaitOne(mutex.Get(), kBoundMs);
            released = kernel::MutexRelease(mutex.Get());
            nextResult = kernel::WaitOne(mutex.Get(), 0);
            if (nextResult == kernel::kWaitObject0) kernel::MutexRelease(mutex.Get());
        };
        std::unique_ptr<BackgroundTask> waiter;
        if (waiterAlreadyBlocked) {
            waiter = std::make_unique<BackgroundTask>(waitAndRelease);
            SleepMs(kSettleMs);
        }
        peer.Kill();
        if (!waiterAlreadyBlocked) waiter = std::make_unique<BackgroundTask>(waitAndRelease);
        ASSERT_TRUE(waiter->Finished());
        EXPECT_EQ(result.load(), kernel::kWaitAbandoned0);
        EXPECT_TRUE(released.load());
        EXPECT_EQ(nextResult.load(), kernel::kWaitObject0);
    }
}

// Windows names no identity of a mutex that a watch could compare.
#ifdef _WIN32
constexpr bool kWatchAnswersForTheName = true;
#else
constexpr bool kWatchAnswersForTheName = false;
#endif

// A watch answers for the mutex it was opened on, and keeps nothing alive itself.
TEST(MutexWatchTest, AnswersForTheMutexItWasOpenedOnAndKeepsNothingAlive) {
    std::string name = UniqueName("watched");
    EXPECT_EQ(kernel::MutexWatchOpen(name.c_str()), nullptr) << "no mutex of that name";
    EXPECT_EQ(kernel::MutexWatchOpen(nullptr), nullptr);
    EXPECT_FALSE(kernel::MutexWatchExists(nullptr));
    kernel::MutexWatchClose(nullptr);

    ScopedHandle first(kernel::MutexCreate(name.c_str(), nullptr));
    ASSERT_TRUE(first);
    kernel::MutexWatch* watch = kernel::MutexWatchOpen(name.c_str());
    ASSERT_NE(watch, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(kernel::MutexWatchExists(watch));
    ASSERT_TRUE(first.Close());
    EXPECT_FALSE(kernel::MutexWatchExists(watch));
    EXPECT_EQ(kernel::MutexOpen(name.c_str()), nullptr) << "the watch kept the mutex alive";

    // A mutex made anew under the name is another object: where the backend can tell objects
    // apart (Linux) the watch stays on the one that went; Windows answers for the name.
    ScopedHandle second(kernel::MutexCreate(name.c_str(), nullptr));
    ASSERT_TRUE(second);
    EXPECT_EQ(kernel::MutexWatchExists(watch), kWatchAnswersForTheName);
    EXPECT_EQ(kernel::MutexWatchExists(watch), kWatchAnswersForTheName);
    ASSERT_TRUE(second.Close());
    EXPECT_FALSE(kernel::MutexWatchExists(watch));
    kernel::MutexWatchClose(watch);
}

// Both forms of watch, on the mutex of one holder's life and then the next's under the same name.
TEST(MutexWatchTest, EachFormTellsOneLifeOfANameFromTheNext) {
    for (bool keepDescriptor : {true, false}) {
        SCOPED_TRACE(keepDescriptor ? "keeps a descriptor" : "asks by name");
        std::string name = UniqueName("lives");
        ScopedHandle first(kernel::MutexCreate(name.c_str(), nullptr));
        ASSERT_TRUE(first);
        kernel::MutexWatch* watch = kernel::MutexWatchOpen(name.c_str(), keepDescriptor);
        ASSERT_NE(watch, nullptr);
        EXPECT_TRUE(kernel::MutexWatchExists(watch));
        ASSERT_TRUE(first.Close());
        ScopedHandle next(kernel::MutexCreate(name.c_str(), nullptr));
        ASSERT_TRUE(next);
        EXPECT_EQ(kernel::MutexWatchExists(watch), kWatchAnswersForTheName);
        kernel::MutexWatch* nextWatch = kernel::MutexWatchOpen(name.c_str(), keepDescriptor);
        ASSERT_NE(nextWatch, nullptr);
        EXPECT_TRUE(kernel::MutexWatchExists(nextWatch));
        ASSERT_TRUE(next.Close());
        EXPECT_FALSE(kernel::MutexWatchExists(nextWatch));
        EXPECT_FALSE(kernel::MutexWatchExists(watch));
        kernel::MutexWatchClose(nextWatch);
        kernel::MutexWatchClose(watch);
    }
}

// The holder of a watched mutex is killed: the next question already has the answer.
TEST(MutexWatchTest, AHolderKilledIsSeenGoneByTheNextQuestion) {
    std::string name = UniqueName("watchedkill");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("holder", {"mutex", name}));
    ASSERT_TRUE(peer.WaitForLine("created new"));
    kernel::MutexWatch* watch = kernel::MutexWatchOpen(name.c_str());
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(kernel::MutexWatchExists(watch));
    peer.Kill();
    EXPECT_FALSE(kernel::MutexWatchExists(watch));
    EXPECT_EQ(kernel::MutexOpen(name.c_str()), nullptr);
    kernel::MutexWatchClose(watch);
}

// ---- The close watch: news of closes in the namespace ----------------------------------------

// Where the backend has a close watch (Linux), a holder's close, exit or kill wakes the waiter
// with the bit of its suffix, another name's close only with kCloseWatchAny, and the looks of
// the sweeps and of the removal of orphans make no news; kCloseWatchAny comes only for a close
// whose file is still there after the watch's pause (one that may have left an orphan), not for
// a removal nor for the close of a last hold, which removes the file. Windows has none.
TEST(CloseWatchTest, TellsOfClosesOfHoldersAndNotOfLooks) {
    kernel::Handle wake = kernel::SemaphoreCreate(nullptr, 0, 5, nullptr);
    ASSERT_NE(wake, nullptr);
    std::string stem = UniqueName("cw");
    std::string watchedSuffix = "_" + stem + "_WATCHED";
    const char* suffixes[] = {watchedSuffix.c_str()};
    kernel::CloseWatch* watch = kernel::CloseWatchOpen(suffixes, 1, wake);
#ifdef _WIN32
    EXPECT_EQ(watch, nullptr);
    kernel::CloseWatchClose(watch);
    EXPECT_EQ(kernel::CloseWatchTake(watch, ~0u), 0u);
#else
    ASSERT_NE(watch, nullptr);
    // The news of act: once every bit of awaited arrived (or the peers' bound passed), what else
    // comes within a few of the watch's pauses. What is seen before act is taken first.
    auto newsAfter = [&](uint32_t awaited, const std::function<void()>& act) {
        while (kernel::WaitOne(wake, 0) == kernel::kWaitObject0) {
        }
        kernel::CloseWatchTake(watch, ~0u);
        act();
        uint32_t news = 0;
        for (uint32_t waited = 0; waited < kPeerTimeoutMs && (news & awaited) != awaited; waited += 100)
            if (kernel::WaitOne(wake, 100) == kernel::kWaitObject0) news |= kernel::CloseWatchTake(watch, ~0u);
        SleepMs(300);
        return news | kernel::CloseWatchTake(watch, ~0u);
    };
    struct Ending {
        const char* how;
        const char* command;  // to the holder; none: killed
        bool leavesFile;      // else the holder's close of its last hold removed the file
    } endings[] = {{"closed", "close", false}, {"exited", "exit", true}, {"killed", nullptr, true}};
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.how);
        std::string name = "n" + std::string(ending.how) + watchedSuffix;
        PeerProcess peer;
        ASSERT_TRUE(peer.Start("holder", {"mutex", name}));
        ASSERT_TRUE(peer.WaitForLine("created new"));
        uint32_t awaited = 1u | (ending.leavesFile ? kernel::kCloseWatchAny : 0u);
        uint32_t news = newsAfter(awaited, [&] {
            if (ending.command != nullptr)
                ASSERT_TRUE(peer.WriteLine(ending.command));
            else
                peer.Kill();
        });
        EXPECT_EQ(news & 1u, 1u) << "the watched suffix was not told";
        EXPECT_EQ(news & kernel::kCloseWatchAny, ending.leavesFile ? kernel::kCloseWatchAny : 0u);
        peer.Kill();
    }
    // The files the killed and exited holders left, removed: the suffix's news only.
    EXPECT_EQ(newsAfter(0, [] { kernel::RemoveOrphanedObjects(); }) & kernel::kCloseWatchAny, 0u)
        << "a removal made news of a close";
    // Another name: only that something closed, where the close leaves the file to another hold.
    std::string other = stem + "_OTHER";
    kernel::Handle otherHeld = kernel::MutexCreate(other.c_str(), nullptr);
    ASSERT_NE(otherHeld, nullptr);
    auto closeOther = [&] { kernel::HandleClose(kernel::MutexCreate(other.c_str(), nullptr)); };
    uint32_t news = newsAfter(kernel::kCloseWatchAny, closeOther);
    EXPECT_EQ(news & 1u, 0u);
    EXPECT_NE(news & kernel::kCloseWatchAny, 0u);
    // Its last hold's close removes the file: nothing to tell.
    EXPECT_EQ(newsAfter(0, [&] { kernel::HandleClose(otherHeld); }), 0u);
    otherHeld = kernel::MutexCreate(other.c_str(), nullptr);
    ASSERT_NE(otherHeld, nullptr);
    // Looks: a watch by name asking, and the removal of orphans over a live object, close only
    // descriptors opened to read. A close that follows them brings the only news.
    std::string looked = "looked" + watchedSuffix;
    kernel::Handle held = kernel::MutexCreate(looked.c_str(), nullptr);
    ASSERT_NE(held, nullptr);
    kernel::MutexWatch* byName = nullptr;
    newsAfter(0, [&] { byName = kernel::MutexWatchOpen(looked.c_str(), false); });  // its open is a handle's
    ASSERT_NE(byName, nullptr);
    news = newsAfter(kernel::kCloseWatchAny, [&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(kernel::MutexWatchExists(byName));
        kernel::RemoveOrphanedObjects();
        SleepMs(300);  // news of the looks, had there been any, would have come by now
        closeOther();
    });
    EXPECT_EQ(news & 1u, 0u) << "a look made news";
    EXPECT_NE(news & kernel::kCloseWatchAny, 0u);
    kernel::MutexWatchClose(byName);
    kernel::HandleClose(held);
    kernel::HandleClose(otherHeld);
    kernel::CloseWatchClose(watch);
#endif
    kernel::HandleClose(wake);
}

// ---- Lives: a holder that publishes its life is told from the next holder of the name -------

// Creates the mutex args[0] and publishes its life under args[1], as our endpoints do, saying
// whether the mutex was made new; "end" ends the life and closes the mutex.
VEKIPC_PEER_ROLE(life_holder) {
    bool existed = false;
    kernel::Handle mutex = kernel::MutexCreate(args.at(0).c_str(), &existed);
    if (mutex == nullptr) return 10;
    kernel::MutexLife* life = kernel::MutexLifeBegin(args.at(1).c_str());
    PeerSay(existed ? "holding an existing one" : "holding");
    std::string command;
    while (PeerHear(&command) && command != "exit") {
        if (command == "end") {
            kernel::MutexLifeEnd(life);
            life = nullptr;
            kernel::HandleClose(mutex);
            mutex = nullptr;
            PeerSay("ended");
        }
    }
    kernel::MutexLifeEnd(life);
    if (mutex != nullptr) kernel::HandleClose(mutex);
    return 0;
}

// A watch given the life's name answers for that life on every backend: false for good once it
// ended, by its holder's word or with its process, although the next holder runs under the name
// at once; and it keeps nothing of the name, which the next holder makes new.
TEST(MutexLifeTest, AWatchOfAPublishedLifeTellsItFromTheNextHolderOfTheName) {
    EXPECT_EQ(kernel::MutexLifeBegin(nullptr), nullptr);
    kernel::MutexLifeEnd(nullptr);
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended by its holder");
        std::string name = UniqueName("lifemutex");
        std::string lifeName = name + "_LIFE";
        PeerProcess first, next;
        ASSERT_TRUE(first.Start("life_holder", {name, lifeName}));
        ASSERT_TRUE(first.WaitForLine("holding"));
        kernel::MutexWatch* watch = kernel::MutexWatchOpen(name.c_str(), false, lifeName.c_str());
        ASSERT_NE(watch, nullptr);
        EXPECT_TRUE(kernel::MutexWatchExists(watch));
        if (killed) {
            first.Kill();
        } else {
            ASSERT_TRUE(first.WriteLine("end"));
            ASSERT_TRUE(first.WaitForLine("ended"));
        }
        ASSERT_TRUE(next.Start("life_holder", {name, lifeName}));
        std::string line;
        ASSERT_TRUE(next.ReadLine(&line));
        EXPECT_EQ(line, "holding") << "the watch kept the name taken";
        EXPECT_FALSE(kernel::MutexWatchExists(watch)) << "the next holder's life was taken for the first's";
        kernel::MutexWatch* nextWatch = kernel::MutexWatchOpen(name.c_str(), true, lifeName.c_str());
        ASSERT_NE(nextWatch, nullptr);
        EXPECT_TRUE(kernel::MutexWatchExists(nextWatch));
        next.Kill();
        EXPECT_FALSE(kernel::MutexWatchExists(nextWatch));
        EXPECT_FALSE(kernel::MutexWatchExists(watch));
        kernel::MutexWatchClose(nextWatch);
        kernel::MutexWatchClose(watch);
        first.WriteLine("exit");
        first.Wait();
    }
}

// Many watches asked at once answer each for its own holder: lives in gathers of 32 (Windows)
// and a few watched by name only among them, a holder ended here and there.
TEST(MutexLifeTest, WatchesAskedAtOnceAnswerEachForItsOwnHolder) {
    constexpr size_t kHolders = 70;
    const std::vector<size_t> ended = {0, 10, 31, 32, 45, 63, 64, 69};
    std::vector<kernel::Handle> mutexes(kHolders);
    std::vector<kernel::MutexLife*> lives(kHolders, nullptr);
    std::vector<kernel::MutexWatch*> watches(kHolders);
    for (size_t i = 0; i < kHolders; ++i) {
        std::string name = UniqueName("many");
        mutexes[i] = kernel::MutexCreate(name.c_str(), nullptr);
        ASSERT_NE(mutexes[i], nullptr);
        // Every seventh publishes no life: watched by its name.
        bool published = i % 7 != 3;
        if (published) lives[i] = kernel::MutexLifeBegin((name + "_LIFE").c_str());
        watches[i] = kernel::MutexWatchOpen(name.c_str(), i % 2 == 0, published ? (name + "_LIFE").c_str() : nullptr);
        ASSERT_NE(watches[i], nullptr);
    }
    for (size_t i : ended) {
        kernel::MutexLifeEnd(lives[i]);
        lives[i] = nullptr;
        ASSERT_TRUE(kernel::HandleClose(mutexes[i]));
        mutexes[i] = nullptr;
    }
    std::unique_ptr<bool[]> exists(new bool[kHolders]);
    kernel::MutexWatchesExist(watches.data(), kHolders, exists.get());
    for (size_t i = 0; i < kHolders; ++i) {
        bool isEnded = std::find(ended.begin(), ended.end(), i) != ended.end();
        EXPECT_EQ(exists[i], !isEnded) << "holder " << i;
        EXPECT_EQ(kernel::MutexWatchExists(watches[i]), !isEnded) << "holder " << i << ", asked alone";
    }
    for (size_t i = 0; i < kHolders; ++i) {
        kernel::MutexWatchClose(watches[i]);
        kernel::MutexLifeEnd(lives[i]);
        if (mutexes[i] != nullptr) kernel::HandleClose(mutexes[i]);
    }
}

// ---- Beacons: a running holder's thread keeps one, and watches of the mutex trust it --------

// A thread that keeps a beacon until told: to let go and end, or to end still keeping it.
struct KeeperThread {
    enum Order : int { kKeep, kLetGoAndEnd, kEndKeeping };

    explicit KeeperThread(kernel::MutexBeacon* watched) : beacon(watched) {
        handle = kernel::ThreadBegin(&KeeperThread::Run, this, &id);
        while (handle != nullptr && !ready.load()) SleepMs(1);
    }
    ~KeeperThread() { End(kLetGoAndEnd); }
    KeeperThread(const KeeperThread&) = delete;
    KeeperThread& operator=(const KeeperThread&) = delete;

    // Returns once the thread is gone for good: a keeper that ended keeping is on its robust list
    // until then, and the beacon's page must stay mapped for the kernel to mark it.
    void End(Order how) {
        if (handle == nullptr) return;
        order.store(how);
        kernel::WaitOne(handle, kernel::kInfinite);
        kernel::ThreadEndAfterLeaving(handle, kBoundMs);
        kernel::HandleClose(handle);
        handle = nullptr;
    }

    static unsigned Run(void* self) {
        auto* keeper = static_cast<KeeperThread*>(self);
        keeper->kept.store(kernel::MutexBeaconKeep(keeper->beacon));
        keeper->ready.store(true);
        while (keeper->order.load() == kKeep) SleepMs(1);
        if (keeper->order.load() == kLetGoAndEnd) kernel::MutexBeaconLetGo(keeper->beacon);
        return 0;
    }

    kernel::MutexBeacon* beacon;
    kernel::Handle handle = nullptr;
    uint32_t id = 0;
    std::atomic<bool> ready{false};
    std::atomic<bool> kept{false};
    std::atomic<int> order{kKeep};
};

// Creates a named mutex and does as a running endpoint does: a thread of its own keeps the
// mutex's beacon, lit for that thread. Then does what the test tells it.
VEKIPC_PEER_ROLE(beacon_holder) {
    kernel::Handle mutex = kernel::MutexCreate(args.at(0).c_str(), nullptr);
    if (mutex == nullptr) return 10;
    kernel::MutexBeacon* beacon = kernel::MutexBeaconOpen(mutex);
    auto keeper = std::make_unique<KeeperThread>(beacon);
    if (keeper->handle == nullptr) return 11;
    kernel::MutexBeaconLight(beacon, keeper->id);
    PeerSay(keeper->kept.load() ? "kept" : "not kept");
    std::string command;
    while (PeerHear(&command)) {
        if (command == "put out and close") {
            kernel::MutexBeaconPutOut(beacon);
            kernel::HandleClose(mutex);
            mutex = nullptr;
            PeerSay("closed");
        } else if (command == "light for another and close") {
            // A light whose thread is not the one that keeps the beacon, left lit.
            KeeperThread other(nullptr);
            kernel::MutexBeaconLight(beacon, other.id);
            kernel::HandleClose(mutex);
            mutex = nullptr;
            PeerSay("closed");
        } else if (command == "let go" || command == "end keeping") {
            keeper->End(command == "let go" ? KeeperThread::kLetGoAndEnd : KeeperThread::kEndKeeping);
            PeerSay("keeper ended");
        } else if (command == "exit") {
            break;
        }
    }
    keeper.reset();
    kernel::MutexBeaconClose(beacon);
    if (mutex != nullptr) kernel::HandleClose(mutex);
    return 0;
}

struct BeaconCase {
    const char* label;
    const char* command;  // null: the holder is killed
    const char* reply;
    bool alive;  // what an open by name finds afterwards
};

const BeaconCase kBeaconCases[] = {
    {"PutOutAndClosedWhileStillKept", "put out and close", "closed", false},
    {"LitForAThreadThatDoesNotKeepItAndClosed", "light for another and close", "closed", false},
    {"KeeperLetGoWhileTheHandleIsOpen", "let go", "keeper ended", true},
    {"KeeperEndedKeepingWhileTheHandleIsOpen", "end keeping", "keeper ended", true},
    {"HolderKilledWhileKeeping", nullptr, nullptr, false},
};

void PrintTo(const BeaconCase& test, std::ostream* out) { *out << test.label; }

class MutexBeaconTest : public testing::TestWithParam<BeaconCase> {};

// Whatever the beacon shows, a watch answers as an open by name would at that moment.
TEST_P(MutexBeaconTest, AWatchAnswersAsAnOpenByNameWould) {
    const BeaconCase& test = GetParam();
    std::string name = UniqueName("beacon");
    PeerProcess holder;
    ASSERT_TRUE(holder.Start("beacon_holder", {name}));
    std::string kept;
    ASSERT_TRUE(holder.ReadLine(&kept));
#ifndef _WIN32
    ASSERT_EQ(kept, "kept") << "the backend has beacons";
#endif
    kernel::MutexWatch* watch = kernel::MutexWatchOpen(name.c_str());
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(kernel::MutexWatchExists(watch));
    if (test.command == nullptr) {
        holder.Kill();
    } else {
        ASSERT_TRUE(holder.WriteLine(test.command));
        ASSERT_TRUE(holder.WaitForLine(test.reply));
    }
    EXPECT_EQ(kernel::MutexWatchExists(watch), test.alive);
    ScopedHandle probe(kernel::MutexOpen(name.c_str()));
    EXPECT_EQ(static_cast<bool>(probe), test.alive);
    probe.Close();
    if (test.alive) {
        // Its last handle goes: so does the answer, with no beacon to say otherwise.
        ASSERT_TRUE(holder.WriteLine("exit"));
        EXPECT_EQ(holder.Wait(), 0);
        EXPECT_FALSE(kernel::MutexWatchExists(watch));
    }
    kernel::MutexWatchClose(watch);
}

INSTANTIATE_TEST_SUITE_P(Table, MutexBeaconTest, testing::ValuesIn(kBeaconCases),
                         [](const testing::TestParamInfo<BeaconCase>& test) { return std::string(test.param.label); });

// A holder of the name after one that was killed keeping the beacon (the mutex lived on in a
// handle of ours) keeps it in turn, and its watches see it lit.
TEST(MutexBeaconAcrossProcessesTest, TheKeeperOfAKilledHolderLeavesTheBeaconToTheNext) {
    std::string name = UniqueName("beaconnext");
    PeerProcess holder;
    ASSERT_TRUE(holder.Start("beacon_holder", {name}));
    std::string kept;
    ASSERT_TRUE(holder.ReadLine(&kept));
    ScopedHandle ours(kernel::MutexOpen(name.c_str()));
    ASSERT_TRUE(ours);
    kernel::MutexBeacon* beacon = kernel::MutexBeaconOpen(ours.Get());
    if (beacon == nullptr) GTEST_SKIP() << "this backend has no beacons";
    {
        KeeperThread tooEarly(beacon);
        EXPECT_FALSE(tooEarly.kept.load()) << "the killed holder's keeper had it";
    }
    holder.Kill();
    {
        KeeperThread next(beacon);
        EXPECT_TRUE(next.kept.load());
        kernel::MutexBeaconLight(beacon, next.id);
        kernel::MutexWatch* watch = kernel::MutexWatchOpen(name.c_str());
        ASSERT_NE(watch, nullptr);
        EXPECT_TRUE(kernel::MutexWatchExists(watch));
        kernel::MutexBeaconPutOut(beacon);
        ASSERT_TRUE(ours.Close());
        EXPECT_FALSE(kernel::MutexWatchExists(watch));
        kernel::MutexWatchClose(watch);
    }
    kernel::MutexBeaconClose(beacon);
}

TEST(SemaphoreAcrossProcessesTest, CountsAndWakesReachAnotherProcess) {
    std::string name = UniqueName("sem");
    ScopedHandle semaphore(kernel::SemaphoreCreate(name.c_str(), 0, 5, nullptr));
    ASSERT_TRUE(semaphore);
    ASSERT_TRUE(kernel::SemaphoreRelease(semaphore.Get(), 2));
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("semaphore_taker", {name}));
    EXPECT_TRUE(peer.WaitForLine("now 0 0 258"));
    ASSERT_TRUE(peer.WaitForLine("waiting"));
    SleepMs(kSettleMs);
    ASSERT_TRUE(kernel::SemaphoreRelease(semaphore.Get(), 1));
    EXPECT_TRUE(peer.WaitForLine("got 0"));
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(DrainCount(semaphore.Get()), 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Linux only: the namespace directory, the file names, and the lock protocol's hard cases

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string NamespacePath() {
    const char* chosen = std::getenv("VEKIPC_NAMESPACE");
    if (chosen != nullptr && chosen[0] != '\0') return chosen;
    return "/dev/shm/vekipc-" + std::to_string(geteuid());
}

std::set<std::string> DirectoryEntries(const std::string& path) {
    std::set<std::string> entries;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return entries;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") entries.insert(name);
    }
    closedir(directory);
    return entries;
}

std::string MakeTemporaryDirectory() {
    char path[] = "/tmp/vekipc-contract-XXXXXX";
    return mkdtemp(path) != nullptr ? path : "";
}

// A namespace directory of the test's choosing; refused (with the reason errno gives), or used
// for one mutex.
VEKIPC_PEER_ROLE(namespace_probe) {
    setenv("VEKIPC_NAMESPACE", args.at(0).c_str(), 1);
    errno = 0;
    kernel::Handle mutex = kernel::MutexCreate(args.at(1).c_str(), nullptr);
    PeerSay(mutex != nullptr ? "created" : "refused " + std::string(strerrorname_np(errno)));
    return 0;
}

TEST(NamespaceDirectoryTest, IsOursAndPrivate) {
    ScopedHandle mutex(kernel::MutexCreate(UniqueName("private").c_str(), nullptr));
    ASSERT_TRUE(mutex);
    struct stat status {};
    ASSERT_EQ(lstat(NamespacePath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());
}

TEST(NamespaceDirectoryTest, UnsafeDirectoriesAreRefused) {
    std::string base = MakeTemporaryDirectory();
    ASSERT_FALSE(base.empty());
    struct Case {
        const char* label;
        std::function<std::string(const std::string&)> prepare;  // gives the path to name
        const char* outcome;                                     // "created", or "refused" and errno's name
    };
    const Case cases[] = {
        {"a new directory", [](const std::string& at) { return at + "/fresh"; }, "created"},
        {"our own private directory",
         [](const std::string& at) {
             mkdir((at + "/private").c_str(), 0700);
             return at + "/private";
         },
         "created"},
        {"a symbolic link to a private directory",
         [](const std::string& at) {
             mkdir((at + "/target").c_str(), 0700);
             symlink((at + "/target").c_str(), (at + "/link").c_str());
             return at + "/link";
         },
         "refused EACCES"},
        {"a directory anyone may write",
         [](const std::string& at) {
             mkdir((at + "/open").c_str(), 0700);
             chmod((at + "/open").c_str(), 0777);
             return at + "/open";
         },
         "refused EACCES"},
        {"a directory the group may read",
         [](const std::string& at) {
             mkdir((at + "/group").c_str(), 0700);
             chmod((at + "/group").c_str(), 0750);
             return at + "/group";
         },
         "refused EACCES"},
        {"a regular file",
         [](const std::string& at) {
             close(open((at + "/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
             return at + "/file";
         },
         "refused ENOTDIR"},
        {"a directory below a missing one", [](const std::string& at) { return at + "/missing/below"; },
         "refused ENOENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string path = c.prepare(base);
        PeerProcess peer;
        ASSERT_TRUE(peer.Start("namespace_probe", {path, "probe"}));
        EXPECT_TRUE(peer.WaitForLine(c.outcome));
        EXPECT_EQ(peer.Wait(), 0);
        if (std::string(c.outcome) == "created") {
            struct stat status {};
            ASSERT_EQ(lstat(path.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, 0700u);
        }
    }
    EXPECT_TRUE(DirectoryEntries(base + "/target").empty()) << "something was made through the link";
    if (geteuid() == 0) {
        SCOPED_TRACE("a directory another user owns");
        std::string foreign = base + "/foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        PeerProcess peer;
        ASSERT_TRUE(peer.Start("namespace_probe", {foreign, "probe"}));
        EXPECT_TRUE(peer.WaitForLine("refused EACCES"));
        EXPECT_EQ(peer.Wait(), 0);
        EXPECT_TRUE(DirectoryEntries(foreign).empty());
    }
    std::system(("rm -rf '" + base + "'").c_str());
}

// Every name becomes one plain file directly inside the directory: kept bytes as they are,
// every other byte as %XX.
TEST(NamespaceDirectoryTest, HostileNamesBecomeEscapedFilesInsideIt) {
    std::string stem = UniqueName("h");
    const std::pair<std::string, std::string> names[] = {
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {"../../x", "%2E%2E%2F%2E%2E%2Fx"},
        {std::string("ctl\x01\x7f"), "ctl%01%7F"},
        {"\xff\x80\xe9", "%FF%80%E9"},
        {"%41", "%2541"},
        {"A-z_9", "A-z_9"},
    };
    std::string directory = NamespacePath();
    std::string parent = directory.substr(0, directory.rfind('/'));
    std::set<std::string> parentBefore = DirectoryEntries(parent);
    std::set<std::string> before = DirectoryEntries(directory);
    std::vector<std::unique_ptr<ScopedHandle>> held;
    std::set<std::string> expected;
    for (const auto& [suffix, escaped] : names) {
        held.push_back(std::make_unique<ScopedHandle>(kernel::MutexCreate((stem + suffix).c_str(), nullptr)));
        EXPECT_TRUE(*held.back()) << suffix;
        expected.insert(stem + escaped);
    }
    held.push_back(std::make_unique<ScopedHandle>(kernel::MutexCreate(("Global\\" + stem).c_str(), nullptr)));
    EXPECT_TRUE(*held.back()) << "Global prefix";
    expected.insert("Global%5C" + stem);
    std::set<std::string> added;
    for (const std::string& entry : DirectoryEntries(directory))
        if (before.count(entry) == 0) added.insert(entry);
    EXPECT_EQ(added, expected);
    for (const std::string& entry : added) {
        struct stat status {};
        ASSERT_EQ(lstat((directory + "/" + entry).c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode)) << entry;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << entry;
    }
    EXPECT_EQ(DirectoryEntries(parent), parentBefore) << "a name reached outside the directory";
    held.clear();
    for (const std::string& entry : expected)
        EXPECT_NE(access((directory + "/" + entry).c_str(), F_OK), 0) << entry << " outlived its last handle";
}

TEST(NamespaceDirectoryTest, ANameTooLongForAFileIsRefusedCleanly) {
    std::string stem = UniqueName("long");
    constexpr size_t kFileNameMax = 255;
    std::string fits = stem + std::string(kFileNameMax - stem.size(), 'x');
    std::string tooLong = fits + "x";
    std::string escapedFits = stem + std::string((kFileNameMax - stem.size()) / 3, '/');
    std::string escapedTooLong = escapedFits + "//";
    ScopedHandle plain(kernel::MutexCreate(fits.c_str(), nullptr));
    ScopedHandle escaped(kernel::MutexCreate(escapedFits.c_str(), nullptr));
    EXPECT_TRUE(plain);
    EXPECT_TRUE(escaped);
    for (const std::string& name : {tooLong, escapedTooLong}) {
        EXPECT_EQ(kernel::MutexCreate(name.c_str(), nullptr), nullptr);
        EXPECT_EQ(kernel::MutexOpen(name.c_str()), nullptr);
        EXPECT_EQ(kernel::MappingCreate(name.c_str(), kMappingBytes, nullptr), nullptr);
    }
}

// A file left by holders that died (here: junk that nobody holds a lock on) is no object: an open
// removes it, a create makes a new object in its place.
TEST(ObjectFileTest, AFileNobodyHoldsIsStale) {
    for (bool byCreate : {false, true}) {
        SCOPED_TRACE(byCreate ? "create" : "open");
        std::string name = UniqueName("stale");
        std::string path = NamespacePath() + "/" + name;
        {
            ScopedHandle touch(kernel::MutexCreate(UniqueName("dir").c_str(), nullptr));  // the directory exists
        }
        int file = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "junk left by a crash", 20), 20);
        close(file);
        if (!byCreate) {
            EXPECT_EQ(kernel::MutexOpen(name.c_str()), nullptr);
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "the stale file was not removed";
            continue;
        }
        bool existed = true;
        ScopedHandle mutex(kernel::MutexCreate(name.c_str(), &existed));
        ASSERT_TRUE(mutex);
        EXPECT_FALSE(existed);
        EXPECT_EQ(kernel::WaitOne(mutex.Get(), 0), kernel::kWaitObject0);
        EXPECT_TRUE(kernel::MutexRelease(mutex.Get()));
    }
}

// A creator stopped while it initialises holds the write lock; others give up after a while
// instead of waiting for it forever. Our own descriptor's lock plays that creator.
TEST(ObjectFileTest, AStuckCreatorDoesNotHangOthers) {
    std::string name = UniqueName("stuck");
    std::string path = NamespacePath() + "/" + name;
    { ScopedHandle touch(kernel::MutexCreate(UniqueName("dir").c_str(), nullptr)); }
    int file = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(file, F_OFD_SETLK, &lock), 0);
    kernel::Handle opened = kernel::kInvalidHandle;
    kernel::Handle created = kernel::kInvalidHandle;
    BackgroundTask others([&] {
        opened = kernel::MutexOpen(name.c_str());
        created = kernel::MutexCreate(name.c_str(), nullptr);
    });
    EXPECT_TRUE(others.Finished());
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(created, nullptr);
    close(file);
    unlink(path.c_str());
}

// Two last holders that close at the same moment: one of them still removes the file, so that
// no dead object's memory lingers in the directory until someone happens to open the name.
TEST(ObjectFileTest, TwoLastHoldersClosingTogetherLeaveNoFile) {
    for (int round = 0; round < 200; ++round) {
        std::string name = UniqueName("pair");
        kernel::Handle first = kernel::MappingCreate(name.c_str(), kMappingBytes, nullptr);
        kernel::Handle second = kernel::MappingOpen(name.c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        std::atomic<int> ready{0};
        auto closeTogether = [&ready](kernel::Handle handle) {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            kernel::HandleClose(handle);
        };
        std::thread one(closeTogether, first);
        std::thread two(closeTogether, second);
        one.join();
        two.join();
        ASSERT_NE(access((NamespacePath() + "/" + name).c_str(), F_OK), 0) << "left behind in round " << round;
    }
}

// The removal of orphans takes the files that nobody holds, and only those: not this process's
// own (more of them than it keeps a record of), not a running peer's, and, once its other holder
// was killed, one that this process opened and let go of.
TEST(ObjectFileTest, RemovalOfOrphansTakesOnlyFilesNobodyHolds) {
    auto exists = [](const std::string& name) { return access((NamespacePath() + "/" + name).c_str(), F_OK) == 0; };
    std::string letGo = UniqueName("let_go");
    PeerProcess killed;
    ASSERT_TRUE(killed.Start("holder", {KindLabel(Kind::kMapping), letGo}));
    ASSERT_TRUE(killed.WaitForLine("created new"));
    {
        ScopedHandle opened(OpenNamed(Kind::kMapping, letGo));
        ASSERT_TRUE(opened);
    }
    killed.Kill();
    killed.Wait();
    std::string running = UniqueName("running");
    PeerProcess live;
    ASSERT_TRUE(live.Start("holder", {KindLabel(Kind::kMutex), running}));
    ASSERT_TRUE(live.WaitForLine("created new"));
    std::vector<std::string> ourNames;
    std::deque<ScopedHandle> ours;
    for (int i = 0; i < 300; ++i) {
        ourNames.push_back(UniqueName("ours"));
        ours.emplace_back(kernel::MutexCreate(ourNames.back().c_str(), nullptr));
        ASSERT_TRUE(ours.back());
    }
    std::string junk = UniqueName("junk");
    int file = open((NamespacePath() + "/" + junk).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "never held", 10), 10);
    close(file);

    kernel::RemoveOrphanedObjects();
    EXPECT_FALSE(exists(letGo));
    EXPECT_FALSE(exists(junk));
    EXPECT_TRUE(exists(running));
    for (const std::string& name : ourNames) EXPECT_TRUE(exists(name)) << name;
    ASSERT_TRUE(live.WriteLine("exit"));
    EXPECT_EQ(live.Wait(), 0);
}

// A handle closed by one thread while another waits on it: the wait goes on with the object, and
// a release through another handle still reaches it.
TEST(HandleLifetimeTest, AWaitOutlivesTheCloseOfItsHandle) {
    std::string name = UniqueName("sem");
    kernel::Handle waited = kernel::SemaphoreCreate(name.c_str(), 0, 5, nullptr);
    ScopedHandle other(kernel::SemaphoreOpen(name.c_str()));
    ASSERT_NE(waited, nullptr);
    ASSERT_TRUE(other);
    std::atomic<uint32_t> result{kernel::kWaitFailed};
    BackgroundTask waiter([&] { result = kernel::WaitOne(waited, kBoundMs); });
    SleepMs(kSettleMs);
    EXPECT_TRUE(kernel::HandleClose(waited));
    ASSERT_TRUE(kernel::SemaphoreRelease(other.Get(), 1));
    ASSERT_TRUE(waiter.Finished());
    EXPECT_EQ(result.load(), kernel::kWaitObject0);
    EXPECT_EQ(kernel::WaitOne(waited, 0), kernel::kWaitFailed);
}

// The same for a wait on several objects: each object whose handle is closed meanwhile stays for
// the wait, and a release through another handle still ends it.
TEST(HandleLifetimeTest, AWaitForAnyOutlivesTheCloseOfItsHandles) {
    std::string first = UniqueName("any");
    std::string second = UniqueName("any");
    kernel::Handle waited[] = {kernel::SemaphoreCreate(first.c_str(), 0, 5, nullptr),
                               kernel::SemaphoreCreate(second.c_str(), 0, 5, nullptr)};
    ASSERT_NE(waited[0], nullptr);
    ASSERT_NE(waited[1], nullptr);
    ScopedHandle other(kernel::SemaphoreOpen(second.c_str()));
    ASSERT_TRUE(other);
    std::atomic<uint32_t> result{kernel::kWaitFailed};
    BackgroundTask waiter([&] { result = kernel::WaitAny(waited, 2, kBoundMs); });
    SleepMs(kSettleMs);
    EXPECT_TRUE(kernel::HandleClose(waited[0]));
    EXPECT_TRUE(kernel::HandleClose(waited[1]));
    ASSERT_TRUE(kernel::SemaphoreRelease(other.Get(), 1));
    ASSERT_TRUE(waiter.Finished());
    EXPECT_EQ(result.load(), kernel::kWaitObject0 + 1);
    ScopedHandle reopened(kernel::SemaphoreOpen(first.c_str()));
    EXPECT_FALSE(reopened) << "the first semaphore outlived the wait";
}

// A wait on several objects that refuses one of them has begun uses of those before it; it ends
// every one, so that the object of a handle closed afterwards goes, and its name with it.
TEST(HandleLifetimeTest, ARefusedWaitForAnyLeavesNoUseBehind) {
    ScopedHandle mapping(kernel::MappingCreate(nullptr, kMappingBytes, nullptr));
    ScopedHandle mutex(kernel::MutexCreate(nullptr, nullptr));
    kernel::Handle closed = kernel::SemaphoreCreate(nullptr, 0, 5, nullptr);
    ASSERT_TRUE(mapping);
    ASSERT_TRUE(mutex);
    ASSERT_TRUE(kernel::HandleClose(closed));
    struct Refused {
        const char* label;
        kernel::Handle last;
    };
    const Refused cases[] = {
        {"a null handle", nullptr},
        {"a mapping", mapping.Get()},
        {"a mutex", mutex.Get()},
        {"a closed handle", closed},
        {"kInvalidHandle", kernel::kInvalidHandle},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.label);
        std::string names[] = {UniqueName("refused"), UniqueName("refused")};
        kernel::Handle set[] = {kernel::SemaphoreCreate(names[0].c_str(), 1, 5, nullptr),
                                kernel::SemaphoreCreate(names[1].c_str(), 1, 5, nullptr), c.last};
        ASSERT_NE(set[0], nullptr);
        ASSERT_NE(set[1], nullptr);
        EXPECT_EQ(kernel::WaitAny(set, 3, 0), kernel::kWaitFailed);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(kernel::WaitOne(set[i], 0), kernel::kWaitObject0) << "the refused wait took a count";
            EXPECT_TRUE(kernel::HandleClose(set[i]));
            ScopedHandle reopened(kernel::SemaphoreOpen(names[i].c_str()));
            EXPECT_FALSE(reopened) << "a use of the refused wait kept semaphore " << i;
        }
    }
}

// Pointers that are no handle's slot: inside a slot, on the stack, on the heap. Every call
// refuses them (a prefetch does nothing) and the handle next to them is as it was.
TEST(HandleTest, PointersThatAreNoSlotAreRefused) {
    ScopedHandle semaphore(kernel::SemaphoreCreate(nullptr, 2, 5, nullptr));
    ASSERT_TRUE(semaphore);
    auto* slot = static_cast<char*>(semaphore.Get());
    int onTheStack = 0;
    auto onTheHeap = std::make_unique<uint64_t[]>(16);
    struct Stray {
        const char* label;
        kernel::Handle pointer;
    };
    const Stray cases[] = {
        {"one byte into a slot", slot + 1},     {"eight bytes into a slot", slot + 8},
        {"the last byte of a slot", slot + 63}, {"the stack", &onTheStack},
        {"the heap", onTheHeap.get()},
    };
    for (const Stray& c : cases) {
        SCOPED_TRACE(c.label);
        kernel::PrefetchObject(c.pointer);
        EXPECT_EQ(kernel::WaitOne(c.pointer, 0), kernel::kWaitFailed);
        EXPECT_EQ(kernel::WaitAny(&c.pointer, 1, 0), kernel::kWaitFailed);
        EXPECT_FALSE(kernel::SemaphoreRelease(c.pointer, 1));
        EXPECT_FALSE(kernel::MutexRelease(c.pointer));
        EXPECT_FALSE(kernel::HandleClose(c.pointer));
    }
    EXPECT_EQ(onTheStack, 0);
    EXPECT_EQ(DrainCount(semaphore.Get()), 2);
}

// Handles past the first chunk of slots are found like the first ones, each with its own object.
TEST(HandleTest, HandlesBeyondTheFirstChunkOfSlotsAreTheirOwn) {
    constexpr int kHandles = 600;
    std::deque<ScopedHandle> semaphores;  // not movable
    for (int i = 0; i < kHandles; ++i) {
        semaphores.emplace_back(kernel::SemaphoreCreate(nullptr, i % 7, 7, nullptr));
        ASSERT_TRUE(semaphores.back());
    }
    for (int i = 0; i < kHandles; ++i) {
        kernel::PrefetchObject(semaphores[i].Get());
        ASSERT_EQ(DrainCount(semaphores[i].Get()), i % 7) << i;
    }
}

// A shrunk file does not kill the process that maps it: the file gets its size back, the cut
// part reads as zeros and the views stay shared. Enough mappings for the guard to need more
// than one chunk of slots; the ones cut lie in the first, the second and the last.
TEST(MappingShrinkTest, ViewsOfAShrunkFileReadZerosAndStayShared) {
    constexpr size_t kMappings = 300;
    constexpr uint32_t kBytes = 8192;
    std::vector<std::string> names;
    std::deque<ScopedHandle> mappings;  // not movable
    std::vector<uint8_t*> views;
    for (size_t i = 0; i < kMappings; ++i) {
        names.push_back(UniqueName("shrunk"));
        mappings.emplace_back(kernel::MappingCreate(names.back().c_str(), kBytes, nullptr));
        ASSERT_TRUE(mappings.back());
        views.push_back(static_cast<uint8_t*>(kernel::MapView(mappings.back().Get())));
        ASSERT_NE(views.back(), nullptr);
        std::memset(views.back(), 0x5A, kBytes);
    }
    for (size_t cut : {size_t{0}, size_t{260}, kMappings - 1}) {
        SCOPED_TRACE(cut);
        std::string file = NamespacePath() + "/" + names[cut];
        ASSERT_EQ(truncate(file.c_str(), 0), 0);
        EXPECT_EQ(views[cut][kBytes - 1], 0) << "the cut part reads as zeros";
        views[cut][0] = 0x11;
        auto* again = static_cast<uint8_t*>(kernel::MapView(mappings[cut].Get()));
        ASSERT_NE(again, nullptr) << "the mended file no longer opens";
        EXPECT_EQ(again[0], 0x11) << "the views no longer share their bytes";
        EXPECT_TRUE(kernel::UnmapView(again));
        EXPECT_EQ(views[cut + (cut == 0 ? 1 : -1)][0], 0x5A) << "a neighbour lost its bytes";
    }
    for (uint8_t* view : views) EXPECT_TRUE(kernel::UnmapView(view));
}

// Makes a mutex and keeps opening it on threads of its own, each holding its last few opens, and
// forks a child in the middle of that, which says its id; waits to be killed.
VEKIPC_PEER_ROLE(forking_opener) {
    const std::string& name = args.at(0);
    ScopedHandle created(kernel::MutexCreate(name.c_str(), nullptr));
    if (!created) return 10;
    std::atomic<uint32_t> opens{0};
    // Several, so that a fork finds an open under way more often.
    for (int i = 0; i < 4; ++i)
        std::thread([&] {
            std::deque<ScopedHandle> held;
            for (;;) {
                held.emplace_back(kernel::MutexOpen(name.c_str()));
                if (held.size() > 4) held.pop_front();
                opens.fetch_add(1);
            }
        }).detach();
    while (opens.load() < 40) std::this_thread::yield();
    // The fork's handlers are defined beside it: a test binary links them only when asked.
    (void)kernel::ForkGeneration();
    pid_t child = fork();
    if (child < 0) return 11;
    if (child == 0) {
        // Said by the child, once the fork's handlers have run in it.
        PeerSay("child: " + std::to_string(getpid()));
        pause();  // until the test kills it
        _exit(0);
    }
    std::string line;
    PeerHear(&line);
    _exit(0);  // the openers never end
}

// A child forked while a thread of its parent opens or closes a name must come away with no share
// of that hold: else, once the parent is killed, the child keeps the name alive. Each round forks
// at another point of the opens and closes.
TEST(ForkTest, AChildForkedInTheMiddleOfAnOpenKeepsNothingOfTheHoldAlive) {
    for (int round = 0; round < 50 && !HasFailure(); ++round) {
        SCOPED_TRACE(round);
        std::string name = UniqueName("forked_open");
        PeerProcess parent;
        ASSERT_TRUE(parent.Start("forking_opener", {name}));
        std::string line;
        ASSERT_TRUE(parent.ReadLine(&line));
        ASSERT_EQ(line.rfind("child: ", 0), 0u) << line;
        pid_t child = static_cast<pid_t>(std::stol(line.substr(7)));
        parent.Kill();
        ScopedHandle after(kernel::MutexOpen(name.c_str()));
        EXPECT_FALSE(after) << "the child keeps its dead parent's mutex alive";
        kill(child, SIGKILL);
    }
}

}  // namespace
#endif

// ---------------------------------------------------------------------------------------------
// Linux only: the spin of the waits that may spin, on a clock of the test's own

#ifndef _WIN32
#include "transport/kernel/linux/spin.h"

namespace {

namespace spin = vekipc::kernel::on_linux;

// A clock that moves only as the spin looks at it: each yield and each round of relaxes takes the
// time the test says.
struct FakeSpinClock {
    uint64_t* now;
    uint64_t yieldNs;
    uint64_t relaxNs = 0;
    int* yields = nullptr;
    uint64_t Now() const { return *now; }
    void Yield() const {
        *now += yieldNs;
        if (yields != nullptr) ++*yields;
    }
    void Relax() const { *now += relaxNs; }
};

// A history of answers that came within a few microseconds.
spin::SpinPolicy QuickAnswers() {
    spin::SpinPolicy policy;
    for (int i = 0; i < 8; ++i) policy.Record(2000);
    return policy;
}

TEST(SpinPlanTest, SpinsOnlyWithTwoCpusOrMoreAndYieldsWhereThePeerMayNeedTheCpu) {
    struct Case {
        uint32_t cpus;
        bool releaserSharesCpu;
        bool spins;
        bool yields;
    } cases[] = {
        {1, false, false, false},  // the peer can only run once this waiter gives the CPU up
        {1, true, false, false},  {2, false, true, true}, {2, true, true, true},
        {3, false, true, false},  {3, true, true, true},  {15, false, true, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(testing::Message() << item.cpus << " CPUs, releaser on our CPU " << item.releaserSharesCpu);
        spin::SpinPolicy policy = QuickAnswers();
        spin::SpinPlan plan = spin::PlanSpin(policy, item.cpus, item.releaserSharesCpu, 1000000000);
        EXPECT_EQ(plan.windowNs != 0, item.spins);
        if (item.spins) {
            EXPECT_LE(plan.windowNs, spin::SpinPolicy::kLongestNs);
            EXPECT_EQ(plan.yielding, item.yields);
        }
    }
}

// Two processes that only yield to each other on one of 2 CPUs: now and then a wait sleeps, so
// that its wake-up may place it on the other CPU. With more CPUs such sleeps only cost.
TEST(SpinPlanTest, OnTwoCpusAWaiterSharingItsCpuWithItsReleaserSleepsNowAndThen) {
    for (uint32_t cpus : {2u, 4u}) {
        SCOPED_TRACE(cpus);
        spin::SpinPolicy policy = QuickAnswers();
        int sleeps = 0;
        for (uint32_t wait = 0; wait < 4 * spin::SpinPolicy::kMoveEvery; ++wait) {
            spin::SpinPlan plan = spin::PlanSpin(policy, cpus, true, 1000000000);
            if (plan.windowNs == 0) ++sleeps;
            policy.Record(2000);
        }
        EXPECT_EQ(sleeps, cpus == 2 ? 4 : 0);
    }
}

TEST(SpinPlanTest, TheWindowEndsAtTheWaitsDeadline) {
    spin::SpinPolicy policy = QuickAnswers();
    EXPECT_EQ(spin::PlanSpin(policy, 4, false, 7000).windowNs, 7000u);
}

TEST(SpinPolicyTest, AWaiterWhoseAnswersStopComingGivesUpSpinningAndTakesItUpWhenTheyComeAgain) {
    spin::SpinPolicy policy = QuickAnswers();
    ASSERT_NE(policy.Window(), 0u);
    int spinningWaits = 0;
    for (int wait = 0; wait < 100; ++wait) {
        if (policy.Window() != 0) ++spinningWaits;
        policy.Record(1000000000);  // a second: the answers stopped
    }
    EXPECT_LE(spinningWaits, 2) << "spun through an idle stretch";
    int quietWaits = 0;
    while (policy.Window() == 0 && quietWaits < 100) {
        policy.Record(2000);
        ++quietWaits;
    }
    EXPECT_LE(quietWaits, 8) << "still asleep after the answers came quickly again";
}

// A loaded machine: every yield loses the CPU to another program for long, so no spin catches
// its answer, although the answers come within the window.
TEST(SpinPolicyTest, AWaiterWhoseSpinsKeepRunningOutSpinsEverMoreRarely) {
    spin::SpinPolicy policy = QuickAnswers();
    spin::SpinTurn turn;
    uint64_t now = 0;
    constexpr int kWaits = 1000;
    int spins = 0;
    for (int wait = 0; wait < kWaits; ++wait) {
        bool looked = false;
        auto never = [&] {
            looked = true;
            return false;
        };
        EXPECT_FALSE(
            spin::SpinBeforeSleep(policy, turn, {2, false, now, 1000000000}, never, FakeSpinClock{&now, 40000}));
        spins += looked ? 1 : 0;
        policy.Record(20000);  // the answer came while it slept
    }
    // Once in 64 waits after six spins in vain in a row, and a few on the way there.
    EXPECT_LE(spins, kWaits / 64 + 8);
    EXPECT_GE(spins, 1);
}

TEST(SpinTest, AYieldThatLostTheCpuForLongEndsTheSpin) {
    uint64_t now = 0;
    int yields = 0;
    EXPECT_FALSE(spin::SpinUntilFrom([] { return false; }, now, spin::SpinPolicy::kLongestNs, true,
                                     FakeSpinClock{&now, 40000, 0, &yields}));
    EXPECT_EQ(yields, 1) << "went on spinning on a CPU that others keep";
    now = 0;
    yields = 0;
    EXPECT_FALSE(spin::SpinUntilFrom([] { return false; }, now, 100000, true, FakeSpinClock{&now, 1000, 0, &yields}));
    EXPECT_EQ(yields, 100) << "a yield that came back at once spins on to the end of the window";
}

TEST(SpinTest, ASpinThatLostTheCpuBetweenItsRoundsEnds) {
    uint64_t now = 0;
    int looks = 0;
    auto counting = [&] {
        ++looks;
        return false;
    };
    EXPECT_FALSE(spin::SpinUntilFrom(counting, now, spin::SpinPolicy::kLongestNs, false,
                                     FakeSpinClock{&now, 0, 40000 / 64 + 1}));
    EXPECT_LE(looks, 65);
}

// Two waiters of one process: the second one to come sleeps at once while the first spins, and
// is not taught that spinning failed.
TEST(SpinTurnTest, TwoWaitersOfOneProcessNeverSpinAtOnce) {
    spin::SpinTurn turn;
    std::atomic<bool> firstSpinning{false};
    std::atomic<bool> release{false};
    BackgroundTask first([&] {
        spin::SpinPolicy policy = QuickAnswers();
        uint64_t now = 0;
        auto answered = [&] {
            firstSpinning.store(true);
            return release.load();
        };
        // A clock that stands still: the spin lasts until its answer comes.
        EXPECT_TRUE(spin::SpinBeforeSleep(policy, turn, {4, false, now, 1000000000}, answered, FakeSpinClock{&now, 0}));
    });
    while (!firstSpinning.load()) std::this_thread::yield();
    spin::SpinPolicy policy = QuickAnswers();
    uint64_t now = 0;
    int looks = 0;
    auto counting = [&] {
        ++looks;
        return false;
    };
    EXPECT_FALSE(
        spin::SpinBeforeSleep(policy, turn, {4, false, now, 1000000000}, counting, FakeSpinClock{&now, 1000, 1000}));
    EXPECT_EQ(looks, 0) << "spun beside another spinner";
    release.store(true);
    ASSERT_TRUE(first.Finished());
    EXPECT_TRUE(spin::SpinBeforeSleep(
        policy, turn, {4, false, now, 1000000000}, [] { return true; }, FakeSpinClock{&now, 1000}))
        << "the turn was not given back, or the waiter that found it taken learnt a failure";
}

TEST(SpinTurnTest, OnOneCpuNoWaiterSpins) {
    spin::SpinTurn turn;
    spin::SpinPolicy policy = QuickAnswers();
    uint64_t now = 0;
    int looks = 0;
    auto counting = [&] {
        ++looks;
        return false;
    };
    for (int wait = 0; wait < 100; ++wait)
        EXPECT_FALSE(
            spin::SpinBeforeSleep(policy, turn, {1, false, now, 1000000000}, counting, FakeSpinClock{&now, 1000}));
    EXPECT_EQ(looks, 0);
}

// Each thread learns from its own waits: a thread whose answers come quickly keeps spinning
// beside one whose answers come seldom.
TEST(SpinPolicyTest, EachThreadLearnsFromItsOwnWaits) {
    spin::SpinPolicy& quick = spin::ThisThreadsSpinPolicy();
    for (int i = 0; i < 8; ++i) quick.Record(2000);
    BackgroundTask seldom([] {
        spin::SpinPolicy& policy = spin::ThisThreadsSpinPolicy();
        for (int i = 0; i < 8; ++i) policy.Record(1000000000);
        EXPECT_EQ(policy.Window(), 0u);
    });
    ASSERT_TRUE(seldom.Finished());
    EXPECT_NE(quick.Window(), 0u) << "another thread's long waits stopped this one's spin";
}

}  // namespace
#endif
