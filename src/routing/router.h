// The data path of the endpoint: the outgoing list, the peer table, the send lane and the passes
// that carry packets between this process's channels and the rings of its peers. The endpoint
// owns one router; the router reaches what lies above it only through RouterHost.
//
// Locks, in the order in which they nest (never the other way round), with the endpoint's state
// lock before all of them (its stop takes the channel-table and peer-table locks one at a time,
// never both together):
// - sendLane_, held by the send thread through each of its passes over the peers (send pass,
//   retry, sweep) and by the clearing of the peers; a host thread only tries it, for one direct
//   push. Then peerTableLock_.
// - peerTableLock_, then a peer queue's named mutex, only tried (a close by the sweep or the
//   clearing of the peers). The send pass pushes without the peer-table lock, holding only the
//   lane, and waits for a peer's mutex a bounded time at most; a direct push only tries it.
// - peerTableLock_, then the host's channel-table lock, then a channel's disconnect-list lock
//   (dropping a peer, whichever path does it); peerTableLock_, then the channel-table lock (the
//   receive pass recording a sender).
// - the channel-table lock, then one of a channel's locks (delivery, notices, close).
// The receive pass runs on the receive thread or on a host thread that leads
// (endpoint/receive_lead.cpp), never on two at once; it starts with no lock held (asserted), and a
// host thread leads only from a wait that holds none of ours, so that its pass nests these locks
// as the receive thread's does. No lock but the lane is held while a queue mutex is held, nothing
// waits for another process's queue mutex while holding any lock but the lane (bounded, by the
// send thread only), and nothing waits for room in a ring at all. The outgoing list takes no
// lock. The critical sections are re-entrant.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel_host.h"
#include "routing/absent_targets.h"
#include "routing/outgoing_list.h"
#include "routing/peer_table.h"
#include "transport/fast_lane.h"
#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

// How a receive pass ended.
enum class ReceiveOutcome {
    kDrained,     // the ring is empty
    kHostBehind,  // the channels hold as much as they may for their hosts: entries were left
    kMutexKept,   // another process kept the queue's mutex past the pass's wait
};

// What a disconnect notice tells its channel.
enum class NoticeKind {
    kPeerGone,        // a life of the peer that the channel talked with has ended
    kNameNotRunning,  // a send found nothing running under the name: held once until taken
    kChannelNotOpen,  // the peer runs but has not opened the channel: held once until taken
};

// What the router needs of the endpoint above it. The endpoint implements it; the routing layer
// depends on this interface only, never on the endpoint.
class RouterHost {
public:
    // Whether the endpoint runs: a direct push is tried only then.
    virtual bool IsActive() const = 0;
    // The channel of id while the endpoint runs, else null; the caller holds the channel-table
    // lock around the find and its use of the channel.
    virtual Channel* FindChannel(uint16_t id) = 0;
    // Guards the channel table; deliveries and notices run under it.
    virtual vekipc::kernel::CriticalSection& ChannelTableLock() = 0;

protected:
    ~RouterHost() = default;
};

class Router {
public:
    // receiveQueue: the endpoint's own ring, which the receive pass empties, and ownLane its fast
    // lane beside it (never published where it does not pay); sendSemaphore: the send thread's,
    // released by the send that finds the outgoing list empty.
    Router(RouterHost& host, SharePacketQueue& receiveQueue, FastLane& ownLane, LocalSemaphore& sendSemaphore)
        : host_(host), receiveQueue_(receiveQueue), ownLane_(ownLane), sendSemaphore_(sendSemaphore) {}
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Sends a drafted packet, whose payload is only read: pushed into its target's ring at once
    // when nothing sent earlier waits for the target and the ring takes it without a wait
    // (PushDirectly), else copied into a record and appended to the outgoing list for the send
    // thread. admitted: what its admission found (see Admitted).
    // requestLife: a synchronous request's, given the life its packet went to when this call
    // pushed it. False, and nothing sent, when the target publishes that it has not opened the
    // channel.
    bool SendPacket(const SharePacket& draft, const Admitted& admitted, std::atomic<uint64_t>* requestLife = nullptr);
    // Refuses a send to a target known not to run, or one past the bound of what is held for it.
    // room: the sending channel's (see HeldBytes::Admit), or null.
    Admission AdmitToTarget(std::string_view target, uint32_t payloadLength, Admitted* admitted,
                            RoomSignal* room = nullptr);
    // kNotRunning also when the room came because target ended: its held packets were given up.
    Admission WaitForRoom(std::string_view target, uint32_t payloadLength, uint32_t timeoutMs,
                          RoomSignal* room = nullptr);
    // room, about to go, is watched for no target any more.
    void ForgetRoom(RoomSignal* room);
    // How many packets host threads pushed themselves so far; for tests.
    uint32_t DirectPushCount() const { return directPushes_.load(std::memory_order_relaxed); }
    void SendPass();
    // On the send thread, or instead of one that never ran: sends passes until every accepted
    // packet has left or has ended as a notice, waiting at most timeoutMs for full rings.
    void DrainOutgoing(uint32_t timeoutMs);
    // At the process exit that ended the endpoint's other threads wherever they stood (Windows),
    // on the exiting thread: pushes every packet accepted and not yet pushed, in order, waiting at
    // most timeoutMs for full rings, and releases nothing. False, with nothing touched, when a
    // thread was ended holding the peer-table lock, or the send lane where it had left things
    // half changed.
    bool DeliverLeftAtProcessExit(uint32_t timeoutMs);
    // Pushes what now fits of every backlog; true when anything went out.
    bool RetryBacklogs();
    // Whether packets are held for some target; any thread.
    bool HasBacklog() const;
    // Whether packets wait on the outgoing list for a send pass to take them; any thread.
    bool HasUnsent() const { return !outgoing_.Empty(); }
    // Whether some backlog's ring has lost entries since its last push failed, or its target is
    // due to be probed: a retry may then get somewhere.
    bool BacklogMayMove();
    // One pass over the own ring; lockWaitMs bounds the wait for its mutex. Only ever on one
    // thread at a time (the endpoint's RunReceivePasses sees to it).
    ReceiveOutcome ReceivePass(uint32_t lockWaitMs);
    // How many packets the last pass popped, whoever ran it.
    uint32_t LastPassPopped() const { return lastPassPopped_.load(std::memory_order_relaxed); }
    // Where a popped packet came from, and its number among all the entries that source gave
    // (counted from 1): the classic ring and the fast lane count apart.
    struct EntryNumbers {
        bool fromLane;
        uint64_t first;           // the ring's: numbered in turn from first
        const uint64_t* numbers;  // the lane's, where skipped entries leave gaps
        uint64_t Of(size_t i) const { return numbers != nullptr ? numbers[i] : first + i; }
    };
    // Enters the senders of popped packets that the peer table does not know yet.
    void RecordSenders(SharePacket* const* packets, size_t count, EntryNumbers entries);
    // Releases the records the receive pass made ahead; the caller runs no pass meanwhile.
    void ReleaseReceiveSpare();
    void SweepPeers();
    // Whether ended peers wait to be told; any thread.
    bool HasEndedPeers() const { return oldestEndedMark_.load(std::memory_order_relaxed) != kNoEndedPeer; }
    // The entries ever made, for the send thread, which sweeps after new ones; any thread.
    uint64_t PeersMetCount() const { return lastLife_.load(std::memory_order_relaxed); }
    void ClearPeers();
    void ClearOutgoing();
    // The caller holds the channel-table lock and found channel through the host's FindChannel.
    // endedLife: the router's number of the life that ended, whose requests end with the notice
    // (0: none).
    void PostDisconnectNotice(Channel* channel, std::string_view peerName, uint16_t channelId, uint64_t endedLife = 0,
                              NoticeKind kind = NoticeKind::kPeerGone);
    // What the holder of the send lane leaves behind when the kernel ends it now.
    static constexpr uint8_t kNotResumable = 0;
    static constexpr uint8_t kResumable = 1;
    static constexpr uint8_t kResumableWithPeerTable = 2;
    // For the assertions of the lock order above the router.
    vekipc::kernel::CriticalSection& PeerTableLock() { return peerTableLock_; }

private:
    using Packets = std::vector<SharePacket*>;
    // How far the own ring reached once the peer's end was known (MarkRingEnd), so that a sweep
    // that drops many peers reads it once; unknown while a writer keeps the ring's mutex.
    struct RingMark {
        bool known = false;
        uint64_t entries = 0;
        uint64_t laneEntries = 0;  // the fast lane's, counted apart
    };

    // The host thread's push of a packet it sent, when it can take the send lane and nothing is
    // queued ahead; kLongWay leaves the packet to the send thread.
    enum class DirectPush { kPushed, kLongWay, kChannelNotOpen };
    DirectPush PushDirectly(const SharePacket& draft, const Admitted& admitted, std::atomic<uint64_t>* requestLife);
    DirectPush PushDirectlyInLane(const SharePacket& draft, const Admitted& admitted,
                                  std::atomic<uint64_t>* requestLife);
    // A record of its own for a draft that must wait, its admission's count with it.
    static SharePacket* RecordOfDraft(const SharePacket& draft, const Admitted& admitted);
    // The entry of packet's target, made and watched when it has none; null when the target does
    // not run. The caller holds the lane.
    PeerEntry* DirectTarget(const SharePacket& packet);
    // Opens the entry's queue for a direct push unless it is open; false leaves the packet to the
    // send thread (a life that ended, a queue that does not open).
    bool OpenDirectTarget(PeerEntry& entry, const SharePacket& packet);
    // A host thread's hold of its packet in the entry's backlog, as the send thread holds one.
    void HoldDirectly(PeerEntry& entry, const SharePacket& draft, const Admitted& admitted);
    // The process exit's steps: pushes packet unless it was pushed, its target does not run or an
    // older packet to it waits in this round (true: nothing left to do for it); keeps the target's
    // mutex for the next packet to it, which UnlockAtExit lets go of.
    bool PushAtExit(SharePacket& packet, uint32_t round);
    PeerEntry* TargetAtExit(const SharePacket& packet);
    void UnlockAtExit();
    static constexpr uint32_t kGoneAtExit = UINT32_MAX;
    size_t SendRun(Packets& packets, size_t first);
    // The run's part under the peer-table lock: probes the target, drops the entry of a life that
    // ended and records the run's channels. Returns the entry to push to, or null when the target
    // does not run (the run given up, its channels told). *told: the run's channels were told of
    // the life before. target.data() is NUL-terminated.
    // Whether packet was admitted before its target was last found not running.
    bool AdmittedBeforeAbsence(std::string_view target, SharePacket* packet);
    // Gives up packets [first, end) to target, all admitted before it was last found not running,
    // and tells their channels.
    void GiveUpStale(std::string_view target, const Packets& packets, size_t first, size_t end);
    PeerEntry* EntryForRun(std::string_view target, const Packets& packets, size_t first, size_t end, bool* told);
    // The run's push, without the peer-table lock: returns the end of the packets to release.
    size_t PushRun(PeerEntry* entry, std::string_view target, bool told, Packets& packets, size_t first, size_t end);
    // Gives up the run's packets for channels that the target publishes closed, telling their
    // channels, and moves the others, in order, to the front: returns their end.
    size_t GiveUpUnopened(PeerEntry& entry, std::string_view target, Packets& packets, size_t first, size_t end);
    bool FlushBacklog(PeerEntry& entry, std::string_view target);
    // Puts target on the list of targets with held packets, its probe due from now.
    void ListHeld(PeerEntry& entry, std::string_view target);
    // After count packets went into entry's ring: the loops that armed their channels are woken.
    void WakeLoops(PeerEntry& entry, SharePacket* const* pushed, size_t count);
    // Opens the entry's queue unless it is open, closing the idlest beyond the limit; false when
    // it does not open.
    bool OpenQueueOf(PeerEntry& entry, std::string_view target);
    // Releases accepted packets to target, and what they counted against its bound.
    void ReleaseAccepted(std::string_view target, SharePacket* const* packets, size_t count);
    // The entry of a listed target while it still holds packets, else null.
    PeerEntry* FindHeldTarget(const std::string& name);
    void ForgetHeldTarget(size_t index);
    // kind: a life's end is told once per life; a name found not running, or a channel found not
    // open, a channel holds once until its host takes it, however many sends found it so.
    void NotifyChannels(std::string_view peerName, const ChannelSet& channelIds, uint64_t endedLife,
                        NoticeKind kind = NoticeKind::kPeerGone);
    // The requests among packets [first, end) went to life: they end with it. The caller holds
    // the lane and the peer-table lock.
    void BindRequests(uint64_t life, const Packets& packets, size_t first, size_t end);
    // The number of entries the ring will have given once every entry in it now is popped, read
    // under its mutex, and the lane's likewise.
    RingMark MarkRingEnd();
    // Tells the ended peers whose packets have all been delivered, oldest first; the caller holds
    // the peer-table lock.
    void TellEndedPeersDue();
    // Whether entry number `entry` of the ring (or of the lane) came from an ended peer still
    // untold: its channel is then told with that peer. The caller holds the peer-table lock.
    bool HeardFromEndedPeer(std::string_view sender, uint16_t channelId, uint64_t entry, bool fromLane);
    // The one way a peer leaves the table while the endpoint runs, whichever path found it gone
    // (a send, the retry of held packets, the sweep): with its queue and held packets, and every
    // channel that talked with it told once, after the last packet it sent us (see EndedPeer).
    // The caller holds the peer-table lock. Returns the entry that followed it.
    PeerTable::iterator DropPeer(PeerTable::iterator peer);
    PeerTable::iterator DropPeer(PeerTable::iterator peer, RingMark mark);
    static void AddChannels(PeerEntry& entry, const Packets& packets, size_t first, size_t end);
    // Empties the entry's channels, counted as a removal, for channels told of target's life before:
    // their requests to the entry's life end without a second notice. The caller holds the
    // peer-table lock.
    void ForgetChannels(PeerEntry& entry, std::string_view target);
    // Whether the pass found packet's sender recorded for its channel, with no removal since.
    bool KnownRecorded(const SharePacket& packet) const;
    // Under the peer-table lock, once packet's sender is recorded for its channel.
    void RememberRecorded(const SharePacket& packet);
    // Pushes what fits and keeps the rest in the entry's backlog; returns the end of the pushed
    // packets, which the caller releases.
    size_t PushOrHold(PeerEntry& entry, std::string_view target, const Packets& packets, size_t first, size_t end);

    // The receive pass's steps. Pops up to batch entries into fresh records under the ring's
    // mutex (false when it was kept past lockWaitMs); *damaged when the ring was found damaged
    // and emptied.
    bool PopBatch(uint32_t lockWaitMs, size_t batch, SharePacket** popped, size_t* count, bool* damaged);
    // The same from the fast lane, without a lock; false when it gave nothing more now. Entries
    // of writers found ended are skipped, and counted as delivered with the batch.
    bool PassOverLane(size_t batch, uint32_t* total);
    // Records the batch's senders, delivers it and counts it delivered.
    void DeliverBatch(SharePacket* const* popped, size_t count, EntryNumbers entries);
    // After a delivery: wakes the send thread when the oldest ended peer is due.
    void WakeForEndedPeerDue();
    // Hands each run of popped packets for one channel over, under the channel-table lock.
    void DeliverRuns(SharePacket* const* popped, size_t count);

    RouterHost& host_;
    SharePacketQueue& receiveQueue_;
    FastLane& ownLane_;
    LocalSemaphore& sendSemaphore_;
    vekipc::kernel::CriticalSection peerTableLock_;
    // Whoever holds it may use the peer entries' queues, backlogs, liveness watches and the
    // open-queue order: the send thread for its passes, a host thread for one direct push.
    vekipc::kernel::CriticalSection sendLane_;
    std::atomic<uint32_t> directPushes_{0};  // written under sendLane_
    // Written by the holder of sendLane_: whether a holder ended by the kernel now leaves the
    // entries, the batch and the records whole, and whether it holds the peer-table lock then
    // (ResumableSpan in send_pass.cpp).
    std::atomic<uint8_t> laneResumable_{kNotResumable};
    // The process exit's: the target whose mutex it holds, and whether it pushed there since.
    PeerEntry* exitLocked_ = nullptr;
    bool exitPushed_ = false;
    OutgoingList outgoing_;  // no lock
    PeerTable peers_;        // peerTableLock_
    AbsentTargets absent_;   // its own lock
    // Storage the send pass and the sweep reuse, under sendLane_, and the first of the send
    // pass's packets that it has not pushed, held or given up yet.
    Packets sendBatch_;
    size_t sendBatchNext_ = 0;
    std::vector<const LivenessWatch*> sweepWatches_;
    // Under sendLane_: the targets with held packets (a name may linger after its backlog
    // drained or its entry went; the retry forgets it), and the order of the open peer queues.
    std::vector<std::string> heldTargets_;
    std::atomic<size_t> heldTargetCount_{0};  // heldTargets_.size(), for other threads
    OpenQueueOrder openQueues_;
    // Under sendLane_: the target of the last direct push and its entry, at that count of
    // removals from the peer table.
    char directTarget_[VEKIPC_MAX_NAME] = {};
    PeerEntry* directEntry_ = nullptr;
    uint64_t directAtRemovals_ = 0;
    // Fresh records the receive pass made ahead, touched only by the thread that runs passes
    // (and by the clean-up once no thread runs passes).
    Packets receiveSpare_;
    uint32_t receiveSizeHint_ = 0;             // the pass's: the payload length popped last
    std::atomic<uint32_t> lastPassPopped_{0};  // written by the pass
    // Entries the ring has given, and delivered (or dropped for a channel that is not open), since
    // the router was made; written by the pass, popped under the ring's mutex. Resets of a damaged
    // ring, whose entries are lost, by the pass too.
    std::atomic<uint64_t> entriesPopped_{0};
    std::atomic<uint64_t> entriesDelivered_{0};
    // The fast lane's entries delivered (or skipped), by the pass; its pops count in the lane.
    std::atomic<uint64_t> laneDelivered_{0};
    std::atomic<uint64_t> ringResets_{0};

    // A peer whose life ended while packets it sent us may still lie in the ring, or be popped and
    // not yet delivered: its channels are told once every entry that the ring held when the end
    // was found has been delivered, the peer's last among them, so that no packet of that life
    // follows its notice. Meanwhile its packets tell it whom to tell. In the order of their ends,
    // which within one count of resets is the order of toldAfter: the ring's count of entries
    // ever held never falls but by a reset.
    struct EndedPeer {
        std::string name;
        ChannelSet channels;
        uint64_t life;
        uint64_t toldAfter;      // entriesDelivered_ that tells it
        uint64_t laneToldAfter;  // and laneDelivered_
        uint64_t resetsAt;       // ringResets_ then: a reset since drops what was left
    };
    std::deque<EndedPeer> endedPeers_;  // peerTableLock_
    // The oldest ended peer's toldAfter, for the pass, which wakes the send thread to tell it once
    // it has delivered that far; kNoEndedPeer while there is none.
    static constexpr uint64_t kNoEndedPeer = UINT64_MAX;
    std::atomic<uint64_t> oldestEndedMark_{kNoEndedPeer};
    std::atomic<uint64_t> oldestEndedLaneMark_{kNoEndedPeer};
    void NoteOldestEnded() {
        oldestEndedLaneMark_.store(endedPeers_.empty() ? kNoEndedPeer : endedPeers_.front().laneToldAfter,
                                   std::memory_order_seq_cst);
        oldestEndedMark_.store(endedPeers_.empty() ? kNoEndedPeer : endedPeers_.front().toldAfter,
                               std::memory_order_seq_cst);
    }
    // The last life number drawn, one per entry made: drawn under peerTableLock_, read anywhere.
    std::atomic<uint64_t> lastLife_{0};
    // For an entry made under peerTableLock_. Wakes the send thread, which may sleep without a
    // limit: a peer that ended before its watch began is found by a sweep after the entry.
    uint64_t DrawLife() {
        uint64_t life = ++lastLife_;
        sendSemaphore_.Release();
        return life;
    }
    // Entries erased from the peer table and channel sets emptied, counted under sendLane_ and
    // peerTableLock_ both, and read without them: while the count stands, no entry has gone and
    // no recorded channel has been forgotten.
    std::atomic<uint64_t> peerRemovals_{0};
    // The pass's: the sender and channel it last found recorded, at that count of removals. A
    // conversation's packets all match it, and need no look at the table.
    char recordedSender_[VEKIPC_MAX_NAME] = {};
    uint16_t recordedChannel_ = 0;
    uint64_t recordedAtRemovals_ = 0;
};
