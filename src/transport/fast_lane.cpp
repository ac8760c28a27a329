#include "transport/fast_lane.h"

#include <cstring>
#include <string>

#include "transport/fault_injection.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

namespace {

constexpr uint32_t kMagic = 0x4E4C4656u;  // "VFLN" read as little-endian bytes
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMappingSize = kFastLaneHeaderSize + kFastLaneCapacity;

// Entry states; anything else in a head below reservedBytes is damage.
constexpr uint32_t kReserved = 0x52u;
constexpr uint32_t kCommitted = 0xC0u;
constexpr uint32_t kFiller = 0xF1u;     // the rest of the lap, left empty for an entry that did not fit
constexpr uint32_t kAbandoned = 0xABu;  // reserved by a thread that ended before its commit

// A holder of the reserve lock needs some tens of instructions; one that keeps it this many looks
// was descheduled, or ended in it.
constexpr uint32_t kLockLooks = 4096;

struct EntryHead {
    std::atomic<uint32_t> state;
    uint32_t length;
    uint32_t writer;
    uint32_t unused;
};
static_assert(sizeof(EntryHead) == kFastLaneEntryHeadSize);

uint32_t Rounded(uint64_t bytes) { return static_cast<uint32_t>((bytes + 15) & ~uint64_t{15}); }

EntryHead* HeadAt(uint8_t* entries, uint32_t position) {
    return reinterpret_cast<EntryHead*>(entries + position % kFastLaneCapacity);
}

std::string ObjectName(std::string_view endpointName) {
    std::string name(endpointName);
    name += kFastLaneSuffix;
    return name;
}

}  // namespace

bool FastLane::Publish(const char* endpointName) {
    Close();
    bool existed = false;
    kernel::Handle mapping = kernel::MappingCreate(ObjectName(endpointName).c_str(), kMappingSize, &existed);
    if (mapping == nullptr) return false;
    void* view = existed ? nullptr : kernel::MapView(mapping);
    if (view == nullptr || kernel::ViewSize(view) < kMappingSize) {
        // Existing: writers of the name's last life hold it and may still write into it.
        if (view != nullptr) kernel::UnmapView(view);
        kernel::HandleClose(mapping);
        return false;
    }
    auto* layout = static_cast<FastLaneLayout*>(view);
    kernel::ProcessStamp owner = kernel::OwnProcessStamp();
    layout->version = kVersion;
    layout->capacity = kFastLaneCapacity;
    layout->ownerProcessId = owner.processId;
    layout->ownerStartedLow = owner.startedLow;
    layout->ownerStartedHigh = owner.startedHigh;
    layout->magic.store(kMagic, std::memory_order_release);
    mapping_ = mapping;
    view_ = layout;
    entries_ = static_cast<uint8_t*>(view) + kFastLaneHeaderSize;
    withdrawn_.store(false, std::memory_order_relaxed);
    readCursor_.store(0, std::memory_order_relaxed);
    // Taken counts on over the lanes of this process's lives, as the router's counts do.
    takenBefore_ = taken_.load(std::memory_order_relaxed);
    stuckSeen_ = false;
    return true;
}

void FastLane::Withdraw() {
    if (view_ == nullptr) return;
    view_->magic.store(0, std::memory_order_seq_cst);
    withdrawn_.store(true, std::memory_order_release);
}

void FastLane::Close() {
    if (view_ == nullptr) return;
    Withdraw();
    kernel::UnmapView(view_);
    kernel::HandleClose(mapping_);
    view_ = nullptr;
    entries_ = nullptr;
    mapping_ = nullptr;
}

bool FastLane::ReadyAt(uint32_t position) const {
    uint32_t state = HeadAt(entries_, position)->state.load(std::memory_order_acquire);
    return state != kReserved;  // committed, a filler, or damage for the pass to find
}

bool FastLane::WriterEnded(uint32_t slot) {
    if (slot >= kFastLaneWriterSlots) return false;
    FastLaneWriterSlot& writer = view_->writers[slot];
    if (writer.stamped.load(std::memory_order_acquire) != 1) return false;
    kernel::ProcessStamp stamp{writer.processId.load(std::memory_order_relaxed),
                               writer.startedLow.load(std::memory_order_relaxed),
                               writer.startedHigh.load(std::memory_order_relaxed)};
    return !kernel::ProcessStampRuns(stamp);
}

void FastLane::Damaged() {
    // Writers that see it withdrawn go back to the classic ring; what lies here is lost, as a
    // damaged classic ring loses what it held.
    Withdraw();
}

FastLane::Next FastLane::Pop(SharePacket& packet, uint32_t* skipped) {
    uint32_t cursor = readCursor_.load(std::memory_order_relaxed);
    auto advance = [&](uint32_t length) {
        cursor += length;
        readCursor_.store(cursor, std::memory_order_seq_cst);
    };
    for (;;) {
        if (!IsOpen()) return Next::kEmpty;
        uint32_t reserved = view_->reservedBytes.load(std::memory_order_acquire);
        if (cursor == reserved) return Next::kEmpty;
        uint32_t offset = cursor % kFastLaneCapacity;
        EntryHead* head = HeadAt(entries_, cursor);
        uint32_t state = head->state.load(std::memory_order_acquire);
        uint32_t length = head->length;
        uint32_t inLane = reserved - cursor;
        if (length < kFastLaneEntryHeadSize || length % 16 != 0 || length > inLane ||
            length > kFastLaneCapacity - offset) {
            Damaged();
            return Next::kDamaged;
        }
        if (state == kFiller) {
            advance(length);
            continue;
        }
        if (state == kAbandoned) {
            stuckSeen_ = false;
            advance(length);
            taken_.fetch_add(1, std::memory_order_release);
            ++*skipped;
            continue;
        }
        if (state == kReserved) {
            // Asked about rarely: a writer copying a large payload is no reason for kernel calls.
            uint32_t now = kernel::TickCount();
            if (!stuckSeen_ || stuckAt_ != cursor) {
                stuckSeen_ = true;
                stuckAt_ = cursor;
                stuckTick_ = now;
                return Next::kWaiting;
            }
            if (now - stuckTick_ < kStuckLookMs) return Next::kWaiting;
            stuckTick_ = now;
            if (!WriterEnded(head->writer)) return Next::kWaiting;
            // Its writer ended before it committed: the entry is skipped, counted as taken.
            stuckSeen_ = false;
            advance(length);
            taken_.fetch_add(1, std::memory_order_release);
            ++*skipped;
            continue;
        }
        if (state != kCommitted) {
            Damaged();
            return Next::kDamaged;
        }
        const uint8_t* body = reinterpret_cast<const uint8_t*>(head) + kFastLaneEntryHeadSize;
        uint32_t payloadLength = 0;
        std::memcpy(&payloadLength, body + kPacketWireHeaderSize, sizeof payloadLength);
        if (uint64_t{kFastLaneEntryHeadSize} + 80 + payloadLength > length) {
            Damaged();
            return Next::kDamaged;
        }
        std::memcpy(&packet, body, kPacketWireHeaderSize);
        if (payloadLength != 0) {
            ReservePayload(&packet, payloadLength);
            std::memcpy(packet.payload, body + 80, payloadLength);
        }
        stuckSeen_ = false;
        advance(length);
        taken_.fetch_add(1, std::memory_order_release);
        return Next::kPopped;
    }
}

void FastLane::FreePopped() {
    if (view_ != nullptr)
        view_->consumedBytes.store(readCursor_.load(std::memory_order_relaxed), std::memory_order_release);
}

uint64_t FastLane::EntriesEverReserved() const {
    if (view_ == nullptr) return taken_.load(std::memory_order_acquire);
    // Taken first: the entries reserved, read after, are at least as many, and fewer than 2^31
    // more in any lane.
    uint64_t taken = taken_.load(std::memory_order_seq_cst);
    uint32_t reserved = view_->reservedEntries.load(std::memory_order_seq_cst);
    return taken + static_cast<uint32_t>(reserved - static_cast<uint32_t>(taken - takenBefore_));
}

bool FastLane::HoldsEntries() const {
    return IsOpen() &&
           view_->reservedBytes.load(std::memory_order_acquire) != view_->consumedBytes.load(std::memory_order_acquire);
}

bool FastLane::EntryReady() const {
    if (!IsOpen()) return false;
    uint32_t cursor = readCursor_.load(std::memory_order_seq_cst);
    return view_->reservedBytes.load(std::memory_order_seq_cst) != cursor && ReadyAt(cursor);
}

bool FastLane::SlotInUse(uint32_t slot) const {
    if (view_->reserveLock.load(std::memory_order_acquire) == slot + 1) return true;
    // From what the reader gave back: a look from any thread, beside a pass.
    uint32_t reserved = view_->reservedBytes.load(std::memory_order_acquire);
    for (uint32_t at = view_->consumedBytes.load(std::memory_order_acquire); at != reserved;) {
        const EntryHead* head = HeadAt(entries_, at);
        if (head->length < kFastLaneEntryHeadSize || head->length > reserved - at) return true;  // the pass will see
        if (head->state.load(std::memory_order_acquire) == kReserved && head->writer == slot) return true;
        at += head->length;
    }
    return false;
}

void FastLane::ReclaimEndedWriters() {
    if (!IsOpen()) return;
    uint32_t taken = 0;
    for (const FastLaneWriterSlot& writer : view_->writers)
        taken += writer.processId.load(std::memory_order_relaxed) != 0;
    if (taken < kFastLaneWriterSlots / 2) return;
    for (uint32_t slot = 0; slot < kFastLaneWriterSlots; ++slot) {
        FastLaneWriterSlot& writer = view_->writers[slot];
        if (writer.processId.load(std::memory_order_acquire) == 0 || !WriterEnded(slot) || SlotInUse(slot)) continue;
        writer.stamped.store(0, std::memory_order_relaxed);
        writer.processId.store(0, std::memory_order_release);
    }
}

bool FastLaneWriter::Attach(std::string_view endpointName) {
    Detach();
    kernel::ProcessStamp own = kernel::OwnProcessStamp();
    if (own.processId == 0) return false;
    kernel::Handle mapping = kernel::MappingOpen(ObjectName(endpointName).c_str());
    if (mapping == nullptr) return false;
    void* view = kernel::MapView(mapping);
    // The view keeps the bytes; the handle would only cost one more per peer.
    kernel::HandleClose(mapping);
    if (view == nullptr) return false;
    auto* layout = static_cast<FastLaneLayout*>(view);
    if (kernel::ViewSize(view) < kMappingSize || layout->magic.load(std::memory_order_acquire) != kMagic ||
        layout->version != kVersion || layout->capacity != kFastLaneCapacity ||
        !kernel::ProcessStampRuns(
            kernel::ProcessStamp{layout->ownerProcessId, layout->ownerStartedLow, layout->ownerStartedHigh})) {
        kernel::UnmapView(view);
        return false;
    }
    for (uint32_t slot = 0; slot < kFastLaneWriterSlots; ++slot) {
        FastLaneWriterSlot& writer = layout->writers[slot];
        uint32_t free = 0;
        if (!writer.processId.compare_exchange_strong(free, own.processId, std::memory_order_acq_rel)) continue;
        writer.startedLow.store(own.startedLow, std::memory_order_relaxed);
        writer.startedHigh.store(own.startedHigh, std::memory_order_relaxed);
        writer.stamped.store(1, std::memory_order_release);
        view_ = layout;
        entries_ = static_cast<uint8_t*>(view) + kFastLaneHeaderSize;
        slot_ = slot;
        wakeOwed_ = false;
        return true;
    }
    kernel::UnmapView(view);
    return false;
}

void FastLaneWriter::Detach() {
    if (view_ == nullptr) return;
    // Every push of ours is committed: nobody asks about this slot any more.
    FastLaneWriterSlot& writer = view_->writers[slot_];
    writer.stamped.store(0, std::memory_order_relaxed);
    writer.processId.store(0, std::memory_order_release);
    kernel::UnmapView(view_);
    view_ = nullptr;
    entries_ = nullptr;
}

bool FastLaneWriter::Withdrawn() const {
    return view_ != nullptr && view_->magic.load(std::memory_order_acquire) != kMagic;
}

bool FastLaneWriter::TakeReserveLock() {
    uint32_t own = slot_ + 1;
    for (uint32_t look = 0;; ++look) {
        uint32_t holder = 0;
        if (view_->reserveLock.compare_exchange_weak(holder, own, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
        if (holder == 0) continue;
        if (look % 64 == 63) kernel::ThreadYield();
        if (look < kLockLooks) continue;
        // Kept long. A holder that ended left the lane whole (see the header): it is taken over.
        // A holder of our own slot is a thread of ours that the kernel ended in it (a process exit).
        uint32_t slot = holder - 1;
        bool ended = holder == own;
        if (!ended && slot < kFastLaneWriterSlots) {
            FastLaneWriterSlot& writer = view_->writers[slot];
            kernel::ProcessStamp stamp{writer.processId.load(std::memory_order_relaxed),
                                       writer.startedLow.load(std::memory_order_relaxed),
                                       writer.startedHigh.load(std::memory_order_relaxed)};
            ended = writer.stamped.load(std::memory_order_acquire) == 1 && !kernel::ProcessStampRuns(stamp);
        }
        if (!ended) return false;
        if (view_->reserveLock.compare_exchange_strong(holder, own, std::memory_order_acquire)) return true;
        look = 0;
    }
}

uint32_t FastLaneWriter::Push(const SharePacket& packet) {
    if (view_ == nullptr || Withdrawn()) return 0;
    uint32_t payloadLength = packet.payload != nullptr ? packet.payloadLength : 0;
    if (payloadLength > VEKIPC_MAX_PAYLOAD) return 0;
    uint32_t length = Rounded(uint64_t{kFastLaneEntryHeadSize} + 80 + payloadLength);
    if (!TakeReserveLock()) return 0;
    VEKIPC_FAULT_POINT(kLaneLockHeld);
    uint32_t reserved = view_->reservedBytes.load(std::memory_order_relaxed);
    uint32_t consumed = view_->consumedBytes.load(std::memory_order_acquire);
    uint32_t offset = reserved % kFastLaneCapacity;
    uint32_t filler = offset + length > kFastLaneCapacity ? kFastLaneCapacity - offset : 0;
    if (uint64_t{reserved - consumed} + filler + length > kFastLaneCapacity) {
        view_->reserveLock.store(0, std::memory_order_release);
        return 0;
    }
    // The heads first, then the move that counts them: a writer ended in between leaves nothing.
    if (filler != 0) {
        EntryHead* rest = HeadAt(entries_, reserved);
        rest->length = filler;
        rest->writer = slot_;
        rest->state.store(kFiller, std::memory_order_relaxed);
    }
    uint32_t at = reserved + filler;
    EntryHead* head = HeadAt(entries_, at);
    head->length = length;
    head->writer = slot_;
    head->state.store(kReserved, std::memory_order_relaxed);
    view_->reservedEntries.store(view_->reservedEntries.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    view_->reservedBytes.store(at + length, std::memory_order_release);
    VEKIPC_FAULT_POINT(kLaneReserved);
    view_->reserveLock.store(0, std::memory_order_release);

    uint8_t* body = reinterpret_cast<uint8_t*>(head) + kFastLaneEntryHeadSize;
    std::memcpy(body, &packet, kPacketWireHeaderSize);
    std::memcpy(body + kPacketWireHeaderSize, &payloadLength, sizeof payloadLength);
    if (payloadLength != 0) std::memcpy(body + 80, packet.payload, payloadLength);
    VEKIPC_FAULT_POINT(kLaneCopied);
    head->state.store(kCommitted, std::memory_order_seq_cst);
    if (view_->sleepers.load(std::memory_order_seq_cst) != 0) wakeOwed_ = true;
    return length;
}

void FastLaneWriter::AbandonOwnReservations() {
    if (view_ == nullptr) return;
    // Between the reader's mark and the reservations every head is whole; one that the reader
    // frees meanwhile may be written anew by another writer, whose slot is not ours.
    uint32_t reserved = view_->reservedBytes.load(std::memory_order_acquire);
    uint32_t at = view_->consumedBytes.load(std::memory_order_acquire);
    while (at != reserved) {
        EntryHead* head = HeadAt(entries_, at);
        uint32_t length = head->length;
        if (length < kFastLaneEntryHeadSize || length % 16 != 0 || length > reserved - at) return;
        uint32_t state = kReserved;
        if (head->writer == slot_ && head->state.compare_exchange_strong(state, kAbandoned, std::memory_order_seq_cst))
            wakeOwed_ = true;
        at += length;
    }
}

bool FastLaneWriter::TakeWakeOwed() {
    bool owed = wakeOwed_;
    wakeOwed_ = false;
    return owed;
}

uint32_t FastLaneWriter::BytesHeld() const {
    if (view_ == nullptr) return 0;
    return view_->reservedBytes.load(std::memory_order_relaxed) - view_->consumedBytes.load(std::memory_order_relaxed);
}
