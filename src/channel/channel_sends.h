// The channel sends: each builds a complete packet, hands it to the endpoint and returns at
// once; the endpoint pushes it into the target's ring from the calling thread when that takes no
// wait, else the send thread delivers it.
#pragma once

#include <cstdint>

#include "vekIPC.h"

// A sequence number, or 0 when nothing was sent.
int SendPacketFromChannel(Channel* channel, const char* target, const void* data, int length, PacketType type);
// Whether a send of length bytes from channel to target would now be admitted, waiting for room
// at most timeoutMs; the reason when not.
bool WaitForRoomFromChannel(Channel* channel, const char* target, int length, uint32_t timeoutMs);
// sequence as passed, or 0 when nothing was sent.
int SendResponseFromChannel(Channel* channel, const char* target, const void* data, int length, int sequence);
// The request's sequence when its response arrived, -1 when it was sent but no response is
// handed out, 0 when nothing was sent.
int SendRequestAndWait(Channel* channel, const char* target, const void* data, int length, SharePacket** responseOut,
                       uint32_t timeoutMs, bool (*callback)(void* context), void* context);
