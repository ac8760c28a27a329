#include "routing/peer_table.h"

#include "routing/held_bytes.h"
#include "transport/endpoint_counters.h"
#include "transport/share_packet.h"

void OpenQueueOrder::Touch(PeerEntry& entry) {
    if (entry.openOrder == this) {
        order_.splice(order_.end(), order_, entry.openAt);
        return;
    }
    entry.openOrder = this;
    entry.openAt = order_.insert(order_.end(), &entry);
    vekipc::counters::Set(vekipc::counters::OfEndpoint().queuesOpen, order_.size());
}

void OpenQueueOrder::Forget(PeerEntry& entry) {
    if (entry.openOrder != this) return;
    order_.erase(entry.openAt);
    entry.openOrder = nullptr;
    vekipc::counters::Set(vekipc::counters::OfEndpoint().queuesOpen, order_.size());
}

PeerEntry* OpenQueueOrder::Idlest() const {
    // Entries with held packets are few and in use: passed over.
    for (PeerEntry* entry : order_)
        if (entry->backlog.empty()) return entry;
    // Every open queue has a backlog, or none is open: there is nothing to close.
    return nullptr;
}

void OpenQueueOrder::MakeRoomForOne() {
    while (order_.size() >= kMostOpenQueues) {
        PeerEntry* idlest = Idlest();
        if (idlest == nullptr) return;
        idlest->ReleaseQueue();  // forgets it here; the entry opens it again on demand
    }
}

PeerEntry::~PeerEntry() {
    ReleaseQueue();
    ReleaseBacklog();
}

void PeerEntry::ReleaseQueue() {
    if (openOrder != nullptr) openOrder->Forget(*this);
    // An idle peer keeps no descriptor: its watch asks by name until the queue opens again.
    liveness.LetGoOfDescriptor();
    openChannels.Forget();
    loopWake.Forget();
    if (queue == nullptr) return;
    queue->Close();
    delete queue;
    queue = nullptr;
}

void PeerEntry::ReleaseBacklog() {
    if (backlog.empty()) return;
    // Copied, because the packets that contain the name are released before the count is given
    // back.
    std::string target = NameFromField(backlog.front()->targetName);
    uint64_t counted = 0;
    for (SharePacket* packet : backlog) {
        counted += UncountHeld(packet);
        ReleaseSharePacket(packet);
    }
    backlog.clear();
    TheHeldBytes().Unhold(target, counted);
}

SharePacketQueue* OpenPeerQueue(std::string_view peerName) {
    auto* queue = new SharePacketQueue;
    std::string queueName(peerName);
    queueName += kRecvQueueSuffix;
    if (queue->Open(queueName.c_str())) {
        // Opened with the queue and for as long: every push to the peer takes one path.
        queue->AttachLane(peerName);
        return queue;
    }
    delete queue;
    return nullptr;
}
