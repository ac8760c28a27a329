// Liveness between real processes: every channel that talked with a peer is told of its end
// once, whichever path finds it and whatever else is sent; a dead name runs again at once,
// whoever still holds its queue; two starters of one dead name, one winner; many lives of one
// name in one process; and nothing a killed endpoint made stays behind (Linux).
// With VEKIPC_OTHER_BUILD_PEER naming this suite's binary of the other build (Windows), the
// peers whose lives end are that build's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/send_schedule.h"
#include "endpoint_helpers.h"

#ifndef _WIN32
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

using namespace vekipc::test;

namespace {

constexpr unsigned short kLifeChannels = 7;

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string SenderOf(const SharePacket* packet) {
    return std::string(packet->senderName, strnlen(packet->senderName, VEKIPC_MAX_NAME));
}

std::string NoticePeer(const DisconnectNotice& notice) {
    return std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME));
}

// Rounds of the cases that repeat: a few in make check, more when measuring.
int Rounds(int usual) {
    const char* chosen = std::getenv("VEKIPC_LIVENESS_ROUNDS");
    return chosen != nullptr && std::atoi(chosen) > 0 ? std::atoi(chosen) : usual;
}

// Starts a peer from the other build when one is named, else from this binary.
bool StartPeer(PeerProcess& peer, const std::string& role, const std::vector<std::string>& args) {
    const char* other = std::getenv("VEKIPC_OTHER_BUILD_PEER");
    if (other != nullptr && *other != '\0') return peer.StartProgram(other, role, args);
    return peer.Start(role, args);
}

// Answers a request with "re:" + its payload; echoes a plain message. Takes the record.
void Answer(Channel* channel, SharePacket* packet) {
    std::string sender = SenderOf(packet);
    if (packet->type == VEKIPC_REQUEST) {
        std::string reply = "re:" + PayloadOf(packet);
        ChannelSendResponse(channel, sender.c_str(), reply.data(), static_cast<int>(reply.size()),
                            static_cast<int>(packet->sequence));
    } else if (packet->type == VEKIPC_SEND) {
        ChannelSend(channel, sender.c_str(), packet->payload, static_cast<int>(packet->payloadLength));
    }
    DestroySharePacket(packet);
}

// Serves a channel until it is closed: answers, and throws notices away.
void Serve(Channel* channel) {
    for (;;) {
        int event = ChannelWaitForEvent(channel, VEKIPC_INFINITE);
        if (event == VEKIPC_EVENT_CLOSED || event < 0) return;
        DisconnectNotice notice{};
        while (ChannelGetDisconnect(channel, &notice)) {
        }
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) Answer(channel, packet);
    }
}

// One request on channel, answered within the bound: "re:" + question.
bool Asks(Channel* channel, const std::string& target, const std::string& question) {
    SharePacket* response = nullptr;
    int sequence = ChannelSendRequestSync(channel, target.c_str(), question.data(), static_cast<int>(question.size()),
                                          &response, kPeerTimeoutMs, nullptr, nullptr);
    bool answered = sequence > 0 && response != nullptr && PayloadOf(response) == "re:" + question;
    DestroySharePacket(response);
    return answered;
}

// ---- Peer roles ------------------------------------------------------------------------------

// One life of the endpoint args[0]. Its first start-up must succeed, as the name is dead when
// it is started: it then says how long that took, "ready MS". One that fails tries again until
// the name is free (within the bound) and says "late MS". Then it serves channels 1 to 7.
// "stall" stops its receive pass (it takes the channel-table lock), so that its ring fills and
// senders hold packets.
VEKIPC_PEER_ROLE(life) {
    const std::string& name = args.at(0);
    uint64_t start = NowMs();
    bool first = true;
    while (!IPCStartup(name.c_str())) {
        if (NowMs() - start > kPeerTimeoutMs) return 1;
        first = false;
        SleepMs(1);
    }
    uint64_t took = NowMs() - start;
    std::vector<Channel*> channels;
    std::vector<std::thread> servers;
    for (unsigned short id = 1; id <= kLifeChannels; ++id) channels.push_back(ChannelCreate(id));
    // A host loop's event too, whose files must go with the life as the others do.
    if (ChannelGetWaitHandle(channels[0]) == VEKIPC_NO_WAIT_HANDLE) return 3;
    for (Channel* channel : channels) servers.emplace_back(Serve, channel);
    PeerSay((first ? "ready " : "late ") + std::to_string(took));
    std::string line;
    bool stalled = false;
    while (PeerHear(&line, 600000) && line != "quit") {
        if (line == "stall" && !stalled) {
            IPCEndpoint::Instance().ChannelTableLock().Enter();
            stalled = true;
            PeerSay("stalled");
        }
    }
    if (stalled) IPCEndpoint::Instance().ChannelTableLock().Leave();
    for (Channel* channel : channels) ChannelClose(channel);
    for (std::thread& server : servers) server.join();
    for (Channel* channel : channels) ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 2;
}

// The endpoint args[0], holding the receive queue of args[1]: one request on channel 1 opens it
// ("holding" once answered). With args[2] "busy" it then sends there every 10 ms, whether the
// target lives or not. Meanwhile it answers on channel 1.
VEKIPC_PEER_ROLE(holder) {
    const std::string& name = args.at(0);
    const std::string& target = args.at(1);
    bool busy = args.at(2) == "busy";
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(1);
    Channel* traffic = ChannelCreate(2);
    if (channel == nullptr || traffic == nullptr) return 2;
    std::thread server(Serve, channel);
    std::thread drain(Serve, traffic);
    if (!Asks(channel, target, "hold")) return 3;
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (busy && !stop.load()) {
            ChannelSend(traffic, target.c_str(), "busy", 4);
            SleepMs(10);
        }
    });
    PeerSay("holding");
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
    }
    stop = true;
    sender.join();
    ChannelClose(channel);
    ChannelClose(traffic);
    server.join();
    drain.join();
    ChannelDestroy(channel);
    ChannelDestroy(traffic);
    return IPCCleanup() ? 0 : 4;
}

// The endpoint args[0] sends one plain message to args[1] on channel 3, then waits.
VEKIPC_PEER_ROLE(greeter) {
    if (!IPCStartup(args.at(0).c_str())) return 1;
    Channel* channel = ChannelCreate(3);
    if (channel == nullptr || ChannelSend(channel, args.at(1).c_str(), "hello", 5) <= 0) return 2;
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
    }
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 3;
}

// The endpoint args[0]: at the word "go", one plain message to args[1] on each channel that
// args[2] onwards name, from one thread, so that they mostly reach it in one batch.
VEKIPC_PEER_ROLE(caller) {
    if (!IPCStartup(args.at(0).c_str())) return 1;
    std::vector<Channel*> channels;
    std::vector<Channel*> quiet;  // "+N": opened, so that packets to it are taken, but silent
    for (size_t i = 2; i < args.size(); ++i) {
        bool silent = args[i][0] == '+';
        Channel* channel = ChannelCreate(static_cast<unsigned short>(std::atoi(args[i].c_str() + (silent ? 1 : 0))));
        if (channel == nullptr) return 2;
        (silent ? quiet : channels).push_back(channel);
    }
    PeerSay("set");
    std::string line;
    if (!PeerHear(&line) || line != "go") return 3;
    for (Channel* channel : channels)
        if (ChannelSend(channel, args.at(1).c_str(), "hello", 5) <= 0) return 4;
    while (PeerHear(&line, 600000) && line != "quit") {
    }
    for (Channel* channel : channels) ChannelDestroy(channel);
    for (Channel* channel : quiet) ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 5;
}

// The endpoint args[0] on channel 1, once the name is free: takes every request and answers
// none, saying "asked" for each. "stall" stops its receive pass, so that what is sent to it
// stays in its ring.
VEKIPC_PEER_ROLE(mute) {
    uint64_t start = NowMs();
    while (!IPCStartup(args.at(0).c_str())) {
        if (NowMs() - start > kPeerTimeoutMs) return 1;
        SleepMs(1);
    }
    Channel* channel = ChannelCreate(1);
    if (channel == nullptr) return 2;
    std::thread taker([channel] {
        while (ChannelWaitForEvent(channel, VEKIPC_INFINITE) != VEKIPC_EVENT_CLOSED) {
            while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
                if (packet->type == VEKIPC_REQUEST) PeerSay("asked");
                DestroySharePacket(packet);
            }
        }
    });
    PeerSay("ready");
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
        if (line == "stall") {
            IPCEndpoint::Instance().ChannelTableLock().Enter();
            PeerSay("stalled");
        }
    }
    ChannelClose(channel);
    taker.join();
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 3;
}

// The endpoint args[0] floods args[1] on channel 3 with numbered packets of 1 KB to 500 KB, as
// fast as the bound on what it holds for the target lets it, until it is killed; "flooding"
// once that bound first refuses a send.
VEKIPC_PEER_ROLE(flooder) {
    if (!IPCStartup(args.at(0).c_str())) return 1;
    Channel* channel = ChannelCreate(3);
    if (channel == nullptr) return 2;
    const uint32_t sizes[] = {1024, 500 * 1024, 64 * 1024, 300 * 1024, 4096, 200 * 1024};
    std::vector<uint8_t> payload(500 * 1024, 0x5A);
    bool said = false;
    for (uint32_t number = 1;; ++number) {
        std::memcpy(payload.data(), &number, sizeof number);
        int length = static_cast<int>(sizes[number % (sizeof sizes / sizeof sizes[0])]);
        while (ChannelSend(channel, args.at(1).c_str(), payload.data(), length) <= 0) {
            if (!SendWasRefusedForHeldBytes()) return 3;
            // The target's ring is full and its host behind: what follows waits here.
            if (!said) PeerSay("flooding");
            said = true;
            SleepMs(1);
        }
    }
}

// Starts the endpoint args[0] once at the word "go" and says whether that start won.
VEKIPC_PEER_ROLE(starter) {
    PeerSay("set");
    std::string line;
    if (!PeerHear(&line) || line != "go") return 1;
    PeerSay(IPCStartup(args.at(0).c_str()) ? "won" : "lost");
    while (PeerHear(&line, 600000) && line != "quit") {
    }
    if (IPCIsActive()) IPCCleanup();
    return 0;
}

// ---- The endpoint under test and its peers ---------------------------------------------------

// Starts a life of name and waits until it runs, started at its first try; the duration of its
// start-up in *tookMs.
void StartLife(PeerProcess& life, const std::string& name, uint64_t* tookMs = nullptr) {
    ASSERT_TRUE(StartPeer(life, "life", {name}));
    std::string line;
    ASSERT_TRUE(life.ReadLine(&line));
    ASSERT_EQ(line.rfind("ready ", 0), 0u) << line;
    if (tookMs != nullptr) *tookMs = std::stoull(line.substr(6));
}

void Quit(PeerProcess& peer) {
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
}

class Liveness : public StartedEndpoint {
protected:
    // Waits for channel's notice for peer, then checks that it was the only one: none follows,
    // also past the next sweeps. Returns the milliseconds from since to the notice.
    static uint64_t ExpectOneNotice(Channel* channel, const std::string& peer, uint64_t since) {
        int event = ChannelWaitForEvent(channel, kPeerTimeoutMs);
        uint64_t took = NowMs() - since;
        EXPECT_EQ(event, VEKIPC_EVENT_DISCONNECT) << "channel " << channel->Id() << " was not told";
        DisconnectNotice notice{};
        EXPECT_TRUE(ChannelGetDisconnect(channel, &notice));
        EXPECT_EQ(NoticePeer(notice), peer);
        EXPECT_EQ(notice.channelId, channel->Id());
        EXPECT_FALSE(ChannelGetDisconnect(channel, &notice)) << "channel " << channel->Id() << " was told twice";
        return took;
    }
    // Starts a greeter called peerName and takes its one packet, which channel 3 receives.
    void HearGreeter(PeerProcess& greeter, const std::string& peerName, Channel* channel) {
        ASSERT_TRUE(StartPeer(greeter, "greeter", {peerName, name_}));
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
        std::vector<SharePacket*> packets = TakeAllPackets(channel);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(SenderOf(packets[0]), peerName);
        DestroyAll(packets);
    }
    static void ExpectNoMoreNotices(const std::vector<Channel*>& channels) {
        SleepMs(2500);
        DisconnectNotice notice{};
        for (Channel* channel : channels)
            EXPECT_FALSE(ChannelGetDisconnect(channel, &notice))
                << "channel " << channel->Id() << " was told again, of " << NoticePeer(notice);
    }
};

std::string Figures(std::vector<uint64_t> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    return "median " + std::to_string(values[values.size() / 2]) + " ms, worst " + std::to_string(values.back()) +
           " ms of " + std::to_string(values.size());
}

// ---- Every death told, once per channel, whichever path finds it -----------------------------

// A case of a table: its label names the test.
template <class Kind>
struct Case {
    const char* label;
    Kind kind;
};

template <class Kind>
std::string LabelOf(const ::testing::TestParamInfo<Case<Kind>>& info) {
    return info.param.label;
}

enum class FoundBy { kSend, kHeldPacketRetry, kSweep };

class DeathFound : public Liveness, public ::testing::WithParamInterface<Case<FoundBy>> {};

TEST_P(DeathFound, EveryChannelThatTalkedWithThePeerIsToldOnce) {
    PeerProcess peer;
    std::string peerName = UniqueName("dies");
    StartLife(peer, peerName);
    Channel* asked = Open(2);   // a request, answered
    Channel* sentTo = Open(3);  // one plain message
    Channel* silent = Open(1);  // never talks with the peer
    ASSERT_TRUE(Asks(asked, peerName, "q"));
    ASSERT_GT(ChannelSend(sentTo, peerName.c_str(), "m", 1), 0);
    ASSERT_EQ(ChannelWaitForEvent(sentTo, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);  // its echo
    std::vector<SharePacket*> echo = TakeAllPackets(sentTo);
    ASSERT_EQ(echo.size(), 1u);
    DestroyAll(echo);
    std::vector<Channel*> told = {asked, sentTo};
    Channel* late = nullptr;
    if (GetParam().kind == FoundBy::kHeldPacketRetry) {
        // Its receive pass stops; 6 MB on channel 5 fill its ring and wait here.
        ASSERT_TRUE(peer.WriteLine("stall"));
        ASSERT_TRUE(peer.WaitForLine("stalled"));
        late = Open(5);
        std::string block(60000, 'h');
        for (int i = 0; i < 100; ++i)
            ASSERT_GT(ChannelSend(late, peerName.c_str(), block.data(), static_cast<int>(block.size())), 0);
        // Every packet in the ring or held: one still on the outgoing list when the death is
        // found would be a send to a peer found gone, and told of again, as every later send is.
        IPCEndpoint& self = IPCEndpoint::Instance();
        for (int i = 0; i < 2000 && (!self.HasBacklog() || self.HasUnsent()); ++i) SleepMs(5);
        ASSERT_TRUE(self.HasBacklog());
        ASSERT_FALSE(self.HasUnsent());
        told.push_back(late);
    }
    peer.Kill();
    uint64_t killed = NowMs();
    if (GetParam().kind == FoundBy::kSend) {
        late = Open(4);
        ASSERT_GT(ChannelSend(late, peerName.c_str(), "x", 1), 0);
        told.push_back(late);
    }
    for (Channel* channel : told) ExpectOneNotice(channel, peerName, killed);
    EXPECT_EQ(ChannelWaitForEvent(silent, 0), VEKIPC_EVENT_TIMEOUT);
    told.push_back(silent);
    ExpectNoMoreNotices(told);
    EXPECT_FALSE(IPCEndpoint::Instance().HasBacklog());
}

INSTANTIATE_TEST_SUITE_P(Table, DeathFound,
                         ::testing::Values(Case<FoundBy>{"Send", FoundBy::kSend},
                                           Case<FoundBy>{"HeldPacketRetry", FoundBy::kHeldPacketRetry},
                                           Case<FoundBy>{"Sweep", FoundBy::kSweep}),
                         LabelOf<FoundBy>);

// A peer that sent to us on several channels, in one burst, is killed: each of those channels
// is told, whether we knew the peer before (we had sent to it on another channel) or not.
enum class Known { kNew, kSentToBefore };

class HeardFrom : public Liveness, public ::testing::WithParamInterface<Case<Known>> {};

TEST_P(HeardFrom, EveryChannelThatHeardFromAKilledPeerIsToldOnce) {
    PeerProcess peer;
    std::string peerName = UniqueName("caller");
    std::vector<Channel*> heard = {Open(3), Open(5), Open(6)};
    Channel* before = Open(2);
    ASSERT_TRUE(StartPeer(peer, "caller", {peerName, name_, "3", "5", "6", "+2"}));
    ASSERT_TRUE(peer.WaitForLine("set"));
    if (GetParam().kind == Known::kSentToBefore) {
        ASSERT_GT(ChannelSend(before, peerName.c_str(), "m", 1), 0);
    }
    ASSERT_TRUE(peer.WriteLine("go"));
    for (Channel* channel : heard) {
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE) << "channel " << channel->Id();
        std::vector<SharePacket*> packets = TakeAllPackets(channel);
        DestroyAll(packets);
    }
    peer.Kill();
    uint64_t killed = NowMs();
    std::vector<Channel*> told = heard;
    if (GetParam().kind == Known::kSentToBefore) told.push_back(before);
    for (Channel* channel : told) ExpectOneNotice(channel, peerName, killed);
    if (GetParam().kind == Known::kNew) {
        EXPECT_EQ(ChannelWaitForEvent(before, 0), VEKIPC_EVENT_TIMEOUT);
    }
    told.push_back(before);
    ExpectNoMoreNotices(told);
}

INSTANTIATE_TEST_SUITE_P(Table, HeardFrom,
                         ::testing::Values(Case<Known>{"New", Known::kNew},
                                           Case<Known>{"SentToBefore", Known::kSentToBefore}),
                         LabelOf<Known>);

// While this endpoint sends to a third one every 10 ms, a peer that talked with it on 1, 3 or 7
// channels is killed: each of those channels is told, once, while the traffic goes on.
class BusyEndpoint : public Liveness, public ::testing::WithParamInterface<int> {};

TEST_P(BusyEndpoint, IsToldOfAKilledPeerOnEveryChannelThatTalkedWithIt) {
    PeerProcess third, peer;
    std::string thirdName = UniqueName("third");
    std::string peerName = UniqueName("killed");
    StartLife(third, thirdName);
    Channel* traffic = Open(8);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            ChannelSend(traffic, thirdName.c_str(), "tick", 4);
            SleepMs(10);
        }
    });
    std::vector<uint64_t> delays;
    for (int round = 0; round < Rounds(1); ++round) {
        SCOPED_TRACE(round);
        StartLife(peer, peerName);
        std::vector<Channel*> talked;
        for (int i = 1; i <= GetParam(); ++i) {
            Channel* channel = ChannelCreate(static_cast<unsigned short>(i));
            ASSERT_NE(channel, nullptr);
            ASSERT_TRUE(Asks(channel, peerName, "q" + std::to_string(i)));
            talked.push_back(channel);
        }
        peer.Kill();
        uint64_t killed = NowMs();
        for (Channel* channel : talked) delays.push_back(ExpectOneNotice(channel, peerName, killed));
        for (Channel* channel : talked) ChannelDestroy(channel);
    }
    stop = true;
    busy.join();
    std::printf("notice delay with %d channel(s), busy: %s\n", GetParam(), Figures(delays).c_str());
    Quit(third);
}

INSTANTIATE_TEST_SUITE_P(Channels, BusyEndpoint, ::testing::Values(1, 3, 7));

// ---- An endpoint with nothing to do -----------------------------------------------------------

// It sleeps (no sweep is due while a watch tells of ends), and is still told of a peer killed
// meanwhile, within the 1.5 s that reliability.md promises; a peer that goes on is not told of.
TEST_F(Liveness, AnIdleEndpointIsToldOfAPeerKilledWhileItSleeps) {
    PeerProcess peer, other;
    std::string peerName = UniqueName("sleeper"), otherName = UniqueName("stays");
    StartLife(peer, peerName);
    StartLife(other, otherName);
    Channel* asked = Open(2);
    Channel* stays = Open(3);
    ASSERT_TRUE(Asks(asked, peerName, "q"));
    ASSERT_TRUE(Asks(stays, otherName, "q"));
    ASSERT_TRUE(SleepsWithoutSweeping(2500)) << "the endpoint kept sweeping with nothing to do";
    peer.Kill();
    uint64_t killed = NowMs();
    uint64_t took = ExpectOneNotice(asked, peerName, killed);
    EXPECT_LE(took, 1500u);
    std::printf("notice of a peer killed while the endpoint slept: %llu ms\n", static_cast<unsigned long long>(took));
    EXPECT_EQ(ChannelWaitForEvent(stays, 0), VEKIPC_EVENT_TIMEOUT);
    ExpectNoMoreNotices({asked, stays});
    Quit(other);
}

// After a long sleep the send thread still carries what a send hands it (a flow past the ring's
// room is held and retried there), and a stop still wakes it at once although its wait has no
// limit.
TEST_F(Liveness, AnIdleEndpointCarriesItsFirstSendsAndStopsAtOnce) {
    PeerProcess peer;
    std::string peerName = UniqueName("woken");
    StartLife(peer, peerName);
    Channel* channel = Open(2);
    ASSERT_TRUE(Asks(channel, peerName, "q"));
    ASSERT_TRUE(SleepsWithoutSweeping(2500)) << "the endpoint kept sweeping with nothing to do";
    constexpr int kRequests = 40;  // 2.4 MB: more than the peer's ring takes at once
    std::string block(60000, 'w');
    for (int i = 0; i < kRequests; ++i)
        ASSERT_GT(ChannelSendRequest(channel, peerName.c_str(), block.data(), static_cast<int>(block.size())), 0);
    int answered = 0;
    while (answered < kRequests && ChannelWaitForEvent(channel, kPeerTimeoutMs) == VEKIPC_EVENT_RECEIVE) {
        std::vector<SharePacket*> packets = TakeAllPackets(channel);
        answered += static_cast<int>(packets.size());
        DestroyAll(packets);
    }
    EXPECT_EQ(answered, kRequests);
    ASSERT_TRUE(SleepsWithoutSweeping(1500)) << "the endpoint kept sweeping with nothing to do";
    uint64_t before = NowMs();
    EXPECT_TRUE(IPCCleanup());
    // Without the stop's wake the clean-up would wait for ever; a second is plenty.
    EXPECT_LT(NowMs() - before, 1000u);
    Quit(peer);
}

// A peer that only ever sent to us (so that we hold nothing of its) is killed and its name
// started again at once: the channel it talked with is still told that that endpoint ended.
TEST_F(Liveness, APeerRestartedAtOnceIsStillSeenToHaveDied) {
    Channel* channel = Open(3);
    std::string peerName = UniqueName("reborn");
    PeerProcess greeter, next;
    ASSERT_NO_FATAL_FAILURE(HearGreeter(greeter, peerName, channel));
    greeter.Kill();
    uint64_t killed = NowMs();
    StartLife(next, peerName);
    ExpectOneNotice(channel, peerName, killed);
    Quit(next);
}

// Two lives of one name, one after the other, each send to us on the same channel and are
// killed: the channel is told of each. The second life's packet looks like the first's (same
// sender, same channel), yet it must be recorded anew, since the first one's record went with
// its death.
TEST_F(Liveness, EachLifeThatSentOnTheSameChannelIsToldOf) {
    Channel* channel = Open(3);
    std::string peerName = UniqueName("twice");
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE(life);
        PeerProcess greeter;
        ASSERT_NO_FATAL_FAILURE(HearGreeter(greeter, peerName, channel));
        greeter.Kill();
        ExpectOneNotice(channel, peerName, NowMs());
    }
}

// While this endpoint sends to a third one every 10 ms, a peer it talked with is killed and its
// name started again 300 ms later, as a supervisor restarts a crashed service: each channel that
// talked with the killed life is told once, the packets that lay in its ring (its receive pass
// stalled) reach nobody, the new life answers, and it gets none of its predecessor's packets.
TEST_F(Liveness, AFastRestartIsToldAndTheDeadRingReachesNobody) {
    PeerProcess third, peer;
    std::string thirdName = UniqueName("third");
    StartLife(third, thirdName);
    Channel* traffic = Open(8);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            ChannelSend(traffic, thirdName.c_str(), "tick", 4);
            SleepMs(10);
        }
    });
    struct Joined {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joined() {
            stop = true;
            thread.join();
        }
    } joined{stop, busy};
    for (int round = 0; round < Rounds(2); ++round) {
        SCOPED_TRACE(round);
        // A name of its own each round: the end of the last round's new life is told later.
        std::string peerName = UniqueName("restarted");
        StartLife(peer, peerName);
        Channel* asked = ChannelCreate(1);
        Channel* stranded = ChannelCreate(5);
        ASSERT_NE(asked, nullptr);
        ASSERT_NE(stranded, nullptr);
        ASSERT_TRUE(Asks(asked, peerName, "before"));
        ASSERT_TRUE(peer.WriteLine("stall"));
        ASSERT_TRUE(peer.WaitForLine("stalled"));
        for (int i = 0; i < 5; ++i) ASSERT_GT(ChannelSend(stranded, peerName.c_str(), "old", 3), 0);
        peer.Kill();
        uint64_t killed = NowMs();
        SleepMs(300);
        StartLife(peer, peerName);
        for (Channel* channel : {asked, stranded}) ExpectOneNotice(channel, peerName, killed);
        ASSERT_GT(ChannelSend(stranded, peerName.c_str(), "new", 3), 0);
        SharePacket* echo = nullptr;
        while (echo == nullptr && ChannelWaitForEvent(stranded, kPeerTimeoutMs) == VEKIPC_EVENT_RECEIVE)
            echo = ChannelGetRecvPacket(stranded);
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(PayloadOf(echo), "new") << "the new life got a packet sent to the one before";
        DestroySharePacket(echo);
        EXPECT_TRUE(Asks(asked, peerName, "after"));
        // The new life's end is told too, before the channels go.
        Quit(peer);
        uint64_t quit = NowMs();
        for (Channel* channel : {asked, stranded}) ExpectOneNotice(channel, peerName, quit);
        ChannelDestroy(asked);
        ChannelDestroy(stranded);
    }
    Quit(third);
}

// ---- A request belongs to the life it was sent to -----------------------------------------------

// Whether the last failure was ECONNREFUSED (ERROR_CONNECTION_REFUSED).
bool LastFailureWasRefused() {
#ifdef _WIN32
    return GetLastError() == ERROR_CONNECTION_REFUSED;
#else
    return errno == ECONNREFUSED;
#endif
}

struct LostRequestCase {
    const char* label;
    bool inTheRing;  // the server stalled: the request lay in its ring, which its successor empties
    bool unlimited;  // VEKIPC_INFINITE
};

class LostRequest : public Liveness, public ::testing::WithParamInterface<LostRequestCase> {};

// A synchronous request's server is killed without answering and its name started again at once:
// the request ends with -1 and ECONNREFUSED as soon as the killed life is found ended, with or
// without a time limit, whatever runs under the name now; the next request reaches the new life.
TEST_P(LostRequest, EndsWhenTheLifeItWentToEnds) {
    const LostRequestCase& test = GetParam();
    std::string server = UniqueName("server");
    PeerProcess mute, next;
    ASSERT_TRUE(StartPeer(mute, "mute", {server}));
    ASSERT_TRUE(mute.WaitForLine("ready"));
    Channel* channel = Open(1);
    if (test.inTheRing) {
        ASSERT_TRUE(mute.WriteLine("stall"));
        ASSERT_TRUE(mute.WaitForLine("stalled"));
    }
    std::atomic<int> result{0};
    std::atomic<bool> refused{false};
    std::atomic<bool> returned{false};
    std::thread asker([&] {
        SharePacket* response = nullptr;
        result = ChannelSendRequestSync(channel, server.c_str(), "q", 1, &response,
                                        test.unlimited ? VEKIPC_INFINITE : 8000, nullptr, nullptr);
        refused = LastFailureWasRefused();
        returned = true;
        DestroySharePacket(response);
    });
    if (test.inTheRing) {
        // The request is in the ring once the send has gone out of this process.
        for (int i = 0; i < 2000 && (IPCEndpoint::Instance().HasUnsent() || IPCEndpoint::Instance().HasBacklog()); ++i)
            SleepMs(1);
        SleepMs(50);
    } else {
        ASSERT_TRUE(mute.WaitForLine("asked"));
    }
    mute.Kill();
    uint64_t killed = NowMs();
    StartLife(next, server);
    while (!returned.load() && NowMs() - killed < kPeerTimeoutMs) SleepMs(5);
    uint64_t took = NowMs() - killed;
    if (!returned.load()) ChannelClose(channel);  // so that the thread ends
    asker.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_TRUE(refused.load()) << "the request did not end as refused";
    EXPECT_LT(took, 5000u) << "the request waited for the next life, or its time limit";
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(channel, &notice));
    EXPECT_EQ(NoticePeer(notice), server);
    if (returned.load()) {
        EXPECT_TRUE(Asks(channel, server, "again")) << "the new life does not answer";
    }
    std::printf("%s: request ended %llu ms after the kill\n", test.label, static_cast<unsigned long long>(took));
    Quit(next);
}

INSTANTIATE_TEST_SUITE_P(Table, LostRequest,
                         ::testing::Values(LostRequestCase{"TakenByTheServerWithALimit", false, false},
                                           LostRequestCase{"TakenByTheServerWithoutALimit", false, true},
                                           LostRequestCase{"InTheRingWithALimit", true, false},
                                           LostRequestCase{"InTheRingWithoutALimit", true, true}),
                         [](const ::testing::TestParamInfo<LostRequestCase>& test) { return test.param.label; });

// ---- One notice per life, after its last packet -----------------------------------------------

// Senders killed while they flood this endpoint with payloads of 1 KB to 500 KB, whose host takes
// nothing meanwhile, so that the ring is full of a dead sender's packets when its death is found:
// each death is told once, after every packet of that sender, which arrive whole and in order.
TEST_F(Liveness, AKilledFlooderIsToldOnceAfterItsLastPacket) {
    Channel* channel = Open(3);
    for (int round = 0; round < Rounds(3); ++round) {
        SCOPED_TRACE(round);
        std::string flooderName = UniqueName("flooder");
        PeerProcess flooder;
        ASSERT_TRUE(StartPeer(flooder, "flooder", {flooderName, name_}));
        ASSERT_TRUE(flooder.WaitForLine("flooding"));
        // The flooder is held back as soon as its own list is full, which on a slow machine can
        // be before its send thread has put anything into our ring: wait until some of it has
        // come (taking nothing), so that the death leaves a ring full of its packets.
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
        SleepMs(round * 7 % 20);
        flooder.Kill();
        // The sweep finds the death while the ring is full of the dead sender's packets.
        SleepMs(1500);
        uint32_t expected = 1;
        int notices = 0;
        bool packetAfterNotice = false;
        // Takes what is on the receive list: the flood's packets, whole and in order.
        auto takePackets = [&] {
            bool took = false;
            while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
                uint32_t number = 0;
                if (packet->payloadLength >= sizeof number) std::memcpy(&number, packet->payload, sizeof number);
                EXPECT_EQ(SenderOf(packet), flooderName);
                EXPECT_EQ(number, expected) << "lost or out of order";
                expected = number + 1;
                DestroySharePacket(packet);
                took = true;
            }
            return took;
        };
        uint64_t quietSince = NowMs();
        // Everything is taken, until nothing has come for longer than two sweeps.
        while (NowMs() - quietSince < 2500) {
            int event = ChannelWaitForEvent(channel, 100);
            if (event == VEKIPC_EVENT_TIMEOUT) continue;
            ASSERT_TRUE(event == VEKIPC_EVENT_RECEIVE || event == VEKIPC_EVENT_DISCONNECT) << event;
            quietSince = NowMs();
            // Packets that come once the notice was taken (and the list after it emptied) came
            // after the notice.
            if (takePackets() && notices != 0) packetAfterNotice = true;
            DisconnectNotice notice{};
            while (ChannelGetDisconnect(channel, &notice)) {
                EXPECT_EQ(NoticePeer(notice), flooderName);
                ++notices;
                // Whatever the dead sender sent was delivered before its notice: on the list now.
                takePackets();
            }
        }
        EXPECT_GT(expected, 1u) << "nothing of the flood arrived";
        EXPECT_EQ(notices, 1) << "the death was told " << notices << " times";
        EXPECT_FALSE(packetAfterNotice) << "a packet of the dead sender came after its notice";
    }
}

// ---- A dead name runs again at once ------------------------------------------------------------

enum class Holding { kBusy, kIdle, kStopped };

class RestartWhileHeld : public Liveness, public ::testing::WithParamInterface<Case<Holding>> {};

// A peer holds the dead name's receive queue, busy sending to it, idle, or stopped: the name's
// next life starts at once, and answers.
TEST_P(RestartWhileHeld, TheNameRunsAgainAndAnswers) {
#ifdef _WIN32
    if (GetParam().kind == Holding::kStopped) GTEST_SKIP() << "no SIGSTOP";
#endif
    std::string name = UniqueName("held");
    PeerProcess life, holder;
    StartLife(life, name);
    ASSERT_TRUE(
        holder.Start("holder", {UniqueName("holder"), name, GetParam().kind == Holding::kBusy ? "busy" : "idle"}));
    ASSERT_TRUE(holder.WaitForLine("holding"));
#ifndef _WIN32
    if (GetParam().kind == Holding::kStopped) {
        ASSERT_EQ(kill(holder.ProcessId(), SIGSTOP), 0);
    }
#endif
    Channel* channel = Open(4);
    std::vector<uint64_t> restarts, startups;
    for (int round = 0; round < Rounds(3); ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Asks(channel, name, "before"));
        life.Kill();
        uint64_t killed = NowMs();
        uint64_t took = 0;
        StartLife(life, name, &took);
        restarts.push_back(NowMs() - killed);
        startups.push_back(took);
        ASSERT_TRUE(Asks(channel, name, "after"));
    }
#ifndef _WIN32
    if (GetParam().kind == Holding::kStopped) {
        ASSERT_EQ(kill(holder.ProcessId(), SIGCONT), 0);
    }
#endif
    std::printf("%s holder: kill to running again %s; its start-up alone %s\n", GetParam().label,
                Figures(restarts).c_str(), Figures(startups).c_str());
    Quit(life);
    Quit(holder);
}

INSTANTIATE_TEST_SUITE_P(Table, RestartWhileHeld,
                         ::testing::Values(Case<Holding>{"Busy", Holding::kBusy}, Case<Holding>{"Idle", Holding::kIdle},
                                           Case<Holding>{"Stopped", Holding::kStopped}),
                         LabelOf<Holding>);

// Two processes start one dead name at the same moment, round after round: one wins each time.
TEST(LivenessRace, TwoStartersOfADeadNameOneWinsEveryRound) {
    std::string name = UniqueName("race");
    PeerProcess holder;
    {
        PeerProcess first;
        StartLife(first, name);
        // Idle: it holds the dead name's queue until the end, and never drops it.
        ASSERT_TRUE(holder.Start("holder", {UniqueName("raceholder"), name, "idle"}));
        ASSERT_TRUE(holder.WaitForLine("holding"));
        first.Kill();
    }
    for (int round = 0; round < Rounds(20); ++round) {
        SCOPED_TRACE(round);
        PeerProcess starters[2];
        for (PeerProcess& starter : starters) {
            ASSERT_TRUE(StartPeer(starter, "starter", {name}));
            ASSERT_TRUE(starter.WaitForLine("set"));
        }
        for (PeerProcess& starter : starters) ASSERT_TRUE(starter.WriteLine("go"));
        int won = 0;
        int winner = -1;
        for (int i = 0; i < 2; ++i) {
            std::string line;
            ASSERT_TRUE(starters[i].ReadLine(&line));
            if (line == "won") {
                ++won;
                winner = i;
            } else {
                EXPECT_EQ(line, "lost");
            }
        }
        ASSERT_EQ(won, 1);
        EXPECT_TRUE(IPCCheckActive(name.c_str()));
        // The loser ends cleanly; the winner dies, and the name is dead again for the next round.
        Quit(starters[1 - winner]);
        starters[winner].Kill();
    }
    Quit(holder);
}

// ---- Many lives in one process --------------------------------------------------------------

// Start, talk, clean up, and start again under the same name at once, a hundred times, while a
// peer sends to the name every 10 ms and so holds its queue throughout.
TEST(LivenessInOneProcess, AHundredLivesOfOneNameAgainstABusyPeer) {
    std::string name = UniqueName("lives");
    std::string peerName = UniqueName("busypeer");
    PeerProcess peer;
    ASSERT_TRUE(IPCStartup(name.c_str()));
    Channel* answering = ChannelCreate(1);
    std::thread server(Serve, answering);
    ASSERT_TRUE(StartPeer(peer, "holder", {peerName, name, "busy"}));
    ASSERT_TRUE(peer.WaitForLine("holding"));
    ChannelClose(answering);
    server.join();
    ChannelDestroy(answering);
    ASSERT_TRUE(IPCCleanup());
    for (int life = 0; life < 100; ++life) {
        SCOPED_TRACE(life);
        ASSERT_TRUE(IPCStartup(name.c_str()));
        Channel* channel = ChannelCreate(1);
        ASSERT_NE(channel, nullptr);
        EXPECT_TRUE(Asks(channel, peerName, "life " + std::to_string(life)));
        ChannelDestroy(channel);
        ASSERT_TRUE(IPCCleanup());
    }
    Quit(peer);
}

// ---- Nothing left behind -----------------------------------------------------------------------

#ifndef _WIN32
// Files of the namespace directory whose names begin with one of stems.
std::vector<std::string> FilesOf(const std::vector<std::string>& stems) {
    const char* chosen = std::getenv("VEKIPC_NAMESPACE");
    std::string path = chosen != nullptr && *chosen != '\0' ? chosen : "/dev/shm/vekipc-" + std::to_string(geteuid());
    std::vector<std::string> found;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) return found;
    while (const dirent* entry = readdir(directory)) {
        std::string file = entry->d_name;
        for (const std::string& stem : stems)
            if (file.rfind(stem, 0) == 0) found.push_back(file);
    }
    closedir(directory);
    return found;
}

// Five endpoints that nobody talked with are killed: soon after, nothing of theirs is left,
// although nobody uses their names again. Only the endpoint that runs here can have removed it.
TEST_F(Liveness, KilledEndpointsLeaveNoFiles) {
    std::vector<std::string> names;
    PeerProcess lives[5];
    for (PeerProcess& life : lives) {
        names.push_back(UniqueName("gone"));
        StartLife(life, names.back());
    }
    ASSERT_FALSE(FilesOf(names).empty());
    for (PeerProcess& life : lives) life.Kill();
    uint64_t killed = NowMs();
    while (!FilesOf(names).empty() && NowMs() - killed < kPeerTimeoutMs) SleepMs(50);
    std::vector<std::string> left = FilesOf(names);
    EXPECT_TRUE(left.empty()) << left.size() << " files left, the first " << left.front();
    std::printf("files of 5 killed endpoints gone after %llu ms\n", static_cast<unsigned long long>(NowMs() - killed));
}
#endif

// ---- The send thread's schedule, tick by tick ------------------------------------------------

// The send thread's own loop (RunSendLoop) on a clock of the test's: with steady traffic every
// wait returns at once for sends and the pass takes a step; with held packets every wait is a
// retry slice; idle, every wait lasts its whole timeout, or ends at the next news of closes that
// the test's watch tells (as the real watch releases the send semaphore).
enum class Traffic { kNone, kSteady, kHeldPackets };

class TickedSendLoop final : public SendLoopHost {
public:
    static constexpr uint32_t kPassMs = 7;
    struct News {
        uint32_t atMs;  // since the start
        uint32_t news;  // CloseNews
    };

    TickedSendLoop(uint32_t start, Traffic traffic, uint32_t runMs, bool closesTold = false,
                   std::vector<News> news = {}, std::vector<uint32_t> peersMetAt = {})
        : start_(start),
          now_(start),
          traffic_(traffic),
          runMs_(runMs),
          closesTold_(closesTold),
          news_(std::move(news)),
          peersMetAt_(std::move(peersMetAt)) {}

    bool StopRequested() override {
        // A loop whose clock stopped would never end: that too ends the run, as a failure.
        stalled_ = ++turns_ > 10'000'000;
        return now_ - start_ >= runMs_ || stalled_;
    }
    uint32_t Now() override { return now_; }
    bool HasBacklog() override { return traffic_ == Traffic::kHeldPackets; }
    bool BacklogMayMove() override { return false; }
    void LetOthersRun() override {}
    uint32_t WaitForSends(uint32_t timeoutMs) override {
        ++waits;
        if (timeoutMs == vekipc::kernel::kInfinite) ++unlimitedWaits;
        if (traffic_ == Traffic::kSteady) return vekipc::kernel::kWaitObject0;
        uint32_t elapsed = now_ - start_;
        // News (or a peer met, whose send or receive woke the thread) ends a wait early.
        uint32_t wakeAt = runMs_;
        for (const News& next : news_)
            if (next.atMs > elapsed) wakeAt = std::min(wakeAt, next.atMs);
        for (uint32_t met : peersMetAt_)
            if (met > elapsed) wakeAt = std::min(wakeAt, met);
        if (timeoutMs == vekipc::kernel::kInfinite || wakeAt - elapsed <= timeoutMs) {
            now_ = start_ + wakeAt;
            return vekipc::kernel::kWaitObject0;
        }
        now_ += timeoutMs;
        return vekipc::kernel::kWaitTimeout;
    }
    bool DrainIfAsked() override { return false; }
    void SendPass() override {
        if (traffic_ == Traffic::kSteady) now_ += kPassMs;
    }
    bool RetryBacklogs() override { return false; }
    void Sweep() override { sweeps.push_back(now_ - start_); }
    void RemoveOrphans() override { removals.push_back(now_ - start_); }
    bool ClosesTold() override { return closesTold_; }
    uint32_t TakeCloseNews(bool objectCloses) override {
        uint32_t told = kNoCloseNews;
        uint32_t taken = objectCloses ? ~0u : ~uint32_t{kObjectClosed};
        for (News& next : news_)
            if (next.atMs <= now_ - start_) {
                told |= next.news & taken;
                next.news &= ~taken;
            }
        return told;
    }
    bool NeedsPeriodicSweep() override { return periodic; }
    uint64_t PeersMetCount() override {
        uint64_t met = 0;
        for (uint32_t at : peersMetAt_) met += at <= now_ - start_ ? 1 : 0;
        return met;
    }
    bool Stalled() const { return stalled_; }

    std::vector<uint32_t> sweeps, removals;  // ms since the start
    bool periodic = true;
    uint64_t waits = 0, unlimitedWaits = 0;

private:
    uint32_t start_, now_;
    Traffic traffic_;
    uint32_t runMs_;
    bool closesTold_;
    std::vector<News> news_;
    std::vector<uint32_t> peersMetAt_;
    uint64_t turns_ = 0;
    bool stalled_ = false;
};

// Whatever wakes the send thread (sends without a pause, held packets retried every slice, or
// nothing), it sweeps once a period, and removes orphans with the first sweep and every five
// seconds; the tick count may wrap meanwhile.
TEST(SendScheduleTicks, SweepsOncePerPeriodWhateverTheTraffic) {
    struct Case {
        const char* name;
        Traffic traffic;
        uint32_t longestStepMs;  // the most the clock moves between two looks at the schedule
    } cases[] = {{"steady traffic", Traffic::kSteady, TickedSendLoop::kPassMs},
                 {"held packets", Traffic::kHeldPackets, SendSchedule::kBacklogRetryMs},
                 {"idle", Traffic::kNone, 0}};
    for (const Case& c : cases) {
        for (uint32_t start : {0u, 0xFFFFFFFFu - 2500u}) {
            SCOPED_TRACE(std::string(c.name) + " from tick " + std::to_string(start));
            TickedSendLoop loop(start, c.traffic, 10500);
            RunSendLoop(loop);
            ASSERT_FALSE(loop.Stalled());
            ASSERT_EQ(loop.sweeps.size(), 10u);
            // Each period counts from the end of the last sweep: no gap is shorter, nor longer
            // by more than one step of the loop.
            for (size_t i = 0; i < loop.sweeps.size(); ++i) {
                uint32_t gap = loop.sweeps[i] - (i == 0 ? 0 : loop.sweeps[i - 1]);
                EXPECT_GE(gap, SendSchedule::kSweepMs) << i;
                EXPECT_LE(gap, SendSchedule::kSweepMs + c.longestStepMs) << i;
            }
            ASSERT_EQ(loop.removals.size(), 2u);
            EXPECT_EQ(loop.removals[0], loop.sweeps[0]);
            EXPECT_EQ(loop.removals[1], loop.sweeps[5]);
        }
    }
}

// Where closes are told, an endpoint with nothing to watch periodically sweeps once, a second
// after its start (with the first removal of orphans), and then sleeps without a limit until news
// comes: an end is swept for at once (after the settling moment) and once more a period later,
// any close brings a removal of orphans (a period later, no sooner than five seconds after the
// last, and once more for a close less than a period before it), a peer met first is swept for within a period, and
// something that needs the periodic sweep still gets it.
TEST(SendScheduleTicks, WhereClosesAreToldTheSweepsFollowTheNews) {
    constexpr uint32_t kSettle = SendSchedule::kCloseSettleMs, kPeriod = SendSchedule::kSweepMs;
    using News = TickedSendLoop::News;
    struct Case {
        const char* name;
        Traffic traffic;
        std::vector<News> news;
        std::vector<uint32_t> peersMetAt;
        bool periodic;
        std::vector<uint32_t> sweeps, removals;
    } cases[] = {
        {"nothing happens", Traffic::kNone, {}, {}, false, {kPeriod}, {kPeriod}},
        {"an endpoint ends",
         Traffic::kNone,
         {{20000, kEndpointClosed | kObjectClosed}},
         {},
         false,
         {kPeriod, 20000 + kSettle, 20000 + kPeriod},
         {kPeriod, 20000 + kPeriod}},
        {"an object closes, and another half a second before the removal",
         Traffic::kNone,
         {{3000, kObjectClosed}, {5500, kObjectClosed}},
         {},
         false,
         {kPeriod},
         {kPeriod, 6000, 11000}},
        {"a peer is met", Traffic::kNone, {}, {30000}, false, {kPeriod, 30000 + kPeriod}, {kPeriod}},
        {"ended peers wait", Traffic::kNone, {}, {}, true, {1000, 2000, 3000, 4000, 5000}, {kPeriod}},
    };
    for (const Case& c : cases) {
        for (uint32_t start : {0u, 0xFFFFFFFFu - 2500u}) {
            SCOPED_TRACE(std::string(c.name) + " from tick " + std::to_string(start));
            uint32_t runMs = c.periodic ? 5500 : 60000;
            TickedSendLoop loop(start, c.traffic, runMs, true, c.news, c.peersMetAt);
            loop.periodic = c.periodic;
            RunSendLoop(loop);
            ASSERT_FALSE(loop.Stalled());
            EXPECT_EQ(loop.sweeps, c.sweeps);
            EXPECT_EQ(loop.removals, c.removals);
            if (!c.periodic) {
                EXPECT_LE(loop.waits, 3 * (c.sweeps.size() + c.removals.size()) + 2) << "slept in slices";
                EXPECT_GE(loop.unlimitedWaits, 1u) << "never slept without a limit";
            }
        }
    }
}

// News of ends that keep coming is swept for at most once per gap; the last one still gets its
// second sweep a period later.
TEST(SendScheduleTicks, SweepsAfterNewsAreSpacedHoweverOftenEndpointsEnd) {
    std::vector<TickedSendLoop::News> news;
    for (uint32_t at = 2000; at < 3000; at += 5) news.push_back({at, kEndpointClosed});
    TickedSendLoop loop(0, Traffic::kNone, 10000, true, news);
    loop.periodic = false;
    RunSendLoop(loop);
    ASSERT_FALSE(loop.Stalled());
    ASSERT_GE(loop.sweeps.size(), 3u);
    for (size_t i = 2; i < loop.sweeps.size() - 1; ++i)
        EXPECT_GE(loop.sweeps[i] - loop.sweeps[i - 1], SendSchedule::kNewsSweepGapMs) << i;
    EXPECT_EQ(loop.sweeps.back(), 2995 + SendSchedule::kSweepMs);
    EXPECT_LE(loop.sweeps.size(), 2 + 1000 / SendSchedule::kNewsSweepGapMs + 1);
}

TEST(SendScheduleTicks, HeldPacketsAreRetriedInSlicesAndAtOnceWhileTheReceiverDrains) {
    SendSchedule schedule(100);
    EXPECT_EQ(schedule.WaitMs(100, false), SendSchedule::kSweepMs);
    // Packets held: watch the rings once, then wait one slice.
    ASSERT_TRUE(schedule.ShouldWatchRings(true));
    schedule.RingsWatched(false);
    EXPECT_FALSE(schedule.ShouldWatchRings(true)) << "a watch that did not pay is not repeated";
    EXPECT_EQ(schedule.WaitMs(100, true), SendSchedule::kBacklogRetryMs);
    schedule.Waited();
    // A retry that moved packets: the next follows at once, and the watch pays again after it.
    schedule.Retried(true);
    EXPECT_EQ(schedule.WaitMs(101, true), 0u);
    EXPECT_FALSE(schedule.ShouldWatchRings(true));
    schedule.Waited();
    EXPECT_TRUE(schedule.ShouldWatchRings(true));
    EXPECT_EQ(schedule.WaitMs(101, true), SendSchedule::kBacklogRetryMs);
    // The slice never runs past the sweep that is due.
    EXPECT_EQ(schedule.WaitMs(100 + SendSchedule::kSweepMs, true), 0u);
    EXPECT_FALSE(schedule.ShouldWatchRings(false));
}

}  // namespace
