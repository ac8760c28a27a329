// The bound on what an endpoint holds for one target: packets that a send accepted and that
// have not reached the target's ring yet, because the ring is full or another process keeps its
// mutex. Bytes are counted as the entries the packets make in the ring (80 + payload).
//
// While nothing is held for any target and the send thread keeps up, a send pays one load (two
// while packets wait on the outgoing list). Otherwise a send to a target with held packets
// counts its bytes at once, under the lock, so that the bound holds exactly; a send to a target
// with nothing held is not counted, and the send thread counts its packet should it ever join
// the target's backlog. What such uncounted packets can add past the bound is what waits
// uncounted on the outgoing list when the send thread takes it: once that reaches
// kUncountedSlack, every send is counted at its admission, so that however many host threads
// race the first hold of a target, the bound is passed by the slack and one packet per thread
// at most.
//
// A channel whose send was refused watches the target here (RoomSignal): the refusal, the
// release that leaves room for the refused bytes and the channel's next send to the target all
// meet under lock_, so that no room comes unseen between a refusal and the channel's look.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <vector>

#include "channel/room_signal.h"
#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

class HeldBytes {
public:
    // Sixteen rings' worth (8 MiB). A receiver that drains empties a ring in about a tenth of a
    // millisecond, so a stream to a receiver that takes its packets never comes near; any one
    // packet (at most a ring) always fits; and a stopped target costs its sender this much, about
    // 2.5 times as much memory for the smallest packets, whose records outweigh their entries.
    static constexpr uint64_t kBound = uint64_t{16} * kQueueDataSize;
    // Uncounted bytes on the outgoing list past which sends are counted at admission: half a
    // ring, which a send thread that keeps up never has waiting.
    static constexpr uint64_t kUncountedSlack = kQueueDataSize / 2;

    // The bytes a packet with payloadLength bytes makes in a ring.
    static uint64_t EntryBytes(uint32_t payloadLength) { return uint64_t{kQueueEntryHeaderSize} + payloadLength; }
    static uint64_t EntryBytes(const SharePacket& packet) {
        return EntryBytes(packet.payload != nullptr ? packet.payloadLength : 0);
    }

    HeldBytes() = default;
    HeldBytes(const HeldBytes&) = delete;
    HeldBytes& operator=(const HeldBytes&) = delete;

    // A host's send of bytes to target: false when they would take what is held for the target
    // past the bound; nothing is counted then, and room (the sending channel's, or null) watches
    // the target until there is room for bytes. Else *counted says whether they were counted.
    // Either way, room that came for room's target before is taken.
    bool Admit(std::string_view target, uint64_t bytes, bool* counted, RoomSignal* room = nullptr);
    // The send thread: packets joining target's backlog; those not counted yet are counted now.
    void Hold(std::string_view target, SharePacket* const* packets, size_t count);
    // Packets to target that were counted are out of the way now (pushed or given up).
    void Unhold(std::string_view target, uint64_t bytes);
    // What is held for target now.
    uint64_t HeldFor(std::string_view target);
    // Until what is held for target leaves room for bytes more, or timeoutMs passed (kInfinite:
    // no limit); true when there is room. Woken by every release of held bytes while it waits.
    // room (the waiting channel's, or null) stops watching target, and room that came is taken.
    bool WaitForRoom(std::string_view target, uint64_t bytes, uint32_t timeoutMs, RoomSignal* room = nullptr);
    // Stops watching every target for room, which is about to go.
    void Unwatch(RoomSignal* room);
    // A send or wait of room's channel to target that ends before it gets here (the target is
    // known not to run): room stops watching target, and room that came is taken.
    void TakeRoom(std::string_view target, RoomSignal* room);
    // Uncounted packets of bytes joined the outgoing list, or left it (taken or released).
    void QueueUncounted(uint64_t bytes) { uncountedQueued_.fetch_add(bytes, std::memory_order_relaxed); }
    void UnqueueUncounted(uint64_t bytes) {
        if (bytes != 0) uncountedQueued_.fetch_sub(bytes, std::memory_order_relaxed);
    }

private:
    // A channel's refused send, waiting for what is held for the target to leave room for bytes.
    struct RoomWatch {
        RoomSignal* room;
        uint64_t bytes;
    };
    // Under lock_: room watches target, refused for bytes.
    void WatchRoom(const std::string& target, RoomSignal* room, uint64_t bytes);
    // Under lock_: TakeRoom.
    void TakeRoomLocked(std::string_view target, RoomSignal* room);
    // Under lock_, after what is held for target went down to held: tells the watches it fits.
    void TellRoom(std::string_view target, uint64_t held);
    // Under lock_: the endpoint's figures of what is held, after a change for one target.
    void Publish(uint64_t heldForTarget);

    std::atomic<uint32_t> targets_{0};          // held_.size(), read without the lock
    std::atomic<uint64_t> uncountedQueued_{0};  // no lock
    vekipc::kernel::CriticalSection lock_;
    std::map<std::string, uint64_t, std::less<>> held_;  // lock_; no zero values
    uint64_t total_ = 0;                                 // lock_: the sum of held_
    std::vector<LocalSemaphore*> roomWaiters_;           // lock_; each released by an Unhold
    // lock_; only targets of held_ (an emptied target leaves room for any packet), each
    // RoomSignal at most once per target.
    std::map<std::string, std::vector<RoomWatch>, std::less<>> roomWatches_;
};

// The process's one account, made on first use.
HeldBytes& TheHeldBytes();
// Frees it, when the module goes; only while no other thread sends or releases a packet.
void DrainHeldBytes();
// HeldBytes::Unwatch of the account, if there is one.
void UnwatchHeldBytes(RoomSignal* room);
// In a forked child, at the fork: the next use makes a new account; the parent's, whose lock one
// of its threads may have held, is left alone.
void ForgetHeldBytesAfterFork();

// The counted bytes of packet, which no longer count after this; 0 when it was not counted.
uint64_t UncountHeld(SharePacket* packet);

// Releases a packet that a send accepted, and what it counted.
void ReleaseAcceptedPacket(SharePacket* packet);
