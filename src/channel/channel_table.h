// The 64 channel slots of the endpoint. Slot k holds the channel whose id is k + 1, the same
// number that packets carry on the wire. The table refers to channels; their hosts own them.
// Every slot is read and written under the endpoint's channel-table lock.
#pragma once

#include <array>
#include <cstdint>

#include "vekIPC.h"

class ChannelTable {
public:
    static constexpr uint16_t kSlotCount = VEKIPC_MAX_CHANNELS;

    static bool IsValidId(uint16_t id) { return id >= 1 && id <= kSlotCount; }

    Channel* At(uint16_t id) const { return slots_[id - 1]; }
    void Set(uint16_t id, Channel* channel) { slots_[id - 1] = channel; }
    // Lowest id whose slot is empty, or 0 when all are taken.
    uint16_t LowestFreeId() const {
        for (uint16_t id = 1; id <= kSlotCount; ++id)
            if (At(id) == nullptr) return id;
        return 0;
    }
    bool Empty() const { return LowestOccupiedId() == 0; }
    uint16_t LowestOccupiedId() const {
        for (uint16_t id = 1; id <= kSlotCount; ++id)
            if (At(id) != nullptr) return id;
        return 0;
    }

private:
    std::array<Channel*, kSlotCount> slots_{};
};
