// Channels: creation and closing, the event wait, the two inbound lists and the delivery that
// fills them, driven from inside the library as the worker threads would drive them.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "channel/channel_waiter.h"
#include "endpoint_helpers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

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

// A channel lends the semaphore of its last synchronous request to the next one. An answer that
// arrives after the request's wait ran out, but before the call took the request's entry away,
// completes that request only: the next request must not take it for its own answer.
TEST_F(ChannelEvents, AnAnswerThatCameAfterTheWaitDoesNotEndTheNextRequest) {
    Channel* channel = Open(13);
    char target[VEKIPC_MAX_NAME];
    CopyNameField(target, name_.c_str());
    LocalSemaphore* kept = nullptr;
    {
        PendingRequest request(*channel, 41, target);
        kept = request.semaphore;
        ASSERT_TRUE(channel->RegisterPendingRequest(&request));
        ASSERT_TRUE(DeliverToChannel(13, MakePacket(13, VEKIPC_RESPONSE, 41, "late", name_.c_str())));
        channel->RemovePendingRequest(&request);
    }
    PendingRequest next(*channel, 42, target);
    EXPECT_EQ(next.semaphore, kept) << "the channel made a new semaphore: this test shows nothing";
    EXPECT_FALSE(next.IsDone());
    ASSERT_TRUE(channel->RegisterPendingRequest(&next));
    ASSERT_TRUE(DeliverToChannel(13, MakePacket(13, VEKIPC_RESPONSE, 42, "own", name_.c_str())));
    EXPECT_TRUE(next.IsDone());
    SharePacket* response = next.response.load();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(PayloadOf(response), "own");
    EXPECT_EQ(ChannelGetRecvPacket(channel), nullptr);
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
        result =
            ChannelSendRequestSync(channel, name_.c_str(), nullptr, 0, &response, kPeerTimeoutMs, nullptr, nullptr);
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
    EXPECT_TRUE(
        DeliverToChannel(8, MakePacket(8, VEKIPC_RESPONSE, 1001u + test.sequenceOffset, "played", sender.c_str())));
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
                                           ResponseCase{"FromTheTargetInCapitals", 0, "UPPER", false},
                                           ResponseCase{"FromAnUnnamedSender", 0, "", false}),
                         [](const ::testing::TestParamInfo<ResponseCase>& test) { return test.param.label; });

// Kernel objects are named case-sensitively on every platform, so "name" and "NAME" are two
// endpoints. A role on channel 9: "take" waits for a request (registered by then, if it is
// synchronous), "answer" answers it with the role's name, and "forge TARGET SEQUENCE" sends
// TARGET a response that nobody asked of it.
VEKIPC_PEER_ROLE(named_answerer) {
    const std::string& name = args.at(0);
    if (!IPCStartup(name.c_str())) return 10;
    Channel* channel = ChannelCreate(9);
    if (channel == nullptr) return 11;
    PeerSay("ready");
    SharePacket* request = nullptr;
    std::string line;
    while (PeerHear(&line) && line != "quit") {
        if (line.rfind("forge ", 0) == 0) {
            size_t space = line.find(' ', 6);
            std::string target = line.substr(6, space - 6);
            int sequence = std::stoi(line.substr(space + 1));
            bool sent =
                ChannelSendResponse(channel, target.c_str(), name.data(), static_cast<int>(name.size()), sequence) != 0;
            PeerSay(sent ? "forged" : "not forged");
        } else if (line == "take") {
            while (request == nullptr && ChannelWaitForEvent(channel, kPeerTimeoutMs) == VEKIPC_EVENT_RECEIVE)
                request = ChannelGetRecvPacket(channel);
            PeerSay(request != nullptr ? "taken" : "nothing came");
        } else if (line == "answer" && request != nullptr) {
            std::string sender(request->senderName, strnlen(request->senderName, VEKIPC_MAX_NAME));
            ChannelSendResponse(channel, sender.c_str(), name.data(), static_cast<int>(name.size()),
                                static_cast<int>(request->sequence));
            DestroySharePacket(request);
            request = nullptr;
            PeerSay("answered");
        }
    }
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 13;
}

TEST_F(ChannelEvents, NamesThatDifferOnlyInCaseAreTwoEndpointsAndTheirAnswersStayApart) {
    Channel* channel = Open(9);
    std::string lower = UniqueName("casex");
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    PeerProcess lowerPeer;
    PeerProcess upperPeer;
    ASSERT_TRUE(lowerPeer.Start("named_answerer", {lower}));
    ASSERT_TRUE(lowerPeer.WaitForLine("ready"));
    ASSERT_TRUE(upperPeer.Start("named_answerer", {upper})) << "the name in capitals was refused";
    ASSERT_TRUE(upperPeer.WaitForLine("ready"));
    EXPECT_TRUE(IPCCheckActive(lower.c_str()));
    EXPECT_TRUE(IPCCheckActive(upper.c_str()));

    IPCEndpoint::Instance().SetSequenceCounter(3000);
    std::atomic<int> result{0};
    SharePacket* response = nullptr;
    std::thread asker([&] {
        result = ChannelSendRequestSync(channel, lower.c_str(), "who", 3, &response, kPeerTimeoutMs, nullptr, nullptr);
    });
    EXPECT_TRUE(lowerPeer.WriteLine("take"));
    EXPECT_TRUE(lowerPeer.WaitForLine("taken"));
    // The capitals answer first, with the request's number: a response from another endpoint.
    EXPECT_TRUE(upperPeer.WriteLine("forge " + name_ + " 3001"));
    EXPECT_TRUE(upperPeer.WaitForLine("forged"));
    EXPECT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    std::vector<SharePacket*> foreign = TakeAllPackets(channel);
    EXPECT_EQ(foreign.size(), 1u);
    for (SharePacket* packet : foreign) EXPECT_EQ(PayloadOf(packet), upper);
    DestroyAll(foreign);
    EXPECT_EQ(result.load(), 0) << "the answer of " << upper << " ended the request to " << lower;
    EXPECT_TRUE(lowerPeer.WriteLine("answer"));
    EXPECT_TRUE(lowerPeer.WaitForLine("answered"));
    asker.join();
    EXPECT_EQ(result.load(), 3001);
    EXPECT_EQ(PayloadOf(response), lower);
    DestroySharePacket(response);
    response = nullptr;

    // And the capitals answer what was asked of them, not the name in small letters.
    std::thread second([&] {
        result = ChannelSendRequestSync(channel, upper.c_str(), "who", 3, &response, kPeerTimeoutMs, nullptr, nullptr);
    });
    EXPECT_TRUE(upperPeer.WriteLine("take"));
    EXPECT_TRUE(upperPeer.WaitForLine("taken"));
    EXPECT_TRUE(upperPeer.WriteLine("answer"));
    EXPECT_TRUE(upperPeer.WaitForLine("answered"));
    second.join();
    EXPECT_EQ(result.load(), 3002);
    EXPECT_EQ(PayloadOf(response), upper);
    DestroySharePacket(response);
    EXPECT_TRUE(lowerPeer.WriteLine("quit"));
    EXPECT_TRUE(upperPeer.WriteLine("quit"));
    EXPECT_EQ(lowerPeer.Wait(), 0);
    EXPECT_EQ(upperPeer.Wait(), 0);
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

// ChannelDestroy while another host thread is inside a blocking call on the channel, as a host
// does on shutdown: the call returns as after a close, and the object outlives it.
enum class BlockingCall { WaitForEvent, WaitForAny, RequestUnlimited, RequestWithTimeout, RequestWithCallback };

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
        case BlockingCall::WaitForEvent:
            return ChannelWaitForEvent(channel, VEKIPC_INFINITE);
        case BlockingCall::WaitForAny: {
            int index = -1;
            return ChannelWaitForAny(&channel, 1, VEKIPC_INFINITE, &index);
        }
        case BlockingCall::RequestUnlimited:
            return ChannelSendRequestSync(channel, target.c_str(), "q", 1, &response, VEKIPC_INFINITE, nullptr,
                                          nullptr);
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
        if (call == BlockingCall::WaitForEvent || call == BlockingCall::WaitForAny) {
            if (ChannelWaiter::IsNamedByAWait(channel->Id())) return true;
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

INSTANTIATE_TEST_SUITE_P(Table, DestroyWhileInside,
                         ::testing::Values(DestroyCase{"WaitForEvent", BlockingCall::WaitForEvent, VEKIPC_EVENT_CLOSED},
                                           DestroyCase{"WaitForAny", BlockingCall::WaitForAny, VEKIPC_EVENT_CLOSED},
                                           DestroyCase{"RequestUnlimited", BlockingCall::RequestUnlimited, -1},
                                           DestroyCase{"RequestWithTimeout", BlockingCall::RequestWithTimeout, -1},
                                           DestroyCase{"RequestWithCallback", BlockingCall::RequestWithCallback, -1}),
                         [](const ::testing::TestParamInfo<DestroyCase>& test) { return test.param.label; });

// ---- Every waiter of a closed channel, and waits on several channels -------------------------

namespace {

// A wait on another thread, whose result the test can await for a bounded time. One that never
// ends is left behind (the case has failed by then) rather than hanging the run.
class BackgroundWait {
public:
    explicit BackgroundWait(std::function<int()> wait) : state_(std::make_shared<State>()) {
        std::thread([state = state_, wait = std::move(wait)] {
            int result = wait();
            std::lock_guard<std::mutex> hold(state->lock);
            state->result = result;
            state->done.notify_all();
        }).detach();
    }
    // The wait's result, or -1 when it has not ended within the bound.
    int Result(uint32_t timeoutMs = kPeerTimeoutMs) {
        std::unique_lock<std::mutex> hold(state_->lock);
        state_->done.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return state_->result >= 0; });
        return state_->result;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable done;
        int result = -1;
    };
    std::shared_ptr<State> state_;
};

// What a host loop hears: an event code with the channel it came for.
struct Heard {
    int event;
    Channel* channel;
    bool operator<(const Heard& other) const { return std::tie(event, channel) < std::tie(other.event, other.channel); }
    bool operator==(const Heard& other) const { return event == other.event && channel == other.channel; }
};

// Zero-timeout waits on the set until one times out, as a loop that drains would make them.
std::multiset<Heard> DrainAny(std::vector<Channel*> channels) {
    std::multiset<Heard> heard;
    for (int guard = 0; guard < 100; ++guard) {
        int index = 7;
        int event = ChannelWaitForAny(channels.data(), static_cast<int>(channels.size()), 0, &index);
        if (event == VEKIPC_EVENT_TIMEOUT) {
            EXPECT_EQ(index, -1);
            break;
        }
        EXPECT_GE(index, 0);
        if (index < 0) break;
        heard.insert({event, channels[static_cast<size_t>(index)]});
    }
    return heard;
}

}  // namespace

TEST_F(ChannelEvents, TheCloseReachesEveryWaitPresentAndLater) {
    Channel* channel = Open(30);
    Channel* other = Open(31);
    Channel* both[] = {other, channel};
    int index = -1;
    std::vector<BackgroundWait> waits;
    waits.emplace_back([channel] { return ChannelWaitForEvent(channel, VEKIPC_INFINITE); });
    waits.emplace_back([channel] { return ChannelWaitForEvent(channel, VEKIPC_INFINITE); });
    waits.emplace_back([channel] { return ChannelWaitForEvent(channel, kPeerTimeoutMs); });
    waits.emplace_back([&both] {
        int at = -1;
        int event = ChannelWaitForAny(both, 2, VEKIPC_INFINITE, &at);
        return event == VEKIPC_EVENT_CLOSED && at == 1 ? event : 100 + event;
    });
    SleepMs(50);
    std::thread closer([channel] { ChannelClose(channel); });
    closer.join();
    for (size_t i = 0; i < waits.size(); ++i) EXPECT_EQ(waits[i].Result(), VEKIPC_EVENT_CLOSED) << "wait " << i;
    for (unsigned timeout : {0u, 100u, static_cast<unsigned>(VEKIPC_INFINITE)}) {
        EXPECT_EQ(ChannelWaitForEvent(channel, timeout), VEKIPC_EVENT_CLOSED) << timeout;
        EXPECT_EQ(ChannelWaitForAny(both, 2, timeout, &index), VEKIPC_EVENT_CLOSED) << timeout;
        EXPECT_EQ(index, 1);
    }
    EXPECT_EQ(ChannelWaitForEvent(other, 0), VEKIPC_EVENT_TIMEOUT) << "the close reached another channel";
}

TEST_F(ChannelEvents, WaitForAnyReportsEachChannelsEventsAsItsOwnWaitWould) {
    Channel* a = Open(40);
    Channel* b = Open(41);
    Channel* c = Open(42);
    struct Case {
        const char* label;
        int packetsToA, packetsToB, noticesToC;
        std::multiset<Heard> expected;
    } cases[] = {
        {"nothing", 0, 0, 0, {}},
        {"two packets and a notice", 0, 2, 1, {{0, b}, {0, b}, {1, c}}},
        {"seven packets count five", 7, 0, 0, {{0, a}, {0, a}, {0, a}, {0, a}, {0, a}}},
        {"all three", 1, 1, 1, {{0, a}, {0, b}, {1, c}}},
    };
    uint32_t sequence = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        for (int i = 0; i < test.packetsToA; ++i)
            ASSERT_TRUE(DeliverToChannel(40, MakePacket(40, VEKIPC_SEND, ++sequence)));
        for (int i = 0; i < test.packetsToB; ++i)
            ASSERT_TRUE(DeliverToChannel(41, MakePacket(41, VEKIPC_SEND, ++sequence)));
        for (int i = 0; i < test.noticesToC; ++i) ASSERT_TRUE(PostNoticeToChannel(42, "peer"));
        EXPECT_TRUE(DrainAny({a, b, c}) == test.expected);
        // Every item is on its list, however many events stood for them.
        for (Channel* channel : {a, b}) {
            std::vector<SharePacket*> packets = TakeAllPackets(channel);
            EXPECT_EQ(packets.size(), static_cast<size_t>(channel == a ? test.packetsToA : test.packetsToB));
            DestroyAll(packets);
        }
        DisconnectNotice notice{};
        for (int i = 0; i < test.noticesToC; ++i) EXPECT_TRUE(ChannelGetDisconnect(c, &notice));
        EXPECT_FALSE(ChannelGetDisconnect(c, &notice));
    }
    // Within one channel the order is that of its own wait: a packet, a notice, the close.
    ASSERT_TRUE(PostNoticeToChannel(41, "peer"));
    ASSERT_TRUE(DeliverToChannel(41, MakePacket(41, VEKIPC_SEND, ++sequence)));
    ASSERT_TRUE(ChannelClose(b));
    int index = -1;
    Channel* justB[] = {b};
    EXPECT_EQ(ChannelWaitForAny(justB, 1, 0, &index), VEKIPC_EVENT_CLOSED)
        << "a closed channel reports its close first";
    EXPECT_EQ(index, 0);
    std::vector<SharePacket*> late = TakeAllPackets(b);
    EXPECT_EQ(late.size(), 1u);
    DestroyAll(late);
}

TEST_F(ChannelEvents, WaitForAnyWakesForTheChannelThatGotSomething) {
    Channel* channels[] = {Open(50), Open(51), Open(52)};
    for (int target = 0; target < 3; ++target) {
        SCOPED_TRACE("channel " + std::to_string(50 + target));
        auto id = static_cast<uint16_t>(50 + target);
        std::atomic<int> index{-1};
        BackgroundWait wait([&channels, &index] {
            int at = -1;
            int event = ChannelWaitForAny(channels, 3, VEKIPC_INFINITE, &at);
            index = at;
            return event;
        });
        SleepMs(20);
        if (target == 1) {
            ASSERT_TRUE(PostNoticeToChannel(id, "peer"));
        } else {
            ASSERT_TRUE(DeliverToChannel(id, MakePacket(id, VEKIPC_SEND, 1)));
        }
        EXPECT_EQ(wait.Result(), target == 1 ? VEKIPC_EVENT_DISCONNECT : VEKIPC_EVENT_RECEIVE);
        EXPECT_EQ(index.load(), target);
        std::vector<SharePacket*> packets = TakeAllPackets(channels[target]);
        DestroyAll(packets);
        DisconnectNotice notice{};
        while (ChannelGetDisconnect(channels[target], &notice)) {
        }
    }
}

TEST_F(ChannelEvents, WaitForAnyGivesEveryBusyChannelItsTurn) {
    Channel* channels[] = {Open(55), Open(56), Open(57)};
    // All three stay busy: their counts stand at the maximum however often they are reported.
    std::set<int> reported;
    for (int call = 0; call < 3; ++call) {
        for (uint16_t id = 55; id <= 57; ++id) ASSERT_TRUE(DeliverToChannel(id, MakePacket(id, VEKIPC_SEND, 1)));
        int index = -1;
        EXPECT_EQ(ChannelWaitForAny(channels, 3, 0, &index), VEKIPC_EVENT_RECEIVE);
        reported.insert(index);
    }
    EXPECT_EQ(reported.size(), 3u) << "three calls in a row skipped a busy channel";
    for (Channel* channel : channels) {
        std::vector<SharePacket*> packets = TakeAllPackets(channel);
        DestroyAll(packets);
    }
}

TEST_F(ChannelLifecycle, WaitForAnyRefusesWhatIsNoSetOfChannels) {
    Channel* a = Open();
    Channel* b = Open();
    Channel* pair[] = {a, b};
    Channel* twice[] = {a, b, a};
    Channel* withNull[] = {a, nullptr};
    std::vector<Channel*> many(65, a);
    struct Case {
        const char* label;
        Channel* const* channels;
        int count;
    } cases[] = {
        {"no array", nullptr, 1},        {"no channels", pair, 0},      {"a negative count", pair, -1},
        {"a null channel", withNull, 2}, {"a channel twice", twice, 3}, {"more than 64", many.data(), 65},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        int index = 5;
        EXPECT_EQ(ChannelWaitForAny(test.channels, test.count, 0, &index), VEKIPC_EVENT_FAILURE);
        EXPECT_EQ(index, -1);
    }
    EXPECT_EQ(ChannelWaitForAny(pair, 2, 0, nullptr), VEKIPC_EVENT_FAILURE) << "no place for the index";
    int index = 5;
    EXPECT_EQ(ChannelWaitForAny(pair, 2, 0, &index), VEKIPC_EVENT_TIMEOUT);
    EXPECT_EQ(ChannelGetWaitHandle(nullptr), VEKIPC_NO_WAIT_HANDLE);
}

// A loop may sleep on the handle once a zero-timeout wait found nothing; until then the handle
// stays ready, since a sender's set for a packet still in the ring looks like any other.
TEST_F(ChannelEvents, TheWaitHandleIsReadyWhileAWaitWouldReportAndUntilTheLoopFindsNothing) {
    Channel* channel = Open(60);
    ChannelWaitHandle handle = ChannelGetWaitHandle(channel);
    ASSERT_NE(handle, VEKIPC_NO_WAIT_HANDLE);
    EXPECT_EQ(ChannelGetWaitHandle(channel), handle) << "one handle per channel";
    EXPECT_FALSE(WaitHandleIsReady(handle));
    auto nothingLeft = [channel] { EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT); };
    // Each step and whether the handle is ready after it.
    struct Step {
        const char* label;
        std::function<void()> act;
        bool ready;
    } steps[] = {
        {"a packet", [] { DeliverToChannel(60, MakePacket(60, VEKIPC_SEND, 1)); }, true},
        {"the packet's event taken", [channel] { EXPECT_EQ(ChannelWaitForEvent(channel, 0), 0); }, true},
        {"a wait that found nothing", nothingLeft, false},
        {"seven packets",
         [] {
             for (uint32_t i = 2; i <= 8; ++i) DeliverToChannel(60, MakePacket(60, VEKIPC_SEND, i));
         },
         true},
        {"four of five events taken",
         [channel] {
             for (int i = 0; i < 4; ++i) ChannelWaitForEvent(channel, 0);
         },
         true},
        {"the packets taken, one event still counted",
         [channel] {
             std::vector<SharePacket*> packets = TakeAllPackets(channel);
             EXPECT_EQ(packets.size(), 8u);
             DestroyAll(packets);
         },
         true},
        {"the last event taken", [channel] { EXPECT_EQ(ChannelWaitForEvent(channel, 0), 0); }, true},
        {"a wait that found nothing again", nothingLeft, false},
        {"a notice", [] { PostNoticeToChannel(60, "peer"); }, true},
        {"the notice's event taken", [channel] { EXPECT_EQ(ChannelWaitForEvent(channel, 0), 1); }, true},
        {"a wait that found nothing after it", nothingLeft, false},
        {"the close", [channel] { EXPECT_TRUE(ChannelClose(channel)); }, true},
        {"the close reported", [channel] { EXPECT_EQ(ChannelWaitForEvent(channel, 0), 2); }, true},
        {"the close reported again", [channel] { EXPECT_EQ(ChannelWaitForEvent(channel, 0), 2); }, true},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(WaitHandleIsReady(handle), step.ready) << "after " << step.label;
    }
    DisconnectNotice notice{};
    EXPECT_TRUE(ChannelGetDisconnect(channel, &notice));
    EXPECT_EQ(ChannelGetWaitHandle(channel), handle) << "a closed channel keeps its handle";
}

// ---- Waits that sleep, and whoever wakes them ------------------------------------------------

namespace {

bool EventIsSet(const ChannelSignal& signal) {
    return vekipc::kernel::WaitOne(signal.Ready(), 0) == vekipc::kernel::kWaitObject0;
}

// Takes the first packet that arrives on channel within the bound; null when none did.
SharePacket* AwaitPacket(Channel* channel) {
    for (uint32_t waited = 0; waited < kPeerTimeoutMs; ++waited) {
        if (SharePacket* packet = ChannelGetRecvPacket(channel)) return packet;
        SleepMs(1);
    }
    return nullptr;
}

bool AwaitLeader() {
    for (uint32_t waited = 0; waited < kPeerTimeoutMs; ++waited) {
        if (IPCEndpoint::Instance().LeadNow() == IPCEndpoint::Lead::kHostWaiting) return true;
        SleepMs(1);
    }
    return false;
}

}  // namespace

// The event costs a kernel call per change, so it is left alone until a host's loop takes it;
// from then on it follows exactly what a wait would report.
TEST(ChannelSignalEvent, FollowsExactlyOnceAHostsLoopTookIt) {
    struct Step {
        const char* label;
        std::function<void(ChannelSignal&)> act;
        bool pending;  // what a wait would report after the step
        bool set;      // the event after the step
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    auto post = [](ChannelSignal& signal) { signal.PostPackets(1); };
    auto notice = [](ChannelSignal& signal) { signal.PostDisconnect(); };
    auto close = [](ChannelSignal& signal) { signal.PostClosed(); };
    auto take = [](int event) { return [event](ChannelSignal& signal) { EXPECT_EQ(signal.Take(), event); }; };
    auto loop = [](ChannelSignal& signal) { EXPECT_NE(signal.Waitable(), -1); };
    const Case cases[] = {
        {"no loop", {{"a packet", post, true, false}, {"the close", close, true, false}}},
        {"a loop, then traffic",
         {{"the loop takes the event", loop, false, false},
          {"a packet", post, true, true},
          {"its event taken", take(VEKIPC_EVENT_RECEIVE), false, false},
          {"a notice", notice, true, true},
          {"a packet beside it", post, true, true},
          {"the packet's event taken", take(VEKIPC_EVENT_RECEIVE), true, true},
          {"the notice's", take(VEKIPC_EVENT_DISCONNECT), false, false},
          {"the close", close, true, true},
          {"the close is never taken", take(VEKIPC_EVENT_CLOSED), true, true}}},
        {"a loop takes it while a packet waits",
         {{"a packet", post, true, false}, {"the loop takes the event", loop, true, true}}},
        {"a loop takes it after the close",
         {{"the close", close, true, false}, {"the loop takes the event", loop, true, true}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        ChannelSignal signal;
        ASSERT_TRUE(signal.IsUsable());
        for (const Step& step : test.steps) {
            step.act(signal);
            EXPECT_EQ(signal.HasPending(), step.pending) << "after " << step.label;
            EXPECT_EQ(EventIsSet(signal), step.set) << "after " << step.label;
        }
    }
}

// A loop event is also set by senders for packets still in the ring, which a reset anywhere but
// in the loop's own call that then receives would take away: it stays set until that call
// (ResetForLoop) finds nothing pending, and what the loop's call itself delivers sets it only
// when something is left at the call's end.
TEST(ChannelSignalEvent, ALoopEventIsResetOnlyByTheLoopsCallThatFoundNothing) {
    struct Step {
        const char* label;
        std::function<void(ChannelSignal&)> act;
        bool pending;
        bool set;
    };
    auto post = [](ChannelSignal& signal) { signal.PostPackets(1); };
    auto take = [](int event) { return [event](ChannelSignal& signal) { EXPECT_EQ(signal.Take(), event); }; };
    auto reset = [](ChannelSignal& signal) { signal.ResetForLoop(); };
    const Step steps[] = {
        {"a packet", post, true, true},
        {"its event taken", take(VEKIPC_EVENT_RECEIVE), false, true},
        {"the loop's reset", reset, false, false},
        {"a loop call begins", [](ChannelSignal& signal) { signal.BeginLoopCall(); }, false, false},
        {"its pass delivers", post, true, false},
        {"it takes the event", take(VEKIPC_EVENT_RECEIVE), false, false},
        {"it delivers once more", post, true, false},
        {"the call ends with that one left", [](ChannelSignal& signal) { signal.EndLoopCall(); }, true, true},
        {"a reset while it is pending", reset, true, true},
        {"the event taken", take(VEKIPC_EVENT_RECEIVE), false, true},
        {"the reset", reset, false, false},
        {"the close", [](ChannelSignal& signal) { signal.PostClosed(); }, true, true},
        {"a reset after the close", reset, true, true},
    };
    std::string name = UniqueName("loopsignal");
    ChannelSignal signal;
    ASSERT_NE(signal.Waitable(vekipc::kernel::LoopEventCreate(name.c_str())), -1);
    ASSERT_TRUE(signal.IsLoopEvent());
    auto isSet = [&signal] {
        intptr_t waitable = vekipc::kernel::EventWaitable(signal.Ready());
#ifdef _WIN32
        return WaitHandleIsReady(reinterpret_cast<ChannelWaitHandle>(waitable));
#else
        return WaitHandleIsReady(static_cast<ChannelWaitHandle>(waitable));
#endif
    };
    EXPECT_FALSE(isSet());
    for (const Step& step : steps) {
        step.act(signal);
        EXPECT_EQ(signal.HasPending(), step.pending) << "after " << step.label;
        EXPECT_EQ(isSet(), step.set) << "after " << step.label;
    }
}

// A post marks its channel for every waiter that watches it, asleep or not, and wakes those asleep
// on it, once per sleep; a waiter that watches others is neither marked nor woken.
TEST(ChannelWaiterWake, MarksWaitersWatchingThePostedChannelAndReleasesThoseAsleep) {
    namespace kernel = vekipc::kernel;
    struct Claimed {
        ChannelWaiter& waiter = ChannelWaiter::Claim(1);
        ~Claimed() { waiter.Free(); }
    } five, sixtyFour;
    ChannelWaiter& onFive = five.waiter;
    ChannelWaiter& onSixtyFour = sixtyFour.waiter;
    ASSERT_NE(&onFive, &onSixtyFour) << "two waits at once share no waiter";
    uint64_t fiveIds = ChannelWaiter::BitOf(5) | ChannelWaiter::BitOf(1);
    onFive.Watch(fiveIds, 1);
    onSixtyFour.Watch(ChannelWaiter::BitOf(64), 1);
    EXPECT_EQ(onFive.Ready() & fiveIds, fiveIds) << "a new set starts marked";
    auto released = [](ChannelWaiter& waiter) { return kernel::WaitOne(waiter.Object(), 0) == kernel::kWaitObject0; };
    struct Case {
        const char* label;
        bool fiveAsleep, sixtyFourAsleep;
        uint16_t posted;
        bool fiveWoken, sixtyFourWoken;
        uint64_t fiveMarked, sixtyFourMarked;
    } cases[] = {
        {"nobody asleep", false, false, 5, false, false, ChannelWaiter::BitOf(5), 0},
        {"asleep on 5, a post to 5", true, false, 5, true, false, ChannelWaiter::BitOf(5), 0},
        {"asleep on 5, a post to 64", true, false, 64, false, false, 0, ChannelWaiter::BitOf(64)},
        {"both asleep, a post to 64", true, true, 64, false, true, 0, ChannelWaiter::BitOf(64)},
        {"both asleep, a post to 1", true, true, 1, true, false, ChannelWaiter::BitOf(1), 0},
        {"no channel's id", true, true, 0, false, false, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        onFive.Unmark(~uint64_t{0});
        onSixtyFour.Unmark(~uint64_t{0});
        if (test.fiveAsleep) onFive.BeginSleep();
        if (test.sixtyFourAsleep) onSixtyFour.BeginSleep();
        ChannelWaiter::WakeWaitersOn(test.posted);
        ChannelWaiter::WakeWaitersOn(test.posted);  // a second post in one sleep releases nothing more
        onFive.EndSleep();
        onSixtyFour.EndSleep();
        EXPECT_EQ(onFive.Ready(), test.fiveMarked);
        EXPECT_EQ(onSixtyFour.Ready(), test.sixtyFourMarked);
        EXPECT_EQ(released(onFive), test.fiveWoken);
        EXPECT_EQ(released(onSixtyFour), test.sixtyFourWoken);
        EXPECT_FALSE(released(onFive)) << "one release per sleep";
        EXPECT_FALSE(released(onSixtyFour)) << "one release per sleep";
    }
}

// A wait over every channel brings one object of its own, so it takes the lead like a wait on one
// channel (a wait on each channel's event would need 65 objects with the ring, one more than a
// wait takes), and hears what its own pass delivers.
TEST_F(ChannelEvents, AWaitOverAllSixtyFourChannelsLeadsTheReceivePass) {
    std::vector<Channel*> channels;
    for (int i = 0; i < VEKIPC_MAX_CHANNELS; ++i) channels.push_back(Open());
    for (Channel* channel : channels) ASSERT_NE(channel, nullptr);
    std::string self = name_;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> index{-1};
        BackgroundWait waiter([&channels, &index] {
            int at = -1;
            int event = ChannelWaitForAny(channels.data(), VEKIPC_MAX_CHANNELS, kPeerTimeoutMs, &at);
            index = at;
            return event;
        });
        EXPECT_TRUE(AwaitLeader()) << "the wait over 64 channels did not lead";
        Channel* last = channels.back();
        EXPECT_GT(ChannelSend(last, self.c_str(), "p", 1), 0);
        EXPECT_EQ(waiter.Result(), VEKIPC_EVENT_RECEIVE);
        EXPECT_EQ(index.load(), VEKIPC_MAX_CHANNELS - 1);
        std::vector<SharePacket*> packets = TakeAllPackets(last);
        EXPECT_EQ(packets.size(), 1u);
        DestroyAll(packets);
    }
}

// A wait over 64 channels looks only at the channels that their posts marked, and keeps what it
// learned of its set for the next wait over it: whatever comes to any of the 64, before the wait
// or while it sleeps, reaches it; so do a close and a destroy, which change the set.
TEST_F(ChannelEvents, AWaitOverSixtyFourChannelsHearsWhatComesToAnyOfThem) {
    std::vector<Channel*> channels;
    for (unsigned short id = 1; id <= VEKIPC_MAX_CHANNELS; ++id) channels.push_back(ChannelCreate(id));
    for (Channel* channel : channels) ASSERT_NE(channel, nullptr);
    enum class Cause { kPacket, kNotice, kClose, kDestroy };
    struct Case {
        const char* label;
        Cause cause;
        int expected;
    } cases[] = {
        {"a packet", Cause::kPacket, VEKIPC_EVENT_RECEIVE},
        {"a notice", Cause::kNotice, VEKIPC_EVENT_DISCONNECT},
        {"a close", Cause::kClose, VEKIPC_EVENT_CLOSED},
        {"a destroy", Cause::kDestroy, VEKIPC_EVENT_CLOSED},
    };
    auto act = [&channels](Cause cause, size_t at) {
        auto id = static_cast<uint16_t>(at + 1);
        switch (cause) {
            case Cause::kPacket:
                return DeliverToChannel(id, MakePacket(id, VEKIPC_SEND, 1));
            case Cause::kNotice:
                return PostNoticeToChannel(id, "gone");
            case Cause::kClose:
                return ChannelClose(channels[at]);
            case Cause::kDestroy:
                return ChannelDestroy(channels[at]);
        }
        return false;
    };
    // Takes what the cause left, and puts a channel of the same id where one went.
    auto restore = [&channels](Cause cause, size_t at) {
        if (cause != Cause::kDestroy) {
            DisconnectNotice notice{};
            std::vector<SharePacket*> packets = TakeAllPackets(channels[at]);
            DestroyAll(packets);
            while (ChannelGetDisconnect(channels[at], &notice)) {
            }
        }
        if (cause == Cause::kClose) ChannelDestroy(channels[at]);
        if (cause == Cause::kClose || cause == Cause::kDestroy)
            channels[at] = ChannelCreate(static_cast<unsigned short>(at + 1));
        return channels[at] != nullptr;
    };
    for (const Case& test : cases) {
        for (size_t at : {size_t{0}, size_t{1}, size_t{31}, size_t{62}, size_t{63}}) {
            // A destroyed channel may not be handed to a wait that begins after.
            for (bool beforeTheWait : {true, false}) {
                if (beforeTheWait && test.cause == Cause::kDestroy) continue;
                SCOPED_TRACE(std::string(test.label) + (beforeTheWait ? " before" : " during") +
                             " the wait, position " + std::to_string(at));
                if (beforeTheWait) {
                    ASSERT_TRUE(act(test.cause, at));
                }
                auto index = std::make_shared<std::atomic<int>>(-1);
                BackgroundWait wait([set = channels, index] {
                    int found = -1;
                    int event = ChannelWaitForAny(set.data(), static_cast<int>(set.size()), VEKIPC_INFINITE, &found);
                    index->store(found);
                    return event;
                });
                if (!beforeTheWait) {
                    auto id = static_cast<uint16_t>(at + 1);
                    for (uint32_t waited = 0; !ChannelWaiter::IsNamedByAWait(id) && waited < kPeerTimeoutMs; ++waited)
                        SleepMs(1);
                    SleepMs(10);
                    ASSERT_TRUE(act(test.cause, at));
                }
                EXPECT_EQ(wait.Result(), test.expected);
                EXPECT_EQ(index->load(), static_cast<int>(at));
                EXPECT_EQ(Channel::RetiredCount(), 0u) << "a destroyed channel outlived the wait";
                ASSERT_TRUE(restore(test.cause, at));
            }
        }
    }
    for (Channel* channel : channels) ChannelDestroy(channel);
}

// A wait holds none of its channels: one destroyed meanwhile is freed at once when no wait names
// its id, and only when the last wait that names its id has ended otherwise (a wait on the
// channel that took the id of a closed one names it too).
TEST_F(ChannelEvents, ADestroyedChannelIsFreedOnceNoWaitNamesItsId) {
    Channel* waitedOn = Open(21);
    Channel* unnamed = Open(22);
    Channel* closed = Open(23);
    ASSERT_TRUE(ChannelClose(closed));
    Channel* successor = Open(23);
    for (Channel* channel : {waitedOn, unnamed, closed, successor}) ASSERT_NE(channel, nullptr);
    Forget(unnamed);
    Forget(closed);
    std::vector<Channel*> set{waitedOn, successor};
    BackgroundWait wait([set] {
        int index = -1;
        int event = ChannelWaitForAny(set.data(), 2, VEKIPC_INFINITE, &index);
        return index == 0 ? event : 100 + event;
    });
    // Until the wait's guard names its set's ids only.
    for (uint32_t waited = 0;
         !(ChannelWaiter::IsNamedByAWait(21) && !ChannelWaiter::IsNamedByAWait(22)) && waited < kPeerTimeoutMs;
         ++waited)
        SleepMs(1);
    SleepMs(10);
    EXPECT_TRUE(ChannelDestroy(unnamed));
    EXPECT_EQ(Channel::RetiredCount(), 0u) << "a channel that no wait names was kept";
    EXPECT_TRUE(ChannelDestroy(closed));
    EXPECT_EQ(Channel::RetiredCount(), 1u) << "a channel whose id a wait names was freed under it";
    ASSERT_TRUE(DeliverToChannel(21, MakePacket(21, VEKIPC_SEND, 1)));
    EXPECT_EQ(wait.Result(), VEKIPC_EVENT_RECEIVE);
    EXPECT_EQ(Channel::RetiredCount(), 0u) << "still kept after the last wait that named it";
    std::vector<SharePacket*> packets = TakeAllPackets(waitedOn);
    DestroyAll(packets);
}

// What a wait learned of its set stands only while no channel was closed: a channel destroyed
// and made again under another id, mostly at the same address, is a new set for the next wait.
TEST_F(ChannelEvents, AChannelMadeAgainAfterADestroyIsLearnedAgain) {
    for (int round = 0; round < 8; ++round) {
        auto first = static_cast<unsigned short>(40 + round % 2);
        auto second = static_cast<unsigned short>(41 - round % 2);
        Channel* before = ChannelCreate(first);
        ASSERT_NE(before, nullptr);
        int index = -1;
        EXPECT_EQ(ChannelWaitForAny(&before, 1, 0, &index), VEKIPC_EVENT_TIMEOUT);
        ChannelDestroy(before);
        Channel* after = ChannelCreate(second);
        ASSERT_NE(after, nullptr);
        SCOPED_TRACE(after == before ? "at the same address" : "at another address");
        BackgroundWait wait([after] {
            int found = -1;
            return ChannelWaitForAny(&after, 1, VEKIPC_INFINITE, &found);
        });
        SleepMs(5);
        ASSERT_TRUE(DeliverToChannel(second, MakePacket(second, VEKIPC_SEND, 1)));
        EXPECT_EQ(wait.Result(), VEKIPC_EVENT_RECEIVE);
        std::vector<SharePacket*> packets = TakeAllPackets(after);
        DestroyAll(packets);
        ChannelDestroy(after);
    }
}

// Threads that wait over all 64 channels at once, two on one array and one on the same channels
// in another order, so that the waiters change hands and sets: every packet to any channel is
// taken, none waits for a wake-up that never comes (the waits have no time limit).
TEST_F(ChannelEvents, EveryPostReachesThreadsThatWaitOverSixtyFourChannels) {
    std::vector<Channel*> channels;
    for (unsigned short id = 1; id <= VEKIPC_MAX_CHANNELS; ++id) channels.push_back(Open(id));
    for (Channel* channel : channels) ASSERT_NE(channel, nullptr);
    std::vector<Channel*> reversed(channels.rbegin(), channels.rend());
    constexpr int kPackets = 3000;
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (const std::vector<Channel*>* set : {&channels, &channels, &reversed}) {
        waiters.emplace_back([set, &taken] {
            for (;;) {
                int at = -1;
                int event = ChannelWaitForAny(set->data(), static_cast<int>(set->size()), VEKIPC_INFINITE, &at);
                if (event != VEKIPC_EVENT_RECEIVE) return;
                while (SharePacket* packet = ChannelGetRecvPacket((*set)[static_cast<size_t>(at)])) {
                    ++taken;
                    DestroySharePacket(packet);
                }
            }
        });
    }
    int sent = 0;
    for (int n = 0; n < kPackets; ++n) {
        // Spread over the channels, in bursts to one channel and single packets.
        auto id = static_cast<uint16_t>((n * 37 / (n % 3 == 0 ? 1 : 5)) % VEKIPC_MAX_CHANNELS + 1);
        if (DeliverToChannel(id, MakePacket(id, VEKIPC_SEND, static_cast<uint32_t>(n + 1)))) ++sent;
        if (n % 100 == 0) SleepMs(1);
    }
    EXPECT_EQ(sent, kPackets);
    for (uint32_t waited = 0; taken.load() < sent && waited < kPeerTimeoutMs; ++waited) SleepMs(1);
    EXPECT_EQ(taken.load(), sent) << "packets left while every waiter slept";
    for (Channel* channel : channels) EXPECT_TRUE(ChannelClose(channel));
    for (std::thread& waiter : waiters) waiter.join();
}

// A host thread leads the receive passes while others sleep on what its pass delivers: a
// packet or a response that arrives through the ring, or the close. Each sleeper must wake,
// although the leader itself waits for something else.
TEST_F(ChannelEvents, ThreadsAsleepWakeForWhatALeadersPassDelivers) {
    Channel* leaderChannel = Open(63);
    ASSERT_NE(leaderChannel, nullptr);
    enum class Sleeper { kWaitForEvent, kWaitForAny, kWaitHandle, kRequest };
    struct Case {
        const char* label;
        Sleeper sleeper;
        bool close;    // else a packet (a response for a request) arrives
        int expected;  // a request's: 1 answered, 2 given up
    } cases[] = {
        {"ChannelWaitForEvent, a packet", Sleeper::kWaitForEvent, false, VEKIPC_EVENT_RECEIVE},
        {"ChannelWaitForAny, a packet", Sleeper::kWaitForAny, false, VEKIPC_EVENT_RECEIVE},
        {"a host's wait on the handle, a packet", Sleeper::kWaitHandle, false, 0},
        {"ChannelSendRequestSync, its response", Sleeper::kRequest, false, 1},
        {"ChannelWaitForEvent, the close", Sleeper::kWaitForEvent, true, VEKIPC_EVENT_CLOSED},
        {"ChannelWaitForAny, the close", Sleeper::kWaitForAny, true, VEKIPC_EVENT_CLOSED},
        {"ChannelSendRequestSync, the close", Sleeper::kRequest, true, 2},
    };
    std::string self = name_;
    for (const Case& test : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(test.label) + ", round " + std::to_string(round));
            Channel* channel = Open();
            Channel* quiet = Open();
            ASSERT_NE(quiet, nullptr);
            BackgroundWait leader([leaderChannel] { return ChannelWaitForEvent(leaderChannel, VEKIPC_INFINITE); });
            ASSERT_TRUE(AwaitLeader());
            // Only where the host's loop waits: taking the handle makes the event follow exactly.
            ChannelWaitHandle handle =
                test.sleeper == Sleeper::kWaitHandle ? ChannelGetWaitHandle(channel) : VEKIPC_NO_WAIT_HANDLE;
            BackgroundWait sleeper([&test, channel, quiet, handle, self] {
                Channel* both[] = {quiet, channel};
                int index = -1;
                SharePacket* response = nullptr;
                switch (test.sleeper) {
                    case Sleeper::kWaitForEvent:
                        return ChannelWaitForEvent(channel, kPeerTimeoutMs);
                    case Sleeper::kWaitForAny: {
                        int event = ChannelWaitForAny(both, 2, kPeerTimeoutMs, &index);
                        return index == 1 ? event : 100 + event;
                    }
                    case Sleeper::kWaitHandle:
                        return WaitOnHandle(handle, kPeerTimeoutMs);
                    case Sleeper::kRequest: {
                        int sequence = ChannelSendRequestSync(channel, self.c_str(), "q", 1, &response, kPeerTimeoutMs,
                                                              nullptr, nullptr);
                        bool answered = sequence > 0 && PayloadOf(response) == "answer";
                        DestroySharePacket(response);
                        if (sequence > 0) return answered ? 1 : 100;
                        return sequence == -1 ? 2 : 101;
                    }
                }
                return 99;
            });
            // The request to our own name comes back as a request: it is registered by then.
            SharePacket* request = test.sleeper == Sleeper::kRequest ? AwaitPacket(channel) : nullptr;
            if (test.sleeper == Sleeper::kRequest) {
                ASSERT_NE(request, nullptr);
            }
            bool inCall = test.sleeper != Sleeper::kWaitHandle;
            for (uint32_t waited = 0; inCall && channel->CallsInside() == 0 &&
                                      !ChannelWaiter::IsNamedByAWait(channel->Id()) && waited < kPeerTimeoutMs;
                 ++waited)
                SleepMs(1);
            SleepMs(20);
            if (test.close) {
                EXPECT_TRUE(ChannelClose(channel));
            } else if (request != nullptr) {
                EXPECT_GT(ChannelSendResponse(channel, self.c_str(), "answer", 6, static_cast<int>(request->sequence)),
                          0);
            } else {
                EXPECT_GT(ChannelSend(channel, self.c_str(), "p", 1), 0);
            }
            DestroySharePacket(request);
            EXPECT_EQ(sleeper.Result(), test.expected);
            EXPECT_GT(ChannelSend(leaderChannel, self.c_str(), "l", 1), 0);
            EXPECT_EQ(leader.Result(), VEKIPC_EVENT_RECEIVE);
            std::vector<SharePacket*> packets = TakeAllPackets(leaderChannel);
            DestroyAll(packets);
            for (Channel* used : {channel, quiet}) {
                Forget(used);
                ChannelDestroy(used);
            }
        }
    }
}

// Many posts to a channel on which several threads sleep and wake in turn: each post is taken,
// none waits for a wake-up that never comes (the waits have no time limit).
TEST_F(ChannelEvents, EveryPostReachesWaitersThatSleepAndWakeInTurn) {
    Channel* channel = Open(62);
    ASSERT_NE(channel, nullptr);
    constexpr int kSenders = 2;
    constexpr int kWaiters = 3;
    constexpr int kPackets = 1500;  // per sender
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            while (ChannelWaitForEvent(channel, VEKIPC_INFINITE) != VEKIPC_EVENT_CLOSED) {
                while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
                    ++taken;
                    DestroySharePacket(packet);
                }
            }
        });
    }
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            for (int n = 0; n < kPackets; ++n) {
                // Half of them through the ring, half handed over as the pass would.
                bool ok = i == 0 ? SendWhenThereIsRoom(channel, name_, "p", 1) > 0
                                 : DeliverToChannel(62, MakePacket(62, VEKIPC_SEND, static_cast<uint32_t>(n + 1)));
                if (ok) ++sent;
                if (n % 100 == 0) SleepMs(1);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(sent.load(), kSenders * kPackets);
    for (uint32_t waited = 0; taken.load() < sent.load() && waited < kPeerTimeoutMs; ++waited) SleepMs(1);
    EXPECT_EQ(taken.load(), sent.load()) << "packets left while every waiter slept";
    EXPECT_TRUE(ChannelClose(channel));
    for (std::thread& waiter : waiters) waiter.join();
}

// A request's semaphore is reused by later calls and may hold counts that an earlier call left:
// none of them may pass for the call's own answer or cut its time short.
TEST_F(ChannelEvents, ARequestWaitsForItsOwnAnswerWhateverItsReusedSemaphoreHolds) {
    struct Case {
        const char* label;
        uint32_t timeoutMs;
        bool (*callback)(void*);
        bool answered;
    } cases[] = {
        {"answered, no time limit", VEKIPC_INFINITE, nullptr, true},
        {"answered, a time limit", kPeerTimeoutMs, nullptr, true},
        {"answered, a callback", VEKIPC_INFINITE, KeepWaiting, true},
        {"not answered, a time limit", 150, nullptr, false},
        {"not answered, a callback and a time limit", 150, KeepWaiting, false},
    };
    constexpr uint32_t kAnswerAfterMs = 100;
    std::string self = name_;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        Channel* channel = Open();
        ASSERT_NE(channel, nullptr);
        LocalSemaphore* lent = channel->LendSemaphore();
        while (lent->Release()) {
        }
        channel->ReturnSemaphore(lent);
        std::thread answerer([&] {
            SharePacket* request = AwaitPacket(channel);
            if (request == nullptr) return;
            SleepMs(kAnswerAfterMs);
            if (test.answered)
                ChannelSendResponse(channel, self.c_str(), "answer", 6, static_cast<int>(request->sequence));
            DestroySharePacket(request);
        });
        uint32_t start = vekipc::kernel::TickCount();
        SharePacket* response = nullptr;
        int sequence =
            ChannelSendRequestSync(channel, self.c_str(), "q", 1, &response, test.timeoutMs, test.callback, nullptr);
        uint32_t spent = vekipc::kernel::TickCount() - start;
        answerer.join();
        if (test.answered) {
            EXPECT_GT(sequence, 0);
            EXPECT_EQ(PayloadOf(response), "answer");
            EXPECT_GE(spent + 20, kAnswerAfterMs) << "returned before the answer was sent";
        } else {
            EXPECT_EQ(sequence, -1);
            EXPECT_EQ(response, nullptr);
            EXPECT_GE(spent + 20, test.timeoutMs) << "the time was cut short";
        }
        DestroySharePacket(response);
    }
}

// ---- Waits on several channels against a real peer -------------------------------------------

// Sends one plain message to each of the given channels of the target and says "sent"; says
// "answered" once a packet came back on each of them, and stays until told to quit or killed.
VEKIPC_PEER_ROLE(sends_to_channels) {
    const std::string& name = args.at(0);
    const std::string& target = args.at(1);
    if (!IPCStartup(name.c_str())) return 1;
    std::vector<Channel*> channels;
    for (size_t i = 2; i < args.size(); ++i) {
        Channel* channel = ChannelCreate(static_cast<unsigned short>(std::stoi(args[i])));
        if (channel == nullptr) return 2;
        std::string payload = "to " + args[i];
        if (ChannelSend(channel, target.c_str(), payload.data(), static_cast<int>(payload.size())) <= 0) return 3;
        channels.push_back(channel);
    }
    PeerSay("sent");
    std::set<int> answered;
    while (answered.size() < channels.size()) {
        int index = -1;
        int event = ChannelWaitForAny(channels.data(), static_cast<int>(channels.size()), kPeerTimeoutMs, &index);
        if (event != VEKIPC_EVENT_RECEIVE) return 5;
        std::vector<SharePacket*> packets = TakeAllPackets(channels[static_cast<size_t>(index)]);
        if (!packets.empty()) answered.insert(index);
        DestroyAll(packets);
    }
    PeerSay("answered");
    std::string line;
    PeerHear(&line);
    for (Channel* channel : channels) ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 4;
}

namespace {

// How a host waits on several channels: with ChannelWaitForAny, or in a loop of its own over
// the channels' wait handles that takes each ready channel's events with zero-timeout waits.
enum class HostLoop { kWaitForAny, kWaitHandles };

// One round of the host's loop: what it heard, in order; empty after the bound.
std::vector<Heard> WaitOnce(HostLoop loop, const std::vector<Channel*>& channels) {
    std::vector<Heard> heard;
    auto drain = [&heard](Channel* channel) {
        for (int event; (event = ChannelWaitForEvent(channel, 0)) != VEKIPC_EVENT_TIMEOUT;) {
            heard.push_back({event, channel});
            if (event != VEKIPC_EVENT_RECEIVE && event != VEKIPC_EVENT_DISCONNECT) break;
        }
    };
    if (loop == HostLoop::kWaitForAny) {
        int index = -1;
        int event = ChannelWaitForAny(channels.data(), static_cast<int>(channels.size()), kPeerTimeoutMs, &index);
        if (index >= 0) heard.push_back({event, channels[static_cast<size_t>(index)]});
        return heard;
    }
#ifdef _WIN32
    std::vector<HANDLE> handles;
    for (Channel* channel : channels) handles.push_back(ChannelGetWaitHandle(channel));
    DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, kPeerTimeoutMs);
    if (woken < WAIT_OBJECT_0 + handles.size()) drain(channels[woken - WAIT_OBJECT_0]);
#else
    std::vector<pollfd> watched;
    for (Channel* channel : channels) watched.push_back({ChannelGetWaitHandle(channel), POLLIN, 0});
    if (poll(watched.data(), watched.size(), static_cast<int>(kPeerTimeoutMs)) > 0) {
        for (size_t i = 0; i < watched.size(); ++i)
            if ((watched[i].revents & POLLIN) != 0) drain(channels[i]);
    }
#endif
    return heard;
}

}  // namespace

TEST(ChannelPeers, OneThreadHearsEveryChannelsPacketsAndTheKilledPeersNotices) {
    struct Case {
        const char* label;
        HostLoop loop;
        bool allChannels;  // the host opens and waits on all 64, not only the three
    } cases[] = {
        {"ChannelWaitForAny over 3 channels", HostLoop::kWaitForAny, false},
        {"ChannelWaitForAny over 64 channels", HostLoop::kWaitForAny, true},
        {"wait handles of 3 channels", HostLoop::kWaitHandles, false},
        {"wait handles of 64 channels", HostLoop::kWaitHandles, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        HostLoop loop = test.loop;
        std::string name = UniqueName("host");
        ASSERT_TRUE(IPCStartup(name.c_str()));
        // The peer's channels first, then a quiet one, then the rest.
        std::vector<Channel*> channels = {ChannelCreate(3), ChannelCreate(64), ChannelCreate(11)};
        for (unsigned short id = 1; test.allChannels && id < 64; ++id)
            if (id != 3 && id != 11) channels.push_back(ChannelCreate(id));
        for (Channel* channel : channels) ASSERT_NE(channel, nullptr);
        PeerProcess peer;
        std::string talker = UniqueName("talker");
        ASSERT_TRUE(peer.Start("sends_to_channels", {talker, name, "3", "64"}));
        ASSERT_TRUE(peer.WaitForLine("sent"));

        // Heard per channel until both packets are in, then until both notices of the kill are.
        std::map<Channel*, std::vector<std::string>> packets;
        std::map<Channel*, int> notices;
        auto listen = [&](const std::function<bool()>& enough) {
            while (!enough()) {
                std::vector<Heard> round = WaitOnce(loop, channels);
                ASSERT_FALSE(round.empty()) << "nothing within the bound";
                for (const Heard& heard : round) {
                    ASSERT_NE(heard.event, VEKIPC_EVENT_CLOSED);
                    ASSERT_NE(heard.event, VEKIPC_EVENT_FAILURE);
                    for (SharePacket* packet : TakeAllPackets(heard.channel)) {
                        packets[heard.channel].push_back(PayloadOf(packet));
                        DestroySharePacket(packet);
                    }
                    DisconnectNotice notice{};
                    while (ChannelGetDisconnect(heard.channel, &notice)) ++notices[heard.channel];
                }
            }
        };
        listen([&] { return packets[channels[0]].size() + packets[channels[1]].size() == 2; });
        EXPECT_EQ(packets[channels[0]], std::vector<std::string>{"to 3"});
        EXPECT_EQ(packets[channels[1]], std::vector<std::string>{"to 64"});
        // Answered on both, so that both have talked with the peer and hear of its death.
        for (Channel* channel : {channels[0], channels[1]}) ASSERT_GT(ChannelSend(channel, talker.c_str(), "ok", 2), 0);
        ASSERT_TRUE(peer.WaitForLine("answered"));
        peer.Kill();
        listen([&] { return notices[channels[0]] + notices[channels[1]] == 2; });
        EXPECT_EQ(notices[channels[0]], 1);
        EXPECT_EQ(notices[channels[1]], 1);
        for (size_t quiet = 2; quiet < channels.size(); ++quiet) {
            EXPECT_TRUE(packets[channels[quiet]].empty());
            EXPECT_EQ(notices[channels[quiet]], 0);
            EXPECT_EQ(ChannelWaitForEvent(channels[quiet], 0), VEKIPC_EVENT_TIMEOUT);
        }

        // The stop closes them all: a loop hears each close.
        ASSERT_TRUE(IPCCleanup());
        std::set<Channel*> closed;
        for (size_t round = 0; round < 2 * channels.size() && closed.size() < channels.size(); ++round) {
            std::vector<Channel*> open;
            for (Channel* channel : channels)
                if (closed.count(channel) == 0) open.push_back(channel);
            for (const Heard& heard : WaitOnce(loop, open)) {
                if (heard.event == VEKIPC_EVENT_CLOSED) closed.insert(heard.channel);
            }
        }
        EXPECT_EQ(closed.size(), channels.size());
        for (Channel* channel : channels) ChannelDestroy(channel);
    }
}

// A host's loop that took a channel's handle and then stopped calling in (busy elsewhere, or
// gone to sleep on something else) must not hold back the endpoint's other channels: a thread
// waiting on another channel still hears the peer's packet, and the forgotten channel's handle
// turns ready for the packet that waits there.
TEST(ChannelPeers, AHostLoopThatStoppedCallingHoldsNoOtherChannelBack) {
    for (bool otherWaitsForAny : {false, true}) {
        SCOPED_TRACE(otherWaitsForAny ? "the other in ChannelWaitForAny" : "the other in ChannelWaitForEvent");
        std::string name = UniqueName("host");
        ASSERT_TRUE(IPCStartup(name.c_str()));
        Channel* forgotten = ChannelCreate(5);
        Channel* served = ChannelCreate(6);
        ASSERT_NE(forgotten, nullptr);
        ASSERT_NE(served, nullptr);
        ChannelWaitHandle handle = ChannelGetWaitHandle(forgotten);
        ASSERT_NE(handle, VEKIPC_NO_WAIT_HANDLE);
        PeerProcess peer;
        std::string talker = UniqueName("talker");
        ASSERT_TRUE(peer.Start("sends_to_channels", {talker, name, "5", "6"}));
        ASSERT_TRUE(peer.WaitForLine("sent"));
        int event = VEKIPC_EVENT_FAILURE;
        if (otherWaitsForAny) {
            int index = -1;
            event = ChannelWaitForAny(&served, 1, kPeerTimeoutMs, &index);
        } else {
            event = ChannelWaitForEvent(served, kPeerTimeoutMs);
        }
        EXPECT_EQ(event, VEKIPC_EVENT_RECEIVE);
        std::vector<SharePacket*> packets = TakeAllPackets(served);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(PayloadOf(packets[0]), "to 6");
        DestroyAll(packets);
        EXPECT_EQ(WaitOnHandle(handle, kPeerTimeoutMs), 0) << "the forgotten channel's packet was not delivered";
        packets = TakeAllPackets(forgotten);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(PayloadOf(packets[0]), "to 5");
        DestroyAll(packets);
        peer.Kill();
        ChannelDestroy(forgotten);
        ChannelDestroy(served);
        ASSERT_TRUE(IPCCleanup());
    }
}

// Answers every request on the given channel with its own payload, from ChannelWaitForEvent;
// says "ready" first and stays until killed.
VEKIPC_PEER_ROLE(answers_on_channel) {
    const std::string& name = args.at(0);
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(static_cast<unsigned short>(std::stoi(args.at(1))));
    if (channel == nullptr) return 2;
    PeerSay("ready");
    for (;;) {
        if (ChannelWaitForEvent(channel, VEKIPC_INFINITE) != VEKIPC_EVENT_RECEIVE) return 3;
        for (SharePacket* packet : TakeAllPackets(channel)) {
            std::string sender(packet->senderName, strnlen(packet->senderName, VEKIPC_MAX_NAME));
            if (packet->type == VEKIPC_REQUEST)
                ChannelSendResponse(channel, sender.c_str(), packet->payload, static_cast<int>(packet->payloadLength),
                                    static_cast<int>(packet->sequence));
            DestroySharePacket(packet);
        }
    }
}

// A host's loop that sleeps on a channel's handle is woken by the answer's sender itself: the
// answer is often still in the ring when the loop wakes, which a wake-up that came through the
// receive thread's delivery never leaves it. The loop then hears the killed peer's notice and the
// close, and between its rounds the handle is mostly not ready, so that the loop does not spin.
TEST(ChannelPeers, AHostsOwnLoopIsWokenByThePacketAndHearsTheNoticeAndTheClose) {
    std::string name = UniqueName("loop");
    ASSERT_TRUE(IPCStartup(name.c_str()));
    Channel* channel = ChannelCreate(12);
    ASSERT_NE(channel, nullptr);
    ChannelWaitHandle handle = ChannelGetWaitHandle(channel);
    ASSERT_NE(handle, VEKIPC_NO_WAIT_HANDLE);
    PeerProcess peer;
    std::string answerer = UniqueName("answerer");
    ASSERT_TRUE(peer.Start("answers_on_channel", {answerer, "12"}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    // One round of the loop: sleeps on the handle, then takes events until none is left.
    auto round = [&](std::vector<int>* events, std::vector<std::string>* payloads, bool* inRingAtWake) {
        if (WaitOnHandle(handle, kPeerTimeoutMs) != 0) return false;
        SharePacket* early = ChannelGetRecvPacket(channel);
        *inRingAtWake = early == nullptr;
        if (early != nullptr) {
            payloads->push_back(PayloadOf(early));
            DestroySharePacket(early);
        }
        for (int event; (event = ChannelWaitForEvent(channel, 0)) != VEKIPC_EVENT_TIMEOUT;) {
            events->push_back(event);
            if (event == VEKIPC_EVENT_CLOSED) break;
            for (SharePacket* packet : TakeAllPackets(channel)) {
                payloads->push_back(PayloadOf(packet));
                DestroySharePacket(packet);
            }
        }
        return true;
    };
    constexpr int kTrips = 50;
    int wokenWithPacketInRing = 0;
    int readyForNothing = 0;
    for (int trip = 0; trip < kTrips; ++trip) {
        std::string question = "trip " + std::to_string(trip);
        ASSERT_GT(ChannelSendRequest(channel, answerer.c_str(), question.data(), static_cast<int>(question.size())), 0);
        std::vector<int> events;
        std::vector<std::string> payloads;
        bool inRing = false;
        while (payloads.empty()) ASSERT_TRUE(round(&events, &payloads, &inRing)) << "no answer to " << question;
        EXPECT_EQ(payloads, std::vector<std::string>{question});
        wokenWithPacketInRing += inRing ? 1 : 0;
        // The answer's sender sets the handle after its push and may come to it only after the
        // loop received the answer and reset the handle: ready once for nothing, which the next
        // call that finds nothing takes away. Rare, or the loop would spin.
        if (WaitHandleIsReady(handle)) {
            ++readyForNothing;
            EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT) << "after " << question;
        }
    }
    EXPECT_GT(wokenWithPacketInRing, 0) << "every answer came through the receive thread";
    EXPECT_LT(readyForNothing, kTrips / 2) << "the handle stays ready with nothing to report";

    peer.Kill();
    std::vector<int> events;
    std::vector<std::string> payloads;
    bool inRing = false;
    while (events.empty()) ASSERT_TRUE(round(&events, &payloads, &inRing)) << "no notice of the kill";
    EXPECT_EQ(events, std::vector<int>{VEKIPC_EVENT_DISCONNECT});
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(channel, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), answerer);
    EXPECT_FALSE(WaitHandleIsReady(handle));

    events.clear();
    std::thread closer([channel] {
        SleepMs(20);
        ChannelClose(channel);
    });
    EXPECT_TRUE(round(&events, &payloads, &inRing)) << "the close did not wake the loop";
    closer.join();
    EXPECT_EQ(events, std::vector<int>{VEKIPC_EVENT_CLOSED});
    EXPECT_TRUE(WaitHandleIsReady(handle)) << "a closed channel's handle stays ready";
    ChannelDestroy(channel);
    ASSERT_TRUE(IPCCleanup());
}
