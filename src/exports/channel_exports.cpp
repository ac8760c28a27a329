// Exports of the channel family.
#include "channel/channel.h"
#include "channel/channel_sends.h"
#include "endpoint/ipc_endpoint.h"
#include "vekIPC.h"

using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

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

bool ChannelClose(Channel* channel) {
    return channel != nullptr ? channel->Close() : FailWith(Failure::InvalidArgument, false);
}

bool ChannelDestroy(Channel* channel) {
    if (channel == nullptr) return FailWith(Failure::InvalidArgument, false);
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
    return channel != nullptr ? channel->WaitForEvent(timeout) : FailWith(Failure::InvalidArgument, VEKIPC_EVENT_FAILURE);
}

SharePacket* ChannelGetRecvPacket(Channel* channel) {
    return channel != nullptr ? channel->TakeRecvPacket() : FailWith<SharePacket*>(Failure::InvalidArgument, nullptr);
}

bool ChannelGetDisconnect(Channel* channel, DisconnectNotice* notice) {
    return channel != nullptr ? channel->TakeDisconnect(notice) : FailWith(Failure::InvalidArgument, false);
}

}  // extern "C"
