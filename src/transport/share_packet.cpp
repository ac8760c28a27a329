#include "transport/share_packet.h"

#include <cstring>

SharePacket* NewSharePacket() {
    auto* packet = new SharePacket{};
    packet->tag = 1;
    return packet;
}

void ReleaseSharePacket(SharePacket* packet) {
    if (packet == nullptr) return;
    delete[] static_cast<uint8_t*>(packet->payload);
    delete packet;
}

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

void FillPacketHeader(SharePacket* packet, uint16_t channelId, const char* target, const char* sender,
                      uint32_t sequence) {
    CopyNameField(packet->targetName, target);
    if (sender != nullptr) CopyNameField(packet->senderName, sender);
    packet->channelId = channelId;
    packet->sequence = sequence;
}

void AttachPayload(SharePacket* packet, const void* data, int length) {
    if (data == nullptr || length <= 0) return;
    auto* block = new uint8_t[static_cast<uint32_t>(length)];
    std::memcpy(block, data, static_cast<uint32_t>(length));
    packet->payloadLength = static_cast<uint32_t>(length);
    packet->payload = block;
}
