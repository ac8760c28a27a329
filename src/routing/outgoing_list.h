// Packets that channel sends handed to the endpoint and the send thread has not taken yet, in
// the order they were enqueued. Guarded by the endpoint's outgoing-list lock; the list owns the
// packets on it.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/kernel/kernel_services.h"
#include "vekIPC.h"

class OutgoingList {
public:
    OutgoingList() = default;
    ~OutgoingList() { ReleaseAll(); }
    OutgoingList(const OutgoingList&) = delete;
    OutgoingList& operator=(const OutgoingList&) = delete;

    void Append(SharePacket* packet) { packets_.push_back(packet); }
    // Moves every packet to taken, which must be empty; the two vectors trade storage, so a
    // steady flow allocates nothing.
    void TakeAll(std::vector<SharePacket*>& taken) { packets_.swap(taken); }
    // Releases every packet unsent.
    void ReleaseAll();

private:
    std::vector<SharePacket*> packets_;
};

// Records of sent packets, with their payload blocks, kept for the next sends of the same size:
// otherwise the sending thread's allocation and the send thread's release of every packet meet
// in the allocator's lock, and a large burst keeps touching fresh pages. A packet comes back
// whole (record and block of exactly payloadLength bytes, as the sends make them); shelves are
// bounded and anything beyond them is released. Has its own leaf lock.
class PacketRecycler {
public:
    PacketRecycler() = default;
    ~PacketRecycler();
    PacketRecycler(const PacketRecycler&) = delete;
    PacketRecycler& operator=(const PacketRecycler&) = delete;

    // A record as NewSharePacket makes it, with a payload block of length bytes (none for 0)
    // whose contents are the caller's to write.
    SharePacket* Take(uint32_t length);
    // Takes the packets over: kept for later, or released.
    void Give(SharePacket* const* packets, size_t count);

private:
    struct Shelf {
        uint32_t length = 0;
        uint32_t lastUse = 0;
        std::vector<SharePacket*> packets;
    };
    static constexpr size_t kShelves = 4;
    static constexpr size_t kShelfPackets = 512;
    static constexpr uint64_t kShelfBytes = uint64_t{4} << 20;

    vekipc::kernel::CriticalSection lock_;
    Shelf shelves_[kShelves];  // lock_
    uint32_t uses_ = 0;        // lock_
};
