/*
 * Builds packet records, gives them payload blocks and recycles them through the packet pool. Each
 * record can own one block, and its packet's payload either points at that block, holds a foreign
 * array, or is null. FreshRecord supplies the record for each constructor here, and SettlePayload
 * sorts out block ownership before a payload is replaced or the record released. The name and
 * header helpers then stamp the fixed-size fields.
 */
#include "transport/share_packet.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "transport/kernel/kernel_services.h"
#include "transport/packet_pool.h"

namespace {

// Releases a payload that is not the record's own block, as an array block like any payload,
// and forgets an own block that left the record. Afterwards payload is ownBlock or null.
void SettlePayload(PacketRecord* record) {
    void* payload = record->packet.payload;
    if (payload == record->ownBlock) return;
    delete[] static_cast<uint8_t*>(payload);
    record->packet.payload = nullptr;
    // A hidden block is still the record's although payload never pointed at it, so it is kept.
    // Otherwise a payload that differs from ownBlock means that someone took the block away, and
    // keeping the pointer would free it twice.
    if (record->blockHidden) return;
    record->ownBlock = nullptr;
    record->ownCapacity = 0;
}

// A record all zero with tag 1, whose own block has the capacity a payload of length bytes gets.
PacketRecord* FreshRecord(uint32_t length) {
    uint32_t capacity = PacketPool::BlockCapacity(length);
    PacketRecord* record = ThePacketPool().Take(capacity);
    if (record == nullptr) {
        record = new PacketRecord{};
        if (capacity != 0) record->ownBlock = new uint8_t[capacity];
        record->ownCapacity = capacity;
    }
    // Clears only the packet part: ownBlock lies outside it and survives, with payload null until
    // a caller exposes the block.
    record->packet = SharePacket{};
    record->packet.tag = 1;
    record->heldCounted = false;
    record->inRing = false;
    record->absentMark = 0;
    return record;
}

}  // namespace

SharePacket* NewSharePacket(uint32_t payloadLength) {
    PacketRecord* record = FreshRecord(payloadLength);
    record->blockHidden = false;
    record->packet.payload = record->ownBlock;
    record->packet.payloadLength = payloadLength;
    return &record->packet;
}

SharePacket* CopySharePacket(const SharePacket& packet) {
    // A null payload counts as length 0, whatever payloadLength says.
    uint32_t payloadLength = packet.payload != nullptr ? packet.payloadLength : 0;
    SharePacket* copy = NewSharePacket(payloadLength);
    // Stops short of the payload pointer, so the copy keeps its own block and never shares the
    // source's.
    std::memcpy(copy, &packet, kPacketWireHeaderSize);
    if (payloadLength > 0) std::memcpy(copy->payload, packet.payload, payloadLength);
    copy->payloadLength = payloadLength;
    return copy;
}

SharePacket* NewSharePacketForPop(uint32_t expectedLength) {
    PacketRecord* record = FreshRecord(expectedLength);
    record->blockHidden = record->ownBlock != nullptr;
    return &record->packet;
}

void ReleaseSharePacket(SharePacket* packet) {
    if (packet == nullptr) return;
    PacketRecord* record = RecordOf(packet);
    SettlePayload(record);
    record->blockHidden = false;
    // Once the pool accepts the record it must not be touched here; if refused, block and record
    // are freed.
    if (ThePacketPool().Give(record)) return;
    delete[] record->ownBlock;
    delete record;
}

void ReservePayload(SharePacket* packet, uint32_t length) {
    PacketRecord* record = RecordOf(packet);
    SettlePayload(record);
    // With a capacity of 256, length 100 reuses the block and 300 replaces it; old contents are
    // not carried over. Length 0 drops the block, leaving payload null.
    if (length == 0 || record->ownCapacity < length) {
        delete[] record->ownBlock;
        record->ownCapacity = PacketPool::BlockCapacity(length);
        record->ownBlock = length != 0 ? new uint8_t[record->ownCapacity] : nullptr;
    }
    record->blockHidden = false;
    packet->payload = record->ownBlock;
    packet->payloadLength = length;
}

void DrainPacketRecords() { ThePacketPool().Drain(); }

void CopyNameField(char (&field)[VEKIPC_MAX_NAME], const char* name) {
    // The strncpy rule: NUL-padded, and no NUL at all for a name of 32 characters.
    size_t length = strnlen(name, VEKIPC_MAX_NAME);
    std::memcpy(field, name, length);
    std::memset(field + length, 0, VEKIPC_MAX_NAME - length);
}

std::string NameFromField(const char (&field)[VEKIPC_MAX_NAME]) {
    size_t length = 0;
    while (length < VEKIPC_MAX_NAME && field[length] != '\0') ++length;
    return std::string(field, length);
}

bool SameNameField(const char (&a)[VEKIPC_MAX_NAME], const char (&b)[VEKIPC_MAX_NAME]) {
    // The lengths are bounded because a full field has no NUL.
    return vekipc::kernel::SameObjectName(a, strnlen(a, VEKIPC_MAX_NAME), b, strnlen(b, VEKIPC_MAX_NAME));
}

void FillPacketHeader(SharePacket* packet, uint16_t channelId, const char* target, const char* sender,
                      uint32_t sequence) {
    CopyNameField(packet->targetName, target);
    // A null sender leaves the field as it was, which is zero only in a record not stamped before.
    if (sender != nullptr) CopyNameField(packet->senderName, sender);
    packet->channelId = channelId;
    packet->sequence = sequence;
}

void AttachPayload(SharePacket* packet, const void* data, int length) {
    if (data == nullptr || length <= 0) return;
    // This may free the current payload, so data must not point into it.
    ReservePayload(packet, static_cast<uint32_t>(length));
    std::memcpy(packet->payload, data, static_cast<uint32_t>(length));
}
