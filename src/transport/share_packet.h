// The packet record and the helpers that make, stamp and release it.
#pragma once

#include <cstdint>
#include <string>

#include "vekIPC.h"

// Bytes of a record that cross processes unchanged: tag through sequence.
constexpr uint32_t kPacketWireHeaderSize = 76;

// A fresh record: all zero, tag 1.
SharePacket* NewSharePacket();

// Releases the payload (when there is one), then the record. Null does nothing.
void ReleaseSharePacket(SharePacket* packet);

// Copies name into a 32-byte name field: NUL-padded, no NUL when it has 32 characters.
void CopyNameField(char (&field)[VEKIPC_MAX_NAME], const char* name);

// The name held in a 32-byte field: at most 32 characters, up to the first NUL.
std::string NameFromField(const char (&field)[VEKIPC_MAX_NAME]);

// Stamps target, sender (a null sender leaves the field zero), channel id and sequence.
void FillPacketHeader(SharePacket* packet, uint16_t channelId, const char* target, const char* sender,
                      uint32_t sequence);

// Attaches a private copy of the host's bytes when data is non-null and length is above 0.
void AttachPayload(SharePacket* packet, const void* data, int length);
