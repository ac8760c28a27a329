#include "channel/channel.h"

#include "endpoint/ipc_endpoint.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

namespace {

// All channels' receive lists, summed: the receive pass holds back once it reaches the bound.
std::atomic<uint64_t> inboundBytes{0};

uint64_t InboundBytesOf(const SharePacket* packet) {
    return kQueueEntryHeaderSize + uint64_t{packet->payload != nullptr ? packet->payloadLength : 0};
}

}  // namespace

uint64_t Channel::InboundBytes() { return inboundBytes.load(std::memory_order_relaxed); }

PendingRequest::~PendingRequest() { ReleaseSharePacket(response.load(std::memory_order_acquire)); }

Channel::~Channel() {
    if (IsOpen()) Close();
    ClearQueues();
}

void Channel::MarkOpen(uint16_t id) {
    id_ = id;
    open_.store(true, std::memory_order_release);
}

bool Channel::Close() {
    bool wasOpen = true;
    // Of two closes at once only one goes on, so the closed semaphore is released once.
    if (!open_.compare_exchange_strong(wasOpen, false, std::memory_order_acq_rel)) return false;
    bool released = IPCEndpoint::Instance().ReleaseChannel(id_);
    // From here no worker thread holds this channel any more.
    WakePendingRequests();
    closedSemaphore_.Release();
    return released;
}

void Channel::WakePendingRequests() {
    kernel::CriticalSectionLock pending(pendingLock_);
    // No response is stored: each woken call finds none and gives up.
    for (auto& entry : pendingRequests_) entry.second->semaphore.Release();
    pendingRequests_.clear();
}

void Channel::ClearQueues() {
    WakePendingRequests();
    {
        kernel::CriticalSectionLock disconnects(disconnectLock_);
        disconnectList_.clear();
    }
    kernel::CriticalSectionLock taking(takeLock_);
    kernel::CriticalSectionLock received(receiveLock_);
    uint64_t released = 0;
    for (std::deque<SharePacket*>* list : {&takenList_, &receiveList_}) {
        for (SharePacket* packet : *list) {
            released += InboundBytesOf(packet);
            ReleaseSharePacket(packet);
        }
        list->clear();
    }
    inboundBytes.fetch_sub(released, std::memory_order_relaxed);
}

bool Channel::AnswerPendingRequest(SharePacket* packet) {
    kernel::CriticalSectionLock pending(pendingLock_);
    auto waiting = pendingRequests_.find(PendingKey(packet->sequence));
    if (waiting == pendingRequests_.end()) return false;
    PendingRequest* request = waiting->second;
    pendingRequests_.erase(waiting);
    request->response.store(packet, std::memory_order_release);
    request->semaphore.Release();
    return true;
}

void Channel::Deliver(SharePacket* const* packets, size_t count) {
    auto isResponse = [](const SharePacket* packet) {
        return packet->type == static_cast<uint32_t>(PacketType::Response);
    };
    for (size_t first = 0; first < count;) {
        if (isResponse(packets[first]) && AnswerPendingRequest(packets[first])) {
            ++first;
            continue;
        }
        // The packets up to the next response go on the list under one hold of its lock.
        size_t end = first + 1;
        uint64_t bytes = InboundBytesOf(packets[first]);
        while (end < count && !isResponse(packets[end])) bytes += InboundBytesOf(packets[end++]);
        inboundBytes.fetch_add(bytes, std::memory_order_relaxed);
        {
            kernel::CriticalSectionLock received(receiveLock_);
            receiveList_.insert(receiveList_.end(), packets + first, packets + end);
        }
        // After the appends and outside the lock: a host woken by a release finds its packet.
        // One release per packet; once one fails the count stands at its maximum and the rest
        // would fail too. The packets are on the list all the same.
        for (size_t i = first; i < end; ++i)
            if (!receiveSemaphore_.Release()) break;
        first = end;
    }
}

void Channel::AppendDisconnect(const DisconnectNotice& notice) {
    {
        kernel::CriticalSectionLock disconnects(disconnectLock_);
        disconnectList_.push_back(notice);
    }
    disconnectSemaphore_.Release();
}

int Channel::WaitForEvent(uint32_t timeoutMs) {
    if (!IsOpen()) return VEKIPC_EVENT_CLOSED;
    if (!receiveSemaphore_.IsOpen() || !disconnectSemaphore_.IsOpen() || !closedSemaphore_.IsOpen())
        return VEKIPC_EVENT_FAILURE;
    // Lowest index first: a packet before a notice, both before the close.
    kernel::Handle events[3] = {receiveSemaphore_.Get(), disconnectSemaphore_.Get(), closedSemaphore_.Get()};
    switch (kernel::WaitAny(events, 3, timeoutMs)) {
        case kernel::kWaitObject0: return VEKIPC_EVENT_RECEIVE;
        case kernel::kWaitObject0 + 1: return VEKIPC_EVENT_DISCONNECT;
        case kernel::kWaitObject0 + 2: return VEKIPC_EVENT_CLOSED;
        case kernel::kWaitTimeout: return VEKIPC_EVENT_TIMEOUT;
        default: return VEKIPC_EVENT_FAILURE;
    }
}

SharePacket* Channel::TakeRecvPacket() {
    kernel::CriticalSectionLock taking(takeLock_);
    if (takenList_.empty()) {
        kernel::CriticalSectionLock received(receiveLock_);
        takenList_.swap(receiveList_);
    }
    if (takenList_.empty()) return nullptr;
    SharePacket* packet = takenList_.front();
    takenList_.pop_front();
    inboundBytes.fetch_sub(InboundBytesOf(packet), std::memory_order_relaxed);
    return packet;
}

bool Channel::TakeDisconnect(DisconnectNotice* notice) {
    if (notice == nullptr) return false;
    kernel::CriticalSectionLock disconnects(disconnectLock_);
    if (disconnectList_.empty()) return false;
    *notice = disconnectList_.front();
    disconnectList_.pop_front();
    return true;
}

bool Channel::RegisterPendingRequest(uint32_t sequence, PendingRequest* request) {
    kernel::CriticalSectionLock pending(pendingLock_);
    // Tested under the lock, so that a close either sees this entry and wakes it or comes first.
    if (!IsOpen()) return false;
    return pendingRequests_.emplace(PendingKey(sequence), request).second;
}

void Channel::RemovePendingRequest(uint32_t sequence, const PendingRequest* request) {
    kernel::CriticalSectionLock pending(pendingLock_);
    auto entry = pendingRequests_.find(PendingKey(sequence));
    if (entry != pendingRequests_.end() && entry->second == request) pendingRequests_.erase(entry);
}
