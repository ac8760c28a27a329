/*
 * Collects packets from sending threads without a lock, as a stack linked through the packets' own
 * records. A taker swaps out the whole chain at once, so no single record is ever popped against a
 * racing push. The chain runs newest first, and both ways of taking it for sending restore the
 * order of arrival.
 */
#include "routing/outgoing_list.h"

#include "routing/held_bytes.h"
#include "transport/share_packet.h"

namespace {

uint64_t UncountedBytes(const PacketRecord* record) {
    return record->heldCounted ? 0 : HeldBytes::EntryBytes(record->packet);
}

}  // namespace

bool OutgoingList::Append(SharePacket* packet) {
    PacketRecord* record = RecordOf(packet);
    // Added before the packet is linked: a taker could otherwise subtract the bytes first and wrap
    // the unsigned count.
    if (uint64_t bytes = UncountedBytes(record)) TheHeldBytes().QueueUncounted(bytes);
    PacketRecord* newest = newest_.load(std::memory_order_relaxed);
    do {
        record->next = newest;
    } while (!newest_.compare_exchange_weak(newest, record, std::memory_order_release, std::memory_order_relaxed));
    // A failed exchange reloads newest, so this tells whether the list was empty at the push that
    // succeeded.
    return newest == nullptr;
}

void OutgoingList::TakeAll(std::vector<SharePacket*>& taken) {
    PacketRecord* chain = newest_.exchange(nullptr, std::memory_order_acquire);
    size_t count = 0;
    uint64_t uncounted = 0;
    for (PacketRecord* record = chain; record != nullptr; record = record->next) {
        ++count;
        uncounted += UncountedBytes(record);
    }
    TheHeldBytes().UnqueueUncounted(uncounted);
    size_t at = taken.size() + count;
    taken.resize(at);
    // Filled from the back: with 2 packets in taken and A, B, C appended, C goes to 4, B to 3 and
    // A to 2.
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
    uint64_t uncounted = 0;
    for (PacketRecord* record = chain; record != nullptr; record = record->next) uncounted += UncountedBytes(record);
    if (chain != nullptr) TheHeldBytes().UnqueueUncounted(uncounted);
    while (chain != nullptr) {
        PacketRecord* next = chain->next;
        ReleaseAcceptedPacket(&chain->packet);
        chain = next;
    }
}
