// When the send thread waits, retries held packets, watches the rings and sweeps: the decisions
// of its loop as a value, and the loop itself over what it acts on, so that a test drives both
// tick by tick without a thread.
//
// Where a close watch tells when a holder in the namespace may have ended (Linux), the sweep,
// the look at the own ring and the removal of orphans follow its news, and an endpoint with
// nothing to do sleeps until a send, a close or its stop. Where nothing tells of ends (Windows),
// the sweep and the look come once a period, as the removal every fifth time.
#pragma once

#include <cstdint>

#include "transport/kernel/kernel_services.h"

// What a close watch told since the last question.
enum CloseNews : uint32_t {
    kNoCloseNews = 0,
    kEndpointClosed = 1,  // an endpoint's liveness mutex, or a handle on the own ring
    kObjectClosed = 2,    // a handle on any named object, whose file stayed (orphans may be left)
};

class SendSchedule {
public:
    // Period of the sweep where nothing tells of ends, whatever the traffic: a flow of sends to
    // one peer never hides the death of another. Also how soon a peer met first is looked at,
    // and the second look after news of a close.
    static constexpr uint32_t kSweepMs = 1000;
    // While packets wait for room in a full peer ring, they are retried this often.
    static constexpr uint32_t kBacklogRetryMs = 1;
    // How often a sweep also removes the objects that endpoints killed without a clean-up left;
    // the first comes with the first sweep. Where closes are told, at most this often, and only
    // after news of a close.
    static constexpr uint32_t kOrphanRemovalMs = 5000;
    // A killed holder's close is told a moment before its hold is gone: the sweep after news waits
    // this long, and a sweep a period later finds a holder that was slower still.
    static constexpr uint32_t kCloseSettleMs = 10;
    // Sweeps that follow news come at most this often, however many endpoints come and go.
    static constexpr uint32_t kNewsSweepGapMs = 100;

    explicit SendSchedule(uint32_t now)
        : sweptAt_(now),
          orphansRemovedAt_(now - kOrphanRemovalMs),
          later_{true, now + kSweepMs},
          orphans_{true, now + kSweepMs} {}

    // Whether a close watch tells of ends (it may stop telling), and whether anything needs the
    // periodic sweep all the same; the loop says so before each wait.
    void ClosesTold(bool told) { closesTold_ = told; }
    void SweepPeriodically(bool periodic) { periodic_ = periodic; }

    // Whether to watch the rings before the next wait: only while packets are held, not right
    // after a retry that moved some (the next comes at once anyway), and only while watching
    // paid, so that a receiver that stalls costs one watch and then the slices alone.
    bool ShouldWatchRings(bool backlog) const { return backlog && !draining_ && watchPays_; }
    void RingsWatched(bool moved) { draining_ = watchPays_ = moved; }

    // How long the next wait may last: until the next sweep or removal is due, and while packets
    // are held one retry slice, or none while the receiver drains. kInfinite when nothing is due.
    uint32_t WaitMs(uint32_t now, bool backlog) const {
        uint32_t wait = vekipc::kernel::kInfinite;
        if (periodic_) wait = Until({true, sweptAt_ + kSweepMs}, now);
        wait = Shorter(wait, Until(soon_, now));
        wait = Shorter(wait, Until(later_, now));
        if (closesTold_) wait = Shorter(wait, Until(orphans_, now));
        if (backlog) wait = Shorter(wait, draining_ ? 0 : kBacklogRetryMs);
        return wait;
    }
    void Waited() { draining_ = false; }
    // After a retry of held packets: one that got packets out is followed by another at once,
    // since a ring kept full moves the most.
    void Retried(bool moved) {
        draining_ = moved;
        if (moved) watchPays_ = true;
    }

    // News of closes: an endpoint's end is swept for soon and once more a period later; any
    // close may have left orphans.
    void Heard(uint32_t news, uint32_t now) {
        if ((news & kEndpointClosed) != 0) {
            uint32_t gapEnds = sweptAt_ + kNewsSweepGapMs;
            uint32_t settled = now + kCloseSettleMs;
            Earliest(soon_, static_cast<int32_t>(gapEnds - settled) > 0 ? gapEnds : settled);
            later_ = {true, now + kSweepMs};
        }
        if ((news & kObjectClosed) != 0) {
            if (!orphans_.set) {
                uint32_t spaced = orphansRemovedAt_ + kOrphanRemovalMs;
                uint32_t settled = now + kSweepMs;
                orphans_ = {true, static_cast<int32_t>(spaced - settled) > 0 ? spaced : settled};
            }
        }
    }
    // A peer entry was made: a peer gone before its watch began is found by a sweep after it.
    void PeersMet(uint32_t now) { Earliest(later_, now + kSweepMs); }

    bool SweepDue(uint32_t now) const {
        return (periodic_ && now - sweptAt_ >= kSweepMs) || Passed(soon_, now) || Passed(later_, now);
    }
    // swept: whether a sweep ran at this turn, which the removal follows where closes are not told.
    bool OrphanRemovalDue(uint32_t now, bool swept) const {
        if (closesTold_) return Passed(orphans_, now);
        return swept && now - orphansRemovedAt_ >= kOrphanRemovalMs;
    }
    // sweptAt is read after the sweep, which may take a while; removedAt is the tick the removal
    // of orphans was decided at, if it ran.
    void Swept(uint32_t sweptAt) {
        sweptAt_ = sweptAt;
        if (Passed(soon_, sweptAt)) soon_.set = false;
        if (Passed(later_, sweptAt)) later_.set = false;
    }
    void OrphansRemoved(uint32_t removedAt) {
        orphansRemovedAt_ = removedAt;
        orphans_.set = false;
    }
    // Whether news of closes of any object is wanted now: not while a removal is due anyway, so
    // that a busy namespace wakes nobody for it; the loop takes it after the removal.
    bool WantsObjectCloses() const { return !orphans_.set; }

private:
    struct Due {
        bool set = false;
        uint32_t at = 0;
    };
    static bool Passed(Due due, uint32_t now) { return due.set && static_cast<int32_t>(now - due.at) >= 0; }
    static uint32_t Until(Due due, uint32_t now) {
        if (!due.set) return vekipc::kernel::kInfinite;
        return Passed(due, now) ? 0 : due.at - now;
    }
    static uint32_t Shorter(uint32_t a, uint32_t b) { return a < b ? a : b; }
    static void Earliest(Due& due, uint32_t at) {
        if (!due.set || static_cast<int32_t>(at - due.at) < 0) due = {true, at};
    }

    uint32_t sweptAt_;
    uint32_t orphansRemovedAt_;
    bool closesTold_ = false;
    bool periodic_ = true;
    Due soon_;     // the sweep after news of an end
    Due later_;    // the sweep a period after news, after a peer met first, and the first one
    Due orphans_;  // the removal after news of a close, where closes are told; the first one
    bool draining_ = false;
    bool watchPays_ = true;
};

// What the send thread's loop acts on: the endpoint, the tick count, the send semaphore and the
// close watch for the thread (worker_thread.cpp); a clock and a traffic of its own for a test.
class SendLoopHost {
public:
    virtual bool StopRequested() = 0;
    virtual uint32_t Now() = 0;
    virtual bool HasBacklog() = 0;
    // Whether a held packet may move now (a hint); between two looks the loop yields the CPU.
    virtual bool BacklogMayMove() = 0;
    virtual void LetOthersRun() = 0;
    // Waits on the send semaphore: kernel::kWaitObject0 when sends (or a drain, news of closes, or
    // the stop) released it, kernel::kWaitTimeout after timeoutMs (kernel::kInfinite: none).
    virtual uint32_t WaitForSends(uint32_t timeoutMs) = 0;
    // Carries out the drain that was asked for, if one was; true when it did.
    virtual bool DrainIfAsked() = 0;
    virtual void SendPass() = 0;
    // True when held packets moved.
    virtual bool RetryBacklogs() = 0;
    // The sweep of the peers, then the look at the own ring.
    virtual void Sweep() = 0;
    virtual void RemoveOrphans() = 0;
    // Whether a close watch tells of ends now, and the CloseNews it told since the last call;
    // kObjectClosed only when objectCloses (else it waits for a later call).
    virtual bool ClosesTold() = 0;
    virtual uint32_t TakeCloseNews(bool objectCloses) = 0;
    // Whether something needs the sweep once a period all the same (everything, where nothing
    // tells of ends; ended peers waiting for a reset ring).
    virtual bool NeedsPeriodicSweep() = 0;
    // Counts the peer entries ever made: a change means peers met since.
    virtual uint64_t PeersMetCount() = 0;

protected:
    ~SendLoopHost() = default;
};

// The send thread's loop; returns once host asks it to stop.
void RunSendLoop(SendLoopHost& host);
