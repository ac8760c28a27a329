// The vekIPC cases, written against the public header alone like any host: the synchronous
// round trip against an echo process, one-way throughput to a draining receiver, the fan-in of
// several senders, and the CPU time of an endpoint that has nothing to do.
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#endif

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "vekIPC.h"

namespace {

// A send refused because what waits for the target is at its bound (EAGAIN, on Windows
// ERROR_NOT_ENOUGH_QUOTA) is made again at once: a flood then runs at the receiver's pace.
bool SendAtTheReceiversPace(Channel* channel, const std::string& target, const void* data, int length) {
    for (;;) {
        if (ChannelSend(channel, target.c_str(), data, length) > 0) return true;
#ifdef _WIN32
        if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) return false;
#else
        if (errno != EAGAIN) return false;
#endif
        std::this_thread::yield();
    }
}

using bench::Outcome;

constexpr uint32_t kPeerReadyMs = 20000;
constexpr uint32_t kQuietGiveUpMs = 30000;  // a peer that hears nothing this long gives up

// Payload markers of the control messages; data messages start with 'd'.
constexpr char kQuit = 'Q';
constexpr char kGo = 'G';
constexpr char kDone = 'D';
constexpr char kIdle = 'I';
constexpr char kReady = 'R';

std::string SenderOf(const SharePacket& packet) {
    return std::string(packet.senderName, strnlen(packet.senderName, VEKIPC_MAX_NAME));
}

char MarkerOf(const SharePacket& packet) {
    return packet.payload != nullptr && packet.payloadLength > 0 ? static_cast<const char*>(packet.payload)[0] : 0;
}

bool SendMarker(Channel* channel, const std::string& target, char marker, const std::string& text = "") {
    std::string payload = std::string(1, marker) + text;
    return ChannelSend(channel, target.c_str(), payload.data(), static_cast<int>(payload.size())) > 0;
}

// Waits for the next packet whose payload starts with marker; other packets are released.
SharePacket* WaitForMarker(Channel* channel, char marker, uint32_t timeoutMs) {
    double deadline = bench::Now() + timeoutMs / 1000.0;
    for (;;) {
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            if (MarkerOf(*packet) == marker) return packet;
            DestroySharePacket(packet);
        }
        double left = deadline - bench::Now();
        if (left <= 0) return nullptr;
        ChannelWaitForEvent(channel, static_cast<unsigned>(left * 1000) + 1);
    }
}

// A peer's endpoint with channel 1 open, which tells the measuring process once it can receive:
// a packet that arrives before its channel exists would be dropped.
Channel* StartPeerEndpoint(const std::vector<std::string>& args) {
    std::string name = bench::Arg(args, "--name");
    std::string driver = bench::Arg(args, "--driver");
    if (!IPCStartup(name.c_str())) return nullptr;
    Channel* channel = ChannelCreate(1);
    if (channel != nullptr && !SendMarker(channel, driver, kReady)) return nullptr;
    return channel;
}

// The measuring process's own endpoint, with channel 1 open.
struct Endpoint {
    explicit Endpoint(const std::string& stem) : name(stem + std::to_string(bench::ProcessId())) {
        if (IPCStartup(name.c_str())) channel = ChannelCreate(1);
    }
    ~Endpoint() {
        if (channel != nullptr) ChannelDestroy(channel);
        IPCCleanup();
    }
    std::string name;
    Channel* channel = nullptr;
};

// Starts the peers and waits until each one said it is ready.
bool StartPeers(Endpoint& self, std::vector<bench::Child>& children, const std::string& role,
                const std::vector<std::vector<std::string>>& argsOfEach) {
    if (self.channel == nullptr) return false;
    children.resize(argsOfEach.size());
    for (size_t i = 0; i < argsOfEach.size(); ++i) {
        std::vector<std::string> args = argsOfEach[i];
        args.insert(args.end(), {"--driver", self.name});
        if (!bench::StartPeer(children[i], role, args)) return false;
    }
    for (size_t i = 0; i < argsOfEach.size(); ++i) {
        SharePacket* ready = WaitForMarker(self.channel, kReady, kPeerReadyMs);
        if (ready == nullptr) return false;
        DestroySharePacket(ready);
    }
    return true;
}

// Tells every peer to go, waits for their exits; false when one failed.
bool QuitPeers(Endpoint& self, std::vector<bench::Child>& children, const std::vector<std::string>& names) {
    bool clean = true;
    for (const std::string& name : names) SendMarker(self.channel, name, kQuit);
    for (bench::Child& child : children) clean = child.Wait(kPeerReadyMs) == 0 && clean;
    return clean;
}

// The end of a peer: waits for the measuring process's word to quit (so that nothing it sent is
// given up by its own stop), then closes; failCode when the word never came.
int FinishPeer(Channel* channel, int failCode, uint32_t timeoutMs = kQuietGiveUpMs) {
    SharePacket* quit = WaitForMarker(channel, kQuit, timeoutMs);
    DestroySharePacket(quit);
    ChannelDestroy(channel);
    IPCCleanup();
    return quit != nullptr ? 0 : failCode;
}

// ---- round trip ----

BENCH_PEER(vekipc_echo) {
    Channel* channel = StartPeerEndpoint(args);
    if (channel == nullptr) return 2;
    bool quit = false;
    while (!quit) {
        int event = ChannelWaitForEvent(channel, kQuietGiveUpMs);
        if (event != VEKIPC_EVENT_RECEIVE) return 3;
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            if (packet->type == VEKIPC_REQUEST) {
                ChannelSendResponse(channel, SenderOf(*packet).c_str(), packet->payload,
                                    static_cast<int>(packet->payloadLength), static_cast<int>(packet->sequence));
            } else if (MarkerOf(*packet) == kQuit) {
                quit = true;
            }
            DestroySharePacket(packet);
        }
    }
    ChannelDestroy(channel);
    IPCCleanup();
    return 0;
}

// Microseconds per ChannelSendRequestSync round trip.
BENCH_MEASURE(vekipc_round_trip) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    Endpoint self("vbrt");
    std::string peer = self.name + "e";
    std::vector<bench::Child> children;
    if (!StartPeers(self, children, "vekipc_echo", {{"--name", peer}})) {
        outcome.note = "echo did not start";
        return outcome;
    }
    std::vector<char> payload(size, 'd');
    auto trip = [&] {
        SharePacket* response = nullptr;
        int sequence = ChannelSendRequestSync(self.channel, peer.c_str(), payload.data(), static_cast<int>(size),
                                              &response, 10000, nullptr, nullptr);
        bool answered = sequence > 0 && response != nullptr && response->payloadLength == size;
        DestroySharePacket(response);
        return answered;
    };
    outcome = bench::TimeRoundTrips(args, trip);
    outcome.ok = QuitPeers(self, children, {peer}) && outcome.ok;
    return outcome;
}

// ---- one way ----

// Counts data messages until --count arrived, checking their order, then reports.
BENCH_PEER(vekipc_sink) {
    long count = bench::ArgNumber(args, "--count", 0);
    Channel* channel = StartPeerEndpoint(args);
    if (channel == nullptr) return 2;
    long received = 0;
    long disorder = 0;
    std::string sender;
    while (received < count) {
        int event = ChannelWaitForEvent(channel, kQuietGiveUpMs);
        if (event != VEKIPC_EVENT_RECEIVE) return 3;
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            uint32_t index = 0;
            if (MarkerOf(*packet) == 'd' && packet->payloadLength >= 5) {
                std::memcpy(&index, static_cast<const char*>(packet->payload) + 1, sizeof index);
                if (index != static_cast<uint32_t>(received)) ++disorder;
                ++received;
                if (sender.empty()) sender = SenderOf(*packet);
            }
            DestroySharePacket(packet);
        }
    }
    SendMarker(channel, sender, kDone, std::to_string(disorder));
    return FinishPeer(channel, 4);
}

// Millions of messages per second, from the first ChannelSend to the receiver's report that the
// last one arrived.
BENCH_MEASURE(vekipc_one_way) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    long count = bench::ArgNumber(args, "--count", 200000);
    Endpoint self("vbow");
    std::string peer = self.name + "s";
    std::vector<bench::Child> children;
    if (!StartPeers(self, children, "vekipc_sink", {{"--name", peer, "--count", std::to_string(count)}})) {
        outcome.note = "sink did not start";
        return outcome;
    }
    std::vector<char> payload(size < 5 ? 5 : size, 'd');
    bool sent = true;
    double start = bench::Now();
    for (long i = 0; i < count && sent; ++i) {
        uint32_t index = static_cast<uint32_t>(i);
        std::memcpy(payload.data() + 1, &index, sizeof index);
        sent = SendAtTheReceiversPace(self.channel, peer, payload.data(), static_cast<int>(payload.size()));
    }
    SharePacket* done = sent ? WaitForMarker(self.channel, kDone, 120000) : nullptr;
    double elapsed = bench::Now() - start;
    bool inOrder = done != nullptr && done->payloadLength == 2 && static_cast<const char*>(done->payload)[1] == '0';
    DestroySharePacket(done);
    bool clean = QuitPeers(self, children, {peer});
    outcome.ok = sent && inOrder && clean;
    outcome.value = static_cast<double>(count) / elapsed / 1e6;
    outcome.note = inOrder ? "in order" : "lost or out of order";
    return outcome;
}

// ---- fan-in ----

BENCH_PEER(vekipc_source) {
    std::string target = bench::Arg(args, "--driver");
    long count = bench::ArgNumber(args, "--count", 0);
    uint32_t index = static_cast<uint32_t>(bench::ArgNumber(args, "--index", 0));
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    Channel* channel = StartPeerEndpoint(args);
    if (channel == nullptr) return 2;
    SharePacket* go = WaitForMarker(channel, kGo, kQuietGiveUpMs);
    if (go == nullptr) return 3;
    DestroySharePacket(go);
    std::vector<char> payload(size < 9 ? 9 : size, 'd');
    std::memcpy(payload.data() + 1, &index, sizeof index);
    for (long i = 0; i < count; ++i) {
        uint32_t sequence = static_cast<uint32_t>(i);
        std::memcpy(payload.data() + 5, &sequence, sizeof sequence);
        if (!SendAtTheReceiversPace(channel, target, payload.data(), static_cast<int>(payload.size()))) return 4;
    }
    return FinishPeer(channel, 5, 120000);
}

// Aggregate millions of messages per second from --senders processes into this one, checking
// that every message of every sender arrived once and in order.
BENCH_MEASURE(vekipc_fan_in) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    long perSender = bench::ArgNumber(args, "--count", 400000) / bench::ArgNumber(args, "--senders", 8);
    int senders = static_cast<int>(bench::ArgNumber(args, "--senders", 8));
    Endpoint self("vbfi");
    std::vector<bench::Child> children;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> argsOfEach;
    for (int i = 0; i < senders; ++i) {
        names.push_back(self.name + "s" + std::to_string(i));
        argsOfEach.push_back({"--name", names.back(), "--count", std::to_string(perSender), "--index", std::to_string(i),
                              "--size", std::to_string(size)});
    }
    if (!StartPeers(self, children, "vekipc_source", argsOfEach)) {
        outcome.note = "source did not start";
        return outcome;
    }
    std::vector<uint32_t> next(static_cast<size_t>(senders), 0);
    long total = perSender * senders;
    long received = 0;
    long faults = 0;
    double start = bench::Now();
    for (const std::string& name : names) SendMarker(self.channel, name, kGo);
    while (received < total) {
        int event = ChannelWaitForEvent(self.channel, kQuietGiveUpMs);
        if (event != VEKIPC_EVENT_RECEIVE) break;
        while (SharePacket* packet = ChannelGetRecvPacket(self.channel)) {
            if (MarkerOf(*packet) == 'd' && packet->payloadLength >= 9) {
                uint32_t index = 0;
                uint32_t sequence = 0;
                std::memcpy(&index, static_cast<const char*>(packet->payload) + 1, sizeof index);
                std::memcpy(&sequence, static_cast<const char*>(packet->payload) + 5, sizeof sequence);
                if (index >= next.size() || next[index] != sequence) ++faults;
                if (index < next.size()) next[index] = sequence + 1;
                ++received;
            }
            DestroySharePacket(packet);
        }
    }
    double elapsed = bench::Now() - start;
    bool clean = QuitPeers(self, children, names);
    outcome.ok = received == total && faults == 0 && clean;
    outcome.value = static_cast<double>(received) / elapsed / 1e6;
    outcome.note = std::to_string(received) + " of " + std::to_string(total) + " arrived, " + std::to_string(faults) +
                   " out of order";
    return outcome;
}

// ---- idle ----

// Exchanges packets with the measuring process until told to idle, then sits with open channels
// and a host thread blocked in ChannelWaitForEvent, and reports the CPU time that took.
BENCH_PEER(vekipc_idler) {
    double seconds = static_cast<double>(bench::ArgNumber(args, "--idle-ms", 5000)) / 1000.0;
    Channel* channel = StartPeerEndpoint(args);
    if (channel == nullptr) return 2;
    Channel* channels[4] = {channel, ChannelCreate(2), ChannelCreate(3), ChannelCreate(4)};
    std::string driver;
    bool idle = false;
    while (!idle) {
        if (ChannelWaitForEvent(channel, kQuietGiveUpMs) != VEKIPC_EVENT_RECEIVE) return 3;
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            driver = SenderOf(*packet);
            if (packet->type == VEKIPC_REQUEST)
                ChannelSendResponse(channel, driver.c_str(), packet->payload, static_cast<int>(packet->payloadLength),
                                    static_cast<int>(packet->sequence));
            if (MarkerOf(*packet) == kIdle) idle = true;
            DestroySharePacket(packet);
        }
    }
    // A second host thread waits on another channel all the while, as a real host's would.
    std::thread waiter([&] { ChannelWaitForEvent(channels[1], static_cast<unsigned>(seconds * 1000) + 2000); });
    double cpuBefore = bench::ProcessCpuSeconds();
    double start = bench::Now();
    while (bench::Now() - start < seconds) ChannelWaitForEvent(channel, 500);
    double cpu = bench::ProcessCpuSeconds() - cpuBefore;
    double wall = bench::Now() - start;
    waiter.join();
    SendMarker(channel, driver, kDone, std::to_string(cpu / wall * 100.0));
    for (size_t i = 1; i < 4; ++i) ChannelDestroy(channels[i]);
    return FinishPeer(channel, 4);
}

// Percent of one CPU that an endpoint used while nothing happened, after a burst of traffic.
BENCH_MEASURE(vekipc_idle) {
    Outcome outcome;
    Endpoint self("vbid");
    std::string peer = self.name + "i";
    std::vector<bench::Child> children;
    if (!StartPeers(self, children, "vekipc_idler",
                    {{"--name", peer, "--idle-ms", std::to_string(bench::ArgNumber(args, "--idle-ms", 5000))}})) {
        outcome.note = "idler did not start";
        return outcome;
    }
    char payload[64] = {'d'};
    bool ok = true;
    for (int i = 0; i < 2000 && ok; ++i) {
        SharePacket* response = nullptr;
        ok = ChannelSendRequestSync(self.channel, peer.c_str(), payload, sizeof payload, &response, 10000, nullptr,
                                    nullptr) > 0;
        DestroySharePacket(response);
    }
    SendMarker(self.channel, peer, kIdle);
    SharePacket* done = ok ? WaitForMarker(self.channel, kDone, 60000) : nullptr;
    if (done != nullptr) {
        std::string text(static_cast<const char*>(done->payload) + 1, done->payloadLength - 1);
        outcome.value = std::strtod(text.c_str(), nullptr);
    }
    outcome.ok = done != nullptr && QuitPeers(self, children, {peer});
    DestroySharePacket(done);
    outcome.note = "percent of one CPU";
    return outcome;
}

}  // namespace
