// Helpers shared by the endpoint, channel and routing suites: an endpoint started for one test,
// and ways to hand a channel packets and notices from inside the library's own test build.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>

#include <cerrno>
#endif

#include <string>
#include <vector>

#include "channel/channel.h"
#include "endpoint/ipc_endpoint.h"
#include "support/peer.h"
#include "transport/share_packet.h"
#include "vekIPC.h"

namespace vekipc::test {

// A name of exactly length characters that no other test process uses.
inline std::string NameOfLength(const std::string& stem, size_t length) {
    std::string name = UniqueName(stem);
    if (name.size() > length) name = name.substr(name.size() - length);
    while (name.size() < length) name += 'x';
    return name;
}

// Waits as a host's own loop on a channel's wait handle: 0 once it is ready, -1 after timeoutMs.
inline int WaitOnHandle(ChannelWaitHandle handle, uint32_t timeoutMs) {
#ifdef _WIN32
    return WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0 ? 0 : -1;
#else
    pollfd watched{handle, POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(timeoutMs)) == 1 && (watched.revents & POLLIN) != 0 ? 0 : -1;
#endif
}

inline bool WaitHandleIsReady(ChannelWaitHandle handle) { return WaitOnHandle(handle, 0) == 0; }

// A record as the receive pass would hand it over.
inline SharePacket* MakePacket(uint16_t channelId, uint32_t type, uint32_t sequence, const std::string& payload = "",
                               const char* sender = "sender") {
    SharePacket* packet = NewSharePacket();
    FillPacketHeader(packet, channelId, "target", sender, sequence);
    packet->type = type;
    AttachPayload(packet, payload.data(), static_cast<int>(payload.size()));
    return packet;
}

// Hands packet to the channel registered under id, as the receive pass does; false (and the
// packet released) when no channel has that id.
inline bool DeliverToChannel(uint16_t id, SharePacket* packet) {
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    kernel::CriticalSectionLock table(endpoint.ChannelTableLock());
    Channel* channel = endpoint.FindChannel(id);
    if (channel == nullptr) {
        ReleaseSharePacket(packet);
        return false;
    }
    channel->Deliver(packet);
    return true;
}

// Posts a disconnect notice to the channel registered under id, as the sweep does.
inline bool PostNoticeToChannel(uint16_t id, const std::string& peerName) {
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    kernel::CriticalSectionLock table(endpoint.ChannelTableLock());
    Channel* channel = endpoint.FindChannel(id);
    if (channel == nullptr) return false;
    endpoint.PostDisconnectNotice(channel, peerName, id);
    return true;
}

inline std::string PayloadOf(const SharePacket* packet) {
    if (packet == nullptr || packet->payload == nullptr) return "";
    return std::string(static_cast<const char*>(packet->payload), packet->payloadLength);
}

// Takes every packet on the channel's receive list, oldest first.
inline std::vector<SharePacket*> TakeAllPackets(Channel* channel) {
    std::vector<SharePacket*> packets;
    while (SharePacket* packet = ChannelGetRecvPacket(channel)) packets.push_back(packet);
    return packets;
}

inline void DestroyAll(std::vector<SharePacket*>& packets) {
    for (SharePacket* packet : packets) DestroySharePacket(packet);
    packets.clear();
}

// Whether the send that just returned 0 was refused because what its endpoint holds for the
// target is at its bound.
inline bool SendWasRefusedForHeldBytes() {
#ifdef _WIN32
    return GetLastError() == ERROR_NOT_ENOUGH_QUOTA;
#else
    return errno == EAGAIN;
#endif
}

// Whether the send that just returned 0 was refused because its target was found not running.
inline bool SendWasRefusedAsNotRunning() {
#ifdef _WIN32
    return GetLastError() == ERROR_CONNECTION_REFUSED;
#else
    return errno == ECONNREFUSED;
#endif
}

// A send as a host that respects the bound writes it: one refused for held bytes is made again
// a moment later, for up to kPeerTimeoutMs. The send's result.
template <class Send>
int WhenThereIsRoom(Send send) {
    for (uint32_t waited = 0;; ++waited) {
        int sequence = send();
        if (sequence != 0 || !SendWasRefusedForHeldBytes() || waited >= kPeerTimeoutMs) return sequence;
        SleepMs(1);
    }
}

inline int SendWhenThereIsRoom(Channel* channel, const std::string& target, const void* data, int length) {
    return WhenThereIsRoom([&] { return ChannelSend(channel, target.c_str(), data, length); });
}

// Waits as a host's own loop does on one of a channel's handles (poll, WaitForSingleObject):
// whether it became ready within timeoutMs.
inline bool HandleReadyWithin(ChannelWaitHandle handle, uint32_t timeoutMs) {
#ifdef _WIN32
    return WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0;
#else
    pollfd watched{handle, POLLIN, 0};
    return poll(&watched, 1, static_cast<int>(timeoutMs)) == 1 && (watched.revents & POLLIN) != 0;
#endif
}

// Keeps an endpoint started for the length of one test and the channels it made.
// Waits, within the generous bound, until this endpoint's send thread has gone quietMs without a
// sweep, as it does with nothing to do where a watch tells of ends (Linux); false when it kept
// sweeping. Windows sweeps its peers once a period: there it only waits quietMs.
inline bool SleepsWithoutSweeping(uint64_t quietMs) {
#ifdef _WIN32
    SleepMs(static_cast<uint32_t>(quietMs));
    return true;
#else
    IPCEndpoint& self = IPCEndpoint::Instance();
    uint32_t count = self.SweepCount();
    uint32_t start = vekipc::kernel::TickCount(), quietSince = start;
    while (vekipc::kernel::TickCount() - start < kPeerTimeoutMs) {
        SleepMs(50);
        if (self.SweepCount() != count) {
            count = self.SweepCount();
            quietSince = vekipc::kernel::TickCount();
        } else if (vekipc::kernel::TickCount() - quietSince >= quietMs) {
            return true;
        }
    }
    return false;
#endif
}

class StartedEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = UniqueName("ep");
        ASSERT_TRUE(IPCStartup(name_.c_str()));
    }
    void TearDown() override {
        IPCCleanup();
        for (Channel* channel : channels_) ChannelDestroy(channel);
    }
    // A channel that the fixture destroys at the end.
    Channel* Open(unsigned short id = 0) {
        Channel* channel = ChannelCreate(id);
        if (channel != nullptr) channels_.push_back(channel);
        return channel;
    }
    void Forget(Channel* channel) {
        for (auto& kept : channels_)
            if (kept == channel) kept = nullptr;
    }

    std::string name_;
    std::vector<Channel*> channels_;
};

}  // namespace vekipc::test
