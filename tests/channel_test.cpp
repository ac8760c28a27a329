// Channels: creation and closing, the event wait, the two inbound lists and the delivery that
// fills them, driven from inside the library as the worker threads would drive them.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_helpers.h"

using namespace vekipc::test;

using ChannelLifecycle = StartedEndpoint;

TEST_F(ChannelLifecycle, CloseOnceThenClosedForGood) {
    Channel* channel = Open();
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT);
    EXPECT_TRUE(ChannelClose(channel));
    EXPECT_FALSE(ChannelClose(channel));
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_CLOSED);
    EXPECT_EQ(ChannelWaitForEvent(channel, VEKIPC_INFINITE), VEKIPC_EVENT_CLOSED);
    EXPECT_EQ(ChannelSend(channel, name_.c_str(), "x", 1), 0);
}

TEST_F(ChannelLifecycle, NullChannelsAreRefused) {
    EXPECT_FALSE(ChannelClose(nullptr));
    EXPECT_FALSE(ChannelDestroy(nullptr));
    EXPECT_EQ(ChannelWaitForEvent(nullptr, 0), VEKIPC_EVENT_FAILURE);
    EXPECT_EQ(ChannelGetRecvPacket(nullptr), nullptr);
    DisconnectNotice notice{};
    EXPECT_FALSE(ChannelGetDisconnect(nullptr, &notice));
}

TEST_F(ChannelLifecycle, DestroyReleasesWhatIsStillQueued) {
    Channel* channel = Open(9);
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(DeliverToChannel(9, MakePacket(9, VEKIPC_SEND, 1, std::string(1000, 'p'))));
    ASSERT_TRUE(DeliverToChannel(9, MakePacket(9, VEKIPC_REQUEST, 2, "q")));
    ASSERT_TRUE(PostNoticeToChannel(9, "gone"));
    // ASan's leak check shows whether the packets, payloads and notice were released.
    Forget(channel);
    EXPECT_TRUE(ChannelDestroy(channel));
    EXPECT_EQ(IPCEndpoint::Instance().FindChannel(9), nullptr);
}

TEST_F(ChannelLifecycle, StopClosesEveryChannelAndKeepsWhatWasQueued) {
    Channel* first = Open(3);
    Channel* second = Open(4);
    ASSERT_TRUE(DeliverToChannel(3, MakePacket(3, VEKIPC_SEND, 10, "one")));
    ASSERT_TRUE(DeliverToChannel(3, MakePacket(3, VEKIPC_SEND, 11, "two")));
    ASSERT_TRUE(PostNoticeToChannel(4, "peer"));
    ASSERT_TRUE(IPCCleanup());

    // The queued counts are reported before the close, then the close itself.
    EXPECT_EQ(ChannelWaitForEvent(first, 0), VEKIPC_EVENT_CLOSED);
    EXPECT_EQ(ChannelWaitForEvent(second, 0), VEKIPC_EVENT_CLOSED);
    std::vector<SharePacket*> packets = TakeAllPackets(first);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(PayloadOf(packets[0]), "one");
    EXPECT_EQ(PayloadOf(packets[1]), "two");
    DestroyAll(packets);
    DisconnectNotice notice{};
    EXPECT_TRUE(ChannelGetDisconnect(second, &notice));
    EXPECT_EQ(std::string(notice.peerName), "peer");
    // Nothing arrives any more; the objects still need their destroy.
    EXPECT_FALSE(DeliverToChannel(3, MakePacket(3, VEKIPC_SEND, 12, "late")));
    EXPECT_FALSE(ChannelClose(first));
    Forget(first);
    EXPECT_TRUE(ChannelDestroy(first));
}

using ChannelEvents = StartedEndpoint;

TEST_F(ChannelEvents, SevenPacketsGiveFiveEventsAndAllSevenInOrder) {
    Channel* channel = Open(12);
    for (uint32_t i = 1; i <= 7; ++i)
        ASSERT_TRUE(DeliverToChannel(12, MakePacket(12, VEKIPC_SEND, i, "packet " + std::to_string(i))));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_RECEIVE) << i;
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT);
    std::vector<SharePacket*> packets = TakeAllPackets(channel);
    ASSERT_EQ(packets.size(), 7u);
    for (uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(packets[i]->sequence, i + 1);
        EXPECT_EQ(PayloadOf(packets[i]), "packet " + std::to_string(i + 1));
    }
    DestroyAll(packets);
    EXPECT_EQ(ChannelGetRecvPacket(channel), nullptr);
}

TEST_F(ChannelEvents, PacketIsReportedBeforeNoticeAndBothBeforeClose) {
    Channel* channel = Open(2);
    ASSERT_TRUE(PostNoticeToChannel(2, "peer"));
    ASSERT_TRUE(DeliverToChannel(2, MakePacket(2, VEKIPC_SEND, 1)));
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_RECEIVE);
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_DISCONNECT);
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT);
    std::vector<SharePacket*> packets = TakeAllPackets(channel);
    EXPECT_EQ(packets.size(), 1u);
    DestroyAll(packets);
}

TEST_F(ChannelEvents, DisconnectNoticeIsItsThirtyFourBytes) {
    Channel* channel = Open(33);
    std::string longest = NameOfLength("peer", 32);
    ASSERT_TRUE(PostNoticeToChannel(33, longest));
    ASSERT_TRUE(PostNoticeToChannel(33, "short"));
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_DISCONNECT);
    EXPECT_FALSE(ChannelGetDisconnect(channel, nullptr));  // and the notice stays

    unsigned char bytes[40];
    std::memset(bytes, 0xAB, sizeof bytes);
    ASSERT_TRUE(ChannelGetDisconnect(channel, reinterpret_cast<DisconnectNotice*>(bytes)));
    EXPECT_EQ(std::memcmp(bytes, longest.data(), 32), 0);  // no NUL within the 32 bytes
    EXPECT_EQ(bytes[32] | (bytes[33] << 8), 33);
    EXPECT_EQ(bytes[34], 0xAB);  // exactly 34 bytes written

    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(channel, &notice));
    EXPECT_EQ(std::string(notice.peerName, 5), "short");
    for (size_t i = 5; i < 32; ++i) EXPECT_EQ(notice.peerName[i], '\0');
    EXPECT_FALSE(ChannelGetDisconnect(channel, &notice));
}

TEST_F(ChannelEvents, ResponseGoesToTheReceiveListWhenNobodyWaitsForIt) {
    Channel* channel = Open(6);
    ASSERT_TRUE(DeliverToChannel(6, MakePacket(6, VEKIPC_RESPONSE, 77, "late")));
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_RECEIVE);
    SharePacket* packet = ChannelGetRecvPacket(channel);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->sequence, 77u);
    DestroySharePacket(packet);
}

// A response completes a waiting synchronous request only when it carries the request's full
// sequence number and comes from the request's target; anything else is received like any
// packet, and the request goes on waiting for its own answer.
struct ResponseCase {
    const char* label;
    uint32_t sequenceOffset;
    const char* sender;  // null: the request's target; "UPPER": its name in capitals
    bool completes;
};

// Windows names kernel objects without regard to case, so its endpoints too; Linux does not.
#if defined(_WIN32)
constexpr bool kNamesFoldCase = true;
#else
constexpr bool kNamesFoldCase = false;
#endif

class ResponseMatching : public StartedEndpoint, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseMatching, OnlyTheTargetsAnswerWithTheFullNumberCompletesTheRequest) {
    const ResponseCase& test = GetParam();
    Channel* channel = Open(8);
    IPCEndpoint::Instance().SetSequenceCounter(1000);
    std::atomic<int> result{0};
    SharePacket* response = nullptr;
    // The request goes to our own name, so it comes back on this channel: once it is there, the
    // call has registered. The test then plays the answers by hand.
    std::thread waiter([&] {
        result = ChannelSendRequestSync(channel, name_.c_str(), nullptr, 0, &response, kPeerTimeoutMs, nullptr, nullptr);
    });
    // No ASSERT until the waiter is joined: it ends on its own answer or its time limit.
    EXPECT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    std::vector<SharePacket*> requests = TakeAllPackets(channel);
    EXPECT_EQ(requests.size(), 1u);
    for (SharePacket* request : requests) EXPECT_EQ(request->sequence, 1001u);
    DestroyAll(requests);

    std::string sender = test.sender != nullptr ? test.sender : name_;
    if (sender == "UPPER") {
        sender = name_;
        for (char& c : sender) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(DeliverToChannel(8, MakePacket(8, VEKIPC_RESPONSE, 1001u + test.sequenceOffset, "played", sender.c_str())));
    if (!test.completes) {
        EXPECT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
        std::vector<SharePacket*> received = TakeAllPackets(channel);
        EXPECT_EQ(received.size(), 1u);
        for (SharePacket* packet : received) EXPECT_EQ(packet->sequence, 1001u + test.sequenceOffset);
        DestroyAll(received);
        EXPECT_EQ(result.load(), 0) << "the request ended on a foreign answer";
        EXPECT_TRUE(DeliverToChannel(8, MakePacket(8, VEKIPC_RESPONSE, 1001u, "own", name_.c_str())));
    }
    waiter.join();
    EXPECT_EQ(result.load(), 1001);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(PayloadOf(response), test.completes ? "played" : "own");
    DestroySharePacket(response);
    EXPECT_EQ(ChannelGetRecvPacket(channel), nullptr);
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseMatching,
                         ::testing::Values(ResponseCase{"FromTheTarget", 0, nullptr, true},
                                           ResponseCase{"SameLow16BitsOnly", 0x10000u, nullptr, false},
                                           ResponseCase{"SameLow16BitsFarAway", 0x7FFF0000u, nullptr, false},
                                           ResponseCase{"FromAnotherEndpoint", 0, "another", false},
                                           ResponseCase{"FromTheTargetInCapitals", 0, "UPPER", kNamesFoldCase},
                                           ResponseCase{"FromAnUnnamedSender", 0, "", false}),
                         [](const ::testing::TestParamInfo<ResponseCase>& info) { return info.param.label; });

TEST_F(ChannelEvents, SeveralHostThreadsWaitOnOneChannel) {
    Channel* channel = Open(20);
    constexpr int kWaiters = 4;
    std::atomic<int> ready{0};
    std::atomic<int> received{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            ++ready;
            if (ChannelWaitForEvent(channel, kPeerTimeoutMs) == VEKIPC_EVENT_RECEIVE) ++received;
        });
    }
    while (ready.load() < kWaiters) SleepMs(1);
    SleepMs(20);
    // Each packet's count wakes exactly one waiter.
    for (int i = 0; i < kWaiters; ++i) {
        ASSERT_TRUE(DeliverToChannel(20, MakePacket(20, VEKIPC_SEND, static_cast<uint32_t>(i + 1))));
        SleepMs(5);
    }
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(received.load(), kWaiters);
    std::vector<SharePacket*> packets = TakeAllPackets(channel);
    EXPECT_EQ(packets.size(), static_cast<size_t>(kWaiters));
    DestroyAll(packets);
}

TEST_F(ChannelEvents, CloseWakesAWaitingHostThread) {
    Channel* channel = Open();
    std::atomic<int> event{-1};
    std::thread waiter([&] { event = ChannelWaitForEvent(channel, kPeerTimeoutMs); });
    SleepMs(20);
    EXPECT_TRUE(ChannelClose(channel));
    waiter.join();
    EXPECT_EQ(event.load(), VEKIPC_EVENT_CLOSED);
}

// ChannelDestroy while another host thread is inside a blocking call on the channel, as a host
// does on shutdown: the call returns as after a close, and the object outlives it.
enum class BlockingCall { WaitForEvent, RequestUnlimited, RequestWithTimeout, RequestWithCallback };

struct DestroyCase {
    const char* label;
    BlockingCall call;
    int expected;
};

class DestroyWhileInside : public StartedEndpoint, public ::testing::WithParamInterface<DestroyCase> {};

bool KeepWaiting(void*) { return true; }

int RunBlockingCall(BlockingCall call, Channel* channel, const std::string& target) {
    SharePacket* response = nullptr;
    switch (call) {
        case BlockingCall::WaitForEvent: return ChannelWaitForEvent(channel, VEKIPC_INFINITE);
        case BlockingCall::RequestUnlimited:
            return ChannelSendRequestSync(channel, target.c_str(), "q", 1, &response, VEKIPC_INFINITE, nullptr, nullptr);
        case BlockingCall::RequestWithTimeout:
            return ChannelSendRequestSync(channel, target.c_str(), "q", 1, &response, kPeerTimeoutMs, nullptr, nullptr);
        case BlockingCall::RequestWithCallback:
            return ChannelSendRequestSync(channel, target.c_str(), "q", 1, &response, VEKIPC_INFINITE, KeepWaiting,
                                          nullptr);
    }
    return 99;
}

// Returns once the thread is inside its call: a request to our own name comes back on the same
// channel after the call registered it; a wait shows in the channel's count of calls.
bool WaitUntilInside(BlockingCall call, Channel* channel) {
    for (uint32_t waited = 0; waited < kPeerTimeoutMs; ++waited) {
        if (call == BlockingCall::WaitForEvent) {
            if (channel->CallsInside() > 0) return true;
        } else if (SharePacket* request = ChannelGetRecvPacket(channel)) {
            DestroySharePacket(request);
            return true;
        }
        SleepMs(1);
    }
    return false;
}

TEST_P(DestroyWhileInside, TheCallReturnsAsAfterACloseAndTheObjectOutlivesIt) {
    for (int round = 0; round < 20; ++round) {
        Channel* channel = ChannelCreate(10);
        ASSERT_NE(channel, nullptr);
        std::atomic<int> result{-100};
        std::thread caller([&] { result = RunBlockingCall(GetParam().call, channel, name_); });
        if (!WaitUntilInside(GetParam().call, channel)) {
            ADD_FAILURE() << "round " << round << ": the call never got inside";
            ChannelClose(channel);
            caller.join();
            ChannelDestroy(channel);
            return;
        }
        // From 0 to 2 ms more, so that the destroy meets the call at different points of its wait.
        SleepMs(static_cast<uint32_t>(round % 3));
        EXPECT_TRUE(ChannelDestroy(channel));
        caller.join();
        EXPECT_EQ(result.load(), GetParam().expected) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DestroyWhileInside,
    ::testing::Values(DestroyCase{"WaitForEvent", BlockingCall::WaitForEvent, VEKIPC_EVENT_CLOSED},
                      DestroyCase{"RequestUnlimited", BlockingCall::RequestUnlimited, -1},
                      DestroyCase{"RequestWithTimeout", BlockingCall::RequestWithTimeout, -1},
                      DestroyCase{"RequestWithCallback", BlockingCall::RequestWithCallback, -1}),
    [](const ::testing::TestParamInfo<DestroyCase>& info) { return info.param.label; });
