// The vekIPC cases, written against the public header alone like any host: the synchronous
// round trip against an echo process, one-way throughput to a draining receiver, the fan-in of
// several senders, and the CPU time of an endpoint that has nothing to do.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/epoll.h>
#include <unistd.h>
#endif
#include "vekIPC.h"

namespace {

using bench::Outcome;

constexpr uint32_t kPeerReadyMs = 20000;
constexpr uint32_t kQuietGiveUpMs = 30000;  // a peer that hears nothing this long gives up

// Payload markers of the control messages; data messages start with 'd'.
constexpr char kQuit = 'Q';
constexpr char kGo = 'G';
constexpr char kDone = 'D';
constexpr char kIdle = 'I';
constexpr char kReady = 'R';
constexpr char kAck = 'A';
constexpr char kWaitOne = 'o';    // the switching echo: wait in ChannelWaitForEvent from now on
constexpr char kWaitAny = 'a';    // the switching echo: wait in ChannelWaitForAny over 64 channels
constexpr char kGhost = 'g';      // from a made-up sender, pushed into the ring by queue_tool
constexpr char kPopulated = 'P';  // every ghost arrived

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

// A send as a host that floods makes it: refused while the bytes held for the target are at their
// bound, it is made again a moment later, for up to kQuietGiveUpMs.
bool SendPatiently(Channel* channel, const std::string& target, const void* data, int length) {
    double deadline = bench::Now() + kQuietGiveUpMs / 1000.0;
    for (;;) {
        if (ChannelSend(channel, target.c_str(), data, length) > 0) return true;
        if (!bench::LastCallWouldBlock() || bench::Now() >= deadline) return false;
        bench::SleepMs(0);
    }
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

// Answers every request of channel; the last control marker among the other packets (0: none),
// with its sender in from.
char EchoAllTakingMarker(Channel* channel, std::string* from) {
    char marker = 0;
    while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
        if (packet->type == VEKIPC_REQUEST) {
            ChannelSendResponse(channel, SenderOf(*packet).c_str(), packet->payload,
                                static_cast<int>(packet->payloadLength), static_cast<int>(packet->sequence));
        } else if (char seen = MarkerOf(*packet); seen == kQuit || seen == kWaitOne || seen == kWaitAny) {
            marker = seen;
            *from = SenderOf(*packet);
        }
        DestroySharePacket(packet);
    }
    return marker;
}

// Answers every request of channel; true once the quit marker came.
bool EchoAll(Channel* channel) {
    std::string from;
    return EchoAllTakingMarker(channel, &from) == kQuit;
}

// The echo's ways of waiting (--server): "one", ChannelWaitForEvent on channel 1; "any64",
// ChannelWaitForAny over all 64 channels, as a server of many channels; "loop", the host's own
// loop on channel 1's wait handle (epoll on Linux, WaitForSingleObject on Windows), each time
// taking the events with zero-timeout waits.
int EchoWaitingForEvent(Channel* channel) {
    for (;;) {
        if (ChannelWaitForEvent(channel, kQuietGiveUpMs) != VEKIPC_EVENT_RECEIVE) return 3;
        if (EchoAll(channel)) return 0;
    }
}

int EchoWaitingForAny(Channel* channel) {
    std::vector<Channel*> channels{channel};
    for (unsigned short id = 2; id <= VEKIPC_MAX_CHANNELS; ++id) channels.push_back(ChannelCreate(id));
    int code = 0;
    for (bool quit = false; !quit && code == 0;) {
        int index = -1;
        int event = ChannelWaitForAny(channels.data(), static_cast<int>(channels.size()), kQuietGiveUpMs, &index);
        if (event != VEKIPC_EVENT_RECEIVE || index < 0)
            code = 3;
        else
            quit = EchoAll(channels[static_cast<size_t>(index)]);
    }
    for (size_t i = 1; i < channels.size(); ++i) ChannelDestroy(channels[i]);
    return code;
}

// "switch": either of the two above, as the measuring process says (kWaitOne, kWaitAny, each
// answered with kAck once the echo waits that way), so that both ways are timed in one process
// on the same CPUs. Channels 2 to 64 are open only while it waits on all of them, as with "any64".
int EchoSwitching(Channel* channel) {
    std::vector<Channel*> channels{channel};
    int code = 0;
    for (bool quit = false; !quit && code == 0;) {
        int index = 0;
        int event = channels.size() == 1
                        ? ChannelWaitForEvent(channel, kQuietGiveUpMs)
                        : ChannelWaitForAny(channels.data(), static_cast<int>(channels.size()), kQuietGiveUpMs, &index);
        if (event != VEKIPC_EVENT_RECEIVE || index < 0) {
            code = 3;
            continue;
        }
        std::string from;
        char marker = EchoAllTakingMarker(channels[static_cast<size_t>(index)], &from);
        quit = marker == kQuit;
        if (marker == kWaitAny && channels.size() == 1) {
            for (unsigned short id = 2; id <= VEKIPC_MAX_CHANNELS; ++id) channels.push_back(ChannelCreate(id));
        } else if (marker == kWaitOne) {
            for (size_t i = 1; i < channels.size(); ++i) ChannelDestroy(channels[i]);
            channels.resize(1);
        }
        if ((marker == kWaitAny || marker == kWaitOne) && !SendMarker(channel, from, kAck)) code = 3;
    }
    for (size_t i = 1; i < channels.size(); ++i) ChannelDestroy(channels[i]);
    return code;
}

// A host's own loop around one wait handle: epoll on Linux, WaitForSingleObject on Windows.
class OwnLoop {
public:
    explicit OwnLoop(ChannelWaitHandle handle) : handle_(handle) {
#ifndef _WIN32
        poller_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event watched{};
        watched.events = EPOLLIN;
        if (poller_ >= 0 && epoll_ctl(poller_, EPOLL_CTL_ADD, handle, &watched) != 0) {
            close(poller_);
            poller_ = -1;
        }
#endif
    }
    ~OwnLoop() {
#ifndef _WIN32
        if (poller_ >= 0) close(poller_);
#endif
    }
    OwnLoop(const OwnLoop&) = delete;
    OwnLoop& operator=(const OwnLoop&) = delete;

    // Until the handle is ready; false when it was not within timeoutMs.
    bool Wait(uint32_t timeoutMs) {
#ifdef _WIN32
        return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0;
#else
        epoll_event ready{};
        return poller_ >= 0 && epoll_wait(poller_, &ready, 1, static_cast<int>(timeoutMs)) == 1;
#endif
    }

private:
    ChannelWaitHandle handle_;
#ifndef _WIN32
    int poller_ = -1;
#endif
};

int EchoInOwnLoop(Channel* channel) {
    ChannelWaitHandle handle = ChannelGetWaitHandle(channel);
    if (handle == VEKIPC_NO_WAIT_HANDLE) return 4;
    OwnLoop loop(handle);
    for (bool quit = false; !quit;) {
        if (!loop.Wait(kQuietGiveUpMs)) return 3;
        for (int event; (event = ChannelWaitForEvent(channel, 0)) != VEKIPC_EVENT_TIMEOUT;) {
            if (event != VEKIPC_EVENT_RECEIVE) return 3;
            quit = EchoAll(channel) || quit;
        }
    }
    return 0;
}

BENCH_PEER(vekipc_echo) {
    Channel* channel = StartPeerEndpoint(args);
    if (channel == nullptr) return 2;
    std::string server = bench::Arg(args, "--server", "one");
    int code = server == "any64"    ? EchoWaitingForAny(channel)
               : server == "loop"   ? EchoInOwnLoop(channel)
               : server == "switch" ? EchoSwitching(channel)
                                    : EchoWaitingForEvent(channel);
    ChannelDestroy(channel);
    IPCCleanup();
    return code;
}

// Microseconds per ChannelSendRequestSync round trip.
BENCH_MEASURE(vekipc_round_trip) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    Endpoint self("vbrt");
    std::string peer = self.name + "e";
    std::vector<bench::Child> children;
    if (!StartPeers(self, children, "vekipc_echo",
                    {{"--name", peer, "--server", bench::Arg(args, "--server", "one")}})) {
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
    bench::CpuMeter cpu;
    cpu.Watch(children[0]);
    outcome = bench::TimeRoundTrips(args, trip, cpu);
    outcome.ok = QuitPeers(self, children, {peer}) && outcome.ok;
    return outcome;
}

// The round trip against an echo in ChannelWaitForAny over 64 channels divided by the one against
// the same echo in ChannelWaitForEvent on one channel. Both ways are timed in one echo process,
// which switches between them, window after window (in the order ABBA, BAAB, ...; each window
// after a warm-up of its own): where the two processes land decides a round trip's time more
// than either way of waiting does (a CPU pair that shares a cache or not), and separate
// processes would land apart. The ratio of the medians of the windows of each way.
BENCH_MEASURE(vekipc_wait_any_ratio) {
    Outcome outcome;
    long windows = bench::ArgNumber(args, "--windows", 8);
    long trips = bench::ArgNumber(args, "--count", 20000);
    double budget = static_cast<double>(bench::ArgNumber(args, "--budget-ms", 250)) / 1000.0;
    Endpoint self("vbwr");
    std::string peer = self.name + "e";
    std::vector<bench::Child> children;
    if (!StartPeers(self, children, "vekipc_echo", {{"--name", peer, "--server", "switch"}})) {
        outcome.note = "echo did not start";
        return outcome;
    }
    char payload[64] = {'d'};
    auto trip = [&] {
        SharePacket* response = nullptr;
        int sequence = ChannelSendRequestSync(self.channel, peer.c_str(), payload, sizeof payload, &response, 10000,
                                              nullptr, nullptr);
        bool answered = sequence > 0 && response != nullptr && response->payloadLength == sizeof payload;
        DestroySharePacket(response);
        return answered;
    };
    // Microseconds per trip of one window with the echo waiting as marker says; NAN on a failure.
    auto window = [&](char marker) -> double {
        if (!SendMarker(self.channel, peer, marker)) return NAN;
        SharePacket* ack = WaitForMarker(self.channel, kAck, kPeerReadyMs);
        if (ack == nullptr) return NAN;
        DestroySharePacket(ack);
        for (int i = 0; i < 200; ++i)
            if (!trip()) return NAN;
        long done = 0;
        double start = bench::Now();
        double elapsed = 0;
        while (done < trips && elapsed < budget) {
            if (!trip()) return NAN;
            ++done;
            if ((done & 63) == 0) elapsed = bench::Now() - start;
        }
        elapsed = bench::Now() - start;
        return elapsed * 1e6 / static_cast<double>(done);
    };
    std::vector<double> one, any;
    bool ok = true;
    for (long at = 0; at < windows && ok; ++at) {
        bool anyFirst = (at % 4 == 1) || (at % 4 == 2);  // ABBA BAAB: a drift weighs on both alike
        for (char marker : anyFirst ? std::string{kWaitAny, kWaitOne} : std::string{kWaitOne, kWaitAny}) {
            double us = window(marker);
            ok = ok && !std::isnan(us);
            (marker == kWaitAny ? any : one).push_back(us);
        }
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        size_t middle = values.size() / 2;
        return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    };
    outcome.ok = QuitPeers(self, children, {peer}) && ok;
    if (outcome.ok) {
        outcome.value = median(any) / median(one);
        char text[128];
        std::snprintf(text, sizeof text, "any64 %.2f us, one %.2f us (medians of %ld windows)", median(any),
                      median(one), windows);
        outcome.note = text;
    }
    return outcome;
}

// Microseconds per round trip of `vekipc ping --interval 0` against `vekipc echo`, both the
// tools of this build (the median that ping reports); Linux only, where ping's output is read.
BENCH_MEASURE(vekipc_tool_ping) {
    Outcome outcome;
    Endpoint self("vbtp");
    std::string echo = self.name + "e";
    bench::Child echoTool;
    if (self.channel == nullptr || !echoTool.StartProgram("../tools/vekipc", {"echo", echo}, "/dev/null")) {
        outcome.note = "vekipc echo did not start";
        return outcome;
    }
    // Answered once the echo has opened its channels.
    bool answering = false;
    for (double deadline = bench::Now() + kPeerReadyMs / 1000.0; !answering && bench::Now() < deadline;) {
        SharePacket* response = nullptr;
        answering = ChannelSendRequestSync(self.channel, echo.c_str(), "w", 1, &response, 100, nullptr, nullptr) > 0;
        DestroySharePacket(response);
    }
    std::string out = bench::TempPath("vekipc-bench-ping-");
    bench::Child ping;
    long count = bench::ArgNumber(args, "--count", 20000);
    if (!answering || !ping.StartProgram("../tools/vekipc",
                                         {"ping", echo, "--count", std::to_string(count), "--interval", "0", "--quiet",
                                          "--json", "--size", bench::Arg(args, "--size", "64")},
                                         out)) {
        outcome.note = "vekipc ping did not start";
        return outcome;
    }
    // No CPU column: ping has ended, and its CPU with it, before it tells its times.
    int code = ping.Wait(120000);
    std::FILE* file = std::fopen(out.c_str(), "r");
    std::string text;
    for (char buffer[4096]; file != nullptr && std::fgets(buffer, sizeof buffer, file) != nullptr;) text += buffer;
    if (file != nullptr) std::fclose(file);
    bench::RemoveFile(out);
    size_t at = text.find("\"median_ms\":");
    outcome.ok = code == 0 && at != std::string::npos && text.find("\"lost\":0") != std::string::npos;
    if (outcome.ok) outcome.value = std::atof(text.c_str() + at + 12) * 1000;
    outcome.note = outcome.ok ? "median of ping" : "ping: exit " + std::to_string(code);
    echoTool.Kill();
    return outcome;
}

// ---- one way ----

// Counts data messages until --count arrived, checking their order, then reports. With --ghosts N
// it first tells the measuring process once N packets of made-up senders arrived (each one an
// entry in this endpoint's peer table); with --ack-every N it answers every N messages, as a
// server does, so that its send pass runs during the flow. Notices of departed senders are
// taken and left alone.
BENCH_PEER(vekipc_sink) {
    long count = bench::ArgNumber(args, "--count", 0);
    long ghosts = bench::ArgNumber(args, "--ghosts", 0);
    long ackEvery = bench::ArgNumber(args, "--ack-every", 0);
    std::string driver = bench::Arg(args, "--driver");
    Channel* channel = StartPeerEndpoint(args);
    if (channel == nullptr) return 2;
    long received = 0;
    long ghostsSeen = 0;
    long disorder = 0;
    while (received < count) {
        int event = ChannelWaitForEvent(channel, kQuietGiveUpMs);
        if (event == VEKIPC_EVENT_DISCONNECT) {
            DisconnectNotice notice;
            while (ChannelGetDisconnect(channel, &notice)) {
            }
            continue;
        }
        if (event != VEKIPC_EVENT_RECEIVE) return 3;
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            uint32_t index = 0;
            if (MarkerOf(*packet) == kGhost && ++ghostsSeen == ghosts) SendMarker(channel, driver, kPopulated);
            if (MarkerOf(*packet) == 'd' && packet->payloadLength >= 5) {
                std::memcpy(&index, static_cast<const char*>(packet->payload) + 1, sizeof index);
                if (index != static_cast<uint32_t>(received)) ++disorder;
                ++received;
                if (ackEvery > 0 && received % ackEvery == 0) SendMarker(channel, driver, kAck);
            }
            DestroySharePacket(packet);
        }
    }
    SendMarker(channel, driver, kDone, std::to_string(disorder));
    return FinishPeer(channel, 4);
}

// Takes packets until told to quit: a target that only has to be there.
BENCH_PEER(vekipc_drain) {
    Channel* channel = StartPeerEndpoint(args);
    if (channel == nullptr) return 2;
    return FinishPeer(channel, 4, 120000);
}

// A flow of count numbered messages to a sink, timed from the first ChannelSend to the sink's
// report that the last one arrived, or to the end of boundMs.
struct Flow {
    bool sent = true;
    bool arrived = false;  // the sink's report came within the bound
    bool inOrder = false;
    double rate = 0;    // millions of messages per second; 0 when they did not all arrive
    double cpuUs = -1;  // per message, this process and the sink
};

// Whether a sink's report says that every message came in order.
bool InOrderReport(const SharePacket* done) {
    return done != nullptr && done->payloadLength == 2 && static_cast<const char*>(done->payload)[1] == '0';
}

Flow SendFlow(Endpoint& self, const std::string& sink, const bench::Child& sinkProcess, size_t size, long count,
              uint32_t boundMs) {
    Flow flow;
    bench::CpuMeter cpu;
    cpu.Watch(sinkProcess);
    std::vector<char> payload(size < 5 ? 5 : size, 'd');
    cpu.Begin();
    double start = bench::Now();
    for (long i = 0; i < count && flow.sent; ++i) {
        uint32_t index = static_cast<uint32_t>(i);
        std::memcpy(payload.data() + 1, &index, sizeof index);
        flow.sent = SendPatiently(self.channel, sink, payload.data(), static_cast<int>(payload.size()));
    }
    double left = boundMs / 1000.0 - (bench::Now() - start);
    SharePacket* done =
        flow.sent && left > 0 ? WaitForMarker(self.channel, kDone, static_cast<uint32_t>(left * 1000) + 1) : nullptr;
    double elapsed = bench::Now() - start;
    flow.arrived = done != nullptr;
    flow.inOrder = InOrderReport(done);
    DestroySharePacket(done);
    if (flow.arrived) {
        flow.rate = static_cast<double>(count) / elapsed / 1e6;
        flow.cpuUs = cpu.PerOperationUs(static_cast<double>(count));
    }
    return flow;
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
    Flow flow = SendFlow(self, peer, children[0], size, count, 120000);
    outcome.ok = flow.sent && flow.inOrder && QuitPeers(self, children, {peer});
    outcome.value = flow.rate;
    outcome.cpuUs = flow.cpuUs;
    outcome.note = flow.inOrder ? "in order" : "lost or out of order";
    return outcome;
}

#ifndef _WIN32

// ---- a crowded peer table, a stopped writer ----

// The outcome of a flow that had boundMs to arrive: one that did not counts as stalled, and is
// still waited for (bounded), so that the sink finishes and a loss shows.
Outcome BoundedOutcome(Endpoint& self, Flow& flow, uint32_t boundMs) {
    if (!flow.arrived) {
        SharePacket* late = WaitForMarker(self.channel, kDone, 60000);
        flow.inOrder = InOrderReport(late);
        DestroySharePacket(late);
    }
    Outcome outcome;
    outcome.ok = flow.sent && flow.inOrder;
    outcome.value = flow.rate;
    outcome.cpuUs = flow.cpuUs;
    outcome.note = flow.arrived ? "in order" : "stalled: not all arrived within " + std::to_string(boundMs) + " ms";
    if (!flow.inOrder) outcome.note += ", lost or out of order";
    return outcome;
}

// Runs queue_tool with args; its exit code, -1 when it did not end within timeoutMs.
int RunQueueTool(const std::vector<std::string>& args, uint32_t timeoutMs) {
    bench::Child tool;
    return tool.StartProgram("queue_tool", args) ? tool.Wait(timeoutMs) : -1;
}

// One-way 64 B throughput into an endpoint whose peer table holds --entries entries: this
// process, and made-up senders that have gone (pushed into its ring by queue_tool first). The
// receiver answers every 1,000 messages, as a server does, so that its send pass runs meanwhile.
// A flow that does not arrive within --bound-ms is reported stalled, with a rate of 0.
BENCH_MEASURE(vekipc_crowded_one_way) {
    Outcome outcome;
    long entries = bench::ArgNumber(args, "--entries", 1);
    long count = bench::ArgNumber(args, "--count", 100000);
    uint32_t bound = static_cast<uint32_t>(bench::ArgNumber(args, "--bound-ms", 10000));
    long ghosts = entries > 1 ? entries - 1 : 0;
    Endpoint self("vbcr");
    std::string peer = self.name + "s";
    std::vector<bench::Child> children;
    if (!StartPeers(self, children, "vekipc_sink",
                    {{"--name", peer, "--count", std::to_string(count), "--ghosts", std::to_string(ghosts),
                      "--ack-every", "1000"}})) {
        outcome.note = "sink did not start";
        return outcome;
    }
    if (ghosts > 0) {
        SharePacket* populated = nullptr;
        if (RunQueueTool({"ghosts", peer, std::to_string(ghosts)}, 60000) == 0)
            populated = WaitForMarker(self.channel, kPopulated, 60000);
        if (populated == nullptr) {
            outcome.note = "the peer table was not filled";
            return outcome;
        }
        DestroySharePacket(populated);
    }
    Flow flow = SendFlow(self, peer, children[0], 64, count, bound);
    outcome = BoundedOutcome(self, flow, bound);
    outcome.ok = QuitPeers(self, children, {peer}) && outcome.ok;
    return outcome;
}

// One-way 64 B throughput to an endpoint U while this process also writes to another endpoint T
// and, with --stop 1, a third process has stopped itself inside T's queue mutex. Nothing the
// stop does to T may hold up U; a flow that does not arrive within --bound-ms is reported
// stalled, with a rate of 0. The stopped process is then killed (its mutex is abandoned) and
// everything must still arrive, at T and at U, in order.
BENCH_MEASURE(vekipc_stopped_writer) {
    Outcome outcome;
    bool stop = bench::ArgNumber(args, "--stop", 0) != 0;
    long count = bench::ArgNumber(args, "--count", 100000);
    uint32_t bound = static_cast<uint32_t>(bench::ArgNumber(args, "--bound-ms", 5000));
    Endpoint self("vbsw");
    std::string stuck = self.name + "t";
    std::string other = self.name + "u";
    std::vector<bench::Child> children;
    if (!StartPeers(self, children, "vekipc_drain", {{"--name", stuck}})) {
        outcome.note = "T did not start";
        return outcome;
    }
    std::vector<bench::Child> sinks;
    if (!StartPeers(self, sinks, "vekipc_sink", {{"--name", other, "--count", std::to_string(count)}})) {
        outcome.note = "U did not start";
        return outcome;
    }
    bench::Child holder;
    if (stop && (!holder.StartProgram("queue_tool", {"hold", stuck}) || !holder.WaitStopped(10000))) {
        outcome.note = "the writer did not stop inside T's mutex";
        return outcome;
    }
    // Traffic of our own to T, which now waits on the mutex that the stopped writer holds.
    char payload[64] = {'d'};
    for (int i = 0; i < 100; ++i) ChannelSend(self.channel, stuck.c_str(), payload, sizeof payload);
    Flow flow = SendFlow(self, other, sinks[0], 64, count, bound);
    holder.Kill();
    outcome = BoundedOutcome(self, flow, bound);
    bool clean = QuitPeers(self, sinks, {other});
    outcome.ok = QuitPeers(self, children, {stuck}) && clean && outcome.ok;
    return outcome;
}

#endif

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
        if (!SendPatiently(channel, target, payload.data(), static_cast<int>(payload.size()))) return 4;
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
        argsOfEach.push_back({"--name", names.back(), "--count", std::to_string(perSender), "--index",
                              std::to_string(i), "--size", std::to_string(size)});
    }
    if (!StartPeers(self, children, "vekipc_source", argsOfEach)) {
        outcome.note = "source did not start";
        return outcome;
    }
    std::vector<uint32_t> next(static_cast<size_t>(senders), 0);
    long total = perSender * senders;
    long received = 0;
    long faults = 0;
    bench::CpuMeter cpu;
    for (const bench::Child& child : children) cpu.Watch(child);
    cpu.Begin();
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
    outcome.cpuUs = cpu.PerOperationUs(static_cast<double>(received));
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
    std::thread waiter([&] { ChannelWaitForEvent(channels[1], static_cast<unsigned>(seconds * 1000) + 2500); });
    // The clock starts once the waits have settled: a wait that follows traffic first spins for
    // the answer that came quickly so far (a few hundred microseconds, once), which belongs to
    // the traffic, not to the idle endpoint.
    ChannelWaitForEvent(channel, 300);
    double cpuBefore = bench::ProcessCpuSeconds();
    double start = bench::Now();
    // One wait for the whole stretch, as an idle server's would be: slices of the host's own
    // would measure its timer, not the endpoint.
    for (double left = seconds; left > 0; left = seconds - (bench::Now() - start))
        ChannelWaitForEvent(channel, static_cast<unsigned>(left * 1000) + 1);
    double cpu = bench::ProcessCpuSeconds() - cpuBefore;
    double wall = bench::Now() - start;
    waiter.join();
    // A clock that did not move (Wine's counts in ticks of several milliseconds) measured nothing.
    SendMarker(channel, driver, kDone, cpu > 0 ? std::to_string(cpu / wall * 100.0) : std::string("nan"));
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
    outcome.note =
        std::isnan(outcome.value) ? "not measured: the process's CPU clock did not move" : "percent of one CPU";
    return outcome;
}

}  // namespace
