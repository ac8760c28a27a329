// Exports of the channel family. Each call on a channel holds it while it runs (ChannelCall), so
// that a ChannelDestroy on another thread frees it only once the call has left.
#include "channel/channel.h"
#include "channel/channel_sends.h"
#include "endpoint/ipc_endpoint.h"
#include "vekIPC.h"

extern "C" {

Channel* ChannelCreate(unsigned short id) {
    auto* channel = new Channel;
    // The registration also marks the channel open, under the channel-table lock.
    if (IPCEndpoint::Instance().RegisterChannel(channel, id) == 0) {
        delete channel;
        return nullptr;
    }
    return channel;
}

bool ChannelClose(Channel* channel) {
    ChannelCall call(channel);
    return channel != nullptr && channel->Close();
}

bool ChannelDestroy(Channel* channel) {
    if (channel == nullptr) return false;
    channel->Close();
    // The owner's hold: the object goes now, or when the last call inside it returns.
    Channel::LetGo(channel);
    return true;
}

int ChannelSend(Channel* channel, const char* target, const void* data, int length) {
    ChannelCall call(channel);
    return SendPacketFromChannel(channel, target, data, length, PacketType::Send);
}

int ChannelSendRequest(Channel* channel, const char* target, const void* data, int length) {
    ChannelCall call(channel);
    return SendPacketFromChannel(channel, target, data, length, PacketType::Request);
}

int ChannelSendResponse(Channel* channel, const char* target, const void* data, int length, int sequence) {
    ChannelCall call(channel);
    return SendResponseFromChannel(channel, target, data, length, sequence);
}

int ChannelSendRequestSync(Channel* channel, const char* target, const void* data, int length,
                           SharePacket** responseOut, unsigned int timeout, bool (*callback)(void* context),
                           void* context) {
    ChannelCall call(channel);
    return SendRequestAndWait(channel, target, data, length, responseOut, timeout, callback, context);
}

int ChannelWaitForEvent(Channel* channel, unsigned int timeout) {
    ChannelCall call(channel);
    return channel != nullptr ? channel->WaitForEvent(timeout) : VEKIPC_EVENT_FAILURE;
}

SharePacket* ChannelGetRecvPacket(Channel* channel) {
    ChannelCall call(channel);
    return channel != nullptr ? channel->TakeRecvPacket() : nullptr;
}

bool ChannelGetDisconnect(Channel* channel, DisconnectNotice* notice) {
    ChannelCall call(channel);
    return channel != nullptr && channel->TakeDisconnect(notice);
}

}  // extern "C"
