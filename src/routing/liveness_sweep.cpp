// Dropping peers: the sweep that finds the ones gone away, and the clearing at stop.
#include "routing/router.h"
#include "transport/endpoint_counters.h"

namespace kernel = vekipc::kernel;

void Router::SweepPeers() {
    VEKIPC_ASSERT_NOT_HELD(host_.ChannelTableLock());
    kernel::CriticalSectionLock lane(sendLane_);
    kernel::CriticalSectionLock peers(peerTableLock_);
    for (auto peer = peers_.begin(); peer != peers_.end();) {
        // Each entry watches the life of its peer that it first met, so that a peer restarted
        // under its name since is still seen to have died. Every notice for this peer is posted
        // before the next peer is probed.
        if (peer->second.liveness.IsAlive())
            ++peer;
        else
            peer = DropPeer(peer);
    }
}

void Router::ClearPeers() {
    // The lane first: a direct push in progress keeps using its entry.
    VEKIPC_ASSERT_NOT_HELD(peerTableLock_);
    kernel::CriticalSectionLock lane(sendLane_);
    kernel::CriticalSectionLock peers(peerTableLock_);
    // Each entry closes its queue and releases its held packets; nobody is told.
    peerRemovals_.fetch_add(1, std::memory_order_release);
    peers_.clear();
    vekipc::counters::Set(vekipc::counters::OfEndpoint().peersKnown, 0);
}
