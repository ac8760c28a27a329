// How a sender wakes a host's own loop on a channel's wait handle directly, without the
// receiver's receive thread in between. Each of our endpoints publishes, beside its queue, the
// mapping NAME + "_LOOP_WAKE": the life it stands for and one bit per channel, armed by the
// host's loop before it sleeps. A channel whose handle a loop took is a named loop event
// (kernel::LoopEventCreate) called NAME + "_LOOP_WAKE_" + life in hex + "_" + id, so that a
// name's next life never shares one. A sender that pushed packets of channel N into the ring
// clears bit N, and the one that cleared it sets N's event; the loop's next call runs the
// receive pass itself (ChannelHost::ServeRingForLoop). Peers that publish nothing, or whose loop
// did not arm, are woken by the ring's semaphore alone, as ever.
//
// Why the loop misses no packet of ours: before it sleeps, the loop resets its event, arms its
// bit, then empties the ring; a sender pushes, then looks at the bit, with a sequentially
// consistent fence between the two steps on each side. So either the loop's pass finds the
// packet, or the sender finds the bit armed, and then the one sender that clears it sets the
// event after the reset. A set is only ever taken away by that reset, which a pass follows.
//
// Layout (24 bytes, the same in every build): u32 magic, u32 layout version, the life as two
// u32 words (low first), then the armed ids as two u32 words of bits (bit k of word w is channel
// 32 * w + k + 1). The owner writes the life before the magic and clears the magic at its stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/kernel/kernel_services.h"

inline constexpr char kLoopWakeSuffix[] = "_LOOP_WAKE";

struct LoopWakeLayout {
    std::atomic<uint32_t> magic;  // 0 once withdrawn
    uint32_t version;
    uint32_t lifeWords[2];
    std::atomic<uint32_t> armedBits[2];
};
static_assert(sizeof(LoopWakeLayout) == 24, "loop wake layout");

// The owner's side: published at start-up, withdrawn at the stop. The endpoint guards it with
// its channel-table lock.
class PublishedLoopWake {
public:
    PublishedLoopWake() = default;
    ~PublishedLoopWake() { Withdraw(); }
    PublishedLoopWake(const PublishedLoopWake&) = delete;
    PublishedLoopWake& operator=(const PublishedLoopWake&) = delete;

    // False when it cannot be made: senders then wake the loop through the receive thread.
    bool Publish(const std::string& endpointName);
    // Nothing armed, and the object let go.
    void Withdraw();
    // The event of channel id for a host's loop, owned by the caller; null while not published.
    vekipc::kernel::Handle MakeEvent(uint16_t id);
    // The loop of channel id is about to sleep: the next sender to it sets its event.
    void Arm(uint16_t id);

private:
    vekipc::kernel::Handle mapping_ = nullptr;
    LoopWakeLayout* view_ = nullptr;
    std::string endpointName_;
    uint64_t life_ = 0;
};

// A sender's view of a peer's loop wake, with the events it opened. Used under the router's
// send lane, like the rest of a peer's entry.
class PeerLoopWake {
public:
    PeerLoopWake() = default;
    ~PeerLoopWake() { Forget(); }
    PeerLoopWake(const PeerLoopWake&) = delete;
    PeerLoopWake& operator=(const PeerLoopWake&) = delete;

    void Open(std::string_view peerName);
    void Forget();
    // After packets of channel id went into the peer's ring: sets the channel's event when its
    // loop armed it.
    void WakeIfArmed(uint16_t id) {
        if (view_ != nullptr && id >= 1 && id <= 64) WakeArmed(id);
    }

private:
    void WakeArmed(uint16_t id);

    LoopWakeLayout* view_ = nullptr;
    std::string peerName_;
    uint64_t life_ = 0;
    vekipc::kernel::Handle events_[64] = {};  // opened on the first wake of each channel
};
