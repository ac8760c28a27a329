// Threads: a pthread and a life record shared with its handles, so that closing the handle of a
// running thread only drops the handle (the thread is detached then), and the thread's end
// signals every handle. A module unload joins instead: the thread's last instructions after the
// signal are still library code, which must not be unmapped under it.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <new>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/forked.h"
#include "transport/kernel/linux/futex.h"
#include "transport/kernel/linux/handle_table.h"

namespace vekipc::kernel {

namespace on_linux {

// Freed by whichever lets go last, the thread or its handle.
struct ThreadLife {
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
    std::atomic<uint32_t> ended{0};     // futex word: 1 once the entry has returned
    std::atomic<uint32_t> threadId{0};  // futex word: the kernel thread id once it runs
    std::atomic<uint32_t> holders{2};
    pthread_t thread{};
    std::atomic<bool> joinable{false};  // cleared by the one join or detach it gets
    pid_t process = 0;                  // the one the thread runs in
};

namespace {

std::atomic<pid_t> processOfThreads{0};

void LetGo(ThreadLife* life) {
    if (life->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete life;
}

void* RunThread(void* raw) {
    auto* life = static_cast<ThreadLife*>(raw);
    life->threadId.store(static_cast<uint32_t>(CurrentThreadId()), std::memory_order_release);
    FutexWake(&life->threadId, INT32_MAX, false);
    life->entry(life->argument);
    life->ended.store(1, std::memory_order_release);
    FutexWake(&life->ended, INT32_MAX, false);
    LetGo(life);
    return nullptr;
}

}  // namespace

void NoteThreadStartedHere() { processOfThreads.store(getpid(), std::memory_order_relaxed); }

bool ForkedFromThreadsProcess() {
    pid_t process = processOfThreads.load(std::memory_order_relaxed);
    return process != 0 && process != getpid();
}

namespace {

// A thread of the process this one was forked from: it never runs here, and its pthread is not
// ours to join or detach. For this process it has ended.
bool OfAnotherProcess(const ThreadLife& life) { return life.process != getpid(); }

}  // namespace

class ThreadObject final : public KernelObject {
public:
    explicit ThreadObject(ThreadLife* threadLife) : life(threadLife) {}
    ~ThreadObject() override {
        if (!OfAnotherProcess(*life) && life->joinable.exchange(false)) pthread_detach(life->thread);
        LetGo(life);
    }

    uint32_t Wait(const WaitDeadline& deadline) override {
        if (OfAnotherProcess(*life)) return kWaitObject0;
        for (;;) {
            if (life->ended.load(std::memory_order_acquire) != 0) return kWaitObject0;
            if (deadline.Passed()) return kWaitTimeout;
            FutexWait(&life->ended, 0, deadline.Absolute(), false);
        }
    }

    // Waits for the entry to return, then joins: past that signal the thread has only its last
    // few instructions left, so the join ends at once.
    bool Join(const WaitDeadline& deadline) {
        if (Wait(deadline) != kWaitObject0) return false;
        if (!OfAnotherProcess(*life) && life->joinable.exchange(false)) pthread_join(life->thread, nullptr);
        return true;
    }

    ThreadLife* life;
};

}  // namespace on_linux

using namespace on_linux;

Handle ThreadBegin(ThreadEntry entry, void* argument, uint32_t* threadId) {
    if (threadId != nullptr) *threadId = 0;
    if (entry == nullptr) return nullptr;
    auto* life = new (std::nothrow) ThreadLife;
    if (life == nullptr) return nullptr;
    life->entry = entry;
    life->argument = argument;
    life->process = getpid();
    NoteThreadStartedHere();
    auto* object = new (std::nothrow) ThreadObject(life);
    if (object == nullptr) {
        delete life;
        return nullptr;
    }
    // The handle first: once the thread runs, a failure here could no longer be undone.
    Handle handle = HandleInsert(HandleKind::kThread, object);
    if (handle == nullptr) return nullptr;  // the object went with it, and life with the object

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE);
    // The host's asynchronous signals stay with the host's threads; faults still reach this one.
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    int started = pthread_create(&life->thread, &attributes, RunThread, life);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (started == 0) life->joinable.store(true);
    if (started != 0) {
        life->holders.fetch_sub(1, std::memory_order_relaxed);  // the thread's share, never taken
        HandleClose(handle);
        return nullptr;
    }
    if (threadId != nullptr) {
        uint32_t id;
        while ((id = life->threadId.load(std::memory_order_acquire)) == 0)
            FutexWait(&life->threadId, 0, nullptr, false);
        *threadId = id;
    }
    return handle;
}

bool ThreadEndAfterLeaving(Handle thread, uint32_t timeoutMs) {
    if (thread == nullptr || thread == kInvalidHandle) return true;
    HandleUse use;
    if (!use.Begin(thread)) return true;
    auto* object = use.As<ThreadObject>(HandleKind::kThread);
    return object == nullptr || object->Join(WaitDeadline(timeoutMs));
}

}  // namespace vekipc::kernel
