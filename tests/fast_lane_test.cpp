// The fast lane between our endpoints (transport/fast_lane.h), on its own: order over many laps,
// room, the wake-up owed only to a sleeping reader, writer slots given back by ended writers,
// and writers on many threads. A writer killed inside its push is the chaos suite's.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/peer.h"
#include "transport/fast_lane.h"
#include "transport/share_packet.h"
#include "vekIPC.h"

using vekipc::test::PeerHear;
using vekipc::test::PeerProcess;
using vekipc::test::PeerSay;
using vekipc::test::UniqueName;

namespace {

// A packet whose payload is `size` bytes that name its writer and its number.
std::string Payload(uint32_t writer, uint32_t number, size_t size) {
    std::string text = std::to_string(writer) + ":" + std::to_string(number) + ";";
    text.resize(size < text.size() ? text.size() : size, '.');
    return text;
}

uint32_t PushText(FastLaneWriter& writer, const std::string& text) {
    SharePacket packet{};
    packet.tag = 1;
    packet.channelId = 3;
    packet.payload = const_cast<char*>(text.data());
    packet.payloadLength = static_cast<uint32_t>(text.size());
    return writer.Push(packet);
}

// The next entry's payload; empty when none is ready.
std::string PopText(FastLane& lane, FastLane::Next* next = nullptr) {
    SharePacket* packet = NewSharePacketForPop(0);
    uint32_t skipped = 0;
    FastLane::Next got = lane.Pop(*packet, &skipped);
    if (next != nullptr) *next = got;
    std::string text;
    if (got == FastLane::Next::kPopped && packet->payload != nullptr)
        text.assign(static_cast<const char*>(packet->payload), packet->payloadLength);
    ReleaseSharePacket(packet);
    lane.FreePopped();
    return text;
}

class FastLaneTest : public testing::Test {
protected:
    void SetUp() override {
        name_ = UniqueName("lane");
        ASSERT_TRUE(lane_.Publish(name_.c_str()));
        ASSERT_TRUE(writer_.Attach(name_));
    }
    std::string name_;
    FastLane lane_;
    FastLaneWriter writer_;
};

TEST_F(FastLaneTest, EntriesComeOutInTheOrderPushedOverManyLaps) {
    // Sizes that leave every kind of rest at the end of a lap, the largest payload among them.
    const size_t sizes[] = {0, 1, 15, 16, 100, 4096, 65536, 300000, VEKIPC_MAX_PAYLOAD};
    uint32_t number = 0;
    for (int lap = 0; lap < 12; ++lap) {
        std::vector<std::string> pushed;
        for (size_t size : sizes) {
            std::string text = Payload(1, number++, size);
            if (PushText(writer_, text) == 0) break;  // full: popped below, then on
            pushed.push_back(text);
        }
        ASSERT_FALSE(pushed.empty());
        for (const std::string& text : pushed) ASSERT_EQ(PopText(lane_), text);
        FastLane::Next next;
        EXPECT_EQ(PopText(lane_, &next), "");
        EXPECT_EQ(next, FastLane::Next::kEmpty);
    }
    EXPECT_EQ(lane_.EntriesEverReserved(), lane_.EntriesTaken());
}

TEST_F(FastLaneTest, AFullLaneRefusesUntilTheReaderGivesRoomBack) {
    std::string big(200000, 'b');
    uint32_t pushed = 0;
    while (PushText(writer_, big) != 0) ++pushed;
    EXPECT_GE(pushed, 4u);
    while (PushText(writer_, "small") != 0) ++pushed;
    SharePacket* packet = NewSharePacketForPop(0);
    uint32_t skipped = 0;
    ASSERT_EQ(lane_.Pop(*packet, &skipped), FastLane::Next::kPopped);
    ReleaseSharePacket(packet);
    EXPECT_EQ(PushText(writer_, "small"), 0u) << "room popped is not room given back";
    lane_.FreePopped();
    EXPECT_NE(PushText(writer_, "small"), 0u);
}

TEST_F(FastLaneTest, OnlyAPushThatFindsTheReaderAsleepOwesAWakeUp) {
    EXPECT_NE(PushText(writer_, "awake"), 0u);
    EXPECT_FALSE(writer_.TakeWakeOwed());
    // The reader counts itself asleep and finds the entry that came before: it does not sleep.
    lane_.BeginSleep();
    EXPECT_TRUE(lane_.EntryReady());
    lane_.EndSleep();
    EXPECT_EQ(PopText(lane_), "awake");
    lane_.BeginSleep();
    EXPECT_FALSE(lane_.EntryReady());
    EXPECT_NE(PushText(writer_, "asleep"), 0u);
    EXPECT_TRUE(writer_.TakeWakeOwed());
    EXPECT_FALSE(writer_.TakeWakeOwed()) << "owed once";
    lane_.EndSleep();
    EXPECT_NE(PushText(writer_, "awake again"), 0u);
    EXPECT_FALSE(writer_.TakeWakeOwed());
}

TEST_F(FastLaneTest, AWithdrawnLaneTakesNothingMore) {
    lane_.Withdraw();
    EXPECT_TRUE(writer_.Withdrawn());
    EXPECT_EQ(PushText(writer_, "late"), 0u);
    FastLaneWriter late;
    EXPECT_FALSE(late.Attach(name_));
}

TEST(FastLaneNames, AWriterOfTheLastLifeNeverWritesIntoTheNext) {
    std::string name = UniqueName("held");
    FastLaneWriter writer;
    {
        FastLane first;
        ASSERT_TRUE(first.Publish(name.c_str()));
        ASSERT_TRUE(writer.Attach(name));
    }
    // Where the old writer's view keeps the name (Windows), the next life goes without a lane;
    // elsewhere it gets one of its own.
    FastLane second;
    bool published = second.Publish(name.c_str());
    EXPECT_EQ(PushText(writer, "late"), 0u) << "withdrawn with the life that made it";
    if (published) {
        FastLaneWriter next;
        ASSERT_TRUE(next.Attach(name));
        EXPECT_NE(PushText(next, "next"), 0u);
        EXPECT_EQ(PopText(second), "next");
    }
    writer.Detach();
    FastLane third;
    EXPECT_TRUE(published || third.Publish(name.c_str())) << "free once the last writer let go";
}

// Publishes a lane under args[0] and ends without withdrawing it, as a crash leaves it.
VEKIPC_PEER_ROLE(publish_and_end) {
    FastLane lane;
    if (!lane.Publish(args.at(0).c_str())) return 1;
    PeerSay("published");
    std::string line;
    PeerHear(&line);
    std::_Exit(0);
}

TEST(FastLaneNames, ALaneWhoseOwnerEndedIsNotTakenForTheNextLifes) {
    std::string name = UniqueName("orphan");
    PeerProcess owner;
    ASSERT_TRUE(owner.Start("publish_and_end", {name}));
    ASSERT_TRUE(owner.WaitForLine("published"));
    FastLaneWriter before;
    ASSERT_TRUE(before.Attach(name));  // holds the lane, as a writer of that life would
    owner.WriteLine("end");
    EXPECT_EQ(owner.Wait(), 0);
    FastLaneWriter after;
    EXPECT_FALSE(after.Attach(name)) << "nobody reads it: the next life's writers use the classic ring";
}

// Attaches to the lane named by args[0] and ends, its slot still claimed.
VEKIPC_PEER_ROLE(attach_and_end) {
    FastLaneWriter writer;
    if (!writer.Attach(args.at(0))) return 1;
    PeerSay("attached");
    std::string line;
    PeerHear(&line);
    std::_Exit(0);  // no detach: as a crash leaves it
}

TEST_F(FastLaneTest, SlotsOfWritersThatEndedAreGivenBack) {
    std::vector<std::unique_ptr<FastLaneWriter>> writers;
    for (uint32_t i = 1; i + 1 < kFastLaneWriterSlots; ++i) {
        writers.push_back(std::make_unique<FastLaneWriter>());
        ASSERT_TRUE(writers.back()->Attach(name_));
    }
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("attach_and_end", {name_}));
    ASSERT_TRUE(peer.WaitForLine("attached"));
    FastLaneWriter refused;
    EXPECT_FALSE(refused.Attach(name_)) << "every slot is taken";
    peer.WriteLine("end");
    EXPECT_EQ(peer.Wait(), 0);
    lane_.ReclaimEndedWriters();
    EXPECT_TRUE(refused.Attach(name_)) << "the ended writer's slot is free again";
}

TEST_F(FastLaneTest, WritersOnManyThreadsLoseAndReorderNothing) {
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kEach = 20000;
    std::vector<std::unique_ptr<FastLaneWriter>> writers;
    for (uint32_t i = 0; i < kWriters; ++i) {
        writers.push_back(std::make_unique<FastLaneWriter>());
        ASSERT_TRUE(writers.back()->Attach(name_));
    }
    std::atomic<uint32_t> done{0};
    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (uint32_t n = 0; n < kEach;) {
                if (PushText(*writers[w], Payload(w, n, 16 + (n * 37) % 700)) != 0)
                    ++n;
                else
                    std::this_thread::yield();
            }
            done.fetch_add(1);
        });
    std::vector<uint32_t> next(kWriters, 0);
    uint32_t received = 0;
    while (received < kWriters * kEach) {
        FastLane::Next got;
        std::string text = PopText(lane_, &got);
        if (got != FastLane::Next::kPopped) {
            ASSERT_NE(got, FastLane::Next::kDamaged);
            std::this_thread::yield();
            continue;
        }
        uint32_t writer = std::stoul(text);
        uint32_t number = std::stoul(text.substr(text.find(':') + 1));
        ASSERT_LT(writer, kWriters);
        ASSERT_EQ(number, next[writer]) << "writer " << writer;
        ++next[writer];
        ++received;
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(done.load(), kWriters);
}

}  // namespace
