// A 32-bit and a 64-bit endpoint speak the same wire: the same object names, the same queue
// layout, the same 80 record bytes. These cases run when VEKIPC_OTHER_BUILD_PEER names this
// suite's binary of the other build, whose roles then act as the peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/peer.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

using vekipc::test::kPeerTimeoutMs;
using vekipc::test::PeerProcess;
using vekipc::test::PeerSay;
using vekipc::test::UniqueName;

namespace {

// Both builds compile this same constant, so an echo arrives on the channel number it was sent
// from.
constexpr unsigned short kChannelId = 7;

// Copies the bytes out, so the result stays usable after the packet is destroyed.
std::vector<uint8_t> Payload(const SharePacket& packet) {
    const auto* bytes = static_cast<const uint8_t*>(packet.payload);
    return std::vector<uint8_t>(bytes, bytes + packet.payloadLength);
}

int SendBytes(Channel* channel, const std::string& target, const std::vector<uint8_t>& bytes) {
    return ChannelSend(channel, target.c_str(), bytes.data(), static_cast<int>(bytes.size()));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The next packet on the channel, or null when none comes within the time.
SharePacket* NextPacket(Channel* channel, uint32_t timeoutMs = kPeerTimeoutMs) {
    // The list is looked at before each wait, so a packet taken at once leaves its receive event
    // counted on the channel. A later wait may then report a receive with nothing on the list, and
    // the loop simply waits again. The time limit starts afresh with each wait, and any event
    // other than a receive is consumed and ends the search with null.
    for (;;) {
        if (SharePacket* packet = ChannelGetRecvPacket(channel)) return packet;
        int event = ChannelWaitForEvent(channel, timeoutMs);
        if (event != VEKIPC_EVENT_RECEIVE) return nullptr;
    }
}

}  // namespace

// Echoes plain messages and answers requests with the same bytes; a plain message "ask" makes
// it send a synchronous request back and report its outcome as "sync-ok" or "sync-bad".
VEKIPC_PEER_ROLE(bitness_echo) {
    // The exit codes tell which step of the start failed: 10 the endpoint, 11 the channel.
    if (!IPCStartup(args[0].c_str())) return 10;
    Channel* channel = ChannelCreate(kChannelId);
    if (channel == nullptr) return 11;
    // Said only once the channel exists, so a test that has read this line can send at once. The
    // number is the pointer width in bits, 8 * 8 = 64 or 4 * 8 = 32, which SetUp compares with its
    // own.
    PeerSay("ready " + std::to_string(sizeof(void*) * 8));
    for (;;) {
        // The role has no way out of this loop; the test ends it with Kill.
        int event = ChannelWaitForEvent(channel, VEKIPC_INFINITE);
        if (event != VEKIPC_EVENT_RECEIVE) continue;
        // Takes everything on the list for one event, because a channel can hold more packets than
        // it counts events.
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            std::string sender(packet->senderName, strnlen(packet->senderName, VEKIPC_MAX_NAME));
            std::vector<uint8_t> bytes = Payload(*packet);
            if (packet->type == VEKIPC_REQUEST) {
                // The response repeats the request's sequence number, by which the requester
                // recognises its answer.
                ChannelSendResponse(channel, sender.c_str(), bytes.data(), static_cast<int>(bytes.size()),
                                    static_cast<int>(packet->sequence));
            } else if (bytes == Bytes("ask")) {
                SharePacket* response = nullptr;
                std::vector<uint8_t> question = Bytes("from the other build");
                int sequence =
                    ChannelSendRequestSync(channel, sender.c_str(), question.data(), static_cast<int>(question.size()),
                                           &response, kPeerTimeoutMs, nullptr, nullptr);
                // The order matters: the response is read only after the sequence and the pointer
                // have shown that there is one.
                bool answered = sequence > 0 && response != nullptr && Payload(*response) == question;
                DestroySharePacket(response);
                SendBytes(channel, sender, Bytes(answered ? "sync-ok" : "sync-bad"));
            } else {
                SendBytes(channel, sender, bytes);
            }
            DestroySharePacket(packet);
        }
    }
}

class OtherBitnessTest : public testing::Test {
protected:
    // Without the variable the case is skipped before anything is started; TearDown still runs
    // then, as it does after a failed assertion here.
    void SetUp() override {
        const char* program = std::getenv("VEKIPC_OTHER_BUILD_PEER");
        if (program == nullptr || *program == '\0') GTEST_SKIP() << "VEKIPC_OTHER_BUILD_PEER is not set";
        self_ = UniqueName("self");
        peerName_ = UniqueName("peer");
        ASSERT_TRUE(IPCStartup(self_.c_str()));
        channel_ = ChannelCreate(kChannelId);
        ASSERT_NE(channel_, nullptr);
        ASSERT_TRUE(peer_.StartProgram(program, "bitness_echo", {peerName_}));
        std::string ready;
        ASSERT_TRUE(peer_.ReadLine(&ready));
        // A 4-byte pointer here demands "ready 64" from the peer, otherwise "ready 32". A peer of
        // the same build would pass the cases without crossing bitness at all.
        const std::string otherBits = sizeof(void*) == 4 ? "64" : "32";
        ASSERT_EQ(ready, "ready " + otherBits) << "the peer must be the other build";
    }

    // The peer goes first, then the channel while its endpoint still runs, then the endpoint. The
    // channel is null when SetUp ended before creating it.
    void TearDown() override {
        peer_.Kill();
        if (channel_ != nullptr) ChannelDestroy(channel_);
        IPCCleanup();
    }

    std::string self_;
    std::string peerName_;
    Channel* channel_ = nullptr;
    PeerProcess peer_;
};

TEST_F(OtherBitnessTest, LivenessIsSeenAcrossBitness) {
    // SetUp has read the ready line, so the peer's endpoint is up by now. After the kill the name
    // must count as inactive at once, with no retry.
    EXPECT_TRUE(IPCCheckActive(peerName_.c_str()));
    peer_.Kill();
    EXPECT_FALSE(IPCCheckActive(peerName_.c_str()));
}

TEST_F(OtherBitnessTest, PlainMessagesTravelBothWays) {
    ASSERT_GT(SendBytes(channel_, peerName_, Bytes("hello across")), 0);
    SharePacket* echo = NextPacket(channel_);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->type, uint32_t{VEKIPC_SEND});
    EXPECT_EQ(echo->tag, 1);
    EXPECT_EQ(echo->channelId, kChannelId);
    // The echo shows the two names swapped against the message sent. strnlen stops at the field's
    // 32 bytes should no NUL end the name.
    EXPECT_EQ(std::string(echo->senderName, strnlen(echo->senderName, 32)), peerName_);
    EXPECT_EQ(std::string(echo->targetName, strnlen(echo->targetName, 32)), self_);
    EXPECT_EQ(Payload(*echo), Bytes("hello across"));
    DestroySharePacket(echo);
}

TEST_F(OtherBitnessTest, RequestsAreAnsweredBothWaysAlsoSynchronously) {
    std::vector<uint8_t> question = Bytes("question");
    int sequence = ChannelSendRequest(channel_, peerName_.c_str(), question.data(), static_cast<int>(question.size()));
    ASSERT_GT(sequence, 0);
    SharePacket* response = NextPacket(channel_);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->type, uint32_t{VEKIPC_RESPONSE});
    EXPECT_EQ(response->sequence, static_cast<uint32_t>(sequence));
    EXPECT_EQ(Payload(*response), question);
    DestroySharePacket(response);

    // This answer comes back through the out parameter, not through the receive list that
    // NextPacket reads.
    SharePacket* synchronous = nullptr;
    int syncSequence =
        ChannelSendRequestSync(channel_, peerName_.c_str(), question.data(), static_cast<int>(question.size()),
                               &synchronous, kPeerTimeoutMs, nullptr, nullptr);
    ASSERT_GT(syncSequence, 0);
    ASSERT_NE(synchronous, nullptr);
    EXPECT_EQ(Payload(*synchronous), question);
    DestroySharePacket(synchronous);

    // The other build asks synchronously; this side answers from its receive list.
    ASSERT_GT(SendBytes(channel_, peerName_, Bytes("ask")), 0);
    // The peer is blocked in its synchronous request until this side answers, so its verdict can
    // only follow the response below.
    SharePacket* request = NextPacket(channel_);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->type, uint32_t{VEKIPC_REQUEST});
    std::vector<uint8_t> asked = Payload(*request);
    EXPECT_GT(ChannelSendResponse(channel_, peerName_.c_str(), asked.data(), static_cast<int>(asked.size()),
                                  static_cast<int>(request->sequence)),
              0);
    DestroySharePacket(request);
    SharePacket* verdict = NextPacket(channel_);
    ASSERT_NE(verdict, nullptr);
    // The peer says "sync-ok" only if the answer equals the bytes it asked with.
    EXPECT_EQ(Payload(*verdict), Bytes("sync-ok"));
    DestroySharePacket(verdict);
}

TEST_F(OtherBitnessTest, LargestPayloadThatFitsArrivesWhole) {
    // 524288 - 16 - 80 = 524192 bytes; with its 80-byte entry header the request fills the ring's
    // 524272 bytes exactly, and so does the echoed response on its way back.
    std::vector<uint8_t> largest(kQueueMaxPayload);
    // The bytes run 7, 138, 13 and so on; as 131 is odd, 256 neighbours all differ, so data
    // shifted by a few bytes would not compare equal.
    for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<uint8_t>(i * 131 + 7);
    SharePacket* response = nullptr;
    int sequence = ChannelSendRequestSync(channel_, peerName_.c_str(), largest.data(), static_cast<int>(largest.size()),
                                          &response, kPeerTimeoutMs, nullptr, nullptr);
    ASSERT_GT(sequence, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->payloadLength, kQueueMaxPayload);
    EXPECT_TRUE(Payload(*response) == largest);
    DestroySharePacket(response);
}

TEST_F(OtherBitnessTest, KilledPeerGivesADisconnectNotice) {
    // The channel exchanges a message with the peer first, since the notice is expected on a
    // channel that has talked with it.
    ASSERT_GT(SendBytes(channel_, peerName_, Bytes("first contact")), 0);
    SharePacket* echo = NextPacket(channel_);
    ASSERT_NE(echo, nullptr);
    DestroySharePacket(echo);
    peer_.Kill();

    // The echo's receive event may still be counted if NextPacket found the packet without
    // waiting, so receive events are passed over until something else comes.
    int event = ChannelWaitForEvent(channel_, kPeerTimeoutMs);
    while (event == VEKIPC_EVENT_RECEIVE) event = ChannelWaitForEvent(channel_, kPeerTimeoutMs);
    ASSERT_EQ(event, VEKIPC_EVENT_DISCONNECT);
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(channel_, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, 32)), peerName_);
    EXPECT_EQ(notice.channelId, kChannelId);
}
