#include "stand_in.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "frame.h"
#include "vekIPC.h"

namespace vekipc::bridge {

namespace {

// Requests this stand-in sent for its remote: its own sequence number → the remote requester's,
// so that the local answer goes back under the number the requester waits for. Requests that
// are never answered would grow it without end, so the oldest go past a bound.
class RequestNumbers {
public:
    void Remember(uint32_t own, uint32_t remote) {
        numbers_[own] = remote;
        order_.push_back(own);
        while (numbers_.size() > kKept || order_.size() > 2 * kKept) {
            numbers_.erase(order_.front());
            order_.pop_front();
        }
    }
    bool Take(uint32_t own, uint32_t* remote) {
        auto found = numbers_.find(own);
        if (found == numbers_.end()) return false;
        *remote = found->second;
        numbers_.erase(found);
        return true;
    }
    std::mutex lock;  // held across a request's send and Remember, so its answer finds it

private:
    static constexpr size_t kKept = 1 << 17;
    std::unordered_map<uint32_t, uint32_t> numbers_;
    std::deque<uint32_t> order_;
};

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

std::string NameField(const char* field) {
    size_t length = 0;
    while (length < kMaxEndpointName && field[length] != '\0') ++length;
    return std::string(field, length);
}

// packets: how many the target refused; 0 for a notice of it.
void AppendRefused(std::string& out, const std::string& target, uint64_t packets) {
    if (!IsCarriedName(target)) return;  // never a target from the network
    Record record;
    record.kind = RecordKind::Refused;
    record.target = target;
    record.pairSequence = packets;
    AppendLinkRecord(out, record);
}

// The way in: what local hosts send this endpoint, to the bridge. The socket write blocks while
// the bridge has no credit for it, and then the ring fills and the senders hold their packets,
// as they would for a local endpoint that reads slowly.
void ForwardLocalPackets(Channel* const* channels, RequestNumbers* numbers) {
    constexpr size_t kBatchBytes = 256 * 1024;
    // A flood of plain packets (the last write a moment ago) waits up to a millisecond once for
    // more before it goes, so that the bridges carry it in fewer, larger bundles, as NATS's own
    // client buffers its publishes; a request, an answer or a refusal goes at once.
    constexpr size_t kFloodBatchBytes = 64 * 1024;
    constexpr auto kFloodGap = std::chrono::milliseconds(1);
    auto lastWrite = std::chrono::steady_clock::time_point{};
    bool conversation = false, lingered = false;
    std::string out;
    // Channels whose list a batch left unfinished: the library delivers on while the list is
    // taken, so a flood would never end one drain. They are taken first after the write, since
    // no new event need announce what is already on a list.
    std::deque<int> unfinished;
    for (;;) {
        int index = -1;
        int event = VEKIPC_EVENT_RECEIVE;
        if (!unfinished.empty() && out.empty()) {
            index = unfinished.front();
            unfinished.pop_front();
        } else {
            unsigned int timeout = out.empty() ? VEKIPC_INFINITE : lingered ? 1 : 0;
            event = ChannelWaitForAny(channels, kMaxChannel, timeout, &index);
        }
        if (event == VEKIPC_EVENT_RECEIVE) {
            while (out.size() < kBatchBytes) {
                SharePacket* packet = ChannelGetRecvPacket(channels[index]);
                if (packet == nullptr) break;
                Record record;
                record.kind = RecordKind::Packet;
                record.source = NameField(packet->senderName);
                record.target = "-";  // the stand-in's remote; the bridge knows it
                record.channel = packet->channelId;
                record.type = packet->type;
                record.sequence = packet->sequence;
                record.pairSequence = 1;
                if (packet->payload != nullptr)
                    record.payload.assign(static_cast<char*>(packet->payload), packet->payloadLength);
                bool keep = record.type <= static_cast<uint32_t>(PacketKind::Response);
                if (record.type == static_cast<uint32_t>(PacketKind::Response)) {
                    std::lock_guard<std::mutex> hold(numbers->lock);
                    keep = numbers->Take(record.sequence, &record.sequence);
                }
                if (keep) AppendLinkRecord(out, record);
                conversation = conversation || (keep && record.type != static_cast<uint32_t>(PacketKind::Send));
                DestroySharePacket(packet);
            }
            if (out.size() >= kBatchBytes && std::find(unfinished.begin(), unfinished.end(), index) == unfinished.end())
                unfinished.push_back(index);
            if (out.size() < kBatchBytes) continue;
        } else if (event == VEKIPC_EVENT_DISCONNECT) {
            // A local peer that ended, or refused what this stand-in handed it (not running, the
            // channel not open): the remote sender must hear of it as it would here.
            DisconnectNotice notice;
            while (ChannelGetDisconnect(channels[index], &notice)) AppendRefused(out, NameField(notice.peerName), 0);
            conversation = true;
        } else if (event != VEKIPC_EVENT_TIMEOUT) {
            return;  // closed: the stand-in ends
        }
        auto now = std::chrono::steady_clock::now();
        if (event == VEKIPC_EVENT_TIMEOUT && !lingered && !conversation && out.size() < kFloodBatchBytes &&
            now - lastWrite < kFloodGap) {
            lingered = true;
            continue;
        }
        if (!out.empty() && !WriteAll(kStandInDataFd, out)) return;
        if (!out.empty()) lastWrite = std::chrono::steady_clock::now();
        out.clear();
        conversation = lingered = false;
    }
}

// Sends one packet that the bridge brought; a target whose backlog is at its bound is tried
// again until it takes the packet, which holds every later one back in order. False when the
// target refused it (it does not run, or has not opened the channel).
bool SendToLocal(Channel* channel, const Record& record, RequestNumbers* numbers) {
    const void* data = record.payload.empty() ? nullptr : record.payload.data();
    int length = static_cast<int>(record.payload.size());
    for (;;) {
        errno = 0;
        int sent = 0;
        switch (static_cast<PacketKind>(record.type)) {
            case PacketKind::Send:
                sent = ChannelSend(channel, record.target.c_str(), data, length);
                break;
            case PacketKind::Request: {
                std::lock_guard<std::mutex> hold(numbers->lock);
                sent = ChannelSendRequest(channel, record.target.c_str(), data, length);
                if (sent > 0) numbers->Remember(static_cast<uint32_t>(sent), record.sequence);
                break;
            }
            case PacketKind::Response:
                sent = ChannelSendResponse(channel, record.target.c_str(), data, length,
                                           static_cast<int>(record.sequence));
                if (sent == 0 && errno == 0) sent = 1;  // an answer to number 0 goes out as 0
                break;
        }
        if (sent != 0) return true;
        if (errno != EAGAIN) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// What was handed on and not yet told to the bridge, which gives the senders' credit back from
// it. It is told once it is a good part of the credit, and after a short quiet: a word per
// packet would wake the bridge, and then the far one with an acknowledgement, for each packet
// of a conversation, where the credit (16,384 packets, 4 MiB a pair) does not need it.
class DeliveryReport {
public:
    static constexpr int kQuietMs = 20;
    void Add(const std::string& target, uint64_t through, size_t bytes) {
        delivered_[target] = through;
        ++packets_;
        bytes_ += bytes;
    }
    bool Pending() const { return !delivered_.empty(); }
    bool Due() const { return packets_ >= 1024 || bytes_ >= 512 * 1024; }
    void AppendTo(std::string& out) {
        for (const auto& [target, through] : delivered_) {
            Record record;
            record.kind = RecordKind::Delivered;
            record.target = target;
            record.pairSequence = through;
            AppendLinkRecord(out, record);
        }
        delivered_.clear();
        packets_ = bytes_ = 0;
    }

private:
    std::map<std::string, uint64_t> delivered_;
    size_t packets_ = 0, bytes_ = 0;
};

// Waits until the data socket has bytes; false when the quiet before a pending report passed.
bool AwaitData(const DeliveryReport& report) {
    if (!report.Pending()) return true;
    pollfd data{kStandInDataFd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&data, 1, DeliveryReport::kQuietMs);
    } while (ready < 0 && errno == EINTR);
    return ready != 0;
}

// The way out: what the bridge brings, to local hosts, then what was handed on, to the bridge.
// A refusal is told at once: a sender on the far side waits for it.
void DeliverFromBridge(Channel* const* channels, RequestNumbers* numbers) {
    std::string buffer;
    size_t start = 0;
    char chunk[256 * 1024];
    DeliveryReport report;
    for (;;) {
        std::string words;
        if (!AwaitData(report)) {
            report.AppendTo(words);
            if (!WriteAll(kStandInControlFd, words)) return;
            continue;
        }
        ssize_t got = read(kStandInDataFd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        buffer.append(chunk, static_cast<size_t>(got));
        std::map<std::string, uint64_t> refused;
        for (;;) {
            const uint8_t* at = reinterpret_cast<const uint8_t*>(buffer.data()) + start;
            long size = LinkRecordSize(at, buffer.size() - start);
            if (size < 0) return;
            if (size == 0) break;
            Record record;
            if (!ParseRecord(at + 4, static_cast<size_t>(size) - 4, &record)) return;
            start += static_cast<size_t>(size);
            if (record.kind != RecordKind::Packet) continue;
            if (!SendToLocal(channels[record.channel - 1], record, numbers)) ++refused[record.target];
            report.Add(record.target, record.pairSequence, record.payload.size());
        }
        buffer.erase(0, start);
        start = 0;
        if (report.Due() || !refused.empty()) report.AppendTo(words);
        for (const auto& [target, packets] : refused) AppendRefused(words, target, packets);
        if (!words.empty() && !WriteAll(kStandInControlFd, words)) return;
    }
}

}  // namespace

int RunStandIn(const std::string& name, int parentPid) {
    // A bridge killed outright takes its stand-ins with it, and so their names.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parentPid) return 1;
    signal(SIGPIPE, SIG_IGN);
    // The name of a stand-in that just ended may still be free only in a moment.
    bool started = false;
    for (int attempt = 0; attempt < 100 && !started; ++attempt) {
        started = IPCStartup(name.c_str());
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (!started) return 2;
    Channel* channels[kMaxChannel];
    for (uint16_t id = 1; id <= kMaxChannel; ++id) {
        channels[id - 1] = ChannelCreate(id);
        if (channels[id - 1] == nullptr) return 3;
    }
    // The marker comes last: a host that waits for it knows that all 64 channels are open, where
    // the liveness mutex alone comes a moment before them (and a packet meanwhile finds no channel).
    std::string endpoint, bridge;
    if (!SplitStandInName(name, &endpoint, &bridge)) return 2;
    std::string marking = endpoint + "\n" + bridge + "\n";
    ShareMemory* marker =
        ShareMemoryCreate((name + kStandInMarkerSuffix).c_str(), static_cast<uint32_t>(marking.size()));
    if (marker != nullptr) std::memcpy(ShareMemoryGetData(marker), marking.data(), marking.size());
    RequestNumbers numbers;
    std::thread inbound([&] { ForwardLocalPackets(channels, &numbers); });
    DeliverFromBridge(channels, &numbers);
    // The bridge is gone: local peers learn it from this endpoint's end.
    for (Channel* channel : channels) ChannelClose(channel);
    inbound.join();
    for (Channel* channel : channels) ChannelDestroy(channel);
    IPCCleanup();
    if (marker != nullptr) ShareMemoryDestroy(marker);
    return 0;
}

}  // namespace vekipc::bridge
