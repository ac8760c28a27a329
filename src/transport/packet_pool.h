// Released packet records, with their payload blocks, kept for the next records of the same size.
// Records are released on one thread and made on another (a host's DestroySharePacket and the
// receive thread, the send thread and a host's sends), so without it every packet crossed the
// allocator's arena lock on both sides, and the receive thread spent most of its time there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vekIPC.h"

// Every record the library makes is one of these; hosts see only the leading SharePacket.
// ownBlock is the payload block made with the record, an ordinary array block. Once payload has
// pointed to it, it stays the record's only while payload still does: a host may take the block
// away or put another one there, and then the record no longer owns it. A block the library
// kept out of view (blockHidden) has been seen by nobody and stays the record's.
struct PacketRecord {
    SharePacket packet;
    uint8_t* ownBlock;
    uint32_t ownCapacity;
    bool blockHidden;
    bool heldCounted;  // its bytes count against its target's bound of held bytes
    // Pushed into its target's ring by a holder of the send lane that has not released it yet:
    // an exit that finds that holder ended must not push it again.
    bool inRing;
    // The router's count of targets found not running when the send was admitted (Admitted).
    uint32_t absentMark;
    PacketRecord* next;  // on the outgoing list
};
static_assert(std::is_standard_layout_v<PacketRecord> && offsetof(PacketRecord, packet) == 0,
              "a record's address is its packet's");

inline PacketRecord* RecordOf(SharePacket* packet) { return reinterpret_cast<PacketRecord*>(packet); }

// One ring of record pointers per block capacity: none, and the powers of two from 64 bytes to
// 64 KB (larger payloads are rare and exact-sized, and not kept). Givers are serialised by one
// spin flag and takers by another; mostly one thread gives (the host, or the send thread) and
// one takes (the receive thread, or the host's sends), so the flags are uncontended. Each side
// re-reads the other's index only when the one it last saw runs out, so the two meet on a
// cache line once per batch, not once per record; and the taker knows the records ahead of it
// without following a chain through lines that another CPU wrote last, so it fetches them
// early. Constant-initialised and trivially destructible, so it is usable from any static
// destructor.
class PacketPool {
public:
    static constexpr uint32_t kSmallestBlock = 64;
    static constexpr uint32_t kLargestBlock = 64 * 1024;

    // The capacity of the block made for a payload of length bytes: 0 for 0, else a power of two
    // from kSmallestBlock up, or length itself above kLargestBlock.
    static uint32_t BlockCapacity(uint32_t length);

    // A record whose ownBlock has exactly capacity bytes (as BlockCapacity gives it), or null.
    // Its fields other than ownBlock and ownCapacity are stale.
    PacketRecord* Take(uint32_t capacity);
    // Keeps the record (payload == ownBlock or none) for later; false when its capacity is not
    // kept or its ring is full, and the caller frees it.
    bool Give(PacketRecord* record);
    // Frees every record kept. Only while no other thread uses the pool.
    void Drain();
    // In a forked child, at the fork: frees the flags that the parent's threads, which the child
    // does not have, may have held inside a ring.
    void ForgetAfterFork();

private:
    static constexpr size_t kRings = 12;      // no block, 64 B .. 64 KB
    static constexpr uint32_t kSlots = 1024;  // the most records a ring keeps
    static constexpr uint64_t kMostBytes = uint64_t{2} << 20;

    // slots[i % kSlots] for head <= i < tail hold records; a giver writes a slot before it moves
    // tail past it, a taker reads it before it moves head past it.
    struct alignas(64) Ring {
        std::atomic<bool> giving{false};
        std::atomic<uint32_t> tail{0};
        uint32_t headSeen = 0;  // giving: head as the givers last read it
        alignas(64) std::atomic<bool> taking{false};
        std::atomic<uint32_t> head{0};
        uint32_t tailSeen = 0;  // taking: tail as the takers last read it
        alignas(64) PacketRecord* slots[kSlots] = {};
    };

    static bool RingOf(uint32_t capacity, size_t* index);
    static uint32_t MostRecords(uint32_t capacity);

    Ring rings_[kRings];
};

// The module's pool.
PacketPool& ThePacketPool();
