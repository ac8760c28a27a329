// Two machines in one: two namespace directories, each with its own bridge, joined by a NATS
// server (or a cluster of three) that the suite starts on free ports of 127.0.0.1 and stops by
// pid. The hosts are this binary re-run as peers, each in one namespace, and reach each other
// only through the bridges; the bridges and servers are the real programs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "support/peer.h"
#include "tool/program.h"
#include "vekIPC.h"

namespace {

using vekipc::test::PeerHear;
using vekipc::test::PeerProcess;
using vekipc::test::PeerSay;
using vekipc::test::SleepMs;
using vekipc::tooltest::Program;
namespace fs = std::filesystem;

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool PortAccepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

std::string Url(int port) { return "nats://127.0.0.1:" + std::to_string(port); }

// One nats-server on 127.0.0.1; with cluster ports, one of a cluster whose routes are all of them.
class NatsServer {
public:
    bool Start(int port, int clusterPort = 0, const std::vector<int>& routes = {}) {
        port_ = port;
        std::vector<std::string> args = {"-a", "127.0.0.1", "-p", std::to_string(port)};
        if (clusterPort != 0) {
            args.insert(args.end(),
                        {"--cluster_name", "vekipc", "--cluster", "nats://127.0.0.1:" + std::to_string(clusterPort)});
            std::string list;
            for (int route : routes)
                if (route != clusterPort)
                    list += (list.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(route);
            args.insert(args.end(), {"--routes", list});
        }
        if (!program_.Start(VEKIPC_NATS_SERVER, args)) return false;
        for (uint64_t end = NowMs() + 10000; NowMs() < end; SleepMs(20))
            if (PortAccepts(port)) return true;
        return false;
    }
    void Kill() { program_.Kill(); }
    int Port() const { return port_; }

private:
    Program program_;  // killed by pid when the test ends
    int port_ = 0;
};

// A machine: a namespace directory of its own and the bridge that serves it.
class Machine {
public:
    // The library makes the namespace directory itself, in a folder that must exist.
    Machine(const std::string& name, const std::string& root) : name_(name), directory_(root + "/" + name) {
        fs::remove_all(directory_);
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all);
    }
    bool StartBridge(const std::vector<std::string>& urls, const std::vector<std::string>& flags) {
        std::string list;
        for (const std::string& url : urls) list += (list.empty() ? "" : ",") + url;
        std::vector<std::string> args = {"--name", name_, "--nats", list};
        args.insert(args.end(), flags.begin(), flags.end());
        setenv("VEKIPC_NAMESPACE", directory_.c_str(), 1);
        return bridge_.Start(VEKIPC_BRIDGE_PATH, args) && bridge_.WaitForLine("ready");
    }
    // A host on this machine: a peer role whose first argument is the namespace.
    std::unique_ptr<PeerProcess> Host(const std::string& role, std::vector<std::string> args) {
        args.insert(args.begin(), directory_);
        auto peer = std::make_unique<PeerProcess>();
        if (!peer->Start(role, args)) return nullptr;
        return peer;
    }
    // The tool's list of this machine's endpoints.
    std::string List() {
        setenv("VEKIPC_NAMESPACE", directory_.c_str(), 1);
        return vekipc::tooltest::RunProgram(VEKIPC_TOOL_PATH, {"list"}).out;
    }
    Program& Bridge() { return bridge_; }

private:
    std::string name_;
    std::string directory_;
    Program bridge_;
};

std::string TestRoot() {
    const char* base = getenv("VEKIPC_NAMESPACE");
    // Without one (a run by hand), a folder of this run's own: two runs sharing one would take
    // each other's names and remove each other's namespaces.
    std::string root = base != nullptr ? base : "/tmp/vekipc-bridge-test-" + std::to_string(getpid());
    fs::create_directories(root);
    return root;
}

// ---- the hosts -------------------------------------------------------------------------------

void EnterNamespace(const std::vector<std::string>& args) { setenv("VEKIPC_NAMESPACE", args.at(0).c_str(), 1); }

std::string Field(const char* field) { return std::string(field, strnlen(field, VEKIPC_MAX_NAME)); }

// A role that gives up says why, with the errno of the call that failed, so that a test that
// meets it shows the reason instead of an output that just ends.
int GiveUp(int code, const std::string& why) {
    int error = errno;
    PeerSay("gave up (" + std::to_string(code) + "): " + why + ": errno " + std::to_string(error) + " (" +
            std::strerror(error) + ")");
    return code;
}

// A stand-in runs before its channels are open; its marker says they are.
bool StandInReady(const std::string& name) {
    ShareMemory* marker = ShareMemoryOpen((name + "_BRIDGE_STAND_IN").c_str());
    if (marker == nullptr) return false;
    ShareMemoryDestroy(marker);
    return true;
}

bool AwaitActive(const std::string& name, uint32_t ms = 20000) {
    bool standIn = name.find('@') != std::string::npos;
    for (uint64_t end = NowMs() + ms; NowMs() < end; SleepMs(20))
        if (IPCCheckActive(name.c_str()) && (!standIn || StandInReady(name))) return true;
    return false;
}

struct Channels {
    Channel* all[VEKIPC_MAX_CHANNELS] = {};
    int count = VEKIPC_MAX_CHANNELS;
    // Channels 1 to count.
    bool Open() {
        for (int id = 1; id <= count; ++id)
            if ((all[id - 1] = ChannelCreate(static_cast<unsigned short>(id))) == nullptr) return false;
        return true;
    }
    ~Channels() {
        for (Channel* channel : all)
            if (channel != nullptr) ChannelDestroy(channel);
    }
};

// serve NS NAME [paused|channels:N]: (paused: reads nothing until told "read"; channels:N: opens only
// channels 1 to N, else all 64) says "from SENDER" for each new sender; answers
// requests with their payload on every channel, except "hold", which it keeps; a request "tally C" is answered with
// what the plain messages on channel C were: how many, the last number, and how many came out of order. Prints "notice
// PEER" for each notice.
VEKIPC_PEER_ROLE(serve) {
    EnterNamespace(args);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    Channels channels;
    const std::string option = args.size() > 2 ? args[2] : "";
    if (option.rfind("channels:", 0) == 0) channels.count = std::stoi(option.substr(9));
    if (!channels.Open()) return GiveUp(3, "ChannelCreate");
    std::map<int, uint32_t> count, last, disorder;
    std::set<std::string> senders;
    PeerSay("ready");
    std::string word;
    if (option == "paused" && !(PeerHear(&word, 120000) && word == "read")) return GiveUp(5, "no word to read");
    for (;;) {
        int index = -1;
        int event = ChannelWaitForAny(channels.all, channels.count, VEKIPC_INFINITE, &index);
        if (event == VEKIPC_EVENT_DISCONNECT) {
            DisconnectNotice notice;
            while (ChannelGetDisconnect(channels.all[index], &notice)) PeerSay("notice " + Field(notice.peerName));
            continue;
        }
        if (event != VEKIPC_EVENT_RECEIVE) return GiveUp(4, "ChannelWaitForAny gave " + std::to_string(event));
        while (SharePacket* packet = ChannelGetRecvPacket(channels.all[index])) {
            std::string payload(static_cast<char*>(packet->payload), packet->payloadLength);
            std::string sender = Field(packet->senderName);
            int channel = packet->channelId;
            if (senders.insert(sender).second) PeerSay("from " + sender);
            if (packet->type == VEKIPC_SEND && payload.size() >= 4) {
                uint32_t number = 0;
                std::memcpy(&number, payload.data(), 4);
                if (number <= last[channel]) ++disorder[channel];
                last[channel] = number;
                ++count[channel];
            } else if (packet->type == VEKIPC_REQUEST && payload == "hold") {
                PeerSay("held");
            } else if (packet->type == VEKIPC_REQUEST && payload.rfind("tally ", 0) == 0) {
                int of = std::stoi(payload.substr(6));
                std::string answer =
                    std::to_string(count[of]) + " " + std::to_string(last[of]) + " " + std::to_string(disorder[of]);
                ChannelSendResponse(channels.all[index], sender.c_str(), answer.data(), static_cast<int>(answer.size()),
                                    static_cast<int>(packet->sequence));
            } else if (packet->type == VEKIPC_REQUEST) {
                ChannelSendResponse(channels.all[index], sender.c_str(), payload.data(),
                                    static_cast<int>(payload.size()), static_cast<int>(packet->sequence));
            }
            DestroySharePacket(packet);
        }
    }
}

std::string Request(Channel* channel, const std::string& target, const std::string& payload, uint32_t timeoutMs,
                    int* result = nullptr) {
    SharePacket* response = nullptr;
    int sequence = ChannelSendRequestSync(channel, target.c_str(), payload.data(), static_cast<int>(payload.size()),
                                          &response, timeoutMs, nullptr, nullptr);
    if (result != nullptr) *result = sequence;
    if (sequence <= 0 || response == nullptr) return "(no answer)";
    std::string answer(static_cast<char*>(response->payload), response->payloadLength);
    DestroySharePacket(response);
    return answer;
}

// Plain messages numbered from first to last on one channel, each tried again while the
// target's backlog is full.
// A send refused because the target is not running (its stand-in is coming back) is told to the
// sender at once: with refused given, it is counted there and the stream goes on.
bool Stream(Channel* channel, const std::string& target, uint32_t first, uint32_t last, uint32_t pauseUs = 0,
            int* refused = nullptr) {
    char payload[64] = {};
    for (uint32_t number = first; number <= last; ++number) {
        std::memcpy(payload, &number, 4);
        while (ChannelSend(channel, target.c_str(), payload, sizeof payload) == 0) {
            if (errno == ECONNREFUSED && refused != nullptr) {
                ++*refused;
                break;
            }
            if (errno != EAGAIN) return false;
            SleepMs(1);
        }
        if (pauseUs != 0) std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
    }
    return true;
}

// exchange NS NAME TARGET: blocking requests on three channels with payloads up to the largest,
// a request that does not block, then 20000 plain messages whose tally the target reports.
VEKIPC_PEER_ROLE(exchange) {
    EnterNamespace(args);
    const std::string target = args.at(2);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    if (!AwaitActive(target)) return GiveUp(2, target + " did not come");
    Channels channels;
    if (!channels.Open()) return GiveUp(3, "ChannelCreate");
    for (int id : {1, 33, 64}) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{64}, size_t{4096}, size_t{65536}, size_t{524192}}) {
            std::string payload(size, '\0');
            for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + id) % 26);
            int result = 0;
            std::string answer = Request(channels.all[id - 1], target, payload, 20000, &result);
            if (result <= 0 || answer != payload) {
                return GiveUp(4, "request on channel " + std::to_string(id) + " of " + std::to_string(size) +
                                     " bytes: " + std::to_string(result) + ", answer of " +
                                     std::to_string(answer.size()) + " bytes");
            }
        }
    }
    Channel* loose = channels.all[9];
    int sequence = ChannelSendRequest(loose, target.c_str(), "loose", 5);
    if (sequence <= 0) return GiveUp(5, "ChannelSendRequest");
    int event = ChannelWaitForEvent(loose, 20000);
    if (event != VEKIPC_EVENT_RECEIVE) return GiveUp(5, "waiting for the loose answer gave " + std::to_string(event));
    SharePacket* response = ChannelGetRecvPacket(loose);
    bool matched = response != nullptr && response->type == VEKIPC_RESPONSE &&
                   static_cast<int>(response->sequence) == sequence &&
                   std::string(static_cast<char*>(response->payload), response->payloadLength) == "loose";
    DestroySharePacket(response);
    if (!matched) return GiveUp(6, "the loose answer did not match");
    if (!Stream(channels.all[6], target, 1, 20000)) return GiveUp(7, "ChannelSend");
    PeerSay("tally " + Request(channels.all[6], target, "tally 7", 20000));
    return 0;
}

// hold NS NAME TARGET: a request the target keeps, without limit of time; says how it ended
// and which notice came.
VEKIPC_PEER_ROLE(hold) {
    EnterNamespace(args);
    const std::string target = args.at(2);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    if (!AwaitActive(target)) return GiveUp(2, target + " did not come");
    Channel* channel = ChannelCreate(3);
    PeerSay("asking");
    int result = 0;
    Request(channel, target, "hold", VEKIPC_INFINITE, &result);
    PeerSay("ended " + std::to_string(result));
    if (ChannelWaitForEvent(channel, 20000) == VEKIPC_EVENT_DISCONNECT) {
        DisconnectNotice notice;
        while (ChannelGetDisconnect(channel, &notice)) PeerSay("notice " + Field(notice.peerName));
    }
    ChannelDestroy(channel);
    return 0;
}

// ask NS NAME TARGET: for each line "CHANNEL PAYLOAD" a blocking request of a minute on that
// channel, once the target runs; says "answer PAYLOAD", or "ended RESULT errno E after MS ms"
// followed by "notice PEER" for each notice that came with it.
VEKIPC_PEER_ROLE(ask) {
    EnterNamespace(args);
    const std::string target = args.at(2);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    Channels channels;
    if (!channels.Open()) return GiveUp(3, "ChannelCreate");
    PeerSay("ready");
    std::string line;
    while (PeerHear(&line, 120000)) {
        size_t space = line.find(' ');
        Channel* channel = channels.all[std::stoi(line.substr(0, space)) - 1];
        if (!AwaitActive(target)) return GiveUp(4, target + " did not come");
        int result = 0;
        uint64_t start = NowMs();
        std::string answer = Request(channel, target, line.substr(space + 1), 60000, &result);
        int error = errno;
        if (result > 0) {
            PeerSay("answer " + answer);
            continue;
        }
        PeerSay("ended " + std::to_string(result) + " errno " + std::to_string(error) + " after " +
                std::to_string(NowMs() - start) + " ms");
        DisconnectNotice notice;
        while (ChannelGetDisconnect(channel, &notice)) PeerSay("notice " + Field(notice.peerName));
    }
    return 0;
}

// talk NS NAME TARGET...: one request to each target on channel 2, then prints every notice
// until told to stop.
VEKIPC_PEER_ROLE(talk) {
    EnterNamespace(args);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    Channel* channel = ChannelCreate(2);
    for (size_t i = 2; i < args.size(); ++i) {
        if (!AwaitActive(args[i])) return GiveUp(3, args[i] + " did not come");
        int result = 0;
        Request(channel, args[i], "hi", 20000, &result);
        if (result <= 0) return GiveUp(4, "request to " + args[i] + ": " + std::to_string(result));
    }
    PeerSay("talked");
    for (uint64_t end = NowMs() + 30000; NowMs() < end;) {
        if (ChannelWaitForEvent(channel, 100) != VEKIPC_EVENT_DISCONNECT) continue;
        DisconnectNotice notice;
        while (ChannelGetDisconnect(channel, &notice)) PeerSay("notice " + Field(notice.peerName));
    }
    ChannelDestroy(channel);
    return 0;
}

// flow NS NAME TARGET: numbered messages on channel 7 at about 1000 a second until told
// "stop", then the target's tally, asked again while its stand-in comes back; counts notices and
// sends refused while the stand-in was gone.
VEKIPC_PEER_ROLE(flow) {
    EnterNamespace(args);
    const std::string target = args.at(2);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    if (!AwaitActive(target)) return GiveUp(2, target + " did not come");
    Channel* channel = ChannelCreate(7);
    int notices = 0;
    auto countNotices = [&] {
        DisconnectNotice notice;
        while (ChannelGetDisconnect(channel, &notice)) ++notices;
    };
    uint32_t sent = 0;
    std::string line;
    PeerSay("flowing");
    // The wait for the word "stop" paces the flow: a millisecond a message.
    while (!PeerHear(&line, 1)) {
        ++sent;
        if (!Stream(channel, target, sent, sent, 0, &notices)) return GiveUp(3, "ChannelSend");
        if (sent % 200 == 0) PeerSay("sent " + std::to_string(sent));
        countNotices();
    }
    std::string tally = "(no answer)";
    for (uint64_t end = NowMs() + 30000; tally == "(no answer)" && NowMs() < end; SleepMs(50)) {
        if (!AwaitActive(target, 1000)) continue;
        tally = Request(channel, target, "tally 7", 3000);
    }
    SleepMs(200);
    countNotices();
    PeerSay("flowed " + std::to_string(sent) + " " + std::to_string(notices) + " " + tally);
    ChannelDestroy(channel);
    return 0;
}

// flood NS NAME TARGET: plain messages on channel 7 until the sends have been refused for two
// seconds on end (the backlog's bound); says how many went, then on "tally" asks for the tally.
VEKIPC_PEER_ROLE(flood) {
    EnterNamespace(args);
    const std::string target = args.at(2);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    if (!AwaitActive(target)) return GiveUp(2, target + " did not come");
    Channel* channel = ChannelCreate(7);
    char payload[64] = {};
    uint32_t sent = 0;
    uint64_t refusedSince = 0;
    for (uint64_t end = NowMs() + 100000; NowMs() < end && sent < 4000000;) {
        uint32_t number = sent + 1;
        std::memcpy(payload, &number, 4);
        if (ChannelSend(channel, target.c_str(), payload, sizeof payload) != 0) {
            sent = number;
            refusedSince = 0;
            continue;
        }
        if (errno != EAGAIN) return GiveUp(3, "ChannelSend of number " + std::to_string(number));
        if (refusedSince == 0) refusedSince = NowMs();
        if (NowMs() - refusedSince >= 2000) break;
        SleepMs(1);
    }
    PeerSay("held back after " + std::to_string(sent));
    std::string line;
    if (!PeerHear(&line, 120000)) return GiveUp(4, "no word to tally");
    std::string tally = "(no answer)";
    for (uint64_t end = NowMs() + 60000; tally == "(no answer)" && NowMs() < end;)
        tally = Request(channel, target, "tally 7", 5000);
    PeerSay("tally " + tally);
    ChannelDestroy(channel);
    return 0;
}

// absent NS NAME TARGET PRESENT: once PRESENT is there, TARGET must not appear for two seconds,
// and a request to it ends at once.
VEKIPC_PEER_ROLE(absent) {
    EnterNamespace(args);
    if (!IPCStartup(args.at(1).c_str())) return GiveUp(2, "IPCStartup");
    if (!AwaitActive(args.at(3))) return GiveUp(3, args.at(3) + " did not come");
    if (AwaitActive(args.at(2), 2000)) {
        PeerSay("present");
        return 0;
    }
    Channel* channel = ChannelCreate(4);
    int result = 0;
    uint64_t start = NowMs();
    Request(channel, args.at(2), "x", 20000, &result);
    PeerSay("absent " + std::to_string(result) + " after " + std::to_string(NowMs() - start) + " ms");
    ChannelDestroy(channel);
    return 0;
}

// ---- the tests -------------------------------------------------------------------------------

// Stand-in names must fit the library's 32 characters and never carry a stand-in again.
TEST(BridgeNames, FitThirtyTwoCharactersOrAreRefused) {
    struct Case {
        std::string endpoint, bridge, standIn;  // standIn empty: refused
    };
    const std::string thirty(30, 'e');
    const Case cases[] = {
        {"greeter", "b", "greeter@b"},
        {thirty, "b", thirty + "@b"},  // 32 characters
        {thirty + "e", "b", ""},       // 33
        {"greeter", std::string(16, 'b'), "greeter@" + std::string(16, 'b')},
        {"greeter", std::string(17, 'b'), ""},  // a bridge name of 17
        {"me@c", "b", ""},                      // a stand-in of a third bridge
        {"greeter", "b.c", ""},                 // a NATS subject's separator
        {"greeter", "", ""},
        {"", "b", ""},
        {std::string("gr\0et", 5), "b", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vekipc::bridge::StandInName(c.endpoint, c.bridge), c.standIn) << c.endpoint << " " << c.bridge;
        std::string endpoint, bridge;
        bool split = vekipc::bridge::SplitStandInName(c.endpoint + "@" + c.bridge, &endpoint, &bridge);
        EXPECT_EQ(split, !c.standIn.empty()) << c.endpoint << " " << c.bridge;
    }
    // The bridge refuses an import that cannot be a name here.
    auto refused = vekipc::tooltest::RunProgram(VEKIPC_BRIDGE_PATH, {"--name", "a", "--import", thirty + "e@b"});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("within 32 characters"), std::string::npos) << refused.err;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = TestRoot() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        a_ = std::make_unique<Machine>("a", root_);
        b_ = std::make_unique<Machine>("b", root_);
    }
    // One server, both bridges on it: b exports greeter and counter, a imports them (and, where
    // asked, secret@b, which b does not export).
    // With aExports, a exports those too and b imports them.
    void StartPair(const std::vector<std::string>& moreImports = {}, const std::string& aExports = "") {
        ASSERT_TRUE(server_.Start(FreePort()));
        std::vector<std::string> flagsB = {"--export", "greeter,counter"};
        std::vector<std::string> flagsA = {"--import", "greeter@b", "--import", "counter@b"};
        for (const std::string& name : moreImports) flagsA.insert(flagsA.end(), {"--import", name});
        if (!aExports.empty()) {
            flagsA.insert(flagsA.end(), {"--export", aExports});
            flagsB.insert(flagsB.end(), {"--import", aExports + "@a"});
        }
        ASSERT_TRUE(b_->StartBridge({Url(server_.Port())}, flagsB));
        ASSERT_TRUE(a_->StartBridge({Url(server_.Port())}, flagsA));
    }
    std::unique_ptr<PeerProcess> Serve(Machine& machine, const std::string& name) {
        auto peer = machine.Host("serve", {name});
        EXPECT_TRUE(peer && peer->WaitForLine("ready"));
        return peer;
    }

    std::string root_;
    NatsServer server_;
    std::unique_ptr<Machine> a_, b_;
};

TEST_F(Bridge, RequestsAndAStreamCrossInOrderAndComplete) {
    StartPair();
    auto greeter = Serve(*b_, "greeter");
    auto client = a_->Host("exchange", {"me", "greeter@b"});
    ASSERT_TRUE(client);
    std::string line;
    ASSERT_TRUE(client->ReadLine(&line, 120000)) << "the peer ended with " << client->Wait();
    EXPECT_EQ(line, "tally 20000 20000 0");  // all of them, the last one last, none out of order
    EXPECT_EQ(client->Wait(), 0);
}

// The other way: a server on a answers a client on b.
TEST_F(Bridge, RequestsAndAStreamCrossTheOtherWayToo) {
    StartPair({}, "svc");
    auto svc = Serve(*a_, "svc");
    auto client = b_->Host("exchange", {"cli", "svc@a"});
    ASSERT_TRUE(client);
    std::string line;
    ASSERT_TRUE(client->ReadLine(&line, 120000)) << "the peer ended with " << client->Wait();
    EXPECT_EQ(line, "tally 20000 20000 0");
    EXPECT_EQ(client->Wait(), 0);
}

// A request ended by a refusal on b: its result, its notice, and how long it took.
struct Refusal {
    int result = 0;
    int error = 0;
    uint64_t ms = 0;
    std::set<std::string> notices;
};

// Reads what the ask role said about one request that did not get its answer.
bool ReadRefusal(PeerProcess& client, Refusal* refusal) {
    std::string line;
    if (!client.ReadLine(&line, 120000)) return false;
    unsigned long long ms = 0;
    if (std::sscanf(line.c_str(), "ended %d errno %d after %llu ms", &refusal->result, &refusal->error, &ms) != 3) {
        ADD_FAILURE() << line;
        return false;
    }
    refusal->ms = ms;
    while (client.ReadLine(&line, 500) && line.rfind("notice ", 0) == 0) refusal->notices.insert(line.substr(7));
    return true;
}

// Asks on channel 1 until the stand-in, back after a refusal, carries the request to an answer.
void ExpectAnsweredAgain(PeerProcess& client) {
    std::string line;
    for (int attempt = 0; attempt < 20; ++attempt) {
        ASSERT_TRUE(client.WriteLine("1 again"));
        ASSERT_TRUE(client.ReadLine(&line, 120000)) << "the peer ended with " << client.Wait();
        if (line == "answer again") return;
        while (client.ReadLine(&line, 200) && line.rfind("notice ", 0) == 0) {
        }
        SleepMs(200);
    }
    ADD_FAILURE() << "not answered again: " << line;
}

// What a target on b refuses (a channel it has not opened) comes back: the client on a gets the
// notice of greeter@b on that channel and its blocking request ends, as for a local target.
TEST_F(Bridge, ARequestOnAChannelTheServerHasNotOpenedEndsWithANotice) {
    StartPair();
    auto greeter = b_->Host("serve", {"greeter", "channels:4"});
    ASSERT_TRUE(greeter && greeter->WaitForLine("ready"));
    auto client = a_->Host("ask", {"me", "greeter@b"});
    ASSERT_TRUE(client && client->WaitForLine("ready"));
    ASSERT_TRUE(client->WriteLine("1 hi"));
    ASSERT_TRUE(client->WaitForLine("answer hi", 60000));
    ASSERT_TRUE(client->WriteLine("9 hi"));
    Refusal refusal;
    ASSERT_TRUE(ReadRefusal(*client, &refusal));
    EXPECT_EQ(refusal.result, -1);
    EXPECT_EQ(refusal.error, ECONNREFUSED);
    EXPECT_EQ(refusal.notices, std::set<std::string>{"greeter@b"});
    // Far less than the request's minute: the refusal came back; the bound only allows for load.
    EXPECT_LT(refusal.ms, 20000u);
    // b counts the refused packet as dropped, for the sender's stand-in.
    ASSERT_TRUE(b_->Bridge().Signal(SIGUSR1));
    std::string counts;
    while (counts.rfind("me@a: ", 0) != 0) ASSERT_TRUE(b_->Bridge().ReadLine(&counts)) << "no counts of me@a";
    EXPECT_NE(counts.find(", dropped 1, "), std::string::npos) << counts;
    ExpectAnsweredAgain(*client);
}

// A server on b killed and started again at once, before its bridge looks: the request that
// reached the dead one, or that the stand-in on b found it gone for, ends on a with its notice.
TEST_F(Bridge, ARequestToAServerThatJustDiedEndsWithANotice) {
    StartPair();
    auto greeter = Serve(*b_, "greeter");
    auto client = a_->Host("ask", {"me", "greeter@b"});
    ASSERT_TRUE(client && client->WaitForLine("ready"));
    ASSERT_TRUE(client->WriteLine("1 hi"));
    ASSERT_TRUE(client->WaitForLine("answer hi", 60000));
    struct Case {
        const char* what;
        bool askFirst;  // the request is held by the server when it is killed
    };
    for (const Case& c : {Case{"held when killed", true}, Case{"sent after the kill", false}}) {
        SCOPED_TRACE(c.what);
        if (c.askFirst) {
            ASSERT_TRUE(client->WriteLine("2 hold"));
            ASSERT_TRUE(greeter->WaitForLine("held"));
        }
        greeter->Kill();
        if (!c.askFirst) {
            ASSERT_TRUE(client->WriteLine("2 hi"));
        }
        greeter = Serve(*b_, "greeter");
        Refusal refusal;
        ASSERT_TRUE(ReadRefusal(*client, &refusal));
        EXPECT_EQ(refusal.error, ECONNREFUSED);
        EXPECT_LT(refusal.ms, 20000u);
        // -1 with the notice, or 0 when greeter@b was found gone already (refused at once).
        if (refusal.result == -1) {
            EXPECT_EQ(refusal.notices, std::set<std::string>{"greeter@b"});
        } else {
            EXPECT_EQ(refusal.result, 0);
        }
        ExpectAnsweredAgain(*client);
    }
}

// A server on b that reads nothing holds the sender on a back as a local one would: its sends
// are refused once the bounded backlogs on the way are full, and nothing that went is lost.
TEST_F(Bridge, AServerThatDoesNotReadHoldsTheSenderBackAndLosesNothing) {
    StartPair();
    auto greeter = b_->Host("serve", {"greeter", "paused"});
    ASSERT_TRUE(greeter && greeter->WaitForLine("ready"));
    auto client = a_->Host("flood", {"me", "greeter@b"});
    ASSERT_TRUE(client);
    std::string line;
    ASSERT_TRUE(client->ReadLine(&line, 120000)) << "the peer ended with " << client->Wait();
    ASSERT_EQ(line.rfind("held back after ", 0), 0u) << line;
    std::string sent = line.substr(16);
    // About 260,000 of 64 B fit on the way: the sender's, stand-ins' and target's bounded
    // backlogs, rings and lists, and the pair's credit; far fewer than a buffer without bound.
    EXPECT_LT(std::stoul(sent), 1000000u) << "held without bound";
    ASSERT_TRUE(greeter->WriteLine("read"));
    ASSERT_TRUE(client->WriteLine("tally"));
    ASSERT_TRUE(client->ReadLine(&line, 120000)) << "the peer ended with " << client->Wait();
    EXPECT_EQ(line, "tally " + sent + " " + sent + " 0");
}

TEST_F(Bridge, AServerKilledEndsTheBlockingRequestAndTellsTheClient) {
    StartPair();
    auto greeter = Serve(*b_, "greeter");
    auto client = a_->Host("hold", {"me", "greeter@b"});
    ASSERT_TRUE(client && client->WaitForLine("asking"));
    ASSERT_TRUE(greeter->WaitForLine("held"));
    uint64_t killed = NowMs();
    greeter->Kill();
    std::string line;
    ASSERT_TRUE(client->ReadLine(&line)) << "the peer ended with " << client->Wait();
    EXPECT_EQ(line, "ended -1");
    // The promise is 2 s (docs/bridge.md); the bound here only keeps a hang from passing, with
    // room for a loaded machine.
    EXPECT_LT(NowMs() - killed, 10000u);
    ASSERT_TRUE(client->ReadLine(&line)) << "the peer ended with " << client->Wait();
    EXPECT_EQ(line, "notice greeter@b");
}

// The client on a killed: its stand-in me@a on b goes, and the server that talked with it hears.
TEST_F(Bridge, AClientKilledOnATellsTheServerOnB) {
    StartPair();
    auto greeter = Serve(*b_, "greeter");
    auto client = a_->Host("talk", {"me", "greeter@b"});
    ASSERT_TRUE(client && client->WaitForLine("talked"));
    ASSERT_TRUE(greeter->WaitForLine("from me@a"));
    uint64_t killed = NowMs();
    client->Kill();
    EXPECT_TRUE(greeter->WaitForLine("notice me@a"));
    // The promise is 2 s (docs/bridge.md); the bound allows for a loaded machine.
    EXPECT_LT(NowMs() - killed, 10000u);
}

TEST_F(Bridge, ABridgeKilledGivesANoticeForEveryStandIn) {
    StartPair();
    auto greeter = Serve(*b_, "greeter");
    auto counter = Serve(*b_, "counter");
    auto client = a_->Host("talk", {"me", "greeter@b", "counter@b"});
    ASSERT_TRUE(client && client->WaitForLine("talked"));
    std::string listed = b_->List();
    EXPECT_NE(listed.find("me@a\tchannels 1-64 (stand-in of 'me' on bridge 'a')\n"), std::string::npos) << listed;
    uint64_t killed = NowMs();
    b_->Bridge().Kill();
    std::set<std::string> heard;
    std::string line;
    while (heard.size() < 2 && client->ReadLine(&line)) heard.insert(line);
    EXPECT_EQ(heard, (std::set<std::string>{"notice greeter@b", "notice counter@b"}));
    EXPECT_LT(NowMs() - killed, 10000u);
    // On b, the stand-in of a's client went with its bridge, and the servers were told.
    EXPECT_TRUE(greeter->WaitForLine("notice me@a"));
    EXPECT_TRUE(counter->WaitForLine("notice me@a"));
}

TEST_F(Bridge, AServerOfTheClusterKilledMidStreamLosesNothingUntold) {
    int ports[3] = {FreePort(), FreePort(), FreePort()};
    std::vector<int> routes = {FreePort(), FreePort(), FreePort()};
    NatsServer cluster[3];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cluster[i].Start(ports[i], routes[i], routes));
    // a reaches the cluster through its first server until that one goes; b through the others.
    ASSERT_TRUE(b_->StartBridge({Url(ports[1]), Url(ports[2])}, {"--export", "greeter"}));
    ASSERT_TRUE(a_->StartBridge({Url(ports[0]), Url(ports[1]), Url(ports[2])}, {"--import", "greeter@b"}));
    auto greeter = Serve(*b_, "greeter");
    auto client = a_->Host("flow", {"me", "greeter@b"});
    ASSERT_TRUE(client && client->WaitForLine("flowing", 60000));
    ASSERT_TRUE(client->WaitForLine("sent 1000"));
    cluster[0].Kill();
    ASSERT_TRUE(client->WaitForLine("sent 3000", 60000));
    ASSERT_TRUE(client->WriteLine("stop"));
    std::string line;
    for (uint64_t end = NowMs() + 60000; NowMs() < end;) {
        ASSERT_TRUE(client->ReadLine(&line, 60000)) << "the peer ended with " << client->Wait();
        if (line.rfind("flowed ", 0) == 0) break;
    }
    std::istringstream words(line.substr(7));
    uint32_t sent = 0, notices = 0, received = 0, last = 0, disorder = 0;
    ASSERT_TRUE(words >> sent >> notices >> received >> last >> disorder) << line;
    EXPECT_EQ(disorder, 0u) << line;
    EXPECT_GT(last, 2500u) << "traffic did not resume through another server: " << line;
    // The sender of what was lost is told: its stand-in of greeter went.
    if (received < sent) {
        EXPECT_GT(notices, 0u) << "lost without a word to the sender: " << line;
    }
}

// Bridges started while their server is not up yet run (and end on SIGTERM), and connect once
// it comes.
TEST_F(Bridge, BridgesStartedBeforeTheirServerConnectOnceItComes) {
    int port = FreePort();
    ASSERT_TRUE(b_->StartBridge({Url(port)}, {"--export", "greeter"}));
    ASSERT_TRUE(a_->StartBridge({Url(port)}, {"--import", "greeter@b"}));
    Machine early("early", root_);
    ASSERT_TRUE(early.StartBridge({Url(port)}, {}));
    ASSERT_TRUE(early.Bridge().Signal(SIGTERM));
    EXPECT_EQ(early.Bridge().Wait(10000), 0);
    ASSERT_TRUE(server_.Start(port));
    auto greeter = Serve(*b_, "greeter");
    auto client = a_->Host("exchange", {"me", "greeter@b"});
    ASSERT_TRUE(client);
    std::string line;
    ASSERT_TRUE(client->ReadLine(&line, 120000)) << "the peer ended with " << client->Wait();
    EXPECT_EQ(line, "tally 20000 20000 0");
}

TEST_F(Bridge, OnlyTheAllowListIsReached) {
    StartPair({"secret@b"});
    auto greeter = Serve(*b_, "greeter");
    auto secret = Serve(*b_, "secret");
    // The stand-in greeter@b comes, secret@b does not, though a asks for it.
    auto client = a_->Host("absent", {"me", "secret@b", "greeter@b"});
    ASSERT_TRUE(client);
    std::string line;
    ASSERT_TRUE(client->ReadLine(&line)) << "the peer ended with " << client->Wait();
    EXPECT_EQ(line.rfind("absent -1 after ", 0), 0u) << line;
    std::string listed = a_->List();
    EXPECT_NE(listed.find("greeter@b\tchannels 1-64 (stand-in of 'greeter' on bridge 'b')\n"), std::string::npos)
        << listed;
    EXPECT_EQ(listed.find("secret"), std::string::npos) << listed;
    // Frames forged on the network, hostile or naming what b does not export, reach nobody,
    // and b goes on serving.
    natsConnection* connection = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, Url(server_.Port()).c_str()), NATS_OK);
    vekipc::bridge::BundleHeader header{"a", 1};
    vekipc::bridge::Record forged;
    forged.source = "me";
    forged.target = "secret";
    forged.channel = 1;
    forged.type = 1;
    forged.sequence = 1;
    forged.pairSequence = 1;
    forged.payload = "let me in";
    std::string bundle;
    vekipc::bridge::AppendBundleHeader(bundle, header);
    vekipc::bridge::AppendRecord(bundle, forged);
    std::vector<std::string> frames = {bundle, bundle.substr(0, bundle.size() - 3), std::string(300, '\xff'), ""};
    std::string badChannel = bundle;
    badChannel[bundle.size() - forged.payload.size() - 14] = 65;  // the channel field
    frames.push_back(badChannel);
    for (const std::string& frame : frames)
        natsConnection_Publish(connection, "vekipc.bridge.b", frame.data(), static_cast<int>(frame.size()));
    natsConnection_FlushTimeout(connection, 5000);
    natsConnection_Destroy(connection);
    auto other = a_->Host("exchange", {"me2", "greeter@b"});
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->ReadLine(&line, 120000)) << "the peer ended with " << other->Wait();
    EXPECT_EQ(line, "tally 20000 20000 0");
    while (secret->ReadLine(&line, 500)) EXPECT_NE(line.rfind("from ", 0), 0u) << line;
}

}  // namespace
