// Which channels an endpoint has open, published beside its queue and liveness mutex as the
// mapping NAME + "_OPEN_CHANNELS", so that a sender can refuse a packet for a channel that the
// target has not opened instead of having the target drop it unseen. The object is ours alone:
// a peer that does not publish one is sent to as ever.
//
// Layout (16 bytes, the same in every build): u32 magic, u32 layout version, then the open ids
// as two u32 words of bits (bit k of word w is channel 32 * w + k + 1). Only the owner writes the
// words, one bit per change, each word on its own; readers load them without a lock. The owner's
// stop clears the magic first: a reader that still maps the object of a life that ended (the
// name's next life makes one of its own once nobody holds the old one) sees it withdrawn and
// looks the name up again, instead of refusing by what that life had open.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/kernel/kernel_services.h"

inline constexpr char kOpenChannelsSuffix[] = "_OPEN_CHANNELS";

struct OpenChannelsLayout {
    std::atomic<uint32_t> magic;  // 0 once withdrawn
    uint32_t version;
    std::atomic<uint32_t> openBits[2];
};
static_assert(sizeof(OpenChannelsLayout) == 16, "published channels layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the bits are shared between processes");

// The owner's side: made at start-up, changed as channels open and close, withdrawn at the stop.
class PublishedChannels {
public:
    PublishedChannels() = default;
    ~PublishedChannels() { Withdraw(); }
    PublishedChannels(const PublishedChannels&) = delete;
    PublishedChannels& operator=(const PublishedChannels&) = delete;

    // Publishes no channel open under endpointName, taking over the object of an earlier life
    // of the name that a peer still holds. False when it cannot be made: peers then send as to
    // an endpoint that publishes nothing.
    bool Publish(const std::string& endpointName);
    // id 1 to 64; nothing while not published.
    void SetOpen(uint16_t id, bool open);
    // Every channel closed, then the object let go.
    void Withdraw();

private:
    vekipc::kernel::Handle mapping_ = nullptr;
    OpenChannelsLayout* view_ = nullptr;
};

// A reader's view of a peer's published channels. It holds no handle, only the view, so that a
// peer costs no descriptor for it.
class PeerChannels {
public:
    PeerChannels() = default;
    ~PeerChannels() { Forget(); }
    PeerChannels(const PeerChannels&) = delete;
    PeerChannels& operator=(const PeerChannels&) = delete;

    // Looks at what peerName publishes; false when it publishes nothing we can read.
    bool Open(std::string_view peerName);
    void Forget();
    // Whether the peer publishes its channels and has not opened id. An object found withdrawn
    // is looked up again by name, at most every kLookAgainMs; meanwhile nothing is refused.
    bool Lacks(uint16_t id);

private:
    static constexpr uint32_t kLookAgainMs = 100;

    bool MapByName();

    OpenChannelsLayout* view_ = nullptr;
    std::string peerName_;    // of the last Open
    bool withdrawn_ = false;  // the view went with a withdrawn object; peerName_ is looked up again
    uint32_t lookedTick_ = 0;
};

// The channels that endpoint name publishes open, bit id - 1 for each; false when it publishes
// nothing (or does not run).
bool ReadPublishedChannels(const char* name, uint64_t* openBits);
