// The router's one way of dropping a peer while the endpoint runs, and the notices that tell its
// channels; the passes (send_pass.cpp, receive_pass.cpp, liveness_sweep.cpp) all end a peer here.
#include "routing/router.h"

#include <algorithm>
#include <cstring>

#include "channel/channel.h"
#include "transport/endpoint_counters.h"

namespace kernel = vekipc::kernel;

namespace {

// How long the end of a peer waits for the own ring's mutex to see how far the ring reaches. A
// writer keeps it for one run of pushes; one that keeps it longer is stopped, and then nothing
// of the ring moves anyway: the peer is told at once.
constexpr uint32_t kRingMarkWaitMs = 5;

}  // namespace

PeerTable::iterator Router::DropPeer(PeerTable::iterator peer) { return DropPeer(peer, MarkRingEnd()); }

PeerTable::iterator Router::DropPeer(PeerTable::iterator peer, RingMark mark) {
    VEKIPC_ASSERT_HELD(sendLane_);
    VEKIPC_ASSERT_HELD(peerTableLock_);
    std::string name = peer->first;
    // Off the list of targets with held packets before anyone is told, so that whoever hears of
    // the death finds nothing held for it any more.
    if (peer->second.listedHeld) {
        auto listed = std::find(heldTargets_.begin(), heldTargets_.end(), name);
        if (listed != heldTargets_.end()) ForgetHeldTarget(static_cast<size_t>(listed - heldTargets_.begin()));
    }
    ChannelSet channelIds = peer->second.channels;
    for (SharePacket* held : peer->second.backlog) channelIds.Insert(held->channelId);
    uint64_t life = peer->second.life;
    // A name met without a life running under it: what its channels are told needs no waiting
    // for its packets, it sent none, and is held once per channel.
    bool metLife = peer->second.liveness.Watches();
    // Packets held for it are given up because it ended (a live target keeps its backlog): a
    // sender waiting for room learns that as a refusal, and so do later sends, until a probe
    // finds the name running again.
    if (!peer->second.backlog.empty()) absent_.Note(name);
    // Closes its queue and gives up packets held for it.
    peerRemovals_.fetch_add(1, std::memory_order_release);
    auto next = peers_.erase(peer);
    vekipc::counters::Set(vekipc::counters::OfEndpoint().peersKnown, peers_.size());
    // What it sent us before it ended lies in the ring at most as far as the ring reached once
    // its end was known: it can send nothing more. Told once that much is delivered, or at once
    // where it already is.
    if (metLife && mark.known &&
        (entriesDelivered_.load(std::memory_order_seq_cst) < mark.entries ||
         laneDelivered_.load(std::memory_order_seq_cst) < mark.laneEntries)) {
        endedPeers_.push_back(EndedPeer{name, channelIds, life, mark.entries, mark.laneEntries,
                                        ringResets_.load(std::memory_order_relaxed)});
        // Against the pass that delivers the last of them meanwhile: it looks at the mark after
        // its delivery, this looks at the delivery after the mark, so one of the two tells.
        NoteOldestEnded();
        TellEndedPeersDue();
        return next;
    }
    // Inside the peer-table lock, so that no other path finds the peer gone before its channels
    // are told; the channel-table lock nests inside it.
    NotifyChannels(name, channelIds, life, metLife ? NoticeKind::kPeerGone : NoticeKind::kNameNotRunning);
    return next;
}

Router::RingMark Router::MarkRingEnd() {
    RingMark mark;
    if (!receiveQueue_.IsOpen() || !receiveQueue_.TryLock(kRingMarkWaitMs)) return mark;
    // The pass counts what it pops under this mutex: the two agree.
    mark.entries = entriesPopped_.load(std::memory_order_relaxed) + receiveQueue_.EntryCount();
    mark.known = true;
    receiveQueue_.Unlock();
    // The lane counts apart, in the order of its reservations, which the pass takes in turn.
    mark.laneEntries = ownLane_.IsOpen() ? ownLane_.EntriesEverReserved() : 0;
    return mark;
}

void Router::TellEndedPeersDue() {
    VEKIPC_ASSERT_HELD(peerTableLock_);
    uint64_t ringDelivered = entriesDelivered_.load(std::memory_order_seq_cst);
    uint64_t laneDelivered = laneDelivered_.load(std::memory_order_seq_cst);
    uint64_t resets = ringResets_.load(std::memory_order_relaxed);
    // Oldest first: the first that is not due yet is followed by none that is.
    while (!endedPeers_.empty()) {
        const EndedPeer& oldest = endedPeers_.front();
        bool delivered = ringDelivered >= oldest.toldAfter && laneDelivered >= oldest.laneToldAfter;
        if (!delivered && resets == oldest.resetsAt) break;
        NotifyChannels(oldest.name, oldest.channels, oldest.life);
        endedPeers_.pop_front();
        NoteOldestEnded();
    }
}

bool Router::HeardFromEndedPeer(std::string_view sender, uint16_t channelId, uint64_t entry, bool fromLane) {
    VEKIPC_ASSERT_HELD(peerTableLock_);
    for (EndedPeer& ended : endedPeers_) {
        if (ended.name != sender || entry > (fromLane ? ended.laneToldAfter : ended.toldAfter)) continue;
        if (host_.FindChannel(channelId) != nullptr) ended.channels.Insert(channelId);
        return true;
    }
    return false;
}

void Router::BindRequests(uint64_t life, const Packets& packets, size_t first, size_t end) {
    VEKIPC_ASSERT_HELD(sendLane_);
    bool anyRequest = false;
    for (size_t i = first; i < end && !anyRequest; ++i) anyRequest = packets[i]->type == VEKIPC_REQUEST;
    if (!anyRequest) return;
    kernel::CriticalSectionLock table(host_.ChannelTableLock());
    for (size_t i = first; i < end; ++i) {
        const SharePacket& packet = *packets[i];
        if (packet.type != VEKIPC_REQUEST) continue;
        if (Channel* channel = host_.FindChannel(packet.channelId))
            channel->BindRequest(packet.sequence, packet.targetName, life);
    }
}

void Router::NotifyChannels(std::string_view peerName, const ChannelSet& channelIds, uint64_t endedLife,
                            NoticeKind kind) {
    // A peer that no channel talked with (a first packet's target found not running) is dropped
    // without the channel table: the process exit drops such targets too.
    if (channelIds.Empty()) return;
    kernel::CriticalSectionLock table(host_.ChannelTableLock());
    channelIds.ForEach([&](uint16_t id) {
        if (Channel* channel = host_.FindChannel(id)) PostDisconnectNotice(channel, peerName, id, endedLife, kind);
    });
}

void Router::PostDisconnectNotice(Channel* channel, std::string_view peerName, uint16_t channelId, uint64_t endedLife,
                                  NoticeKind kind) {
    VEKIPC_ASSERT_HELD(host_.ChannelTableLock());
    DisconnectNotice notice{};
    // The strncpy rule: NUL-padded, no NUL for a name of 32 characters.
    std::memcpy(notice.peerName, peerName.data(),
                peerName.size() < VEKIPC_MAX_NAME ? peerName.size() : VEKIPC_MAX_NAME);
    notice.channelId = channelId;
    // The requests that went to the life that ended end with it, whatever runs under the name now
    // (for a channel the peer has not opened: the requests sent on it to that life).
    channel->AppendDisconnect(notice, endedLife, kind != NoticeKind::kPeerGone);
    // Under the channel-table lock, as every post is.
    vekipc::counters::Add(vekipc::counters::OfChannel(channelId).noticesPosted, 1);
}
