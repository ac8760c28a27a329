#include "channel/channel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "channel/channel_host.h"
#include "channel/channel_waiter.h"
#include "transport/endpoint_counters.h"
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

// Closes of any channel so far: a wait's set learned before a close may hold a channel freed
// since, or one made again at the same address (ChannelWaitSet::Is).
std::atomic<uint32_t> closeCount{0};

// Channels whose last hold went while a wait named their ids, until none does. Whoever retires a
// channel or ends a wait frees those that no wait names any more. A retirement stores count_
// before it reads the guards, a wait clears its guard before it reads count_ (both sequentially
// consistent): of a wait that ends and a retirement that finds it guarding, one sees the other.
class RetiredChannels {
public:
    void Retire(Channel* channel) {
        {
            vekipc::kernel::CriticalSectionLock hold(lock_);
            channels_.push_back(channel);
            count_.store(channels_.size(), std::memory_order_seq_cst);
        }
        FreeUnnamed();
    }
    size_t Count() const { return count_.load(std::memory_order_seq_cst); }
    // After a retirement, and after a wait cleared its guard.
    void FreeUnnamed() {
        if (Count() == 0) return;
        std::vector<Channel*> freed;
        {
            vekipc::kernel::CriticalSectionLock hold(lock_);
            TakeUnnamed(freed);
        }
        for (Channel* unnamed : freed) delete unnamed;
    }

private:
    void TakeUnnamed(std::vector<Channel*>& freed) {
        VEKIPC_ASSERT_HELD(lock_);
        auto named = [](const Channel* channel) { return ChannelWaiter::IsNamedByAWait(channel->Id()); };
        auto unnamed = std::stable_partition(channels_.begin(), channels_.end(), named);
        freed.assign(unnamed, channels_.end());
        channels_.erase(unnamed, channels_.end());
        count_.store(channels_.size(), std::memory_order_seq_cst);
    }

    vekipc::kernel::CriticalSection lock_;
    std::vector<Channel*> channels_;  // lock_
    std::atomic<size_t> count_{0};    // channels_.size(), stored under lock_
};

// A pointer, so that a forked child can leave the parent's, whose lock a parent's thread may hold.
RetiredChannels* retiredChannels = new RetiredChannels;
// In a forked child, the parent's, kept where it can be found: its channels are never freed there.
RetiredChannels* parentsRetiredChannels = nullptr;

// One wait's claim of its waiter, and the end of its guard.
class WaitClaim {
public:
    explicit WaitClaim(Channel* const* channels, uint32_t count)
        : waiter_(ChannelWaiter::Claim(ChannelWaiter::SetKey(channels, count))) {}
    ~WaitClaim() {
        waiter_.Free();
        retiredChannels->FreeUnnamed();
    }
    WaitClaim(const WaitClaim&) = delete;
    WaitClaim& operator=(const WaitClaim&) = delete;

    ChannelWaiter& Waiter() { return waiter_; }

private:
    ChannelWaiter& waiter_;
};

// One wait asleep on its waiter: Sleep counts the wait asleep, then reads whether a channel of its
// set is marked (channel_waiter.h says why that order loses no post).
class AsleepOnEvents final : public WaitSleeper {
public:
    explicit AsleepOnEvents(ChannelWaiter& waiter) : waiter_(waiter) {}

    // 0, the waiter's one object, when a channel is marked already.
    int32_t Sleep() override {
        waiter_.BeginSleep();
        return (waiter_.Ready() & waiter_.set.ids) != 0 ? 0 : -1;
    }
    void Wake() override { waiter_.EndSleep(); }

private:
    ChannelWaiter& waiter_;
};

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
    if (channel->holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) retiredChannels->Retire(channel);
}

size_t Channel::RetiredCount() { return retiredChannels->Count(); }

void Channel::DrainAtUnload() {
    // No wait names anything now: every channel goes with the list.
    ChannelWaiter::DrainAll();
    retiredChannels->FreeUnnamed();
    delete retiredChannels;
    retiredChannels = nullptr;
}

void Channel::ForgetWaitsAfterFork() {
    ChannelWaiter::ForgetAfterFork();
    parentsRetiredChannels = retiredChannels;
    retiredChannels = new RetiredChannels;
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
    closeCount.fetch_add(1, std::memory_order_acq_rel);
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
    // Written under the channel-table lock only.
    vekipc::counters::ChannelFigures& figures = vekipc::counters::OfChannel(Id());
    uint64_t payloadBytes = 0;
    for (size_t i = 0; i < count; ++i) payloadBytes += packets[i]->payloadLength;
    vekipc::counters::Add(figures.packetsReceived, count);
    vekipc::counters::Add(figures.bytesReceived, payloadBytes);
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

bool Channel::LearnSet(ChannelWaiter& waiter, Channel* const* channels, uint32_t count, uint32_t closes) {
    ChannelWaitSet& set = waiter.set;
    set.count = 0;
    uint64_t ids = 0;
    bool distinct = true;
    bool usable = true;
    for (uint32_t at = 0; at < count; ++at) {
        const Channel* channel = channels[at];
        if (channel == nullptr) return false;
        uint64_t bit = ChannelWaiter::BitOf(channel->id_);
        distinct = distinct && bit != 0 && (ids & bit) == 0;
        ids |= bit;
        if (bit != 0) set.positionOf[channel->id_ - 1] = static_cast<uint8_t>(at);
        // An event missing from the construction: the process had run out of handles then.
        usable = usable && channel->signal_.IsUsable();
    }
    std::copy(channels, channels + count, set.channels);
    // Channels of distinct ids are distinct; only a set where two share an id (a closed channel
    // beside the one that took its id since, or one channel twice) is sorted.
    if (!distinct) {
        Channel** sorted = set.channels;
        std::sort(sorted, sorted + count, std::less<Channel*>());
        if (std::adjacent_find(sorted, sorted + count) != sorted + count) return false;
        std::copy(channels, channels + count, set.channels);
    }
    set.closes = closes;
    set.ids = ids;
    set.distinctIds = distinct;
    set.usable = usable;
    set.count = count;
    waiter.Watch(ids, ChannelWaiter::SetKey(channels, count));
    return true;
}

int Channel::TakeMarked(ChannelWaiter& waiter, uint32_t first, uint32_t* index) {
    const ChannelWaitSet& set = waiter.set;
    for (;;) {
        uint64_t marked = waiter.Ready() & set.ids;
        if (marked == 0) return -1;
        // The marked channel nearest to first, going round; mostly there is one.
        uint64_t nearestBit = marked & (~marked + 1);
        uint32_t nearest = set.positionOf[__builtin_ctzll(marked)];
        if (marked != nearestBit) {
            uint32_t nearestDistance = set.count;
            for (uint64_t left = marked; left != 0; left &= left - 1) {
                uint32_t at = set.positionOf[__builtin_ctzll(left)];
                uint32_t distance = at >= first ? at - first : at + set.count - first;
                if (distance < nearestDistance) {
                    nearest = at;
                    nearestDistance = distance;
                    nearestBit = left & (~left + 1);
                }
            }
        }
        Channel* channel = set.channels[nearest];
        int event = channel->TakeForWait();
        // Unmarked once nothing more is pending, so that the next look need not try it in vain;
        // the flag is read again after, since a post stores it before it marks. A close stays
        // marked: it is reported to every wait.
        if (event != VEKIPC_EVENT_CLOSED && !channel->signal_.HasPending()) {
            waiter.Unmark(nearestBit);
            if (channel->signal_.HasPending()) waiter.Mark(nearestBit);  // posted meanwhile
        }
        if (event >= 0) {
            *index = nearest;
            return event;
        }
    }
}

int Channel::TakeAny(ChannelWaiter& waiter, uint32_t first, uint32_t* index) {
    const ChannelWaitSet& set = waiter.set;
    // Unmarked before the look, so that a post after it marks its id again.
    waiter.Unmark(set.ids);
    for (uint32_t step = 0, at = first; step < set.count; ++step, at = at + 1 == set.count ? 0 : at + 1) {
        int event = set.channels[at]->TakeForWait();
        if (event >= 0) {
            // The others may have events too: the next wait looks at all of them again.
            waiter.Mark(set.ids);
            *index = at;
            return event;
        }
    }
    return -1;
}

int Channel::TakeAnyBeforeTimeout(ChannelWaiter& waiter, uint32_t first, uint32_t* index) {
    // A post marks its channel just after it stored the pending flag, which a host's loop may
    // have seen on the wait handle: a wait that ends reads the flags themselves.
    int event = TakeAny(waiter, first, index);
    return event >= 0 ? event : VEKIPC_EVENT_TIMEOUT;
}

int Channel::LookForLoop(ChannelWaiter& waiter, uint32_t first, uint32_t* index) {
    // The loop's packet mostly waits in the ring: a sender of ours set the handle after its push,
    // and nobody else received it. Received here, it reaches the loop with that one wake-up.
    ChannelHost& host = TheChannelHost();
    const ChannelWaitSet& set = waiter.set;
    auto forEachLoop = [&set](auto&& act) {
        for (uint32_t at = 0; at < set.count; ++at)
            if (set.channels[at]->signal_.IsLoopEvent()) act(*set.channels[at]);
    };
    forEachLoop([](Channel& channel) { channel.signal_.BeginLoopCall(); });
    host.ServeRingForLoop();
    int event = TakeAny(waiter, first, index);
    if (event < 0) {
        // Nothing: the loop sleeps once this returns. Its handles are reset, armed for our
        // senders, and only then is the ring looked at once more (transport/loop_wake.h).
        forEachLoop([&host](Channel& channel) {
            channel.signal_.ResetForLoop();
            host.ArmLoopWake(channel.id_);
        });
        host.ServeRingForLoop();
        event = TakeAny(waiter, first, index);
    }
    forEachLoop([](Channel& channel) { channel.signal_.EndLoopCall(); });
    return event >= 0 ? event : VEKIPC_EVENT_TIMEOUT;
}

bool Channel::HasLoopIn(const ChannelWaitSet& set) {
    for (uint32_t at = 0; at < set.count; ++at)
        if (set.channels[at]->signal_.IsLoopEvent()) return true;
    return false;
}

intptr_t Channel::Waitable() {
    // The loop event is made once, by the first call; a channel of a stopped endpoint keeps the
    // unnamed one, which its close sets for good.
    if (signal_.HasWaitable() || !IsOpen()) return signal_.Waitable();
    return signal_.Waitable(TheChannelHost().MakeLoopEvent(id_));
}

int Channel::WaitForAny(Channel* const* channels, uint32_t count, uint32_t timeoutMs, uint32_t* index) {
    // The guard is up from here, before the wait touches any channel.
    WaitClaim claim(channels, count);
    ChannelWaiter& waiter = claim.Waiter();
    ChannelWaitSet& set = waiter.set;
    uint32_t closes = closeCount.load(std::memory_order_acquire);
    if (!set.Is(channels, count, closes) && !LearnSet(waiter, channels, count, closes))
        return kernel::FailWith(kernel::Failure::InvalidArgument, VEKIPC_EVENT_FAILURE);
    waiter.Guard(set.ids);
    // Where the look begins moves along by one with every wait over the set.
    uint32_t first = count > 1 ? set.turn++ % count : 0;
    // The time limit counts from the first look that found nothing, a few loads after the call
    // began: a wait that finds its event at once reads no clock.
    bool started = false;
    uint32_t startTick = 0;
    for (;;) {
        int event = set.distinctIds ? TakeMarked(waiter, first, index) : TakeAny(waiter, first, index);
        if (event >= 0) return event;
        if (!set.usable || !waiter.IsUsable())
            return kernel::FailWith(kernel::Failure::NoFreeChannel, VEKIPC_EVENT_FAILURE);
        // A host's own loop asks with no time (docs/api.md, ChannelGetWaitHandle).
        if (timeoutMs == 0 && HasLoopIn(set)) return LookForLoop(waiter, first, index);
        uint32_t left = kernel::kInfinite;
        uint32_t now = kernel::TickCount();
        if (timeoutMs != kernel::kInfinite) {
            if (!started) {
                startTick = now;
                started = true;
            }
            uint32_t spent = now - startTick;
            if (spent >= timeoutMs) return TakeAnyBeforeTimeout(waiter, first, index);
            left = timeoutMs - spent;
        }
        // Counted asleep first, so that a post from here on releases the waiter; one that came
        // since the look above is found at once. Woken by a post; another waiter may take what
        // it posted first, so look again. Meanwhile this thread may run the receive passes
        // itself (it holds no lock of ours).
        AsleepOnEvents asleep(waiter);
        kernel::Handle object = waiter.Object();
        uint32_t woken = kernel::kWaitObject0;
        if (asleep.Sleep() < 0) woken = TheChannelHost().WaitReceiving(&object, 1, left, now, asleep);
        asleep.Wake();
        if (woken == kernel::kWaitTimeout) return TakeAnyBeforeTimeout(waiter, first, index);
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
