#include "routing/outgoing_list.h"

#include "routing/held_bytes.h"
#include "transport/share_packet.h"

bool OutgoingList::Append(SharePacket* packet) {
    PacketRecord* record = RecordOf(packet);
    PacketRecord* newest = newest_.load(std::memory_order_relaxed);
    do {
        record->next = newest;
    } while (!newest_.compare_exchange_weak(newest, record, std::memory_order_release, std::memory_order_relaxed));
    return newest == nullptr;
}

void OutgoingList::TakeAll(std::vector<SharePacket*>& taken) {
    PacketRecord* chain = newest_.exchange(nullptr, std::memory_order_acquire);
    size_t count = 0;
    for (PacketRecord* record = chain; record != nullptr; record = record->next) ++count;
    size_t at = taken.size() + count;
    taken.resize(at);
    for (PacketRecord* record = chain; record != nullptr; record = record->next) taken[--at] = &record->packet;
}

PacketRecord* OutgoingList::TakeChain() {
    PacketRecord* newest = newest_.exchange(nullptr, std::memory_order_acquire);
    PacketRecord* oldest = nullptr;
    while (newest != nullptr) {
        PacketRecord* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    return oldest;
}

void OutgoingList::ReleaseAll() {
    PacketRecord* chain = newest_.exchange(nullptr, std::memory_order_acquire);
    while (chain != nullptr) {
        PacketRecord* next = chain->next;
        ReleaseAcceptedPacket(&chain->packet);
        chain = next;
    }
}
