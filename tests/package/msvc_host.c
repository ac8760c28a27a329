/*
 * A host built as MSVC builds one (clang with an MSVC target, lld-link, the zip's vekIPC.lib),
 * with stdcall as the compiler's default convention (-mrtd, MSVC's /Gz), so that only the
 * header's pinned convention makes the calls agree with the DLL. There is no MSVC runtime here:
 * the program is its own entry point, uses no C library, and its exit status says what failed.
 */
#include "vekIPC.h"

#if defined(_WIN64)
#define HOST_NAME "msvc-link-check-64"
#else
#define HOST_NAME "msvc-link-check-32"
#endif

static bool VEKIPC_CALL StopAtOnce(void* context) {
    (void)context;
    return false;
}

int __cdecl HostEntry(void) {
    Channel* channel;
    SharePacket* packet;
    SharePacket* response = NULL;
    int status = 0;

    if (!IPCStartup(HOST_NAME)) return 10;
    if (!IPCCheckActive(HOST_NAME)) return 11;
    channel = ChannelCreate(0);
    if (channel == NULL) return 12;
    /* A packet to itself comes back through the DLL's queue. */
    if (ChannelSend(channel, HOST_NAME, "hi", 2) <= 0) status = 13;
    if (status == 0 && ChannelWaitForEvent(channel, 20000) != VEKIPC_EVENT_RECEIVE) status = 14;
    packet = status == 0 ? ChannelGetRecvPacket(channel) : NULL;
    if (status == 0 && (packet == NULL || packet->payloadLength != 2 || ((const char*)packet->payload)[1] != 'i'))
        status = 15;
    if (packet != NULL) DestroySharePacket(packet);
    /* The DLL calls back into the host: the callback's convention must agree too. */
    if (status == 0 &&
        ChannelSendRequestSync(channel, HOST_NAME, "x", 1, &response, VEKIPC_INFINITE, StopAtOnce, NULL) != -1)
        status = 16;
    ChannelDestroy(channel);
    if (!IPCCleanup()) status = 17;
    return status;
}
