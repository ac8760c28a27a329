#include "routing/absent_targets.h"

#include <algorithm>

#include "transport/liveness.h"

namespace kernel = vekipc::kernel;

void AbsentTargets::Note(std::string_view name) {
    kernel::CriticalSectionLock lock(lock_);
    if (std::find(names_.begin(), names_.end(), name) == names_.end()) {
        if (names_.size() >= kMostNames) names_.pop_front();
        names_.emplace_back(name);
        count_.store(static_cast<uint32_t>(names_.size()), std::memory_order_release);
    }
    // Every note counts, also of a name noted already: what was admitted before it is behind it.
    auto last =
        std::find_if(lastNotes_.begin(), lastNotes_.end(), [&](const LastNote& note) { return note.name == name; });
    if (last != lastNotes_.end()) lastNotes_.erase(last);
    if (lastNotes_.size() >= kMostNames) lastNotes_.pop_front();
    uint32_t mark = notes_.load(std::memory_order_relaxed) + 1;
    lastNotes_.push_back(LastNote{std::string(name), mark});
    notes_.store(mark, std::memory_order_release);
}

bool AbsentTargets::NotedSince(std::string_view name, uint32_t mark) {
    if (notes_.load(std::memory_order_acquire) == mark) return false;
    kernel::CriticalSectionLock lock(lock_);
    auto last =
        std::find_if(lastNotes_.begin(), lastNotes_.end(), [&](const LastNote& note) { return note.name == name; });
    // The count wraps: a later note's mark is ahead of the send's by less than half its range.
    return last != lastNotes_.end() && static_cast<int32_t>(last->mark - mark) > 0;
}

bool AbsentTargets::StillAbsent(std::string_view name) {
    if (count_.load(std::memory_order_acquire) == 0) return false;
    std::string noted;
    {
        kernel::CriticalSectionLock lock(lock_);
        auto found = std::find(names_.begin(), names_.end(), name);
        if (found == names_.end()) return false;
        noted = *found;
    }
    // Probed without the lock: another host's refusal need not wait for this one's probe.
    if (!IsEndpointAlive(noted.c_str())) return true;
    kernel::CriticalSectionLock lock(lock_);
    auto found = std::find(names_.begin(), names_.end(), name);
    if (found != names_.end()) names_.erase(found);
    count_.store(static_cast<uint32_t>(names_.size()), std::memory_order_release);
    return false;
}

void AbsentTargets::Clear() {
    kernel::CriticalSectionLock lock(lock_);
    names_.clear();
    count_.store(0, std::memory_order_release);
    lastNotes_.clear();
}
