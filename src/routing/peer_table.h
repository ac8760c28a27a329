// The endpoint's record of the other endpoints it exchanged packets with: for each, its receive
// queue (opened at the first packet sent to it), the local channels that talked with it, and
// the packets that wait for room in its ring. Everything here, the queue objects and the
// backlogs included, is guarded by the endpoint's peer-table lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "endpoint/liveness.h"
#include "transport/share_packet_queue.h"

// Suffix of an endpoint's receive queue: NAME + "_RECV_DATA_QUEUE" is where peers push to NAME.
inline constexpr char kRecvQueueSuffix[] = "_RECV_DATA_QUEUE";

struct PeerEntry {
    PeerEntry() = default;
    ~PeerEntry();
    PeerEntry(const PeerEntry&) = delete;
    PeerEntry& operator=(const PeerEntry&) = delete;

    // Closes, destroys and forgets the queue; nothing when there is none.
    void ReleaseQueue();
    // Releases every waiting packet unsent.
    void ReleaseBacklog();

    // The peer's receive queue, opened by us, or null when nothing was sent to it yet.
    SharePacketQueue* queue = nullptr;
    // Ids (1 to 64) of the local channels that exchanged packets with the peer; never empty.
    std::set<uint16_t> channels;
    // Packets to the peer that found its ring full, oldest first; while any wait here, newer
    // packets to the peer queue up behind them so that the peer receives them in order.
    std::deque<SharePacket*> backlog;
    // When the backlog last made no progress and the peer was probed for it.
    uint32_t backlogProbeTick = 0;
    // Entries the ring held when a push last found no room; fewer now means room may be there.
    uint32_t entriesWhenFull = 0;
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
