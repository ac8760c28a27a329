// A channel: the host's handle for talking. Its id (1 to 64) is its slot in the endpoint's
// channel table and its number on the wire. What arrives for it waits on two lists, announced
// with its close through one signal; synchronous requests wait for their responses in a map.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "channel/channel_signal.h"
#include "transport/kernel/kernel_services.h"
#include "transport/owned_handle.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

// One waiting ChannelSendRequestSync. The call owns it; the channel's map only refers to it
// while it is registered.
struct PendingRequest {
    PendingRequest() = default;
    ~PendingRequest();
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    // Stored by the delivery before it releases the semaphore; read by the call after its wait.
    std::atomic<SharePacket*> response{nullptr};
    // Released once: by the delivery of the response, or by the channel's close.
    LocalSemaphore semaphore;
};

// Global name: the public header hands this type out as the opaque Channel handle.
struct Channel {
public:
    Channel() = default;
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    uint16_t Id() const { return id_; }
    bool IsOpen() const { return open_.load(std::memory_order_acquire); }
    // Called once by ChannelCreate after the registration under id succeeded.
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
    void AppendDisconnect(const DisconnectNotice& notice);

    // Bytes (as ring entries: 80 + payload) of the packets on every channel's receive lists,
    // which their hosts have not taken yet. The receive pass takes no more from the ring while
    // they reach the bound: sixteen rings' worth (8 MiB), as much as a sender holds for one
    // target, so that a host that does not read costs this process a bounded amount.
    static constexpr uint64_t kInboundBound = uint64_t{16} * kQueueDataSize;
    static uint64_t InboundBytes();

    // Host side.
    int WaitForEvent(uint32_t timeoutMs);
    // The first event of any of count channels (1 to 64, each once, none null): its result as
    // WaitForEvent gives it, with the position of its channel in *index. Channels that have
    // events are reported in turn, so that a busy one cannot keep the others waiting.
    static int WaitForAny(Channel* const* channels, uint32_t count, uint32_t timeoutMs, uint32_t* index);
    // What a host's own loop waits on: ready while a wait would report an event; -1 when it
    // cannot be had.
    intptr_t Waitable() const { return signal_.Waitable(); }
    SharePacket* TakeRecvPacket();
    bool TakeDisconnect(DisconnectNotice* notice);

    // Synchronous requests, keyed by the low 16 bits of their sequence. Registration is refused
    // when the channel is closed or the key is taken.
    bool RegisterPendingRequest(uint32_t sequence, PendingRequest* request);
    // Removes the entry of the key only while it is request's: a call that could not register
    // because another one holds the key must not take that one's entry away.
    void RemovePendingRequest(uint32_t sequence, const PendingRequest* request);

private:
    // Hands a response to the synchronous request waiting for it; false when none waits.
    bool AnswerPendingRequest(SharePacket* packet);
    static uint16_t PendingKey(uint32_t sequence) { return static_cast<uint16_t>(sequence & 0xFFFFu); }

    uint16_t id_ = 0;
    std::atomic<bool> open_{false};
    // One post per appended packet or notice, after the append; the close once.
    ChannelSignal signal_;
    vekipc::kernel::CriticalSection disconnectLock_;
    vekipc::kernel::CriticalSection receiveLock_;
    vekipc::kernel::CriticalSection takeLock_;  // taken before receiveLock_
    vekipc::kernel::CriticalSection pendingLock_;
    // The receive list is two lists: the deliveries append to receiveList_, and the host takes
    // from takenList_, which it refills with all of receiveList_ at once when it runs dry. The
    // delivering thread and the host thus meet on a lock once per batch, not once per packet.
    // takenList_ holds the older packets. Both own their packets until handed out.
    std::deque<SharePacket*> receiveList_;              // receiveLock_
    std::deque<SharePacket*> takenList_;                // takeLock_
    std::deque<DisconnectNotice> disconnectList_;       // disconnectLock_
    std::map<uint16_t, PendingRequest*> pendingRequests_;  // pendingLock_
};
