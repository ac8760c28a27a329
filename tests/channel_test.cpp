// Channels: creation and closing, the event wait, the two inbound lists and the delivery that
// fills them, driven from inside the library as the worker threads would drive them.
#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(ChannelEvents, ResponseMatchingAWaitingRequestGoesToItAlone) {
    Channel* channel = Open(8);
    IPCEndpoint::Instance().SetSequenceCounter(1000);
    std::atomic<int> result{0};
    SharePacket* response = nullptr;
    // The request goes to a name nobody uses, so its channel gets a notice once the request
    // has been queued (and so registered); the test then plays the response by hand, with the
    // high 16 bits changed, which the match rule ignores.
    std::thread waiter([&] {
        result = ChannelSendRequestSync(channel, UniqueName("nobody").c_str(), nullptr, 0, &response, kPeerTimeoutMs,
                                        nullptr, nullptr);
    });
    EXPECT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
    ASSERT_TRUE(DeliverToChannel(8, MakePacket(8, VEKIPC_RESPONSE, 1001u + 0x10000u, "answer")));
    waiter.join();
    EXPECT_EQ(result.load(), 1001);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(PayloadOf(response), "answer");
    DestroySharePacket(response);
    EXPECT_EQ(ChannelGetRecvPacket(channel), nullptr);
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT);
}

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
