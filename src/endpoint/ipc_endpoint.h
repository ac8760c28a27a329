// The process's one endpoint: its name, its receive queue and liveness mutex, the two worker
// threads, the channel table, the outgoing list and the peer table.
//
// Locks, in the order in which they nest (never the other way round):
// - stateLock_ first; under it the stop takes the channel-table and peer-table locks one at a
//   time, never both together.
// - sendLane_, held by the send thread through each of its passes over the peers (send pass,
//   retry, sweep) and by the clearing of the peers; a host thread only tries it, for one direct
//   push. Then peerTableLock_.
// - peerTableLock_, then a peer queue's named mutex, only tried (a close by the sweep or the
//   clearing of the peers). The send pass pushes without the peer-table lock, holding only the
//   lane, and waits for a peer's mutex a bounded time at most; a direct push only tries it.
// - peerTableLock_, then channelTableLock_, then a channel's disconnect-list lock (dropping a
//   peer, whichever path does it); peerTableLock_, then channelTableLock_ (the receive pass
//   recording a sender).
// - channelTableLock_, then one of a channel's locks (delivery, notices, close).
// The receive pass runs on the receive thread or on a host thread that leads (receive_lead.cpp),
// never on two at once; it starts with no lock held (asserted), and a host thread leads only from
// a wait that holds none of ours, so that its pass nests these locks as the receive thread's does.
// No endpoint lock but the lane is held while a queue mutex is held, nothing waits for another
// process's queue mutex while holding any lock but the lane (bounded, by the send thread only),
// and nothing waits for room in a ring at all. The outgoing list and the sequence counter take no
// lock. The critical sections are re-entrant; the try-clean-up (state lock) and the close-all
// (channel-table lock) take theirs a second time.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel_host.h"
#include "channel/channel_table.h"
#include "endpoint/worker_thread.h"
#include "routing/outgoing_list.h"
#include "routing/peer_table.h"
#include "transport/kernel/kernel_services.h"
#include "transport/liveness.h"
#include "transport/owned_handle.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

// How a receive pass ended.
enum class ReceiveOutcome {
    kDrained,     // the ring is empty
    kHostBehind,  // the channels hold as much as they may for their hosts: entries were left
    kMutexKept,   // another process kept the queue's mutex past the pass's wait
};

class IPCEndpoint final : public ChannelHost {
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
    bool IsActive() const { return active_.load(std::memory_order_acquire); }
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

    // Channel table.
    // Registers and marks the channel open; refused once the stop has closed the table.
    uint16_t RegisterChannel(Channel* channel, uint16_t id);
    // Empties the slot of id; when occupant is given, only while the slot holds that channel.
    bool ReleaseChannel(uint16_t id, const Channel* occupant) override;
    bool ReleaseChannel(uint16_t id) { return ReleaseChannel(id, nullptr); }
    // Callers that go on using the channel hold the channel-table lock around the find.
    Channel* FindChannel(uint16_t id);
    void CloseAllChannels();
    vekipc::kernel::CriticalSection& ChannelTableLock() override { return channelTableLock_; }

    // Routing.
    // Hands a built packet on: pushed into its target's ring at once when nothing sent earlier
    // waits for the target and the ring takes it without a wait (PushDirectly), else appended
    // to the outgoing list for the send thread.
    bool EnqueuePacket(SharePacket* packet) override;
    bool AdmitToTarget(std::string_view target, uint32_t payloadLength, bool* counted) override;
    // How many packets host threads pushed themselves so far; for tests.
    uint32_t DirectPushCount() const { return directPushes_.load(std::memory_order_relaxed); }
    void SendPass();
    // On the send thread, or instead of one that never ran: sends passes until every accepted
    // packet has left or has ended as a notice, waiting at most timeoutMs for full rings.
    void DrainOutgoing(uint32_t timeoutMs);
    void WakeSendThread() { sendSemaphore_.Release(); }
    // Pushes what now fits of every backlog; true when anything went out.
    bool RetryBacklogs();
    // Whether packets are held for some target; any thread.
    bool HasBacklog() const;
    // Whether some backlog's ring has lost entries since its last push failed, or its target is
    // due to be probed: a retry may then get somewhere.
    bool BacklogMayMove();
    // The longest a pass waits for its own queue's mutex: the receive thread's, and a host
    // leader's, which gives the rest to the receive thread rather than overrun its own wait.
    static constexpr uint32_t kReceiveLockWaitMs = 100;
    static constexpr uint32_t kLeaderLockWaitMs = 1;
    // How long a lead may linger with no host thread waiting before the receive thread takes it
    // back: the most a packet for another waiter waits for the ring to be served then.
    static constexpr uint32_t kLingerMs = 2;
    // One pass; only through RunReceivePasses, or where nothing else runs passes (a fuzzer).
    ReceiveOutcome ReceivePass(uint32_t lockWaitMs = kReceiveLockWaitMs);
    // Runs passes while one is owed, unless another thread runs them: that one then runs the pass
    // asked for here too, and this call returns kDrained. So at most one thread runs passes, and
    // a pass asked for after a release of the ring's semaphore is never lost.
    ReceiveOutcome RunReceivePasses(uint32_t lockWaitMs);
    // How the last pass ended, whoever ran it: the receive thread retries or polls on it.
    ReceiveOutcome LastReceiveOutcome() const { return lastOutcome_.load(std::memory_order_acquire); }
    // Enters the senders of popped packets that the peer table does not know yet.
    void RecordSenders(SharePacket* const* packets, size_t count);
    void ReleaseReceiveSpare();
    // The receive thread keeps the liveness beacon while it runs.
    bool KeepLivenessBeacon() { return livenessMutex_.KeepBeacon(); }
    void LetGoOfLivenessBeacon() { livenessMutex_.LetGoOfBeacon(); }
    void SweepPeers();
    void ClearPeers();
    void ClearOutgoing();
    // The caller holds the channel-table lock and found channel through FindChannel.
    void PostDisconnectNotice(Channel* channel, std::string_view peerName, uint16_t channelId);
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
    enum class ReceiveWake { kRing, kQuiet, kLeadBack, kFailed };
    // The receive thread's: on the ring's semaphore while no host thread leads, else for the
    // lead to come back; kQuiet when timeoutMs passed.
    ReceiveWake ReceiveThreadWait(uint32_t timeoutMs);

    // A host thread's wait for this endpoint's traffic (objects: what it waits for, as
    // kernel::WaitAny takes them, the result too). While it waits it may lead: wait on the ring's
    // semaphore too, spinning a little first, and run the receive passes itself, so that its
    // packet reaches it without waking the receive thread and then being woken by it.
    uint32_t WaitReceiving(const vekipc::kernel::Handle* objects, uint32_t count, uint32_t timeoutMs) override;
    // Whether a host thread leads now, waiting (kHostWaiting) or between two waits (kLingering).
    enum class Lead : uint32_t { kReceiveThread, kHostWaiting, kLingering };
    Lead LeadNow() const { return lead_.load(std::memory_order_seq_cst); }

private:
    using Packets = std::vector<SharePacket*>;

    // The host thread's push of a packet it sent, when it can take the send lane and nothing is
    // queued ahead; false leaves the packet to the send thread.
    bool PushDirectly(SharePacket* packet);
    bool PushDirectlyInLane(SharePacket* packet);
    size_t SendRun(const Packets& packets, size_t first);
    bool FlushBacklog(PeerEntry& entry, std::string_view target);
    // Puts target on the list of targets with held packets, its probe due from now.
    void ListHeld(PeerEntry& entry, std::string_view target);
    // Opens the entry's queue unless it is open, closing the idlest beyond the limit; false when
    // it does not open.
    bool OpenQueueOf(PeerEntry& entry, std::string_view target);
    // Releases accepted packets to target, and what they counted against its bound.
    void ReleaseAccepted(std::string_view target, SharePacket* const* packets, size_t count);
    // The entry of a listed target while it still holds packets, else null.
    PeerEntry* FindHeldTarget(const std::string& name);
    void ForgetHeldTarget(size_t index);
    void NotifyChannels(std::string_view peerName, const std::set<uint16_t>& channelIds);
    // The one way a peer leaves the table while the endpoint runs, whichever path found it gone
    // (a send, the retry of held packets, the sweep): with its queue and held packets, and every
    // channel that talked with it told once. The caller holds the peer-table lock. Returns the
    // entry that followed it.
    PeerTable::iterator DropPeer(PeerTable::iterator peer);
    static void AddChannels(PeerEntry& entry, const Packets& packets, size_t first, size_t end);
    // Pushes what fits and keeps the rest in the entry's backlog; returns the end of the pushed
    // packets, which the caller releases.
    size_t PushOrHold(PeerEntry& entry, std::string_view target, const Packets& packets, size_t first, size_t end);

    void StoreName(const char* name, size_t length);
    // Has the send thread carry out everything accepted so far, within the clean-up's bound.
    void DrainBeforeStop();

    // The lead: taken by one host thread at a time, also from a host that lingers; false when
    // another has it or the endpoint does not run.
    bool TakeLead();
    // On leaving a wait that got its object: the lead lingers for the next wait of a host.
    void LingerWithLead();
    // On every other way out of a leader's wait, and from the receive thread for a lead that
    // lingered too long. wakeReceiveThread: the last pass left entries in the ring, which the
    // receive thread must now retry or poll for even while it waits on the ring.
    void GiveLeadBack(bool wakeReceiveThread);
    // Until no host thread waits as the leader or timeoutMs (kInfinite: none) passed; true when
    // none does. A lead left lingering goes back to the receive thread.
    bool AwaitLeaderGone(uint32_t timeoutMs);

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
    vekipc::kernel::CriticalSection stateLock_;
    vekipc::kernel::CriticalSection channelTableLock_;
    vekipc::kernel::CriticalSection peerTableLock_;
    // Whoever holds it may use the peer entries' queues, backlogs, liveness watches and the
    // open-queue order: the send thread for its passes, a host thread for one direct push.
    vekipc::kernel::CriticalSection sendLane_;
    std::atomic<uint32_t> directPushes_{0};  // written under sendLane_
    // Released by a send that finds the outgoing list empty and once by a stop; the send thread
    // waits on it.
    LocalSemaphore sendSemaphore_;
    // Held open while the endpoint is active: its existence tells other processes we live.
    LivenessMutex livenessMutex_;
    OutgoingList outgoing_;  // no lock
    ChannelTable channels_;  // channelTableLock_
    // Whether registrations are taken: from a start-up until the stop's close-all, which thus
    // leaves the table empty for good.
    bool channelTableOpen_ = false;  // channelTableLock_
    PeerTable peers_;                // peerTableLock_
    // Storage the send pass reuses, under sendLane_.
    Packets sendBatch_;
    // Under sendLane_: the targets with held packets (a name may linger after its backlog
    // drained or its entry went; the retry forgets it), and the order of the open peer queues.
    std::vector<std::string> heldTargets_;
    std::atomic<size_t> heldTargetCount_{0};  // heldTargets_.size(), for other threads
    OpenQueueOrder openQueues_;
    // Fresh records the receive pass made ahead, touched only by the thread that holds
    // passRunning_ (and by the clean-up once no thread runs passes).
    Packets receiveSpare_;
    uint32_t receiveSizeHint_ = 0;  // passRunning_'s: the payload length popped last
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
};
