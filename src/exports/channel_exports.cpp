// Exports of the channel family. Each call on a channel holds it while it runs (ChannelCall), and a
// wait names its channels in its waiter's guard, so that a ChannelDestroy on another thread frees
// a channel only once the call has left.
#include "channel/channel.h"
#include "channel/channel_sends.h"
#include "endpoint/ipc_endpoint.h"
#include "transport/kernel/kernel_services.h"
#include "vekIPC.h"

using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

namespace {

// A parent's channel in a forked child (Channel::IsParents), refused as closed.
bool IsParents(const Channel* channel) { return channel != nullptr && channel->IsParents(); }

// One of channel's handles for a host's own loop, as waitableOf gives it (-1: none).
template <typename WaitableOf>
ChannelWaitHandle HostLoopHandle(Channel* channel, WaitableOf waitableOf) {
    ChannelCall call(channel);
    if (channel == nullptr || channel->IsParents()) {
        vekipc::kernel::SetLastFailure(channel == nullptr ? Failure::InvalidArgument : Failure::ChannelClosed);
        return VEKIPC_NO_WAIT_HANDLE;
    }
    // The platform's own error stands when the descriptor cannot be made.
    intptr_t waitable = waitableOf(*channel);
    if (waitable == -1) return VEKIPC_NO_WAIT_HANDLE;
#if defined(_WIN32)
    return reinterpret_cast<ChannelWaitHandle>(waitable);
#else
    return static_cast<ChannelWaitHandle>(waitable);
#endif
}

}  // namespace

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
    if (IsParents(channel)) return FailWith(Failure::ChannelClosed, false);
    ChannelCall call(channel);
    return channel != nullptr ? channel->Close() : FailWith(Failure::InvalidArgument, false);
}

bool ChannelDestroy(Channel* channel) {
    if (channel == nullptr) return FailWith(Failure::InvalidArgument, false);
    if (channel->IsParents()) return true;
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

bool ChannelWaitForRoom(Channel* channel, const char* target, int length, unsigned int timeout) {
    ChannelCall call(channel);
    return WaitForRoomFromChannel(channel, target, length, timeout);
}

int ChannelWaitForEvent(Channel* channel, unsigned int timeout) {
    return channel != nullptr ? channel->WaitForEvent(timeout)
                              : FailWith(Failure::InvalidArgument, VEKIPC_EVENT_FAILURE);
}

SharePacket* ChannelGetRecvPacket(Channel* channel) {
    if (IsParents(channel)) return FailWith<SharePacket*>(Failure::ChannelClosed, nullptr);
    ChannelCall call(channel);
    return channel != nullptr ? channel->TakeRecvPacket() : FailWith<SharePacket*>(Failure::InvalidArgument, nullptr);
}

bool ChannelGetDisconnect(Channel* channel, DisconnectNotice* notice) {
    if (IsParents(channel)) return FailWith(Failure::ChannelClosed, false);
    ChannelCall call(channel);
    return channel != nullptr ? channel->TakeDisconnect(notice) : FailWith(Failure::InvalidArgument, false);
}

int ChannelWaitForAny(Channel* const* channels, int count, unsigned int timeout, int* index) {
    if (index != nullptr) *index = -1;
    if (index == nullptr || channels == nullptr || count < 1 || count > VEKIPC_MAX_CHANNELS)
        return FailWith(Failure::InvalidArgument, VEKIPC_EVENT_FAILURE);
    uint32_t at = 0;
    int event = Channel::WaitForAny(channels, static_cast<uint32_t>(count), timeout, &at);
    if (event <= VEKIPC_EVENT_CLOSED) *index = static_cast<int>(at);
    return event;
}

ChannelWaitHandle ChannelGetWaitHandle(Channel* channel) {
    return HostLoopHandle(channel, [](Channel& of) { return of.Waitable(); });
}

ChannelWaitHandle ChannelGetRoomHandle(Channel* channel) {
    return HostLoopHandle(channel, [](Channel& of) { return of.Room().Waitable(); });
}

}  // extern "C"
