// The endpoint's two worker threads. Each runs one pass per signalled wait; a stop wakes both.
// The send thread also sweeps its peers and looks at the own ring, when news of closes or its
// schedule (send_schedule.h) says; the receive thread, idle, sleeps until something comes or the
// sweep asks it to look.
#pragma once

#include <atomic>
#include <cstdint>

#include "endpoint/send_schedule.h"
#include "transport/owned_handle.h"

class IPCEndpoint;

// The period of the send thread's sweeps where nothing tells of ends, and how long a drain waits
// for its word beyond its own bound; a stop is not waited for, it wakes the threads.
constexpr uint32_t kWorkerWaitMs = 1000;

class WorkerThread {
public:
    explicit WorkerThread(IPCEndpoint& endpoint) : endpoint_(endpoint) {}
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Fails, creating nothing, while a thread started earlier has not been joined.
    bool Start();
    void RequestStop() { stopRequested_.store(true, std::memory_order_release); }
    // Waits for the thread without limit and makes the object startable again.
    uint32_t Join();
    // For the module unload: waits (bounded) until the thread has left the library's code and
    // has ended. Returns whether it has; the handle is kept until the destructor either way.
    bool EndForUnload(uint32_t timeoutMs);
    // True when the thread has not reached the library's code and now never will: one that has
    // not entered yet is claimed (see entering_), and its work is then the caller's.
    bool ClaimIfNotEntered();
    bool Started() const { return started_; }
    // The id ThreadBegin gave for the thread started last; 0 before any start.
    uint32_t ThreadId() const { return threadId_; }

protected:
    virtual uint32_t Run() = 0;
    bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
    IPCEndpoint& endpoint_;

private:
    static unsigned Entry(void* argument);

    // Whether the new thread has reached the library's code yet. A thread created just before a
    // module unload may still wait for the loader to let it start; the unload claims such a
    // thread, which then never runs the loop, and ends it without waiting for its word.
    enum class Entering : int { kNotYet, kEntered, kClaimed };
    std::atomic<Entering> entering_{Entering::kNotYet};

    bool started_ = false;
    std::atomic<bool> stopRequested_{false};
    vekipc::kernel::Handle threadHandle_ = nullptr;
    uint32_t threadId_ = 0;
    // Released by the thread as the last step of library code it runs; lets the unload tell a
    // thread that has only to finish its exit from one still working.
    LocalSemaphore leftLoop_;
};

class SendThread : public WorkerThread, private SendLoopHost {
public:
    using WorkerThread::WorkerThread;

    // Has the running thread carry out every packet accepted so far (IPCEndpoint::DrainOutgoing
    // with drainMs) and waits at most waitMs for its word. False when it is not running or did
    // not answer in time.
    bool Drain(uint32_t drainMs, uint32_t waitMs);
    // Sweeps begun since the object was made; a test tells by it which way a death was found.
    uint32_t SweepCount() const { return sweeps_.load(std::memory_order_acquire); }

protected:
    uint32_t Run() override;

private:
    bool StopRequested() override;
    uint32_t Now() override;
    bool HasBacklog() override;
    bool BacklogMayMove() override;
    void LetOthersRun() override;
    uint32_t WaitForSends(uint32_t timeoutMs) override;
    bool DrainIfAsked() override;
    void SendPass() override;
    bool RetryBacklogs() override;
    void Sweep() override;
    void RemoveOrphans() override;
    bool ClosesTold() override;
    uint32_t TakeCloseNews(bool objectCloses) override;
    bool NeedsPeriodicSweep() override;
    uint64_t PeersMetCount() override;
    // Opened by the thread for its run, and closed at its end.
    void OpenCloseWatch();

    std::atomic<uint32_t> sweeps_{0};
    vekipc::kernel::CloseWatch* closeWatch_ = nullptr;  // the thread's
    bool closesTold_ = false;                           // the thread's
    // The drain asked for, in milliseconds; kNoDrain while none is.
    static constexpr uint32_t kNoDrain = 0xFFFFFFFFu;
    std::atomic<uint32_t> drainRequest_{kNoDrain};
    // Released by the thread once per drain it has done.
    LocalSemaphore drained_;
};

class RecvThread : public WorkerThread {
public:
    using WorkerThread::WorkerThread;

protected:
    uint32_t Run() override;
};
