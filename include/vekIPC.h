/*
 * vekIPC: message passing between processes of one machine through shared memory.
 *
 * A process becomes one named endpoint (IPCStartup), opens up to 64 channels numbered
 * 1 to 64 (ChannelCreate) and sends plain messages, requests and responses to other
 * endpoints by name. A packet sent from channel N arrives on channel N of the target.
 * Every failure is reported through the result (false, 0, null or an event code) and sets the
 * platform's last error (errno on Linux, GetLastError on Windows) to its reason; docs/api.md
 * lists the codes of each function. include/vekIPC.hpp is a C++17 layer over this header.
 */
#ifndef VEKIPC_H
#define VEKIPC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The library's version; the soname's number on Linux is the major one. */
#define VEKIPC_VERSION_MAJOR 0
#define VEKIPC_VERSION_MINOR 1
#define VEKIPC_VERSION_PATCH 0

/* VEKIPC_STATIC: the host links the static library (the CMake target says so itself), whose
   functions are not imported from a DLL. */
#if defined(_WIN32) && !defined(VEKIPC_STATIC)
#if defined(VEKIPC_BUILDING)
#define VEKIPC_API __declspec(dllexport)
#else
#define VEKIPC_API __declspec(dllimport)
#endif
#elif defined(VEKIPC_BUILDING) && !defined(_WIN32)
#define VEKIPC_API __attribute__((visibility("default")))
#else
#define VEKIPC_API
#endif

/* The calling convention of the exports and of the callback they take. On 32-bit Windows it is
   pinned to __cdecl, whatever the compiler's default (MSVC's /Gz or /Gr, GCC's -mrtd): cdecl
   names stay undecorated, so the DLL exports the plain names its .def file lists. */
#if defined(_WIN32) && !defined(_WIN64)
#define VEKIPC_CALL __cdecl
#else
#define VEKIPC_CALL
#endif

/* Every type has a name of the library's own, VekIPC followed by its short name (VekIPCChannel,
   VekIPCSharePacket, ...), as tag and as type name. The short names (Channel, SharePacket,
   DisconnectNotice, ShareMemory, ChannelWaitHandle and, in C++, PacketType) are aliases of
   them, declared at the end of this header unless the host defines VEKIPC_NO_SHORT_NAMES first.
   While they are on, a host's own type of one of these names is a compile error, never a quiet
   change of type; a host that has one defines the macro and uses the long names. */

/* Waits without a time limit (the Windows INFINITE value). */
#define VEKIPC_INFINITE 0xFFFFFFFFu

/* Longest endpoint name, in characters. */
#define VEKIPC_MAX_NAME 32

/* Channel ids run from 1 to VEKIPC_MAX_CHANNELS. */
#define VEKIPC_MAX_CHANNELS 64

/* Largest payload of one packet, in bytes: what fits into an empty receive ring. */
#define VEKIPC_MAX_PAYLOAD 524192

/* Values of VekIPCSharePacket.type; C++ also has them as vekipc::PacketType::Send and so on. */
enum {
    VEKIPC_SEND = 0,    /* ChannelSend */
    VEKIPC_REQUEST = 1, /* ChannelSendRequest, ChannelSendRequestSync */
    VEKIPC_RESPONSE = 2 /* ChannelSendResponse */
};

/* Results of ChannelWaitForEvent. */
enum {
    VEKIPC_EVENT_RECEIVE = 0,    /* a packet is on the receive list */
    VEKIPC_EVENT_DISCONNECT = 1, /* a disconnect notice is on the disconnect list */
    VEKIPC_EVENT_CLOSED = 2,     /* the channel is closed */
    VEKIPC_EVENT_TIMEOUT = 3,    /* nothing happened within the time given */
    VEKIPC_EVENT_FAILURE = 4     /* null channel or a failed wait */
};

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One packet. Name fields hold up to 32 characters, NUL-padded, with no NUL when the
 * name has exactly 32. Bytes 0 to 79 are the same in every build; payload is a block
 * of payloadLength bytes owned by the record (null when there is none).
 */
typedef struct VekIPCSharePacket {
    uint16_t tag;
    char targetName[VEKIPC_MAX_NAME];
    char senderName[VEKIPC_MAX_NAME];
    uint16_t channelId;
    uint32_t type; /* VEKIPC_SEND, VEKIPC_REQUEST or VEKIPC_RESPONSE */
    uint32_t sequence;
    uint32_t payloadLength;
    void* payload;
} VekIPCSharePacket;

/* A peer endpoint that went away, addressed to the local channel channelId. */
typedef struct VekIPCDisconnectNotice {
    char peerName[VEKIPC_MAX_NAME];
    uint16_t channelId;
} VekIPCDisconnectNotice;

/* Opaque handles. */
typedef struct VekIPCChannel VekIPCChannel;
typedef struct VekIPCShareMemory VekIPCShareMemory;

/*
 * What a host's own event loop waits on for a channel (ChannelGetWaitHandle): on Linux a file
 * descriptor to poll for reading, on Windows a HANDLE to wait on. The channel owns it.
 */
#if defined(_WIN32)
typedef void* VekIPCChannelWaitHandle;
#define VEKIPC_NO_WAIT_HANDLE ((void*)0)
#else
typedef int VekIPCChannelWaitHandle;
#define VEKIPC_NO_WAIT_HANDLE (-1)
#endif

/* The endpoint. */
VEKIPC_API bool VEKIPC_CALL IPCStartup(const char* name);
VEKIPC_API bool VEKIPC_CALL IPCCleanup(void);
VEKIPC_API bool VEKIPC_CALL IPCTryCleanup(void);
VEKIPC_API bool VEKIPC_CALL IPCIsActive(void);
VEKIPC_API const char* VEKIPC_CALL IPCGetName(void);
VEKIPC_API bool VEKIPC_CALL IPCCheckActive(const char* name);
/*
 * The channels that the endpoint name has open, as bits: bit (id - 1) of *openChannels for each
 * id. False (and 0) when no endpoint of that name runs or it does not publish its channels.
 * Reference: docs/api.md.
 */
VEKIPC_API bool VEKIPC_CALL IPCGetOpenChannels(const char* name, uint64_t* openChannels);

/* Channels. */
VEKIPC_API VekIPCChannel* VEKIPC_CALL ChannelCreate(unsigned short id);
VEKIPC_API bool VEKIPC_CALL ChannelClose(VekIPCChannel* channel);
VEKIPC_API bool VEKIPC_CALL ChannelDestroy(VekIPCChannel* channel);
VEKIPC_API int VEKIPC_CALL ChannelSend(VekIPCChannel* channel, const char* target, const void* data, int length);
VEKIPC_API int VEKIPC_CALL ChannelSendRequest(VekIPCChannel* channel, const char* target, const void* data, int length);
VEKIPC_API int VEKIPC_CALL ChannelSendResponse(VekIPCChannel* channel, const char* target, const void* data, int length,
                                               int sequence);
VEKIPC_API int VEKIPC_CALL ChannelSendRequestSync(VekIPCChannel* channel, const char* target, const void* data,
                                                  int length, VekIPCSharePacket** responseOut, unsigned int timeout,
                                                  bool(VEKIPC_CALL* callback)(void* context), void* context);
VEKIPC_API int VEKIPC_CALL ChannelWaitForEvent(VekIPCChannel* channel, unsigned int timeout);
VEKIPC_API VekIPCSharePacket* VEKIPC_CALL ChannelGetRecvPacket(VekIPCChannel* channel);
VEKIPC_API bool VEKIPC_CALL ChannelGetDisconnect(VekIPCChannel* channel, VekIPCDisconnectNotice* notice);

/*
 * Back-pressure: waits until a send of length bytes from channel to target would no longer be
 * refused for held bytes (EAGAIN), at most timeout ms. True when it would be taken now; false
 * with ETIMEDOUT after the time, or with the reason the send itself would give (ECONNREFUSED,
 * ESHUTDOWN, EINVAL, ...). Reference: docs/api.md, "Back-pressure".
 */
VEKIPC_API bool VEKIPC_CALL ChannelWaitForRoom(VekIPCChannel* channel, const char* target, int length,
                                               unsigned int timeout);

/*
 * Back-pressure in a host's own event loop: the channel's room handle, of the same kind as
 * ChannelGetWaitHandle's. It becomes ready (readable, signalled) once a target that refused a
 * send of this channel with EAGAIN has room for that send again, also when the room came
 * before the loop first looked, and stays ready until the channel sends to that target again
 * (a send refused again watches the target anew) or calls ChannelWaitForRoom for it, which is
 * how a loop stops watching a target it no longer sends to. It stays ready once the channel is
 * closed. Valid until ChannelDestroy; never read, write, reset or close it.
 * VEKIPC_NO_WAIT_HANDLE on failure. Reference: docs/api.md, "Back-pressure".
 */
VEKIPC_API VekIPCChannelWaitHandle VEKIPC_CALL ChannelGetRoomHandle(VekIPCChannel* channel);

/*
 * Waits on several channels at once (1 to 64, each at most once) for the first event of any:
 * the result is what ChannelWaitForEvent on that channel would have given (0, 1 or 2), and
 * *index receives its position in channels; 3 after the timeout and 4 on a failure leave
 * *index at -1. Every guarantee of ChannelWaitForEvent holds for each channel: one event may
 * stand for several items, and a closed channel reports 2 to every wait, at once. Channels
 * with events are reported in turn, so that a busy one cannot keep the others waiting.
 * Reference: docs/api.md.
 */
VEKIPC_API int VEKIPC_CALL ChannelWaitForAny(VekIPCChannel* const* channels, int count, unsigned int timeout,
                                             int* index);

/*
 * The channel's handle for a host's own event loop (poll, epoll, WaitForMultipleObjects): it is
 * ready (readable, signalled) exactly while ChannelWaitForEvent(channel, 0) would report an
 * event, so on readiness call that until it returns 3. It stays ready once the channel is
 * closed. Valid until ChannelDestroy; never read, write, reset or close it.
 * VEKIPC_NO_WAIT_HANDLE on failure. Reference: docs/api.md.
 */
VEKIPC_API VekIPCChannelWaitHandle VEKIPC_CALL ChannelGetWaitHandle(VekIPCChannel* channel);

/* Packet records. */
VEKIPC_API VekIPCSharePacket* VEKIPC_CALL CreateSharePacket(void);
VEKIPC_API bool VEKIPC_CALL DestroySharePacket(VekIPCSharePacket* packet);

/* Named shared-memory segments for the host's own use. */
VEKIPC_API VekIPCShareMemory* VEKIPC_CALL ShareMemoryCreate(const char* name, uint32_t size);
VEKIPC_API VekIPCShareMemory* VEKIPC_CALL ShareMemoryOpen(const char* name);
VEKIPC_API bool VEKIPC_CALL ShareMemoryDestroy(VekIPCShareMemory* memory);
VEKIPC_API bool VEKIPC_CALL ShareMemoryConnect(VekIPCShareMemory* memory, const char* name);
VEKIPC_API bool VEKIPC_CALL ShareMemoryDisconnect(VekIPCShareMemory* memory);
VEKIPC_API const char* VEKIPC_CALL ShareMemoryGetName(VekIPCShareMemory* memory);
VEKIPC_API bool VEKIPC_CALL ShareMemoryIsValid(VekIPCShareMemory* memory);
VEKIPC_API uint32_t VEKIPC_CALL ShareMemoryGetSize(VekIPCShareMemory* memory);
VEKIPC_API void* VEKIPC_CALL ShareMemoryGetData(VekIPCShareMemory* memory);

#ifdef __cplusplus
} /* extern "C" */

namespace vekipc {
enum class PacketType : uint32_t { Send = VEKIPC_SEND, Request = VEKIPC_REQUEST, Response = VEKIPC_RESPONSE };
}  // namespace vekipc
#endif

/* The layouts cross processes and builds: check them wherever the header is compiled. */
#if defined(__cplusplus)
#define VEKIPC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VEKIPC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
VEKIPC_STATIC_ASSERT(sizeof(bool) == 1, "bool must be one byte");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCSharePacket, targetName) == 2, "SharePacket.targetName");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCSharePacket, senderName) == 34, "SharePacket.senderName");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCSharePacket, channelId) == 66, "SharePacket.channelId");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCSharePacket, type) == 68, "SharePacket.type");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCSharePacket, sequence) == 72, "SharePacket.sequence");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCSharePacket, payloadLength) == 76, "SharePacket.payloadLength");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCSharePacket, payload) == 80, "SharePacket.payload");
VEKIPC_STATIC_ASSERT(sizeof(VekIPCSharePacket) == (sizeof(void*) == 4 ? 84 : 88), "SharePacket size");
VEKIPC_STATIC_ASSERT(offsetof(VekIPCDisconnectNotice, channelId) == 32, "DisconnectNotice.channelId");
VEKIPC_STATIC_ASSERT(sizeof(VekIPCDisconnectNotice) == 34, "DisconnectNotice size");
#undef VEKIPC_STATIC_ASSERT

/* The short names. A host's own Channel (or SharePacket, ...) meets one of these lines: define
   VEKIPC_NO_SHORT_NAMES before including this header and use the VekIPC names. */
#if !defined(VEKIPC_NO_SHORT_NAMES)
typedef VekIPCSharePacket SharePacket;
typedef VekIPCDisconnectNotice DisconnectNotice;
typedef VekIPCChannel Channel;
typedef VekIPCShareMemory ShareMemory;
typedef VekIPCChannelWaitHandle ChannelWaitHandle;
#if defined(__cplusplus)
using PacketType = vekipc::PacketType;
#else
/* C keeps struct tags apart from type names, so a host's own struct Channel would live beside
   the type name Channel unseen and could be handed to the functions: the tags are taken here
   too. Nothing uses these types. */
struct SharePacket {
    char vekipc_short_name;
};
struct DisconnectNotice {
    char vekipc_short_name;
};
struct Channel {
    char vekipc_short_name;
};
struct ShareMemory {
    char vekipc_short_name;
};
#endif
#endif

#endif /* VEKIPC_H */
