// The fast lane: a ring of our own between our endpoints, beside the classic one. An endpoint
// whose backend finds it worth it (kernel::FastLanesPay) publishes it as the mapping
// NAME + "_FAST_LANE"; a writer of ours that finds it there pushes to that endpoint through it and
// through nothing else, so that one path carries all its packets to that endpoint, in order. A peer
// that is not ours never sees it and uses the classic ring, which the reader serves as ever.
//
// A push takes no kernel call: writers reserve room under a lock word in the mapping, copy the
// entry without it and commit it by one store of its state; the reader pops committed entries in
// the order they were reserved. Only a reader about to sleep on its ring's semaphore
// (BeginSleep..EndSleep) costs a writer the release of that semaphore: the writer commits, then
// looks at sleepers; the reader counts itself in sleepers, then looks at the oldest entry; both
// sequentially consistent, so at least one of the two sees the other.
//
// A writer may be killed at any instruction:
// - before its reservation moved reservedBytes: nothing of it counts. Its entry head is written
//   before that move, so every entry below reservedBytes has a head that tells its length.
// - holding the lock word: a writer that finds the lock held long asks whether the holder's
//   process still runs, and takes the lock over from one that has ended (see above: whatever it
//   left is whole, or not counted).
// - between reservation and commit: its entry stays reserved, and holds up the entries behind
//   it until the reader, looking at an oldest entry that stayed reserved, finds its writer's
//   process ended and skips it. The writers' slots name those processes. A process exit that
//   ended the writer's thread but goes on pushing gives such entries up itself.
// The reader is the lane's owner; it dies with its mapping, and a writer learns of that from the
// owner's liveness as for the classic ring.
//
// Layout (the same in every build; positions count bytes ever and wrap at 2^32, a multiple of the
// capacity): a 4096-byte header, then kFastLaneCapacity bytes of entries, each at a multiple of 16:
// a 16-byte head (u32 state, u32 length of the whole entry, u32 writer slot, u32 unused) and then
// the classic entry (the packet's 76 bytes, u32 payload length, the payload).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "transport/kernel/kernel_services.h"
#include "vekIPC.h"

inline constexpr char kFastLaneSuffix[] = "_FAST_LANE";

constexpr uint32_t kFastLaneCapacity = 1u << 20;  // holds the largest entry, with room beside it
constexpr uint32_t kFastLaneHeaderSize = 4096;
constexpr uint32_t kFastLaneWriterSlots = 64;
constexpr uint32_t kFastLaneEntryHeadSize = 16;
// An empty lane takes any entry, also one that must leave the rest of a lap empty first.
static_assert((kFastLaneEntryHeadSize + 80 + VEKIPC_MAX_PAYLOAD) % 16 == 0);
static_assert(kFastLaneCapacity >= 2 * (kFastLaneEntryHeadSize + 80 + VEKIPC_MAX_PAYLOAD));

// The process behind a writer slot, written by the writer that claims it.
struct FastLaneWriterSlot {
    std::atomic<uint32_t> processId;  // 0 free; claimed by a compare-and-swap
    std::atomic<uint32_t> stamped;    // 1 once the start time below is written
    std::atomic<uint32_t> startedLow;
    std::atomic<uint32_t> startedHigh;
};

// Which side writes what: the owner the first line (magic last at the start, first at the end);
// writers under reserveLock the second; the reader alone the third; each writer its own slot.
struct FastLaneLayout {
    std::atomic<uint32_t> magic;  // 0 once withdrawn
    uint32_t version;
    uint32_t capacity;
    // The owner's process: a lane whose owner was killed is never withdrawn, and a writer must
    // not take it for the lane of the name's next life.
    uint32_t ownerProcessId;
    uint32_t ownerStartedLow;
    uint32_t ownerStartedHigh;
    uint8_t ownerLine[40];
    std::atomic<uint32_t> reserveLock;      // 0 free, else the holder's slot + 1
    std::atomic<uint32_t> reservedBytes;    // where the next reservation begins
    std::atomic<uint32_t> reservedEntries;  // entries ever reserved, fillers not counted
    uint8_t writerLine[52];
    std::atomic<uint32_t> consumedBytes;  // below it the reader is done with every entry
    std::atomic<uint32_t> sleepers;       // reader threads between BeginSleep and EndSleep
    uint8_t readerLine[56];
    FastLaneWriterSlot writers[kFastLaneWriterSlots];
};
static_assert(sizeof(FastLaneLayout) <= kFastLaneHeaderSize, "fast lane header");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the lane's words are shared between processes");

// The owner's side: made at start-up, read by the receive pass, withdrawn at the stop.
class FastLane {
public:
    FastLane() = default;
    ~FastLane() { Close(); }
    FastLane(const FastLane&) = delete;
    FastLane& operator=(const FastLane&) = delete;

    // Publishes the lane of endpointName. False when it cannot be made, or when writers of an
    // earlier life of the name still hold that life's lane: this life then goes without one, and
    // its peers use the classic ring.
    bool Publish(const char* endpointName);
    // Writers stop using it (the stop); a pass still running may still look, and finds it empty.
    void Withdraw();
    // Once no pass runs.
    void Close();
    bool IsOpen() const { return view_ != nullptr && !withdrawn_.load(std::memory_order_acquire); }

    enum class Next { kPopped, kEmpty, kWaiting, kDamaged };
    // Moves the oldest committed entry into packet, a record the library made, skipping fillers
    // and the entries of writers found ended; *skipped counts those. kWaiting: the oldest entry is
    // reserved by a writer that has not committed it yet. kDamaged: a head that contradicts the
    // lane; the lane is then withdrawn (writers go back to the classic ring) and what it held is
    // lost. The room popped is given back by FreePopped; the reader alone calls these.
    Next Pop(SharePacket& packet, uint32_t* skipped);
    void FreePopped();
    // Entries the reader has taken (popped or skipped), counted on over every lane it published.
    uint64_t EntriesTaken() const { return taken_.load(std::memory_order_acquire); }
    // The number EntriesTaken reaches once every entry reserved by now is taken; any thread.
    uint64_t EntriesEverReserved() const;
    // Whether anything lies in the lane, committed or not; any thread.
    bool HoldsEntries() const;

    // Around a wait on the ring's semaphore by a thread that runs the receive passes: BeginSleep
    // counts it asleep, then EntryReady tells whether the oldest entry is ready, in which case the
    // caller runs a pass instead of sleeping; EndSleep after either. EntryReady reads where the
    // last pass ended: the caller asks it only while no pass runs, and runs one otherwise.
    void BeginSleep() {
        if (view_ != nullptr) view_->sleepers.fetch_add(1, std::memory_order_seq_cst);
    }
    bool EntryReady() const;
    void EndSleep() {
        if (view_ != nullptr) view_->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }

    // Gives the slots of writers whose process ended back, when the slots run short; now and then,
    // from any thread.
    void ReclaimEndedWriters();

private:
    static constexpr uint32_t kStuckLookMs = 5;

    bool ReadyAt(uint32_t position) const;
    bool WriterEnded(uint32_t slot);
    bool SlotInUse(uint32_t slot) const;
    void Damaged();

    vekipc::kernel::Handle mapping_ = nullptr;
    FastLaneLayout* view_ = nullptr;
    uint8_t* entries_ = nullptr;
    std::atomic<bool> withdrawn_{false};
    // Where the next Pop looks, written by the pass; consumedBytes trails it until FreePopped.
    std::atomic<uint32_t> readCursor_{0};
    std::atomic<uint64_t> taken_{0};
    uint64_t takenBefore_ = 0;  // taken_ when this lane was published
    // The oldest entry found reserved, and when, so that its writer is asked after about only.
    uint32_t stuckAt_ = 0;
    uint32_t stuckTick_ = 0;
    bool stuckSeen_ = false;
};

// A writer's attachment to a peer's lane, used under the writer's send lane (one thread at a
// time).
class FastLaneWriter {
public:
    FastLaneWriter() = default;
    ~FastLaneWriter() { Detach(); }
    FastLaneWriter(const FastLaneWriter&) = delete;
    FastLaneWriter& operator=(const FastLaneWriter&) = delete;

    // Maps the lane that endpointName publishes and claims a writer slot in it; false when it
    // publishes none (a lane left by an owner that ended included), or has no slot left.
    bool Attach(std::string_view endpointName);
    void Detach();
    bool IsAttached() const { return view_ != nullptr; }
    // Whether the lane's owner withdrew it (its stop, or a damage it found).
    bool Withdrawn() const;

    // Bytes the entry takes in the lane, or 0 when nothing was written: no room, the lane
    // withdrawn, or its lock kept by a writer that still runs.
    uint32_t Push(const SharePacket& packet);
    // At a process exit that ended this process's other threads wherever they stood: entries
    // they reserved and never committed are given up, so that they hold up neither the ones
    // behind them nor the room the exit needs while this process still runs.
    void AbandonOwnReservations();
    // Whether a push since the last call found the reader asleep: the caller then releases the
    // ring's semaphore once.
    bool TakeWakeOwed();
    // Bytes reserved and not yet given back by the reader: a hint of room freed since a push failed.
    uint32_t BytesHeld() const;

private:
    bool TakeReserveLock();

    FastLaneLayout* view_ = nullptr;
    uint8_t* entries_ = nullptr;
    uint32_t slot_ = 0;
    bool wakeOwed_ = false;
};
