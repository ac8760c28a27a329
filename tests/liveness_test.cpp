// Liveness between real processes: every channel that talked with a peer is told of its end
// once, whichever path finds it and whatever else is sent; a dead name runs again at once,
// whoever still holds its queue; two starters of one dead name, one winner; many lives of one
// name in one process; and nothing a killed endpoint made stays behind (Linux).
// With VEKIPC_OTHER_BUILD_PEER naming this suite's binary of the other build (Windows), the
// peers whose lives end are that build's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

// A peer that only ever sent to us (so that we hold nothing of its) is killed and its name
// started again at once: the channel it talked with is still told that that endpoint ended.
TEST_F(Liveness, APeerRestartedAtOnceIsStillSeenToHaveDied) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows names no identity of a liveness mutex: a restart between two looks hides the death";
#endif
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

// A send thread whose every wait is cut short by a send (steady traffic) still sweeps once a
// period; the tick count may wrap meanwhile.
TEST(SendScheduleTicks, SweepsOncePerPeriodWhateverTheTraffic) {
    for (uint32_t start : {0u, 0xFFFFFFFFu - 2500u}) {
        SCOPED_TRACE(start);
        SendSchedule schedule(start);
        std::vector<uint32_t> sweeps, removals;
        for (uint32_t now = start; now - start < 11000; now += 7) {
            EXPECT_LE(schedule.WaitMs(now, false), SendSchedule::kSweepMs);
            schedule.Waited();
            if (!schedule.SweepDue(now)) continue;
            sweeps.push_back(now - start);
            if (schedule.OrphanRemovalDue(now)) {
                removals.push_back(now - start);
                schedule.OrphansRemoved(now);
            }
            schedule.Swept(now);
        }
        ASSERT_GE(sweeps.size(), 10u);
        // Each period counts from the end of the last sweep, so no gap is shorter, nor longer by
        // more than one step of the loop.
        for (size_t i = 0; i < sweeps.size(); ++i) {
            uint32_t gap = sweeps[i] - (i == 0 ? 0 : sweeps[i - 1]);
            EXPECT_GE(gap, SendSchedule::kSweepMs) << i;
            EXPECT_LT(gap, SendSchedule::kSweepMs + 7) << i;
        }
        // The first removal of orphans comes with the first sweep, then every five seconds.
        ASSERT_EQ(removals.size(), 2u);
        EXPECT_EQ(removals[0], sweeps[0]);
        EXPECT_EQ(removals[1], sweeps[5]);
    }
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
