// When the send thread waits, retries held packets, watches the rings and sweeps: the decisions
// of its loop as a value, and the loop itself over what it acts on, so that a test drives both
// tick by tick without a thread.
#pragma once

#include <cstdint>

class SendSchedule {
public:
    // Period of the sweep, whatever the traffic: a flow of sends to one peer never hides the
    // death of another.
    static constexpr uint32_t kSweepMs = 1000;
    // While packets wait for room in a full peer ring, they are retried this often.
    static constexpr uint32_t kBacklogRetryMs = 1;
    // How often a sweep also removes the objects that endpoints killed without a clean-up left;
    // the first comes with the first sweep.
    static constexpr uint32_t kOrphanRemovalMs = 5000;

    explicit SendSchedule(uint32_t now) : sweptAt_(now), orphansRemovedAt_(now - kOrphanRemovalMs) {}

    // Whether to watch the rings before the next wait: only while packets are held, not right
    // after a retry that moved some (the next comes at once anyway), and only while watching
    // paid, so that a receiver that stalls costs one watch and then the slices alone.
    bool ShouldWatchRings(bool backlog) const { return backlog && !draining_ && watchPays_; }
    void RingsWatched(bool moved) { draining_ = watchPays_ = moved; }

    // How long the next wait may last: until the sweep is due, and while packets are held one
    // retry slice, or none while the receiver drains.
    uint32_t WaitMs(uint32_t now, bool backlog) const {
        uint32_t sinceSweep = now - sweptAt_;
        uint32_t untilSweep = sinceSweep >= kSweepMs ? 0 : kSweepMs - sinceSweep;
        uint32_t retryMs = draining_ ? 0 : kBacklogRetryMs;
        return backlog && untilSweep > retryMs ? retryMs : untilSweep;
    }
    void Waited() { draining_ = false; }
    // After a retry of held packets: one that got packets out is followed by another at once,
    // since a ring kept full moves the most.
    void Retried(bool moved) {
        draining_ = moved;
        if (moved) watchPays_ = true;
    }

    bool SweepDue(uint32_t now) const { return now - sweptAt_ >= kSweepMs; }
    bool OrphanRemovalDue(uint32_t now) const { return now - orphansRemovedAt_ >= kOrphanRemovalMs; }
    // sweptAt is read after the sweep, which may take a while; removedAt is the tick the removal
    // of orphans was decided at, if it ran.
    void Swept(uint32_t sweptAt) { sweptAt_ = sweptAt; }
    void OrphansRemoved(uint32_t removedAt) { orphansRemovedAt_ = removedAt; }

private:
    uint32_t sweptAt_;
    uint32_t orphansRemovedAt_;
    bool draining_ = false;
    bool watchPays_ = true;
};

// What the send thread's loop acts on: the endpoint, the tick count and the send semaphore for the
// thread (worker_thread.cpp); a clock and a traffic of its own for a test.
class SendLoopHost {
public:
    virtual bool StopRequested() = 0;
    virtual uint32_t Now() = 0;
    virtual bool HasBacklog() = 0;
    // Whether a held packet may move now (a hint); between two looks the loop yields the CPU.
    virtual bool BacklogMayMove() = 0;
    virtual void LetOthersRun() = 0;
    // Waits on the send semaphore: kernel::kWaitObject0 when sends (or a drain, or the stop)
    // released it, kernel::kWaitTimeout after timeoutMs.
    virtual uint32_t WaitForSends(uint32_t timeoutMs) = 0;
    // Carries out the drain that was asked for, if one was; true when it did.
    virtual bool DrainIfAsked() = 0;
    virtual void SendPass() = 0;
    // True when held packets moved.
    virtual bool RetryBacklogs() = 0;
    // The sweep of the peers, then the look at the own ring.
    virtual void Sweep() = 0;
    virtual void RemoveOrphans() = 0;

protected:
    ~SendLoopHost() = default;
};

// The send thread's loop; returns once host asks it to stop.
void RunSendLoop(SendLoopHost& host);
