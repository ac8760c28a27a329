// Dropping peers: the sweep that finds the ones gone away, and the clearing at stop.
#include "endpoint/ipc_endpoint.h"

namespace kernel = vekipc::kernel;

void IPCEndpoint::SweepPeers() {
    VEKIPC_ASSERT_NOT_HELD(channelTableLock_);
    kernel::CriticalSectionLock peers(peerTableLock_);
    for (auto peer = peers_.begin(); peer != peers_.end();) {
        // Peers we send to are watched already; the others are asked by name, so that a peer
        // that only ever sent to us costs no descriptor.
        PeerEntry& entry = peer->second;
        bool alive = entry.queue != nullptr ? entry.liveness.IsAlive(peer->first.c_str()) : IsEndpointAlive(peer->first.c_str());
        if (alive) {
            ++peer;
            continue;
        }
        std::string name = peer->first;
        std::set<uint16_t> channelIds = std::move(peer->second.channels);
        // Closes its queue and gives up packets held for it.
        peer = peers_.erase(peer);
        // Every notice for this peer is posted before the next peer is probed; the channel-table
        // lock is taken inside the peer-table lock, the one place where both are held.
        NotifyChannels(name, channelIds);
    }
}

void IPCEndpoint::ClearPeers() {
    kernel::CriticalSectionLock peers(peerTableLock_);
    // Each entry closes its queue and releases its held packets; nobody is told.
    peers_.clear();
}
