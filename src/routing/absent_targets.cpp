#include "routing/absent_targets.h"

#include <algorithm>

#include "transport/liveness.h"

namespace kernel = vekipc::kernel;

void AbsentTargets::Note(std::string_view name) {
    kernel::CriticalSectionLock lock(lock_);
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return;
    if (names_.size() >= kMostNames) names_.pop_front();
    names_.emplace_back(name);
    count_.store(static_cast<uint32_t>(names_.size()), std::memory_order_release);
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
}
