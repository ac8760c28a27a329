// The C++ layer (vekIPC.hpp) as a C++ host uses it: owners that release what they hold, the id
// of a channel opened with 0, results that carry the library's reasons, and a server in another
// process that answers, goes away and is heard going.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "support/peer.h"
#include "vekIPC.hpp"

// A host's own Channel, found through a using-directive, meets no global name of the library.
namespace app {
struct Channel {
    int hostsOwn = 1;
};
}  // namespace app
using namespace app;
// A global Channel in the library would make this unqualified name ambiguous and stop the build
// here. The size check then confirms that the one-int struct was found.
static_assert(sizeof(Channel) == sizeof(int), "the host's Channel, not the library's");

using namespace std::chrono_literals;
using vekipc::test::PeerProcess;
using vekipc::test::UniqueName;

namespace {

// Send and SendRequest name a target endpoint but no channel, so the server and the tests open the
// same id to meet on it.
constexpr uint16_t kServerChannel = 2;

}  // namespace

// Answers every request with its payload reversed, until a plain message "stop" comes.
VEKIPC_PEER_ROLE(reversing_server) {
    // The exit code tells the parent which step failed: 1 the endpoint, 2 the channel, 3 a wait
    // that ended without a packet or disconnect, 4 a response. The channel is declared after the
    // endpoint and so is destroyed before it.
    auto endpoint = vekipc::Endpoint::Start(args.at(0));
    if (!endpoint) return 1;
    auto channel = vekipc::Channel::Open(kServerChannel);
    if (!channel) return 2;
    // Said once the channel is open, so a parent that waits for this line has a channel to send
    // to.
    vekipc::test::PeerSay("ready");
    for (;;) {
        vekipc::Event event = channel->Wait(20s);
        // The 20 s limit keeps a server whose parent fell silent from staying behind; a disconnect
        // counts as a normal end.
        if (event != vekipc::Event::Packet) return event == vekipc::Event::Disconnect ? 0 : 3;
        // Drains the queue until Take gives an empty packet, which converts to false, and then
        // waits again.
        while (vekipc::Packet packet = channel->Take()) {
            // The kind is checked too: a request with the text "stop" is answered with "pots" and
            // does not end the server.
            if (packet.Kind() == vekipc::PacketKind::Send && packet.Text() == "stop") return 0;
            if (!packet.IsRequest()) continue;
            // Reverses by length, byte by byte, so zero bytes survive: 1 2 0 4 becomes 4 0 2 1.
            std::string reversed(packet.Text().rbegin(), packet.Text().rend());
            if (channel->Respond(packet, reversed)) return 4;
        }
    }
}

// Takes plain messages until args[1] of them have come, then exits with 0; 5 when they stop.
VEKIPC_PEER_ROLE(counting_sink) {
    auto endpoint = vekipc::Endpoint::Start(args.at(0));
    if (!endpoint) return 1;
    auto channel = vekipc::Channel::Open(kServerChannel);
    if (!channel) return 2;
    vekipc::test::PeerSay("ready");
    const unsigned long expected = std::stoul(args.at(1));
    unsigned long taken = 0;
    while (taken < expected) {
        if (channel->Wait(20s) != vekipc::Event::Packet) return 5;
        while (vekipc::Packet packet = channel->Take()) ++taken;
    }
    return 0;
}

// Opens the segment args[0], says what its creator wrote there, writes args[1] after it and
// says "written"; then waits for the test's "go" to disconnect.
VEKIPC_PEER_ROLE(segment_reader) {
    auto segment = vekipc::ShareMemory::Open(args.at(0));
    if (!segment) return 1;
    const char* data = static_cast<const char*>(segment->Data());
    vekipc::test::PeerSay(std::string(data) + " " + std::to_string(segment->Size()));
    std::memcpy(segment->Data(), args.at(1).c_str(), args.at(1).size() + 1);
    vekipc::test::PeerSay("written");
    std::string line;
    if (!vekipc::test::PeerHear(&line) || line != "go") return 2;
    return segment->Disconnect() ? 3 : 0;
}

class CppLayer : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running. The endpoint is moved into the
    // fixture, so it outlives the channels and packets that a test holds as locals.
    void SetUp() override {
        auto started = vekipc::Endpoint::Start(UniqueName("cpp"));
        ASSERT_TRUE(started) << started.error().message();
        endpoint_ = std::move(*started);
    }

    vekipc::Endpoint endpoint_;
};

TEST_F(CppLayer, OwnersReleaseWhatTheyHoldAndTheEndpointCleansUpAtScopeEnd) {
    {
        auto first = vekipc::Channel::Open();
        auto second = vekipc::Channel::Open();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->Id(), 1);
        EXPECT_EQ(second->Id(), 2);
        // A packet to ourselves, held by an owner that is moved and then dropped.
        ASSERT_TRUE(first->Send(endpoint_.Name(), "kept"));
        ASSERT_EQ(first->Wait(5s), vekipc::Event::Packet);
        vekipc::Packet packet = first->Take();
        vekipc::Packet moved = std::move(packet);
        EXPECT_FALSE(packet);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved.Text(), "kept");
        EXPECT_EQ(moved.Sender(), endpoint_.Name());
        EXPECT_EQ(moved.ChannelId(), 1);
        EXPECT_FALSE(first->Take());
    }
    // Both channels were destroyed with their owners: id 1 is free again.
    auto again = vekipc::Channel::Open(1);
    EXPECT_TRUE(again);
    // Copied, because the name is still needed after endpoint_ has been moved from.
    std::string name(endpoint_.Name());
    { vekipc::Endpoint leaving = std::move(endpoint_); }
    // The temporary owner has just been destroyed, ending the endpoint while the channel "again"
    // still exists; that channel reports Closed without waiting.
    EXPECT_FALSE(vekipc::c::IPCIsActive());
    EXPECT_FALSE(vekipc::Endpoint::IsRunning(name));
    EXPECT_EQ(again->Wait(0ms), vekipc::Event::Closed);
}

TEST_F(CppLayer, FailuresCarryTheLibrarysReasons) {
    auto channel = vekipc::Channel::Open(7);
    ASSERT_TRUE(channel);
    std::string self(endpoint_.Name());
    std::vector<char> huge(600000, 'x');
    int asked = 0;
    struct Case {
        const char* what;
        std::error_code error;
        vekipc::Reason reason;
    };
    // The rows are evaluated in order, so LastError in the last one reads the reason left by its
    // own TakeNotice. Requests sent to ourselves by earlier rows may be queued as packets, but the
    // last row asks for notices.
    const Case cases[] = {
        {"start while started", vekipc::Endpoint::Start("other").error(), vekipc::Reason::AlreadyActive},
        {"channel 65", vekipc::Channel::Open(65).error(), vekipc::Reason::InvalidArgument},
        {"channel taken", vekipc::Channel::Open(7).error(), vekipc::Reason::ChannelInUse},
        {"target of 33", channel->Send(std::string(33, 't'), "x").error(), vekipc::Reason::NameTooLong},
        {"empty target", channel->Send("", "x").error(), vekipc::Reason::InvalidArgument},
        {"payload too large", channel->Send(self, huge).error(), vekipc::Reason::PayloadTooLarge},
        {"time limit", channel->Request(self, "x", 0ms).error(), vekipc::Reason::TimedOut},
        {"callback stops", channel->Request(self, "x", vekipc::Forever, [&] { return ++asked < 2; }).error(),
         vekipc::Reason::Cancelled},
        {"nothing queued", channel->TakeNotice() ? std::error_code() : vekipc::LastError(),
         vekipc::Reason::NothingQueued},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(test.error, test.reason) << test.what << ": " << test.error.message();
        EXPECT_EQ(test.error, vekipc::ErrorOf(test.reason)) << test.what;
    }
    // The callback returned true at the first call (1 < 2) and false at the second, which
    // cancelled the request.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(channel->Close(), std::error_code());
    // Closing leaves the owner usable: later calls on it report ChannelClosed.
    EXPECT_EQ(channel->Close(), vekipc::Reason::ChannelClosed);
    EXPECT_EQ(channel->Send(self, "x").error(), vekipc::Reason::ChannelClosed);
}

// The messages are the library's words; the codes still compare as the platform's own do.
TEST_F(CppLayer, ErrorMessagesSayWhatTheLibraryMeans) {
    auto channel = vekipc::Channel::Open(8);
    ASSERT_TRUE(channel);
    std::error_code nameTooLong = channel->Send(std::string(40, 't'), "x").error();
    std::error_code kernelOwn = vekipc::ShareMemory::Open(UniqueName("nosuch")).error();
    struct Case {
        const char* what;
        std::error_code error;
        std::string message;
    } cases[] = {
        {"a target of 40 characters", nameTooLong, "name too long"},
        {"channel taken", vekipc::Channel::Open(8).error(), "channel id in use, or busy"},
        {"a reason of this layer", vekipc::ErrorOf(vekipc::Reason::PayloadTooLarge), "payload too large"},
        {"the kernel's own code", kernelOwn,
         std::error_code(kernelOwn.value(), vekipc::detail::PlatformCategory()).message()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message) << c.what;
        // As the platform's own code would: the same condition, the same value.
        std::error_code platform(c.error.value(), vekipc::detail::PlatformCategory());
        EXPECT_EQ(c.error.default_error_condition(), platform.default_error_condition()) << c.what;
    }
    EXPECT_EQ(nameTooLong, vekipc::Reason::NameTooLong);
#if !defined(_WIN32)
    EXPECT_EQ(nameTooLong, std::errc::filename_too_long);
    EXPECT_EQ(nameTooLong.value(), ENAMETOOLONG);
    EXPECT_EQ(kernelOwn, std::errc::no_such_file_or_directory);
#endif
}

// One wait over owners, over pointers and over a braced list; the index says which channel.
TEST_F(CppLayer, WaitForAnyTellsWhichChannelHasTheEvent) {
    std::vector<vekipc::Channel> owners;
    for (uint16_t id : {11, 12, 13}) {
        auto channel = vekipc::Channel::Open(id);
        ASSERT_TRUE(channel);
        owners.push_back(std::move(*channel));
    }
    std::string self(endpoint_.Name());
    EXPECT_EQ(vekipc::WaitForAny(owners, 0ms).event, vekipc::Event::Timeout);
    EXPECT_EQ(vekipc::WaitForAny(owners, 0ms).index, -1);

    ASSERT_TRUE(owners[2].Send(self, "to 13"));
    vekipc::AnyEvent heard = vekipc::WaitForAny(owners, 20s);
    EXPECT_EQ(heard.event, vekipc::Event::Packet);
    ASSERT_EQ(heard.index, 2);
    EXPECT_EQ(owners[2].Take().Text(), "to 13");

    ASSERT_TRUE(owners[0].Send(self, "to 11"));
    std::array<vekipc::Channel*, 2> pointers = {&owners[1], &owners[0]};
    heard = vekipc::WaitForAny(pointers, 20s);
    EXPECT_EQ(heard.event, vekipc::Event::Packet);
    EXPECT_EQ(heard.index, 1);
    EXPECT_TRUE(owners[0].Take());

    EXPECT_EQ(owners[1].Close(), std::error_code());
    heard = vekipc::WaitForAny({&owners[0], &owners[1]}, 20s);
    EXPECT_EQ(heard.event, vekipc::Event::Closed);
    EXPECT_EQ(heard.index, 1);

    // Sets the library refuses: empty, one channel twice, more than 64.
    std::vector<const vekipc::Channel*> tooMany(65, &owners[0]);
    for (const auto& refused : {std::vector<const vekipc::Channel*>{},
                                std::vector<const vekipc::Channel*>{&owners[0], &owners[0]}, tooMany}) {
        heard = vekipc::WaitForAny(refused, 0ms);
        EXPECT_EQ(heard.event, vekipc::Event::Failure) << refused.size();
        EXPECT_EQ(vekipc::LastError(), vekipc::Reason::InvalidArgument) << refused.size();
        EXPECT_EQ(heard.index, -1);
    }
}

// A segment made here, read and written by another process, refused twice, disconnected and
// connected again.
TEST_F(CppLayer, ShareMemoryIsSharedWithAnotherProcess) {
    std::string name = UniqueName("seg");
    auto segment = vekipc::ShareMemory::Create(name, 64);
    ASSERT_TRUE(segment) << segment.error().message();
    EXPECT_TRUE(segment->IsConnected());
    EXPECT_EQ(segment->Name(), name);
    EXPECT_EQ(segment->Size(), 64u);
    EXPECT_EQ(vekipc::ShareMemory::Create(name, 64).error(), vekipc::Reason::ObjectExists);
    std::memcpy(segment->Data(), "from the creator", 17);

    PeerProcess peer;
    ASSERT_TRUE(peer.Start("segment_reader", {name, "and back"}));
    ASSERT_TRUE(peer.WaitForLine("from the creator 64"));
    ASSERT_TRUE(peer.WaitForLine("written"));
    EXPECT_STREQ(static_cast<const char*>(segment->Data()), "and back");

    EXPECT_EQ(segment->Disconnect(), std::error_code());
    EXPECT_FALSE(segment->IsConnected());
    EXPECT_EQ(segment->Data(), nullptr);
    EXPECT_EQ(segment->Disconnect(), vekipc::Reason::NotActive);
    // The peer still holds the segment, so it is there to connect to again.
    ASSERT_EQ(segment->Connect(name), std::error_code());
    EXPECT_STREQ(static_cast<const char*>(segment->Data()), "and back");
    ASSERT_TRUE(peer.WriteLine("go"));
    EXPECT_EQ(peer.Wait(), 0);

    vekipc::ShareMemory moved = std::move(*segment);
    EXPECT_FALSE(*segment);
    EXPECT_TRUE(moved.IsConnected());
}

TEST_F(CppLayer, TimeoutsRoundUpAndForeverIsNoLimit) {
    EXPECT_EQ(vekipc::detail::TimeoutMs(0ms), 0u);
    // A negative duration becomes 0; converted straight to unsigned it would be a very long wait.
    EXPECT_EQ(vekipc::detail::TimeoutMs(-5ms), 0u);
    // Rounding down would turn this short wait into none at all.
    EXPECT_EQ(vekipc::detail::TimeoutMs(1us), 1u);
    EXPECT_EQ(vekipc::detail::TimeoutMs(1500us), 2u);
    EXPECT_EQ(vekipc::detail::TimeoutMs(3s), 3000u);
    EXPECT_EQ(vekipc::detail::TimeoutMs(vekipc::Forever), VEKIPC_INFINITE);
    // A year is 31,536,000,000 ms, more than 32 bits hold (4,294,967,295), so it becomes no limit
    // instead of wrapping to a shorter one.
    EXPECT_EQ(vekipc::detail::TimeoutMs(std::chrono::hours(24 * 365)), VEKIPC_INFINITE);
    EXPECT_EQ(vekipc::detail::TimeoutMs(std::chrono::nanoseconds::max()), VEKIPC_INFINITE);
}

TEST_F(CppLayer, TalksToAServerInAnotherProcessAndHearsItGo) {
    std::string server = UniqueName("rev");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("reversing_server", {server}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    EXPECT_TRUE(vekipc::Endpoint::IsRunning(server));
    EXPECT_EQ(vekipc::Endpoint::Start(server).error(), vekipc::Reason::AlreadyActive);

    auto channel = vekipc::Channel::Open(kServerChannel);
    ASSERT_TRUE(channel);
    // Blocking, with text.
    auto answer = channel->Request(server, "abc", 20s);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->Kind(), vekipc::PacketKind::Response);
    EXPECT_EQ(answer->Text(), "cba");
    EXPECT_EQ(answer->Sender(), server);
    // Not blocking, with bytes from a container; the response comes as a packet.
    const std::array<uint8_t, 4> bytes = {1, 2, 0, 4};
    // Returns the request's sequence number at once; the response carries the same number, which
    // ties the two together.
    auto sequence = channel->SendRequest(server, bytes);
    ASSERT_TRUE(sequence);
    ASSERT_EQ(channel->Wait(20s), vekipc::Event::Packet);
    vekipc::Packet response = channel->Take();
    ASSERT_TRUE(response);
    EXPECT_EQ(response.Sequence(), *sequence);
    // The length is given because the data holds a zero byte: without it the view would end after
    // the first byte.
    EXPECT_EQ(response.Text(), std::string_view("\x04\x00\x02\x01", 4));

    // Told to stop, it ends; the sweep tells our channel.
    ASSERT_TRUE(channel->Send(server, "stop"));
    // Exit code 0 shows that the server left by a normal path, not by a failed step or the 20 s
    // limit.
    EXPECT_EQ(peer.Wait(), 0);
    ASSERT_EQ(channel->Wait(20s), vekipc::Event::Disconnect);
    std::optional<vekipc::Notice> notice = channel->TakeNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Peer(), server);
    EXPECT_EQ(notice->ChannelId(), kServerChannel);
}

// More than the target's ring takes at once, then Cleanup() at once: the rest is handed over, not
// dropped.
TEST_F(CppLayer, CleanupHandsOverWhatIsStillQueued) {
    std::string sink = UniqueName("sink");
    constexpr int kMessages = 1000;
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("counting_sink", {sink, std::to_string(kMessages)}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    {
        auto channel = vekipc::Channel::Open(kServerChannel);
        ASSERT_TRUE(channel);
        const std::string payload(1000, 'x');
        for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(channel->Send(sink, payload)) << i;
        EXPECT_FALSE(endpoint_.Cleanup());
    }
    EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(CppLayer, AKilledServerIsHeardAsGone) {
    std::string server = UniqueName("kill");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("reversing_server", {server}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    auto channel = vekipc::Channel::Open(kServerChannel);
    ASSERT_TRUE(channel);
    // A complete round trip first, so the channel has dealt with this server before it dies.
    ASSERT_TRUE(channel->Request(server, "x", 20s));
    // The server gets no chance to run its destructors, so the disconnect below cannot depend on
    // its own clean-up.
    peer.Kill();
    ASSERT_EQ(channel->Wait(20s), vekipc::Event::Disconnect);
    std::optional<vekipc::Notice> notice = channel->TakeNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Peer(), server);
    EXPECT_FALSE(vekipc::Endpoint::IsRunning(server));
}
