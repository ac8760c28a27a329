#include "endpoint/worker_thread.h"

#include "endpoint/ipc_endpoint.h"
#include "endpoint/send_schedule.h"
#include "transport/liveness.h"

namespace kernel = vekipc::kernel;

namespace {

// Before a wait for room in a full peer ring the send thread watches the rings for this many turns of the CPU: a
// receiver that drains empties a full ring in tens of microseconds, far less than the wait.
constexpr int kBacklogWatchTurns = 256;
// While the channels hold all they may for hosts that do not take their packets, the receive
// thread looks this often whether they took some (a take does not wake it).
constexpr uint32_t kHostBehindPollMs = 5;

// The send thread's longest wait is the sweep period.
static_assert(SendSchedule::kSweepMs == kWorkerWaitMs);

void CloseThreadHandle(kernel::Handle& handle) {
    if (handle != nullptr && handle != kernel::kInvalidHandle) kernel::HandleClose(handle);
    handle = nullptr;
}

}  // namespace

WorkerThread::~WorkerThread() { CloseThreadHandle(threadHandle_); }

bool WorkerThread::Start() {
    if (started_) return false;
    stopRequested_.store(false, std::memory_order_release);
    // A left-loop count from an earlier run would make the unload believe this one has left.
    while (leftLoop_.Wait(0) == kernel::kWaitObject0) {
    }
    entering_.store(Entering::kNotYet, std::memory_order_release);
    kernel::Handle handle = kernel::ThreadBegin(&WorkerThread::Entry, this, &threadId_);
    if (handle == nullptr || handle == kernel::kInvalidHandle) return false;
    threadHandle_ = handle;
    started_ = true;
    return true;
}

unsigned WorkerThread::Entry(void* argument) {
    auto* self = static_cast<WorkerThread*>(argument);
    Entering expected = Entering::kNotYet;
    if (!self->entering_.compare_exchange_strong(expected, Entering::kEntered, std::memory_order_acq_rel))
        return 0;  // claimed by an unload: touch nothing
    uint32_t exitCode = self->StopRequested() ? 0 : self->Run();
    // Nothing of the library runs on this thread after this release but the return itself.
    self->leftLoop_.Release();
    return exitCode;
}

uint32_t WorkerThread::Join() {
    if (!started_ || threadHandle_ == nullptr || threadHandle_ == kernel::kInvalidHandle) return 0;
    uint32_t result = kernel::WaitOne(threadHandle_, kernel::kInfinite);
    // The thread has ended: a later start-up may run a new one with this object.
    CloseThreadHandle(threadHandle_);
    started_ = false;
    return result;
}

bool WorkerThread::EndForUnload(uint32_t timeoutMs) {
    if (!started_ || threadHandle_ == nullptr || threadHandle_ == kernel::kInvalidHandle) return true;
    // Wait for the thread's own word that it has left its loop, not for its handle: inside a
    // FreeLibrary the handle is signalled only after an exit that waits for the loader lock
    // that this unload holds. The backend then finishes the thread without that lock.
    if (!ClaimIfNotEntered() && leftLoop_.Wait(timeoutMs) != kernel::kWaitObject0) return false;
    return kernel::ThreadEndAfterLeaving(threadHandle_, timeoutMs);
}

bool WorkerThread::ClaimIfNotEntered() {
    Entering expected = Entering::kNotYet;
    return entering_.compare_exchange_strong(expected, Entering::kClaimed, std::memory_order_acq_rel) ||
           expected == Entering::kClaimed;
}

bool SendThread::Drain(uint32_t drainMs, uint32_t waitMs) {
    if (!Started()) return false;
    // A word left over from a drain whose waiter gave up would answer this one early.
    while (drained_.Wait(0) == kernel::kWaitObject0) {
    }
    drainRequest_.store(drainMs, std::memory_order_release);
    endpoint_.WakeSendThread();
    return drained_.Wait(waitMs) == kernel::kWaitObject0;
}

void RunSendLoop(SendLoopHost& host) {
    // The waits are decided by the schedule: the sweep on time whatever the traffic, held packets
    // retried, the rings watched while watching pays, none at all while nothing is due; sends,
    // news of closes and the stop release the semaphore.
    SendSchedule schedule(host.Now());
    uint64_t peersMet = host.PeersMetCount();
    while (!host.StopRequested()) {
        bool backlog = host.HasBacklog();
        if (schedule.ShouldWatchRings(backlog)) {
            bool moved = false;
            for (int turn = 0; turn < kBacklogWatchTurns && !host.StopRequested() && !moved; ++turn) {
                moved = host.BacklogMayMove();
                if (!moved) host.LetOthersRun();
            }
            schedule.RingsWatched(moved);
        }
        schedule.ClosesTold(host.ClosesTold());
        schedule.SweepPeriodically(host.NeedsPeriodicSweep());
        uint32_t result = host.WaitForSends(schedule.WaitMs(host.Now(), backlog));
        schedule.Waited();
        if (!host.DrainIfAsked()) {
            if (result == kernel::kWaitObject0)
                host.SendPass();
            else if (result == kernel::kWaitTimeout && backlog)
                schedule.Retried(host.RetryBacklogs());
        }
        uint32_t now = host.Now();
        schedule.Heard(host.TakeCloseNews(schedule.WantsObjectCloses()), now);
        uint64_t met = host.PeersMetCount();
        if (met != peersMet) schedule.PeersMet(now);
        peersMet = met;
        bool sweep = schedule.SweepDue(now);
        if (sweep) host.Sweep();
        if (schedule.OrphanRemovalDue(now, sweep)) {
            host.RemoveOrphans();
            schedule.OrphansRemoved(now);
            // Closes while the removal was due may have left orphans it came too early for.
            schedule.Heard(host.TakeCloseNews(true), now);
        }
        if (sweep) schedule.Swept(host.Now());
    }
}

uint32_t SendThread::Run() {
    OpenCloseWatch();
    RunSendLoop(*this);
    kernel::CloseWatchClose(closeWatch_);
    closeWatch_ = nullptr;
    // A pass that overlapped the stop may have made peer entries after the stop cleared them.
    endpoint_.ClearPeers();
    return 0;
}

bool SendThread::StopRequested() { return WorkerThread::StopRequested(); }
uint32_t SendThread::Now() { return kernel::TickCount(); }
bool SendThread::HasBacklog() { return endpoint_.HasBacklog(); }
bool SendThread::BacklogMayMove() { return endpoint_.BacklogMayMove(); }
void SendThread::LetOthersRun() { kernel::ThreadYield(); }
uint32_t SendThread::WaitForSends(uint32_t timeoutMs) { return endpoint_.SendSemaphoreWait(timeoutMs); }

bool SendThread::DrainIfAsked() {
    uint32_t drainMs = drainRequest_.exchange(kNoDrain, std::memory_order_acq_rel);
    if (drainMs == kNoDrain) return false;
    endpoint_.DrainOutgoing(drainMs);
    drained_.Release();
    return true;
}

void SendThread::SendPass() { endpoint_.SendPass(); }
bool SendThread::RetryBacklogs() { return endpoint_.RetryBacklogs(); }

void SendThread::Sweep() {
    // Counted first: whoever sees a notice the sweep posted sees the sweep counted.
    sweeps_.fetch_add(1, std::memory_order_release);
    endpoint_.SweepPeers();
    endpoint_.LookAtRing();
}

void SendThread::RemoveOrphans() { kernel::RemoveOrphanedObjects(); }

void SendThread::OpenCloseWatch() {
    // Every endpoint's end closes its liveness mutex; a writer that died between its push and its
    // wake-up closes its handle on the own ring's semaphore.
    std::string ownRing = endpoint_.RingSemaphoreName();
    if (ownRing.empty()) return;
    const char* suffixes[] = {kActiveMutexSuffix, ownRing.c_str()};
    closeWatch_ = kernel::CloseWatchOpen(suffixes, 2, endpoint_.SendSemaphoreHandle());
    closesTold_ = closeWatch_ != nullptr;
}

bool SendThread::ClosesTold() { return closesTold_; }

uint32_t SendThread::TakeCloseNews(bool objectCloses) {
    uint32_t seen = kernel::CloseWatchTake(closeWatch_, objectCloses ? ~0u : ~kernel::kCloseWatchAny);
    if ((seen & kernel::kCloseWatchEnded) != 0) closesTold_ = false;
    uint32_t news = kNoCloseNews;
    if ((seen & 3u) != 0) news |= kEndpointClosed;
    if ((seen & kernel::kCloseWatchAny) != 0) news |= kObjectClosed;
    return news;
}

bool SendThread::NeedsPeriodicSweep() {
    // Without news of closes, the own ring (a writer killed between its push and its wake-up, on
    // every platform), the peers' ends and (Linux) the orphans need the period's looks.
    return !closesTold_ || endpoint_.HasEndedPeers();
}

uint64_t SendThread::PeersMetCount() { return endpoint_.PeersMetCount(); }

uint32_t RecvThread::Run() {
    // This thread keeps the liveness beacon while it runs. One still kept by the thread of an
    // earlier holder of our name is taken as soon as that thread lets go: tried once a second.
    // While a host thread leads (receive_lead.cpp) the thread waits for the lead to come back
    // instead of on the ring, and still does all of this.
    // Otherwise an idle wait has no limit: the stop wakes the thread, and the send thread's sweep
    // asks for the look at the ring that entries no wake-up announced need (LookAtRing).
    bool keeping = endpoint_.KeepLivenessBeacon();
    bool hostsBehind = false;
    while (!StopRequested()) {
        using Wake = IPCEndpoint::ReceiveWake;
        uint32_t waitMs = kernel::kInfinite;
        if (hostsBehind)
            waitMs = kHostBehindPollMs;
        else if (!keeping && endpoint_.LivenessBeaconKeepable())
            waitMs = kWorkerWaitMs;
        Wake wake = endpoint_.ReceiveThreadWait(waitMs);
        hostsBehind = false;
        if (wake == Wake::kRing || wake == Wake::kQuiet || wake == Wake::kLookAsked ||
            (wake == Wake::kLeadBack && endpoint_.LastReceiveOutcome() != ReceiveOutcome::kDrained)) {
            ReceiveOutcome outcome = endpoint_.RunReceivePasses(IPCEndpoint::kReceiveLockWaitMs);
            // A writer that keeps the mutex (stopped, say) is waited out in bounded slices, each
            // followed by a look at the stop request.
            while (outcome == ReceiveOutcome::kMutexKept && !StopRequested())
                outcome = endpoint_.RunReceivePasses(IPCEndpoint::kReceiveLockWaitMs);
            hostsBehind = outcome == ReceiveOutcome::kHostBehind;
        }
        if (!keeping) keeping = endpoint_.KeepLivenessBeacon();
    }
    endpoint_.LetGoOfLivenessBeacon();
    endpoint_.ReleaseReceiveSpare();
    return 0;
}
