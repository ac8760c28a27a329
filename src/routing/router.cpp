// The router's one way of dropping a peer while the endpoint runs, and the notices that tell its
// channels; the passes (send_pass.cpp, receive_pass.cpp, liveness_sweep.cpp) all end a peer here.
#include "routing/router.h"

#include <algorithm>
#include <cstring>

#include "channel/channel.h"
#include "transport/liveness.h"

namespace kernel = vekipc::kernel;

PeerTable::iterator Router::DropPeer(PeerTable::iterator peer) {
    VEKIPC_ASSERT_HELD(sendLane_);
    VEKIPC_ASSERT_HELD(peerTableLock_);
    std::string name = peer->first;
    // Off the list of targets with held packets before anyone is told, so that whoever hears of
    // the death finds nothing held for it any more.
    if (peer->second.listedHeld) {
        auto listed = std::find(heldTargets_.begin(), heldTargets_.end(), name);
        if (listed != heldTargets_.end()) ForgetHeldTarget(static_cast<size_t>(listed - heldTargets_.begin()));
    }
    ChannelSet channelIds = peer->second.channels;
    for (SharePacket* held : peer->second.backlog) channelIds.Insert(held->channelId);
    // Closes its queue and gives up packets held for it.
    peerRemovals_.fetch_add(1, std::memory_order_release);
    auto next = peers_.erase(peer);
    // Inside the peer-table lock, so that no other path finds the peer gone before its channels
    // are told; the channel-table lock nests inside it.
    NotifyChannels(name, channelIds);
    return next;
}

void Router::NotifyChannels(std::string_view peerName, const ChannelSet& channelIds) {
    // A peer that no channel talked with (a first packet's target found not running) is dropped
    // without the channel table: the process exit drops such targets too.
    if (channelIds.Empty()) return;
    kernel::CriticalSectionLock table(host_.ChannelTableLock());
    channelIds.ForEach([&](uint16_t id) {
        if (Channel* channel = host_.FindChannel(id)) PostDisconnectNotice(channel, peerName, id);
    });
}

void Router::PostDisconnectNotice(Channel* channel, std::string_view peerName, uint16_t channelId) {
    VEKIPC_ASSERT_HELD(host_.ChannelTableLock());
    DisconnectNotice notice{};
    // The strncpy rule: NUL-padded, no NUL for a name of 32 characters.
    std::memcpy(notice.peerName, peerName.data(),
                peerName.size() < VEKIPC_MAX_NAME ? peerName.size() : VEKIPC_MAX_NAME);
    notice.channelId = channelId;
    // A request waiting on the peer ends with the notice, unless the name runs again already: the
    // notice then tells of an earlier life, and the request goes, or went, to the new one.
    bool endsRequests = false;
    if (channel->WaitsOn(notice.peerName)) {
        std::string name(peerName.substr(0, VEKIPC_MAX_NAME));
        endsRequests = !IsEndpointAlive(name.c_str());
    }
    channel->AppendDisconnect(notice, endsRequests);
}
