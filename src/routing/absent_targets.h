// Targets that a send found not running. A host that sends to such a name again is refused at
// once (ECONNREFUSED) instead of having each packet accepted and turned into a notice later,
// which a host that does not drain its notices would pile up without bound. A name stays here
// only while a probe at each refusal still finds nothing under it: the refusal never outlives
// the name's absence.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "transport/kernel/kernel_services.h"

class AbsentTargets {
public:
    // Names kept at most; the oldest goes first, and a send to it is then carried and told once
    // more, as the first send to it was.
    static constexpr size_t kMostNames = 64;

    AbsentTargets() = default;
    AbsentTargets(const AbsentTargets&) = delete;
    AbsentTargets& operator=(const AbsentTargets&) = delete;

    // A probe of name, made for a send, found no endpoint.
    void Note(std::string_view name);
    // Whether a send to name is to be refused: it was noted, and a probe now finds it still not
    // running. A name that runs again is forgotten. One load while no name is noted.
    bool StillAbsent(std::string_view name);
    void Clear();

private:
    std::atomic<uint32_t> count_{0};  // names_.size(), read without the lock
    vekipc::kernel::CriticalSection lock_;
    std::deque<std::string> names_;  // lock_; oldest first, each once
};
