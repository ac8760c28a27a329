// What the endpoint has done, for other processes to read without joining as a peer: a named
// segment of its own beside its receive queue and liveness mutex, NAME + "_COUNTERS", in the
// ShareMemory layout (a u32 size word, then the data), so that a reader needs nothing but
// ShareMemoryOpen. docs/api.md documents the layout; `vekipc stats` reads it.
//
// No lock guards a figure. Each is written with relaxed atomics where its event already happens,
// by the threads that already own the event: a figure that one thread at a time writes (under a
// lock it already holds, or on the thread that runs the passes) takes a plain load and store,
// one that host threads write at once (a channel's sends) an atomic addition. Readers get figures
// that are each whole but not a snapshot of them all.
//
// From the stop on, the figures go to a block of this process's own that nobody reads, and the
// segment's handle is closed; its view stays mapped until the next start-up or the unload, so that
// a send that races the stop never writes into memory that went away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "transport/owned_handle.h"
#include "vekIPC.h"

namespace vekipc::counters {

constexpr char kSuffix[] = "_COUNTERS";
constexpr uint32_t kMagic = 0x544E4356;  // "VCNT" in the bytes
constexpr uint32_t kVersion = 1;

using Figure = std::atomic<uint64_t>;
static_assert(Figure::is_always_lock_free && sizeof(Figure) == 8 && alignof(Figure) == 8,
              "figures are written by one process and read by another");

// One channel's, by its id.
struct ChannelFigures {
    Figure packetsSent;       // every kind, responses included
    Figure bytesSent;         // payload bytes
    Figure packetsReceived;   // handed to the channel, a synchronous request's response included
    Figure bytesReceived;     // payload bytes
    Figure requestsSent;      // ChannelSendRequest and ChannelSendRequestSync
    Figure responsesSent;     // ChannelSendResponse
    Figure requestsTimedOut;  // synchronous requests whose time ran out
    Figure noticesPosted;     // disconnect notices
};

struct EndpointFigures {
    Figure directPushes;       // sends a host thread pushed into the target's ring itself
    Figure threadPushes;       // packets the send thread pushed
    Figure refusedHeldBound;   // sends refused because the bytes held for the target were at their bound
    Figure refusedTooLarge;    // sends refused because the payload fits no ring
    Figure refusedClosed;      // sends on a closed channel
    Figure refusedInvalid;     // sends with a null channel or a bad target name
    Figure heldBytes;          // bytes held now for targets whose rings do not take them (all targets)
    Figure heldTargets;        // targets with bytes held now
    Figure largestBacklog;     // the most bytes ever held for one target
    Figure ringEntries;        // entries in the own ring when the last receive pass began
    Figure ringHighWater;      // the most entries a receive pass ever found there
    Figure ledPasses;          // receive passes run by host threads that waited
    Figure threadPasses;       // receive passes run by the receive thread
    Figure peersKnown;         // entries of the peer table now
    Figure queuesOpen;         // peer queues open now
    Figure refusedNotRunning;  // sends refused because their target does not run
    Figure refusedNotOpened;   // sends refused because their target runs without their channel open
};

// The whole mapping, from the size word on; fixed width and free of pointers.
struct Block {
    uint32_t sizeWord;      // the ShareMemory size word: the bytes that follow it
    uint32_t magic;         // kMagic, written last when the block is laid out
    uint32_t version;       // kVersion
    uint32_t channelCount;  // VEKIPC_MAX_CHANNELS: channels[i] is channel i + 1
    EndpointFigures endpoint;
    ChannelFigures channels[VEKIPC_MAX_CHANNELS];
};
static_assert(offsetof(Block, magic) == 4 && offsetof(Block, version) == 8 && offsetof(Block, channelCount) == 12,
              "Block header");
static_assert(offsetof(Block, endpoint) == 16 && sizeof(EndpointFigures) == 136, "Block.endpoint");
static_assert(offsetof(Block, channels) == 152 && sizeof(ChannelFigures) == 64, "Block.channels");
static_assert(sizeof(Block) == 152 + 64 * VEKIPC_MAX_CHANNELS, "Block size");

// A figure with one writer at a time: no locked instruction.
inline void Add(Figure& figure, uint64_t amount) {
    figure.store(figure.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}
inline void Set(Figure& figure, uint64_t value) { figure.store(value, std::memory_order_relaxed); }
inline void Raise(Figure& figure, uint64_t value) {
    if (value > figure.load(std::memory_order_relaxed)) figure.store(value, std::memory_order_relaxed);
}
// A figure that several threads write at once.
inline void AddShared(Figure& figure, uint64_t amount) { figure.fetch_add(amount, std::memory_order_relaxed); }

// The running endpoint's block, or this process's own while none is shared. Inline, as every
// count on the data path starts here.
extern std::atomic<Block*> current;
extern ChannelFigures strayChannel;
inline Block& Current() { return *current.load(std::memory_order_relaxed); }
inline EndpointFigures& OfEndpoint() { return Current().endpoint; }
// Channel id's figures; an id outside 1 to 64 gets figures nobody reads.
inline ChannelFigures& OfChannel(uint16_t id) {
    if (id - 1u >= VEKIPC_MAX_CHANNELS) return strayChannel;
    return Current().channels[id - 1];
}

// The endpoint's segment. Used under the endpoint's state lock.
class EndpointCounters {
public:
    EndpointCounters() = default;
    ~EndpointCounters();
    EndpointCounters(const EndpointCounters&) = delete;
    EndpointCounters& operator=(const EndpointCounters&) = delete;

    // Lays out a zeroed block in NAME + "_COUNTERS", made or taken over from a reader that still
    // holds an earlier endpoint's, and makes it Current(). False leaves the figures unshared.
    bool Publish(const std::string& endpointName);
    // From now on the figures go to this process's own block; the segment stays mapped.
    void Withdraw();
    // In a forked child, for the parent's endpoint: its figures are the parent's, and the copy of
    // the segment's handle would hold the parent's name; the view stays as the fork left it.
    void LeaveToParent() {
        Withdraw();
        view_ = nullptr;
    }

private:
    // The segment mapped whole, at least a Block's worth; null when it cannot be.
    Block* MapSegment(const std::string& segmentName);

    OwnedHandle mapping_;   // open while the block is published
    void* view_ = nullptr;  // mapped from the start-up on, until the next one or the unload
};

}  // namespace vekipc::counters
