// A ring of packets in a named segment, written by any number of processes and read by one.
// A queue QUEUE is three named objects: QUEUE + "_SPQ_MUTEX" guards the ring across processes,
// QUEUE + "_SPQ_SEMAPHORE" is released after every push, QUEUE + "_SPQ_SHAREMEMORY" holds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/fast_lane.h"
#include "transport/share_memory.h"
#include "vekIPC.h"

// Data bytes of every queue segment.
constexpr uint32_t kQueueDataSize = 524288;
// The header's four words: entryCount, readOffset, writeOffset, dataEnd.
constexpr uint32_t kQueueHeaderSize = 16;
// Bytes of the entry area, the ring's capacity.
constexpr uint32_t kQueueCapacity = kQueueDataSize - kQueueHeaderSize;
// An entry is the record's first 76 bytes, the u32 payload length, then the payload.
constexpr uint32_t kQueueEntryHeaderSize = 80;
// Largest payload that fits an empty ring.
constexpr uint32_t kQueueMaxPayload = kQueueCapacity - kQueueEntryHeaderSize;
static_assert(kQueueMaxPayload == VEKIPC_MAX_PAYLOAD, "the public header states the largest payload");

// Shared layout at the start of the segment's data area. Every word is guarded by the queue's
// named mutex; the offsets count from the start of the entry area, which follows the header.
struct QueueHeader {
    uint32_t entryCount;
    uint32_t readOffset;
    uint32_t writeOffset;
    uint32_t dataEnd;
};
static_assert(sizeof(QueueHeader) == kQueueHeaderSize, "QueueHeader crosses processes");

// What Create asks, holding the queue's mutex, before it makes the queue its caller's: the reader
// claims its name there. Starters of one queue meet on that mutex, so that of two only one claims
// it, and the one that does may take over the objects that writers still hold from a reader that
// ended: the ring is emptied and made its own.
class QueueClaim {
public:
    virtual bool Claim() = 0;

protected:
    ~QueueClaim() = default;
};

// One process's handle on a queue. The ring's contents come from other processes and may be
// anything: Push and Pop read the header once into locals and check it before using it.
class SharePacketQueue {
public:
    SharePacketQueue() = default;
    ~SharePacketQueue();
    SharePacketQueue(const SharePacketQueue&) = delete;
    SharePacketQueue& operator=(const SharePacketQueue&) = delete;

    // The reader's side: makes the three objects. Without a claim a segment of that name that
    // exists already is refused; with one, a successful claim takes it over.
    bool Create(const char* queueName, QueueClaim* claim = nullptr);
    // A writer's side: opens an existing queue.
    bool Open(const char* queueName);
    // The name of the semaphore of the queue called queueName, which every writer holds.
    static std::string SemaphoreName(const std::string& queueName) { return queueName + "_SPQ_SEMAPHORE"; }
    bool Close();
    bool IsOpen() const { return open_; }

    // A writer's: the reader's fast lane, when it publishes one (our endpoints); from then on this
    // handle's pushes go through the lane and through nothing else while the lane stands, so that
    // they reach the reader in order: PushUnannounced writes there and releases the semaphore
    // only when it found the reader asleep, EntryCount tells the bytes held there (a hint of
    // room, as the count is), IsDamaged is false (the lane's reader finds its damage) and
    // WakeReader does nothing.
    // False when there is none to attach.
    bool AttachLane(std::string_view endpointName);
    bool UsesLane() const { return lane_.IsAttached() && !lane_.Withdrawn(); }
    // A writer's run of pushes: on the lane it takes no lock, else it is TryLock(lockWaitMs), and
    // EndPushes the Unlock.
    bool BeginPushes(uint32_t lockWaitMs);
    void EndPushes();
    // At a process exit that ended the other threads wherever they stood, before its pushes: what
    // they reserved in the lane and never committed is given up (FastLaneWriter).
    void AbandonLaneReservations();

    // Push, Pop, IsDamaged and Reset run only between Lock (or a TryLock that succeeded) and
    // Unlock; EntryCount too, except as a hint (a word read atomically, maybe damaged).
    void Lock();
    // Waits at most timeoutMs for the mutex (0 only tries); true when it is ours, also when a
    // holder that died left it abandoned. Another process may hold it for as long as it likes
    // (stopped, in a debugger): whoever others depend on waits only this way.
    bool TryLock(uint32_t timeoutMs);
    void Unlock();

    uint32_t EntryCount() const;
    // Bytes written (80 + payload), or 0 when the entry does not fit or the header is damaged;
    // wakes the reader.
    uint32_t Push(const SharePacket& packet);
    // Push without the wake-up, for a writer that pushes a run of entries and then wakes the
    // reader once: the reader drains the ring on any wake-up.
    uint32_t PushUnannounced(const SharePacket& packet);
    // Releases the semaphore once; at its maximum of 5 the release fails, and the reader wakes
    // all the same.
    void WakeReader();
    // Moves the oldest entry into packet, a record the library made; an entry without payload
    // leaves the record's payload as it was. False on an empty ring or an entry that cannot be
    // read, and packet is then unchanged.
    bool Pop(SharePacket& packet);

    // Start fetching the lines the next pop or push of a payloadLength entry touches first: the
    // mutex's, the header's, and the entry's where this handle's last pop or push left off.
    // Another process wrote them last, and fetched together their misses overlap instead of
    // following one another. Hints only, at any time: they read nothing of the ring, and where
    // it moved on meanwhile they fetch lines in vain.
    void PrefetchForPop(uint32_t payloadLength) const { Prefetch(nextPopHint_, payloadLength); }
    void PrefetchForPush(uint32_t payloadLength) const { Prefetch(nextPushHint_, payloadLength); }

    // Whether the header contradicts itself or points outside the ring.
    bool IsDamaged() const;
    // Empties the ring, dropping whatever it held; a size word that was overwritten is put back.
    void Reset();

    vekipc::kernel::Handle Semaphore() const { return semaphoreOpen_ ? semaphore_ : nullptr; }

private:
    struct Snapshot;
    bool ReadSnapshot(Snapshot* snapshot) const;
    static bool Contradicts(const Snapshot& ring);
    void WriteEntry(uint32_t offset, const SharePacket& packet, uint32_t payloadLength);
    void Prefetch(uint32_t entryOffset, uint32_t payloadLength) const;
    QueueHeader* Header() const;
    uint8_t* EntryArea() const;
    void Teardown();
    // Creates the ring's segment, or with mayTakeOver connects to the one that exists.
    bool CreateOrTakeOverSegment(const char* segmentName, bool mayTakeOver);

    bool semaphoreOpen_ = false;
    vekipc::kernel::Handle semaphore_ = nullptr;
    vekipc::kernel::Handle mutex_ = nullptr;
    bool mutexOpen_ = false;
    ShareMemory segment_;
    bool open_ = false;
    FastLaneWriter lane_;
    bool laneRun_ = false;  // the run begun last goes through the lane
    // This handle's own: the offsets its last pop and push left in the header.
    uint32_t nextPopHint_ = 0;
    uint32_t nextPushHint_ = 0;
};
