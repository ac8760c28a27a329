// Exports of the channel family.
#include "vekIPC.h"

extern "C" {

Channel* ChannelCreate(unsigned short) { return nullptr; }
bool ChannelClose(Channel*) { return false; }
bool ChannelDestroy(Channel*) { return false; }
int ChannelSend(Channel*, const char*, const void*, int) { return 0; }
int ChannelSendRequest(Channel*, const char*, const void*, int) { return 0; }
int ChannelSendResponse(Channel*, const char*, const void*, int, int) { return 0; }
int ChannelSendRequestSync(Channel*, const char*, const void*, int, SharePacket**, unsigned int, bool (*)(void*),
                           void*) {
    return 0;
}
int ChannelWaitForEvent(Channel*, unsigned int) { return VEKIPC_EVENT_FAILURE; }
SharePacket* ChannelGetRecvPacket(Channel*) { return nullptr; }
bool ChannelGetDisconnect(Channel*, DisconnectNotice*) { return false; }

}  // extern "C"
