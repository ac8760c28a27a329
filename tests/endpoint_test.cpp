// The endpoint's lifecycle: names, start-up and clean-up, names held across processes, the
// try-clean-up, restart, and the channel table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "endpoint_helpers.h"

using namespace vekipc::test;

namespace {

// Peer roles report on their standard output and wait for "quit" before they clean up.
void WaitForQuit() {
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
    }
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

// ---- Names -----------------------------------------------------------------------------------

struct NameCase {
    const char* label;
    int length;  // -1: null name
    bool accepted;
};

class EndpointNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(EndpointNames, StartupAcceptsOneToThirtyTwoCharacters) {
    const NameCase& test = GetParam();
    std::string name = test.length > 0 ? NameOfLength("nm", static_cast<size_t>(test.length)) : "";
    const char* argument = test.length < 0 ? nullptr : name.c_str();
    ASSERT_EQ(IPCStartup(argument), test.accepted);
    if (!test.accepted) {
        EXPECT_FALSE(IPCIsActive());
        EXPECT_EQ(IPCGetName(), nullptr);
        return;
    }
    EXPECT_TRUE(IPCIsActive());
    ASSERT_NE(IPCGetName(), nullptr);
    EXPECT_EQ(std::string(IPCGetName()), name);
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    EXPECT_TRUE(IPCCleanup());
    EXPECT_FALSE(IPCIsActive());
    EXPECT_EQ(IPCGetName(), nullptr);
    EXPECT_FALSE(IPCCheckActive(name.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Table, EndpointNames,
                         ::testing::Values(NameCase{"one", 1, true}, NameCase{"thirtytwo", 32, true},
                                           NameCase{"thirtythree", 33, false}, NameCase{"empty", 0, false},
                                           NameCase{"null", -1, false}),
                         [](const ::testing::TestParamInfo<NameCase>& test) { return test.param.label; });

TEST(EndpointLifecycle, NothingToCleanBeforeStartup) {
    EXPECT_FALSE(IPCIsActive());
    EXPECT_EQ(IPCGetName(), nullptr);
    EXPECT_FALSE(IPCCleanup());
    EXPECT_FALSE(IPCTryCleanup());
    EXPECT_EQ(ChannelCreate(0), nullptr);
    EXPECT_FALSE(IPCCheckActive(nullptr));
    EXPECT_FALSE(IPCCheckActive(""));
}

TEST(EndpointLifecycle, SecondStartupRefusedAndSecondCleanupFalse) {
    std::string first = UniqueName("first");
    std::string second = UniqueName("second");
    ASSERT_TRUE(IPCStartup(first.c_str()));
    EXPECT_FALSE(IPCStartup(second.c_str()));
    EXPECT_EQ(std::string(IPCGetName()), first);
    EXPECT_FALSE(IPCCheckActive(second.c_str()));
    EXPECT_TRUE(IPCCleanup());
    EXPECT_FALSE(IPCCleanup());
}

// ---- Restart ---------------------------------------------------------------------------------

namespace {

// Answers one request that arrives on channel with a response carrying "re:" + its payload.
void AnswerOneRequest(Channel* channel) {
    if (ChannelWaitForEvent(channel, kPeerTimeoutMs) != VEKIPC_EVENT_RECEIVE) return;
    SharePacket* request = ChannelGetRecvPacket(channel);
    if (request == nullptr) return;
    std::string answer = "re:" + PayloadOf(request);
    char sender[VEKIPC_MAX_NAME + 1] = {};
    std::memcpy(sender, request->senderName, VEKIPC_MAX_NAME);
    ChannelSendResponse(channel, sender, answer.data(), static_cast<int>(answer.size()),
                        static_cast<int>(request->sequence));
    DestroySharePacket(request);
}

// A synchronous request to our own name: it leaves through the send thread, comes back
// through the receive thread onto the same channel, is answered there by a helper thread,
// and the response travels the same road again.
void ExpectRoundTripToSelf(const std::string& name) {
    Channel* channel = ChannelCreate(7);
    ASSERT_NE(channel, nullptr);
    std::thread answerer(AnswerOneRequest, channel);
    SharePacket* response = nullptr;
    int sequence =
        ChannelSendRequestSync(channel, name.c_str(), "ping", 4, &response, kPeerTimeoutMs, nullptr, nullptr);
    answerer.join();
    EXPECT_GT(sequence, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->type, static_cast<uint32_t>(VEKIPC_RESPONSE));
    EXPECT_EQ(PayloadOf(response), "re:ping");
    EXPECT_EQ(static_cast<int>(response->sequence), sequence);
    DestroySharePacket(response);
    ChannelDestroy(channel);
}

}  // namespace

TEST(EndpointLifecycle, RestartAfterCleanupRunsBothThreadsAgain) {
    std::string name = UniqueName("restart");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(IPCStartup(name.c_str()));
        ExpectRoundTripToSelf(name);
        ASSERT_TRUE(IPCCleanup());
    }
}

// ---- Across processes ------------------------------------------------------------------------

VEKIPC_PEER_ROLE(endpoint_holder) {
    bool started = IPCStartup(args.at(0).c_str());
    PeerSay(started ? "started" : "refused");
    if (!started) return 1;
    WaitForQuit();
    return IPCCleanup() ? 0 : 2;
}

TEST(EndpointAcrossProcesses, NameOfLiveEndpointRefusedUntilItsProcessIsKilled) {
    std::string name = UniqueName("held");
    PeerProcess holder;
    ASSERT_TRUE(holder.Start("endpoint_holder", {name}));
    ASSERT_TRUE(holder.WaitForLine("started"));
    EXPECT_TRUE(IPCCheckActive(name.c_str()));

    EXPECT_FALSE(IPCStartup(name.c_str()));
    EXPECT_FALSE(IPCIsActive());
    // A failed start-up keeps the name it was asked for.
    ASSERT_NE(IPCGetName(), nullptr);
    EXPECT_EQ(std::string(IPCGetName()), name);

    holder.Kill();
    EXPECT_FALSE(IPCCheckActive(name.c_str()));
    ASSERT_TRUE(IPCStartup(name.c_str()));
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    EXPECT_TRUE(IPCCleanup());
}

TEST(EndpointAcrossProcesses, OthersSeeTheEndpointGoneAfterCleanup) {
    std::string name = UniqueName("seen");
    PeerProcess holder;
    ASSERT_TRUE(holder.Start("endpoint_holder", {name}));
    ASSERT_TRUE(holder.WaitForLine("started"));
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    ASSERT_TRUE(holder.WriteLine("quit"));
    EXPECT_EQ(holder.Wait(), 0);
    EXPECT_FALSE(IPCCheckActive(name.c_str()));
    // The name is free again once its holder cleaned up.
    ASSERT_TRUE(IPCStartup(name.c_str()));
    EXPECT_TRUE(IPCCleanup());
}

// A try-clean-up leaves the receive queue open until the module goes, so it runs in a peer:
// the process that did it cannot start an endpoint again.
VEKIPC_PEER_ROLE(try_cleanup) {
    std::string name = args.at(0);
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(0);
    PeerSay("refused with channel: " + YesNo(!IPCTryCleanup()));
    PeerSay("still active: " + YesNo(IPCIsActive() && IPCCheckActive(name.c_str())));
    ChannelClose(channel);
    PeerSay("accepted after close: " + YesNo(IPCTryCleanup()));
    PeerSay("gone: " + YesNo(!IPCIsActive() && !IPCCheckActive(name.c_str()) && IPCGetName() == nullptr));
    PeerSay("second refused: " + YesNo(!IPCTryCleanup() && !IPCCleanup()));
    PeerSay("restart refused: " + YesNo(!IPCStartup(name.c_str())));
    ChannelDestroy(channel);
    WaitForQuit();
    return 0;
}

TEST(EndpointAcrossProcesses, TryCleanupOnlyWithoutChannelsAndKeepsTheQueueUntilUnload) {
    std::string name = UniqueName("try");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("try_cleanup", {name}));
    for (const char* expected : {"refused with channel: yes", "still active: yes", "accepted after close: yes",
                                 "gone: yes", "second refused: yes", "restart refused: yes"}) {
        std::string line;
        ASSERT_TRUE(peer.ReadLine(&line));
        EXPECT_EQ(line, expected);
    }
    // Its endpoint has ended: another process takes the name over at once, although the peer
    // still has the receive queue open, and it stays taken after the peer's exit.
    EXPECT_FALSE(IPCCheckActive(name.c_str()));
    ASSERT_TRUE(IPCStartup(name.c_str()));
    ASSERT_TRUE(peer.WriteLine("quit"));
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    EXPECT_TRUE(IPCCleanup());
}

// ---- Channel table ---------------------------------------------------------------------------

using ChannelTableTest = StartedEndpoint;

TEST_F(ChannelTableTest, LowestFreeIdIsHandedOut) {
    Channel* first = Open();
    Channel* second = Open();
    Channel* third = Open();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(first->Id(), 1);
    EXPECT_EQ(second->Id(), 2);
    EXPECT_EQ(third->Id(), 3);
    ASSERT_TRUE(ChannelDestroy(second));
    Forget(second);
    Channel* again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Id(), 2);
    EXPECT_EQ(Open()->Id(), 4);
}

TEST_F(ChannelTableTest, ExplicitIdsAndTheirBounds) {
    Channel* last = Open(64);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->Id(), 64);
    EXPECT_EQ(ChannelCreate(65), nullptr);
    EXPECT_EQ(ChannelCreate(0xFFFF), nullptr);

    Channel* five = Open(5);
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(ChannelCreate(5), nullptr);
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    EXPECT_EQ(endpoint.FindChannel(5), five);  // the occupant keeps its slot
    EXPECT_TRUE(ChannelClose(five));
    Channel* fiveAgain = Open(5);
    ASSERT_NE(fiveAgain, nullptr);
    EXPECT_EQ(fiveAgain->Id(), 5);

    for (uint16_t id : {0, 65, 3}) {
        EXPECT_FALSE(endpoint.ReleaseChannel(id)) << id;
        EXPECT_EQ(endpoint.FindChannel(id), nullptr) << id;
    }
}

TEST_F(ChannelTableTest, AllSixtyFourTakenRefusesAnother) {
    for (int i = 0; i < 64; ++i) ASSERT_NE(Open(), nullptr) << i;
    EXPECT_EQ(ChannelCreate(0), nullptr);
    EXPECT_EQ(ChannelCreate(17), nullptr);
}

TEST_F(ChannelTableTest, StopEmptiesEveryAndClosesEveryChannel) {
    Channel* a = Open();
    Channel* b = Open(40);
    ASSERT_TRUE(IPCCleanup());
    for (Channel* channel : {a, b}) {
        EXPECT_FALSE(channel->IsOpen());
        EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_CLOSED);
        EXPECT_FALSE(ChannelClose(channel));
    }
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    EXPECT_EQ(endpoint.RegisterChannel(a, 0), 0);
    EXPECT_EQ(endpoint.FindChannel(1), nullptr);
    EXPECT_EQ(endpoint.FindChannel(40), nullptr);
    EXPECT_FALSE(endpoint.ReleaseChannel(40));
}

// A channel made while another thread stops the endpoint is either closed by that stop or
// refused: the stopped endpoint keeps none in its table, so the id is free after a restart and
// nothing is ever delivered into a channel its host has destroyed.
TEST(ChannelTableStop, ChannelCreatedDuringTheStopIsClosedByItOrRefused) {
    std::string name = UniqueName("race");
#if defined(_WIN32)
    constexpr int kRounds = 400;  // each round starts two threads, slow under Wine
#else
    constexpr int kRounds = 2000;
#endif
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(IPCStartup(name.c_str()));
        std::atomic<bool> go{false};
        std::atomic<int> leftOpen{0};
        std::thread creator([&] {
            while (!go.load()) {
            }
            while (Channel* channel = ChannelCreate(5)) {
                // Handed out during the stop: then the stop has closed it.
                if (!IPCIsActive() && ChannelWaitForEvent(channel, 0) != VEKIPC_EVENT_CLOSED) ++leftOpen;
                ChannelDestroy(channel);
            }
        });
        go = true;
        ASSERT_TRUE(IPCCleanup());
        creator.join();
        EXPECT_EQ(leftOpen.load(), 0) << "round " << round;
        ASSERT_TRUE(IPCStartup(name.c_str()));
        Channel* again = ChannelCreate(5);
        EXPECT_NE(again, nullptr) << "round " << round << ": the stopped endpoint kept the slot";
        ChannelDestroy(again);
        ASSERT_TRUE(IPCCleanup());
        if (again == nullptr) break;
    }
}
