// The send side of routing: the outgoing list, the send pass that carries its packets into the
// receive queues of their targets, and the backlogs of packets that wait for room there.
#include <cstring>

#include "channel/channel.h"
#include "endpoint/ipc_endpoint.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

namespace {

// Packets to one target pushed under one hold of its queue mutex, so that a burst costs one
// probe and one lock, while the receiver is never kept from its ring for long.
constexpr size_t kRunLimit = 256;

// A backlog that made no progress asks whether its target still lives this often.
constexpr uint32_t kBacklogProbeMs = 20;

bool SameTarget(const SharePacket& a, const SharePacket& b) {
    return std::memcmp(a.targetName, b.targetName, VEKIPC_MAX_NAME) == 0;
}

// A name field as a NUL-terminated string of at most 32 characters.
struct PeerName {
    explicit PeerName(const char (&field)[VEKIPC_MAX_NAME]) {
        std::memcpy(text, field, VEKIPC_MAX_NAME);
        text[VEKIPC_MAX_NAME] = '\0';
    }
    std::string_view View() const { return std::string_view(text, std::strlen(text)); }
    char text[VEKIPC_MAX_NAME + 1];
};

// Pushes one packet without waking the reader, which the caller does once for its run; a
// header that contradicts itself never frees room, so it is repaired (the ring emptied) and the
// push tried once more. The caller holds the queue's mutex.
bool PushRepairing(SharePacketQueue& queue, const SharePacket& packet) {
    if (queue.PushUnannounced(packet) != 0) return true;
    if (!queue.IsDamaged()) return false;
    queue.Reset();
    return queue.PushUnannounced(packet) != 0;
}

}  // namespace

bool IPCEndpoint::EnqueuePacket(SharePacket* packet) {
    // Only the packet that finds the list empty wakes the send thread: the pass that takes it
    // has not run yet, so it takes every packet appended behind it too, and a flow of sends
    // does not touch the semaphore once per packet. At the maximum the release fails; the pass
    // takes every packet on the list anyway.
    if (outgoing_.Append(packet)) sendSemaphore_.Release();
    return true;
}

void IPCEndpoint::ClearOutgoing() { outgoing_.ReleaseAll(); }

void IPCEndpoint::SendPass() {
    outgoing_.TakeAll(sendBatch_);
    for (size_t first = 0; first < sendBatch_.size();) first = SendRun(sendBatch_, first);
    sendBatch_.clear();
    // While packets keep coming the wait never times out: give held packets their turn here.
    RetryBacklogs();
}

void IPCEndpoint::DrainOutgoing(uint32_t timeoutMs) {
    uint32_t start = kernel::TickCount();
    for (;;) {
        SendPass();
        if (outgoing_.Empty() && !HasBacklog()) return;
        if (kernel::TickCount() - start >= timeoutMs) return;
        // Held packets wait for room: look again after a moment, or at once for a new send.
        sendSemaphore_.Wait(1);
    }
}

size_t IPCEndpoint::SendRun(const Packets& packets, size_t first) {
    const SharePacket& lead = *packets[first];
    size_t end = first + 1;
    while (end < packets.size() && end - first < kRunLimit && SameTarget(*packets[end], lead)) ++end;
    PeerName target(lead.targetName);
    size_t sent = first;  // packets [first, sent) are released after the lock, the rest were kept
    {
        kernel::CriticalSectionLock peers(peerTableLock_);
        auto found = peers_.find(target.View());
        bool told = false;
        if (found != peers_.end() && !found->second.liveness.IsAlive()) {
            // The life of the peer we talked with has ended, whether or not the name runs again:
            // every channel that talked with it is told once, the run's among them. The run then
            // goes to whoever runs under the name now.
            AddChannels(found->second, packets, first, end);
            DropPeer(found);
            found = peers_.end();
            told = true;
        }
        PeerEntry* entry = found != peers_.end() ? &found->second : nullptr;
        if (entry == nullptr || entry->queue == nullptr) {
            if (entry == nullptr) entry = &peers_.try_emplace(std::string(target.View())).first->second;
            // Asked at every run from now on: a watch that answers from memory. An entry that
            // the receive pass made watches by name, and was just seen alive.
            bool alive = entry->liveness.KeepsDescriptor() || entry->liveness.Watch(target.text, true);
            SharePacketQueue* queue = alive ? OpenPeerQueue(target.View()) : nullptr;
            if (queue == nullptr) {
                // Not running, or running without a queue we can open yet (starting up): the
                // packets are given up, and their channels told, with the entry's.
                if (!told) AddChannels(*entry, packets, first, end);
                DropPeer(peers_.find(target.View()));
                entry = nullptr;
                sent = end;
            } else {
                entry->queue = queue;
            }
        }
        if (entry != nullptr) {
            AddChannels(*entry, packets, first, end);
            sent = PushOrHold(*entry, packets, first, end);
        }
    }
    for (size_t i = first; i < sent; ++i) ReleaseSharePacket(packets[i]);
    return end;
}

void IPCEndpoint::AddChannels(PeerEntry& entry, const Packets& packets, size_t first, size_t end) {
    uint16_t lastId = 0;
    for (size_t i = first; i < end; ++i) {
        if (packets[i]->channelId != lastId) entry.channels.insert(packets[i]->channelId);
        lastId = packets[i]->channelId;
    }
}

size_t IPCEndpoint::PushOrHold(PeerEntry& entry, const Packets& packets, size_t first, size_t end) {
    size_t next = first;
    if (entry.backlog.empty()) {
        entry.queue->Lock();
        while (next < end && PushRepairing(*entry.queue, *packets[next])) ++next;
        if (next != end) entry.entriesWhenFull = entry.queue->EntryCount();
        entry.queue->Unlock();
        if (next != first) entry.queue->WakeReader();
        if (next == end) return end;
        entry.backlogProbeTick = kernel::TickCount();
    }
    // Behind packets already waiting, so that the target receives them in the order sent.
    entry.backlog.insert(entry.backlog.end(), packets.begin() + static_cast<std::ptrdiff_t>(next),
                         packets.begin() + static_cast<std::ptrdiff_t>(end));
    if (next == first) FlushBacklog(entry);
    return next;
}

bool IPCEndpoint::FlushBacklog(PeerEntry& entry) {
    VEKIPC_ASSERT_HELD(peerTableLock_);
    size_t pushed = 0;
    entry.queue->Lock();
    while (pushed < entry.backlog.size() && PushRepairing(*entry.queue, *entry.backlog[pushed])) ++pushed;
    if (pushed != entry.backlog.size()) entry.entriesWhenFull = entry.queue->EntryCount();
    entry.queue->Unlock();
    if (pushed != 0) entry.queue->WakeReader();
    auto sent = entry.backlog.begin() + static_cast<std::ptrdiff_t>(pushed);
    for (auto packet = entry.backlog.begin(); packet != sent; ++packet) ReleaseSharePacket(*packet);
    entry.backlog.erase(entry.backlog.begin(), sent);
    return pushed != 0;
}

bool IPCEndpoint::BacklogMayMove() {
    kernel::CriticalSectionLock peers(peerTableLock_);
    uint32_t now = kernel::TickCount();
    for (const auto& peer : peers_) {
        const PeerEntry& entry = peer.second;
        if (entry.backlog.empty()) continue;
        // Read without the queue's mutex: only a hint, the retry pushes under the mutex.
        if (entry.queue->EntryCount() < entry.entriesWhenFull || now - entry.backlogProbeTick >= kBacklogProbeMs)
            return true;
    }
    return false;
}

bool IPCEndpoint::HasBacklog() {
    kernel::CriticalSectionLock peers(peerTableLock_);
    for (const auto& peer : peers_)
        if (!peer.second.backlog.empty()) return true;
    return false;
}

bool IPCEndpoint::RetryBacklogs() {
    bool progress = false;
    {
        kernel::CriticalSectionLock peers(peerTableLock_);
        uint32_t now = kernel::TickCount();
        for (auto peer = peers_.begin(); peer != peers_.end();) {
            PeerEntry& entry = peer->second;
            bool waiting = !entry.backlog.empty();
            if (waiting && FlushBacklog(entry)) {
                entry.backlogProbeTick = now;  // it drains: it lives
                progress = true;
            }
            if (!waiting || entry.backlog.empty() || now - entry.backlogProbeTick < kBacklogProbeMs) {
                ++peer;
                continue;
            }
            entry.backlogProbeTick = now;
            if (entry.liveness.IsAlive()) {
                ++peer;
                continue;
            }
            // Its ring will never drain: the held packets are given up.
            peer = DropPeer(peer);
        }
    }
    return progress;
}

PeerTable::iterator IPCEndpoint::DropPeer(PeerTable::iterator peer) {
    VEKIPC_ASSERT_HELD(peerTableLock_);
    std::string name = peer->first;
    std::set<uint16_t> channelIds = std::move(peer->second.channels);
    for (SharePacket* held : peer->second.backlog) channelIds.insert(held->channelId);
    // Closes its queue and gives up packets held for it.
    auto next = peers_.erase(peer);
    // Inside the peer-table lock, so that no other path finds the peer gone before its channels
    // are told; the channel-table lock nests inside it.
    NotifyChannels(name, channelIds);
    return next;
}

void IPCEndpoint::NotifyChannels(std::string_view peerName, const std::set<uint16_t>& channelIds) {
    kernel::CriticalSectionLock table(channelTableLock_);
    for (uint16_t id : channelIds)
        if (Channel* channel = FindChannel(id)) PostDisconnectNotice(channel, peerName, id);
}

void IPCEndpoint::PostDisconnectNotice(Channel* channel, std::string_view peerName, uint16_t channelId) {
    VEKIPC_ASSERT_HELD(channelTableLock_);
    DisconnectNotice notice{};
    // The strncpy rule: NUL-padded, no NUL for a name of 32 characters.
    std::memcpy(notice.peerName, peerName.data(), peerName.size() < VEKIPC_MAX_NAME ? peerName.size() : VEKIPC_MAX_NAME);
    notice.channelId = channelId;
    // A request waiting on the peer ends with the notice, unless the name runs again already: the
    // notice then tells of an earlier life, and the request goes, or went, to the new one.
    bool endsRequests = false;
    if (channel->WaitsOn(notice.peerName)) {
        std::string name(peerName.substr(0, VEKIPC_MAX_NAME));
        endsRequests = !IsEndpointAlive(name.c_str());
    }
    channel->AppendDisconnect(notice, endsRequests);
}
