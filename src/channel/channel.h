// A channel: the host's handle for talking. Its id (1 to 64) is its slot in the endpoint's
// channel table and its number on the wire. What arrives for it waits on two lists, announced
// with its close through one signal; synchronous requests wait for their responses in a map.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "channel/channel_host.h"
#include "channel/channel_signal.h"
#include "channel/room_signal.h"
#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

class ChannelWaiter;
struct ChannelWaitSet;

// One waiting ChannelSendRequestSync. The call owns it; the channel's map only refers to it
// while it is registered. Its semaphore is lent by the channel for the length of the call and
// reused by later calls: one kernel object made per call would cost two kernel calls each.
//
// Completing it (an answer, the close, its target gone) sets kDone, under the channel's
// pendingLock_, and releases the semaphore only when the call counts itself asleep (kAsleep, see
// WaitSleeper): both bits live in one atomic word, so either the completion sees the call asleep
// and wakes it, or the call sees kDone before it sleeps. A count may thus be left in the
// semaphore (the call woke for the ring while a completion saw it asleep) and greet a later call
// that reuses it: every wake-up is only a reason to look at kDone again.
struct PendingRequest final : WaitSleeper {
    PendingRequest(Channel& channel, uint32_t requestSequence, const char (&requestTarget)[VEKIPC_MAX_NAME]);
    // Gives the semaphore back under the channel's pendingLock_, so that no completion is still
    // inside this object when it goes.
    ~PendingRequest();
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    // Whether packet is this request's answer: its full sequence number, from its target.
    bool IsAnsweredBy(const SharePacket& packet) const;
    bool IsTo(const char (&peerName)[VEKIPC_MAX_NAME]) const;

    int32_t Sleep() override { return (state_.fetch_or(kAsleep, std::memory_order_seq_cst) & kDone) != 0 ? 0 : -1; }
    void Wake() override { state_.fetch_and(~kAsleep, std::memory_order_seq_cst); }
    bool IsDone() const { return (state_.load(std::memory_order_seq_cst) & kDone) != 0; }
    // By the completion, under the channel's pendingLock_, after it stored what the call reads.
    void Complete();

    // The request's, fixed at creation.
    Channel& channel;
    const uint32_t sequence;
    char target[VEKIPC_MAX_NAME];
    // Stored by the delivery before it completes the request; read by the call after its wait.
    std::atomic<SharePacket*> response{nullptr};
    // Set, before the completion, when a notice said that the target went away.
    std::atomic<bool> targetGone{false};
    // The router's number of the target's life that the request was pushed to, held for or given
    // up for; 0 until then. The notice of that life's end ends the request, whatever runs under
    // the name afterwards; a notice of an earlier life leaves it waiting. Written by whoever holds
    // the router's send lane (every end of a life is found under it too), read under pendingLock_.
    std::atomic<uint64_t> life{0};
    // The channel's, lent for this call; never null, but not open when it could not be made.
    LocalSemaphore* const semaphore;

private:
    static constexpr uint32_t kAsleep = 1;
    static constexpr uint32_t kDone = 2;
    std::atomic<uint32_t> state_{0};
};

// The public header's opaque VekIPCChannel, which the library calls Channel (its short name).
//
// The object is freed by whoever lets go of it last: its owner, whose hold ChannelDestroy drops,
// or a call still inside it, and only once no wait names its id. Every other export on a channel
// holds it for the length of the call; a wait instead names the ids of its set in its waiter's
// guard (channel_waiter.h), which costs the same for one channel and for 64. So a destroy while
// another thread is inside closes the channel at once and frees it when that call has returned.
struct VekIPCChannel {
public:
    VekIPCChannel() = default;
    ~VekIPCChannel();
    VekIPCChannel(const VekIPCChannel&) = delete;
    VekIPCChannel& operator=(const VekIPCChannel&) = delete;

    void Hold() { holds_.fetch_add(1, std::memory_order_relaxed); }
    // The last hold's going frees the channel, at once or, while a wait names its id, when the
    // last such wait has ended.
    static void LetGo(Channel* channel);
    // In a forked child: what the parent's waits guarded stays as the fork left it.
    static void ForgetWaitsAfterFork();
    // Channels whose last hold went while a wait named their ids, not freed yet.
    static size_t RetiredCount();
    // Frees the waiters and what they kept; only where no wait or channel call can be in progress
    // any more (the module's unload).
    static void DrainAtUnload();
    // Calls inside the channel now, while its owner still holds it.
    uint32_t CallsInside() const { return holds_.load(std::memory_order_acquire) - 1; }

    uint16_t Id() const { return id_; }
    // A parent's channel is never open in a forked child.
    bool IsOpen() const { return open_.load(std::memory_order_acquire) && !IsParents(); }
    // Whether the channel was made before this process was forked from its maker: its locks may
    // be held by threads the child does not have, so the child finds it closed, takes nothing
    // from it and never frees it.
    bool IsParents() const { return forkGeneration_ != vekipc::kernel::ForkGeneration(); }
    // Called once, by the registration under id, while it holds the channel-table lock: a stop
    // that closes every channel in the table then finds this one open.
    void MarkOpen(uint16_t id);
    // Releases the slot, wakes the waiting synchronous requests, reports the close; false when
    // the channel was not open.
    bool Close();
    void WakePendingRequests();
    void ClearQueues();

    // Inbound, called by the worker threads under the endpoint's channel-table lock.
    // Takes ownership of the packets, in order: each to a waiting synchronous request, or onto
    // the receive list.
    void Deliver(SharePacket* const* packets, size_t count);
    void Deliver(SharePacket* packet) { Deliver(&packet, 1); }
    // Also ends every synchronous request that went to the life of the peer that ended, the
    // router's number endedLife (0: none). unlessQueued: the notice is not appended while one
    // naming the same peer waits on the list (the requests still end).
    void AppendDisconnect(const DisconnectNotice& notice, uint64_t endedLife, bool unlessQueued = false);
    // The waiting synchronous request of sequence to target, if any, went to target's life:
    // it ends with that life.
    void BindRequest(uint32_t sequence, const char (&target)[VEKIPC_MAX_NAME], uint64_t life);
    // Wakes, without an answer, the requests that went to peerName's life endedLife.
    void EndPendingRequestsTo(const char (&peerName)[VEKIPC_MAX_NAME], uint64_t endedLife);

    // Bytes (as ring entries: 80 + payload) of the packets on every channel's receive lists,
    // which their hosts have not taken yet. The receive pass takes no more from the ring while
    // they reach the bound: sixteen rings' worth (8 MiB), as much as a sender holds for one
    // target, so that a host that does not read costs this process a bounded amount.
    static constexpr uint64_t kInboundBound = uint64_t{16} * kQueueDataSize;
    static uint64_t InboundBytes();

    // Host side.
    int WaitForEvent(uint32_t timeoutMs);
    // The first event of any of count channels (1 to 64): its result as WaitForEvent gives it,
    // with the position of its channel in *index. Channels that have events are reported in turn,
    // so that a busy one cannot keep the others waiting. A set with a null channel or one channel
    // twice fails (InvalidArgument).
    static int WaitForAny(Channel* const* channels, uint32_t count, uint32_t timeoutMs, uint32_t* index);
    // What a host's own loop waits on: ready while a wait would report an event, and when a
    // sender of ours pushed a packet for the channel that its loop's next zero-timeout wait then
    // receives; -1 when it cannot be had.
    intptr_t Waitable();
    // Room for the channel's sends that were refused for held bytes; ready for good once closed.
    RoomSignal& Room() { return room_; }
    SharePacket* TakeRecvPacket();
    bool TakeDisconnect(DisconnectNotice* notice);

    // Synchronous requests, keyed by the low 16 bits of their sequence; only the request's own
    // answer completes one (PendingRequest::IsAnsweredBy). Registration is refused when the
    // channel is closed or the key is taken.
    bool RegisterPendingRequest(PendingRequest* request);
    // Removes the entry of the key only while it is request's: a call that could not register
    // because another one holds the key must not take that one's entry away.
    void RemovePendingRequest(const PendingRequest* request);
    // The semaphore of one synchronous request's call, lent until ReturnSemaphore: one made
    // before, when one is free.
    LocalSemaphore* LendSemaphore();
    void ReturnSemaphore(LocalSemaphore* semaphore);

private:
    // Learns the set of a wait that its waiter does not know; false when it is no set of distinct
    // channels.
    static bool LearnSet(ChannelWaiter& waiter, Channel* const* channels, uint32_t count, uint32_t closes);
    // The first event, from position first on, of the channels the waiter has marked (a set of
    // distinct ids), or of every channel of the set (one where two channels share an id); -1 when
    // none has one.
    static int TakeMarked(ChannelWaiter& waiter, uint32_t first, uint32_t* index);
    static int TakeAny(ChannelWaiter& waiter, uint32_t first, uint32_t* index);
    // TakeAny, or VEKIPC_EVENT_TIMEOUT.
    static int TakeAnyBeforeTimeout(ChannelWaiter& waiter, uint32_t first, uint32_t* index);
    // The event this channel reports to a wait, taken; -1 for none. A closed one is reported to
    // every wait, and at once.
    int TakeForWait() { return IsOpen() ? signal_.Take() : VEKIPC_EVENT_CLOSED; }

    // Whether a channel of the set gave its wait handle to a host's loop.
    static bool HasLoopIn(const ChannelWaitSet& set);
    // A zero-timeout wait of a host's loop on a set of which some channels gave their handles to
    // it: receives what the ring holds and, finding nothing, readies the loop's handles for sleep.
    static int LookForLoop(ChannelWaiter& waiter, uint32_t first, uint32_t* index);

    // Hands a response to the synchronous request waiting for it; false when none waits.
    bool AnswerPendingRequest(SharePacket* packet);
    static uint16_t PendingKey(uint32_t sequence) { return static_cast<uint16_t>(sequence & 0xFFFFu); }

    std::atomic<uint32_t> holds_{1};  // the owner's, and one per call inside
    const uint32_t forkGeneration_ = vekipc::kernel::ForkGeneration();
    uint16_t id_ = 0;
    std::atomic<bool> open_{false};
    // One post per appended packet or notice, after the append; the close once.
    ChannelSignal signal_;
    RoomSignal room_;
    vekipc::kernel::CriticalSection disconnectLock_;
    vekipc::kernel::CriticalSection receiveLock_;
    vekipc::kernel::CriticalSection takeLock_;  // taken before receiveLock_
    vekipc::kernel::CriticalSection pendingLock_;
    // The receive list is two lists: the deliveries append to receiveList_, and the host takes
    // from takenList_, which it refills with all of receiveList_ at once when it runs dry. The
    // delivering thread and the host thus meet on a lock once per batch, not once per packet.
    // takenList_ holds the older packets. Both own their packets until handed out.
    std::deque<SharePacket*> receiveList_;  // receiveLock_
    // Whether receiveList_ holds packets: written under receiveLock_, read without it by a host
    // that ran dry, so that a take that finds nothing costs no second lock. A delivery stores it
    // before it posts, so a host that has the post's event sees it.
    std::atomic<bool> receiveListFilled_{false};
    std::deque<SharePacket*> takenList_;  // takeLock_
    // Whether takenList_ holds packets: written under takeLock_, before a refill clears
    // receiveListFilled_, so that a take that reads both flags clear (that one first) finds
    // nothing without a lock.
    std::atomic<bool> takenListFilled_{false};
    std::deque<DisconnectNotice> disconnectList_;                   // disconnectLock_
    std::map<uint16_t, PendingRequest*> pendingRequests_;           // pendingLock_
    std::vector<std::unique_ptr<LocalSemaphore>> spareSemaphores_;  // pendingLock_
    // The semaphore given back last, lent without the lock; put here under pendingLock_, so
    // that a return still waits for any completion inside its request.
    std::atomic<LocalSemaphore*> spareSemaphore_{nullptr};
    // The node of the entry removed last, for the next registration: no allocation per request.
    std::map<uint16_t, PendingRequest*>::node_type spareEntry_;  // pendingLock_
};

// Holds a channel for the length of one export's call; a null channel holds nothing.
class ChannelCall {
public:
    explicit ChannelCall(Channel* channel) : channel_(channel) {
        if (channel_ != nullptr) channel_->Hold();
    }
    ~ChannelCall() {
        if (channel_ != nullptr) Channel::LetGo(channel_);
    }
    ChannelCall(const ChannelCall&) = delete;
    ChannelCall& operator=(const ChannelCall&) = delete;

private:
    Channel* channel_;
};
