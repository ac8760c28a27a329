#include "endpoint/ipc_endpoint.h"

#include <atomic>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "routing/held_bytes.h"
#include "transport/packet_pool.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;
using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

namespace {

// How long the unload waits for each worker thread to leave its loop after the stop woke it.
// A thread leaves within the pass it is in; the bound only keeps a wedged thread (one stuck on
// the mutex of a peer that stopped running) from hanging the unload.
constexpr uint32_t kUnloadThreadWaitMs = 10000;

// How long a clean-up lets full rings take what was accepted before it gives the rest up: long
// enough for a receiver that drains to empty its ring several times over, short enough that a
// stopped one does not hold up the host's exit.
constexpr uint32_t kDrainMs = 1000;
// How long the stopping thread waits for the send thread's word that it has drained: the drain
// itself, and the pass in which the request found the thread.
constexpr uint32_t kDrainWaitMs = kDrainMs + kWorkerWaitMs;

// How long a start-up keeps trying while the name's liveness mutex exists. A running endpoint
// keeps it for its whole life; a probe holds the mutex of one that just ended for microseconds.
constexpr uint32_t kClaimPatienceMs = 20;

// Largest sequence number; the one after it is 1, so 0 always means "nothing sent".
constexpr uint32_t kLargestSequence = 2147483647u;

// The process-wide counter: 0 at load, never reset; drawn with a compare-and-swap, so that
// concurrent sends never draw the same number.
std::atomic<uint32_t> sequenceCounter{0};

// The claim of a name, made while the receive queue's mutex is held: the liveness mutex made
// anew. Where it exists already, another endpoint has the name.
class NameClaim final : public QueueClaim {
public:
    NameClaim(LivenessMutex& mutex, const std::string& name) : mutex_(mutex), name_(name) {}

    bool Claim() override { return mutex_.Create(name_, &taken_); }
    bool TakenByAnother() const { return taken_; }

private:
    LivenessMutex& mutex_;
    const std::string& name_;
    bool taken_ = false;
};

// The endpoint of this process: null until the first call needs it, and again in a forked
// child, whose first call makes one of its own.
std::atomic<IPCEndpoint*> theEndpoint{nullptr};
std::atomic_flag buildingEndpoint = ATOMIC_FLAG_INIT;

// Runs the teardown when the module is unloaded. Its destructor is registered on the module's
// own exit list when the endpoint is first built, so it runs on FreeLibrary or process exit
// (Windows detach), on dlclose and on exit() (Linux), and inside exit() for a copy linked into
// the program.
struct ModuleUnloadHook {
    ~ModuleUnloadHook() {
        // At Windows process exit the other threads are gone and may have died holding any lock
        // of ours or the heap's; the kernel closes every handle. Only what was accepted and not
        // yet pushed is carried out, when that is safe.
        IPCEndpoint* endpoint = theEndpoint.load(std::memory_order_acquire);
        if (endpoint == nullptr) return;
        if (kernel::ModuleUnloadAtProcessExit()) {
            if (kernel::ProcessExitEndedOtherThreads()) endpoint->DeliverLeftAtProcessExit();
            return;
        }
        // A thread that did not end may still use the object: leaking it is the lesser harm.
        if (!endpoint->TeardownForUnload()) return;
        // Inside exit() the host's own exit handlers, registered before the library's first use,
        // run after this one and may still call in: the stopped object stays for them.
        if (!kernel::ModuleCodeLeavesProcess()) return;
        theEndpoint.store(nullptr, std::memory_order_release);
        delete endpoint;
        DrainPacketRecords();
        DrainHeldBytes();
        Channel::DrainAtUnload();
    }
};

// In a forked child, at the fork: the parent's endpoint, its records and its account stay as the
// fork left them, untouched (their locks may be held by threads the child does not have), and
// the child's next call builds its own.
void ForgetParentsEndpoint() {
    // Kept where it can be found, never used again.
    static IPCEndpoint* parents = nullptr;
    parents = theEndpoint.exchange(nullptr, std::memory_order_acq_rel);
    if (parents != nullptr) parents->LeaveToParent();
    buildingEndpoint.clear(std::memory_order_relaxed);
    ThePacketPool().ForgetAfterFork();
    Channel::ForgetWaitsAfterFork();
    ForgetHeldBytesAfterFork();
}

IPCEndpoint* BuildEndpoint() {
    auto* endpoint = new IPCEndpoint;
    // After the endpoint, whose construction may make the tables that the hook must outlive.
    static ModuleUnloadHook hook;
    static const bool forkHooked = (kernel::AddForkedChildHook(ForgetParentsEndpoint), true);
    (void)forkHooked;
    return endpoint;
}

}  // namespace

IPCEndpoint& IPCEndpoint::Instance() {
    // Built once per process, also against concurrent first calls; never destroyed by the
    // runtime itself, only by the unload hook, which decides whether destroying is safe.
    IPCEndpoint* endpoint = theEndpoint.load(std::memory_order_acquire);
    if (endpoint != nullptr) return *endpoint;
    while (buildingEndpoint.test_and_set(std::memory_order_acquire)) kernel::ThreadYield();
    endpoint = theEndpoint.load(std::memory_order_acquire);
    if (endpoint == nullptr) {
        endpoint = BuildEndpoint();
        theEndpoint.store(endpoint, std::memory_order_release);
    }
    buildingEndpoint.clear(std::memory_order_release);
    return *endpoint;
}

ChannelHost& TheChannelHost() { return IPCEndpoint::Instance(); }

IPCEndpoint::IPCEndpoint() = default;

void IPCEndpoint::LeaveToParent() {
    // The child's copy of the liveness mutex's descriptor would keep the parent's name alive
    // after the parent ended; closing a copy leaves the parent's own hold as it is. The beacon
    // is the parent's memory, and stays lit.
    livenessMutex_.CloseCopyAfterFork();
    counters_.LeaveToParent();
}

IPCEndpoint::~IPCEndpoint() {
    // The teardown has stopped the endpoint and ended its threads; close what is left.
    ClearPeers();
    ClearOutgoing();
    ReleaseReceiveSpare();
    receiveQueue_.Close();
    ownLane_.Close();
    livenessMutex_.Close();
}

const char* IPCEndpoint::GetName() const {
    // A name is never empty, so its first word is 0 only while there is none.
    return nameWords_[0].load(std::memory_order_relaxed) != 0 ? reinterpret_cast<const char*>(nameWords_) : nullptr;
}

void IPCEndpoint::CopySenderField(char (&field)[VEKIPC_MAX_NAME]) const {
    uint32_t words[kSenderFieldWords];
    for (size_t i = 0; i < kSenderFieldWords; ++i) words[i] = nameWords_[i].load(std::memory_order_relaxed);
    std::memcpy(field, words, VEKIPC_MAX_NAME);
}

uint32_t IPCEndpoint::DrawSequenceNumber() {
    uint32_t drawn = sequenceCounter.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        next = drawn >= kLargestSequence ? 1 : drawn + 1;
    } while (!sequenceCounter.compare_exchange_weak(drawn, next, std::memory_order_relaxed));
    return next;
}

void IPCEndpoint::SetSequenceCounter(uint32_t value) { sequenceCounter.store(value, std::memory_order_relaxed); }

void IPCEndpoint::StoreName(const char* name, size_t length) {
    uint32_t words[kNameWords] = {};
    std::memcpy(words, name, length);
    for (size_t i = 0; i < kNameWords; ++i) nameWords_[i].store(words[i], std::memory_order_relaxed);
}

bool IPCEndpoint::Startup(const char* name) {
    if (IsActive()) return FailWith(Failure::AlreadyActive, false);
    if (name == nullptr) return FailWith(Failure::InvalidArgument, false);
    size_t length = strnlen(name, VEKIPC_MAX_NAME + 1);
    if (length == 0) return FailWith(Failure::InvalidArgument, false);
    if (length > VEKIPC_MAX_NAME) return FailWith(Failure::NameTooLong, false);
    kernel::CriticalSectionLock state(stateLock_);
    if (IsActive()) return FailWith(Failure::AlreadyActive, false);
    // The library's own exit hook has run: stopped for good.
    if (retired_) return FailWith(Failure::NotActive, false);
    StoreName(name, length);
    // After a try-clean-up the old queue stays open until the unload; the create refuses it.
    if (receiveQueue_.IsOpen()) return FailWith(Failure::Busy, false);
    if (!ClaimName(std::string(name, length))) return false;
    // Right after the claim: a peer that opens the queue before this sends as to an endpoint
    // that publishes nothing.
    publishedChannels_.Publish(std::string(name, length));
    if (kernel::FastLanesPay()) ownLane_.Publish(std::string(name, length).c_str());
    {
        kernel::CriticalSectionLock table(channelTableLock_);
        loopWake_.Publish(std::string(name, length));
    }
    // Without a block the endpoint runs all the same: its figures are only not shared.
    counters_.Publish(std::string(name, length));
    // A thread that cannot be started is not reported; after a clean-up both objects were
    // joined and start again.
    if (recvThread_.Start()) livenessMutex_.LightBeacon(recvThread_.ThreadId());
    sendThread_.Start();
    {
        kernel::CriticalSectionLock table(channelTableLock_);
        channelTableOpen_ = true;
    }
    active_.store(true, std::memory_order_release);
    return true;
}

bool IPCEndpoint::ClaimName(const std::string& name) {
    std::string queueName = name + kRecvQueueSuffix;
    uint32_t start = kernel::TickCount();
    for (;;) {
        // Asked first without the queue's mutex, so that a running endpoint's name is refused
        // without holding up its receive pass. A name that does not run is claimed under that
        // mutex, and its queue, which peers may still hold open, becomes ours.
        if (!IsEndpointAlive(name.c_str())) {
            NameClaim claim(livenessMutex_, name);
            if (receiveQueue_.Create(queueName.c_str(), &claim)) return true;
            {
                kernel::LastErrorKeeper keep;  // the queue's reason stands
                livenessMutex_.Close();
            }
            if (!claim.TakenByAnother()) return false;
        }
        if (kernel::TickCount() - start >= kClaimPatienceMs) return FailWith(Failure::NameInUse, false);
        LocalSemaphore().Wait(1);
    }
}

bool IPCEndpoint::Stop() {
    kernel::CriticalSectionLock state(stateLock_);
    if (!IsActive()) return false;
    StoreName("", 0);
    // From here on probes by other processes see this endpoint gone.
    livenessMutex_.Close();
    counters_.Withdraw();
    recvThread_.RequestStop();
    sendThread_.RequestStop();
    CloseAllChannels();
    {
        kernel::CriticalSectionLock table(channelTableLock_);
        publishedChannels_.Withdraw();
        loopWake_.Withdraw();
    }
    ownLane_.Withdraw();
    // A running send thread pushes without the peer-table lock: it clears the peers itself as it
    // ends, and the clean-up once more after the join.
    if (!sendThread_.Started()) ClearPeers();
    ClearOutgoing();
    // Wake both threads now rather than at the end of their wait, the receive thread also where
    // it waits for a host leader to give the lead back.
    sendSemaphore_.Release();
    if (kernel::Handle semaphore = receiveQueue_.Semaphore()) kernel::SemaphoreRelease(semaphore, 1);
    leadBack_.Release();
    // Sequentially consistent: a host taking the lead after this sees it, or the clean-up's look
    // at the lead sees that host (receive_lead.cpp).
    active_.store(false, std::memory_order_seq_cst);
    return true;
}

bool IPCEndpoint::Cleanup() {
    // The joins and the queue's close stay under the state lock, so that a start-up racing with
    // this clean-up waits for it instead of meeting half-closed objects. The threads never take
    // the state lock.
    kernel::CriticalSectionLock state(stateLock_);
    if (!IsActive()) return FailWith(Failure::NotActive, false);
    DrainBeforeStop();
    if (!Stop()) return FailWith(Failure::NotActive, false);
    recvThread_.Join();
    sendThread_.Join();
    // A host thread leading a wait leaves it as soon as the stop's close of its channel wakes it,
    // and uses the queue until then.
    AwaitLeaderGone(kernel::kInfinite);
    livenessMutex_.ForgetBeacon();
    // A receive pass that overlapped the stop may have recorded a sender after the stop cleared
    // the peers.
    ClearPeers();
    ReleaseReceiveSpare();
    receiveQueue_.Close();
    ownLane_.Close();
    return true;
}

bool IPCEndpoint::TryCleanup() {
    if (!IsActive()) return FailWith(Failure::NotActive, false);
    kernel::CriticalSectionLock state(stateLock_);
    {
        kernel::CriticalSectionLock table(channelTableLock_);
        if (!channels_.Empty()) return FailWith(Failure::Busy, false);
    }
    return Stop() || FailWith(Failure::NotActive, false);
}

bool IPCEndpoint::TeardownForUnload() {
    // Order: stop (which wakes both threads), then for each thread wait for its own word that it
    // has left its loop, then have the backend finish it (Windows terminates a thread whose exit
    // waits for the loader lock we hold inside FreeLibrary; Linux joins), and only then close
    // what the threads used. This also covers threads still ending after a try-clean-up.
    kernel::CriticalSectionLock state(stateLock_);
    retired_ = true;
    if (IsActive()) DrainBeforeStop();
    Stop();
    bool recvEnded = recvThread_.EndForUnload(kUnloadThreadWaitMs);
    bool sendEnded = sendThread_.EndForUnload(kUnloadThreadWaitMs);
    if (!recvEnded || !sendEnded || !AwaitLeaderGone(kUnloadThreadWaitMs)) return false;
    livenessMutex_.ForgetBeacon();
    ClearPeers();
    ClearOutgoing();
    ReleaseReceiveSpare();
    receiveQueue_.Close();
    ownLane_.Close();
    return true;
}

void IPCEndpoint::DeliverLeftAtProcessExit() {
    // Only tried: taken now, it was taken by a thread that was ended inside a start or stop.
    if (!IsActive() || !stateLock_.TryEnter()) return;
    router_.DeliverLeftAtProcessExit(kDrainMs);
    stateLock_.Leave();
}

void IPCEndpoint::DrainBeforeStop() {
    // The endpoint still lives meanwhile: a target that dies is noticed as ever, and the packets
    // for it end as notices on their channels. Whatever is left when the bound has passed (a
    // stopped target's full ring, a send thread that does not answer) the stop gives up.
    // A send thread that does not run (its start failed, or it has not entered the library yet,
    // which on Windows it cannot while an unload holds the loader lock) leaves the work here.
    if (!sendThread_.Started() || sendThread_.ClaimIfNotEntered()) {
        DrainOutgoing(kDrainMs);
        return;
    }
    sendThread_.Drain(kDrainMs, kDrainWaitMs);
}

uint16_t IPCEndpoint::RegisterChannel(Channel* channel, uint16_t id) {
    if (!IsActive()) return FailWith<uint16_t>(Failure::NotActive, 0);
    if (channel == nullptr || id > ChannelTable::kSlotCount) return FailWith<uint16_t>(Failure::InvalidArgument, 0);
    kernel::CriticalSectionLock table(channelTableLock_);
    // Tested under the lock: a registration lands before the stop's close-all, which then
    // closes it, or is refused as by a stopped endpoint.
    if (!channelTableOpen_) return FailWith<uint16_t>(Failure::NotActive, 0);
    if (id == 0) {
        id = channels_.LowestFreeId();
        if (id == 0) return FailWith<uint16_t>(Failure::NoFreeChannel, 0);
    }
    if (channels_.At(id) != nullptr) return FailWith<uint16_t>(Failure::ChannelInUse, 0);
    channels_.Set(id, channel);
    channel->MarkOpen(id);
    publishedChannels_.SetOpen(id, true);
    return id;
}

bool IPCEndpoint::ReleaseChannel(uint16_t id, const Channel* occupant) {
    if (!IsActive() || !ChannelTable::IsValidId(id)) return false;
    kernel::CriticalSectionLock table(channelTableLock_);
    // A close that lost its slot to the stop must not empty it for a newer channel of that id.
    if (channels_.At(id) == nullptr || (occupant != nullptr && channels_.At(id) != occupant)) return false;
    channels_.Set(id, nullptr);
    publishedChannels_.SetOpen(id, false);
    return true;
}

Channel* IPCEndpoint::FindChannel(uint16_t id) {
    if (!IsActive() || !ChannelTable::IsValidId(id)) return nullptr;
    kernel::CriticalSectionLock table(channelTableLock_);
    return channels_.At(id);
}

void IPCEndpoint::CloseAllChannels() {
    kernel::CriticalSectionLock table(channelTableLock_);
    channelTableOpen_ = false;
    for (uint16_t id = 1; id <= ChannelTable::kSlotCount; ++id) {
        Channel* channel = channels_.At(id);
        if (channel == nullptr) continue;
        // Close releases the slot itself, taking this lock again in the same thread. Its host
        // may destroy the channel the moment this close has taken the open flag: held through
        // the close, the object goes only when both are done.
        if (channel->IsOpen()) {
            channel->Hold();
            channel->Close();
            Channel::LetGo(channel);
        }
        channels_.Set(id, nullptr);
        publishedChannels_.SetOpen(id, false);
    }
}
