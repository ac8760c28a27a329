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
    PacketRecord* next;  // in a pool stack or on the outgoing list
};
static_assert(std::is_standard_layout_v<PacketRecord> && offsetof(PacketRecord, packet) == 0,
              "a record's address is its packet's");


inline PacketRecord* RecordOf(SharePacket* packet) { return reinterpret_cast<PacketRecord*>(packet); }

// One stack per block capacity: none, and the powers of two from 64 bytes to 64 KB (larger
// payloads are rare and exact-sized, and not kept). Any thread gives, with a lock-free push;
// takers are few and serialised by a spin flag, and take the whole returned stack at once, so
// the two sides meet on one cache line once per batch and not once per packet. Each stack keeps
// at most twice its bound (a full returned stack, and a full one emptied into ready).
// Constant-initialised and trivially destructible, so it is usable from any static destructor.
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
    // kept or its stack is full, and the caller frees it.
    bool Give(PacketRecord* record);
    // Frees every record kept. Only while no other thread uses the pool.
    void Drain();

private:
    static constexpr size_t kStacks = 12;  // no block, 64 B .. 64 KB
    static constexpr uint32_t kMostRecords = 1024;
    static constexpr uint64_t kMostBytes = uint64_t{2} << 20;

    struct alignas(64) Stack {
        std::atomic<PacketRecord*> returned{nullptr};  // pushed by givers, emptied by a taker
        std::atomic<uint32_t> held{0};  // records on returned, never below the truth
        alignas(64) std::atomic<bool> taking{false};
        PacketRecord* ready = nullptr;  // taking: what the last emptying brought, handed out
    };

    static bool StackOf(uint32_t capacity, size_t* index);
    static uint32_t MostRecords(uint32_t capacity);
    static void Free(PacketRecord* chain);

    Stack stacks_[kStacks];
};

// The module's pool.
PacketPool& ThePacketPool();
