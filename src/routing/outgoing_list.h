// Packets that channel sends handed to the endpoint and the send thread has not taken yet. Any
// thread appends with one compare-and-swap and no lock: a flow of sends would otherwise meet
// the send thread on a lock for every packet. The records are chained newest first through
// their link, and taking them all reverses the chain into the order in which they were
// appended. The list owns the packets on it.
#pragma once

#include <atomic>
#include <vector>

#include "transport/packet_pool.h"
#include "vekIPC.h"

class OutgoingList {
public:
    OutgoingList() = default;
    ~OutgoingList() { ReleaseAll(); }
    OutgoingList(const OutgoingList&) = delete;
    OutgoingList& operator=(const OutgoingList&) = delete;

    // Appends a record the library made; true when the list was empty, so that the caller
    // wakes the send thread: a pass that has not taken the list yet takes this packet too.
    bool Append(SharePacket* packet);
    // Appends every packet, oldest first, to taken.
    void TakeAll(std::vector<SharePacket*>& taken);
    // Takes every packet, chained oldest first through their links, without allocating: for the
    // process exit, where the heap may be held by a thread that was ended.
    PacketRecord* TakeChain();
    // Releases every packet unsent.
    void ReleaseAll();
    bool Empty() const { return newest_.load(std::memory_order_acquire) == nullptr; }

private:
    std::atomic<PacketRecord*> newest_{nullptr};
};
