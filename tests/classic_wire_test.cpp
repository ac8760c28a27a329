// Our endpoints and a classic peer: one written from the wire alone (the named objects, the ring
// entries, the queue's mutex and semaphore, the liveness mutex), on the kernel services and
// nothing of the library's own. Whatever our endpoints do between themselves, they must go on
// sending to, receiving from and answering such a peer, both ways. With VEKIPC_OTHER_BUILD_PEER
// naming this suite's binary of the other build (Windows), the classic peer is that build's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "endpoint_helpers.h"
#include "transport/kernel/kernel_services.h"

using namespace vekipc::test;
namespace kernel = vekipc::kernel;

namespace {

// The wire, as every peer builds it.
constexpr char kActiveSuffix[] = "_ACTIVE_MUTEX";
constexpr char kQueueSuffix[] = "_RECV_DATA_QUEUE";
constexpr uint32_t kDataSize = 524288;
constexpr uint32_t kCapacity = kDataSize - 16;
constexpr uint32_t kEntryHead = 80;
// Offsets in an entry: the record's first 76 bytes, then the payload length and the payload.
constexpr size_t kTagAt = 0, kTargetAt = 2, kSenderAt = 34, kChannelAt = 66, kTypeAt = 68, kSequenceAt = 72,
                 kLengthAt = 76;
// Offsets in the mapping: the segment's size word, then the ring's four header words.
constexpr size_t kCountAt = 4, kReadAt = 8, kWriteAt = 12, kEndAt = 16, kEntriesAt = 20;

struct WirePacket {
    std::string target;
    std::string sender;
    uint16_t channel = 0;
    uint32_t type = 0;
    uint32_t sequence = 0;
    std::string payload;
};

uint32_t Word(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}
void PutWord(uint8_t* at, uint32_t value) { std::memcpy(at, &value, 4); }

std::string NameField(const uint8_t* field) {
    size_t length = 0;
    while (length < 32 && field[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(field), length);
}
void PutNameField(uint8_t* field, const std::string& name) {
    std::memset(field, 0, 32);
    std::memcpy(field, name.data(), name.size() < 32 ? name.size() : 32);
}

// One ring in a mapped segment, and the queue's mutex and semaphore.
struct WireQueue {
    kernel::Handle mutex = nullptr;
    kernel::Handle semaphore = nullptr;
    kernel::Handle mapping = nullptr;
    uint8_t* view = nullptr;

    bool Create(const std::string& queue) {
        mutex = kernel::MutexCreate((queue + "_SPQ_MUTEX").c_str(), nullptr);
        if (mutex == nullptr) return false;
        kernel::WaitOne(mutex, kernel::kInfinite);
        semaphore = kernel::SemaphoreCreate((queue + "_SPQ_SEMAPHORE").c_str(), 0, 5, nullptr);
        mapping = kernel::MappingCreate((queue + "_SPQ_SHAREMEMORY").c_str(), kDataSize + 4, nullptr);
        view = mapping != nullptr ? static_cast<uint8_t*>(kernel::MapView(mapping)) : nullptr;
        if (view != nullptr) {
            PutWord(view, kDataSize);
            PutWord(view + kReadAt, 0);
            PutWord(view + kWriteAt, 0);
            PutWord(view + kCountAt, 0);
            PutWord(view + kEndAt, kCapacity);
        }
        kernel::MutexRelease(mutex);
        return semaphore != nullptr && view != nullptr;
    }

    bool Open(const std::string& queue) {
        mutex = kernel::MutexOpen((queue + "_SPQ_MUTEX").c_str());
        semaphore = kernel::SemaphoreOpen((queue + "_SPQ_SEMAPHORE").c_str());
        mapping = kernel::MappingOpen((queue + "_SPQ_SHAREMEMORY").c_str());
        view = mapping != nullptr ? static_cast<uint8_t*>(kernel::MapView(mapping)) : nullptr;
        return mutex != nullptr && semaphore != nullptr && view != nullptr;
    }

    bool Lock() {
        uint32_t result = kernel::WaitOne(mutex, kPeerTimeoutMs);
        return result == kernel::kWaitObject0 || result == kernel::kWaitAbandoned0;
    }

    // The push of the wire: false when the entry does not fit now. The caller holds the mutex.
    bool Push(const WirePacket& packet) {
        uint32_t n = kEntryHead + static_cast<uint32_t>(packet.payload.size());
        uint32_t r = Word(view + kReadAt);
        uint32_t w = Word(view + kWriteAt);
        uint32_t at = w;
        if (r > w) {
            if (w + n >= r) return false;
            PutWord(view + kWriteAt, w + n);
        } else if (w + n <= kCapacity) {
            PutWord(view + kWriteAt, w + n);
            PutWord(view + kEndAt, kCapacity);
        } else if (n < r) {
            at = 0;
            PutWord(view + kEndAt, w);
            if (r == w) PutWord(view + kReadAt, 0);
            PutWord(view + kWriteAt, n);
        } else {
            return false;
        }
        uint8_t* entry = view + kEntriesAt + at;
        uint16_t tag = 1;
        std::memcpy(entry + kTagAt, &tag, 2);
        PutNameField(entry + kTargetAt, packet.target);
        PutNameField(entry + kSenderAt, packet.sender);
        std::memcpy(entry + kChannelAt, &packet.channel, 2);
        PutWord(entry + kTypeAt, packet.type);
        PutWord(entry + kSequenceAt, packet.sequence);
        PutWord(entry + kLengthAt, static_cast<uint32_t>(packet.payload.size()));
        std::memcpy(entry + kEntryHead, packet.payload.data(), packet.payload.size());
        PutWord(view + kCountAt, Word(view + kCountAt) + 1);
        return true;
    }

    // The pop of the wire; false when the ring is empty. The caller holds the mutex.
    bool Pop(WirePacket* packet) {
        uint32_t count = Word(view + kCountAt);
        uint32_t r = Word(view + kReadAt);
        uint32_t w = Word(view + kWriteAt);
        uint32_t end = Word(view + kEndAt);
        if (count == 0 || r == w || r >= end || end - r < kEntryHead) return false;
        const uint8_t* entry = view + kEntriesAt + r;
        uint32_t length = Word(entry + kLengthAt);
        packet->target = NameField(entry + kTargetAt);
        packet->sender = NameField(entry + kSenderAt);
        std::memcpy(&packet->channel, entry + kChannelAt, 2);
        packet->type = Word(entry + kTypeAt);
        packet->sequence = Word(entry + kSequenceAt);
        packet->payload.assign(reinterpret_cast<const char*>(entry + kEntryHead), length);
        uint32_t next = r + kEntryHead + length;
        PutWord(view + kReadAt, (r <= w || next < end) ? next : 0);
        PutWord(view + kCountAt, count - 1);
        return true;
    }
};

// A peer of the wire alone: its liveness mutex, its receive queue, and the queues it opened.
class ClassicPeer {
public:
    bool Start(const std::string& name) {
        name_ = name;
        liveness_ = kernel::MutexCreate((name + kActiveSuffix).c_str(), nullptr);
        return liveness_ != nullptr && own_.Create(name + kQueueSuffix);
    }

    // Pushes into the target's ring, waiting while it is full; false when it cannot be opened.
    bool Send(const std::string& target, uint16_t channel, uint32_t type, uint32_t sequence,
              const std::string& payload) {
        kernel::Handle probe = kernel::MutexOpen((target + kActiveSuffix).c_str());
        if (probe == nullptr) return false;
        kernel::HandleClose(probe);
        std::unique_ptr<WireQueue>& queue = peers_[target];
        if (queue == nullptr) {
            queue = std::make_unique<WireQueue>();
            if (!queue->Open(target + kQueueSuffix)) {
                queue.reset();
                return false;
            }
        }
        WirePacket packet{target, name_, channel, type, sequence, payload};
        for (uint32_t waited = 0; waited < kPeerTimeoutMs; ++waited) {
            if (!queue->Lock()) return false;
            bool pushed = queue->Push(packet);
            kernel::MutexRelease(queue->mutex);
            if (pushed) {
                kernel::SemaphoreRelease(queue->semaphore, 1);
                return true;
            }
            SleepMs(1);
        }
        return false;
    }

    // Every packet in the own ring, after a wait of up to timeoutMs for the semaphore.
    std::vector<WirePacket> Receive(uint32_t timeoutMs) {
        std::vector<WirePacket> packets;
        kernel::WaitOne(own_.semaphore, timeoutMs);
        if (!own_.Lock()) return packets;
        WirePacket packet;
        while (own_.Pop(&packet)) packets.push_back(packet);
        kernel::MutexRelease(own_.mutex);
        return packets;
    }

    const std::string& Name() const { return name_; }

private:
    std::string name_;
    kernel::Handle liveness_ = nullptr;
    WireQueue own_;
    std::map<std::string, std::unique_ptr<WireQueue>> peers_;
};

std::string SenderOf(const SharePacket* packet) {
    return std::string(packet->senderName, strnlen(packet->senderName, VEKIPC_MAX_NAME));
}

std::vector<std::string> Words(const std::string& line, size_t count) {
    std::vector<std::string> words;
    size_t at = 0;
    while (words.size() + 1 < count) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) break;
        words.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    words.push_back(line.substr(at));
    return words;
}

}  // namespace

// The classic peer as a process. It answers every request with "re:" + its payload and reports
// every other packet as "got TYPE CHANNEL SEQUENCE SENDER PAYLOAD". Commands: "send TARGET
// CHANNEL TEXT" and "ask TARGET CHANNEL TEXT" (a request numbered from 7001 up), "flood TARGET
// CHANNEL COUNT SIZE" (numbered payloads, pushed as fast as the ring takes them).
VEKIPC_PEER_ROLE(classic_peer) {
    ClassicPeer peer;
    if (!peer.Start(args.at(0))) return 10;
    PeerSay("ready");
    uint32_t nextSequence = 7001;
    for (uint32_t idle = 0; idle < 6000;) {
        for (const WirePacket& packet : peer.Receive(5)) {
            idle = 0;
            if (packet.type == VEKIPC_REQUEST) {
                peer.Send(packet.sender, packet.channel, VEKIPC_RESPONSE, packet.sequence, "re:" + packet.payload);
            } else {
                PeerSay("got " + std::to_string(packet.type) + " " + std::to_string(packet.channel) + " " +
                        std::to_string(packet.sequence) + " " + packet.sender + " " + packet.payload);
            }
        }
        std::string line;
        if (!PeerHear(&line, 5)) {
            ++idle;
            continue;
        }
        idle = 0;
        std::vector<std::string> words = Words(line, 5);
        if (words[0] == "quit") return 0;
        auto channel = static_cast<uint16_t>(std::stoi(words.at(2)));
        if (words[0] == "send" || words[0] == "ask") {
            std::string text = Words(line, 4).at(3);
            uint32_t type = words[0] == "ask" ? VEKIPC_REQUEST : VEKIPC_SEND;
            uint32_t sequence = nextSequence++;
            bool sent = peer.Send(words[1], channel, type, sequence, text);
            PeerSay(sent ? "sent " + std::to_string(sequence) : "not sent");
        } else if (words[0] == "flood") {
            auto count = static_cast<uint32_t>(std::stoul(words.at(3)));
            auto size = static_cast<size_t>(std::stoul(words.at(4)));
            bool sent = true;
            for (uint32_t i = 0; i < count && sent; ++i) {
                std::string payload(size, 'f');
                std::memcpy(&payload[0], &i, 4);
                sent = peer.Send(words[1], channel, VEKIPC_SEND, nextSequence++, payload);
            }
            PeerSay(sent ? "flooded" : "not sent");
        }
    }
    return 11;
}

class ClassicWire : public StartedEndpoint {
protected:
    void SetUp() override {
        StartedEndpoint::SetUp();
        channel_ = Open(4);
        ASSERT_NE(channel_, nullptr);
        classicName_ = UniqueName("classic");
        const char* other = std::getenv("VEKIPC_OTHER_BUILD_PEER");
        bool started = other != nullptr && *other != '\0' ? classic_.StartProgram(other, "classic_peer", {classicName_})
                                                          : classic_.Start("classic_peer", {classicName_});
        ASSERT_TRUE(started);
        ASSERT_TRUE(classic_.WaitForLine("ready"));
    }

    // The next packet on the channel, or null.
    SharePacket* Next() {
        for (;;) {
            if (SharePacket* packet = ChannelGetRecvPacket(channel_)) return packet;
            if (ChannelWaitForEvent(channel_, kPeerTimeoutMs) != VEKIPC_EVENT_RECEIVE) return nullptr;
        }
    }

    Channel* channel_ = nullptr;
    std::string classicName_;
    PeerProcess classic_;
};

TEST_F(ClassicWire, OurSendsAndRequestsReachAClassicPeerAndItsAnswersComeBack) {
    EXPECT_TRUE(IPCCheckActive(classicName_.c_str()));
    int sequence = ChannelSend(channel_, classicName_.c_str(), "hello", 5);
    ASSERT_GT(sequence, 0);
    EXPECT_TRUE(classic_.WaitForLine("got 0 4 " + std::to_string(sequence) + " " + name_ + " hello"));
    // Twice: the second goes the way a conversation's packets go once the target is known.
    for (const char* question : {"first", "second"}) {
        SharePacket* response = nullptr;
        int asked =
            ChannelSendRequestSync(channel_, classicName_.c_str(), question, static_cast<int>(std::strlen(question)),
                                   &response, kPeerTimeoutMs, nullptr, nullptr);
        ASSERT_GT(asked, 0);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->type, uint32_t{VEKIPC_RESPONSE});
        EXPECT_EQ(response->sequence, static_cast<uint32_t>(asked));
        EXPECT_EQ(SenderOf(response), classicName_);
        EXPECT_EQ(PayloadOf(response), std::string("re:") + question);
        DestroySharePacket(response);
    }
}

TEST_F(ClassicWire, AClassicPeersSendsAndRequestsArriveAndAreAnswered) {
    ASSERT_TRUE(classic_.WriteLine("send " + name_ + " 4 plain words"));
    ASSERT_TRUE(classic_.WaitForLine("sent 7001"));
    SharePacket* plain = Next();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->type, uint32_t{VEKIPC_SEND});
    EXPECT_EQ(plain->sequence, 7001u);
    EXPECT_EQ(plain->channelId, 4);
    EXPECT_EQ(SenderOf(plain), classicName_);
    EXPECT_EQ(PayloadOf(plain), "plain words");
    DestroySharePacket(plain);

    ASSERT_TRUE(classic_.WriteLine("ask " + name_ + " 4 why"));
    ASSERT_TRUE(classic_.WaitForLine("sent 7002"));
    SharePacket* request = Next();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->type, uint32_t{VEKIPC_REQUEST});
    EXPECT_GT(ChannelSendResponse(channel_, classicName_.c_str(), "because", 7, static_cast<int>(request->sequence)),
              0);
    DestroySharePacket(request);
    EXPECT_TRUE(classic_.WaitForLine("got 2 4 7002 " + name_ + " because"));
}

// A classic peer only releases the ring's semaphore. A host's loop that took the channel's
// handle keeps the lead between its calls, so its packets come through the receive thread, which
// takes the lead back from a loop that is not there, however often the loop has called before.
TEST_F(ClassicWire, AHostLoopOnTheWaitHandleHearsAClassicPeersPackets) {
    ChannelWaitHandle handle = ChannelGetWaitHandle(channel_);
    ASSERT_NE(handle, VEKIPC_NO_WAIT_HANDLE);
    for (int round = 0; round < 3; ++round) {
        // The loop's call that finds nothing, as before each sleep.
        EXPECT_EQ(ChannelWaitForEvent(channel_, 0), VEKIPC_EVENT_TIMEOUT);
        std::string words = "round " + std::to_string(round);
        ASSERT_TRUE(classic_.WriteLine("send " + name_ + " 4 " + words));
        ASSERT_TRUE(classic_.WaitForLine("sent " + std::to_string(7001 + round)));
        ASSERT_EQ(WaitOnHandle(handle, kPeerTimeoutMs), 0) << "the loop was not woken in " << words;
        EXPECT_EQ(ChannelWaitForEvent(channel_, 0), VEKIPC_EVENT_RECEIVE);
        std::vector<SharePacket*> packets = TakeAllPackets(channel_);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(PayloadOf(packets[0]), words);
        DestroyAll(packets);
    }
}

TEST_F(ClassicWire, AClassicFloodOfSeveralRingsArrivesWholeAndInOrder) {
    constexpr uint32_t kCount = 300;  // 300 x 20 KB: twelve rings, across many wraps
    ASSERT_TRUE(classic_.WriteLine("flood " + name_ + " 4 " + std::to_string(kCount) + " 20000"));
    uint32_t next = 0;
    while (next < kCount) {
        SharePacket* packet = Next();
        ASSERT_NE(packet, nullptr) << "after " << next;
        ASSERT_EQ(packet->payloadLength, 20000u);
        uint32_t index = 0;
        std::memcpy(&index, packet->payload, 4);
        DestroySharePacket(packet);
        ASSERT_EQ(index, next);
        ++next;
    }
    EXPECT_TRUE(classic_.WaitForLine("flooded"));
}

TEST_F(ClassicWire, AKilledClassicPeerIsToldOnce) {
    int sequence = ChannelSend(channel_, classicName_.c_str(), "x", 1);
    ASSERT_GT(sequence, 0);
    EXPECT_TRUE(classic_.WaitForLine("got 0 4 " + std::to_string(sequence) + " " + name_ + " x"));
    classic_.Kill();
    EXPECT_FALSE(IPCCheckActive(classicName_.c_str()));
    int event = ChannelWaitForEvent(channel_, kPeerTimeoutMs);
    ASSERT_EQ(event, VEKIPC_EVENT_DISCONNECT);
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(channel_, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), classicName_);
    EXPECT_FALSE(ChannelGetDisconnect(channel_, &notice));
    // Not told again by the next sweep.
    EXPECT_EQ(ChannelWaitForEvent(channel_, 1500), VEKIPC_EVENT_TIMEOUT);
}
