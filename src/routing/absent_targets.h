// Targets that a send found not running. A host that sends to such a name again is refused at
// once (ECONNREFUSED) instead of having each packet accepted and turned into a notice later,
// which a host that does not drain its notices would pile up without bound. A name stays here
// only while a probe at each refusal still finds nothing under it: the refusal never outlives
// the name's absence.
// Nor does a packet accepted before a note outlive it: a send admitted before the name was last
// noted, and not yet pushed then, may no longer reach whatever runs under the name later, or it
// would arrive after sends that were refused behind it. Each note is counted; a send keeps the
// count it was admitted at (Mark), and NotedSince tells whether its target was noted after it.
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
    // The count of notes so far, taken before a send's admission asks StillAbsent.
    uint32_t Mark() const { return notes_.load(std::memory_order_acquire); }
    // Whether any name was noted after mark: one load.
    bool AnyNoteSince(uint32_t mark) const { return notes_.load(std::memory_order_acquire) != mark; }
    // Whether name was noted after mark. One load while no name was noted since. A name whose
    // last note is no longer remembered (past kMostNames others noted since) reads as not noted.
    bool NotedSince(std::string_view name, uint32_t mark);
    // Whether a send to name is to be refused: it was noted, and a probe now finds it still not
    // running. A name that runs again is forgotten. One load while no name is noted.
    bool StillAbsent(std::string_view name);
    void Clear();

private:
    std::atomic<uint32_t> count_{0};  // names_.size(), read without the lock
    vekipc::kernel::CriticalSection lock_;
    std::deque<std::string> names_;  // lock_; oldest first, each once
    // The count of notes, stored under lock_ after the note it counts is in names_ and
    // lastNotes_; read without the lock.
    std::atomic<uint32_t> notes_{0};
    struct LastNote {
        std::string name;
        uint32_t mark;  // notes_ after the name's last note
    };
    std::deque<LastNote> lastNotes_;  // lock_; by mark, oldest first, each name once
};
