/*
 * Keeps the targets that have room again and mirrors them, with the closed flag, onto a kernel
 * event. RoomCame, Forget and PostClosed change that state under lock_, then call Follow, which
 * alone sets or resets the event. Count updates only the atomics, which are read without the lock.
 */
#include "channel/room_signal.h"

#include <algorithm>

namespace kernel = vekipc::kernel;

void RoomSignal::Count(int32_t change) {
    kernel::CriticalSectionLock hold(lock_);
    // A change of -1 converts to 4294967295, and the unsigned addition wraps: 3 becomes 2.
    watches_.store(watches_.load(std::memory_order_relaxed) + static_cast<uint32_t>(change), std::memory_order_release);
    watched_.store(watches_.load(std::memory_order_relaxed) != 0 || !roomFor_.empty(), std::memory_order_release);
    if (change > 0) wasWatched_.store(true, std::memory_order_release);
}

void RoomSignal::RoomCame(std::string_view target) {
    kernel::CriticalSectionLock hold(lock_);
    if (std::find(roomFor_.begin(), roomFor_.end(), target) == roomFor_.end()) roomFor_.emplace_back(target);
    watched_.store(true, std::memory_order_release);
    Follow();
}

void RoomSignal::Forget(std::string_view target) {
    kernel::CriticalSectionLock hold(lock_);
    auto found = std::find(roomFor_.begin(), roomFor_.end(), target);
    if (found == roomFor_.end()) return;
    roomFor_.erase(found);
    watched_.store(watches_.load(std::memory_order_relaxed) != 0 || !roomFor_.empty(), std::memory_order_release);
    Follow();
}

void RoomSignal::PostClosed() {
    kernel::CriticalSectionLock hold(lock_);
    closed_ = true;
    Follow();
}

void RoomSignal::Follow() {
    bool set = closed_ || !roomFor_.empty();
    // Until Waitable makes the event, changes stay in roomFor_ and closed_ alone; afterwards a
    // second target with room costs no further kernel call.
    if (!ready_.IsOpen() || set == eventSet_) return;
    if (set)
        kernel::EventSet(ready_.Get());
    else
        kernel::EventReset(ready_.Get());
    eventSet_ = set;
}

intptr_t RoomSignal::Waitable() {
    kernel::CriticalSectionLock hold(lock_);
    if (!ready_.IsOpen()) {
        // Made when a host first asks: a channel whose loop never watches room makes no object.
        if (!ready_.Adopt(kernel::EventCreate(false))) return -1;
        eventSet_ = false;
        // Catches up with room or a close that came before the event existed.
        Follow();
    }
    return kernel::EventWaitable(ready_.Get());
}
