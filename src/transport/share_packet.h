// The packet record and the helpers that make, stamp and release it.
#pragma once

#include <cstdint>
#include <string>

#include "vekIPC.h"

// Bytes of a record that cross processes unchanged: tag through sequence.
constexpr uint32_t kPacketWireHeaderSize = 76;

// A fresh record: all zero, tag 1; with payloadLength above 0, payload is a block of at least
// that many bytes, whose contents are the caller's to write. Made from a released record of the
// same block size when one is kept.
SharePacket* NewSharePacket(uint32_t payloadLength = 0);

// A record as NewSharePacket() makes it, without payload, that keeps a block of the capacity
// for expectedLength bytes out of view, for a queue's Pop to fill without allocating.
SharePacket* NewSharePacketForPop(uint32_t expectedLength);

// A fresh record with packet's header (tag through sequence) and a copy of its payload, for a
// packet that was drafted outside a record.
SharePacket* CopySharePacket(const SharePacket& packet);

// Releases the payload (when there is one), then the record, or keeps both for a later
// NewSharePacket. Null does nothing.
void ReleaseSharePacket(SharePacket* packet);

// Makes payload a block of at least length bytes (none for 0) and payloadLength length, reusing
// the record's own block when it is large enough and releasing any other payload.
void ReservePayload(SharePacket* packet, uint32_t length);

// Frees the released records kept for reuse; only while no other thread makes or releases one.
void DrainPacketRecords();

// Copies name into a 32-byte name field: NUL-padded, no NUL when it has 32 characters.
void CopyNameField(char (&field)[VEKIPC_MAX_NAME], const char* name);

// The name held in a 32-byte field: at most 32 characters, up to the first NUL.
std::string NameFromField(const char (&field)[VEKIPC_MAX_NAME]);

// Whether two name fields name the same endpoint, as the kernel compares object names.
bool SameNameField(const char (&a)[VEKIPC_MAX_NAME], const char (&b)[VEKIPC_MAX_NAME]);

// Stamps target, sender (a null sender leaves the field zero), channel id and sequence.
void FillPacketHeader(SharePacket* packet, uint16_t channelId, const char* target, const char* sender,
                      uint32_t sequence);

// Attaches a private copy of the host's bytes when data is non-null and length is above 0.
void AttachPayload(SharePacket* packet, const void* data, int length);
