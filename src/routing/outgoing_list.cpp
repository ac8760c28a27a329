#include "routing/outgoing_list.h"

#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

void OutgoingList::ReleaseAll() {
    for (SharePacket* packet : packets_) ReleaseSharePacket(packet);
    packets_.clear();
}

PacketRecycler::~PacketRecycler() {
    for (Shelf& shelf : shelves_)
        for (SharePacket* packet : shelf.packets) ReleaseSharePacket(packet);
}

SharePacket* PacketRecycler::Take(uint32_t length) {
    SharePacket* packet = nullptr;
    {
        kernel::CriticalSectionLock lock(lock_);
        for (Shelf& shelf : shelves_) {
            if (shelf.length != length || shelf.packets.empty()) continue;
            packet = shelf.packets.back();
            shelf.packets.pop_back();
            shelf.lastUse = ++uses_;
            break;
        }
    }
    if (packet == nullptr) {
        packet = NewSharePacket();
        if (length > 0) packet->payload = new uint8_t[length];
        packet->payloadLength = length;
        return packet;
    }
    void* block = packet->payload;
    *packet = SharePacket{};
    packet->tag = 1;
    packet->payload = block;
    packet->payloadLength = length;
    return packet;
}

void PacketRecycler::Give(SharePacket* const* packets, size_t count) {
    std::vector<SharePacket*> released;
    {
        kernel::CriticalSectionLock lock(lock_);
        for (size_t i = 0; i < count; ++i) {
            SharePacket* packet = packets[i];
            uint32_t length = packet->payload != nullptr ? packet->payloadLength : 0;
            // A block whose size is not told by its length cannot be handed out again.
            if ((packet->payload == nullptr) != (packet->payloadLength == 0)) {
                released.push_back(packet);
                continue;
            }
            Shelf* chosen = nullptr;
            for (Shelf& shelf : shelves_)
                if (shelf.length == length) {
                    chosen = &shelf;
                    break;
                }
            if (chosen == nullptr) {
                // The shelf used least lately makes room for this size.
                chosen = &shelves_[0];
                for (Shelf& shelf : shelves_)
                    if (shelf.lastUse < chosen->lastUse) chosen = &shelf;
                released.insert(released.end(), chosen->packets.begin(), chosen->packets.end());
                chosen->packets.clear();
                chosen->length = length;
            }
            chosen->lastUse = ++uses_;
            bool room = chosen->packets.size() < kShelfPackets &&
                        uint64_t{length} * (chosen->packets.size() + 1) <= kShelfBytes;
            if (room) {
                chosen->packets.push_back(packet);
            } else {
                released.push_back(packet);
            }
        }
    }
    for (SharePacket* packet : released) ReleaseSharePacket(packet);
}
