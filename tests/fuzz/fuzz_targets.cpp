// Bodies of the fuzz targets. Every check that fails ends the process with a trap, which
// libFuzzer reports as a crash and the corpus replay as a dead test.
#include "fuzz_targets.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "channel/channel.h"
#include "endpoint/ipc_endpoint.h"
#include "transport/share_memory.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace vekipc::fuzz {

namespace {

void Require(bool holds) {
    if (!holds) __builtin_trap();
}

constexpr uint32_t kSizeWordBytes = 4;
constexpr uint8_t kFiller = 0xA5;
constexpr unsigned short kChannelIds[] = {1, 2, 64};

// Names of this process's objects: one set per process, apart from every other process's.
std::string OwnName(const char* stem) { return stem + std::to_string(getpid()); }

uint32_t WordAt(const uint8_t* bytes) {
    uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// A second view of a queue's segment, through which the test lays bytes as another process
// would and reads what the queue object should have read.
struct RingView {
    bool Attach(const std::string& queueName) {
        return segment.Connect((queueName + "_SPQ_SHAREMEMORY").c_str()) && segment.MappedDataBytes() >= kQueueDataSize;
    }
    // The whole segment from its size word on.
    uint8_t* Bytes() const { return segment.Data() - kSizeWordBytes; }
    size_t Length() const { return segment.MappedDataBytes() + kSizeWordBytes; }

    // Lays the image: the fuzzer's bytes from the size word on, the entry bytes again at the
    // header's readOffset, and everywhere else a filler whose words read as a payload length
    // too long for any ring, so that a pass ends where the fuzzer's entries do.
    void Lay(const uint8_t* data, size_t size) {
        std::memset(Bytes(), kFiller, Length());
        size_t head = kSizeWordBytes + kQueueHeaderSize;
        if (size == 0) return;
        std::memcpy(Bytes(), data, std::min(size, Length()));
        if (size <= head) return;
        uint32_t readOffset = WordAt(Bytes() + kSizeWordBytes + 4);
        size_t at = head + size_t{readOffset};
        if (at < Length()) std::memcpy(Bytes() + at, data + head, std::min(size - head, Length() - at));
    }

    ShareMemory segment;
};

// The endpoint every target receives with, started once per process.
struct Receiver {
    Receiver() {
        name = OwnName("fz");
        Require(IPCStartup(name.c_str()));
        for (unsigned short id : kChannelIds) {
            channels.push_back(ChannelCreate(id));
            Require(channels.back() != nullptr);
        }
        std::string queueName = name + kRecvQueueSuffix;
        Require(writer.Open(queueName.c_str()) && view.Attach(queueName));
    }

    Channel* ChannelOf(uint16_t id) const {
        for (size_t i = 0; i < channels.size(); ++i)
            if (kChannelIds[i] == id) return channels[i];
        return nullptr;
    }

    std::string name;
    std::vector<Channel*> channels;
    SharePacketQueue writer;  // for the ring's mutex, as another writer holds it
    RingView view;
};

Receiver& TheReceiver() {
    static Receiver* receiver = new Receiver;
    return *receiver;
}

// A record the library handed out: payload and length go together.
void RequireWellFormed(const SharePacket* packet) {
    Require((packet->payloadLength != 0) == (packet->payload != nullptr));
    Require(packet->payloadLength <= kQueueMaxPayload);
}

// Runs the endpoint's receive pass over the ring as it now stands, takes everything that was
// handed to the channels, and answers requests the way a host does.
void ReceiveAndTake(Receiver& receiver, const uint8_t* expectedWire, uint16_t expectedChannel) {
    IPCEndpoint::Instance().ReceivePass();
    for (size_t i = 0; i < receiver.channels.size(); ++i) {
        Channel* channel = receiver.channels[i];
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            RequireWellFormed(packet);
            Require(packet->channelId == kChannelIds[i]);
            if (expectedWire != nullptr) {
                Require(packet->channelId == expectedChannel);
                Require(std::memcmp(packet, expectedWire, kPacketWireHeaderSize) == 0);
            }
            // A host reads the names within their 32 bytes and answers a request by its sender.
            char sender[VEKIPC_MAX_NAME + 1] = {};
            std::memcpy(sender, packet->senderName, VEKIPC_MAX_NAME);
            if (packet->type == VEKIPC_REQUEST && sender[0] != '\0' && receiver.name != sender) {
                ChannelSendResponse(channel, sender, packet->payload, static_cast<int>(packet->payloadLength),
                                    static_cast<int>(packet->sequence));
                // The send pass finds that name dead and tells this channel; waiting for it keeps
                // the outgoing list short.
                ChannelWaitForEvent(channel, 1000);
            }
            DestroySharePacket(packet);
        }
        DisconnectNotice notice{};
        while (ChannelGetDisconnect(channel, &notice)) Require(notice.channelId == kChannelIds[i]);
    }
    // Senders of delivered packets become peers; forget them so that the table stays small.
    IPCEndpoint::Instance().ClearPeers();
}

// The pop path on a queue of our own: every pop either fails or takes an entry that lies whole
// inside the ring the header describes, byte for byte; afterwards a writer gets its packet in.
void PopAndPush(SharePacketQueue& queue, const RingView& view) {
    const uint8_t* bytes = view.Bytes();
    queue.Lock();
    for (int i = 0; i < 64 && queue.EntryCount() > 0; ++i) {
        uint32_t dataSize = WordAt(bytes);
        uint32_t readOffset = WordAt(bytes + kSizeWordBytes + 4);
        SharePacket* record = NewSharePacket();
        bool popped = queue.Pop(*record);
        if (popped) {
            RequireWellFormed(record);
            // The entry the pop took: whole, inside the capacity the size word gives, and inside
            // the mapping.
            uint64_t end = uint64_t{readOffset} + kQueueEntryHeaderSize + record->payloadLength;
            Require(dataSize >= kQueueHeaderSize && end <= dataSize - kQueueHeaderSize);
            Require(kSizeWordBytes + kQueueHeaderSize + end <= view.Length());
            const uint8_t* entry = bytes + kSizeWordBytes + kQueueHeaderSize + readOffset;
            Require(std::memcmp(record, entry, kPacketWireHeaderSize) == 0);
            Require(record->payloadLength == 0 ||
                    std::memcmp(record->payload, entry + kQueueEntryHeaderSize, record->payloadLength) == 0);
        }
        ReleaseSharePacket(record);
        if (!popped) break;
    }
    // A writer: a push that a damaged header refuses succeeds after the reset, and the reader
    // then takes exactly that packet.
    SharePacket* packet = NewSharePacket();
    FillPacketHeader(packet, 2, "fuzz", "writer", 7);
    AttachPayload(packet, "after", 5);
    if (queue.Push(*packet) == 0 && queue.IsDamaged()) {
        queue.Reset();
        Require(queue.Push(*packet) == kQueueEntryHeaderSize + 5);
        SharePacket* back = NewSharePacket();
        Require(queue.Pop(*back) && back->sequence == 7 && back->payloadLength == 5 &&
                std::memcmp(back->payload, "after", 5) == 0);
        ReleaseSharePacket(back);
    }
    ReleaseSharePacket(packet);
    queue.Unlock();
}

struct OwnQueue {
    OwnQueue() {
        std::string name = OwnName("fq");
        Require(queue.Create(name.c_str()) && view.Attach(name));
    }
    SharePacketQueue queue;
    RingView view;
};

}  // namespace

int QueueSegment(const uint8_t* data, size_t size) {
    static OwnQueue* own = new OwnQueue;
    own->view.Lay(data, size);
    PopAndPush(own->queue, own->view);

    // The same bytes in the endpoint's own ring, under its mutex as another process would.
    Receiver& receiver = TheReceiver();
    receiver.writer.Lock();
    receiver.view.Lay(data, size);
    receiver.writer.Unlock();
    ReceiveAndTake(receiver, nullptr, 0);
    return 0;
}

int PacketRecord(const uint8_t* data, size_t size) {
    if (size < kPacketWireHeaderSize) return 0;
    uint32_t payloadLength = static_cast<uint32_t>(std::min<size_t>(size - kPacketWireHeaderSize, kQueueMaxPayload));
    uint32_t entryBytes = kQueueEntryHeaderSize + payloadLength;
    Receiver& receiver = TheReceiver();

    // A synchronous request waits on channel 2 for the sequence this record carries when its
    // first byte is odd, so that a response takes that road too.
    SharePacket wire{};
    std::memcpy(&wire, data, kPacketWireHeaderSize);
    // It asked the record's sender, so that the record answers it when it is a response.
    Channel* second = receiver.ChannelOf(2);
    PendingRequest pending(*second, wire.sequence, wire.senderName);
    Channel* waiting = (data[0] & 1) != 0 ? second : nullptr;
    if (waiting != nullptr) Require(waiting->RegisterPendingRequest(&pending));

    receiver.writer.Lock();
    // A right header that counts the one entry: nothing else in the segment is read.
    uint8_t* bytes = receiver.view.Bytes();
    QueueHeader header{1, 0, entryBytes, kQueueCapacity};
    uint32_t dataSize = kQueueDataSize;
    std::memcpy(bytes, &dataSize, kSizeWordBytes);
    std::memcpy(bytes + kSizeWordBytes, &header, sizeof header);
    uint8_t* entry = bytes + kSizeWordBytes + kQueueHeaderSize;
    std::memcpy(entry, data, kPacketWireHeaderSize);
    std::memcpy(entry + kPacketWireHeaderSize, &payloadLength, sizeof payloadLength);
    std::memcpy(entry + kQueueEntryHeaderSize, data + kPacketWireHeaderSize, payloadLength);
    receiver.writer.Unlock();

    // Whatever reaches a channel's list is the record as written; a channel we do not have
    // gets nothing.
    bool ours = receiver.ChannelOf(wire.channelId) != nullptr;
    ReceiveAndTake(receiver, ours ? data : nullptr, wire.channelId);
    if (waiting != nullptr) {
        // Only a response for channel 2 goes to the waiting call.
        waiting->RemovePendingRequest(&pending);
        if (SharePacket* response = pending.response.exchange(nullptr)) {
            Require(wire.channelId == 2 && wire.type == VEKIPC_RESPONSE);
            Require(std::memcmp(response, data, kPacketWireHeaderSize) == 0 &&
                    response->payloadLength == payloadLength);
            ReleaseSharePacket(response);
        }
    }
    return 0;
}

}  // namespace vekipc::fuzz
