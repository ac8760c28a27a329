#include "channel/channel.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "channel/channel_host.h"
#include "channel/channel_waiter.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

PendingRequest::PendingRequest(Channel& requestChannel, uint32_t requestSequence,
                               const char (&requestTarget)[VEKIPC_MAX_NAME])
    : channel(requestChannel), sequence(requestSequence), semaphore(requestChannel.LendSemaphore()) {
    std::memcpy(target, requestTarget, VEKIPC_MAX_NAME);
}

namespace {

// All channels' receive lists, summed: the receive pass holds back once it reaches the bound.
std::atomic<uint64_t> inboundBytes{0};

uint64_t InboundBytesOf(const SharePacket* packet) {
    return kQueueEntryHeaderSize + uint64_t{packet->payload != nullptr ? packet->payloadLength : 0};
}

}  // namespace

uint64_t Channel::InboundBytes() { return inboundBytes.load(std::memory_order_relaxed); }

PendingRequest::~PendingRequest() {
    channel.ReturnSemaphore(semaphore);
    ReleaseSharePacket(response.load(std::memory_order_acquire));
}

void PendingRequest::Complete() {
    // The call may return as soon as it sees kDone; what it reads was stored before, and it
    // goes only once it has taken pendingLock_, which the completion holds.
    if ((state_.fetch_or(kDone, std::memory_order_seq_cst) & kAsleep) != 0) semaphore->Release();
}

bool PendingRequest::IsAnsweredBy(const SharePacket& packet) const {
    // A late answer to an older request under the same key, or one from anybody else, is not it.
    return packet.sequence == sequence && SameNameField(packet.senderName, target);
}

bool PendingRequest::IsTo(const char (&peerName)[VEKIPC_MAX_NAME]) const { return SameNameField(peerName, target); }

VekIPCChannel::~VekIPCChannel() {
    if (IsOpen()) Close();
    // No call is inside any more, so nothing watches a target for the channel anew.
    if (room_.WasWatched()) TheChannelHost().ForgetRoom(&room_);
    ClearQueues();
    delete spareSemaphore_.exchange(nullptr, std::memory_order_acquire);
}

void Channel::LetGo(Channel* channel) {
    if (channel->holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete channel;
}

void Channel::MarkOpen(uint16_t id) {
    id_ = id;
    open_.store(true, std::memory_order_release);
}

bool Channel::Close() {
    bool wasOpen = true;
    // Of two closes at once only one goes on, so the closed semaphore is released once.
    if (!open_.compare_exchange_strong(wasOpen, false, std::memory_order_acq_rel))
        return kernel::FailWith(kernel::Failure::ChannelClosed, false);
    bool released = TheChannelHost().ReleaseChannel(id_, this);
    // From here no worker thread holds this channel any more.
    WakePendingRequests();
    signal_.PostClosed();
    room_.PostClosed();
    ChannelWaiter::WakeWaitersOn(id_);
    // Not released: a stop of the endpoint took the slot first and closes the channel itself.
    return released || kernel::FailWith(kernel::Failure::ChannelClosed, false);
}

void Channel::WakePendingRequests() {
    kernel::CriticalSectionLock pending(pendingLock_);
    // No response is stored: each woken call finds none and gives up.
    for (auto& entry : pendingRequests_) entry.second->Complete();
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
    takenListFilled_.store(false, std::memory_order_relaxed);
    receiveListFilled_.store(false, std::memory_order_relaxed);
    inboundBytes.fetch_sub(released, std::memory_order_relaxed);
}

bool Channel::AnswerPendingRequest(SharePacket* packet) {
    kernel::CriticalSectionLock pending(pendingLock_);
    auto waiting = pendingRequests_.find(PendingKey(packet->sequence));
    if (waiting == pendingRequests_.end() || !waiting->second->IsAnsweredBy(*packet)) return false;
    PendingRequest* request = waiting->second;
    spareEntry_ = pendingRequests_.extract(waiting);
    request->response.store(packet, std::memory_order_release);
    request->Complete();
    return true;
}

void Channel::Deliver(SharePacket* const* packets, size_t count) {
    VEKIPC_ASSERT_HELD(TheChannelHost().ChannelTableLock());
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
            // One at a time: a range insert into an empty list counts as one at its front,
            // which takes a fresh block of the list for every delivery.
            for (size_t i = first; i < end; ++i) receiveList_.push_back(packets[i]);
            receiveListFilled_.store(true, std::memory_order_release);
        }
        // After the appends and outside the lock: a host woken by the post finds its packets.
        signal_.PostPackets(end - first);
        ChannelWaiter::WakeWaitersOn(id_);
        first = end;
    }
}

void Channel::BindRequest(uint32_t sequence, const char (&target)[VEKIPC_MAX_NAME], uint64_t life) {
    kernel::CriticalSectionLock pending(pendingLock_);
    auto waiting = pendingRequests_.find(PendingKey(sequence));
    if (waiting == pendingRequests_.end()) return;
    PendingRequest* request = waiting->second;
    if (request->sequence == sequence && request->IsTo(target)) request->life.store(life, std::memory_order_relaxed);
}

void Channel::AppendDisconnect(const DisconnectNotice& notice, uint64_t endedLife, bool unlessQueued) {
    bool appended = true;
    {
        kernel::CriticalSectionLock disconnects(disconnectLock_);
        auto namesPeer = [&](const DisconnectNotice& queued) {
            return SameNameField(queued.peerName, notice.peerName);
        };
        if (unlessQueued && std::any_of(disconnectList_.begin(), disconnectList_.end(), namesPeer))
            appended = false;
        else
            disconnectList_.push_back(notice);
    }
    if (appended) {
        signal_.PostDisconnect();
        ChannelWaiter::WakeWaitersOn(id_);
    }
    // After the notice is on the list, so that a woken caller that looks finds it.
    if (endedLife != 0) EndPendingRequestsTo(notice.peerName, endedLife);
}

void Channel::EndPendingRequestsTo(const char (&peerName)[VEKIPC_MAX_NAME], uint64_t endedLife) {
    kernel::CriticalSectionLock pending(pendingLock_);
    for (auto entry = pendingRequests_.begin(); entry != pendingRequests_.end();) {
        // A request not yet pushed (0) goes to whatever runs under the name next.
        if (entry->second->life.load(std::memory_order_relaxed) != endedLife || !entry->second->IsTo(peerName)) {
            ++entry;
            continue;
        }
        // No response is stored: the call finds none and gives up, as after a close.
        entry->second->targetGone.store(true, std::memory_order_release);
        entry->second->Complete();
        entry = pendingRequests_.erase(entry);
    }
}

int Channel::WaitForEvent(uint32_t timeoutMs) {
    Channel* self = this;
    uint32_t index = 0;
    return WaitForAny(&self, 1, timeoutMs, &index);
}

// One wait's channels, asleep on its waiter: Sleep counts the wait asleep, then looks whether a
// channel has something pending (channel_waiter.h says why that order loses no post).
class Channel::AsleepOnEvents final : public WaitSleeper {
public:
    AsleepOnEvents(Channel* const* channels, uint32_t count, ChannelWaiter& waiter)
        : channels_(channels), count_(count), waiter_(waiter) {}

    // 0, the waiter's one object, when a channel has an event already.
    int32_t Sleep() override {
        waiter_.BeginSleep();
        for (uint32_t i = 0; i < count_; ++i)
            if (channels_[i]->signal_.HasPending() || !channels_[i]->IsOpen()) return 0;
        return -1;
    }
    void Wake() override { waiter_.EndSleep(); }

private:
    Channel* const* channels_;
    uint32_t count_;
    ChannelWaiter& waiter_;
};

int Channel::WaitForAny(Channel* const* channels, uint32_t count, uint32_t timeoutMs, uint32_t* index) {
    // Where the look begins moves along by one with every wait, of any thread.
    static std::atomic<uint32_t> turn{0};
    uint32_t first = count > 1 ? turn.fetch_add(1, std::memory_order_relaxed) % count : 0;
    // The time limit counts from the first look that found nothing, a few loads after the call
    // began: a wait that finds its event at once reads no clock and claims no waiter.
    bool started = false;
    uint32_t startTick = 0;
    ChannelWaiterClaim claim;
    uint64_t ids = 0;  // the set's, found before the first sleep
    for (;;) {
        // Two loads per channel that has nothing: a server looks at all 64 for every packet.
        for (uint32_t step = 0, at = first; step < count; ++step, at = at + 1 == count ? 0 : at + 1) {
            Channel* channel = channels[at];
            // A closed channel is reported to every wait, and at once.
            int event = channel->IsOpen() ? channel->signal_.Take() : VEKIPC_EVENT_CLOSED;
            if (event >= 0) {
                *index = at;
                return event;
            }
        }
        if (ids == 0) {
            for (uint32_t at = 0; at < count; ++at) {
                // An event missing from the construction: the process had run out of handles then.
                if (!channels[at]->signal_.IsUsable())
                    return kernel::FailWith(kernel::Failure::NoFreeChannel, VEKIPC_EVENT_FAILURE);
                ids |= ChannelWaiter::BitOf(channels[at]->id_);
            }
        }
        uint32_t left = kernel::kInfinite;
        uint32_t now = kernel::TickCount();
        if (timeoutMs != kernel::kInfinite) {
            if (!started) {
                startTick = now;
                started = true;
            }
            uint32_t spent = now - startTick;
            if (spent >= timeoutMs) return VEKIPC_EVENT_TIMEOUT;
            left = timeoutMs - spent;
        }
        ChannelWaiter& waiter = claim.Get();
        if (!waiter.IsUsable()) return kernel::FailWith(kernel::Failure::NoFreeChannel, VEKIPC_EVENT_FAILURE);
        waiter.Watch(ids);
        // Counted asleep first, so that a post from here on releases the waiter; one that came
        // since the look above is found at once. Woken by a post; another waiter may take what
        // it posted first, so look again. Meanwhile this thread may run the receive passes
        // itself (it holds no lock of ours).
        AsleepOnEvents asleep(channels, count, waiter);
        kernel::Handle object = waiter.Object();
        uint32_t woken = kernel::kWaitObject0;
        if (asleep.Sleep() < 0) woken = TheChannelHost().WaitReceiving(&object, 1, left, now, asleep);
        asleep.Wake();
        if (woken == kernel::kWaitTimeout) return VEKIPC_EVENT_TIMEOUT;
        if (woken != kernel::kWaitObject0) return VEKIPC_EVENT_FAILURE;
    }
}

SharePacket* Channel::TakeRecvPacket() {
    // A host mostly takes until nothing is left: the last take, which finds nothing, takes no lock.
    if (!receiveListFilled_.load(std::memory_order_acquire) && !takenListFilled_.load(std::memory_order_acquire))
        return kernel::FailWith<SharePacket*>(kernel::Failure::NothingQueued, nullptr);
    kernel::CriticalSectionLock taking(takeLock_);
    if (takenList_.empty() && receiveListFilled_.load(std::memory_order_acquire)) {
        kernel::CriticalSectionLock received(receiveLock_);
        takenList_.swap(receiveList_);
        takenListFilled_.store(!takenList_.empty(), std::memory_order_relaxed);
        // Released after the flag above: a take that reads this clear reads that one set.
        receiveListFilled_.store(false, std::memory_order_release);
    }
    if (takenList_.empty()) return kernel::FailWith<SharePacket*>(kernel::Failure::NothingQueued, nullptr);
    SharePacket* packet = takenList_.front();
    takenList_.pop_front();
    takenListFilled_.store(!takenList_.empty(), std::memory_order_relaxed);
    inboundBytes.fetch_sub(InboundBytesOf(packet), std::memory_order_relaxed);
    return packet;
}

bool Channel::TakeDisconnect(DisconnectNotice* notice) {
    if (notice == nullptr) return kernel::FailWith(kernel::Failure::InvalidArgument, false);
    kernel::CriticalSectionLock disconnects(disconnectLock_);
    if (disconnectList_.empty()) return kernel::FailWith(kernel::Failure::NothingQueued, false);
    *notice = disconnectList_.front();
    disconnectList_.pop_front();
    return true;
}

bool Channel::RegisterPendingRequest(PendingRequest* request) {
    kernel::CriticalSectionLock pending(pendingLock_);
    // Tested under the lock, so that a close either sees this entry and wakes it or comes first.
    if (!IsOpen()) return false;
    if (spareEntry_.empty()) return pendingRequests_.emplace(PendingKey(request->sequence), request).second;
    spareEntry_.key() = PendingKey(request->sequence);
    spareEntry_.mapped() = request;
    auto placed = pendingRequests_.insert(std::move(spareEntry_));
    if (!placed.inserted) spareEntry_ = std::move(placed.node);  // the key is taken
    return placed.inserted;
}

LocalSemaphore* Channel::LendSemaphore() {
    // The call after a call, mostly: the one given back last.
    if (LocalSemaphore* last = spareSemaphore_.exchange(nullptr, std::memory_order_acquire)) return last;
    {
        kernel::CriticalSectionLock pending(pendingLock_);
        if (!spareSemaphores_.empty()) {
            LocalSemaphore* spare = spareSemaphores_.back().release();
            spareSemaphores_.pop_back();
            return spare;
        }
    }
    return new LocalSemaphore;
}

void Channel::ReturnSemaphore(LocalSemaphore* semaphore) {
    std::unique_ptr<LocalSemaphore> kept(semaphore);
    kernel::CriticalSectionLock pending(pendingLock_);
    // One that could not be made is not kept: the next call tries again.
    if (!kept->IsOpen()) return;
    LocalSemaphore* empty = nullptr;
    if (spareSemaphore_.compare_exchange_strong(empty, kept.get(), std::memory_order_release))
        kept.release();
    else
        spareSemaphores_.push_back(std::move(kept));
}

void Channel::RemovePendingRequest(const PendingRequest* request) {
    kernel::CriticalSectionLock pending(pendingLock_);
    auto entry = pendingRequests_.find(PendingKey(request->sequence));
    if (entry != pendingRequests_.end() && entry->second == request) spareEntry_ = pendingRequests_.extract(entry);
}
