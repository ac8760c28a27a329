// Exports of the channel family.
#include "channel/channel.h"
#include "channel/channel_sends.h"
#include "endpoint/ipc_endpoint.h"
#include "vekIPC.h"

extern "C" {

Channel* ChannelCreate(unsigned short id) {
    auto* channel = new Channel;
    uint16_t registered = IPCEndpoint::Instance().RegisterChannel(channel, id);
    if (registered == 0) {
        delete channel;
        return nullptr;
    }
    channel->MarkOpen(registered);
    return channel;
}

bool ChannelClose(Channel* channel) { return channel != nullptr && channel->Close(); }

bool ChannelDestroy(Channel* channel) {
    if (channel == nullptr) return false;
    channel->Close();
    delete channel;
    return true;
}

int ChannelSend(Channel* channel, const char* target, const void* data, int length) {
    return SendPacketFromChannel(channel, target, data, length, PacketType::Send);
}

int ChannelSendRequest(Channel* channel, const char* target, const void* data, int length) {
    return SendPacketFromChannel(channel, target, data, length, PacketType::Request);
}

int ChannelSendResponse(Channel* channel, const char* target, const void* data, int length, int sequence) {
    return SendResponseFromChannel(channel, target, data, length, sequence);
}

int ChannelSendRequestSync(Channel* channel, const char* target, const void* data, int length,
                           SharePacket** responseOut, unsigned int timeout, bool (*callback)(void* context),
                           void* context) {
    return SendRequestAndWait(channel, target, data, length, responseOut, timeout, callback, context);
}

int ChannelWaitForEvent(Channel* channel, unsigned int timeout) {
    return channel != nullptr ? channel->WaitForEvent(timeout) : VEKIPC_EVENT_FAILURE;
}

SharePacket* ChannelGetRecvPacket(Channel* channel) { return channel != nullptr ? channel->TakeRecvPacket() : nullptr; }

bool ChannelGetDisconnect(Channel* channel, DisconnectNotice* notice) {
    return channel != nullptr && channel->TakeDisconnect(notice);
}

}  // extern "C"
