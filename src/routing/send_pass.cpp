// The send side of routing: the outgoing list, the send pass that carries its packets into the
// receive queues of their targets, and the backlogs of packets that wait for room there.
#include <cstring>

#include "channel/channel.h"
#include "routing/held_bytes.h"
#include "routing/router.h"
#include "transport/endpoint_counters.h"
#include "transport/packet_pool.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

namespace {

// Packets to one target pushed under one hold of its queue mutex, so that a burst costs one
// probe and one lock, while the receiver is never kept from its ring for long.
constexpr size_t kRunLimit = 256;

// A backlog that made no progress asks whether its target still lives this often.
constexpr uint32_t kBacklogProbeMs = 20;

// How long a push waits for a target's queue mutex before its packets count as held. The mutex
// is held for one run of pushes or one batch of pops, tens of microseconds even for a whole
// ring; a holder that keeps it a millisecond was descheduled, or is stopped or wedged. Held
// packets are retried with a bare try while the mutex stays kept, so a stopped holder costs the
// send thread this wait once, and traffic to every other target goes on at full speed.
constexpr uint32_t kQueueLockWaitMs = 1;

// Marks the steps of a holder of the send lane after which the kernel may end it at any
// instruction and leave the peer entries, the pass's batch and the records whole: the pushes
// under a target's mutex, each packet marked at once when it is in the ring, the kernel calls
// around them, and the release of records that have left the batch and the backlogs (the exit
// neither releases nor counts). Everywhere else (a container changed, a record made) the flag is
// down. Read by DeliverLeftAtProcessExit, which the fences order it for: a thread ended by the
// kernel stops between two of its own instructions.
class ResumableSpan {
public:
    // withPeerTable: the caller holds the peer-table lock, and takes no other inside the span.
    explicit ResumableSpan(std::atomic<uint8_t>& flag, bool withPeerTable = false) : flag_(flag) {
        Store(withPeerTable ? Router::kResumableWithPeerTable : Router::kResumable);
    }
    ~ResumableSpan() { Store(Router::kNotResumable); }
    ResumableSpan(const ResumableSpan&) = delete;
    ResumableSpan& operator=(const ResumableSpan&) = delete;

private:
    void Store(uint8_t value) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        flag_.store(value, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    std::atomic<uint8_t>& flag_;
};

// After the push of packet returned: it is in the ring, and no exit pushes it again.
void MarkInRing(SharePacket* packet) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    RecordOf(packet)->inRing = true;
}

bool SameTarget(const SharePacket& a, const SharePacket& b) {
    return std::memcmp(a.targetName, b.targetName, VEKIPC_MAX_NAME) == 0;
}

// A name field as a NUL-terminated string of at most 32 characters.
struct PeerName {
    explicit PeerName(const char (&field)[VEKIPC_MAX_NAME]) {
        std::memcpy(text, field, VEKIPC_MAX_NAME);
        text[VEKIPC_MAX_NAME] = '\0';
    }
    std::string_view View() const { return std::string_view(text, std::strlen(text)); }
    char text[VEKIPC_MAX_NAME + 1];
};

// Pushes one packet without waking the reader, which the caller does once for its run; a
// header that contradicts itself never frees room, so it is repaired (the ring emptied) and the
// push tried once more. The caller holds the queue's mutex.
bool PushRepairing(SharePacketQueue& queue, const SharePacket& packet) {
    if (queue.PushUnannounced(packet) != 0) return true;
    if (!queue.IsDamaged()) return false;
    queue.Reset();
    return queue.PushUnannounced(packet) != 0;
}

}  // namespace

Admission Router::AdmitToTarget(std::string_view target, uint32_t payloadLength, Admitted* admitted, RoomSignal* room) {
    admitted->counted = false;
    // Before the look at the absent names: a note that this admission misses counts after it.
    admitted->absentMark = absent_.Mark();
    if (absent_.StillAbsent(target)) {
        TheHeldBytes().TakeRoom(target, room);
        return Admission::kNotRunning;
    }
    if (!TheHeldBytes().Admit(target, HeldBytes::EntryBytes(payloadLength), &admitted->counted, room))
        return Admission::kHeldFull;
    return Admission::kAdmitted;
}

Admission Router::WaitForRoom(std::string_view target, uint32_t payloadLength, uint32_t timeoutMs, RoomSignal* room) {
    if (absent_.StillAbsent(target)) {
        TheHeldBytes().TakeRoom(target, room);
        return Admission::kNotRunning;
    }
    if (!TheHeldBytes().WaitForRoom(target, HeldBytes::EntryBytes(payloadLength), timeoutMs, room))
        return Admission::kHeldFull;
    // The drop of a target that ended notes it before it gives up what was held for it.
    if (absent_.StillAbsent(target)) return Admission::kNotRunning;
    return Admission::kAdmitted;
}

void Router::ForgetRoom(RoomSignal* room) { UnwatchHeldBytes(room); }

bool Router::SendPacket(const SharePacket& draft, const Admitted& admitted, std::atomic<uint64_t>* requestLife) {
    DirectPush direct = PushDirectly(draft, admitted, requestLife);
    if (direct == DirectPush::kChannelNotOpen) {
        if (admitted.counted) TheHeldBytes().Unhold(PeerName(draft.targetName).View(), HeldBytes::EntryBytes(draft));
        return false;
    }
    if (direct == DirectPush::kPushed) return true;
    // Only the packet that finds the list empty wakes the send thread: the pass that takes it
    // has not run yet, so it takes every packet appended behind it too, and a flow of sends
    // does not touch the semaphore once per packet. At the maximum the release fails; the pass
    // takes every packet on the list anyway.
    if (outgoing_.Append(RecordOfDraft(draft, admitted))) sendSemaphore_.Release();
    return true;
}

SharePacket* Router::RecordOfDraft(const SharePacket& draft, const Admitted& admitted) {
    SharePacket* packet = CopySharePacket(draft);
    RecordOf(packet)->heldCounted = admitted.counted;
    RecordOf(packet)->absentMark = admitted.absentMark;
    RecordOf(packet)->inRing = false;
    return packet;
}

// Why a direct push keeps every order the send thread keeps. Everything the send thread does
// with the peer entries (take the outgoing list and push or hold its runs, retry backlogs, probe,
// open, close and drop queues) it does holding the send lane; a host thread only tries the lane.
// Holding it, the host finds every packet sent before its own in one of three places: still on
// the outgoing list (the pass that would take it cannot run now), in the target's ring (pushed),
// or in the target's backlog. It pushes only when the list is empty and the backlog too (and
// holds the packet as the first of the backlog when the ring is full); anything else sends the
// packet the long way, behind the others. So no packet overtakes one that was sent before it, by
// the same thread or by any thread whose send it has heard of.
// The lane is held for the push alone, and the target's mutex is only tried: a host thread never
// waits for another process, and the send thread waits for a host at most one push.
Router::DirectPush Router::PushDirectly(const SharePacket& draft, const Admitted& admitted,
                                        std::atomic<uint64_t>* requestLife) {
    // Packets on the list go first; looked at before the lane too, so that a flow of sends that
    // the send thread carries does not keep the lane from it.
    if (!outgoing_.Empty() || !host_.IsActive()) return DirectPush::kLongWay;
    VEKIPC_ASSERT_NOT_HELD(peerTableLock_);
    if (!sendLane_.TryEnter()) return DirectPush::kLongWay;
    DirectPush pushed = PushDirectlyInLane(draft, admitted, requestLife);
    sendLane_.Leave();
    return pushed;
}

PeerEntry* Router::DirectTarget(const SharePacket& packet) {
    VEKIPC_ASSERT_HELD(sendLane_);
    // Entries go only under the lane, which the caller holds: while no removal was counted since,
    // the entry found last is still the target's.
    if (directEntry_ != nullptr && directAtRemovals_ == peerRemovals_.load(std::memory_order_relaxed) &&
        std::memcmp(packet.targetName, directTarget_, VEKIPC_MAX_NAME) == 0)
        return directEntry_;
    PeerName target(packet.targetName);
    kernel::CriticalSectionLock peers(peerTableLock_);
    auto found = peers_.find(target.View());
    if (found == peers_.end()) {
        // The first packet to the target: its entry is made here as a send run makes it, watched
        // from its first question. One that does not run is the send thread's to tell.
        found = peers_.try_emplace(std::string(target.View())).first;
        found->second.life = DrawLife();
        if (!found->second.liveness.Watch(target.text, true)) {
            DropPeer(found);
            return nullptr;
        }
    }
    directEntry_ = &found->second;
    std::memcpy(directTarget_, packet.targetName, VEKIPC_MAX_NAME);
    directAtRemovals_ = peerRemovals_.load(std::memory_order_relaxed);
    return directEntry_;
}

bool Router::OpenDirectTarget(PeerEntry& entry, const SharePacket& packet) {
    VEKIPC_ASSERT_HELD(sendLane_);
    if (entry.queue != nullptr) return true;
    // A life that ended is the send thread's to tell; one the receive pass met is watched by name
    // and now gets a descriptor, as a send run gives it one.
    if (!entry.liveness.IsAlive()) return false;
    PeerName target(packet.targetName);
    if (!entry.liveness.KeepsDescriptor() && !entry.liveness.Watch(target.text, true)) return false;
    return OpenQueueOf(entry, target.View());
}

Router::DirectPush Router::PushDirectlyInLane(const SharePacket& draft, const Admitted& admitted,
                                              std::atomic<uint64_t>* requestLife) {
    if (!outgoing_.Empty()) return DirectPush::kLongWay;
    // Its target was found not running after its admission: the send run gives it up.
    if (absent_.AnyNoteSince(admitted.absentMark) &&
        absent_.NotedSince(PeerName(draft.targetName).View(), admitted.absentMark))
        return DirectPush::kLongWay;
    PeerEntry* entry = DirectTarget(draft);
    if (entry == nullptr) return DirectPush::kLongWay;
    // The host's thread opens a new target's queue itself: a host that sends and quits at once
    // must not leave its packets to a send thread that the process exit ends unannounced.
    bool openedNow = entry->queue == nullptr;
    if (!OpenDirectTarget(*entry, draft)) return DirectPush::kLongWay;
    // A request or a response is a conversation's: its reader waits for it, idle, and the next
    // entry goes where the last one ended. A flow of plain packets finds the reader at work in
    // those lines, and a fetch ahead would only take them from it sooner.
    if (draft.type != VEKIPC_SEND) entry->queue->PrefetchForPush(draft.payloadLength);
    // Its death and a mutex kept are the send thread's to handle, and so is a target that held
    // packets a moment ago, whose retry has not forgotten it yet.
    bool behindHeld = !entry->backlog.empty();
    if (entry->mutexKept || (entry->listedHeld && !behindHeld) || !entry->liveness.IsAliveForSend())
        return DirectPush::kLongWay;
    // Refused before anything is recorded: the target would drop it unseen. The send that opened
    // the queue and found it out goes the send run's way, and ends as its notice, and so does one
    // to a target that has just ended (asked now, not trusted): its death is what it meets.
    if (entry->openChannels.Lacks(draft.channelId))
        return openedNow || !entry->liveness.IsAlive() ? DirectPush::kLongWay : DirectPush::kChannelNotOpen;
    // Recorded before the push, as the send run records it: the channel is told of the peer's
    // end whichever way its packets went.
    entry->channels.Insert(draft.channelId);
    // Behind packets held for the target, in order: the send thread is at their retries already.
    if (behindHeld) {
        if (requestLife != nullptr) requestLife->store(entry->life, std::memory_order_relaxed);
        HoldDirectly(*entry, draft, admitted);
        return DirectPush::kPushed;
    }
    // From here without the peer-table lock: the entry stays while the lane is held.
    SharePacketQueue& queue = *entry->queue;
    uint32_t written = 0;
    bool full = false;
    {
        ResumableSpan span(laneResumable_);
        if (!queue.BeginPushes(0)) return DirectPush::kLongWay;
        written = queue.PushUnannounced(draft);
        // A damaged header is the send thread's to repair.
        full = written == 0 && !queue.IsDamaged();
        if (full) entry->entriesWhenFull = queue.EntryCount();
        queue.EndPushes();
    }
    // Pushed or held for this life, and bound to it inside the lane, where every end of a life is
    // found: the request ends with it.
    if (requestLife != nullptr && (full || written != 0)) requestLife->store(entry->life, std::memory_order_relaxed);
    if (full) {
        HoldDirectly(*entry, draft, admitted);
        sendSemaphore_.Release();
        return DirectPush::kPushed;
    }
    if (written == 0) return DirectPush::kLongWay;
    {
        ResumableSpan span(laneResumable_);
        queue.WakeReader();
    }
    entry->loopWake.WakeIfArmed(draft.channelId);
    openQueues_.Touch(*entry);
    directPushes_.store(directPushes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    vekipc::counters::Add(vekipc::counters::OfEndpoint().directPushes, 1);
    // What the admission counted against the target's bound is out of the way now.
    if (admitted.counted) TheHeldBytes().Unhold(PeerName(draft.targetName).View(), HeldBytes::EntryBytes(draft));
    return DirectPush::kPushed;
}

void Router::HoldDirectly(PeerEntry& entry, const SharePacket& draft, const Admitted& admitted) {
    VEKIPC_ASSERT_HELD(sendLane_);
    PeerName target(draft.targetName);
    // Held here, as the send thread would hold it: the bytes are counted now, so that every later
    // send to the target is counted at once and the bound holds however far the host runs ahead
    // of the send thread, which retries.
    SharePacket* packet = RecordOfDraft(draft, admitted);
    ListHeld(entry, target.View());
    TheHeldBytes().Hold(target.View(), &packet, 1);
    entry.backlog.push_back(packet);
}

void Router::ClearOutgoing() { outgoing_.ReleaseAll(); }

void Router::SendPass() {
    kernel::CriticalSectionLock lane(sendLane_);
    outgoing_.TakeAll(sendBatch_);
    for (size_t first = 0; first < sendBatch_.size();) {
        sendBatchNext_ = first;
        first = SendRun(sendBatch_, first);
    }
    sendBatchNext_ = sendBatch_.size();
    sendBatch_.clear();
    sendBatchNext_ = 0;
    // Woken by the receive pass also to tell the ended peers it has delivered past.
    if (oldestEndedMark_.load(std::memory_order_relaxed) != kNoEndedPeer) {
        kernel::CriticalSectionLock peers(peerTableLock_);
        TellEndedPeersDue();
    }
    // While packets keep coming the wait never times out: give held packets their turn here.
    RetryBacklogs();
}

// Why this pushes every packet once, in order, with nobody else left to run. The packets that
// are accepted and not yet pushed lie in three places: the backlogs (oldest), the part of the
// send pass's batch that a send thread ended inside the pass had not handled yet, and the
// outgoing list (newest). Each source is walked oldest first, and a packet to a target whose
// ring took no more in this round waits, with every later one to it. A record marked in the ring
// was pushed already by the thread that was ended. Nothing is released or counted: the pool's
// flags and the held-bytes lock may be held by a thread that was ended, and the process ends.
bool Router::DeliverLeftAtProcessExit(uint32_t timeoutMs) {
    // A lock still held was held by a thread that was ended: it is taken over only where that
    // thread left everything whole.
    uint8_t resumable = laneResumable_.load(std::memory_order_relaxed);
    bool laneFree = sendLane_.TryEnter();
    if (!laneFree) {
        if (resumable == kNotResumable) return false;
        sendLane_.ForgetEndedOwner();
        sendLane_.Enter();
    }
    if (!peerTableLock_.TryEnter()) {
        if (laneFree || resumable != kResumableWithPeerTable) {
            sendLane_.Leave();
            return false;
        }
        peerTableLock_.ForgetEndedOwner();
        peerTableLock_.Enter();
    }
    for (auto& peer : peers_)
        if (peer.second.queue != nullptr) peer.second.queue->AbandonLaneReservations();
    PacketRecord* listed = outgoing_.TakeChain();
    size_t batchFrom = sendBatchNext_ < sendBatch_.size() ? sendBatchNext_ : sendBatch_.size();
    uint32_t start = kernel::TickCount();
    for (uint32_t round = 1;; ++round) {
        bool waiting = false;
        for (auto& peer : peers_)
            for (SharePacket* packet : peer.second.backlog) waiting |= !PushAtExit(*packet, round);
        for (size_t i = batchFrom; i < sendBatch_.size(); ++i) waiting |= !PushAtExit(*sendBatch_[i], round);
        for (PacketRecord* record = listed; record != nullptr; record = record->next)
            waiting |= !PushAtExit(record->packet, round);
        UnlockAtExit();
        if (!waiting || kernel::TickCount() - start >= timeoutMs) break;
        // The readers drain meanwhile.
        sendSemaphore_.Wait(1);
    }
    peerTableLock_.Leave();
    sendLane_.Leave();
    return true;
}

bool Router::PushAtExit(SharePacket& packet, uint32_t round) {
    PacketRecord* record = RecordOf(&packet);
    if (record->inRing) return true;
    PeerEntry* entry = TargetAtExit(packet);
    if (entry == nullptr || entry->exitWaitRound == kGoneAtExit) return true;  // given up: it does not run
    if (entry->exitWaitRound == round) return false;                           // behind one that waits
    if (exitLocked_ != entry) {
        UnlockAtExit();
        if (!entry->queue->BeginPushes(kQueueLockWaitMs)) {
            entry->exitWaitRound = round;
            return false;
        }
        exitLocked_ = entry;
    }
    if (PushRepairing(*entry->queue, packet)) {
        record->inRing = true;
        exitPushed_ = true;
        return true;
    }
    // A ring that stays full for a target that has ended never drains.
    entry->exitWaitRound = entry->liveness.IsAlive() ? round : kGoneAtExit;
    return false;
}

PeerEntry* Router::TargetAtExit(const SharePacket& packet) {
    PeerEntry* entry = DirectTarget(packet);
    if (entry == nullptr || !OpenDirectTarget(*entry, packet)) return nullptr;
    return entry;
}

void Router::UnlockAtExit() {
    if (exitLocked_ == nullptr) return;
    exitLocked_->queue->EndPushes();
    if (exitPushed_) exitLocked_->queue->WakeReader();
    exitLocked_ = nullptr;
    exitPushed_ = false;
}

void Router::DrainOutgoing(uint32_t timeoutMs) {
    uint32_t start = kernel::TickCount();
    for (;;) {
        SendPass();
        if (outgoing_.Empty() && !HasBacklog()) return;
        if (kernel::TickCount() - start >= timeoutMs) return;
        // Held packets wait for room: look again after a moment, or at once for a new send.
        sendSemaphore_.Wait(1);
    }
}

size_t Router::SendRun(Packets& packets, size_t first) {
    const SharePacket& lead = *packets[first];
    PeerName target(lead.targetName);
    // A run is all packets admitted before their target was last found not running, or none.
    bool stale = AdmittedBeforeAbsence(target.View(), packets[first]);
    size_t end = first + 1;
    while (end < packets.size() && end - first < kRunLimit && SameTarget(*packets[end], lead) &&
           AdmittedBeforeAbsence(target.View(), packets[end]) == stale)
        ++end;
    if (stale) {
        GiveUpStale(target.View(), packets, first, end);
        return end;
    }
    bool told = false;  // the run's channels were told already, of the life before
    PeerEntry* entry = EntryForRun(target.View(), packets, first, end, &told);
    size_t sent = PushRun(entry, target.View(), told, packets, first, end);  // [first, sent) released
    // Out of the batch's unhandled part before they are released, so that an exit that ends this
    // thread in the release carries on with the rest and touches none of them: the release is
    // resumable, and with pushes that take no kernel call it is much of what this thread does.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    sendBatchNext_ = sent;
    ResumableSpan span(laneResumable_);
    ReleaseAccepted(target.View(), packets.data() + first, sent - first);
    return end;
}

bool Router::AdmittedBeforeAbsence(std::string_view target, SharePacket* packet) {
    uint32_t mark = RecordOf(packet)->absentMark;
    return absent_.AnyNoteSince(mark) && absent_.NotedSince(target, mark);
}

void Router::GiveUpStale(std::string_view target, const Packets& packets, size_t first, size_t end) {
    VEKIPC_ASSERT_HELD(sendLane_);
    // Sends to the name that came after these were refused as not running: delivered now to
    // whatever runs under it, these would arrive after them. They are given up, as the sends
    // that found the name not running were, and their channels told; their synchronous requests
    // end with a life of their own, which no other request is bound to.
    ChannelSet channels;
    for (size_t i = first; i < end; ++i) channels.Insert(packets[i]->channelId);
    uint64_t life = 0;
    {
        kernel::CriticalSectionLock peers(peerTableLock_);
        life = DrawLife();
        BindRequests(life, packets, first, end);
    }
    ReleaseAccepted(target, packets.data() + first, end - first);
    NotifyChannels(target, channels, life, NoticeKind::kNameNotRunning);
}

PeerEntry* Router::EntryForRun(std::string_view target, const Packets& packets, size_t first, size_t end, bool* told) {
    kernel::CriticalSectionLock peers(peerTableLock_);
    auto found = peers_.find(target);
    bool lives = false;
    if (found != peers_.end()) {
        ResumableSpan span(laneResumable_, true);
        lives = found->second.liveness.IsAlive();
    }
    if (found != peers_.end() && !lives) {
        // The life of the peer we talked with has ended, whether or not the name runs again:
        // every channel that talked with it is told once, the run's among them. The run then
        // goes to whoever runs under the name now.
        AddChannels(found->second, packets, first, end);
        DropPeer(found);
        found = peers_.end();
        *told = true;
    }
    PeerEntry* entry = found != peers_.end() ? &found->second : &peers_.try_emplace(std::string(target)).first->second;
    vekipc::counters::Set(vekipc::counters::OfEndpoint().peersKnown, peers_.size());
    if (entry->life == 0) entry->life = DrawLife();
    // The run's requests go to this life, pushed, held or given up with it.
    BindRequests(entry->life, packets, first, end);
    // Asked at every run from now on: a watch that answers from memory. An entry that the
    // receive pass made watches by name, and was just seen alive.
    bool alive =
        entry->queue != nullptr || entry->liveness.KeepsDescriptor() || entry->liveness.Watch(target.data(), true);
    AddChannels(*entry, packets, first, end);
    if (alive) return entry;
    // Not running: the packets are given up, and their channels told, with the entry's; later
    // sends to the name are refused while it stays so.
    absent_.Note(target);
    if (*told) ForgetChannels(*entry, target);
    DropPeer(peers_.find(target));
    return nullptr;
}

size_t Router::PushRun(PeerEntry* entry, std::string_view target, bool told, Packets& packets, size_t first,
                       size_t end) {
    // Without the peer-table lock: the entry's queue and backlog are this thread's.
    if (entry == nullptr) return end;
    if (OpenQueueOf(*entry, target))
        return PushOrHold(*entry, target, packets, first, GiveUpUnopened(*entry, target, packets, first, end));
    // Running without a queue we can open (starting up, or out of descriptors): the packets
    // are given up, and their channels told, with the entry's.
    kernel::CriticalSectionLock peers(peerTableLock_);
    if (told) ForgetChannels(*entry, target);
    DropPeer(peers_.find(target));
    return end;
}

bool Router::OpenQueueOf(PeerEntry& entry, std::string_view target) {
    VEKIPC_ASSERT_HELD(sendLane_);
    if (entry.queue != nullptr) {
        openQueues_.Touch(entry);
        return true;
    }
    openQueues_.MakeRoomForOne();
    entry.queue = OpenPeerQueue(target);
    if (entry.queue == nullptr) return false;
    entry.openChannels.Open(target);
    entry.loopWake.Open(target);
    openQueues_.Touch(entry);
    return true;
}

size_t Router::GiveUpUnopened(PeerEntry& entry, std::string_view target, Packets& packets, size_t first, size_t end) {
    VEKIPC_ASSERT_NOT_HELD(peerTableLock_);
    size_t kept = first;
    ChannelSet unopened;
    for (size_t i = first; i < end; ++i) {
        if (!entry.openChannels.Lacks(packets[i]->channelId)) {
            packets[kept++] = packets[i];
            continue;
        }
        unopened.Insert(packets[i]->channelId);
        ReleaseAccepted(target, &packets[i], 1);
    }
    // Their requests, bound to this life, end with the notice.
    if (kept != end) NotifyChannels(target, unopened, entry.life, NoticeKind::kChannelNotOpen);
    return kept;
}

void Router::ReleaseAccepted(std::string_view target, SharePacket* const* packets, size_t count) {
    uint64_t counted = 0;
    for (size_t i = 0; i < count; ++i) {
        counted += UncountHeld(packets[i]);
        ReleaseSharePacket(packets[i]);
    }
    TheHeldBytes().Unhold(target, counted);
}

void Router::ForgetChannels(PeerEntry& entry, std::string_view target) {
    VEKIPC_ASSERT_HELD(sendLane_);
    VEKIPC_ASSERT_HELD(peerTableLock_);
    // Their requests went to this life and end with it all the same.
    char targetField[VEKIPC_MAX_NAME] = {};
    std::memcpy(targetField, target.data(), target.size() < VEKIPC_MAX_NAME ? target.size() : VEKIPC_MAX_NAME);
    {
        kernel::CriticalSectionLock table(host_.ChannelTableLock());
        entry.channels.ForEach([&](uint16_t id) {
            if (Channel* channel = host_.FindChannel(id)) channel->EndPendingRequestsTo(targetField, entry.life);
        });
    }
    peerRemovals_.fetch_add(1, std::memory_order_release);
    entry.channels.Clear();
}

void Router::AddChannels(PeerEntry& entry, const Packets& packets, size_t first, size_t end) {
    uint16_t lastId = 0;
    for (size_t i = first; i < end; ++i) {
        if (packets[i]->channelId != lastId) entry.channels.Insert(packets[i]->channelId);
        lastId = packets[i]->channelId;
    }
}

size_t Router::PushOrHold(PeerEntry& entry, std::string_view target, const Packets& packets, size_t first, size_t end) {
    VEKIPC_ASSERT_HELD(sendLane_);
    size_t next = first;
    if (entry.backlog.empty()) {
        bool locked = false;
        {
            ResumableSpan span(laneResumable_);
            locked = entry.queue->BeginPushes(kQueueLockWaitMs);
            if (locked) {
                entry.mutexKept = false;
                while (next < end && PushRepairing(*entry.queue, *packets[next])) MarkInRing(packets[next++]);
                if (next != end) entry.entriesWhenFull = entry.queue->EntryCount();
                entry.queue->EndPushes();
                vekipc::counters::Add(vekipc::counters::OfEndpoint().threadPushes, next - first);
                if (next != first) entry.queue->WakeReader();
            }
        }
        WakeLoops(entry, packets.data() + first, next - first);
        if (locked && next == end) return end;
        if (!locked) {
            // Kept by another process: no hint of room will come, the retries only try.
            entry.mutexKept = true;
            entry.entriesWhenFull = 0;
        }
        ListHeld(entry, target);
    }
    // Behind packets already waiting, so that the target receives them in the order sent.
    auto from = packets.begin() + static_cast<std::ptrdiff_t>(next);
    auto to = packets.begin() + static_cast<std::ptrdiff_t>(end);
    TheHeldBytes().Hold(target, packets.data() + next, end - next);
    bool wasWaiting = next == first && entry.backlog.size() != 0;
    entry.backlog.append(from, to);
    if (wasWaiting) FlushBacklog(entry, target);
    return next;
}

void Router::WakeLoops(PeerEntry& entry, SharePacket* const* pushed, size_t count) {
    VEKIPC_ASSERT_HELD(sendLane_);
    uint16_t lastId = 0;
    for (size_t i = 0; i < count; ++i) {
        if (pushed[i]->channelId != lastId) entry.loopWake.WakeIfArmed(pushed[i]->channelId);
        lastId = pushed[i]->channelId;
    }
}

void Router::ListHeld(PeerEntry& entry, std::string_view target) {
    VEKIPC_ASSERT_HELD(sendLane_);
    entry.backlogProbeTick = kernel::TickCount();
    if (entry.listedHeld) return;
    entry.listedHeld = true;
    heldTargets_.emplace_back(target);
    heldTargetCount_.store(heldTargets_.size(), std::memory_order_release);
}

bool Router::FlushBacklog(PeerEntry& entry, std::string_view target) {
    VEKIPC_ASSERT_HELD(sendLane_);
    if (entry.queue == nullptr) return false;
    size_t pushed = 0;
    {
        ResumableSpan span(laneResumable_);
        // A mutex that another process kept at the last try is only tried: waiting for it again
        // each time would slow every other target down.
        if (!entry.queue->BeginPushes(entry.mutexKept ? 0 : kQueueLockWaitMs)) {
            entry.mutexKept = true;
            entry.entriesWhenFull = 0;
            return false;
        }
        entry.mutexKept = false;
        while (pushed < entry.backlog.size() && PushRepairing(*entry.queue, *entry.backlog[pushed]))
            MarkInRing(entry.backlog[pushed++]);
        if (pushed != entry.backlog.size()) entry.entriesWhenFull = entry.queue->EntryCount();
        entry.queue->EndPushes();
        vekipc::counters::Add(vekipc::counters::OfEndpoint().threadPushes, pushed);
        if (pushed != 0) entry.queue->WakeReader();
        if (pushed != 0) WakeLoops(entry, &*entry.backlog.begin(), pushed);
        // Off the backlog by one store before they are released: what the backlog holds stays
        // whole for an exit that ends this thread here.
        entry.backlog.DropFront(pushed);
    }
    // Off the backlog already: an exit that ends this thread here finds the backlog whole.
    ResumableSpan span(laneResumable_);
    uint64_t counted = 0;
    for (auto packet = entry.backlog.Dropped(pushed); packet != entry.backlog.begin(); ++packet) {
        counted += UncountHeld(*packet);
        ReleaseSharePacket(*packet);
    }
    TheHeldBytes().Unhold(target, counted);
    return pushed != 0;
}

PeerEntry* Router::FindHeldTarget(const std::string& name) {
    kernel::CriticalSectionLock peers(peerTableLock_);
    auto found = peers_.find(name);
    return found != peers_.end() && found->second.listedHeld ? &found->second : nullptr;
}

void Router::ForgetHeldTarget(size_t index) {
    heldTargets_[index] = std::move(heldTargets_.back());
    heldTargets_.pop_back();
    heldTargetCount_.store(heldTargets_.size(), std::memory_order_release);
}

bool Router::BacklogMayMove() {
    kernel::CriticalSectionLock lane(sendLane_);
    ResumableSpan span(laneResumable_);  // it only reads
    uint32_t now = kernel::TickCount();
    for (const std::string& name : heldTargets_) {
        const PeerEntry* entry = FindHeldTarget(name);
        if (entry == nullptr || entry->backlog.empty()) return true;  // the retry forgets it
        // Read without the queue's mutex: only a hint, the retry pushes under the mutex.
        if (entry->queue->EntryCount() < entry->entriesWhenFull || now - entry->backlogProbeTick >= kBacklogProbeMs)
            return true;
    }
    return false;
}

bool Router::HasBacklog() const { return heldTargetCount_.load(std::memory_order_acquire) != 0; }

bool Router::RetryBacklogs() {
    kernel::CriticalSectionLock lane(sendLane_);
    bool progress = false;
    uint32_t now = kernel::TickCount();
    // Only the targets with held packets: the pass costs nothing for the others, however many.
    for (size_t i = 0; i < heldTargets_.size();) {
        const std::string& name = heldTargets_[i];
        PeerEntry* entry = FindHeldTarget(name);
        if (entry != nullptr && !entry->backlog.empty() && FlushBacklog(*entry, name)) {
            entry->backlogProbeTick = now;  // it drains: it lives
            progress = true;
        }
        if (entry == nullptr || entry->backlog.empty()) {
            if (entry != nullptr) entry->listedHeld = false;
            ForgetHeldTarget(i);
            continue;
        }
        if (now - entry->backlogProbeTick < kBacklogProbeMs) {
            ++i;
            continue;
        }
        entry->backlogProbeTick = now;
        bool alive = false;
        {
            ResumableSpan span(laneResumable_);
            alive = entry->liveness.IsAlive();
        }
        if (alive) {
            ++i;
            continue;
        }
        // Its ring will never drain: the held packets are given up, and the drop takes the
        // target off this list (the last one moves to i).
        kernel::CriticalSectionLock peers(peerTableLock_);
        DropPeer(peers_.find(name));
    }
    return progress;
}
