#include "transport/share_packet_queue.h"

#include <cstring>
#include <string>

#include "transport/fault_injection.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

namespace {

constexpr int32_t kSemaphoreMaximum = 5;
// Longest wait of a claiming Create for the queue's mutex. Writers hold it for one run of pushes.
constexpr uint32_t kClaimHoldWaitMs = 50;

// The set-up hold of an open waits this long at most. The creator holds the mutex only while it
// writes the header, which an opener never reads, and a writer stopped inside the mutex must not
// keep anyone from opening: without the hold, the open goes on all the same.
constexpr uint32_t kOpenHoldWaitMs = 1;

bool Acquired(uint32_t waitResult) {
    return waitResult == kernel::kWaitObject0 || waitResult == kernel::kWaitAbandoned0;
}

uint32_t LoadWord(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
void StoreWord(uint32_t& word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELAXED); }

}  // namespace

// The header as read once under the mutex, with the capacity that bounds it.
struct SharePacketQueue::Snapshot {
    uint32_t capacity;
    uint32_t entryCount;
    uint32_t readOffset;
    uint32_t writeOffset;
    uint32_t dataEnd;
};

SharePacketQueue::~SharePacketQueue() {
    segment_.Disconnect();
    if (mutexOpen_) kernel::HandleClose(mutex_);
    if (semaphoreOpen_ && semaphore_ != kernel::kInvalidHandle) kernel::HandleClose(semaphore_);
}

bool SharePacketQueue::CreateOrTakeOverSegment(const char* segmentName, bool mayTakeOver) {
    // The last other holder of a segment that the create found may let go of it before the
    // connect: it is then gone, and made anew.
    constexpr int kAttempts = 4;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (segment_.Create(segmentName, kQueueDataSize)) return true;
        if (!mayTakeOver) return false;
        if (segment_.Connect(segmentName)) return true;
    }
    return false;
}

bool SharePacketQueue::Create(const char* queueName, QueueClaim* claim) {
    if (open_) return false;
    std::string name(queueName);
    if (mutexOpen_) return false;
    mutex_ = kernel::MutexCreate((name + "_SPQ_MUTEX").c_str(), nullptr);
    if (mutex_ == nullptr) return false;
    mutexOpen_ = true;
    // Set-up hold: an opener waits here and never sees a half-written header. A taken-over queue's
    // mutex may be held by a writer that was stopped in its push: the claim waits a bounded time.
    uint32_t held = kernel::WaitOne(mutex_, claim != nullptr ? kClaimHoldWaitMs : kernel::kInfinite);
    if (held != kernel::kWaitObject0 && held != kernel::kWaitAbandoned0) {
        kernel::SetLastFailure(kernel::Failure::TimedOut);
        mutexOpen_ = false;
        kernel::HandleClose(mutex_);
        mutex_ = nullptr;
        return false;
    }

    bool created = false;
    if (!semaphoreOpen_ && (claim == nullptr || claim->Claim())) {
        semaphore_ = kernel::SemaphoreCreate(SemaphoreName(name).c_str(), 0, kSemaphoreMaximum, nullptr);
        semaphoreOpen_ = semaphore_ != nullptr;
        created = semaphoreOpen_ && CreateOrTakeOverSegment((name + "_SPQ_SHAREMEMORY").c_str(), claim != nullptr) &&
                  segment_.MappedDataBytes() >= kQueueDataSize;
    }
    if (!created) {
        kernel::LastErrorKeeper keep;
        kernel::MutexRelease(mutex_);
        Teardown();
        open_ = false;
        return false;
    }
    // A taken-over ring starts empty too: what it held was for the reader that ended, whose
    // writers are told of that end by their watch of its liveness. Its size word may have been
    // overwritten since.
    segment_.RestoreDataSize(kQueueDataSize);
    QueueHeader* header = Header();
    StoreWord(header->readOffset, 0);
    StoreWord(header->writeOffset, 0);
    StoreWord(header->entryCount, 0);
    StoreWord(header->dataEnd, kQueueCapacity);
    open_ = true;
    kernel::MutexRelease(mutex_);
    return true;
}

bool SharePacketQueue::Open(const char* queueName) {
    if (open_) return false;
    std::string name(queueName);
    if (mutexOpen_) return false;
    mutex_ = kernel::MutexOpen((name + "_SPQ_MUTEX").c_str());
    if (mutex_ == nullptr) return false;
    mutexOpen_ = true;
    bool held = Acquired(kernel::WaitOne(mutex_, kOpenHoldWaitMs));

    bool opened = false;
    if (!semaphoreOpen_) {
        semaphore_ = kernel::SemaphoreOpen(SemaphoreName(name).c_str());
        semaphoreOpen_ = semaphore_ != nullptr;
        // A segment smaller than a queue's is not a queue: refuse it rather than write past it.
        opened = semaphoreOpen_ && segment_.Connect((name + "_SPQ_SHAREMEMORY").c_str()) &&
                 segment_.MappedDataBytes() >= kQueueHeaderSize;
    }
    if (held) kernel::MutexRelease(mutex_);
    if (!opened) {
        Teardown();
        open_ = false;
        return false;
    }
    open_ = true;
    return true;
}

bool SharePacketQueue::Close() {
    if (!open_) return false;
    lane_.Detach();
    Teardown();
    open_ = false;
    return true;
}

void SharePacketQueue::Teardown() {
    // A queue object is used by one thread at a time, and its owner closes it only when it is done
    // with it, so no push or pop of this process can be cut off by the unmap. The mutex is only
    // tried: another process may keep it for ever, and its hold does not concern our mapping.
    bool held = Acquired(kernel::WaitOne(mutex_, 0));
    segment_.Disconnect();
    if (semaphoreOpen_) {
        semaphoreOpen_ = false;
        if (semaphore_ != kernel::kInvalidHandle) kernel::HandleClose(semaphore_);
        semaphore_ = nullptr;
    }
    if (held) kernel::MutexRelease(mutex_);
    if (mutexOpen_) {
        mutexOpen_ = false;
        kernel::HandleClose(mutex_);
        mutex_ = nullptr;
    }
}

void SharePacketQueue::Lock() {
    if (open_) kernel::WaitOne(mutex_, kernel::kInfinite);
}

bool SharePacketQueue::TryLock(uint32_t timeoutMs) { return open_ && Acquired(kernel::WaitOne(mutex_, timeoutMs)); }

void SharePacketQueue::Unlock() {
    if (open_) kernel::MutexRelease(mutex_);
}

QueueHeader* SharePacketQueue::Header() const { return reinterpret_cast<QueueHeader*>(segment_.Data()); }

uint8_t* SharePacketQueue::EntryArea() const { return segment_.Data() + kQueueHeaderSize; }

bool SharePacketQueue::AttachLane(std::string_view endpointName) { return open_ && lane_.Attach(endpointName); }

bool SharePacketQueue::BeginPushes(uint32_t lockWaitMs) {
    laneRun_ = UsesLane();
    return laneRun_ || TryLock(lockWaitMs);
}

void SharePacketQueue::EndPushes() {
    if (!laneRun_) Unlock();
}

uint32_t SharePacketQueue::EntryCount() const {
    if (lane_.IsAttached()) return lane_.BytesHeld();
    if (!segment_.IsValid() || segment_.MappedDataBytes() < kQueueHeaderSize) return 0;
    return LoadWord(Header()->entryCount);
}

bool SharePacketQueue::ReadSnapshot(Snapshot* snapshot) const {
    if (!open_) return false;
    uint32_t dataSize = segment_.DataSize();
    // The size word is another process's claim; the ring ends where our mapping does. Every
    // queue is made with the same size, so where that much is mapped any other word is damage.
    if (dataSize < kQueueHeaderSize || dataSize > segment_.MappedDataBytes()) return false;
    if (segment_.MappedDataBytes() >= kQueueDataSize && dataSize != kQueueDataSize) return false;
    const QueueHeader* header = Header();
    snapshot->capacity = dataSize - kQueueHeaderSize;
    snapshot->entryCount = LoadWord(header->entryCount);
    snapshot->readOffset = LoadWord(header->readOffset);
    snapshot->writeOffset = LoadWord(header->writeOffset);
    snapshot->dataEnd = LoadWord(header->dataEnd);
    return true;
}

bool SharePacketQueue::Contradicts(const Snapshot& ring) {
    if (ring.readOffset > ring.capacity || ring.writeOffset > ring.capacity || ring.dataEnd > ring.capacity)
        return true;
    bool empty = ring.entryCount == 0;
    if (empty != (ring.readOffset == ring.writeOffset)) return true;
    // Wrapped: the reader's lap must end after its own offset.
    return ring.readOffset > ring.writeOffset && ring.readOffset >= ring.dataEnd;
}

bool SharePacketQueue::IsDamaged() const {
    if (laneRun_) return false;
    Snapshot ring{};
    if (!ReadSnapshot(&ring)) return open_;
    return Contradicts(ring);
}

void SharePacketQueue::Reset() {
    if (!open_) return;
    Snapshot ring{};
    if (!ReadSnapshot(&ring)) {
        // The size word itself was overwritten. Every queue's segment has the same size: put it
        // back, or nothing could ever be pushed or popped again.
        size_t mapped = segment_.MappedDataBytes();
        uint32_t size = mapped < kQueueDataSize ? static_cast<uint32_t>(mapped) : kQueueDataSize;
        if (!segment_.RestoreDataSize(size) || !ReadSnapshot(&ring)) return;
    }
    QueueHeader* header = Header();
    StoreWord(header->readOffset, 0);
    StoreWord(header->writeOffset, 0);
    StoreWord(header->entryCount, 0);
    StoreWord(header->dataEnd, ring.capacity);
}

void SharePacketQueue::Prefetch(uint32_t entryOffset, uint32_t payloadLength) const {
    constexpr uint32_t kLine = 64;
    constexpr uint32_t kMostLines = 4;  // an entry of a small payload; larger ones stream anyway
    if (!open_ || segment_.MappedDataBytes() < kQueueDataSize) return;
    kernel::PrefetchObject(mutex_);
    __builtin_prefetch(Header(), 1);
    uint64_t bytes = uint64_t{kQueueEntryHeaderSize} + payloadLength;
    if (uint64_t{entryOffset} + bytes > kQueueCapacity) return;
    const uint8_t* entry = EntryArea() + entryOffset;
    const uint8_t* end = entry + bytes;
    const uint8_t* line = entry - reinterpret_cast<uintptr_t>(entry) % kLine;
    for (uint32_t i = 0; i < kMostLines && line < end; ++i, line += kLine) __builtin_prefetch(line, 1);
}

void SharePacketQueue::WriteEntry(uint32_t offset, const SharePacket& packet, uint32_t payloadLength) {
    uint8_t* entry = EntryArea() + offset;
    std::memcpy(entry, &packet, kPacketWireHeaderSize);
    std::memcpy(entry + kPacketWireHeaderSize, &payloadLength, sizeof payloadLength);
    if (payloadLength > 0) std::memcpy(entry + kQueueEntryHeaderSize, packet.payload, payloadLength);
}

uint32_t SharePacketQueue::Push(const SharePacket& packet) {
    uint32_t written = PushUnannounced(packet);
    if (written != 0) WakeReader();
    return written;
}

void SharePacketQueue::WakeReader() {
    if (laneRun_) return;  // each push woke a reader that slept
    kernel::SemaphoreRelease(semaphore_, 1);
}

void SharePacketQueue::AbandonLaneReservations() {
    lane_.AbandonOwnReservations();
    // Committed entries behind them may wait for a reader that sleeps.
    if (lane_.TakeWakeOwed()) kernel::SemaphoreRelease(semaphore_, 1);
}

uint32_t SharePacketQueue::PushUnannounced(const SharePacket& packet) {
    if (laneRun_) {
        // A reader asleep is woken at once rather than after the run: it then takes this entry
        // while the rest are copied, and counts itself awake, which spares the rest the call.
        uint32_t written = lane_.Push(packet);
        if (lane_.TakeWakeOwed()) kernel::SemaphoreRelease(semaphore_, 1);
        return written;
    }
    Snapshot ring{};
    if (!ReadSnapshot(&ring) || Contradicts(ring)) return 0;
    uint32_t payloadLength = packet.payload != nullptr ? packet.payloadLength : 0;
    uint64_t size = uint64_t{kQueueEntryHeaderSize} + payloadLength;
    if (size > ring.capacity) return 0;
    uint32_t n = static_cast<uint32_t>(size);
    uint32_t r = ring.readOffset;
    uint32_t w = ring.writeOffset;
    uint32_t at = w;                  // where the entry goes
    uint32_t dataEnd = ring.dataEnd;  // where the reader's current lap will end
    bool startOver = false;

    if (r > w) {
        // Behind the reader: at least one byte must stay free before the oldest entry.
        if (uint64_t{w} + n >= r) return 0;
    } else if (uint64_t{w} + n <= ring.capacity) {
        dataEnd = ring.capacity;
    } else if (ring.entryCount == 0) {
        // The whole entry area is free: start over at 0 as in a fresh ring.
        at = 0;
        dataEnd = ring.capacity;
        startOver = true;
    } else if (n < r) {
        // Go back to 0; the reader's current lap now ends at the old write offset.
        at = 0;
        dataEnd = w;
    } else {
        return 0;
    }
    WriteEntry(at, packet, payloadLength);
    VEKIPC_FAULT_POINT(kPushEntryWritten);

    // The writer may die between any two of the stores below, and the ring must then lose no
    // entry of another writer. Each store leaves a header that is either exact, or counts one
    // entry too many (the reader then finds its offsets equal with entries counted, and the
    // receive pass empties a ring that holds nothing), or contradicts itself while it counts
    // nothing (the next writer resets it). Moving writeOffset before the count instead would
    // leave a complete entry uncounted, and the next push's count would then strand that
    // writer's own entry behind it.
    QueueHeader* header = Header();
    if (startOver) {
        StoreWord(header->readOffset, 0);
        StoreWord(header->writeOffset, 0);
    }
    StoreWord(header->dataEnd, dataEnd);
    VEKIPC_FAULT_POINT(kPushFirstWord);
    StoreWord(header->entryCount, ring.entryCount + 1);
    VEKIPC_FAULT_POINT(kPushSecondWord);
    StoreWord(header->writeOffset, at + n);
    nextPushHint_ = at + n;
    return n;
}

bool SharePacketQueue::Pop(SharePacket& packet) {
    Snapshot ring{};
    if (!ReadSnapshot(&ring)) return false;
    uint32_t r = ring.readOffset;
    uint32_t w = ring.writeOffset;
    uint32_t end = ring.dataEnd;
    if (ring.entryCount == 0 || r == w || r >= end || end - r < kQueueEntryHeaderSize) return false;
    if (end > ring.capacity || w > ring.capacity) return false;
    // The oldest entry ends before the write offset, or before dataEnd when the writer has wrapped.
    uint32_t limit = r < w ? w : end;
    if (limit - r < kQueueEntryHeaderSize) return false;
    const uint8_t* entry = EntryArea() + r;
    uint32_t payloadLength = 0;
    std::memcpy(&payloadLength, entry + kPacketWireHeaderSize, sizeof payloadLength);
    if (uint64_t{kQueueEntryHeaderSize} + payloadLength > limit - r) return false;

    std::memcpy(&packet, entry, kPacketWireHeaderSize);
    if (payloadLength != 0) {
        ReservePayload(&packet, payloadLength);
        std::memcpy(packet.payload, entry + kQueueEntryHeaderSize, payloadLength);
    }
    uint32_t next = r + kQueueEntryHeaderSize + payloadLength;
    QueueHeader* header = Header();
    nextPopHint_ = (r <= w || next < end) ? next : 0;
    StoreWord(header->readOffset, nextPopHint_);
    StoreWord(header->entryCount, ring.entryCount - 1);
    return true;
}
