// Dropping peers: the sweep that finds the ones gone away, and the clearing at stop.
#include <memory>

#include "routing/router.h"
#include "transport/endpoint_counters.h"

namespace kernel = vekipc::kernel;

void Router::SweepPeers() {
    VEKIPC_ASSERT_NOT_HELD(host_.ChannelTableLock());
    kernel::CriticalSectionLock lane(sendLane_);
    kernel::CriticalSectionLock peers(peerTableLock_);
    // Ended peers are mostly told by the pass that delivers their last packets; a reset of the
    // ring meanwhile delivers none.
    TellEndedPeersDue();
    // Each entry watches the life of its peer that it first met, so that a peer restarted under
    // its name since is still seen to have died. All are asked at once (Windows gathers them
    // into few waits), then the dead are dropped in the table's order.
    sweepWatches_.clear();
    for (const auto& peer : peers_) sweepWatches_.push_back(&peer.second.liveness);
    std::unique_ptr<bool[]> alive(new bool[sweepWatches_.size()]);
    LivenessWatch::AreAlive(sweepWatches_.data(), sweepWatches_.size(), alive.get());
    // Every end was known before the ring is marked: one mark serves them all.
    RingMark mark;
    bool marked = false;
    size_t asked = 0;
    for (auto peer = peers_.begin(); peer != peers_.end(); ++asked) {
        if (alive[asked]) {
            ++peer;
            continue;
        }
        if (!marked) mark = MarkRingEnd();
        marked = true;
        peer = DropPeer(peer, mark);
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
    endedPeers_.clear();
    NoteOldestEnded();
    vekipc::counters::Set(vekipc::counters::OfEndpoint().peersKnown, 0);
}
