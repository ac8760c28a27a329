// The process's one endpoint: its name, its receive queue and liveness mutex, the two worker
// threads, the channel table, and the router (routing/router.h) that owns the outgoing list, the
// peer table and the passes.
//
// Locks, in the order in which they nest (never the other way round):
// - stateLock_ first; under it the stop takes the channel-table and peer-table locks one at a
//   time, never both together.
// - then the router's (routing/router.h states their order): its send lane and peer-table lock
//   come before channelTableLock_, which comes before one of a channel's locks (delivery,
//   notices, close).
// The receive pass runs on the receive thread or on a host thread that leads (receive_lead.cpp),
// never on two at once; it starts with no lock held (asserted), and a host thread leads only from
// a wait that holds none of ours, so that its pass nests these locks as the receive thread's does.
// The sequence counter takes no lock. The critical sections are re-entrant; the try-clean-up
// (state lock) and the close-all (channel-table lock) take theirs a second time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "channel/channel_host.h"
#include "channel/channel_table.h"
#include "endpoint/worker_thread.h"
#include "routing/router.h"
#include "transport/endpoint_counters.h"
#include "transport/kernel/kernel_services.h"
#include "transport/liveness.h"
#include "transport/loop_wake.h"
#include "transport/owned_handle.h"
#include "transport/published_channels.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

class IPCEndpoint final : public ChannelHost, public RouterHost {
public:
    // Built on the first call; torn down when the module is unloaded.
    static IPCEndpoint& Instance();

    IPCEndpoint();
    ~IPCEndpoint();
    IPCEndpoint(const IPCEndpoint&) = delete;
    IPCEndpoint& operator=(const IPCEndpoint&) = delete;

    // Lifecycle.
    bool Startup(const char* name);
    bool Stop();
    bool Cleanup();
    bool TryCleanup();
    bool IsActive() const override { return active_.load(std::memory_order_acquire); }
    // The name buffer while it holds a name, else null.
    const char* GetName() const;
    // Copies the name as it stands now into a packet's sender field (NUL-padded, no NUL for a
    // name of 32 characters; all zero when stopped).
    void CopySenderField(char (&field)[VEKIPC_MAX_NAME]) const override;
    // Everything the module unload must do before the endpoint's code goes away, and all that
    // process exit does: carries out what was accepted, stops, ends both threads and closes
    // what others see. The endpoint stays stopped for good, every later call failing as on a
    // stopped endpoint. False when a worker thread did not end in time, so that the object must
    // not be destroyed.
    bool TeardownForUnload();
    // In a forked child, at the fork, for the endpoint the parent runs: lets go of the copies
    // that would keep the parent's objects alive, and touches nothing else. The object is left
    // as it is, for good.
    void LeaveToParent();

    // Channel table.
    // Registers and marks the channel open; refused once the stop has closed the table.
    uint16_t RegisterChannel(Channel* channel, uint16_t id);
    // Empties the slot of id; when occupant is given, only while the slot holds that channel.
    bool ReleaseChannel(uint16_t id, const Channel* occupant) override;
    bool ReleaseChannel(uint16_t id) { return ReleaseChannel(id, nullptr); }
    // Callers that go on using the channel hold the channel-table lock around the find.
    Channel* FindChannel(uint16_t id) override;
    void CloseAllChannels();
    vekipc::kernel::CriticalSection& ChannelTableLock() override { return channelTableLock_; }

    // Routing: forwards to the router (routing/router.h says what each does).
    bool SendPacket(const SharePacket& draft, const Admitted& admitted,
                    std::atomic<uint64_t>* requestLife = nullptr) override {
        return router_.SendPacket(draft, admitted, requestLife);
    }
    Admission AdmitToTarget(std::string_view target, uint32_t payloadLength, Admitted* admitted,
                            RoomSignal* room) override {
        return router_.AdmitToTarget(target, payloadLength, admitted, room);
    }
    Admission WaitForRoom(std::string_view target, uint32_t payloadLength, uint32_t timeoutMs,
                          RoomSignal* room) override {
        return router_.WaitForRoom(target, payloadLength, timeoutMs, room);
    }
    void ForgetRoom(RoomSignal* room) override { router_.ForgetRoom(room); }
    uint32_t DirectPushCount() const { return router_.DirectPushCount(); }
    uint32_t SweepCount() const { return sendThread_.SweepCount(); }
    void SendPass() { router_.SendPass(); }
    void DrainOutgoing(uint32_t timeoutMs) { router_.DrainOutgoing(timeoutMs); }
    void WakeSendThread() { sendSemaphore_.Release(); }
    bool RetryBacklogs() { return router_.RetryBacklogs(); }
    bool HasBacklog() const { return router_.HasBacklog(); }
    bool HasUnsent() const { return router_.HasUnsent(); }
    bool BacklogMayMove() { return router_.BacklogMayMove(); }
    // The longest a pass waits for its own queue's mutex: the receive thread's, and a host
    // leader's, which gives the rest to the receive thread rather than overrun its own wait.
    static constexpr uint32_t kReceiveLockWaitMs = 100;
    static constexpr uint32_t kLeaderLockWaitMs = 1;
    // How long a lead may linger with no host thread waiting before the receive thread takes it
    // back: the most a packet for another waiter waits for the ring to be served then.
    static constexpr uint32_t kLingerMs = 2;
    // One pass; only through RunReceivePasses, or where nothing else runs passes (a fuzzer).
    ReceiveOutcome ReceivePass(uint32_t lockWaitMs = kReceiveLockWaitMs) { return router_.ReceivePass(lockWaitMs); }
    // Runs passes while one is owed, unless another thread runs them: that one then runs the pass
    // asked for here too, and this call returns kDrained. So at most one thread runs passes, and
    // a pass asked for after a release of the ring's semaphore is never lost.
    ReceiveOutcome RunReceivePasses(uint32_t lockWaitMs);
    // How the last pass ended, whoever ran it: the receive thread retries or polls on it.
    ReceiveOutcome LastReceiveOutcome() const { return lastOutcome_.load(std::memory_order_acquire); }
    // The receive pass's records made ahead; kept while a thread runs passes.
    void ReleaseReceiveSpare();
    // The receive thread keeps the liveness beacon while it runs.
    bool KeepLivenessBeacon() { return livenessMutex_.KeepBeacon(); }
    bool LivenessBeaconKeepable() const { return livenessMutex_.BeaconKeepable(); }
    void LetGoOfLivenessBeacon() { livenessMutex_.LetGoOfBeacon(); }
    void SweepPeers() { router_.SweepPeers(); }
    // By the send thread at each sweep: when the own ring holds entries, has the receive thread
    // run a pass for them, since no wake-up may announce them (a writer that died between its
    // push and its release, or between raising the ring's count and waking its sleepers). So the
    // receive thread and a leading host sleep without a limit while nothing comes.
    // The lane's entries too: one whose writer ended before it committed holds up those behind
    // it until a pass finds the writer ended.
    void LookAtRing() {
        ownLane_.ReclaimEndedWriters();
        if (receiveQueue_.EntryCount() != 0 || ownLane_.HoldsEntries()) ringLook_.Release();
    }
    // The name of the own ring's semaphore, whose handles the ring's writers hold; empty once
    // the endpoint has stopped.
    std::string RingSemaphoreName() const {
        // Word by word, as the sender field: a stop may clear the name meanwhile.
        uint32_t words[kNameWords];
        for (size_t i = 0; i < kNameWords; ++i) words[i] = nameWords_[i].load(std::memory_order_relaxed);
        std::string name(reinterpret_cast<const char*>(words),
                         strnlen(reinterpret_cast<const char*>(words), VEKIPC_MAX_NAME));
        return name.empty() ? name : SharePacketQueue::SemaphoreName(name + kRecvQueueSuffix);
    }
    vekipc::kernel::Handle SendSemaphoreHandle() const { return sendSemaphore_.Get(); }
    bool HasEndedPeers() const { return router_.HasEndedPeers(); }
    uint64_t PeersMetCount() const { return router_.PeersMetCount(); }
    void ClearPeers() { router_.ClearPeers(); }
    void ClearOutgoing() { router_.ClearOutgoing(); }
    void PostDisconnectNotice(Channel* channel, std::string_view peerName, uint16_t channelId) {
        router_.PostDisconnectNotice(channel, peerName, channelId);
    }
    uint32_t DrawSequenceNumber() override;
    // Sets the process-wide counter, so that a test can reach its wrap.
    void SetSequenceCounter(uint32_t value);

    // Waits of the worker threads; each fetches the handle anew.
    // The send thread never spins: a conversation's packets go directly, and a flow of sends is
    // better served by the batches a sleeping thread finds.
    uint32_t SendSemaphoreWait(uint32_t timeoutMs) {
        if (!sendSemaphore_.IsOpen()) return vekipc::kernel::kWaitFailed;
        return vekipc::kernel::WaitOne(sendSemaphore_.Get(), timeoutMs);
    }
    enum class ReceiveWake { kRing, kQuiet, kLeadBack, kLookAsked, kFailed };
    // The receive thread's: on the ring's semaphore while no host thread leads, else for the
    // lead to come back; kQuiet when timeoutMs passed, kLookAsked after a LookAtRing that found
    // entries.
    ReceiveWake ReceiveThreadWait(uint32_t timeoutMs);

    // A host thread's wait for this endpoint's traffic (objects: what it waits for, as
    // kernel::WaitAny takes them, the result too). While it waits it may lead: wait on the ring's
    // semaphore too, spinning a little first, and run the receive passes itself, so that its
    // packet reaches it without waking the receive thread and then being woken by it.
    uint32_t WaitReceiving(const vekipc::kernel::Handle* objects, uint32_t count, uint32_t timeoutMs, uint32_t nowTick,
                           WaitSleeper& sleeper) override;
    vekipc::kernel::Handle MakeLoopEvent(uint16_t id) override {
        vekipc::kernel::CriticalSectionLock table(channelTableLock_);
        return IsActive() ? loopWake_.MakeEvent(id) : nullptr;
    }
    void ArmLoopWake(uint16_t id) override {
        vekipc::kernel::CriticalSectionLock table(channelTableLock_);
        loopWake_.Arm(id);
    }
    void ServeRingForLoop() override;
    // Whether a host thread leads now, waiting (kHostWaiting) or between two waits (kLingering).
    enum class Lead : uint32_t { kReceiveThread, kHostWaiting, kLingering };
    Lead LeadNow() const { return lead_.load(std::memory_order_seq_cst); }

    // At a Windows process exit, whose kernel ended the send thread wherever it stood: the
    // exiting thread pushes what is still accepted and unsent, within the clean-up's bound, unless
    // a thread that died held one of the locks that guard it. Nothing is stopped or closed.
    void DeliverLeftAtProcessExit();

private:
    void StoreName(const char* name, size_t length);
    // Has the send thread carry out everything accepted so far, within the clean-up's bound.
    void DrainBeforeStop();

    // The lead: taken by one host thread at a time, also from a host that lingers; false when
    // another has it or the endpoint does not run. tick: the tick count it is taken at.
    bool TakeLead(uint32_t tick);
    // On leaving a wait that got its object, at tick: the lead lingers for the next wait of a host.
    void LingerWithLead(uint32_t tick);
    // On every other way out of a leader's wait, and from the receive thread for a lead that
    // lingered too long. wakeReceiveThread: the last pass left entries in the ring, which the
    // receive thread must now retry or poll for even while it waits on the ring.
    void GiveLeadBack(bool wakeReceiveThread);
    // Until no host thread waits as the leader or timeoutMs (kInfinite: none) passed; true when
    // none does. A lead left lingering goes back to the receive thread.
    bool AwaitLeaderGone(uint32_t timeoutMs);
    // Before a wait on the ring's semaphore: counts the waiter asleep for the writers of the fast
    // lane, and tells whether it should run a pass instead, for an entry that no release of the
    // semaphore will announce. EndLaneSleep after the wait, or after the pass.
    bool BeginLaneSleep();
    void EndLaneSleep() { ownLane_.EndSleep(); }

    // Makes the name ours: its receive queue (taken over when peers still hold the queue of an
    // endpoint of that name that ended) and its liveness mutex. False while another endpoint has it.
    bool ClaimName(const std::string& name);

    // The name, NUL-padded, so that its first 32 bytes are the sender field of every packet as
    // it stands. Written only under stateLock_, word by word with atomic stores, because every
    // send and IPCGetName read it without a lock.
    static constexpr size_t kNameWords = 9;  // 36 bytes: 32 characters, a NUL and padding
    static constexpr size_t kSenderFieldWords = VEKIPC_MAX_NAME / sizeof(uint32_t);
    std::atomic<uint32_t> nameWords_[kNameWords] = {};
    std::atomic<bool> active_{false};
    // Set by the teardown, under stateLock_: no start-up after it.
    bool retired_ = false;
    SendThread sendThread_{*this};
    RecvThread recvThread_{*this};
    // Created under stateLock_ at start-up, closed by the clean-up once both threads ended.
    SharePacketQueue receiveQueue_;
    // Beside it where the lane pays (kernel::FastLanesPay): published and withdrawn with the
    // published channels, closed with the queue.
    FastLane ownLane_;
    vekipc::kernel::CriticalSection stateLock_;
    vekipc::kernel::CriticalSection channelTableLock_;
    // Released by a send that finds the outgoing list empty and once by a stop; the send thread
    // waits on it.
    LocalSemaphore sendSemaphore_;
    // Held open while the endpoint is active: its existence tells other processes we live.
    LivenessMutex livenessMutex_;
    // The figures other processes read; published at start-up, withdrawn by the stop.
    vekipc::counters::EndpointCounters counters_;  // stateLock_
    ChannelTable channels_;                        // channelTableLock_
    // What channels_ holds, as peers see it: published at start-up (stateLock_), changed with
    // the table (channelTableLock_), withdrawn at the stop.
    PublishedChannels publishedChannels_;
    // The arming of host loops on channels' handles, and their events: published at start-up
    // (stateLock_), used and withdrawn under channelTableLock_.
    PublishedLoopWake loopWake_;
    // Whether registrations are taken: from a start-up until the stop's close-all, which thus
    // leaves the table empty for good.
    bool channelTableOpen_ = false;  // channelTableLock_
    // The outgoing list, the peer table and the passes; its receive pass runs only for the
    // thread that holds passRunning_.
    Router router_{*this, receiveQueue_, ownLane_, sendSemaphore_};
    // The pass's own lock, only ever tried: its holder runs passes while passOwed_ is set.
    std::atomic<bool> passRunning_{false};
    std::atomic<bool> passOwed_{false};
    std::atomic<ReceiveOutcome> lastOutcome_{ReceiveOutcome::kDrained};
    // Who leads, and whether the receive thread waits for the lead to come back (rather than on
    // the ring): a leader that gives it back wakes it through leadBack_ then. lingerTick_: when
    // the lead began to linger, stored before lead_ says so.
    std::atomic<Lead> lead_{Lead::kReceiveThread};
    std::atomic<uint32_t> lingerTick_{0};
    // When the leader took the lead or its ring last fired.
    std::atomic<uint32_t> leadTick_{0};
    std::atomic<bool> receiveThreadParked_{false};
    LocalSemaphore leadBack_;
    // Released by LookAtRing; the receive thread waits on it beside the ring.
    LocalSemaphore ringLook_;
    // Whether the last watch of the lane before a sleep caught an entry (BeginLaneSleep).
    std::atomic<bool> laneWatchPaid_{false};
    static constexpr uint32_t kLaneWatchUs = 30;
};
