#include "routing/peer_table.h"

#include "transport/share_packet.h"

PeerEntry::~PeerEntry() {
    ReleaseQueue();
    ReleaseBacklog();
}

void PeerEntry::ReleaseQueue() {
    if (queue == nullptr) return;
    queue->Close();
    delete queue;
    queue = nullptr;
}

void PeerEntry::ReleaseBacklog() {
    for (SharePacket* packet : backlog) ReleaseSharePacket(packet);
    backlog.clear();
}

SharePacketQueue* OpenPeerQueue(std::string_view peerName) {
    auto* queue = new SharePacketQueue;
    std::string queueName(peerName);
    queueName += kRecvQueueSuffix;
    if (queue->Open(queueName.c_str())) return queue;
    delete queue;
    return nullptr;
}
