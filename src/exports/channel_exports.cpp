// Exports of the channel family.
#include <algorithm>
#include <functional>

#include "channel/channel.h"
#include "channel/channel_sends.h"
#include "endpoint/ipc_endpoint.h"
#include "transport/kernel/kernel_services.h"
#include "vekIPC.h"

using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

namespace {

// 1 to 64 channels, none null and none twice (a wait for several kernel objects refuses the
// same one twice on Windows).
bool IsChannelSet(Channel* const* channels, int count) {
    if (channels == nullptr || count < 1 || count > VEKIPC_MAX_CHANNELS) return false;
    if (std::find(channels, channels + count, nullptr) != channels + count) return false;
    Channel* sorted[VEKIPC_MAX_CHANNELS];
    std::copy(channels, channels + count, sorted);
    std::sort(sorted, sorted + count, std::less<Channel*>());
    return std::adjacent_find(sorted, sorted + count) == sorted + count;
}

}  // namespace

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

int ChannelWaitForAny(Channel* const* channels, int count, unsigned int timeout, int* index) {
    if (index != nullptr) *index = -1;
    if (index == nullptr || !IsChannelSet(channels, count)) {
        vekipc::kernel::SetLastFailure(vekipc::kernel::Failure::InvalidArgument);
        return VEKIPC_EVENT_FAILURE;
    }
    uint32_t at = 0;
    int event = Channel::WaitForAny(channels, static_cast<uint32_t>(count), timeout, &at);
    if (event <= VEKIPC_EVENT_CLOSED) *index = static_cast<int>(at);
    return event;
}

ChannelWaitHandle ChannelGetWaitHandle(Channel* channel) {
    if (channel == nullptr) {
        vekipc::kernel::SetLastFailure(vekipc::kernel::Failure::InvalidArgument);
        return VEKIPC_NO_WAIT_HANDLE;
    }
    // The platform's own error stands when the descriptor cannot be made.
    intptr_t waitable = channel->Waitable();
    if (waitable == -1) return VEKIPC_NO_WAIT_HANDLE;
#if defined(_WIN32)
    return reinterpret_cast<ChannelWaitHandle>(waitable);
#else
    return static_cast<ChannelWaitHandle>(waitable);
#endif
}

}  // extern "C"
