#include "stand_in.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "frame.h"
#include "nats_options.h"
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

void AppendReport(std::string& out, RecordKind kind, const std::string& sender, uint64_t number) {
    Record record;
    record.kind = kind;
    record.target = sender;
    record.pairSequence = number;
    AppendLinkRecord(out, record);
}

// What this stand-in publishes to its remote's bridge itself, on a NATS connection of its own:
// the packets of local senders, numbered per sender (each pair of sender and this remote passes
// only here, and NATS keeps one connection's order), with the credit per pair, and the Syncs
// that tell each pair's last number. The bridge hands on what the far side says of the pairs
// (acknowledgements, a new start, a sender that ended) through the socket; the reconnect
// callback of the client's thread sends the Syncs at once. The lock guards the pairs.
//
// A bundle of a conversation (a request, an answer, a refusal) is published at once by the
// thread that took it off the ring; a flood's bundles go to a publishing thread of their own, so
// that the ring is drained on while the socket to the server is written, and a conversation
// that comes behind a flood goes in the same line, after it.
class Outbound {
public:
    static constexpr uint64_t kCreditBytes = 4 << 20;  // per pair: bytes sent and not yet handed on there
    static constexpr uint64_t kCreditPackets = 16384;
    static constexpr uint64_t kSyncMs = 500;

    Outbound(const Options& options, uint64_t instance, std::string endpoint, std::string bridge)
        : options_(options), endpoint_(std::move(endpoint)), subject_("vekipc.bridge." + bridge) {
        AppendBundleHeader(header_, {options.name, instance});
    }
    ~Outbound() {
        {
            std::lock_guard<std::mutex> hold(queueLock_);
            stopping_ = true;
            queueWork_.notify_all();
        }
        if (publisher_.joinable()) publisher_.join();
        if (connection_ != nullptr) {
            natsConnection_Close(connection_);
            natsConnection_Destroy(connection_);
        }
        if (natsOptions_ != nullptr) natsOptions_Destroy(natsOptions_);
        // The client's threads may still hold a callback for this object: they end first.
        nats_CloseAndWait(2000);
    }

    bool Connect() {
        if (natsOptions_Create(&natsOptions_) != NATS_OK) return false;
        natsStatus status = ApplyNatsOptions(natsOptions_, options_);
        if (status == NATS_OK) status = natsOptions_SetReconnectedCB(natsOptions_, OnReconnected, this);
        // Not blocking the start on a server: the first connect goes on as reconnects do, and
        // what is published meanwhile waits in the client's buffer.
        if (status == NATS_OK) status = natsOptions_SetRetryOnFailedConnect(natsOptions_, true, OnReconnected, this);
        if (status == NATS_OK) status = natsConnection_Connect(&connection_, natsOptions_);
        if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) return false;
        publisher_ = std::thread([this] { PublishQueued(); });
        return true;
    }

    // A packet of sender into the bundle, numbered in its pair; dropped (and counted for the
    // bridge) when the sender's name cannot be carried. A new sender is told to the bridge in
    // words, which go before the bundle, so that the bridge knows it before any answer can come.
    void Add(Record& record, const void* payload, uint32_t length, std::string& words) {
        std::lock_guard<std::mutex> hold(lock_);
        Pair& pair = pairs_[record.source];
        if (!pair.carried) {
            pair.carried = !StandInName(record.source, options_.name).empty();
            if (!pair.carried) {
                pairs_.erase(record.source);
                AppendReport(words, RecordKind::Uncarried, record.source, 1);
                return;
            }
        }
        if (!pair.told) {
            pair.told = true;
            AppendReport(words, RecordKind::Talked, record.source, 1);
        } else {
            ++untold_;
        }
        if (pair.generation == 0) pair.generation = ++generations_;
        record.target = endpoint_;
        record.pairSequence = pair.next++;
        pair.pendingLast = record.pairSequence;
        uint64_t bytes = length + 80;
        pair.unacked.emplace_back(record.pairSequence, bytes);
        pair.unackedBytes += bytes;
        if (bundle_.empty()) bundle_ = header_;
        AppendPacketRecord(bundle_, record, payload, length);
    }
    size_t Pending() const { return bundle_.size(); }

    // Publishes the bundle, at once or behind the flood; then, while a pair is past its
    // credit, waits for acknowledgements (the ring fills meanwhile, and the senders are held
    // back). False once closed.
    bool Flush(bool atOnce) {
        Bundle bundle;
        {
            std::lock_guard<std::mutex> hold(lock_);
            bundle.bytes.swap(bundle_);
            for (auto& [sender, pair] : pairs_) {
                if (pair.pendingLast != 0) bundle.lasts.push_back({sender, pair.generation, pair.pendingLast});
                pair.pendingLast = 0;
            }
        }
        if (!bundle.bytes.empty()) Send(std::move(bundle), atOnce);
        std::unique_lock<std::mutex> hold(lock_);
        // A pair held back may be so because its last packets were lost: it still tells its
        // last number now and then, so that the far side finds the gap.
        while (!closed_ && OverCredit()) {
            credit_.wait_for(hold, std::chrono::milliseconds(100));
            if (SyncDueLocked()) SyncsLocked(false, nullptr);
        }
        return !closed_;
    }

    // Every pair whose last number changed (all: every pair), and the counts the bridge reports.
    void SendSyncs(bool all, std::string* words) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!closed_) SyncsLocked(all, words);
    }
    bool SyncDue() {
        std::lock_guard<std::mutex> hold(lock_);
        return SyncDueLocked();
    }

    // What the bridge says of a pair: the far side holds its packets through a number, or the
    // pair starts again at 1 (a break, or its sender ended).
    void Acknowledged(const std::string& sender, uint64_t through) {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = pairs_.find(sender);
        if (found == pairs_.end()) return;
        Pair& pair = found->second;
        while (!pair.unacked.empty() && pair.unacked.front().first <= through) {
            pair.unackedBytes -= pair.unacked.front().second;
            pair.unacked.pop_front();
        }
        credit_.notify_all();
    }
    void StartAgain(const std::string& sender) {
        std::lock_guard<std::mutex> hold(lock_);
        pairs_.erase(sender);
        credit_.notify_all();
    }
    // The packets published since the bridge was last told, when words go to it anyway.
    void AppendCounts(std::string& words) {
        std::lock_guard<std::mutex> hold(lock_);
        CountsLocked(words);
    }
    void Close() {
        std::lock_guard<std::mutex> hold(lock_);
        closed_ = true;
        credit_.notify_all();
    }

private:
    struct Last {
        std::string sender;
        uint64_t generation, number;
    };
    struct Bundle {
        std::string bytes;
        std::vector<Last> lasts;  // the last number of each pair in it
    };
    static constexpr size_t kQueuedBytes = 1 << 20;  // a flood's bundles waiting to be published

    void Send(Bundle bundle, bool atOnce) {
        std::unique_lock<std::mutex> hold(queueLock_);
        queueSpace_.wait(hold, [&] { return stopping_ || queuedBytes_ < kQueuedBytes; });
        if (atOnce && queue_.empty() && !busy_) {
            // The line is empty and only this thread adds to it: nobody waits for the end.
            busy_ = true;
            hold.unlock();
            Publish(bundle.bytes);
            Published(bundle);
            hold.lock();
            busy_ = false;
            return;
        }
        queuedBytes_ += bundle.bytes.size();
        queue_.push_back(std::move(bundle));
        queueWork_.notify_one();
    }
    // The flood's line, in order; what is left in it at the end still goes.
    void PublishQueued() {
        std::unique_lock<std::mutex> hold(queueLock_);
        for (;;) {
            queueWork_.wait(hold, [&] { return (stopping_ || !queue_.empty()) && !busy_; });
            if (queue_.empty()) return;
            Bundle bundle = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            hold.unlock();
            Publish(bundle.bytes);
            Published(bundle);
            hold.lock();
            busy_ = false;
            queuedBytes_ -= bundle.bytes.size();
            queueSpace_.notify_all();
        }
    }
    // What a Sync may now tell; a pair that started again since is another pair.
    void Published(const Bundle& bundle) {
        std::lock_guard<std::mutex> hold(lock_);
        for (const Last& last : bundle.lasts) {
            auto found = pairs_.find(last.sender);
            if (found != pairs_.end() && found->second.generation == last.generation)
                found->second.published = std::max(found->second.published, last.number);
        }
    }

    struct Pair {
        bool carried = false, told = false;
        uint64_t generation = 0;  // tells a pair from the one of the same sender before a new start
        uint64_t next = 1;
        uint64_t pendingLast = 0;                           // the last number in the bundle not yet published
        uint64_t published = 0;                             // the last number published, which a Sync may tell
        uint64_t synced = 0;                                // the last number a Sync told
        std::deque<std::pair<uint64_t, uint64_t>> unacked;  // number, bytes
        uint64_t unackedBytes = 0;
    };

    static void OnReconnected(natsConnection*, void* closure) {
        // What was on the wire while the connection changed may be lost: every pair tells its
        // last number at once, and the far side turns a shortfall into notices.
        static_cast<Outbound*>(closure)->SendSyncs(true, nullptr);
    }
    void SyncsLocked(bool all, std::string* words) {
        if (words != nullptr) CountsLocked(*words);
        std::string syncs = header_;
        for (auto& [sender, pair] : pairs_) {
            if (words != nullptr) AppendReport(*words, RecordKind::Held, sender, pair.unacked.size());
            if (pair.published == 0 || (!all && pair.published == pair.synced)) continue;
            pair.synced = pair.published;
            Record sync;
            sync.kind = RecordKind::Sync;
            sync.source = sender;
            sync.target = endpoint_;
            sync.pairSequence = pair.published;
            AppendRecord(syncs, sync);
        }
        if (syncs.size() > header_.size()) Publish(syncs);
        lastSync_ = std::chrono::steady_clock::now();
    }

    void CountsLocked(std::string& words) {
        if (untold_ != 0) AppendReport(words, RecordKind::Forwarded, endpoint_, untold_);
        untold_ = 0;
    }
    bool SyncDueLocked() const {
        return std::chrono::steady_clock::now() - lastSync_ >= std::chrono::milliseconds(kSyncMs);
    }
    bool OverCredit() const {
        for (const auto& [sender, pair] : pairs_)
            if (pair.unacked.size() >= kCreditPackets || pair.unackedBytes >= kCreditBytes) return true;
        return false;
    }
    // A Sync tells only what was published before it, so it never goes before its packets.
    void Publish(const std::string& bytes) {
        // A failure leaves a gap that the pairs' next numbers or Syncs show the far side.
        if (connection_ != nullptr)
            natsConnection_Publish(connection_, subject_.c_str(), bytes.data(), static_cast<int>(bytes.size()));
    }

    const Options& options_;
    const std::string endpoint_, subject_;
    std::string header_, bundle_;
    natsOptions* natsOptions_ = nullptr;
    natsConnection* connection_ = nullptr;
    std::mutex lock_;
    std::condition_variable credit_;
    std::map<std::string, Pair> pairs_;
    uint64_t generations_ = 0;
    uint64_t untold_ = 0;  // packets published and not yet counted to the bridge
    bool closed_ = false;
    std::mutex queueLock_;  // guards the flood's line
    std::condition_variable queueWork_, queueSpace_;
    std::deque<Bundle> queue_;
    size_t queuedBytes_ = 0;
    bool busy_ = false;  // a bundle is being published
    bool stopping_ = false;
    std::thread publisher_;
    std::chrono::steady_clock::time_point lastSync_ = std::chrono::steady_clock::now();
};

// The way in: what local hosts send this endpoint, published to its bridge from this thread.
// While a pair is past its credit the thread waits, and then the ring fills and the senders hold
// their packets, as they would for a local endpoint that reads slowly. What the bridge must know
// (a new sender, a refusal, the counts) goes on the socket before the bundle is published.
void ForwardLocalPackets(Channel* const* channels, RequestNumbers* numbers, Outbound* outbound) {
    constexpr size_t kBatchBytes = 256 * 1024;
    // A flood of plain packets (the last publish a moment ago) waits up to a millisecond once for
    // more before it goes, so that it is carried in fewer, larger bundles, as NATS's own client
    // buffers its publishes; a request, an answer or a refusal goes at once.
    constexpr size_t kFloodBatchBytes = 64 * 1024;
    constexpr auto kFloodGap = std::chrono::milliseconds(1);
    auto lastPublish = std::chrono::steady_clock::time_point{};
    bool conversation = false, lingered = false;
    std::string words;
    // Channels whose list a batch left unfinished: the library delivers on while the list is
    // taken, so a flood would never end one drain. They are taken first after the publish, since
    // no new event need announce what is already on a list.
    std::deque<int> unfinished;
    for (;;) {
        int index = -1;
        int event = VEKIPC_EVENT_RECEIVE;
        bool pending = outbound->Pending() != 0 || !words.empty();
        if (!unfinished.empty() && !pending) {
            index = unfinished.front();
            unfinished.pop_front();
        } else {
            // Idle, it still wakes for the pairs' Syncs.
            unsigned int timeout = !pending ? static_cast<unsigned int>(Outbound::kSyncMs) : lingered ? 1 : 0;
            event = ChannelWaitForAny(channels, kMaxChannel, timeout, &index);
        }
        if (event == VEKIPC_EVENT_RECEIVE) {
            while (outbound->Pending() < kBatchBytes) {
                SharePacket* packet = ChannelGetRecvPacket(channels[index]);
                if (packet == nullptr) break;
                Record record;
                record.kind = RecordKind::Packet;
                record.source = NameField(packet->senderName);
                record.channel = packet->channelId;
                record.type = packet->type;
                record.sequence = packet->sequence;
                uint32_t length = packet->payload != nullptr ? packet->payloadLength : 0;
                bool keep = record.type <= static_cast<uint32_t>(PacketKind::Response);
                if (record.type == static_cast<uint32_t>(PacketKind::Response)) {
                    std::lock_guard<std::mutex> hold(numbers->lock);
                    keep = numbers->Take(record.sequence, &record.sequence);
                }
                if (keep) outbound->Add(record, packet->payload, length, words);
                conversation = conversation || (keep && record.type != static_cast<uint32_t>(PacketKind::Send));
                DestroySharePacket(packet);
            }
            bool full = outbound->Pending() >= kBatchBytes;
            if (full && std::find(unfinished.begin(), unfinished.end(), index) == unfinished.end())
                unfinished.push_back(index);
            if (!full) continue;
        } else if (event == VEKIPC_EVENT_DISCONNECT) {
            // A local peer that ended, or refused what this stand-in handed it (not running, the
            // channel not open): the remote sender must hear of it as it would here.
            DisconnectNotice notice;
            while (ChannelGetDisconnect(channels[index], &notice)) AppendRefused(words, NameField(notice.peerName), 0);
            conversation = true;
        } else if (event != VEKIPC_EVENT_TIMEOUT) {
            return;  // closed: the stand-in ends
        }
        auto now = std::chrono::steady_clock::now();
        if (event == VEKIPC_EVENT_TIMEOUT && !lingered && !conversation && outbound->Pending() != 0 &&
            outbound->Pending() < kFloodBatchBytes && now - lastPublish < kFloodGap) {
            lingered = true;
            continue;
        }
        if (outbound->SyncDue()) outbound->SendSyncs(false, &words);
        if (!words.empty()) outbound->AppendCounts(words);
        if (!words.empty() && !WriteAll(kStandInDataFd, words)) return;
        words.clear();
        bool publishing = outbound->Pending() != 0;
        if (!outbound->Flush(conversation)) return;
        if (publishing) lastPublish = std::chrono::steady_clock::now();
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

// What the bridge says of the pairs this stand-in publishes, on the control socket: the far
// side's acknowledgements, and the pairs that start again. A thread of its own, so that neither
// a delivery into a full ring nor a wait for credit holds them up.
void ReadPairWords(Outbound* outbound) {
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
        ssize_t got = read(kStandInControlFd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        buffer.append(chunk, static_cast<size_t>(got));
        size_t start = 0;
        for (;;) {
            const uint8_t* at = reinterpret_cast<const uint8_t*>(buffer.data()) + start;
            long size = LinkRecordSize(at, buffer.size() - start);
            if (size < 0) return;
            if (size == 0) break;
            Record record;
            if (!ParseRecord(at + 4, static_cast<size_t>(size) - 4, &record)) return;
            start += static_cast<size_t>(size);
            if (record.kind == RecordKind::Ack) outbound->Acknowledged(record.target, record.pairSequence);
            if (record.kind == RecordKind::Reset || record.kind == RecordKind::Gone)
                outbound->StartAgain(record.source);
        }
        buffer.erase(0, start);
    }
}

}  // namespace

int RunStandIn(const std::string& name, int parentPid, uint64_t instance, const Options& options) {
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
    Outbound outbound(options, instance, endpoint, bridge);
    if (!outbound.Connect()) return 4;
    std::thread inbound([&] {
        ForwardLocalPackets(channels, &numbers, &outbound);
        // The last count still reaches the bridge, which reads an ending stand-in to its end.
        std::string words;
        outbound.AppendCounts(words);
        if (!words.empty()) WriteAll(kStandInDataFd, words);
    });
    std::thread words([&] { ReadPairWords(&outbound); });
    DeliverFromBridge(channels, &numbers);
    // The bridge is gone: local peers learn it from this endpoint's end.
    outbound.Close();
    shutdown(kStandInControlFd, SHUT_RD);
    for (Channel* channel : channels) ChannelClose(channel);
    inbound.join();
    words.join();
    for (Channel* channel : channels) ChannelDestroy(channel);
    IPCCleanup();
    if (marker != nullptr) ShareMemoryDestroy(marker);
    return 0;
}

}  // namespace vekipc::bridge
