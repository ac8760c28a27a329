// Named segments, packet records, the liveness probe and the packet queue, within one process
// and across real peer processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/peer.h"
#include "transport/liveness.h"
#include "transport/packet_pool.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

using vekipc::test::PeerHear;
using vekipc::test::PeerProcess;
using vekipc::test::PeerSay;
using vekipc::test::SleepMs;
using vekipc::test::UniqueName;

namespace {

// Tests the transport from the bottom up: named segments, packet records and their pool, the
// liveness mutex, and the queue that copies records through a ring in a segment. Where a second
// process matters, PeerProcess starts a role by name; the role reports with PeerSay, the test
// waits for that line before it goes on, and "quit" or Kill ends the peer. Most roles return a
// different number for each step that can fail, so the exit code tells where they stopped. Queue
// tests also map the ring's segment a second time to inspect or damage its header behind the
// queue's back.
uint8_t PatternByte(size_t index) { return static_cast<uint8_t>(index % 251); }

// Waits in the peer until the test says "quit" (or goes away).
void HoldUntilQuit() {
    std::string line;
    // Other lines are read and dropped. The loop also ends when PeerHear fails, so a peer does not
    // wait for ever for a test that is gone.
    while (PeerHear(&line, 600000) && line != "quit") {
    }
}

// Gives records back through ReleaseSharePacket, which feeds the pool of released records; a plain
// delete would bypass it. Held this way, a record is also released when a failing ASSERT leaves
// the test early.
struct PacketDeleter {
    void operator()(SharePacket* packet) const { ReleaseSharePacket(packet); }
};
using PacketPtr = std::unique_ptr<SharePacket, PacketDeleter>;

// Makes a filled record for channel 3 that the caller owns. The payload vector dies on return, so
// this relies on AttachPayload copying the bytes. A payloadLength of 0 gives a record without a
// payload block.
PacketPtr MakePacket(uint32_t sequence, uint32_t payloadLength, uint8_t fill = 0x5A) {
    PacketPtr packet(NewSharePacket());
    std::vector<uint8_t> bytes(payloadLength, fill);
    FillPacketHeader(packet.get(), 3, "target", "sender", sequence);
    AttachPayload(packet.get(), bytes.data(), static_cast<int>(payloadLength));
    return packet;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Named segments

VEKIPC_PEER_ROLE(segment_open_check) {
    ShareMemory* memory = ShareMemoryOpen(args[0].c_str());
    if (memory == nullptr) return 10;
    uint32_t size = ShareMemoryGetSize(memory);
    // The size must be the one the creator asked for, not one rounded up to whole pages.
    if (size != std::stoul(args[1])) return 11;
    auto* data = static_cast<uint8_t*>(ShareMemoryGetData(memory));
    for (size_t i = 0; i < size; ++i)
        if (data[i] != PatternByte(i)) return 12;
    data[0] = 0xAB;  // the creator must see this
    // Sent after the write above, so the test looks at the byte once it has changed.
    PeerSay("ok");
    HoldUntilQuit();
    ShareMemoryDestroy(memory);
    return 0;
}

VEKIPC_PEER_ROLE(segment_create_hold) {
    ShareMemory* memory = ShareMemoryCreate(args[0].c_str(), 64);
    if (memory == nullptr) return 10;
    // Marks the segment, so that the test can tell whether its refused create touched the
    // contents.
    static_cast<uint8_t*>(ShareMemoryGetData(memory))[0] = 0x42;
    PeerSay("ready");
    HoldUntilQuit();
    ShareMemoryDestroy(memory);
    return 0;
}

TEST(ShareMemoryTest, BytesAreSharedBothWaysAcrossProcesses) {
    const std::string name = UniqueName("seg");
    constexpr uint32_t kSize = 10000;
    ShareMemory* memory = ShareMemoryCreate(name.c_str(), kSize);
    ASSERT_NE(memory, nullptr);
    auto* data = static_cast<uint8_t*>(ShareMemoryGetData(memory));
    // The pattern is complete before the peer starts, so no further synchronization is needed. It
    // repeats every 251 bytes, which does not divide a 4096-byte page, so a page mapped at the
    // wrong place would show up as wrong bytes.
    for (size_t i = 0; i < kSize; ++i) data[i] = PatternByte(i);

    PeerProcess peer;
    ASSERT_TRUE(peer.Start("segment_open_check", {name, std::to_string(kSize)}));
    // The exit code in the message is fetched on failure alone, and it names the step at which the
    // role gave up.
    ASSERT_TRUE(peer.WaitForLine("ok")) << "peer exit " << peer.Wait(1000);
    EXPECT_EQ(data[0], 0xAB);
    peer.WriteLine("quit");
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_TRUE(ShareMemoryDestroy(memory));
}

TEST(ShareMemoryTest, TakenNameIsRefusedUntilItsLastHolderGoes) {
    const std::string name = UniqueName("taken");
    PeerProcess holder;
    ASSERT_TRUE(holder.Start("segment_create_hold", {name}));
    // Without this wait the create below could run before the holder's and win the name.
    ASSERT_TRUE(holder.WaitForLine("ready"));

    EXPECT_EQ(ShareMemoryCreate(name.c_str(), 64), nullptr);
    ShareMemory* view = ShareMemoryOpen(name.c_str());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(ShareMemoryGetData(view))[0], 0x42) << "a refused create changed the segment";
    // The view must be closed before the holder is killed. It holds the segment too, and would
    // keep the name taken.
    EXPECT_TRUE(ShareMemoryDestroy(view));

    // A killed process does not reach its ShareMemoryDestroy, so the name has to come free without
    // any cleanup by the holder.
    holder.Kill();
    ShareMemory* again = ShareMemoryCreate(name.c_str(), 64);
    ASSERT_NE(again, nullptr) << "the name stayed taken after its holder was killed";
    EXPECT_EQ(static_cast<uint8_t*>(ShareMemoryGetData(again))[0], 0) << "a new segment reads as zeros";
    EXPECT_TRUE(ShareMemoryDestroy(again));
}

TEST(ShareMemoryTest, NameIsFreeAgainAfterTheLastHandleInThisProcessCloses) {
    const std::string name = UniqueName("reuse");
    ShareMemory* first = ShareMemoryCreate(name.c_str(), 16);
    ShareMemory* second = ShareMemoryOpen(name.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The creator's handle goes first. The name stays taken through the opened one, which shows
    // that the last handle decides and not the creating one.
    EXPECT_TRUE(ShareMemoryDestroy(first));
    EXPECT_EQ(ShareMemoryCreate(name.c_str(), 16), nullptr) << "the open view still holds the segment";
    EXPECT_TRUE(ShareMemoryDestroy(second));
    ShareMemory* third = ShareMemoryCreate(name.c_str(), 16);
    EXPECT_NE(third, nullptr);
    ShareMemoryDestroy(third);
}

TEST(ShareMemoryTest, ObjectLifecycle) {
    const std::string name = UniqueName("life");
    const std::string other = UniqueName("other");
    // A segment of size 0 is a valid object: it has a data pointer, though no bytes behind it.
    ShareMemory* memory = ShareMemoryCreate(name.c_str(), 0);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(ShareMemoryGetSize(memory), 0u);
    EXPECT_NE(ShareMemoryGetData(memory), nullptr);
    EXPECT_FALSE(ShareMemoryConnect(memory, name.c_str())) << "connect on a valid object";

    // Disconnecting drops the mapping but not the object. It still knows its name, reports size 0
    // and null data, and refuses a second disconnect.
    EXPECT_TRUE(ShareMemoryDisconnect(memory));
    EXPECT_FALSE(ShareMemoryDisconnect(memory));
    EXPECT_FALSE(ShareMemoryIsValid(memory));
    EXPECT_STREQ(ShareMemoryGetName(memory), name.c_str());
    EXPECT_EQ(ShareMemoryGetSize(memory), 0u);
    EXPECT_EQ(ShareMemoryGetData(memory), nullptr);

    ShareMemory* target = ShareMemoryCreate(other.c_str(), 32);
    ASSERT_NE(target, nullptr);
    // A disconnected object can be attached to a different segment and then takes over that
    // segment's name and size.
    EXPECT_TRUE(ShareMemoryConnect(memory, other.c_str()));
    EXPECT_EQ(ShareMemoryGetSize(memory), 32u);
    EXPECT_STREQ(ShareMemoryGetName(memory), other.c_str());
    EXPECT_TRUE(ShareMemoryDestroy(memory));
    EXPECT_TRUE(ShareMemoryDestroy(target));
}

TEST(ShareMemoryTest, RefusedInputs) {
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    EXPECT_EQ(ShareMemoryCreate(UniqueName("huge").c_str(), 2147483648u), nullptr);
    EXPECT_EQ(ShareMemoryCreate(nullptr, 16), nullptr);
    EXPECT_EQ(ShareMemoryCreate("", 16), nullptr);
    EXPECT_EQ(ShareMemoryOpen(UniqueName("missing").c_str()), nullptr);
    EXPECT_EQ(ShareMemoryOpen(nullptr), nullptr);

    // Each call accepts a null object and answers with its failure value instead of crashing.
    EXPECT_FALSE(ShareMemoryDestroy(nullptr));
    EXPECT_FALSE(ShareMemoryConnect(nullptr, "x"));
    EXPECT_FALSE(ShareMemoryDisconnect(nullptr));
    EXPECT_EQ(ShareMemoryGetName(nullptr), nullptr);
    EXPECT_FALSE(ShareMemoryIsValid(nullptr));
    EXPECT_EQ(ShareMemoryGetSize(nullptr), 0u);
    EXPECT_EQ(ShareMemoryGetData(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Packet records

TEST(SharePacketTest, NewRecordIsZeroWithTagOne) {
    SharePacket* packet = CreateSharePacket();
    ASSERT_NE(packet, nullptr);
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet);
    EXPECT_EQ(bytes[0], 1);
    // The loop covers the whole struct, including the payload pointer and any padding, so stray
    // bytes from the allocation would be found too.
    for (size_t i = 1; i < sizeof(SharePacket); ++i) EXPECT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_TRUE(DestroySharePacket(packet));
    EXPECT_FALSE(DestroySharePacket(nullptr));
}

TEST(SharePacketTest, NameFieldsFollowTheStrncpyRule) {
    const std::string longest(32, 'n');
    PacketPtr packet(NewSharePacket());
    FillPacketHeader(packet.get(), 7, longest.c_str(), "short", 99);
    EXPECT_EQ(std::memcmp(packet->targetName, longest.data(), 32), 0);
    // With no NUL in the field, reading the name has to stop at the field's width or it would run
    // into the next member.
    EXPECT_EQ(NameFromField(packet->targetName), longest) << "32 characters and no NUL";
    EXPECT_EQ(std::memcmp(packet->senderName, "short", 5), 0);
    // The rest of a short name's field is filled with zeros, as strncpy does, so no old bytes
    // remain behind the name.
    for (size_t i = 5; i < 32; ++i) EXPECT_EQ(packet->senderName[i], 0);
    EXPECT_EQ(packet->channelId, 7);
    EXPECT_EQ(packet->sequence, 99u);
    EXPECT_EQ(packet->tag, 1);

    // A missing sender is allowed and is not an error.
    PacketPtr anonymous(NewSharePacket());
    FillPacketHeader(anonymous.get(), 1, "t", nullptr, 1);
    for (char c : anonymous->senderName) EXPECT_EQ(c, 0) << "a null sender leaves the field zero";
}

TEST(SharePacketTest, PayloadIsCopiedOnlyForDataWithAPositiveLength) {
    const char bytes[] = "abcdef";
    // A negative length and a null pointer with a positive length both count as no payload. The
    // record then has length 0 and a null pointer, never one without the other.
    struct Case {
        const void* data;
        int length;
        uint32_t expected;
    } cases[] = {{bytes, 6, 6}, {bytes, 0, 0}, {bytes, -3, 0}, {nullptr, 10, 0}};
    for (const Case& c : cases) {
        PacketPtr packet(NewSharePacket());
        AttachPayload(packet.get(), c.data, c.length);
        EXPECT_EQ(packet->payloadLength, c.expected) << "length " << c.length;
        EXPECT_EQ(packet->payload != nullptr, c.expected > 0);
        if (c.expected > 0) {
            EXPECT_EQ(std::memcmp(packet->payload, bytes, c.expected), 0);
        }
    }
}

// Records come back from the module's pool of released ones: nothing of their last use may show.
TEST(SharePacketTest, ReusedRecordsComeBackZeroWithTagOne) {
    constexpr int kRecords = 8;
    // The lengths run from no block at all through small ones to 70000, so records of quite
    // different block sizes are tried.
    for (uint32_t length : {0u, 1u, 100u, 4096u, 70000u}) {
        std::vector<uint8_t> bytes(length, 0xEE);
        for (int i = 0; i < kRecords; ++i) {
            SharePacket* used = NewSharePacket(length);
            // Dirties the header before the release. If reuse did not clear it, the 0xCD bytes
            // would show in the check below.
            std::memset(used, 0xCD, kPacketWireHeaderSize);
            if (length > 0) std::memcpy(used->payload, bytes.data(), length);
            ReleaseSharePacket(used);
        }
        for (int i = 0; i < kRecords; ++i) {
            PacketPtr fresh(NewSharePacket(length));
            const auto* header = reinterpret_cast<const uint8_t*>(fresh.get());
            EXPECT_EQ(header[0], 1);
            // The check stops at kPacketWireHeaderSize because the payload length and pointer are
            // set for a record with a block; they are checked separately.
            for (size_t at = 1; at < kPacketWireHeaderSize; ++at) ASSERT_EQ(header[at], 0) << length << " byte " << at;
            EXPECT_EQ(fresh->payloadLength, length);
            EXPECT_EQ(fresh->payload != nullptr, length > 0);
            if (length > 0) static_cast<uint8_t*>(fresh->payload)[length - 1] = 1;  // the block has length bytes
            // Taken while the other record is still held. A record asked for without a length must
            // not reveal a block left from an earlier use.
            PacketPtr plain(NewSharePacket());
            EXPECT_EQ(plain->payload, nullptr);
            EXPECT_EQ(plain->payloadLength, 0u);
        }
    }
}

// A host owns a record's payload as a plain array block: it may keep it, swap it or put its own
// there before DestroySharePacket. Every block must then be freed exactly once and none still in
// a host's hands be handed out again (ASan watches for double and missing frees).
TEST(SharePacketTest, PayloadsHostsTakeSwapOrReplaceAreNeverReused) {
    constexpr uint32_t kLength = 100;
    // Each change is a lambda without captures, so it converts to a plain function pointer. Blocks
    // the host keeps are added to kept, and the test then has to free them.
    struct Case {
        const char* what;
        void (*change)(SharePacket* first, SharePacket* second, std::vector<uint8_t*>* kept);
    } cases[] = {
        {"kept by the host",
         [](SharePacket* first, SharePacket*, std::vector<uint8_t*>* kept) {
             kept->push_back(static_cast<uint8_t*>(first->payload));
             first->payload = nullptr;
         }},
        {"swapped between records", [](SharePacket* first, SharePacket* second,
                                       std::vector<uint8_t*>*) { std::swap(first->payload, second->payload); }},
        {"replaced by the host's block",
         [](SharePacket* first, SharePacket*, std::vector<uint8_t*>* kept) {
             kept->push_back(static_cast<uint8_t*>(first->payload));
             first->payload = new uint8_t[3]{1, 2, 3};
             first->payloadLength = 3;
         }},
        {"length changed",
         [](SharePacket* first, SharePacket* second, std::vector<uint8_t*>*) {
             // The claimed length no longer matches the 100-byte block, in one record too large
             // and in the other 0. Releasing must therefore not take the block's size from
             // payloadLength.
             first->payloadLength = 1u << 20;
             second->payloadLength = 0;
         }},
    };
    for (const Case& c : cases) {
        SharePacket* first = NewSharePacket(kLength);
        SharePacket* second = NewSharePacket(kLength);
        std::vector<uint8_t*> kept;
        c.change(first, second, &kept);
        // The mark is written before the records are destroyed, so a later write by someone else
        // can be seen in it.
        for (uint8_t* block : kept) std::memset(block, 0x42, kLength);
        EXPECT_TRUE(DestroySharePacket(first));
        EXPECT_TRUE(DestroySharePacket(second));
        std::vector<PacketPtr> fresh;
        // Four records are taken although two were released. Blocks that wrongly went back with
        // those two would have every chance to be handed out here.
        for (int i = 0; i < 4; ++i) {
            fresh.emplace_back(NewSharePacket(kLength));
            std::memset(fresh.back()->payload, 0x17, kLength);
        }
        for (uint8_t* block : kept) {
            for (const PacketPtr& packet : fresh) EXPECT_NE(packet->payload, block) << c.what;
            // A fresh record filled with 0x17 that shared this block would have overwritten its
            // last byte.
            EXPECT_EQ(block[kLength - 1], 0x42) << c.what << ": a block the host kept was written";
            delete[] block;
        }
    }
}

// The receive side makes records with a block out of view; an entry without payload leaves them
// without one, as a fresh record would be, and the hidden block is neither shown nor lost.
TEST(SharePacketTest, RecordMadeForAPopShowsNoPayloadUntilItGetsOne) {
    SharePacket* record = NewSharePacketForPop(64);
    EXPECT_EQ(record->payload, nullptr);
    EXPECT_EQ(record->payloadLength, 0u);
    // The record was made for 64 bytes and now gets 3. The payload becomes visible at this point,
    // and not before.
    AttachPayload(record, "abc", 3);
    ASSERT_NE(record->payload, nullptr);
    EXPECT_EQ(std::memcmp(record->payload, "abc", 3), 0);
    ReleaseSharePacket(record);

    SharePacket* hostFilled = NewSharePacketForPop(64);
    // Two blocks now belong to this record, the host's and the hidden one, and destroying it must
    // free both exactly once.
    hostFilled->payload = new uint8_t[8]();  // a host's own block beside the hidden one
    hostFilled->payloadLength = 8;
    EXPECT_TRUE(DestroySharePacket(hostFilled));
}

TEST(PacketPoolTest, KeepsABoundedNumberPerCapacityAndHandsEachOutOnce) {
    // A capacity of 0 stands for a record without a block, and deleting its null pointer later
    // does no harm.
    auto makeRecord = [](uint32_t capacity) {
        auto* record = new PacketRecord{};
        record->ownCapacity = capacity;
        record->ownBlock = capacity != 0 ? new uint8_t[capacity] : nullptr;
        return record;
    };
    auto freeRecord = [](PacketRecord* record) {
        delete[] record->ownBlock;
        delete record;
    };
    // The limits depend on the capacity: many small records are kept but few large ones.
    // Capacities of 100 and 131072 are not kept at all, so a record with such a block is refused.
    struct Case {
        uint32_t capacity;
        size_t kept;  // of 1500 given
    } cases[] = {{0, 1024}, {64, 1024}, {4096, 512}, {65536, 32}, {100, 0}, {131072, 0}};
    for (const Case& c : cases) {
        PacketPool pool;
        size_t accepted = 0;
        for (int i = 0; i < 1500; ++i) {
            PacketRecord* record = makeRecord(c.capacity);
            // A refused record still belongs to the caller, who has to free it. An accepted one
            // belongs to the pool.
            if (pool.Give(record)) {
                ++accepted;
            } else {
                freeRecord(record);
            }
        }
        EXPECT_EQ(accepted, c.kept) << c.capacity;
        // The set finds a record that comes out twice, and it keeps the records together so that
        // they can be freed after the checks.
        std::set<PacketRecord*> taken;
        while (PacketRecord* record = pool.Take(c.capacity)) {
            EXPECT_TRUE(taken.insert(record).second) << "handed out twice";
            EXPECT_EQ(record->ownCapacity, c.capacity);
        }
        EXPECT_EQ(taken.size(), accepted) << c.capacity;
        EXPECT_EQ(pool.Take(c.capacity == 64 ? 128 : 64), nullptr) << "another capacity's ring";
        for (PacketRecord* record : taken) freeRecord(record);
    }
}

// Records circulating between threads that give and take at once are never held by two at a
// time and never lost; each holder marks its record in its block.
TEST(PacketPoolTest, RecordsCirculateBetweenThreadsWithoutSharing) {
    PacketPool pool;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    // Counts the records that exist: up when one is allocated and down when one is freed. After
    // the threads end it must equal what is left in the pool.
    std::atomic<int> made{0};
    std::atomic<int> shared{0};
    // Takes a record or makes one when the pool has none. Failures are counted in atomics and
    // checked after the join, which keeps the assertions on the main thread.
    auto work = [&] {
        std::vector<PacketRecord*> held;
        for (int round = 0; round < kRounds; ++round) {
            PacketRecord* record = pool.Take(64);
            if (record == nullptr) {
                record = new PacketRecord{};
                record->ownCapacity = 64;
                // The block must start as zeros, because a nonzero first byte means that somebody
                // holds the record.
                record->ownBlock = new uint8_t[64]();
                made.fetch_add(1);
            }
            // Setting the mark and reading its old value is one atomic step. If two threads held
            // the same record, the later one would find 1 and count it as shared.
            if (__atomic_exchange_n(&record->ownBlock[0], 1, __ATOMIC_ACQ_REL) != 0) shared.fetch_add(1);
            held.push_back(record);
            // Give back in bursts, so that rings fill and empty.
            if (held.size() == static_cast<size_t>(round % 7 + 1)) {
                for (PacketRecord* back : held) {
                    // The mark has to be cleared before Give. Afterwards another thread may
                    // already have taken the record and set its own mark, which a late store would
                    // wipe out.
                    __atomic_store_n(&back->ownBlock[0], 0, __ATOMIC_RELEASE);
                    if (!pool.Give(back)) {
                        delete[] back->ownBlock;
                        delete back;
                        made.fetch_sub(1);
                    }
                }
                held.clear();
            }
        }
        // What a thread still holds at the end is freed here and not given back, so it must leave
        // the count as well.
        for (PacketRecord* back : held) {
            delete[] back->ownBlock;
            delete back;
            made.fetch_sub(1);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(work);
    // The pool may be drained and the counters compared only after every thread has finished.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared.load(), 0);
    int left = 0;
    while (PacketRecord* record = pool.Take(64)) {
        ++left;
        delete[] record->ownBlock;
        delete record;
    }
    EXPECT_EQ(left, made.load()) << "records lost or counted twice";
}

// ---------------------------------------------------------------------------------------------
// Liveness

VEKIPC_PEER_ROLE(liveness_holder) {
    LivenessMutex liveness;
    // The mutex lives in this local object, so the endpoint counts as alive while the role waits
    // below.
    if (!liveness.Create(args[0])) return 10;
    PeerSay("ready");
    HoldUntilQuit();
    return 0;
}

TEST(LivenessTest, AnotherProcessIsAliveUntilKilled) {
    const std::string name = UniqueName("alive");
    // Checked first without any peer, so that the true result below can come only from the peer's
    // mutex.
    EXPECT_FALSE(IPCCheckActive(name.c_str()));
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("liveness_holder", {name}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    EXPECT_FALSE(IPCCheckActive((name + "x").c_str())) << "a longer name is another endpoint";
    // The peer gets no chance to close anything, so being alive must not depend on an orderly
    // exit.
    peer.Kill();
    EXPECT_FALSE(IPCCheckActive(name.c_str())) << "the mutex must vanish with its process";
}

TEST(LivenessTest, OwnMutexAndRefusedNames) {
    const std::string name = UniqueName("own");
    LivenessMutex liveness;
    ASSERT_TRUE(liveness.Create(name));
    // A second Create on an object that is already open is refused, and the check below shows that
    // the refusal did not drop the mutex it has.
    EXPECT_FALSE(liveness.Create(name)) << "already open";
    EXPECT_TRUE(IsEndpointAlive(name.c_str()));
    liveness.Close();
    EXPECT_FALSE(IsEndpointAlive(name.c_str()));
    EXPECT_FALSE(IPCCheckActive(nullptr));
    EXPECT_FALSE(IPCCheckActive(""));
}

// ---------------------------------------------------------------------------------------------
// Packet queue

// A queue with a second view of its segment, through which a test plays the other process
// that reads or scribbles over the header.
class QueueTest : public testing::Test {
protected:
    void SetUp() override {
        name_ = UniqueName("queue");
        ASSERT_TRUE(queue_.Create(name_.c_str()));
        // The segment exists only after the queue was created, so the order of these lines
        // matters. Its name is the queue's name with a suffix.
        ASSERT_TRUE(segment_.Connect((name_ + "_SPQ_SHAREMEMORY").c_str()));
    }

    // Refers directly into the mapping, so an assignment changes the ring at once. No lock is
    // taken here, which is fine while the test has a single thread.
    QueueHeader& Header() { return *reinterpret_cast<QueueHeader*>(segment_.Data()); }
    // Sets the four header words. The offsets count from the first byte behind the header, which
    // is where Entries() points.
    void SetHeader(uint32_t count, uint32_t read, uint32_t write, uint32_t end) {
        Header() = {count, read, write, end};
    }
    uint8_t* Entries() { return segment_.Data() + kQueueHeaderSize; }

    // Push expects the caller to hold the queue's mutex. It returns the bytes the entry takes in
    // the ring, or 0 when nothing was written.
    uint32_t Push(const SharePacket& packet) {
        queue_.Lock();
        uint32_t written = queue_.Push(packet);
        queue_.Unlock();
        return written;
    }
    bool Pop(SharePacket& packet) {
        queue_.Lock();
        bool popped = queue_.Pop(packet);
        queue_.Unlock();
        return popped;
    }

    std::string name_;
    SharePacketQueue queue_;
    // A mapping separate from the queue's own. What is written through it reaches the queue as
    // another process's writes would.
    ShareMemory segment_;
};

TEST_F(QueueTest, FreshQueueHeader) {
    EXPECT_EQ(segment_.DataSize(), kQueueDataSize);
    EXPECT_EQ(Header().entryCount, 0u);
    EXPECT_EQ(Header().readOffset, 0u);
    EXPECT_EQ(Header().writeOffset, 0u);
    EXPECT_EQ(Header().dataEnd, kQueueCapacity);
    // The header takes 16 of the 524288 bytes, four words of 4 bytes, which leaves 524272 for
    // entries.
    EXPECT_EQ(kQueueCapacity, 524288u - 16u);
}

TEST_F(QueueTest, EntrySizes) {
    // An entry is 80 bytes of header and then its payload: 80, then 180, which puts the write
    // offset at 260. The temporary record lives until the end of the statement, long enough for
    // the push to copy it.
    EXPECT_EQ(Push(*MakePacket(1, 0)), 80u);
    EXPECT_EQ(Push(*MakePacket(2, 100)), 180u);
    EXPECT_EQ(Header().writeOffset, 260u);
    PacketPtr claimsPayload(NewSharePacket());
    claimsPayload->payloadLength = 50;  // without a block: pushed as an entry without payload
    EXPECT_EQ(Push(*claimsPayload), 80u);
    EXPECT_EQ(Header().writeOffset, 340u);
    EXPECT_EQ(Header().entryCount, 3u);
}

TEST_F(QueueTest, EntryOfTheWholeCapacityFitsOnlyAnEmptyRing) {
    // The entry would take 80 + C - 80 + 1 = C + 1 bytes, one more than an empty ring has.
    EXPECT_EQ(Push(*MakePacket(1, kQueueCapacity - 80 + 1)), 0u) << "C + 1 bytes never fit";
    EXPECT_EQ(Push(*MakePacket(1, kQueueMaxPayload, 0x11)), kQueueCapacity);
    // The write offset is left standing at the capacity and does not go back to 0. With the reader
    // at 0, equal offsets would look like an empty ring.
    EXPECT_EQ(Header().writeOffset, kQueueCapacity);
    EXPECT_EQ(Push(*MakePacket(2, 0)), 0u) << "full";
    PacketPtr out(NewSharePacket());
    ASSERT_TRUE(Pop(*out));
    EXPECT_EQ(out->payloadLength, kQueueMaxPayload);
    EXPECT_EQ(static_cast<uint8_t*>(out->payload)[kQueueMaxPayload - 1], 0x11);
    EXPECT_EQ(Push(*MakePacket(2, 0)), 80u) << "room again after the pop";
}

TEST_F(QueueTest, EntryThatDoesNotFitBelowTheEndWaitsForTheReader) {
    // The reader is still at 0, so going back to offset 0 is impossible.
    SetHeader(1, 0, kQueueCapacity - 100, kQueueCapacity);
    // The entry needs 180 bytes and 100 remain below the end.
    EXPECT_EQ(Push(*MakePacket(1, 100)), 0u);
    EXPECT_EQ(Header().writeOffset, kQueueCapacity - 100) << "a refused push leaves the header";
}

// A reader that follows the plain ring rules with no defensive checks: the ring states this
// queue writes must read correctly for it too, since peers may run such a reader.
bool PlainRulesPop(QueueHeader& header, const uint8_t* entries, uint32_t* sequence) {
    uint32_t r = header.readOffset, w = header.writeOffset, e = header.dataEnd;
    if (header.entryCount == 0 || r == w || r >= e || e - r < 80) return false;
    // Within the 80-byte entry header the sequence stands at 72 and the payload length at 76.
    std::memcpy(sequence, entries + r + 72, 4);
    uint32_t length = 0;
    std::memcpy(&length, entries + r + 76, 4);
    uint32_t next = r + 80 + length;
    // With the reader behind the writer it just moves on. In a wrapped ring it returns to 0 on
    // reaching the data end: from 900 with an end of 1000, a 100-byte entry leads to 1000 and so
    // to 0.
    header.readOffset = (r <= w || next < e) ? next : 0;
    header.entryCount -= 1;
    return true;
}

TEST_F(QueueTest, EmptyRingTakesAnEntryThatOnlyFitsAtTheStart) {
    // Both offsets stand at X; the entry fits the ring but not between X and C.
    struct Case {
        uint32_t x;
        uint32_t payload;
    } cases[] = {
        {kQueueCapacity - 50, 500},               // n below X
        {kQueueCapacity - 50, kQueueMaxPayload},  // n at or above X: the whole ring
        {1000, kQueueMaxPayload - 500},           // n far above X
    };
    for (const Case& c : cases) {
        // No entries and equal offsets mean an empty ring wherever the offsets stand, so X can be
        // placed freely.
        SetHeader(0, c.x, c.x, kQueueCapacity);
        uint32_t n = 80 + c.payload;
        // Guards the table itself: a case that fitted above X would not test the move to the
        // start. For X = C - 50 and 500 bytes of payload, n is 580 and only 50 bytes remain.
        ASSERT_GT(c.x + n, kQueueCapacity);
        ASSERT_EQ(Push(*MakePacket(77, c.payload)), n) << "X " << c.x << " n " << n;
        // The writer moved the read offset too. With the reader left at X, a wrapped ring could
        // not offer the space from X on, which the whole-ring case needs.
        EXPECT_EQ(Header().readOffset, 0u);
        EXPECT_EQ(Header().writeOffset, n);
        EXPECT_EQ(Header().dataEnd, kQueueCapacity);
        // The plain reader works on a copy of the header, so the entry is still there for the
        // queue's own Pop afterwards.
        QueueHeader plainCopy = Header();
        uint32_t sequence = 0;
        ASSERT_TRUE(PlainRulesPop(plainCopy, Entries(), &sequence));
        EXPECT_EQ(sequence, 77u);
        EXPECT_EQ(plainCopy.readOffset, plainCopy.writeOffset);
        PacketPtr out(NewSharePacket());
        ASSERT_TRUE(Pop(*out));
        EXPECT_EQ(out->payloadLength, c.payload);
    }
}

TEST_F(QueueTest, OrderAndBytesSurviveManyWraps) {
    // Sizes that do not divide the capacity, so the writer goes back to 0 at ever new places.
    uint32_t pushed = 0, popped = 0;
    uint64_t bytes = 0;
    while (bytes < 6 * uint64_t{kQueueCapacity}) {
        // The size follows from the packet's index and lies between 1000 and 30999, for example
        // 1000, 8919, 16838. The reader works it out again from its own count, so no list of sizes
        // is needed.
        uint32_t payload = 1000 + (pushed * 7919) % 30000;
        if (Push(*MakePacket(pushed + 1, payload, PatternByte(pushed))) != 0) {
            ++pushed;
            bytes += 80 + payload;
            continue;
        }
        // Full: drain about half.
        for (int i = 0; i < 8 && popped < pushed; ++i) {
            PacketPtr out(NewSharePacket());
            ASSERT_TRUE(Pop(*out)) << "pop " << popped;
            // Sequences start at 1 while popped counts from 0, so the next packet expected is
            // popped + 1. A lost, repeated or reordered entry fails here.
            ASSERT_EQ(out->sequence, popped + 1);
            ASSERT_EQ(out->payloadLength, 1000 + (popped * 7919) % 30000);
            ASSERT_EQ(static_cast<uint8_t*>(out->payload)[out->payloadLength - 1], PatternByte(popped));
            ++popped;
        }
    }
    while (popped < pushed) {
        PacketPtr out(NewSharePacket());
        ASSERT_TRUE(Pop(*out));
        // The increment is part of the check: it both counts the packet and gives the sequence it
        // must have.
        ASSERT_EQ(out->sequence, ++popped);
    }
    PacketPtr none(NewSharePacket());
    EXPECT_FALSE(Pop(*none));
    // An empty ring is known by equal offsets, which after several laps need not be 0.
    EXPECT_EQ(Header().readOffset, Header().writeOffset);
}

TEST_F(QueueTest, SemaphoreCapsAtFiveWhileEveryEntryStays) {
    for (uint32_t i = 1; i <= 6; ++i) ASSERT_NE(Push(*MakePacket(i, 10)), 0u);
    int wakeUps = 0;
    while (vekipc::kernel::WaitOne(queue_.Semaphore(), 0) == vekipc::kernel::kWaitObject0) ++wakeUps;
    // Six pushes leave five wake-ups, so a reader that popped one entry per wake-up would leave
    // one behind. It has to drain the ring each time it wakes.
    EXPECT_EQ(wakeUps, 5);
    queue_.Lock();
    EXPECT_EQ(queue_.EntryCount(), 6u);
    queue_.Unlock();
    for (uint32_t i = 1; i <= 6; ++i) {
        PacketPtr out(NewSharePacket());
        ASSERT_TRUE(Pop(*out));
        EXPECT_EQ(out->sequence, i);
    }
}

TEST_F(QueueTest, PopReplacesAPayloadOnlyWhenTheEntryHasOne) {
    ASSERT_NE(Push(*MakePacket(1, 4, 0x77)), 0u);
    ASSERT_NE(Push(*MakePacket(2, 0)), 0u);
    // The record starts with 9 bytes of its own, so the first pop has something to replace.
    PacketPtr out = MakePacket(0, 9, 0x01);
    ASSERT_TRUE(Pop(*out));
    EXPECT_EQ(out->payloadLength, 4u);
    EXPECT_EQ(static_cast<uint8_t*>(out->payload)[0], 0x77);
    ASSERT_TRUE(Pop(*out));
    EXPECT_EQ(out->sequence, 2u);
    EXPECT_EQ(out->payloadLength, 4u) << "an entry without payload leaves the record's";
    EXPECT_EQ(static_cast<uint8_t*>(out->payload)[0], 0x77);
}

// Headers another process may have left; each must fail the pop without reading outside the
// segment (ASan watches) and without allocating what the entry claims.
TEST_F(QueueTest, PopRefusesDamagedRings) {
    constexpr uint32_t C = kQueueCapacity;
    // The first rows break the relations between the header words and the last ones the entry's
    // length. With the write offset at 200, an entry at 0 with 500 bytes would end at 580. A
    // length of 0xFFFFFFFF plus 80 wraps to 79 in 32 bits, so a careless sum would seem to fit.
    struct Case {
        const char* what;
        QueueHeader header;
        uint32_t payloadLength;  // written into the entry at readOffset when it lies inside the ring
    } cases[] = {
        {"count with equal offsets", {3, 100, 100, C}, 0},
        {"read offset at data end", {1, 500, 100, 500}, 0},
        {"fewer than 80 bytes before data end", {1, 450, 100, 500}, 0},
        {"data end beyond capacity", {1, 0, 200, C + 1000}, 0},
        {"read offset far beyond capacity", {1, 0xFFFFFF00u, 100, 0xFFFFFFFFu}, 0},
        {"write offset beyond capacity", {1, 100, C + 5000, C}, 0},
        {"payload past the write offset", {1, 0, 200, C}, 500},
        {"payload past data end", {1, C - 200, 100, C}, 400},
        {"payload of 4 GiB", {1, 0, 200, C}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        Header() = c.header;
        // The length word is written only where an entry header lies inside the ring; otherwise
        // the test itself would write out of bounds.
        if (c.header.readOffset + 80 <= C) std::memcpy(Entries() + c.header.readOffset + 76, &c.payloadLength, 4);
        PacketPtr out(NewSharePacket());
        EXPECT_FALSE(Pop(*out)) << c.what;
        // A refused pop must leave the record without a payload, so nothing was allocated on the
        // word of a bad length.
        EXPECT_EQ(out->payload, nullptr) << c.what;
    }
    // A size word larger than the mapping is not believed either.
    uint32_t hugeSize = 0x7FFFFFFF;
    // The segment's size word sits in the 4 bytes before the data. The data end set below agrees
    // with the false size, so the header alone gives no hint of the damage.
    std::memcpy(segment_.Data() - 4, &hugeSize, 4);
    SetHeader(1, 0, 200, 0x7FFFFFFF - 16);
    PacketPtr out(NewSharePacket());
    EXPECT_FALSE(Pop(*out));
    EXPECT_EQ(Push(*MakePacket(1, 10)), 0u);
}

TEST_F(QueueTest, PushRefusesDamagedHeadersAndResetRepairs) {
    constexpr uint32_t C = kQueueCapacity;
    const QueueHeader damaged[] = {
        {0, 100, 200, C},      // no entries counted, but offsets apart
        {2, 300, 300, C},      // entries counted, offsets equal
        {1, C + 1, 0, C},      // read offset beyond capacity
        {1, 0, C + 1, C},      // write offset beyond capacity
        {1, 0, 100, C + 1},    // data end beyond capacity
        {1, 9000, 100, 8000},  // wrapped, but the reader's lap ends before its offset
    };
    for (const QueueHeader& header : damaged) {
        Header() = header;
        // Writers refuse the ring too, because adding an entry to a header that contradicts itself
        // could overwrite unread entries.
        EXPECT_EQ(Push(*MakePacket(1, 10)), 0u) << header.entryCount << " " << header.readOffset;
        // IsDamaged and Reset run under the queue's mutex, as they read and write the header that
        // other processes share.
        queue_.Lock();
        EXPECT_TRUE(queue_.IsDamaged());
        queue_.Reset();
        EXPECT_FALSE(queue_.IsDamaged());
        queue_.Unlock();
        EXPECT_EQ(Push(*MakePacket(2, 10)), 90u) << "after a reset the ring works";
        PacketPtr out(NewSharePacket());
        ASSERT_TRUE(Pop(*out));
        EXPECT_EQ(out->sequence, 2u);
    }
}

// Every queue is made with the same size, so a size word another process overwrote is damage
// too: pushes and pops refuse it, and a reset puts it back (without that, writers would hold
// their packets for ever and the owner's receive pass would never see its ring empty).
TEST_F(QueueTest, AnOverwrittenSizeWordIsDamageThatAResetRepairs) {
    // The values lie around the header size of 16 and just beside the right size, since a word
    // that is wrong by 1 must count as damage as well.
    const uint32_t sizeWords[] = {0, 15, 16, 23, 200, kQueueDataSize - 1, kQueueDataSize + 1, 0x7FFFFFFF};
    for (uint32_t sizeWord : sizeWords) {
        // An entry count of 0 is tried too, so that damage is not mistaken for a merely empty
        // ring.
        for (uint32_t count : {0u, 1u}) {
            SCOPED_TRACE(std::to_string(sizeWord) + " with " + std::to_string(count) + " counted");
            ASSERT_EQ(Push(*MakePacket(1, 10)), 90u);
            std::memcpy(segment_.Data() - 4, &sizeWord, 4);
            Header().entryCount = count;
            PacketPtr out(NewSharePacket());
            EXPECT_FALSE(Pop(*out));
            EXPECT_EQ(Push(*MakePacket(2, 10)), 0u);
            queue_.Lock();
            EXPECT_TRUE(queue_.IsDamaged());
            queue_.Reset();
            EXPECT_FALSE(queue_.IsDamaged());
            queue_.Unlock();
            // DataSize is asked of the second view, which shows that the reset repaired the word
            // in the shared segment and not just the queue's own idea of it.
            EXPECT_EQ(segment_.DataSize(), kQueueDataSize);
            EXPECT_EQ(Push(*MakePacket(3, 10)), 90u);
            ASSERT_TRUE(Pop(*out));
            // The first packet was dropped by the reset, so the third is the next one out; the
            // second never got in.
            EXPECT_EQ(out->sequence, 3u);
        }
    }
}

TEST(QueueLifecycleTest, OpenAndCloseRefusals) {
    SharePacketQueue queue;
    EXPECT_FALSE(queue.Close());
    EXPECT_FALSE(queue.Open(UniqueName("nobody").c_str()));
    EXPECT_FALSE(queue.IsOpen());
    const std::string name = UniqueName("twice");
    ASSERT_TRUE(queue.Create(name.c_str()));
    // Refused because this object is already open; the next case is refused because another object
    // holds the segment.
    EXPECT_FALSE(queue.Create(name.c_str()));
    SharePacketQueue second;
    EXPECT_FALSE(second.Create(name.c_str())) << "its segment exists";
    // A failed Create leaves the object closed and usable, so it can still open the queue.
    EXPECT_TRUE(second.Open(name.c_str()));
    EXPECT_TRUE(second.Close());
    EXPECT_TRUE(queue.Close());
    EXPECT_TRUE(second.Create(name.c_str())) << "free again once every holder closed";
}

VEKIPC_PEER_ROLE(queue_creator) {
    SharePacketQueue queue;
    if (!queue.Create(args[0].c_str())) return 10;
    PeerSay("ready");
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
        if (line == "lock") {
            // Returns only if no one else holds the mutex. The answer after it therefore proves
            // that the mutex was free.
            queue.Lock();
            queue.Unlock();
            PeerSay("locked");
        }
    }
    return 0;
}

TEST(QueueLifecycleTest, RefusedCreateLeavesTheMutexFree) {
    const std::string name = UniqueName("held");
    PeerProcess owner;
    ASSERT_TRUE(owner.Start("queue_creator", {name}));
    ASSERT_TRUE(owner.WaitForLine("ready"));
    SharePacketQueue queue;
    EXPECT_FALSE(queue.Create(name.c_str()));
    owner.WriteLine("lock");
    // Had the refused Create kept the mutex, the owner would hang in Lock and this wait would run
    // out.
    EXPECT_TRUE(owner.WaitForLine("locked")) << "the failed creator kept the queue's mutex";
    owner.WriteLine("quit");
    EXPECT_EQ(owner.Wait(), 0);
}

VEKIPC_PEER_ROLE(queue_reader_pops) {
    SharePacketQueue queue;
    if (!queue.Create(args[0].c_str())) return 10;
    PeerSay("ready");
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
        uint32_t popped = 0;
        queue.Lock();
        // Pops as many entries as the line asks for, or fewer if the ring runs empty, all under
        // one hold of the mutex. One record is reused for the pops, since their contents do not
        // matter here.
        for (PacketPtr packet(NewSharePacket()); popped < std::stoul(line) && queue.Pop(*packet); ++popped) {
        }
        queue.Unlock();
        PeerSay("popped " + std::to_string(popped));
    }
    return 0;
}

// Grants every claim, so that Create may take over a ring that still exists. Without a claim,
// Create on a taken name is refused.
class ClaimGranted final : public QueueClaim {
public:
    bool Claim() override { return true; }
};

// A reader killed with entries in its ring, after it had popped some, leaves a header with
// offsets and a count; the writer still holds the ring. The next reader of the name takes the
// ring over and starts it empty: it pops nothing of the old life, and a new entry goes to the
// start of the ring and is the first it pops.
TEST(QueueLifecycleTest, ATakenOverRingStartsEmptyWhateverTheKilledReaderLeft) {
    const std::string name = UniqueName("takeover");
    PeerProcess reader;
    ASSERT_TRUE(reader.Start("queue_reader_pops", {name}));
    ASSERT_TRUE(reader.WaitForLine("ready"));
    SharePacketQueue writer;
    ASSERT_TRUE(writer.Open(name.c_str()));
    ShareMemory view;
    ASSERT_TRUE(view.Connect((name + "_SPQ_SHAREMEMORY").c_str()));
    const QueueHeader& header = *reinterpret_cast<const QueueHeader*>(view.Data());
    // Past the end once, so that the old life's end of data is not the capacity either.
    for (uint32_t sequence = 1; sequence <= 8; ++sequence) {
        writer.Lock();
        uint32_t written = writer.Push(*MakePacket(sequence, 100000));
        writer.Unlock();
        ASSERT_NE(written, 0u) << sequence;
        // Five entries of 100080 bytes fill 500400 of the 524272, so a sixth fits only at the
        // start. Popping four moves the reader to 400320 and makes room there for the last three,
        // which end at 300240.
        if (sequence == 5) {
            ASSERT_TRUE(reader.WriteLine("4"));
            ASSERT_TRUE(reader.WaitForLine("popped 4"));
        }
    }
    // These two pops take the fifth entry, which ends the first lap, and the sixth at the start.
    // The read offset is then 100080, the write offset 300240 and the count 2, so no header word
    // has its fresh value.
    ASSERT_TRUE(reader.WriteLine("2"));
    ASSERT_TRUE(reader.WaitForLine("popped 2"));
    ASSERT_EQ(header.entryCount, 2u);
    ASSERT_NE(header.readOffset, 0u);
    ASSERT_NE(header.writeOffset, 0u);
    ASSERT_NE(header.dataEnd, kQueueCapacity);
    // The writer and the view still hold the segment, so the old header outlives the reader.
    reader.Kill();

    SharePacketQueue next;
    ClaimGranted claim;
    // Create has to reset the ring itself, as nothing else cleans up after the killed reader.
    ASSERT_TRUE(next.Create(name.c_str(), &claim));
    EXPECT_EQ(header.entryCount, 0u);
    EXPECT_EQ(header.readOffset, 0u);
    EXPECT_EQ(header.writeOffset, 0u);
    EXPECT_EQ(header.dataEnd, kQueueCapacity);
    PacketPtr popped(NewSharePacket());
    next.Lock();
    EXPECT_FALSE(next.Pop(*popped)) << "an entry of the killed reader's life";
    next.Unlock();
    writer.Lock();
    // The writer opened its handle in the old reader's time and goes on using it with the new one,
    // without opening the queue again.
    EXPECT_EQ(writer.Push(*MakePacket(100, 10)), 90u);
    writer.Unlock();
    EXPECT_EQ(header.writeOffset, 90u);
    next.Lock();
    ASSERT_TRUE(next.Pop(*popped));
    EXPECT_EQ(popped->sequence, 100u);
    EXPECT_FALSE(next.Pop(*popped));
    next.Unlock();
}

VEKIPC_PEER_ROLE(queue_writer) {
    SharePacketQueue queue;
    if (!queue.Open(args[0].c_str())) return 10;
    const std::string writer = args[1];
    const uint32_t count = static_cast<uint32_t>(std::stoul(args[2]));
    for (uint32_t i = 1; i <= count; ++i) {
        PacketPtr packet(NewSharePacket());
        // The size runs from 100 to 999 and the fill byte is the low byte of i, so the reader can
        // check both from the sequence alone.
        std::vector<uint8_t> payload(100 + (i * 37) % 900, static_cast<uint8_t>(i));
        FillPacketHeader(packet.get(), 1, "reader", writer.c_str(), i);
        AttachPayload(packet.get(), payload.data(), static_cast<int>(payload.size()));
        for (;;) {
            queue.Lock();
            uint32_t written = queue.Push(*packet);
            // The mutex is given up before the sleep. Waiting for space while holding it would
            // keep the reader from ever making any.
            queue.Unlock();
            if (written != 0) break;
            SleepMs(1);  // full: let the reader drain
        }
    }
    PeerSay("done");
    return 0;
}

TEST(QueueAcrossProcessesTest, TwoWritersDrainedInOrderAcrossWraps) {
    const std::string name = UniqueName("fanin");
    SharePacketQueue queue;
    ASSERT_TRUE(queue.Create(name.c_str()));
    constexpr uint32_t kCount = 3000;  // about 3 MB in all: several laps of the ring
    PeerProcess writers[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(writers[i].Start("queue_writer", {name, "w" + std::to_string(i), std::to_string(kCount)}));

    // The last sequence seen from each writer. A new name starts at 0, so its first packet must
    // have sequence 1.
    std::map<std::string, uint32_t> last;
    uint32_t received = 0;
    while (received < 2 * kCount) {
        uint32_t signalled = vekipc::kernel::WaitOne(queue.Semaphore(), vekipc::test::kPeerTimeoutMs);
        ASSERT_EQ(signalled, vekipc::kernel::kWaitObject0) << "no wake-up after " << received;
        // Empties the ring after each wake-up, since the semaphore can stand for fewer signals
        // than there are entries. A later signal that finds nothing left simply ends this loop at
        // once.
        for (;;) {
            queue.Lock();
            PacketPtr packet(NewSharePacket());
            // Both calls run under one hold of the mutex, so the count cannot change between them.
            bool popped = queue.EntryCount() > 0 && queue.Pop(*packet);
            queue.Unlock();
            if (!popped) break;
            std::string writer = NameFromField(packet->senderName);
            // Order is required per writer. How the two writers' packets interleave depends on
            // timing and is not checked.
            ASSERT_EQ(packet->sequence, last[writer] + 1) << writer;
            last[writer] = packet->sequence;
            ASSERT_EQ(packet->payloadLength, 100 + (packet->sequence * 37) % 900);
            ASSERT_EQ(static_cast<uint8_t*>(packet->payload)[0], static_cast<uint8_t>(packet->sequence));
            ++received;
        }
    }
    EXPECT_EQ(last["w0"], kCount);
    EXPECT_EQ(last["w1"], kCount);
    for (auto& writer : writers) EXPECT_EQ(writer.Wait(), 0);
}

VEKIPC_PEER_ROLE(queue_lock_and_hang) {
    SharePacketQueue queue;
    if (!queue.Open(args[0].c_str())) return 10;
    // Deliberately not released: the test kills the process while it holds the mutex.
    queue.Lock();
    PeerSay("locked");
    HoldUntilQuit();
    return 0;
}

TEST(QueueAcrossProcessesTest, WriterKilledHoldingTheMutexIsTakenOver) {
    const std::string name = UniqueName("abandon");
    SharePacketQueue queue;
    ASSERT_TRUE(queue.Create(name.c_str()));
    PeerProcess writer;
    ASSERT_TRUE(writer.Start("queue_lock_and_hang", {name}));
    // The kill must not come before the lock is really held, or nothing would be abandoned.
    ASSERT_TRUE(writer.WaitForLine("locked"));
    writer.Kill();

    queue.Lock();  // would hang here if the dead owner's mutex were not taken over
    // One hold of the mutex covers both the push and the pop, which shows that the lock taken over
    // is in working order. The entry takes 80 + 20 = 100 bytes.
    EXPECT_EQ(queue.Push(*MakePacket(5, 20)), 100u);
    PacketPtr out(NewSharePacket());
    EXPECT_TRUE(queue.Pop(*out));
    EXPECT_EQ(out->sequence, 5u);
    queue.Unlock();
}

// ---------------------------------------------------------------------------------------------
// Another user

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/other_user.h"

// Runs as another user, with this user's namespace directory named in its environment.
VEKIPC_PEER_ROLE(other_user_probe) {
    const std::string& name = args[0];
    // The namespace must be named explicitly. If it were missing, the checks below would look
    // somewhere else and pass without proving anything.
    const char* directory = std::getenv("VEKIPC_NAMESPACE");
    if (directory == nullptr) return 10;
    if (opendir(directory) != nullptr) return 11;  // cannot even list it
    if (IPCCheckActive(name.c_str())) return 12;
    if (ShareMemoryOpen((name + "_SEG").c_str()) != nullptr) return 13;
    if (ShareMemoryCreate((name + "_SEG").c_str(), 16) != nullptr) return 14;  // nor plant into it
    unsetenv("VEKIPC_NAMESPACE");                                              // and its own namespace is another one
    // With the variable gone, the same names are looked up in the other user's own namespace,
    // where neither object may appear.
    if (IPCCheckActive(name.c_str())) return 15;
    if (ShareMemoryOpen((name + "_SEG").c_str()) != nullptr) return 16;
    return 0;
}

TEST(IsolationTest, AnotherUserCannotSeeOpenOrWriteThisUsersObjects) {
    std::string unavailable = vekipc::test::AnotherUserUnavailable();
    // A second user account is not available everywhere, so the test is skipped with the reason
    // instead of failing.
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    const std::string name = UniqueName("mine");
    LivenessMutex liveness;
    // Both objects exist before the probe starts and stay open while it runs; otherwise its
    // failure to find them would mean nothing.
    ASSERT_TRUE(liveness.Create(name));
    ShareMemory* memory = ShareMemoryCreate((name + "_SEG").c_str(), 16);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(vekipc::test::RunPeerRoleAsAnotherUser("other_user_probe", {name}), 0)
        << "the other user reached this user's objects (step code)";
    // The owner still sees its endpoint after the probe, so the probe was refused by the isolation
    // and not because the object had gone.
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    ShareMemoryDestroy(memory);
}
#endif
