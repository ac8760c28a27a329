#include "bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "nats_options.h"
#include "stand_in.h"
#include "vekIPC.h"

extern char** environ;

namespace vekipc::bridge {

namespace {

// The bounds this bridge keeps; docs/bridge.md states them.
constexpr uint64_t kHeartbeatMs = 200;
constexpr uint64_t kBridgeLostMs = 1500;     // no heartbeat for this long: its stand-ins go
constexpr uint64_t kLocalWatchMs = 100;      // how often local endpoints are asked whether they run
constexpr uint64_t kStandInEndMs = 2000;     // a stand-in that does not end by itself is killed
constexpr uint64_t kResetAgainMs = 1000;     // a Reset the far side shows no sign of having heard is sent again
constexpr uint64_t kGoneMs = 5000;           // how long the last packets of an ended remote sender are looked for
constexpr size_t kBundleBytes = 512 * 1024;  // a bundle is published once it is this large
const char kEndedStandIns[] = "(stand-ins that went)";

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string DataSubject(const std::string& bridge) { return "vekipc.bridge." + bridge; }
std::string AliveSubject(const std::string& bridge) { return "vekipc.alive." + bridge; }

using PairKey = std::pair<std::string, std::string>;  // (source, target)

// Packets from an endpoint of a remote bridge to a local target.
struct InPair {
    uint64_t expected = 1;  // the number the next packet must carry
    bool awaitingStart = false;
    uint64_t resetAt = 0;  // when this side last told the far side to start the pair again; 0: it did not
};

struct Counts {
    uint64_t forwarded = 0;  // packets from local hosts to the remote endpoint
    uint64_t received = 0;   // packets from the remote endpoint to local hosts
    uint64_t dropped = 0;    // refused by the allow-list or a name, or lost in the network
};

struct RemoteBridge {
    uint64_t instance = 0;
    uint64_t lastHeard = 0;
    bool heard = false;
    std::set<std::string> alive;   // its exported endpoints that run, by its last heartbeat
    std::map<PairKey, InPair> in;  // (remote source, local target)
    // Its endpoints that it said have ended, and when. Their last packets and Syncs come from
    // their stand-ins' connections there and may come after the word: they are dropped, not
    // breaks.
    std::map<std::string, uint64_t> gone;
    std::map<PairKey, uint64_t> acks;
    std::string pending;  // records to publish, behind a bundle header
};

struct StandIn {
    std::string name, endpoint, bridge;
    bool configured = false;
    pid_t pid = -1;
    int data = -1, control = -1;
    std::string inData, inControl, outData, outControl;
    bool ending = false, dataEnded = false, controlEnded = false, reaped = false;
    uint64_t endDeadline = 0;
    std::set<std::string> correspondents;  // local endpoints that sent it packets
    std::map<std::string, uint64_t> held;  // by local sender: published, not yet handed on there
    ~StandIn() {
        if (data >= 0) close(data);
        if (control >= 0) close(control);
    }
};

// What NATS tells from threads of its own (its errors); the bridge's state belongs to its main
// thread, which an eventfd wakes.
struct Inbox {
    std::mutex lock;
    int wake = -1;
    uint64_t slowConsumer = 0;
};

// The NATS connection's socket, read and written by the bridge's own loop rather than by a
// reader thread of the client's: a message then reaches the loop with the socket's wake-up
// alone, where the client's reader would wake a delivery thread, which would wake the loop.
// libnats hands the socket over, and says when it wants it read or written, from whichever
// thread connects, reconnects or publishes; the loop takes a copy of the fields under the lock.
struct NatsSocket {
    std::mutex lock;
    int fd = -1;         // guarded by lock
    bool read = false;   // guarded by lock
    bool write = false;  // guarded by lock
    int wake = -1;       // the loop's eventfd; set before the connection exists
    pthread_t loop{};    // the thread of the loop, which needs no wake-up for its own changes

    void Changed() {
        if (pthread_equal(pthread_self(), loop)) return;
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
};

natsStatus OnAttach(void** userData, void* loop, natsConnection*, natsSock socket) {
    auto* nats = static_cast<NatsSocket*>(loop);
    {
        std::lock_guard<std::mutex> hold(nats->lock);
        nats->fd = socket;
        nats->read = true;
    }
    *userData = nats;
    nats->Changed();
    return NATS_OK;
}

natsStatus OnReadWanted(void* userData, bool add) {
    auto* nats = static_cast<NatsSocket*>(userData);
    {
        std::lock_guard<std::mutex> hold(nats->lock);
        if (nats->read == add) return NATS_OK;
        nats->read = add;
    }
    nats->Changed();
    return NATS_OK;
}

natsStatus OnWriteWanted(void* userData, bool add) {
    auto* nats = static_cast<NatsSocket*>(userData);
    {
        std::lock_guard<std::mutex> hold(nats->lock);
        if (nats->write == add) return NATS_OK;
        nats->write = add;
    }
    nats->Changed();
    return NATS_OK;
}

natsStatus OnDetach(void* userData) {
    auto* nats = static_cast<NatsSocket*>(userData);
    {
        std::lock_guard<std::mutex> hold(nats->lock);
        nats->fd = -1;
        nats->read = nats->write = false;
    }
    nats->Changed();
    return NATS_OK;
}

// The stand-ins tell their pairs' last numbers after their own reconnects; what this
// connection carries (heartbeats, acknowledgements, Resets) is told again by its own rules.
void OnReconnected(natsConnection*, void*) {}

void OnError(natsConnection*, natsSubscription*, natsStatus status, void* closure) {
    auto* inbox = static_cast<Inbox*>(closure);
    std::lock_guard<std::mutex> hold(inbox->lock);
    if (status == NATS_SLOW_CONSUMER) ++inbox->slowConsumer;
}

class Bridge {
public:
    Bridge(const Options& options, const char* program) : options_(options), program_(program) {
        std::random_device random;
        instance_ = (static_cast<uint64_t>(random()) << 32) ^ random() ^ static_cast<uint64_t>(getpid());
        for (const Import& import : options_.imports) bridges_[import.bridge];
    }
    ~Bridge();
    int Run();

private:
    bool Connect();
    void CloseNats();
    void Loop();
    void HandleSignals();
    void HandleNats(short events);
    void HandleBundle(const char* data, size_t size);
    void HandleRemotePacket(const std::string& bridge, RemoteBridge& remote, Record& record);
    void HandleStandInIo(StandIn& standIn, bool control, short events);
    void WriteOut(StandIn& standIn);
    void TellStandIn(StandIn& standIn, const Record& record);
    void HandleReport(StandIn& standIn, const Record& record);
    void HandleDelivered(StandIn& standIn, const Record& record);
    void HandleRefused(StandIn& standIn, const Record& record);
    void Tick();
    void WatchLocal();
    void Heartbeat();
    void Publish();
    void Append(const std::string& bridge, const Record& record);

    StandIn* FindStandIn(const std::string& name);
    StandIn& WantStandIn(const std::string& endpoint, const std::string& bridge, bool configured);
    void StartWaiting();
    void EndStandIn(const std::string& name);
    void ForgetStandIn(const std::string& endpoint, const std::string& bridge);
    void LoseBridge(const std::string& bridge);
    void PairBroken(const std::string& bridge, const std::string& remoteEndpoint, const std::string& local,
                    bool tellRemote);
    void StartPairAgain(const std::string& bridge, const std::string& remoteEndpoint, const std::string& local,
                        bool tellRemote);
    void ResetAgain(const std::string& bridge, const std::string& remoteEndpoint, const std::string& local, InPair& in);
    void Reap();
    void Report();
    void RefuseName(const std::string& name);

    Options options_;
    std::string program_;
    uint64_t instance_ = 0;
    natsConnection* connection_ = nullptr;
    natsOptions* natsOptions_ = nullptr;
    std::vector<natsSubscription*> subscriptions_;
    Inbox inbox_;
    NatsSocket natsSocket_;
    int signals_ = -1;
    bool stopping_ = false;
    std::map<std::string, RemoteBridge> bridges_;
    std::map<std::string, std::unique_ptr<StandIn>> standIns_;  // by name; running or waiting to start
    std::vector<std::unique_ptr<StandIn>> ending_;
    std::map<std::string, bool> exportsAlive_;
    std::map<std::string, std::set<std::string>> talkedTo_;  // local endpoint → bridges it sent to
    std::map<std::string, Counts> counts_;                   // by stand-in name
    std::set<std::string> refused_;
    uint64_t lastWatch_ = 0, lastHeartbeat_ = 0, lastReport_ = 0;
    bool aliveChanged_ = true;
    uint64_t publishFailures_ = 0;
};

Bridge::~Bridge() {
    for (auto& [name, standIn] : standIns_)
        if (standIn->pid > 0) kill(standIn->pid, SIGKILL);
    for (auto& standIn : ending_)
        if (standIn->pid > 0 && !standIn->reaped) kill(standIn->pid, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    for (natsSubscription* subscription : subscriptions_) natsSubscription_Destroy(subscription);
    if (connection_ != nullptr) {
        CloseNats();
        natsConnection_Destroy(connection_);
    }
    if (natsOptions_ != nullptr) natsOptions_Destroy(natsOptions_);
    nats_Close();
    if (inbox_.wake >= 0) close(inbox_.wake);
    if (signals_ >= 0) close(signals_);
}

bool Bridge::Connect() {
    natsOptions* o = nullptr;
    if (natsOptions_Create(&o) != NATS_OK) return false;
    natsOptions_ = o;
    natsStatus status = ApplyNatsOptions(o, options_);
    if (status == NATS_OK) status = natsOptions_SetNoEcho(o, true);
    if (status == NATS_OK)
        status = natsOptions_SetEventLoop(o, &natsSocket_, OnAttach, OnReadWanted, OnWriteWanted, OnDetach);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(o, OnReconnected, &inbox_);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(o, OnError, &inbox_);
    // With a callback the first connect goes on in the background, as reconnects do, and the
    // loop runs meanwhile (its signals included); without one the call would block until a
    // server answers, deaf to SIGTERM.
    if (status == NATS_OK) status = natsOptions_SetRetryOnFailedConnect(o, true, OnReconnected, &inbox_);
    if (status != NATS_OK) {
        std::fprintf(stderr, "vekipc-bridge: NATS options: %s\n", natsStatus_GetText(status));
        return false;
    }
    status = natsConnection_Connect(&connection_, o);
    if (status != NATS_OK && status != NATS_NOT_YET_CONNECTED) {
        std::fprintf(stderr, "vekipc-bridge: cannot connect to NATS: %s\n", natsStatus_GetText(status));
        return false;
    }
    for (const std::string& subject : {DataSubject(options_.name), std::string("vekipc.alive.*")}) {
        natsSubscription* subscription = nullptr;
        // Taken by the loop after each read of the socket (HandleNats), on the loop's thread.
        status = natsConnection_SubscribeSync(&subscription, connection_, subject.c_str());
        if (status != NATS_OK) {
            std::fprintf(stderr, "vekipc-bridge: cannot subscribe: %s\n", natsStatus_GetText(status));
            return false;
        }
        natsSubscription_SetPendingLimits(subscription, 1 << 20, 1 << 30);
        subscriptions_.push_back(subscription);
    }
    return true;
}

// The close waits for the server's answer to its last flush, which only this loop reads off the
// socket: it runs on a thread of its own while this one serves the socket until it is detached.
void Bridge::CloseNats() {
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        natsConnection_Close(connection_);
        closed.store(true);
        natsSocket_.Changed();
    });
    for (uint64_t end = NowMs() + 2000; !closed.load() && NowMs() < end;) {
        pollfd fds[2] = {{inbox_.wake, POLLIN, 0}, {-1, 0, 0}};
        {
            std::lock_guard<std::mutex> hold(natsSocket_.lock);
            fds[1].events = static_cast<short>((natsSocket_.read ? POLLIN : 0) | (natsSocket_.write ? POLLOUT : 0));
            fds[1].fd = fds[1].events != 0 ? natsSocket_.fd : -1;
        }
        poll(fds, 2, 20);
        if (fds[0].revents != 0) {
            uint64_t count = 0;
            (void)!read(inbox_.wake, &count, sizeof count);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) natsConnection_ProcessReadEvent(connection_);
        if ((fds[1].revents & POLLOUT) != 0) natsConnection_ProcessWriteEvent(connection_);
    }
    closer.join();
}

int Bridge::Run() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, signal);
    // Blocked before NATS starts its threads, so that they inherit the mask and the signals come
    // to the loop's signalfd alone.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    inbox_.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    natsSocket_.wake = inbox_.wake;
    natsSocket_.loop = pthread_self();
    if (signals_ < 0 || inbox_.wake < 0 || !Connect()) return 1;
    std::printf("bridge %s: ready\n", options_.name.c_str());
    std::fflush(stdout);
    Loop();
    Report();
    return 0;
}

void Bridge::Loop() {
    std::vector<pollfd> fds;
    std::vector<std::pair<StandIn*, bool>> owners;  // the stand-in, and whether it is its control socket
    while (!stopping_) {
        fds.clear();
        owners.clear();
        fds.push_back({signals_, POLLIN, 0});
        fds.push_back({inbox_.wake, POLLIN, 0});
        {
            std::lock_guard<std::mutex> hold(natsSocket_.lock);
            short events = static_cast<short>((natsSocket_.read ? POLLIN : 0) | (natsSocket_.write ? POLLOUT : 0));
            fds.push_back({events != 0 ? natsSocket_.fd : -1, events, 0});
        }
        constexpr size_t kFirstStandIn = 3;
        auto watch = [&](StandIn* standIn) {
            if (standIn->pid < 0) return;
            short dataEvents = 0;
            if (!standIn->dataEnded) dataEvents |= POLLIN;
            if (!standIn->outData.empty()) dataEvents |= POLLOUT;
            if (standIn->data >= 0 && dataEvents != 0) {
                fds.push_back({standIn->data, dataEvents, 0});
                owners.emplace_back(standIn, false);
            }
            short controlEvents = standIn->controlEnded ? 0 : POLLIN;
            if (!standIn->outControl.empty()) controlEvents |= POLLOUT;
            if (standIn->control >= 0 && controlEvents != 0) {
                fds.push_back({standIn->control, controlEvents, 0});
                owners.emplace_back(standIn, true);
            }
        };
        for (auto& [name, standIn] : standIns_) watch(standIn.get());
        for (auto& standIn : ending_) watch(standIn.get());
        poll(fds.data(), fds.size(), 20);
        if (fds[0].revents != 0) HandleSignals();
        if (fds[1].revents != 0) {
            uint64_t count = 0;
            (void)!read(inbox_.wake, &count, sizeof count);
        }
        HandleNats(fds[2].revents);
        for (size_t i = kFirstStandIn; i < fds.size(); ++i) {
            const auto& [standIn, control] = owners[i - kFirstStandIn];
            if (fds[i].revents != 0) HandleStandInIo(*standIn, control, fds[i].revents);
        }
        Tick();
        Publish();
    }
}

void Bridge::HandleSignals() {
    signalfd_siginfo info;
    while (read(signals_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGUSR1) Report();
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stopping_ = true;
    }
    Reap();
}

void Bridge::Reap() {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto& standIn : ending_)
            if (standIn->pid == pid) standIn->reaped = true;
        for (auto it = standIns_.begin(); it != standIns_.end(); ++it) {
            if (it->second->pid != pid) continue;
            // A stand-in that ended by itself (its name taken, a crash): it goes, and a
            // configured one starts again on a later tick.
            it->second->reaped = true;
            it->second->ending = true;
            ending_.push_back(std::move(it->second));
            standIns_.erase(it);
            break;
        }
    }
}

// What the socket brought, then what the subscriptions hold: packets from the network go to
// their stand-ins' sockets at once, without waiting for the next pass of the loop.
void Bridge::HandleNats(short events) {
    if ((events & (POLLIN | POLLHUP | POLLERR)) != 0) natsConnection_ProcessReadEvent(connection_);
    if ((events & POLLOUT) != 0) natsConnection_ProcessWriteEvent(connection_);
    bool any = false;
    for (natsSubscription* subscription : subscriptions_) {
        natsMsg* message = nullptr;
        while (natsSubscription_NextMsg(&message, subscription, 0) == NATS_OK) {
            HandleBundle(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
            natsMsg_Destroy(message);
            message = nullptr;
            any = true;
        }
    }
    if (!any) return;
    // (A stand-in that ends gets nothing new: its rest goes on POLLOUT, then its socket is shut.)
    for (auto& [name, standIn] : standIns_) WriteOut(*standIn);
}

void Bridge::HandleBundle(const char* data, size_t size) {
    BundleHeader header;
    std::vector<Record> records;
    if (!ParseBundle(reinterpret_cast<const uint8_t*>(data), size, &header, &records)) return;
    if (header.bridge == options_.name) return;
    auto known = bridges_.find(header.bridge);
    bool heartbeat = !records.empty() && records.front().kind == RecordKind::Alive;
    bool emptyBeat = records.empty();  // a heartbeat of a bridge with no export running
    if (known == bridges_.end()) known = bridges_.emplace(header.bridge, RemoteBridge{}).first;
    RemoteBridge* remote = &known->second;
    if (remote->heard && remote->instance != header.instance) {
        // The bridge started again: its pairs and its stand-ins belong to its last run.
        LoseBridge(header.bridge);
        remote = &bridges_[header.bridge];
    }
    remote->instance = header.instance;
    if (heartbeat || emptyBeat) {
        remote->heard = true;
        remote->lastHeard = NowMs();
        std::set<std::string> alive;
        for (const Record& record : records)
            if (record.kind == RecordKind::Alive) alive.insert(record.source);
        for (const std::string& gone : remote->alive)
            if (alive.count(gone) == 0) ForgetStandIn(gone, header.bridge);
        remote->alive = alive;
        for (const Import& import : options_.imports)
            if (import.bridge == header.bridge && alive.count(import.endpoint) != 0)
                WantStandIn(import.endpoint, import.bridge, true);
        return;
    }
    // Data of a bridge taken for lost is read too: its pairs are unknown here now, so the first
    // packet or Sync of each shows the far side what was lost.
    for (Record& record : records) {
        RemoteBridge& current = bridges_[header.bridge];
        switch (record.kind) {
            case RecordKind::Packet:
                HandleRemotePacket(header.bridge, current, record);
                break;
            case RecordKind::Ack: {
                // The credit of the pair belongs to the stand-in that publishes its packets.
                StandIn* standIn = FindStandIn(StandInName(record.source, header.bridge));
                if (standIn != nullptr) TellStandIn(*standIn, record);
                break;
            }
            case RecordKind::Sync: {
                auto pair = current.in.find({record.source, record.target});
                if (pair == current.in.end() && current.gone.count(record.source) != 0) break;
                bool lost = pair == current.in.end()
                                ? record.pairSequence >= 1
                                : !pair->second.awaitingStart && record.pairSequence >= pair->second.expected;
                if (lost) PairBroken(header.bridge, record.source, record.target, true);
                if (!lost && pair != current.in.end() && pair->second.awaitingStart && pair->second.resetAt != 0)
                    ResetAgain(header.bridge, record.source, record.target, pair->second);
                break;
            }
            case RecordKind::Reset:
                PairBroken(header.bridge, record.source, record.target, false);
                break;
            case RecordKind::Gone:
                ForgetStandIn(record.source, header.bridge);
                current.gone[record.source] = NowMs();
                break;
            default:
                break;
        }
    }
}

void Bridge::HandleRemotePacket(const std::string& bridge, RemoteBridge& remote, Record& record) {
    std::string name = StandInName(record.source, bridge);
    Counts& counts = counts_[name.empty() ? record.source + "@" + bridge : name];
    StandIn* standIn = name.empty() ? nullptr : FindStandIn(name);
    auto allowed = [&] {
        return options_.exports.count(record.target) != 0 ||
               (standIn != nullptr && standIn->correspondents.count(record.target) != 0);
    };
    // The stand-in says who sent through it before it publishes, but this loop may not have read
    // it yet when the answer comes: what its socket holds is read first.
    if (!allowed() && standIn != nullptr && !standIn->dataEnded) HandleStandInIo(*standIn, false, POLLIN);
    if (!allowed()) {
        ++counts.dropped;
        return;
    }
    PairKey key{record.source, record.target};
    auto found = remote.in.find(key);
    if (record.pairSequence == 1) remote.gone.erase(record.source);
    if (found == remote.in.end() && remote.gone.count(record.source) != 0) {
        ++counts.dropped;  // sent before its sender ended; the target was told of that end
        return;
    }
    if (found == remote.in.end()) found = remote.in.emplace(key, InPair{}).first;
    InPair& in = found->second;
    if (record.pairSequence == 1) {
        in.awaitingStart = false;
        in.expected = 1;
        in.resetAt = 0;  // a later break asks at once
    }
    if (in.awaitingStart || record.pairSequence < in.expected) {
        ++counts.dropped;  // sent before the far side restarted the pair, which it told its host
        if (in.awaitingStart && in.resetAt != 0) ResetAgain(bridge, record.source, record.target, in);
        return;
    }
    if (record.pairSequence > in.expected) {
        ++counts.dropped;
        PairBroken(bridge, record.source, record.target, true);
        return;
    }
    in.expected = record.pairSequence + 1;
    ++counts.received;
    StandIn& target = WantStandIn(record.source, bridge, false);
    AppendLinkRecord(target.outData, record);
}

void Bridge::HandleStandInIo(StandIn& standIn, bool control, short events) {
    char chunk[256 * 1024];
    auto readInto = [&](int fd, std::string& buffer, bool& ended) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) buffer.append(chunk, static_cast<size_t>(got));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) ended = true;
    };
    auto records = [&](std::string& buffer, auto handle) {
        size_t start = 0;
        for (;;) {
            const uint8_t* at = reinterpret_cast<const uint8_t*>(buffer.data()) + start;
            long size = LinkRecordSize(at, buffer.size() - start);
            if (size <= 0) break;
            Record record;
            if (ParseRecord(at + 4, static_cast<size_t>(size) - 4, &record)) handle(record);
            start += static_cast<size_t>(size);
        }
        buffer.erase(0, start);
    };
    bool readable = (events & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (!control && readable && !standIn.dataEnded) {
        readInto(standIn.data, standIn.inData, standIn.dataEnded);
        records(standIn.inData, [&](Record& record) {
            if (record.kind == RecordKind::Refused) HandleRefused(standIn, record);
            HandleReport(standIn, record);
        });
    }
    if (!control && (events & POLLOUT) != 0) WriteOut(standIn);
    if (control && (events & POLLOUT) != 0 && !standIn.outControl.empty()) {
        ssize_t wrote = write(standIn.control, standIn.outControl.data(), standIn.outControl.size());
        if (wrote > 0) standIn.outControl.erase(0, static_cast<size_t>(wrote));
        if (wrote < 0 && errno != EAGAIN && errno != EINTR) standIn.outControl.clear();
    }
    if (control && readable && !standIn.controlEnded) {
        readInto(standIn.control, standIn.inControl, standIn.controlEnded);
        records(standIn.inControl, [&](const Record& record) {
            if (record.kind == RecordKind::Delivered) HandleDelivered(standIn, record);
            if (record.kind == RecordKind::Refused) HandleRefused(standIn, record);
        });
    }
    if (standIn.ending && standIn.outData.empty() && standIn.data >= 0) shutdown(standIn.data, SHUT_WR);
}

// As much of what waits for the stand-in as its socket takes now; the rest when poll says.
void Bridge::WriteOut(StandIn& standIn) {
    if (standIn.outData.empty() || standIn.data < 0 || standIn.pid < 0) return;
    ssize_t wrote = write(standIn.data, standIn.outData.data(), standIn.outData.size());
    if (wrote > 0) standIn.outData.erase(0, static_cast<size_t>(wrote));
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) standIn.outData.clear();
}

// What a stand-in says of the local senders that publish through it: a new one (whose answers
// may now come back), how many it published, how many it holds unacknowledged, and what it
// dropped for a name too long to carry.
void Bridge::HandleReport(StandIn& standIn, const Record& record) {
    // An ending stand-in's last count goes where its row went, if it went.
    bool merged = standIn.ending && counts_.count(standIn.name) == 0;
    Counts& counts = counts_[merged ? std::string(kEndedStandIns) : standIn.name];
    switch (record.kind) {
        case RecordKind::Talked:
            standIn.correspondents.insert(record.target);
            talkedTo_[record.target].insert(standIn.bridge);
            ++counts.forwarded;
            break;
        case RecordKind::Forwarded:
            counts.forwarded += record.pairSequence;
            break;
        case RecordKind::Held:
            standIn.held[record.target] = record.pairSequence;
            break;
        case RecordKind::Uncarried:
            counts.dropped += record.pairSequence;
            RefuseName(record.target);
            break;
        default:
            break;
    }
}

// A word for the stand-in's own pairs (an acknowledgement, a new start), on its control socket.
void Bridge::TellStandIn(StandIn& standIn, const Record& record) {
    if (standIn.control < 0 || standIn.pid < 0) return;
    bool idle = standIn.outControl.empty();
    AppendLinkRecord(standIn.outControl, record);
    if (!idle) return;
    ssize_t wrote = write(standIn.control, standIn.outControl.data(), standIn.outControl.size());
    if (wrote > 0) standIn.outControl.erase(0, static_cast<size_t>(wrote));
    if (wrote < 0 && errno != EAGAIN && errno != EINTR) standIn.outControl.clear();
}

void Bridge::HandleDelivered(StandIn& standIn, const Record& record) {
    bridges_[standIn.bridge].acks[{record.target, standIn.endpoint}] = record.pairSequence;
}

// A local target refused what the stand-in of a remote sender handed it (it does not run, or
// has not opened the channel), or ended with it: the far side ends its stand-in of the target,
// so that the sender there hears of it as it would here and its request to it ends, and the
// pair starts again. The sender's stand-in here stays: the target has nobody to be told of.
void Bridge::HandleRefused(StandIn& standIn, const Record& record) {
    counts_[standIn.name].dropped += record.pairSequence;
    RemoteBridge& remote = bridges_[standIn.bridge];
    auto in = remote.in.find({standIn.endpoint, record.target});
    // Packets still under way with the old numbering go the same way; one word stands for them.
    bool told = in != remote.in.end() && in->second.awaitingStart;
    if (told) {
        ResetAgain(standIn.bridge, standIn.endpoint, record.target, in->second);
    } else {
        StartPairAgain(standIn.bridge, standIn.endpoint, record.target, true);
    }
    // A target that ended is told to the other bridges at once, not at the next look.
    lastWatch_ = 0;
}

void Bridge::Append(const std::string& bridge, const Record& record) {
    std::string& pending = bridges_[bridge].pending;
    if (pending.empty()) AppendBundleHeader(pending, {options_.name, instance_});
    AppendRecord(pending, record);
    if (pending.size() >= kBundleBytes) Publish();
}

void Bridge::Publish() {
    for (auto& [name, remote] : bridges_) {
        for (const auto& [key, through] : remote.acks) {
            Record ack;
            ack.kind = RecordKind::Ack;
            ack.source = key.first;
            ack.target = key.second;
            ack.pairSequence = through;
            if (remote.pending.empty()) AppendBundleHeader(remote.pending, {options_.name, instance_});
            AppendRecord(remote.pending, ack);
        }
        remote.acks.clear();
        if (remote.pending.empty()) continue;
        std::string subject = DataSubject(name);
        if (natsConnection_Publish(connection_, subject.c_str(), remote.pending.data(),
                                   static_cast<int>(remote.pending.size())) != NATS_OK)
            ++publishFailures_;  // the pairs' next numbers or Syncs show the far side the gap
        remote.pending.clear();
    }
}

StandIn* Bridge::FindStandIn(const std::string& name) {
    auto found = standIns_.find(name);
    return found == standIns_.end() ? nullptr : found->second.get();
}

StandIn& Bridge::WantStandIn(const std::string& endpoint, const std::string& bridge, bool configured) {
    std::string name = StandInName(endpoint, bridge);
    std::unique_ptr<StandIn>& slot = standIns_[name];
    if (!slot) {
        slot = std::make_unique<StandIn>();
        slot->name = name;
        slot->endpoint = endpoint;
        slot->bridge = bridge;
    }
    slot->configured = slot->configured || configured;
    StartWaiting();
    return *slot;
}

// Starts the stand-ins whose names no ending one still holds.
void Bridge::StartWaiting() {
    for (auto& [name, standIn] : standIns_) {
        if (standIn->pid > 0) continue;
        bool held = false;
        for (const auto& old : ending_) held = held || old->name == name;
        if (held) continue;
        int data[2], control[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, data) != 0) continue;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
            close(data[0]);
            close(data[1]);
            continue;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, data[1], kStandInDataFd);
        posix_spawn_file_actions_adddup2(&actions, control[1], kStandInControlFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGPIPE}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string parent = std::to_string(getpid()), instance = std::to_string(instance_);
        std::vector<char*> argv = {
            program_.data(), const_cast<char*>("--stand-in"), standIn->name.data(), const_cast<char*>("--parent"),
            parent.data(),   const_cast<char*>("--instance"), instance.data()};
        for (std::string& argument : options_.arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        int failed = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(data[1]);
        close(control[1]);
        if (failed != 0) {
            close(data[0]);
            close(control[0]);
            continue;
        }
        fcntl(data[0], F_SETFL, O_NONBLOCK);
        fcntl(control[0], F_SETFL, O_NONBLOCK);
        standIn->pid = pid;
        standIn->data = data[0];
        standIn->control = control[0];
    }
}

// A stand-in goes: it is handed what it still has to deliver, then its socket ends, and it
// ends itself (its library hands its last packets on); one that does not is killed.
void Bridge::EndStandIn(const std::string& name) {
    auto found = standIns_.find(name);
    if (found == standIns_.end()) return;
    std::unique_ptr<StandIn> standIn = std::move(found->second);
    standIns_.erase(found);
    if (standIn->pid < 0) return;
    standIn->ending = true;
    standIn->endDeadline = NowMs() + kStandInEndMs;
    if (standIn->outData.empty()) shutdown(standIn->data, SHUT_WR);
    ending_.push_back(std::move(standIn));
}

// The remote endpoint has ended (or may no longer be reached): its stand-in goes, with its pairs.
void Bridge::ForgetStandIn(const std::string& endpoint, const std::string& bridge) {
    std::string name = StandInName(endpoint, bridge);
    StandIn* standIn = FindStandIn(name);
    // Its packets on their way here still reach their hosts before it goes.
    if (standIn != nullptr) EndStandIn(name);
    // A bridge that serves many short-lived clients would keep a row for each: the counts of
    // those that went are summed in one.
    bool configured = false;
    for (const Import& import : options_.imports) configured = configured || import.standIn == name;
    auto counts = counts_.find(name);
    if (!configured && counts != counts_.end()) {
        Counts& ended = counts_[kEndedStandIns];
        ended.forwarded += counts->second.forwarded;
        ended.received += counts->second.received;
        ended.dropped += counts->second.dropped;
        counts_.erase(counts);
    }
    RemoteBridge& remote = bridges_[bridge];
    for (auto it = remote.in.begin(); it != remote.in.end();)
        it = it->first.first == endpoint ? remote.in.erase(it) : std::next(it);
}

void Bridge::LoseBridge(const std::string& bridge) {
    std::vector<std::string> names;
    for (const auto& [name, standIn] : standIns_)
        if (standIn->bridge == bridge) names.push_back(name);
    for (const std::string& name : names) EndStandIn(name);
    bridges_[bridge] = RemoteBridge{};
}

// Packets between remoteEndpoint (on bridge) and a local endpoint were lost: both sides end the
// stand-in of the other, so that each host that took part hears of it, and the pair's numbers
// start again. The side that found the gap tells the other.
void Bridge::PairBroken(const std::string& bridge, const std::string& remoteEndpoint, const std::string& local,
                        bool tellRemote) {
    EndStandIn(StandInName(remoteEndpoint, bridge));
    StartPairAgain(bridge, remoteEndpoint, local, tellRemote);
}

// Both directions of the pair start again at 1; what comes with the old numbering is dropped
// until the far side's first packet of the new one.
void Bridge::StartPairAgain(const std::string& bridge, const std::string& remoteEndpoint, const std::string& local,
                            bool tellRemote) {
    RemoteBridge& remote = bridges_[bridge];
    StandIn* standIn = FindStandIn(StandInName(remoteEndpoint, bridge));
    if (standIn != nullptr) {
        Record reset;
        reset.kind = RecordKind::Reset;
        reset.source = local;
        reset.target = remoteEndpoint;
        reset.pairSequence = 1;
        TellStandIn(*standIn, reset);
    }
    InPair& in = remote.in[{remoteEndpoint, local}];
    in.awaitingStart = true;
    in.expected = 1;
    in.resetAt = 0;
    if (tellRemote) ResetAgain(bridge, remoteEndpoint, local, in);
}

// A Reset is a message like any other and may be lost with a server (NATS keeps no copy): a pair
// that waits for its new start and still gets the old numbering asks again, now and then, so it
// is not left dropping every packet untold. A Reset that was only slow costs one more break.
void Bridge::ResetAgain(const std::string& bridge, const std::string& remoteEndpoint, const std::string& local,
                        InPair& in) {
    uint64_t now = NowMs();
    if (in.resetAt != 0 && now - in.resetAt < kResetAgainMs) return;
    in.resetAt = now;
    Record reset;
    reset.kind = RecordKind::Reset;
    reset.source = local;
    reset.target = remoteEndpoint;
    reset.pairSequence = 1;
    Append(bridge, reset);
}

void Bridge::Tick() {
    uint64_t now = NowMs();
    Reap();
    for (auto it = ending_.begin(); it != ending_.end();) {
        StandIn& standIn = **it;
        if (!standIn.reaped && now >= standIn.endDeadline) kill(standIn.pid, SIGKILL);
        if (standIn.reaped) {
            it = ending_.erase(it);
        } else {
            ++it;
        }
    }
    StartWaiting();
    if (now - lastWatch_ >= kLocalWatchMs) {
        lastWatch_ = now;
        WatchLocal();
    }
    if (aliveChanged_ || now - lastHeartbeat_ >= kHeartbeatMs) {
        lastHeartbeat_ = now;
        aliveChanged_ = false;
        Heartbeat();
    }
    for (auto& [name, remote] : bridges_) {
        if (remote.heard && now - remote.lastHeard > kBridgeLostMs) LoseBridge(name);
        for (auto it = remote.gone.begin(); it != remote.gone.end();)
            it = now - it->second > kGoneMs ? remote.gone.erase(it) : std::next(it);
    }
    for (const Import& import : options_.imports) {
        // A configured stand-in ended by a gap starts again while its endpoint runs there.
        const RemoteBridge& remote = bridges_[import.bridge];
        if (remote.heard && remote.alive.count(import.endpoint) != 0 && FindStandIn(import.standIn) == nullptr)
            WantStandIn(import.endpoint, import.bridge, true);
    }
    if (options_.reportMs != 0 && now - lastReport_ >= options_.reportMs) {
        lastReport_ = now;
        Report();
    }
}

// Exported endpoints that start or end change the heartbeat at once; a local endpoint that
// talked through the bridge and ended is told to every bridge it reached, so its stand-ins there go.
void Bridge::WatchLocal() {
    auto gone = [&](const std::string& name) {
        Record record;
        record.kind = RecordKind::Gone;
        record.source = name;
        for (auto& [bridge, remote] : bridges_) {
            if (!remote.heard) continue;
            Append(bridge, record);
            for (auto it = remote.in.begin(); it != remote.in.end();)
                it = it->first.second == name ? remote.in.erase(it) : std::next(it);
        }
        // Its pairs start again at 1 should the name come back.
        for (auto& [standInName, standIn] : standIns_) {
            if (standIn->correspondents.erase(name) != 0) TellStandIn(*standIn, record);
            standIn->held.erase(name);
        }
    };
    for (const std::string& name : options_.exports) {
        bool alive = IPCCheckActive(name.c_str());
        bool& known = exportsAlive_[name];
        if (alive != known) aliveChanged_ = true;
        if (known && !alive) gone(name);
        known = alive;
    }
    for (auto it = talkedTo_.begin(); it != talkedTo_.end();) {
        if (IPCCheckActive(it->first.c_str())) {
            ++it;
            continue;
        }
        if (options_.exports.count(it->first) == 0) gone(it->first);
        it = talkedTo_.erase(it);
    }
}

void Bridge::Heartbeat() {
    std::string beat;
    AppendBundleHeader(beat, {options_.name, instance_});
    for (const auto& [name, alive] : exportsAlive_) {
        if (!alive) continue;
        Record record;
        record.kind = RecordKind::Alive;
        record.source = name;
        AppendRecord(beat, record);
    }
    // Data that waits goes first, so a Gone is never overtaken by the heartbeat that lacks it.
    Publish();
    std::string subject = AliveSubject(options_.name);
    natsConnection_Publish(connection_, subject.c_str(), beat.data(), static_cast<int>(beat.size()));
}

void Bridge::RefuseName(const std::string& name) {
    if (!refused_.insert(name).second) return;
    std::fprintf(stderr, "vekipc-bridge: '%s' cannot be carried: '%s@%s' is no endpoint name of 32 characters\n",
                 name.c_str(), name.c_str(), options_.name.c_str());
}

void Bridge::Report() {
    std::map<std::string, uint64_t> held;
    for (const auto& [name, standIn] : standIns_)
        for (const auto& [sender, packets] : standIn->held) held[name] += packets;
    std::set<std::string> names;
    for (const auto& [name, counts] : counts_) names.insert(name);
    for (const auto& [name, count] : held) names.insert(name);
    for (const std::string& name : names) {
        const Counts& c = counts_[name];
        uint64_t h = held[name];
        if (options_.json) {
            std::printf(
                "{\"event\":\"counts\",\"bridge\":\"%s\",\"endpoint\":\"%s\",\"forwarded\":%llu,\"received\":%llu,"
                "\"dropped\":%llu,\"held\":%llu}\n",
                options_.name.c_str(), name.c_str(), static_cast<unsigned long long>(c.forwarded),
                static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.dropped),
                static_cast<unsigned long long>(h));
        } else {
            std::printf("%s: forwarded %llu, received %llu, dropped %llu, held %llu\n", name.c_str(),
                        static_cast<unsigned long long>(c.forwarded), static_cast<unsigned long long>(c.received),
                        static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(h));
        }
    }
    std::fflush(stdout);
}

}  // namespace

int RunBridge(const Options& options, const char* program) {
    Bridge bridge(options, program);
    return bridge.Run();
}

}  // namespace vekipc::bridge
