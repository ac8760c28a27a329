// The receive side of routing: the pass that empties the endpoint's own ring into its channels.
#include <cstring>

#include "channel/channel.h"
#include "routing/router.h"
#include "transport/endpoint_counters.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

namespace {

// Entries popped under one hold of the queue's mutex: some microseconds of copying, short
// enough that writers are not kept from the ring for long, long enough that a reader who must
// win the mutex against many writers each time is not left behind them (eight writers took a
// fifth less with 32). The first entry of a pass goes out alone, so that a lone packet reaches
// its channel without waiting for a batch.
constexpr size_t kPopBatch = 128;

}  // namespace

// lockWaitMs bounds the wait for the queue's mutex, so that a writer stopped inside it keeps
// neither a stop nor a host leader's own wait waiting. The fast lane, when there is one, is
// served beside the ring, a batch of each in turn: our writers send through one or the other,
// never both, so that their order needs no order between the two.
ReceiveOutcome Router::ReceivePass(uint32_t lockWaitMs) {
    // A host thread leads only from a wait that holds none of these (see the lock order).
    VEKIPC_ASSERT_NOT_HELD(host_.ChannelTableLock());
    VEKIPC_ASSERT_NOT_HELD(peerTableLock_);
    SharePacket* popped[kPopBatch];
    size_t batch = 1;
    uint32_t total = 0;
    bool laneOpen = ownLane_.IsOpen();
    bool ringDone = false;
    bool laneDone = !laneOpen;
    lastPassPopped_.store(0, std::memory_order_relaxed);
    // Mostly the next entry lies where the last pass left off, as long as the last one was.
    receiveQueue_.PrefetchForPop(receiveSizeHint_);
    for (;;) {
        // A host that does not take its packets: what it has not taken stays in the ring, so
        // that the senders feel it, rather than in this process's memory.
        if (Channel::InboundBytes() >= Channel::kInboundBound) return ReceiveOutcome::kHostBehind;
        // After a batch, a ring that reads empty is left without a second look under its mutex
        // (two kernel calls, server trips under Wine): an entry pushed later is announced by a
        // release of the ring's semaphore, which brings another pass. A flow is popped on: a pass
        // that goes on costs less than a wake-up. Beside a lane, whose wake-ups come through the
        // same semaphore, the ring is looked at that way from the first: a wake-up for the ring
        // follows its push, which this then reads.
        if (!ringDone && (total != 0 || laneOpen) && receiveQueue_.EntryCount() == 0) ringDone = true;
        if (!ringDone) {
            size_t count = 0;
            bool damaged = false;
            if (!PopBatch(lockWaitMs, batch, popped, &count, &damaged)) return ReceiveOutcome::kMutexKept;
            if (count == 0) {
                ringDone = !damaged;
            } else {
                total += static_cast<uint32_t>(count);
                lastPassPopped_.store(total, std::memory_order_relaxed);
                uint64_t delivered = entriesDelivered_.load(std::memory_order_relaxed);
                DeliverBatch(popped, count, EntryNumbers{false, delivered + 1, nullptr});
            }
        }
        if (!laneDone) laneDone = !PassOverLane(batch, &total);
        if (ringDone && laneDone) return ReceiveOutcome::kDrained;
        batch = kPopBatch;
    }
}

void Router::DeliverBatch(SharePacket* const* popped, size_t count, EntryNumbers entries) {
    // Senders are recorded before their packets reach the host, so that whatever the host does
    // on a packet (a kill of its sender included) comes after the sender's entry.
    RecordSenders(popped, count, entries);
    DeliverRuns(popped, count);
    // Peers that ended while these were in the ring are told after them (see EndedPeer), by the
    // send thread, so that many notices do not hold up the ring. The mark is looked at after the
    // delivery is, as the end looks the other way round.
    if (entries.fromLane)
        laneDelivered_.store(ownLane_.EntriesTaken(), std::memory_order_seq_cst);
    else
        entriesDelivered_.store(entriesDelivered_.load(std::memory_order_relaxed) + count, std::memory_order_seq_cst);
    WakeForEndedPeerDue();
}

void Router::WakeForEndedPeerDue() {
    uint64_t ringMark = oldestEndedMark_.load(std::memory_order_seq_cst);
    if (ringMark == kNoEndedPeer) return;
    if (entriesDelivered_.load(std::memory_order_seq_cst) >= ringMark &&
        laneDelivered_.load(std::memory_order_seq_cst) >= oldestEndedLaneMark_.load(std::memory_order_seq_cst))
        sendSemaphore_.Release();
}

bool Router::PassOverLane(size_t batch, uint32_t* total) {
    SharePacket* popped[kPopBatch];
    uint64_t numbers[kPopBatch];
    while (receiveSpare_.size() < kPopBatch) receiveSpare_.push_back(NewSharePacketForPop(receiveSizeHint_));
    if (batch == 1) {
        // A pass's first look, as at the ring: what the lane holds counts as the ring's fill.
        vekipc::counters::EndpointFigures& figures = vekipc::counters::OfEndpoint();
        uint64_t held = ownLane_.EntriesEverReserved() - ownLane_.EntriesTaken();
        vekipc::counters::Set(figures.ringEntries, held);
        vekipc::counters::Raise(figures.ringHighWater, held);
    }
    size_t count = 0;
    uint32_t skipped = 0;
    FastLane::Next next = FastLane::Next::kPopped;
    while (count < batch) {
        SharePacket* fresh = receiveSpare_[receiveSpare_.size() - 1 - count];
        next = ownLane_.Pop(*fresh, &skipped);
        if (next != FastLane::Next::kPopped) break;
        numbers[count] = ownLane_.EntriesTaken();
        popped[count++] = fresh;
        receiveSizeHint_ = fresh->payloadLength;
    }
    ownLane_.FreePopped();
    receiveSpare_.resize(receiveSpare_.size() - count);
    // A damaged lane is withdrawn with what it held, as a damaged ring is emptied: the peers that
    // ended with entries in it are told now.
    if (next == FastLane::Next::kDamaged) ringResets_.fetch_add(1, std::memory_order_relaxed);
    if (count == 0 && skipped == 0) return false;
    *total += static_cast<uint32_t>(count);
    lastPassPopped_.store(*total, std::memory_order_relaxed);
    DeliverBatch(popped, count, EntryNumbers{true, 0, numbers});
    return next == FastLane::Next::kPopped;
}

bool Router::PopBatch(uint32_t lockWaitMs, size_t batch, SharePacket** popped, size_t* count, bool* damaged) {
    // Records are made before the mutex is taken, with a block of the size last received,
    // which a flow mostly keeps; those a batch leaves unused wait for the next one.
    while (receiveSpare_.size() < kPopBatch) receiveSpare_.push_back(NewSharePacketForPop(receiveSizeHint_));
    if (!receiveQueue_.TryLock(lockWaitMs)) return false;
    if (batch == 1) {
        // A pass's first look: the ring's fill, by the one thread that runs passes.
        vekipc::counters::EndpointFigures& figures = vekipc::counters::OfEndpoint();
        uint32_t entries = receiveQueue_.EntryCount();
        vekipc::counters::Set(figures.ringEntries, entries);
        vekipc::counters::Raise(figures.ringHighWater, entries);
    }
    while (*count < batch && receiveQueue_.EntryCount() != 0) {
        SharePacket* fresh = receiveSpare_[receiveSpare_.size() - 1 - *count];
        // Entries counted but none readable: the ring is damaged, and asking again would
        // spin. Emptying it drops what it held and lets every later push through.
        if (!receiveQueue_.Pop(*fresh)) {
            receiveQueue_.Reset();
            ringResets_.fetch_add(1, std::memory_order_relaxed);
            *damaged = true;
            break;
        }
        popped[(*count)++] = fresh;
        receiveSizeHint_ = fresh->payloadLength;
    }
    // Under the mutex, so that the end of a peer reads it together with the ring's count.
    entriesPopped_.store(entriesPopped_.load(std::memory_order_relaxed) + *count, std::memory_order_relaxed);
    receiveQueue_.Unlock();
    receiveSpare_.resize(receiveSpare_.size() - *count);
    return true;
}

void Router::DeliverRuns(SharePacket* const* popped, size_t count) {
    kernel::CriticalSectionLock table(host_.ChannelTableLock());
    // Packets for one channel mostly come in runs: each run is handed over at once.
    for (size_t first = 0; first < count;) {
        uint16_t channelId = popped[first]->channelId;
        size_t end = first + 1;
        while (end < count && popped[end]->channelId == channelId) ++end;
        if (Channel* channel = host_.FindChannel(channelId)) {
            channel->Deliver(popped + first, end - first);
        } else {
            for (size_t i = first; i < end; ++i) ReleaseSharePacket(popped[i]);
        }
        first = end;
    }
}

bool Router::KnownRecorded(const SharePacket& packet) const {
    return packet.channelId == recordedChannel_ && recordedChannel_ != 0 &&
           std::memcmp(packet.senderName, recordedSender_, VEKIPC_MAX_NAME) == 0 &&
           peerRemovals_.load(std::memory_order_acquire) == recordedAtRemovals_;
}

void Router::RememberRecorded(const SharePacket& packet) {
    VEKIPC_ASSERT_HELD(peerTableLock_);
    std::memcpy(recordedSender_, packet.senderName, VEKIPC_MAX_NAME);
    recordedChannel_ = packet.channelId;
    recordedAtRemovals_ = peerRemovals_.load(std::memory_order_relaxed);
}

void Router::RecordSenders(SharePacket* const* packets, size_t count, EntryNumbers entries) {
    VEKIPC_ASSERT_NOT_HELD(host_.ChannelTableLock());
    // A conversation's answer comes from the sender recorded last time: no lock, no lookup. A
    // removal racing this look is one that came just after the recording, as it could anyway.
    size_t unknown = 0;
    while (unknown < count && KnownRecorded(*packets[unknown])) ++unknown;
    if (unknown == count) return;
    kernel::CriticalSectionLock peers(peerTableLock_);
    char previous[VEKIPC_MAX_NAME + 1] = {};
    uint16_t previousChannel = 0;
    PeerEntry* entry = nullptr;  // previous's, or null while it has none
    for (size_t i = 0; i < count; ++i) {
        char sender[VEKIPC_MAX_NAME + 1];
        std::memcpy(sender, packets[i]->senderName, VEKIPC_MAX_NAME);
        sender[VEKIPC_MAX_NAME] = '\0';
        uint16_t channelId = packets[i]->channelId;
        // A burst mostly comes from one sender on one channel: look it up once.
        bool sameSender = previousChannel != 0 && std::strcmp(previous, sender) == 0;
        if (sameSender && channelId == previousChannel) continue;
        std::string_view senderName(sender, std::strlen(sender));
        if (!sameSender) {
            auto found = peers_.find(senderName);
            entry = found != peers_.end() ? &found->second : nullptr;
            std::memcpy(previous, sender, sizeof sender);
        }
        previousChannel = channelId;
        // Every channel that heard from the sender is told of its end, also where the entry was
        // made by a send or by a packet on another channel. A channel seen before costs nothing
        // more; a new one is recorded only when it takes the packet (the channel-table lock
        // nests inside).
        if (entry != nullptr && entry->channels.Contains(channelId)) {
            RememberRecorded(*packets[i]);
            continue;
        }
        // Sent before its life ended, whose notice waits for it: it tells whom to tell.
        if (entry == nullptr && oldestEndedMark_.load(std::memory_order_relaxed) != kNoEndedPeer &&
            HeardFromEndedPeer(senderName, channelId, entries.Of(i), entries.fromLane)) {
            previousChannel = 0;  // each packet of it is looked at, not taken as recorded
            continue;
        }
        if (host_.FindChannel(channelId) == nullptr) continue;
        if (entry == nullptr) {
            entry = &peers_.try_emplace(std::string(senderName)).first->second;
            entry->life = DrawLife();
            vekipc::counters::Set(vekipc::counters::OfEndpoint().peersKnown, peers_.size());
            // The sender's life as it is now, so that the sweep tells its death from a restart.
            // Asked rarely, by name: no descriptor for a peer that only sends to us. A sender gone
            // already gets no watch, and the next sweep tells its channel.
            entry->liveness.Watch(sender, false);
        }
        entry->channels.Insert(channelId);
        RememberRecorded(*packets[i]);
    }
}

void Router::ReleaseReceiveSpare() {
    for (SharePacket* packet : receiveSpare_) ReleaseSharePacket(packet);
    receiveSpare_.clear();
}
