// What a channel needs of the endpoint that holds it. The endpoint implements it; the channel
// layer depends on this interface only, never on the endpoint or the routing above it.
#pragma once

#include <atomic>

#include <cstdint>
#include <string_view>

#include "channel/room_signal.h"
#include "transport/kernel/kernel_services.h"
#include "vekIPC.h"

// A wait that sleeps in the kernel for what other threads complete in memory (a post to a
// channel, the answer to a request). It counts itself asleep before it sleeps, and only a
// completion that finds it counted wakes its kernel objects: one that finds it awake (a leader
// running the receive pass, which may be the one completing it) leaves it to look in memory.
class WaitSleeper {
public:
    // Counts the wait asleep: the position of an object whose completion is there already, or -1
    // when the wait may sleep. Counted either way, until Wake.
    virtual int32_t Sleep() = 0;
    virtual void Wake() = 0;

protected:
    ~WaitSleeper() = default;
};

// What the endpoint says to a send before it draws a number.
enum class Admission {
    kAdmitted,
    kHeldFull,    // what is held for the target has reached its bound: try again later
    kNotRunning,  // the target was found not running, and a probe finds it so still
};

class ChannelHost {
public:
    // Empties the channel table's slot id while it holds occupant.
    virtual bool ReleaseChannel(uint16_t id, const Channel* occupant) = 0;
    // Guards the channel table; deliveries into a channel run under it.
    virtual vekipc::kernel::CriticalSection& ChannelTableLock() = 0;

    // Whether a packet of payloadLength bytes may go to target: it is known not to run, or what
    // is held for it leaves no room. A refusal counts nothing; *counted goes to the packet's
    // record. room: the sending channel's, which watches target after a kHeldFull and has the
    // room that came for target before taken.
    virtual Admission AdmitToTarget(std::string_view target, uint32_t payloadLength, bool* counted,
                                    RoomSignal* room) = 0;
    // Until a packet of payloadLength bytes to target would be admitted, or timeoutMs passed:
    // kHeldFull after the time, kNotRunning at once for a target known not to run, and when
    // the room came because target ended. room: the waiting channel's, which stops watching
    // target.
    virtual Admission WaitForRoom(std::string_view target, uint32_t payloadLength, uint32_t timeoutMs,
                                  RoomSignal* room) = 0;
    // room, about to go, is watched for no target any more.
    virtual void ForgetRoom(RoomSignal* room) = 0;
    // The next sequence number of the process: never 0, never the same for two sends at once.
    virtual uint32_t DrawSequenceNumber() = 0;
    // The endpoint's name as a packet's sender field.
    virtual void CopySenderField(char (&field)[VEKIPC_MAX_NAME]) const = 0;
    // Sends draft towards its target. Its fields are final and its payload (the caller's bytes,
    // or null) is only read during the call: what must wait is copied. counted: its bytes were
    // counted against the target's bound when it was admitted. requestLife: a synchronous
    // request's, which learns the life of its target that the request went to (see
    // PendingRequest::life) when the call pushes it itself; else the send thread binds it. False,
    // nothing sent, when the target publishes that it has not opened the draft's channel.
    virtual bool SendPacket(const SharePacket& draft, bool counted, std::atomic<uint64_t>* requestLife = nullptr) = 0;

    // Waits for objects as kernel::WaitAny does, receiving the endpoint's packets meanwhile when
    // the host can, so that a packet for this waiter needs no other thread to reach it. The caller
    // has counted sleeper asleep (its Sleep gave -1) and wakes it after; a thread that runs a pass
    // wakes it for the pass and counts it again after, returning kWaitObject0 plus the position
    // Sleep then gives when the pass (or anybody meanwhile) completed it in memory. timeoutMs
    // counts from nowTick, the tick count the caller read last, so that the wait reads no clock
    // before it sleeps.
    virtual uint32_t WaitReceiving(const vekipc::kernel::Handle* objects, uint32_t count, uint32_t timeoutMs,
                                   uint32_t nowTick, WaitSleeper& sleeper) = 0;

    // A host's own loop on channels' wait handles (transport/loop_wake.h). MakeLoopEvent: the
    // event that our senders set for the loop of channel id, owned by the caller from now on;
    // null when the endpoint does not run. ArmLoopWake: that loop is about to sleep. Both
    // take the channel-table lock. ServeRingForLoop: a call of the loop receives what the ring
    // holds now, as a leader would, with no lock of ours held, and leaves the lead lingering
    // for its next call; while another host thread leads, that one receives instead.
    virtual vekipc::kernel::Handle MakeLoopEvent(uint16_t id) = 0;
    virtual void ArmLoopWake(uint16_t id) = 0;
    virtual void ServeRingForLoop() = 0;

protected:
    ~ChannelHost() = default;
};

// The endpoint of this process, as its channels see it.
ChannelHost& TheChannelHost();
