/* The public header must compile as C, with its layout checks, and link against the library. */
#include "vekIPC.h"

int vekipc_header_check(void) {
    SharePacket* packet = CreateSharePacket();
    DisconnectNotice notice;
    bool destroyed = DestroySharePacket(packet);
    (void)notice;
    return destroyed && !IPCIsActive() && sizeof(SharePacket) >= 84 ? VEKIPC_RESPONSE : 0;
}
