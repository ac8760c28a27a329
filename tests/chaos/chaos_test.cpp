// Crash injection. A handful of endpoint processes exchange numbered plain messages, requests,
// synchronous requests and responses on several channels, while the driver (the test) kills
// random ones, from outside or from inside a push (the target's queue mutex held, or on Windows
// inside the fast lane), and starts them again under the same names. Checked: no survivor
// crashes, hangs or leaks; every survivor channel gets a notice for each killed peer; a
// restarted name is usable again within a bound; among survivors nothing is lost, duplicated or
// reordered per sender.
//
// VEKIPC_CHAOS_SECONDS sets the length of the kill phase (short by default, for every check
// run); VEKIPC_CHAOS_SEED replays a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/ipc_endpoint.h"
#include "endpoint_helpers.h"
#include "fault_hook.h"
#include "process_figures.h"
#include "support/peer.h"
#include "transport/fast_lane.h"
#include "transport/share_memory.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

using namespace vekipc::test;

namespace {

// ---- What travels ------------------------------------------------------------------------------

constexpr unsigned short kChannels[] = {1, 7, 64};
constexpr uint32_t kMagic = 0x4F414843;

enum Kind : uint32_t { kSend, kRequest, kSyncRequest, kResponse, kSyncResponse };

// Head of every payload. seq numbers all packets of one sender incarnation to one target on one
// channel (plain, request and synchronous alike); rseq numbers its plain requests alone, or its
// synchronous ones. A response repeats the request's seq, rseq and sender incarnation.
struct Head {
    uint32_t magic;
    uint32_t senderInc;
    uint32_t kind;
    uint32_t seq;
    uint32_t rseq;
    uint32_t requesterInc;
    uint32_t bodyLength;
    uint32_t check;
};

uint32_t CheckOf(const Head& head) {
    uint32_t words[7] = {head.magic, head.senderInc,    head.kind,      head.seq,
                         head.rseq,  head.requesterInc, head.bodyLength};
    uint32_t hash = 2166136261u;
    for (uint32_t word : words) hash = (hash ^ word) * 16777619u;
    return hash;
}

uint8_t BodyByte(const Head& head, size_t i) { return static_cast<uint8_t>(head.seq * 31 + head.kind * 7 + i); }

std::string MakePayload(Head head) {
    head.magic = kMagic;
    head.check = CheckOf(head);
    std::string payload(sizeof head + head.bodyLength, '\0');
    std::memcpy(&payload[0], &head, sizeof head);
    for (size_t i = 0; i < head.bodyLength; ++i) payload[sizeof head + i] = static_cast<char>(BodyByte(head, i));
    return payload;
}

bool ReadPayload(const SharePacket* packet, Head* head) {
    if (packet->payload == nullptr || packet->payloadLength < sizeof(Head)) return false;
    const auto* bytes = static_cast<const uint8_t*>(packet->payload);
    std::memcpy(head, bytes, sizeof *head);
    if (head->magic != kMagic || head->check != CheckOf(*head)) return false;
    if (packet->payloadLength != sizeof(Head) + head->bodyLength) return false;
    for (size_t i = 0; i < head->bodyLength; ++i)
        if (bytes[sizeof(Head) + i] != BodyByte(*head, i)) return false;
    return true;
}

std::string NameOf(const char (&field)[VEKIPC_MAX_NAME]) { return std::string(field, strnlen(field, VEKIPC_MAX_NAME)); }

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> words;
    std::string word;
    std::istringstream in(text);
    while (std::getline(in, word, separator))
        if (!word.empty()) words.push_back(word);
    return words;
}

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// A crash point that this build's pushes between our endpoints pass: inside the fast lane where
// our endpoints take it to each other (killed holding its reserve lock, or with an entry reserved
// and not committed), else inside the classic ring's push, holding its mutex.
uint32_t PushPointOfThisBuild(uint32_t random) {
    using namespace vekipc::fault;
    if (vekipc::kernel::FastLanesPay()) return kRingPointCount + random % (kPointCount - kRingPointCount);
    return random % kRingPointCount;
}

// ---- A writer that dies in the middle of a push ------------------------------------------------

// Opens a queue, arms a crash point and pushes one packet from "dead" on channel 2; the push
// ends the process there, holding the queue's mutex. args: queue name, point, payload size.
VEKIPC_PEER_ROLE(die_in_push) {
    SharePacketQueue queue;
    if (!queue.Open(args.at(0).c_str())) return 1;
    SharePacket* packet = NewSharePacket();
    FillPacketHeader(packet, 2, "target", "dead", 0);
    std::string payload(std::stoul(args.at(2)), 'd');
    AttachPayload(packet, payload.data(), static_cast<int>(payload.size()));
    ArmCrashPoint(static_cast<vekipc::fault::Point>(std::stoi(args.at(1))));
    queue.Lock();
    queue.Push(*packet);
    return 3;  // the point was never reached
}

struct MidPushCase {
    const char* label;
    // Payload sizes sent to ourselves while our receive pass is stalled: it takes the first and
    // blocks delivering it, the others wait in the ring. They leave the ring in the state named.
    std::vector<uint32_t> waiting;
    uint32_t deadSize;  // the dying writer's payload, chosen to take the branch of the push named
};

// The ring states, as offsets of the entry area (C = 524272): each makes the dying push take
// another branch.
const MidPushCase kMidPushCases[] = {
    {"EmptyRingAppend", {100}, 50},
    {"EntriesWaitingAppend", {100, 100, 100}, 50},
    {"EntriesWaitingGoBackToZero", {300000, 150000}, 100000},
    {"EntriesWaitingBehindTheReader", {300000, 150000, 100000}, 50},
    {"EmptyRingStartOver", {400000}, 200000},
};

void PrintTo(const MidPushCase& ring, std::ostream* out) { *out << ring.label; }

std::string Label(const SharePacket* packet) {
    if (NameOf(packet->senderName) == "dead") return "dead";
    std::string payload(static_cast<const char*>(packet->payload), packet->payloadLength);
    return payload.substr(0, payload.find('.'));
}

std::string LabelledPayload(const std::string& label, uint32_t size) {
    std::string payload(size < label.size() ? label.size() : size, '.');
    payload.replace(0, label.size(), label);
    return payload;
}

class WriterDiesInAPush : public ::testing::TestWithParam<std::tuple<MidPushCase, int>> {
protected:
    void TearDown() override {
        if (stalled_) IPCEndpoint::Instance().ChannelTableLock().Leave();
        view_.Disconnect();
        observer_.Close();
        ChannelDestroy(channel_);
        IPCCleanup();
    }
    // Holding the channel-table lock stops our receive pass at its first delivery.
    void Stall() {
        IPCEndpoint::Instance().ChannelTableLock().Enter();
        stalled_ = true;
    }
    void Resume() {
        IPCEndpoint::Instance().ChannelTableLock().Leave();
        stalled_ = false;
    }
    QueueHeader RingHeader() {
        observer_.Lock();
        QueueHeader header = *reinterpret_cast<const QueueHeader*>(view_.Data());
        observer_.Unlock();
        return header;
    }
    // Polls the ring's header until holds(header), within the bound.
    template <class Holds>
    bool AwaitRing(Holds holds) {
        for (int i = 0; i < 4000 && !holds(RingHeader()); ++i) SleepMs(5);
        return holds(RingHeader());
    }

    // A surviving writer's push into our own ring, as our writers push there: our own sends to
    // ourselves may take the fast lane, where the dying writer's push is not.
    bool PushToRing(const std::string& name, const std::string& label, uint32_t size) {
        SharePacket* packet = NewSharePacket();
        FillPacketHeader(packet, 2, name.c_str(), name.c_str(), 0);
        std::string payload = LabelledPayload(label, size);
        AttachPayload(packet, payload.data(), static_cast<int>(payload.size()));
        observer_.Lock();
        bool pushed = observer_.Push(*packet) != 0;
        // As our writers do: a header the dead writer left contradicting itself is repaired.
        if (!pushed && observer_.IsDamaged()) {
            observer_.Reset();
            pushed = observer_.Push(*packet) != 0;
        }
        observer_.Unlock();
        ReleaseSharePacket(packet);
        return pushed;
    }

    Channel* channel_ = nullptr;
    SharePacketQueue observer_;  // our own ring, as another writer holds it
    ShareMemory view_;           // and its bytes
    bool stalled_ = false;
};

// Whatever state a killed writer leaves in the middle of its push, the other writers' packets
// after it are all received; the dead writer's packet may be lost.
TEST_P(WriterDiesInAPush, NoOtherWritersPacketIsLost) {
    const MidPushCase& ring = std::get<0>(GetParam());
    int point = std::get<1>(GetParam());
    std::string name = UniqueName("midpush");
    ASSERT_TRUE(IPCStartup(name.c_str()));
    channel_ = ChannelCreate(2);
    ASSERT_NE(channel_, nullptr);
    std::string queueName = name + "_RECV_DATA_QUEUE";
    ASSERT_TRUE(observer_.Open(queueName.c_str()));
    ASSERT_TRUE(view_.Connect((queueName + "_SPQ_SHAREMEMORY").c_str()));

    Stall();
    std::vector<std::string> expected;
    for (size_t i = 0; i < ring.waiting.size(); ++i) {
        std::string label = "e" + std::to_string(i);
        ASSERT_TRUE(PushToRing(name, label, ring.waiting[i]));
        expected.push_back(label);
        // The first is taken by the receive pass, which then blocks delivering it; the others stay.
        uint32_t firstEnd = kQueueEntryHeaderSize + ring.waiting[0];
        if (i == 0) {
            ASSERT_TRUE(AwaitRing([firstEnd](const QueueHeader& h) {
                return h.entryCount == 0 && h.readOffset == firstEnd;
            })) << "the receive pass never took the first packet";
        }
    }
    auto waiting = static_cast<uint32_t>(ring.waiting.size() - 1);
    ASSERT_TRUE(AwaitRing([waiting](const QueueHeader& h) { return h.entryCount == waiting; }))
        << "the ring never held " << waiting;
    PeerProcess writer;
    ASSERT_TRUE(writer.Start("die_in_push", {queueName, std::to_string(point), std::to_string(ring.deadSize)}));
    EXPECT_EQ(writer.Wait(), kKilledExitCode);
    for (const char* label : {"s0", "s1"}) {
        EXPECT_TRUE(PushToRing(name, label, 100));
        expected.push_back(label);
    }
    // Both are in (one more is counted when the dead writer got as far as its count).
    EXPECT_TRUE(AwaitRing([waiting](const QueueHeader& h) { return h.entryCount >= waiting + 2; }));
    Resume();

    std::vector<std::string> received;
    while (received.empty() || received.back() != "s1") {
        if (ChannelWaitForEvent(channel_, 2000) != VEKIPC_EVENT_RECEIVE) break;
        while (SharePacket* packet = ChannelGetRecvPacket(channel_)) {
            std::string label = Label(packet);
            if (label != "dead") received.push_back(label);
            DestroySharePacket(packet);
        }
    }
    EXPECT_EQ(received, expected);
}

INSTANTIATE_TEST_SUITE_P(Table, WriterDiesInAPush,
                         ::testing::Combine(::testing::ValuesIn(kMidPushCases),
                                            ::testing::Range(0, static_cast<int>(vekipc::fault::kRingPointCount))),
                         [](const ::testing::TestParamInfo<std::tuple<MidPushCase, int>>& test) {
                             return std::string(std::get<0>(test.param).label) + "_Point" +
                                    std::to_string(std::get<1>(test.param));
                         });

// ---- A writer that dies in the middle of a push into the fast lane ------------------------------

// Attaches to the lane of endpoint args[0], arms crash point args[1] and pushes one packet of
// args[2] bytes from "dead": the push ends the process there.
VEKIPC_PEER_ROLE(die_in_lane) {
    FastLaneWriter lane;
    if (!lane.Attach(args.at(0))) return 1;
    SharePacket* packet = NewSharePacket();
    FillPacketHeader(packet, 2, "target", "dead", 0);
    std::string payload(std::stoul(args.at(2)), 'd');
    AttachPayload(packet, payload.data(), static_cast<int>(payload.size()));
    ArmCrashPoint(static_cast<vekipc::fault::Point>(std::stoi(args.at(1))));
    lane.Push(*packet);
    return 3;  // the point was never reached
}

struct MidLaneCase {
    const char* label;
    std::vector<uint32_t> passed;   // pushed and popped first: where the lane's cursor stands
    std::vector<uint32_t> waiting;  // pushed by a survivor before the death, still in the lane
    uint32_t deadSize;
};

const MidLaneCase kMidLaneCases[] = {
    {"EmptyLane", {}, {}, 50},
    {"EntriesWaiting", {}, {100, 4000, 100}, 50},
    // The dead entry leaves the rest of the lap empty first, and entries wait on both sides of it.
    {"AtTheLapsEnd", {500000, 500000}, {20000}, 100000},
};

void PrintTo(const MidLaneCase& lane, std::ostream* out) { *out << lane.label; }

class WriterDiesInTheLane : public ::testing::TestWithParam<std::tuple<MidLaneCase, int>> {};

std::string PushLabelled(FastLaneWriter& writer, const std::string& label, uint32_t size) {
    SharePacket* packet = NewSharePacket();
    FillPacketHeader(packet, 2, "target", "alive", 0);
    std::string payload = LabelledPayload(label, size);
    AttachPayload(packet, payload.data(), static_cast<int>(payload.size()));
    uint32_t written = writer.Push(*packet);
    ReleaseSharePacket(packet);
    return written != 0 ? label : "refused " + label;
}

// Whatever a writer killed inside its push leaves, the other writers' entries before and after it
// all come out, in order, and the lane takes pushes again: the kill left neither its lock held nor
// a reservation that holds up the rest for good.
TEST_P(WriterDiesInTheLane, NoOtherWritersPacketIsLostOrHeldUp) {
    const MidLaneCase& lane = std::get<0>(GetParam());
    int point = std::get<1>(GetParam());
    std::string name = UniqueName("midlane");
    FastLane reader;
    ASSERT_TRUE(reader.Publish(name.c_str()));
    FastLaneWriter survivor;
    ASSERT_TRUE(survivor.Attach(name));
    auto popAll = [&reader](std::vector<std::string>* labels, size_t want) {
        for (int i = 0; i < 4000 && labels->size() < want; ++i) {
            SharePacket* packet = NewSharePacketForPop(0);
            uint32_t skipped = 0;
            FastLane::Next next = reader.Pop(*packet, &skipped);
            reader.FreePopped();
            if (next == FastLane::Next::kPopped) labels->push_back(Label(packet));
            ReleaseSharePacket(packet);
            if (next == FastLane::Next::kDamaged) return;
            if (next != FastLane::Next::kPopped) SleepMs(5);
        }
    };
    std::vector<std::string> passed;
    for (size_t i = 0; i < lane.passed.size(); ++i) {
        ASSERT_EQ(PushLabelled(survivor, "p" + std::to_string(i), lane.passed[i]), "p" + std::to_string(i));
        popAll(&passed, i + 1);
    }
    ASSERT_EQ(passed.size(), lane.passed.size());
    std::vector<std::string> expected;
    for (size_t i = 0; i < lane.waiting.size(); ++i)
        expected.push_back(PushLabelled(survivor, "e" + std::to_string(i), lane.waiting[i]));
    PeerProcess writer;
    ASSERT_TRUE(writer.Start("die_in_lane", {name, std::to_string(point), std::to_string(lane.deadSize)}));
    EXPECT_EQ(writer.Wait(), kKilledExitCode);
    // The survivor waits for a lock that its holder's death left held, and takes it over.
    for (const char* label : {"s0", "s1"}) expected.push_back(PushLabelled(survivor, label, 100));
    std::vector<std::string> received;
    popAll(&received, expected.size());
    // Whatever got as far as its commit is delivered before the survivor's (it never does here).
    received.erase(std::remove(received.begin(), received.end(), "dead"), received.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(PushLabelled(survivor, "after", 100), "after");
}

INSTANTIATE_TEST_SUITE_P(Table, WriterDiesInTheLane,
                         ::testing::Combine(::testing::ValuesIn(kMidLaneCases),
                                            ::testing::Range(static_cast<int>(vekipc::fault::kRingPointCount),
                                                             static_cast<int>(vekipc::fault::kPointCount))),
                         [](const ::testing::TestParamInfo<std::tuple<MidLaneCase, int>>& test) {
                             return std::string(std::get<0>(test.param).label) + "_Point" +
                                    std::to_string(std::get<1>(test.param));
                         });

// ---- The endpoint process ----------------------------------------------------------------------

// One endpoint of the campaign. Each channel has a sender thread (talking to every other node
// in turn) and a receiver thread (checking every packet, answering requests, counting notices);
// the main thread answers the driver.
class Node {
public:
    Node(std::string self, uint32_t inc, std::vector<std::string> others, uint32_t seed)
        : self_(std::move(self)), inc_(inc), others_(std::move(others)), seed_(seed) {}

    int Run() {
        IPCCheckActive(self_.c_str());  // lets the backend make what it keeps for good
        size_t handlesBefore = OpenHandleCount();
        std::string targetsBefore = OpenHandleTargets();
        uint64_t start = NowMs();
        while (!IPCStartup(self_.c_str())) {
            // The name is free once every survivor has dropped the old incarnation's queue.
            if (NowMs() - start > kPeerTimeoutMs) {
                PeerSay("fault " + self_ + " could not start up again within the bound");
                return 1;
            }
            SleepMs(2);
        }
        PeerSay("ready " + std::to_string(NowMs() - start));
        for (unsigned short id : kChannels) channels_.push_back(ChannelCreate(id));
        for (size_t i = 0; i < channels_.size(); ++i) {
            if (channels_[i] == nullptr) return 2;
            receivers_.emplace_back([this, i] { Receive(i); });
        }
        for (size_t i = 0; i < channels_.size(); ++i) senders_.emplace_back([this, i] { Send(i); });

        std::string line;
        for (;;) {
            if (PeerHear(&line, 20)) {
                std::vector<std::string> words = Split(line, ' ');
                if (words.empty()) continue;
                if (words[0] == "quit") break;
                Answer(words);
            }
            SayFaults();
        }
        StopSending();
        for (Channel* channel : channels_) ChannelClose(channel);
        for (std::thread& receiver : receivers_) receiver.join();
        for (Channel* channel : channels_) ChannelDestroy(channel);
        if (!IPCCleanup()) Fault("the clean-up failed");
        size_t handlesAfter = OpenHandleCount();
        if (handlesAfter != handlesBefore) {
            // A leak stays; a count caught in passing does not. Look twice, and name what is held.
            std::string targetsAfter = OpenHandleTargets();
            SleepMs(200);
            size_t handlesLater = OpenHandleCount();
            if (handlesLater != handlesBefore)
                Fault("holds " + std::to_string(handlesAfter) + " handles after the clean-up and " +
                      std::to_string(handlesLater) + " 200 ms later, " + std::to_string(handlesBefore) +
                      " before the start-up, with " + std::to_string(ThreadCount()) + " threads; before: " +
                      targetsBefore + "; after: " + targetsAfter + "; later: " + OpenHandleTargets());
        }
        SayFaults();
        PeerSay("bye");
        return 0;
    }

private:
    // Receiver-side state of the packets from one peer on one channel.
    struct Inbound {
        bool seen = false;  // a packet of incarnation inc arrived
        uint32_t inc = 0;
        uint32_t next = 0;      // seq expected next from that incarnation
        bool noticed = false;   // a notice arrived since incarnation inc was first seen
        uint32_t requests = 0;  // rseq after the last plain request of that incarnation; 0 for none
    };
    // Requester-side state of the responses from one peer on one channel.
    struct Responses {
        bool seen = false;
        uint32_t inc = 0;
        uint32_t next = 0;
    };
    // Sender-side numbers towards one target on one channel; touched by that channel's sender
    // thread, read by the report after the senders have ended.
    struct Outbound {
        uint32_t seq = 0;
        uint32_t rseq = 0;
        uint32_t syncs = 0;
    };
    using Key = std::pair<std::string, unsigned short>;

    void Fault(const std::string& what) {
        std::lock_guard<std::mutex> hold(lock_);
        FaultHeld(what);
    }

    // For a caller that holds lock_ already: the lock is no recursive one.
    void FaultHeld(const std::string& what) {
        if (faults_.size() < 50) faults_.push_back(self_ + "#" + std::to_string(inc_) + ": " + what);
    }

    void SayFaults() {
        std::vector<std::string> faults;
        {
            std::lock_guard<std::mutex> hold(lock_);
            faults.swap(faults_);
        }
        for (const std::string& fault : faults) PeerSay("fault " + fault);
    }

    void Answer(const std::vector<std::string>& words) {
        const std::string& command = words[0];
        if ((command == "noticed?" || command == "seen?") && words.size() == 3) {
            bool all = true;
            auto inc = static_cast<uint32_t>(std::stoul(words[2]));
            std::lock_guard<std::mutex> hold(lock_);
            for (unsigned short id : kChannels) {
                const Inbound& in = inbound_[{words[1], id}];
                all = all && in.seen && in.inc == inc && (command == "seen?" || in.noticed);
            }
            PeerSay(command.substr(0, command.size() - 1) + " " + words[1] + " " + words[2] + (all ? " 1" : " 0"));
        } else if (command == "arm" && words.size() == 2) {
            // No answer: the send thread may end the process before one could be written.
            ArmCrashPoint(static_cast<vekipc::fault::Point>(std::stoi(words[1])));
        } else if (command == "stop") {
            StopSending();
            PeerSay("stopped");
        } else if (command == "report") {
            Report();
        } else if (command == "checked") {
            std::lock_guard<std::mutex> hold(lock_);
            PeerSay("checked " + std::to_string(checked_) + " " + std::to_string(notices_));
        } else {
            PeerSay("fault " + self_ + " got an unknown command " + command);
        }
    }

    void StopSending() {
        stop_.store(true);
        for (std::thread& sender : senders_) sender.join();
        senders_.clear();
    }

    void Report() {
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [key, out] : outbound_)
            PeerSay("out " + key.first + " " + std::to_string(key.second) + " " + std::to_string(out.seq) + " " +
                    std::to_string(out.rseq));
        for (const auto& [key, in] : inbound_)
            if (in.seen)
                PeerSay("in " + key.first + " " + std::to_string(key.second) + " " + std::to_string(in.inc) + " " +
                        std::to_string(in.next) + " " + std::to_string(in.requests));
        for (const auto& [key, responses] : responses_)
            if (responses.seen)
                PeerSay("resp " + key.first + " " + std::to_string(key.second) + " " + std::to_string(responses.inc) +
                        " " + std::to_string(responses.next));
        PeerSay("stats " + std::to_string(checked_) + " " + std::to_string(notices_) + " " + std::to_string(late_) +
                " " + std::to_string(timeouts_.load()));
        PeerSay("end");
    }

    // -- Sending --

    void Send(size_t index) {
        Channel* channel = channels_[index];
        unsigned short id = kChannels[index];
        std::mt19937 random(seed_ * 131 + static_cast<uint32_t>(index));
        std::map<std::string, Outbound> outbound;
        std::vector<std::string> targets = others_;
        while (!stop_.load()) {
            std::shuffle(targets.begin(), targets.end(), random);
            for (const std::string& target : targets) {
                Outbound& out = outbound[target];
                uint32_t roll = random() % 100;
                // Mostly small; now and then a few kilobytes, rarely a large one that fills a
                // good part of a ring and makes senders hold packets.
                uint32_t sizeRoll = random() % 1000;
                uint32_t body = sizeRoll < 900   ? random() % 200
                                : sizeRoll < 995 ? random() % 8192
                                                 : 65536 + random() % 131072;
                Head head{};
                head.senderInc = inc_;
                head.seq = out.seq;
                head.bodyLength = body;
                if (roll < 85) {
                    head.kind = kSend;
                    std::string payload = MakePayload(head);
                    // A send refused while the target's bound is reached is made again, as a host would;
                    // one to a target found not running (killed, not yet restarted) is lost as
                    // one accepted for it would be.
                    if (SendWhenThereIsRoom(channel, target, payload.data(), static_cast<int>(payload.size())) <= 0 &&
                        !SendWasRefusedAsNotRunning())
                        Fault("a plain send was refused");
                    ++out.seq;
                } else if (roll < 97) {
                    head.kind = kRequest;
                    head.rseq = out.rseq;
                    std::string payload = MakePayload(head);
                    if (WhenThereIsRoom([&] {
                            return ChannelSendRequest(channel, target.c_str(), payload.data(),
                                                      static_cast<int>(payload.size()));
                        }) <= 0 &&
                        !SendWasRefusedAsNotRunning())
                        Fault("a request was refused");
                    ++out.seq;
                    ++out.rseq;
                } else {
                    head.kind = kSyncRequest;
                    head.rseq = out.syncs;
                    head.bodyLength %= 512;
                    std::string payload = MakePayload(head);
                    SharePacket* response = nullptr;
                    int sequence = WhenThereIsRoom([&] {
                        return ChannelSendRequestSync(channel, target.c_str(), payload.data(),
                                                      static_cast<int>(payload.size()), &response, 300, nullptr,
                                                      nullptr);
                    });
                    if (sequence == 0 && !SendWasRefusedAsNotRunning()) Fault("a synchronous request was refused");
                    if (sequence < 0) ++timeouts_;
                    if (sequence > 0) CheckSyncResponse(target, id, head, sequence, response);
                    ++out.seq;
                    ++out.syncs;
                }
                if (stop_.load()) break;
            }
            // One round to every target per millisecond or so, now and then a burst without a pause;
            // while rings are full, slower, so that a machine short of CPUs is not buried.
            if (random() % 50 != 0) SleepMs(1);
            if (IPCEndpoint::Instance().HasBacklog()) SleepMs(5);
        }
        std::lock_guard<std::mutex> hold(lock_);
        for (const auto& [target, out] : outbound) outbound_[{target, id}] = out;
    }

    void CheckSyncResponse(const std::string& target, unsigned short id, const Head& request, int sequence,
                           SharePacket* response) {
        Head head{};
        if (response == nullptr || !ReadPayload(response, &head)) {
            Fault("a synchronous request got no or a damaged response");
        } else if (static_cast<int>(response->sequence) != sequence) {
            // The 16-bit match rule can hand a call another response whose low bits are equal;
            // that one is then checked like any received packet.
            if ((response->sequence & 0xFFFF) != (static_cast<uint32_t>(sequence) & 0xFFFF))
                Fault("a synchronous request got a response for another sequence");
            else
                Check(id, response, head);
        } else if (head.kind != kSyncResponse || head.seq != request.seq || head.rseq != request.rseq ||
                   head.requesterInc != inc_ || NameOf(response->senderName) != target) {
            Fault("a synchronous request got another request's response");
        } else {
            std::lock_guard<std::mutex> hold(lock_);
            ++checked_;
        }
        if (response != nullptr) DestroySharePacket(response);
    }

    // -- Receiving --

    void Receive(size_t index) {
        Channel* channel = channels_[index];
        unsigned short id = kChannels[index];
        for (;;) {
            int event = ChannelWaitForEvent(channel, 200);
            if (event == VEKIPC_EVENT_CLOSED) return;
            if (event == VEKIPC_EVENT_FAILURE) {
                Fault("waiting for an event failed");
                return;
            }
            while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
                Head head{};
                if (!ReadPayload(packet, &head)) {
                    Fault("a damaged packet arrived on channel " + std::to_string(id));
                } else {
                    if (head.kind == kRequest || head.kind == kSyncRequest) Respond(channel, packet, head);
                    Check(id, packet, head);
                }
                DestroySharePacket(packet);
            }
            TakeNotices(channel, id, "");
        }
    }

    // Takes every notice waiting on the channel. Notices for stalePeer are from before its
    // current incarnation first reached the channel, and do not count.
    void TakeNotices(Channel* channel, unsigned short id, const std::string& stalePeer) {
        DisconnectNotice notice{};
        while (ChannelGetDisconnect(channel, &notice)) {
            std::string peer = NameOf(notice.peerName);
            if (notice.channelId != id)
                Fault("a notice for channel " + std::to_string(notice.channelId) + " came to " + std::to_string(id));
            if (std::find(others_.begin(), others_.end(), peer) == others_.end())
                Fault("a notice for unknown peer " + peer);
            std::lock_guard<std::mutex> hold(lock_);
            ++notices_;
            if (peer != stalePeer) inbound_[{peer, id}].noticed = true;
        }
    }

    void Respond(Channel* channel, const SharePacket* request, const Head& head) {
        Head answer{};
        answer.senderInc = inc_;
        answer.kind = head.kind == kRequest ? kResponse : kSyncResponse;
        answer.seq = head.seq;
        answer.rseq = head.rseq;
        answer.requesterInc = head.senderInc;
        answer.bodyLength = head.bodyLength % 64;
        std::string payload = MakePayload(answer);
        if (ChannelSendResponse(channel, NameOf(request->senderName).c_str(), payload.data(),
                                static_cast<int>(payload.size()), static_cast<int>(request->sequence)) <= 0 &&
            !SendWasRefusedAsNotRunning())
            Fault("a response was refused");
    }

    void Check(unsigned short id, const SharePacket* packet, const Head& head) {
        std::string sender = NameOf(packet->senderName);
        if (packet->channelId != id)
            Fault("a packet of channel " + std::to_string(packet->channelId) + " came to " + std::to_string(id));
        if (NameOf(packet->targetName) != self_) Fault("a packet for " + NameOf(packet->targetName) + " came here");
        if (std::find(others_.begin(), others_.end(), sender) == others_.end()) {
            Fault("a packet from unknown sender " + sender);
            return;
        }
        std::unique_lock<std::mutex> hold(lock_);
        ++checked_;
        if (head.kind == kSyncResponse) {
            ++late_;  // its call gave up before it came
            return;
        }
        if (head.kind == kResponse) {
            if (head.requesterInc != inc_) return;  // answers a request of an earlier incarnation of ours
            Responses& responses = responses_[{sender, id}];
            if (!responses.seen || responses.inc != head.senderInc) {
                responses = Responses{true, head.senderInc, head.rseq + 1};
                return;
            }
            if (head.rseq != responses.next)
                FaultHeld("responses from " + sender + " on channel " + std::to_string(id) + ": got " +
                          std::to_string(head.rseq) + " for " + std::to_string(responses.next));
            responses.next = head.rseq + 1;
            return;
        }
        Inbound& in = inbound_[{sender, id}];
        if (!in.seen || in.inc != head.senderInc) {
            if (in.seen && head.senderInc < in.inc) {
                FaultHeld("a packet of " + sender + "#" + std::to_string(head.senderInc) + " after one of #" +
                          std::to_string(in.inc));
                return;
            }
            // The first packet of a new incarnation: every notice already waiting on this channel
            // was posted while that name was dead, before this incarnation lived.
            hold.unlock();
            TakeNotices(channels_[IndexOf(id)], id, sender);
            hold.lock();
            inbound_[{sender, id}] =
                Inbound{true, head.senderInc, head.seq + 1, false, head.kind == kRequest ? head.rseq + 1 : 0};
            return;
        }
        if (head.kind == kRequest) in.requests = head.rseq + 1;
        if (head.seq != in.next)
            FaultHeld("from " + sender + "#" + std::to_string(in.inc) + " on channel " + std::to_string(id) + ": got " +
                      std::to_string(head.seq) + " for " + std::to_string(in.next) +
                      (head.seq < in.next ? " (duplicated or reordered)" : " (lost)"));
        in.next = head.seq + 1;
    }

    static size_t IndexOf(unsigned short id) {
        for (size_t i = 0; i < std::size(kChannels); ++i)
            if (kChannels[i] == id) return i;
        return 0;
    }

    const std::string self_;
    const uint32_t inc_;
    const std::vector<std::string> others_;
    const uint32_t seed_;
    std::vector<Channel*> channels_;
    std::vector<std::thread> senders_;
    std::vector<std::thread> receivers_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> timeouts_{0};

    std::mutex lock_;  // guards everything below
    std::vector<std::string> faults_;
    std::map<Key, Inbound> inbound_;
    std::map<Key, Responses> responses_;
    std::map<Key, Outbound> outbound_;
    uint64_t checked_ = 0;
    uint64_t notices_ = 0;
    uint64_t late_ = 0;
};

// args: own name, incarnation, seed, the other names joined by ','.
VEKIPC_PEER_ROLE(chaos_node) {
    Node node(args.at(0), static_cast<uint32_t>(std::stoul(args.at(1))), Split(args.at(3), ','),
              static_cast<uint32_t>(std::stoul(args.at(2))));
    return node.Run();
}

// ---- The driver --------------------------------------------------------------------------------

struct NodeSlot {
    std::string name;
    uint32_t inc = 0;
    PeerProcess process;
    bool alive = false;
};

struct Figures {
    uint32_t kills = 0;
    uint32_t killedFromOutside = 0;
    uint32_t killedMidPush = 0;
    uint32_t restarts = 0;
    uint64_t checked = 0;
    uint64_t notices = 0;
    uint64_t noticedChannels = 0;  // survivor channels that showed the notice for a kill
    uint64_t late = 0;
    uint64_t timeouts = 0;
    uint64_t slowestNoticeMs = 0;
    uint64_t slowestUsableMs = 0;
    uint64_t slowestStartupMs = 0;  // a node's start-up under its dead name, tries included
};

class Campaign {
public:
    Campaign(uint32_t nodes, uint32_t seed) : random_(seed) {
        for (uint32_t i = 0; i < nodes; ++i) {
            slots_.emplace_back(new NodeSlot);
            slots_.back()->name = UniqueName("chaos" + std::to_string(i));
        }
    }

    const std::vector<std::string>& Faults() const { return faults_; }
    const Figures& Measured() const { return figures_; }

    void Run(uint64_t seconds) {
        for (auto& slot : slots_) Start(*slot);
        for (auto& slot : slots_) AwaitUsable(*slot, NowMs());
        uint64_t end = NowMs() + seconds * 1000;
        while (NowMs() < end && faults_.size() < 20) {
            SleepMs(100 + random_() % 600);
            KillRound();
        }
        Finish();
    }

private:
    // Reads the slot's lines until one begins with prefix; fault lines on the way are kept.
    bool Expect(NodeSlot& slot, const std::string& prefix, std::string* line, uint32_t timeoutMs = kPeerTimeoutMs) {
        uint64_t deadline = NowMs() + timeoutMs;
        for (;;) {
            uint64_t now = NowMs();
            if (now >= deadline || !slot.process.ReadLine(line, static_cast<uint32_t>(deadline - now))) {
                faults_.push_back(slot.name + "#" + std::to_string(slot.inc) + " died or hung waiting for '" + prefix +
                                  "'");
                return false;
            }
            if (line->rfind("fault ", 0) == 0) {
                faults_.push_back(line->substr(6));
            } else if (line->rfind(prefix, 0) == 0) {
                return true;
            }
        }
    }

    bool Ask(NodeSlot& slot, const std::string& command, const std::string& prefix, std::string* line) {
        if (!slot.process.WriteLine(command)) {
            faults_.push_back(slot.name + " does not take commands");
            return false;
        }
        return Expect(slot, prefix, line);
    }

    std::string OthersOf(const NodeSlot& slot) const {
        std::string others;
        for (const auto& other : slots_)
            if (other.get() != &slot) others += other->name + ",";
        return others;
    }

    void Start(NodeSlot& slot) {
        ++slot.inc;
        slot.alive = slot.process.Start(
            "chaos_node", {slot.name, std::to_string(slot.inc), std::to_string(random_()), OthersOf(slot)});
        std::string line;
        if (!slot.alive || !Expect(slot, "ready", &line)) {
            slot.alive = false;
            return;
        }
        figures_.slowestStartupMs = std::max<uint64_t>(figures_.slowestStartupMs, std::stoull(line.substr(6)));
    }

    // Polls until query holds in every node it is asked of; returns in how many it came to hold.
    size_t AwaitAll(const std::vector<NodeSlot*>& asked, const std::string& query, const std::string& what) {
        uint64_t start = NowMs();
        std::vector<NodeSlot*> waiting = asked;
        while (!waiting.empty()) {
            std::vector<NodeSlot*> still;
            for (NodeSlot* slot : waiting) {
                std::string line;
                if (!Ask(*slot, query, query.substr(0, query.find('?')), &line)) continue;
                if (line.back() != '1') still.push_back(slot);
            }
            waiting.swap(still);
            if (waiting.empty()) break;
            if (NowMs() - start > kPeerTimeoutMs) {
                for (NodeSlot* slot : waiting) faults_.push_back(slot->name + " never " + what);
                break;
            }
            SleepMs(10);
        }
        return asked.size() - waiting.size();
    }

    std::vector<NodeSlot*> AliveExcept(const std::vector<NodeSlot*>& excluded) {
        std::vector<NodeSlot*> alive;
        for (auto& slot : slots_)
            if (slot->alive && std::find(excluded.begin(), excluded.end(), slot.get()) == excluded.end())
                alive.push_back(slot.get());
        return alive;
    }

    // A name is usable when every other node has had packets from its new incarnation on every
    // channel, and it from theirs.
    void AwaitUsable(NodeSlot& slot, uint64_t since) {
        std::vector<NodeSlot*> others = AliveExcept({&slot});
        AwaitAll(others, "seen? " + slot.name + " " + std::to_string(slot.inc), "heard from " + slot.name);
        for (NodeSlot* other : others)
            AwaitAll({&slot}, "seen? " + other->name + " " + std::to_string(other->inc), "heard from " + other->name);
        figures_.slowestUsableMs = std::max(figures_.slowestUsableMs, NowMs() - since);
    }

    void KillRound() {
        std::vector<NodeSlot*> victims;
        size_t count = random_() % 4 == 0 ? 2 : 1;
        std::vector<NodeSlot*> pool = AliveExcept({});
        std::shuffle(pool.begin(), pool.end(), random_);
        for (size_t i = 0; i < count && i < pool.size(); ++i) victims.push_back(pool[i]);
        for (NodeSlot* victim : victims) Kill(*victim);
        uint64_t killed = NowMs();
        std::vector<NodeSlot*> survivors = AliveExcept(victims);
        for (NodeSlot* victim : victims)
            figures_.noticedChannels +=
                std::size(kChannels) * AwaitAll(survivors,
                                                "noticed? " + victim->name + " " + std::to_string(victim->inc),
                                                "got a notice on every channel for " + victim->name);
        figures_.slowestNoticeMs = std::max(figures_.slowestNoticeMs, NowMs() - killed);
        for (NodeSlot* victim : victims) {
            uint64_t restart = NowMs();
            Start(*victim);
            ++figures_.restarts;
            if (victim->alive) AwaitUsable(*victim, restart);
        }
    }

    void Kill(NodeSlot& victim) {
        ++figures_.kills;
        // What it checked up to now; the last moments before its death go uncounted.
        std::string checked;
        if (Ask(victim, "checked", "checked", &checked)) {
            std::vector<std::string> counts = Split(checked, ' ');
            figures_.checked += std::stoull(counts.at(1));
            figures_.notices += std::stoull(counts.at(2));
        }
        if (random_() % 2 == 0) {
            // From inside a push: the next push ends it holding the target's queue mutex or the
            // lane's reserve lock, or with its entry half made.
            uint32_t point = PushPointOfThisBuild(random_());
            if (victim.process.WriteLine("arm " + std::to_string(point))) {
                int code = victim.process.Wait(kPeerTimeoutMs);
                if (code == kKilledExitCode) {
                    ++figures_.killedMidPush;
                    victim.alive = false;
                    return;
                }
                faults_.push_back(victim.name + " armed to die in a push ended with " + std::to_string(code));
            }
        } else {
            SleepMs(random_() % 20);
        }
        ++figures_.killedFromOutside;
        victim.process.Kill();
        victim.alive = false;
    }

    struct Report {
        std::map<std::pair<std::string, std::string>, std::pair<uint32_t, uint32_t>>
            out;  // (target, channel) -> seq, rseq
        std::map<std::pair<std::string, std::string>, std::pair<uint32_t, uint32_t>>
            in;                                                            // (sender, channel) -> inc, next
        std::map<std::pair<std::string, std::string>, uint32_t> requests;  // (sender, channel) -> rseq after the last
        std::map<std::pair<std::string, std::string>, std::pair<uint32_t, uint32_t>>
            resp;  // (peer, channel) -> inc, next
        uint64_t checked = 0, notices = 0, late = 0, timeouts = 0;
    };

    bool TakeReport(NodeSlot& slot, Report* report) {
        *report = Report{};
        if (!slot.process.WriteLine("report")) return false;
        std::string line;
        for (;;) {
            if (!Expect(slot, "", &line)) return false;
            std::vector<std::string> w = Split(line, ' ');
            if (w.empty()) continue;
            if (w[0] == "end") return true;
            if (w[0] == "stats" && w.size() == 5) {
                report->checked = std::stoull(w[1]);
                report->notices = std::stoull(w[2]);
                report->late = std::stoull(w[3]);
                report->timeouts = std::stoull(w[4]);
                continue;
            }
            if (w[0] == "in" && w.size() == 6) report->requests[{w[1], w[2]}] = static_cast<uint32_t>(std::stoul(w[5]));
            if (w.size() < 5) continue;
            auto& table = w[0] == "out" ? report->out : w[0] == "in" ? report->in : report->resp;
            table[{w[1], w[2]}] = {static_cast<uint32_t>(std::stoul(w[3])), static_cast<uint32_t>(std::stoul(w[4]))};
        }
    }

    // Every packet a survivor sent to a survivor's current incarnation arrived, up to the last;
    // every plain request of it was answered. Empty when so, else what is missing.
    std::vector<std::string> Shortfalls(const std::map<NodeSlot*, Report>& reports) {
        std::vector<std::string> missing;
        for (const auto& [sender, sent] : reports) {
            for (const auto& [target, received] : reports) {
                if (sender == target) continue;
                for (unsigned short id : kChannels) {
                    std::string channel = std::to_string(id);
                    auto out = sent.out.find({target->name, channel});
                    if (out == sent.out.end()) continue;
                    auto in = received.in.find({sender->name, channel});
                    bool current = in != received.in.end() && in->second.first == sender->inc;
                    if (!current || in->second.second != out->second.first)
                        missing.push_back(target->name + " has " +
                                          (current ? std::to_string(in->second.second) : "none") + " of the " +
                                          std::to_string(out->second.first) + " packets from " + sender->name +
                                          " on channel " + channel);
                    // Each plain request that reached the target's current incarnation was answered,
                    // up to the last; those sent to an earlier one died with it.
                    auto requests = received.requests.find({sender->name, channel});
                    if (!current || requests == received.requests.end() || requests->second == 0) continue;
                    auto resp = sent.resp.find({target->name, channel});
                    bool answered = resp != sent.resp.end() && resp->second.first == target->inc;
                    if (!answered || resp->second.second != requests->second)
                        missing.push_back(
                            sender->name + " has " +
                            (answered ? "up to " + std::to_string(resp->second.second) : std::string("no")) +
                            " responses from " + target->name + "#" + std::to_string(target->inc) + " on channel " +
                            channel + ", which took requests up to " + std::to_string(requests->second));
                }
            }
        }
        return missing;
    }

    void Finish() {
        std::string line;
        std::vector<NodeSlot*> alive = AliveExcept({});
        for (NodeSlot* slot : alive) Ask(*slot, "stop", "stopped", &line);
        // What is still in rings and backlogs arrives within the bound, or it was lost.
        std::map<NodeSlot*, Report> reports;
        std::vector<std::string> missing;
        uint64_t start = NowMs();
        for (;;) {
            reports.clear();
            for (NodeSlot* slot : alive)
                if (!TakeReport(*slot, &reports[slot])) return;
            missing = Shortfalls(reports);
            if (missing.empty() || NowMs() - start > kPeerTimeoutMs) break;
            SleepMs(200);
        }
        faults_.insert(faults_.end(), missing.begin(), missing.end());
        for (auto& [slot, report] : reports) {
            figures_.checked += report.checked;
            figures_.notices += report.notices;
            figures_.late += report.late;
            figures_.timeouts += report.timeouts;
        }
        for (NodeSlot* slot : alive) {
            if (!slot->process.WriteLine("quit") || !Expect(*slot, "bye", &line)) continue;
            int code = slot->process.Wait();
            if (code != 0) faults_.push_back(slot->name + " ended with " + std::to_string(code));
        }
    }

    std::mt19937 random_;
    std::vector<std::unique_ptr<NodeSlot>> slots_;
    std::vector<std::string> faults_;
    Figures figures_;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(Chaos, KilledPeersAreNoticedRestartedAndCostSurvivorsNothing) {
    uint64_t seconds = EnvNumber("VEKIPC_CHAOS_SECONDS", 30);
    auto seed = static_cast<uint32_t>(EnvNumber("VEKIPC_CHAOS_SEED", static_cast<uint64_t>(NowMs())));
    Campaign campaign(5, seed);
    campaign.Run(seconds);
    const Figures& figures = campaign.Measured();
    std::printf(
        "chaos summary: seed %u, %llu s of kills, %u kills survived (%u from outside, %u inside a push holding a "
        "queue mutex or in the fast lane), %u restarts, %llu packets checked, %llu notices taken (%llu survivor "
        "channels shown theirs), "
        "%llu late and %llu timed-out synchronous responses, slowest notice %llu ms, slowest restart to usable %llu "
        "ms, "
        "slowest start-up %llu ms, %zu faults found\n",
        seed, static_cast<unsigned long long>(seconds), figures.kills, figures.killedFromOutside, figures.killedMidPush,
        figures.restarts, static_cast<unsigned long long>(figures.checked),
        static_cast<unsigned long long>(figures.notices), static_cast<unsigned long long>(figures.noticedChannels),
        static_cast<unsigned long long>(figures.late), static_cast<unsigned long long>(figures.timeouts),
        static_cast<unsigned long long>(figures.slowestNoticeMs),
        static_cast<unsigned long long>(figures.slowestUsableMs),
        static_cast<unsigned long long>(figures.slowestStartupMs), campaign.Faults().size());
    for (const std::string& fault : campaign.Faults()) std::printf("chaos fault: %s\n", fault.c_str());
    std::fflush(stdout);
    EXPECT_TRUE(campaign.Faults().empty());
    EXPECT_GT(figures.kills, 0u);
    EXPECT_GT(figures.checked, 0u);
}

}  // namespace
