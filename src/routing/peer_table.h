// The endpoint's record of the other endpoints it exchanged packets with: for each, its receive
// queue (opened at the first packet sent to it, closed again when it has been idle longest of
// too many), the local channels that talked with it, and the packets that wait for room in its
// ring or for its mutex.
// The table itself and each entry's channels are guarded by the endpoint's peer-table lock; a
// direct push, which holds the send lane, also adds to an entry's channels without it. The
// rest of an entry (queue, backlog, liveness, the open-queue order) belongs to whoever holds the
// endpoint's send lane: the send thread for its passes, a host thread for one direct push. Both
// push without the peer-table lock, so that a target's mutex held by another process keeps
// nobody else waiting. Entries are erased only under the lane.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "transport/liveness.h"
#include "transport/loop_wake.h"
#include "transport/published_channels.h"
#include "transport/share_packet_queue.h"

// Suffix of an endpoint's receive queue: NAME + "_RECV_DATA_QUEUE" is where peers push to NAME.
inline constexpr char kRecvQueueSuffix[] = "_RECV_DATA_QUEUE";

struct PeerEntry;

// A set of local channel ids (1 to 64), one bit each: recording a channel on every packet costs
// an OR, and no allocation. The bits are atomic, so that a direct push (which holds the send
// lane) records its channel without the peer-table lock while the receive pass records under it.
class ChannelSet {
public:
    static constexpr uint16_t kLargestId = 64;

    ChannelSet() = default;
    ChannelSet(const ChannelSet& other) : bits_(other.Bits()) {}
    ChannelSet& operator=(const ChannelSet& other) {
        bits_.store(other.Bits(), std::memory_order_relaxed);
        return *this;
    }

    // Ids outside 1..64 name no channel and are not kept.
    void Insert(uint16_t id) { bits_.fetch_or(Bit(id), std::memory_order_relaxed); }
    bool Contains(uint16_t id) const { return (Bits() & Bit(id)) != 0; }
    bool Empty() const { return Bits() == 0; }
    void Clear() { bits_.store(0, std::memory_order_relaxed); }
    // Calls visit(id) for each id, in ascending order.
    template <class Visit>
    void ForEach(Visit visit) const {
        uint64_t bits = Bits();
        for (uint16_t id = 1; id <= kLargestId; ++id)
            if ((bits & Bit(id)) != 0) visit(id);
    }

private:
    static uint64_t Bit(uint16_t id) { return id >= 1 && id <= kLargestId ? uint64_t{1} << (id - 1) : 0; }
    uint64_t Bits() const { return bits_.load(std::memory_order_relaxed); }

    std::atomic<uint64_t> bits_{0};
};

// The peers whose queues are open, least recently used first. Each open queue costs descriptors
// (Linux) or handles (Windows): past kMostOpenQueues the idlest one is closed, and opened again
// on demand.
class OpenQueueOrder {
public:
    static constexpr size_t kMostOpenQueues = 64;

    OpenQueueOrder() = default;
    OpenQueueOrder(const OpenQueueOrder&) = delete;
    OpenQueueOrder& operator=(const OpenQueueOrder&) = delete;

    // Makes entry, whose queue is open, the most recently used.
    void Touch(PeerEntry& entry);
    void Forget(PeerEntry& entry);
    size_t Count() const { return order_.size(); }
    // Before a queue opens: closes the idlest queues until one more fits within kMostOpenQueues.
    // Entries that hold packets keep theirs (their retries need them), past the limit if all do.
    void MakeRoomForOne();

private:
    // The least recently used entry that holds no packets back, or null.
    PeerEntry* Idlest() const;

    std::list<PeerEntry*> order_;
};

// The packets held for one target, oldest first. Those that reached the ring leave from the
// front by one store of the head, so that a holder of the send lane ended by the kernel at any
// instruction of that step leaves a backlog that reads whole (Router::DeliverLeftAtProcessExit).
class Backlog {
public:
    using const_iterator = std::vector<SharePacket*>::const_iterator;

    bool empty() const { return head_ == packets_.size(); }
    size_t size() const { return packets_.size() - head_; }
    SharePacket* operator[](size_t i) const { return packets_[head_ + i]; }
    SharePacket* front() const { return packets_[head_]; }
    const_iterator begin() const { return packets_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return packets_.end(); }
    void push_back(SharePacket* packet) {
        Compact();
        packets_.push_back(packet);
    }
    template <class Iterator>
    void append(Iterator from, Iterator to) {
        Compact();
        packets_.insert(packets_.end(), from, to);
    }
    // The count oldest leave by one store; the caller releases them after, from Dropped(count).
    void DropFront(size_t count) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        head_ += count;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    // The first of the count that left last, up to begin(); valid until the next append.
    const_iterator Dropped(size_t count) const { return begin() - static_cast<std::ptrdiff_t>(count); }
    void clear() {
        packets_.clear();
        head_ = 0;
    }

private:
    // The room of packets that left goes again before the vector grows.
    void Compact() {
        if (head_ == 0 || (head_ < packets_.size() && head_ * 2 < packets_.capacity())) return;
        packets_.erase(packets_.begin(), packets_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }

    std::vector<SharePacket*> packets_;
    size_t head_ = 0;
};

struct PeerEntry {
    PeerEntry() = default;
    ~PeerEntry();
    PeerEntry(const PeerEntry&) = delete;
    PeerEntry& operator=(const PeerEntry&) = delete;

    // Closes, destroys and forgets the queue; nothing when there is none. The liveness watch
    // stays, without a descriptor: it tells the life met first from a later one.
    void ReleaseQueue();
    // Releases every waiting packet unsent.
    void ReleaseBacklog();

    // The peer's receive queue, opened by us, or null when nothing was sent to it yet.
    SharePacketQueue* queue = nullptr;
    // The channels the peer publishes open, looked at while its queue is open.
    PeerChannels openChannels;
    // The peer's loops that wait for our packets on their channels' handles, while its queue is open.
    PeerLoopWake loopWake;
    // Ids (1 to 64) of the local channels that exchanged packets with the peer; never empty.
    ChannelSet channels;
    // Packets to the peer that found its ring full or its mutex kept, oldest first; while any
    // wait here, newer packets to the peer queue up behind them so that the peer receives them
    // in order. Their bytes count against the peer's bound (HeldBytes).
    Backlog backlog;
    // The last try found the mutex kept by another process: the next ones only try it.
    bool mutexKept = false;
    // On the send thread's list of targets with held packets.
    bool listedHeld = false;
    // Where the entry stands in the open-queue order while its queue is open.
    OpenQueueOrder* openOrder = nullptr;
    std::list<PeerEntry*>::iterator openAt;
    // When the backlog last made no progress and the peer was probed for it.
    uint32_t backlogProbeTick = 0;
    // Entries the ring held when a push last found no room; fewer now means room may be there.
    uint32_t entriesWhenFull = 0;
    // The router's number of the peer's life that the entry stands for, drawn when it is made: a
    // synchronous request sent to the peer carries it, and ends with that life.
    uint64_t life = 0;
    // The process exit's: the round in which a packet to the peer last found no room (kGoneAtExit:
    // the peer does not run), so that no later packet to it goes first.
    uint32_t exitWaitRound = 0;
    // Whether the endpoint met under the entry's name still runs: watched from the first packet
    // sent to it (with a descriptor, asked at every run) or received from it (by name, asked by
    // the sweep). No watch: the peer had gone when it was met.
    LivenessWatch liveness;
};

// Keys are peer names of 0 to 32 characters, compared bytewise as unsigned values (a name that
// is a prefix of another comes first).
using PeerTable = std::map<std::string, PeerEntry, std::less<>>;

// Opens the receive queue of the endpoint called peerName; null when it cannot be opened.
SharePacketQueue* OpenPeerQueue(std::string_view peerName);
