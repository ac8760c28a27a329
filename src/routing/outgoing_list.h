// Packets that channel sends handed to the endpoint and the send thread has not taken yet, in
// the order they were enqueued. Guarded by the endpoint's outgoing-list lock; the list owns the
// packets on it.
#pragma once

#include <cstdint>
#include <vector>

#include "vekIPC.h"

class OutgoingList {
public:
    OutgoingList() = default;
    ~OutgoingList() { ReleaseAll(); }
    OutgoingList(const OutgoingList&) = delete;
    OutgoingList& operator=(const OutgoingList&) = delete;

    bool Empty() const { return packets_.empty(); }
    void Append(SharePacket* packet) { packets_.push_back(packet); }
    // Moves every packet to taken, which must be empty; the two vectors trade storage, so a
    // steady flow allocates nothing.
    void TakeAll(std::vector<SharePacket*>& taken) { packets_.swap(taken); }
    // Releases every packet unsent.
    void ReleaseAll();

private:
    std::vector<SharePacket*> packets_;
};
