/*
 * Keeps, for each target, the sum of bytes accepted but not yet pushed, and refuses a send that
 * would take it past kBound. Bytes enter through Admit when a send is counted at once, or through
 * Hold when the send thread adds packets to a backlog; they leave through Unhold, as
 * ReleaseAcceptedPacket does. Each release wakes the threads blocked in WaitForRoom and tells the
 * refused channels whose bytes now fit. One lock guards the sums, the waiters and the watches,
 * while a packet's heldCounted flag keeps its bytes from being added or given back twice.
 */
#include "routing/held_bytes.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "transport/endpoint_counters.h"
#include "transport/packet_pool.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

bool HeldBytes::Admit(std::string_view target, uint64_t bytes, bool* counted, RoomSignal* room) {
    *counted = false;
    bool sendThreadBehind = uncountedQueued_.load(std::memory_order_relaxed) >= kUncountedSlack;
    bool watched = room != nullptr && room->IsWatched();
    // These reads are hints taken without the lock: a hold that starts just after them leaves this
    // packet uncounted, and Hold makes up for it if the packet joins the backlog.
    if (targets_.load(std::memory_order_acquire) == 0 && !sendThreadBehind && !watched) return true;
    kernel::CriticalSectionLock lock(lock_);
    if (watched) TakeRoomLocked(target, room);
    auto found = held_.find(target);
    if (found == held_.end()) {
        if (!sendThreadBehind) return true;
        // Counted from here on: the packets racing to the list would otherwise all join the
        // target's backlog uncounted, past the bound.
        held_.emplace(std::string(target), bytes);
        targets_.store(static_cast<uint32_t>(held_.size()), std::memory_order_release);
        total_ += bytes;
        Publish(bytes);
        *counted = true;
        return true;
    }
    // Reaching the bound exactly is allowed. With 8388608 as the bound and 8388500 held, a payload
    // of 28 bytes (108 with its header) is admitted and one of 29 is refused.
    if (found->second + bytes > kBound) {
        if (room != nullptr) WatchRoom(found->first, room, bytes);
        return false;
    }
    found->second += bytes;
    total_ += bytes;
    Publish(found->second);
    *counted = true;
    return true;
}

namespace {

// The watch of room among one target's watches, or their end.
template <typename Watches>
auto WatchOf(Watches& watches, RoomSignal* room) {
    return std::find_if(watches.begin(), watches.end(), [room](const auto& watch) { return watch.room == room; });
}

// Takes room's watch out of one target's, if it has one there.
template <typename Watches>
void DropWatch(Watches& watches, RoomSignal* room) {
    auto mine = WatchOf(watches, room);
    if (mine == watches.end()) return;
    watches.erase(mine);
    // Each watch erased is matched by one Unwatched, as each one added is by Watched in WatchRoom.
    room->Unwatched();
}

}  // namespace

void HeldBytes::WatchRoom(const std::string& target, RoomSignal* room, uint64_t bytes) {
    VEKIPC_ASSERT_HELD(lock_);
    auto& watches = roomWatches_[target];
    // Another thread of the channel may have been refused meanwhile: its watch is this one.
    auto mine = WatchOf(watches, room);
    if (mine != watches.end()) {
        // The latest refusal decides how much room TellRoom looks for.
        mine->bytes = bytes;
        return;
    }
    watches.push_back(RoomWatch{room, bytes});
    room->Watched();
}

void HeldBytes::TakeRoom(std::string_view target, RoomSignal* room) {
    if (room == nullptr || !room->IsWatched()) return;
    kernel::CriticalSectionLock lock(lock_);
    TakeRoomLocked(target, room);
}

void HeldBytes::TakeRoomLocked(std::string_view target, RoomSignal* room) {
    VEKIPC_ASSERT_HELD(lock_);
    auto watching = roomWatches_.find(target);
    if (watching != roomWatches_.end()) {
        DropWatch(watching->second, room);
        // An entry without watches may not stay behind: Unhold asserts that an emptied target has
        // none.
        if (watching->second.empty()) roomWatches_.erase(watching);
    }
    // Done even without a watch: TellRoom erases the watch when it reports room, so what is left
    // to take then is the report itself.
    room->Forget(target);
}

void HeldBytes::TellRoom(std::string_view target, uint64_t held) {
    VEKIPC_ASSERT_HELD(lock_);
    auto watching = roomWatches_.find(target);
    if (watching == roomWatches_.end()) return;
    auto& watches = watching->second;
    for (auto watch = watches.begin(); watch != watches.end();) {
        // Being told reserves nothing. One release can tell several channels, and the first to
        // send may use up the room, so Admit checks each of them again.
        if (held + watch->bytes > kBound) {
            ++watch;
            continue;
        }
        watch->room->Unwatched();
        watch->room->RoomCame(target);
        watch = watches.erase(watch);
    }
    if (watches.empty()) roomWatches_.erase(watching);
}

void HeldBytes::Unwatch(RoomSignal* room) {
    kernel::CriticalSectionLock lock(lock_);
    for (auto watching = roomWatches_.begin(); watching != roomWatches_.end();) {
        DropWatch(watching->second, room);
        watching = watching->second.empty() ? roomWatches_.erase(watching) : std::next(watching);
    }
}

void HeldBytes::Hold(std::string_view target, SharePacket* const* packets, size_t count) {
    uint64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
        PacketRecord* record = RecordOf(packets[i]);
        // Counted at admission already, or by an earlier Hold.
        if (record->heldCounted) continue;
        record->heldCounted = true;
        bytes += EntryBytes(*packets[i]);
    }
    // An entry is never 0 bytes, so 0 means that no packet was new here; going on could leave a
    // zero value in held_.
    if (bytes == 0) return;
    kernel::CriticalSectionLock lock(lock_);
    auto [entry, added] = held_.try_emplace(std::string(target), 0);
    // The bound is not tested: these packets were accepted already and can no longer be refused.
    entry->second += bytes;
    total_ += bytes;
    if (added) targets_.store(static_cast<uint32_t>(held_.size()), std::memory_order_release);
    Publish(entry->second);
}

void HeldBytes::Unhold(std::string_view target, uint64_t bytes) {
    if (bytes == 0) return;
    kernel::CriticalSectionLock lock(lock_);
    auto found = held_.find(target);
    if (found == held_.end()) return;
    // Capped at what is held, since the unsigned sums would wrap: with 180 held, a release of 200
    // takes 180 from both the target and total_.
    uint64_t released = found->second > bytes ? bytes : found->second;
    found->second -= released;
    total_ -= released;
    // Each waiter looks again at its own target; a release at the maximum count is a wake-up
    // that is pending already.
    for (LocalSemaphore* waiter : roomWaiters_) waiter->Release();
    TellRoom(target, found->second);
    // Copied because found may be erased before Publish needs the figure.
    uint64_t left = found->second;
    if (left == 0) {
        // Nothing held leaves room for any packet: the target's watches have all been told.
        assert(roomWatches_.find(target) == roomWatches_.end());
        held_.erase(found);
        targets_.store(static_cast<uint32_t>(held_.size()), std::memory_order_release);
    }
    Publish(left);
}

void HeldBytes::Publish(uint64_t heldForTarget) {
    vekipc::counters::EndpointFigures& figures = vekipc::counters::OfEndpoint();
    vekipc::counters::Set(figures.heldBytes, total_);
    vekipc::counters::Set(figures.heldTargets, held_.size());
    vekipc::counters::Raise(figures.largestBacklog, heldForTarget);
}

// True means that there was room at the last look. Nothing is set aside for the caller, whose next
// send can still be refused if another thread fills the room first.
bool HeldBytes::WaitForRoom(std::string_view target, uint64_t bytes, uint32_t timeoutMs, RoomSignal* room) {
    TakeRoom(target, room);
    LocalSemaphore woken;
    uint32_t start = kernel::TickCount();
    for (;;) {
        {
            kernel::CriticalSectionLock lock(lock_);
            auto found = held_.find(target);
            if (found == held_.end() || found->second + bytes <= kBound) return true;
            // Points into this call's stack, so it has to be taken out again under the lock before
            // any return.
            roomWaiters_.push_back(&woken);
        }
        uint32_t left = kernel::kInfinite;
        if (timeoutMs != kernel::kInfinite) {
            // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10
            // gives 32 ms spent.
            uint32_t spent = kernel::TickCount() - start;
            left = spent < timeoutMs ? timeoutMs - spent : 0;
        }
        // Registered under the lock before the look ended: an Unhold after the look wakes this.
        bool timedOut = !woken.IsOpen() || woken.Wait(left) != kernel::kWaitObject0;
        {
            kernel::CriticalSectionLock lock(lock_);
            roomWaiters_.erase(std::find(roomWaiters_.begin(), roomWaiters_.end(), &woken));
            auto found = held_.find(target);
            // Looked at before the timeout is honoured, so that room which came at the last moment
            // still counts.
            if (found == held_.end() || found->second + bytes <= kBound) return true;
        }
        if (timedOut) return false;
    }
}

uint64_t HeldBytes::HeldFor(std::string_view target) {
    kernel::CriticalSectionLock lock(lock_);
    auto found = held_.find(target);
    return found != held_.end() ? found->second : 0;
}

namespace {

// Not a static object: packets are released from the module's own exit hook, in any order
// with the statics' destructors.
HeldBytes* theHeldBytes = nullptr;
// A spin lock around the making of the account; it is held only for that moment.
std::atomic_flag makingHeldBytes = ATOMIC_FLAG_INIT;

}  // namespace

HeldBytes& TheHeldBytes() {
    HeldBytes* held = __atomic_load_n(&theHeldBytes, __ATOMIC_ACQUIRE);
    if (held != nullptr) return *held;
    while (makingHeldBytes.test_and_set(std::memory_order_acquire)) kernel::ThreadYield();
    // Asked again under the flag: a thread that waited for it finds the account made by the one
    // before.
    if (theHeldBytes == nullptr) __atomic_store_n(&theHeldBytes, new HeldBytes, __ATOMIC_RELEASE);
    makingHeldBytes.clear(std::memory_order_release);
    return *theHeldBytes;
}

void UnwatchHeldBytes(RoomSignal* room) {
    // Does not go through TheHeldBytes, which would make an account just to find no watches in it.
    HeldBytes* held = __atomic_load_n(&theHeldBytes, __ATOMIC_ACQUIRE);
    if (held != nullptr) held->Unwatch(room);
}

void DrainHeldBytes() {
    delete theHeldBytes;
    theHeldBytes = nullptr;
}

// A forked child's copy of its parent's figures: kept where a leak check finds it, never used.
static HeldBytes* parentsHeldBytes = nullptr;

void ForgetHeldBytesAfterFork() {
    parentsHeldBytes = theHeldBytes;
    theHeldBytes = nullptr;
    // A thread of the parent may have held the flag at the fork. It does not exist in the child,
    // where the first use would otherwise spin for ever.
    makingHeldBytes.clear(std::memory_order_relaxed);
}

uint64_t UncountHeld(SharePacket* packet) {
    PacketRecord* record = RecordOf(packet);
    if (!record->heldCounted) return 0;
    record->heldCounted = false;
    // Worked out anew from the packet, so its payload length must not change between being counted
    // and this call.
    return HeldBytes::EntryBytes(*packet);
}

void ReleaseAcceptedPacket(SharePacket* packet) {
    if (packet == nullptr) return;
    // Before the release below, because both the byte count and the target's name are read from
    // the packet.
    if (uint64_t bytes = UncountHeld(packet)) TheHeldBytes().Unhold(NameFromField(packet->targetName), bytes);
    ReleaseSharePacket(packet);
}
