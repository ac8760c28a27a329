// Routing end to end between real processes: sends, requests and responses, synchronous
// requests, disconnect notices, sequence numbers, payload sizes, floods with a stalled or paused
// receiver, and a ring that another process scribbled over.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include "chaos/process_figures.h"
#include "endpoint_helpers.h"
#include "routing/absent_targets.h"
#include "routing/held_bytes.h"
#include "routing/peer_table.h"
#include "transport/share_memory.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.hpp"

using namespace vekipc::test;

namespace {

void WaitForQuit() {
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
    }
}

std::string SenderOf(const SharePacket* packet) {
    char sender[VEKIPC_MAX_NAME + 1] = {};
    std::memcpy(sender, packet->senderName, VEKIPC_MAX_NAME);
    return sender;
}

// Payload of packet number index from sender senderIndex: an 8-byte header, then a pattern.
std::string NumberedPayload(uint32_t senderIndex, uint32_t index, size_t size) {
    std::string payload(size < 8 ? 8 : size, '\0');
    std::memcpy(&payload[0], &senderIndex, 4);
    std::memcpy(&payload[4], &index, 4);
    for (size_t i = 8; i < payload.size(); ++i) payload[i] = static_cast<char>((index + i) & 0xFF);
    return payload;
}

bool ReadNumbered(const SharePacket* packet, uint32_t* senderIndex, uint32_t* index) {
    if (packet->payload == nullptr || packet->payloadLength < 8) return false;
    const auto* bytes = static_cast<const unsigned char*>(packet->payload);
    std::memcpy(senderIndex, bytes, 4);
    std::memcpy(index, bytes + 4, 4);
    // The pattern's last byte shows that the whole packet came through.
    size_t last = packet->payloadLength - 1;
    return last < 8 || bytes[last] == static_cast<unsigned char>((*index + last) & 0xFF);
}

// Receives until every sender has delivered count numbered packets, checking that each
// sender's packets come exactly once and in order. pauseAfter packets in, it stops taking
// packets for pauseMs. Returns an empty string on success, else what went wrong.
std::string ReceiveNumbered(Channel* channel, uint32_t senders, uint32_t count, uint32_t pauseAfter = 0,
                            uint32_t pauseMs = 0) {
    std::vector<uint32_t> next(senders, 0);
    uint64_t total = 0;
    uint64_t expected = uint64_t{senders} * count;
    bool paused = pauseAfter == 0;
    while (total < expected) {
        int event = ChannelWaitForEvent(channel, kPeerTimeoutMs);
        if (event == VEKIPC_EVENT_DISCONNECT) continue;
        if (event != VEKIPC_EVENT_RECEIVE)
            return "wait gave " + std::to_string(event) + " after " + std::to_string(total);
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            uint32_t sender = 0, index = 0;
            bool intact = ReadNumbered(packet, &sender, &index);
            DestroySharePacket(packet);
            if (!intact || sender >= senders) return "damaged packet after " + std::to_string(total);
            if (index != next[sender])
                return "sender " + std::to_string(sender) + " gave " + std::to_string(index) + " for " +
                       std::to_string(next[sender]);
            ++next[sender];
            ++total;
            if (!paused && total >= pauseAfter) {
                paused = true;
                SleepMs(pauseMs);
            }
        }
    }
    return "";
}

// Sends count numbered packets of size bytes from channel, waiting for room while the target's
// bound is reached; false at the first send refused otherwise.
bool SendNumbered(Channel* channel, const std::string& target, uint32_t senderIndex, uint32_t count, size_t size,
                  uint32_t first = 0) {
    for (uint32_t i = first; i < first + count; ++i) {
        std::string payload = NumberedPayload(senderIndex, i, size);
        if (SendWhenThereIsRoom(channel, target, payload.data(), static_cast<int>(payload.size())) <= 0) return false;
    }
    return true;
}

// Sends numbered packets of size bytes from index first on until one of them went into the
// target's ring from this thread itself, not through the send thread; how many were sent, 0 when
// none went that way in time. The first packet to a target opens its queue in the send thread.
uint32_t SendUntilOneGoesDirectly(Channel* channel, const std::string& target, uint32_t senderIndex, size_t size,
                                  uint32_t first = 0) {
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    for (uint32_t sent = 0; sent < kPeerTimeoutMs / 5;) {
        uint32_t before = endpoint.DirectPushCount();
        std::string payload = NumberedPayload(senderIndex, first + sent, size);
        if (SendWhenThereIsRoom(channel, target, payload.data(), static_cast<int>(payload.size())) <= 0) return 0;
        ++sent;
        if (endpoint.DirectPushCount() != before) return sent;
        SleepMs(5);
    }
    return 0;
}

// Sends numbered packets of size bytes from channel, at most most of them, until one is
// refused; the number accepted. *lastSequence gets the last accepted one's number.
uint32_t SendNumberedUntilRefused(Channel* channel, const std::string& target, uint32_t most, size_t size,
                                  int* lastSequence = nullptr) {
    uint32_t accepted = 0;
    for (; accepted < most; ++accepted) {
        std::string payload = NumberedPayload(0, accepted, size);
        int sequence = ChannelSend(channel, target.c_str(), payload.data(), static_cast<int>(payload.size()));
        if (sequence == 0) break;
        if (lastSequence != nullptr) *lastSequence = sequence;
    }
    return accepted;
}

// The end of a peer role: waits for "quit" (so that nothing it sent is given up by its own
// stop), then destroys its channel and cleans up.
int FinishPeer(Channel* channel) {
    WaitForQuit();
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 5;
}

// ---- Peer roles ------------------------------------------------------------------------------

// Serves one channel: answers requests ("re:" + payload), echoes plain sends back to their
// sender, and on "quit" closes. Modes: "answer"; "reverse2" holds two requests and answers the
// second first; "delay" answers each request after 300 ms; "silent" never answers and says
// "asked" for each request. A fourth argument "A-B" opens channels A to B besides, never read.
VEKIPC_PEER_ROLE(responder) {
    const std::string& name = args.at(0);
    auto channelId = static_cast<unsigned short>(std::stoi(args.at(1)));
    const std::string& mode = args.at(2);
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(channelId);
    if (channel == nullptr) return 2;
    std::vector<Channel*> unread;
    if (args.size() > 3) {
        size_t dash = args[3].find('-');
        for (int id = std::stoi(args[3]); id <= std::stoi(args[3].substr(dash + 1)); ++id)
            unread.push_back(ChannelCreate(static_cast<unsigned short>(id)));
    }
    std::thread quitter([channel] {
        WaitForQuit();
        ChannelClose(channel);
    });
    PeerSay("ready");
    std::vector<SharePacket*> held;
    auto answer = [channel](SharePacket* request) {
        std::string reply = "re:" + PayloadOf(request);
        ChannelSendResponse(channel, SenderOf(request).c_str(), reply.data(), static_cast<int>(reply.size()),
                            static_cast<int>(request->sequence));
        DestroySharePacket(request);
    };
    while (ChannelWaitForEvent(channel, VEKIPC_INFINITE) != VEKIPC_EVENT_CLOSED) {
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            if (packet->type == VEKIPC_SEND) {
                ChannelSend(channel, SenderOf(packet).c_str(), packet->payload,
                            static_cast<int>(packet->payloadLength));
                DestroySharePacket(packet);
            } else if (packet->type != VEKIPC_REQUEST) {
                DestroySharePacket(packet);
            } else if (mode == "silent") {
                PeerSay("asked");
                DestroySharePacket(packet);
            } else if (mode == "reverse2") {
                held.push_back(packet);
                if (held.size() == 2) {
                    answer(held[1]);
                    answer(held[0]);
                    held.clear();
                }
            } else {
                if (mode == "delay") SleepMs(300);
                answer(packet);
            }
        }
    }
    for (SharePacket* packet : held) DestroySharePacket(packet);
    quitter.join();
    ChannelDestroy(channel);
    for (Channel* quiet : unread) ChannelDestroy(quiet);
    return IPCCleanup() ? 0 : 3;
}

// Sends count numbered packets of size bytes to a target on "go", then waits for "quit" so
// that nothing it sent is given up by its own stop.
VEKIPC_PEER_ROLE(flooder) {
    const std::string& name = args.at(0);
    const std::string& target = args.at(1);
    auto channelId = static_cast<unsigned short>(std::stoi(args.at(2)));
    auto senderIndex = static_cast<uint32_t>(std::stoul(args.at(3)));
    auto count = static_cast<uint32_t>(std::stoul(args.at(4)));
    auto size = static_cast<size_t>(std::stoul(args.at(5)));
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(channelId);
    if (channel == nullptr) return 2;
    PeerSay("ready");
    std::string line;
    if (!PeerHear(&line) || line != "go") return 3;
    if (!SendNumbered(channel, target, senderIndex, count, size)) return 4;
    PeerSay("sent");
    return FinishPeer(channel);
}

// Floods a target while it receives the same flood from it: sends and receives at once.
VEKIPC_PEER_ROLE(mutual_flooder) {
    const std::string& name = args.at(0);
    const std::string& target = args.at(1);
    auto count = static_cast<uint32_t>(std::stoul(args.at(2)));
    auto size = static_cast<size_t>(std::stoul(args.at(3)));
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(4);
    PeerSay("ready");
    std::string line;
    if (!PeerHear(&line) || line != "go") return 3;
    std::thread sender([&] { SendNumbered(channel, target, 0, count, size); });
    std::string problem = ReceiveNumbered(channel, 1, count);
    sender.join();
    PeerSay(problem.empty() ? "received all" : problem);
    return FinishPeer(channel);
}

// An endpoint whose receive pass stops: on "stall" this thread takes the endpoint's
// channel-table lock, so the receive pass blocks at its first delivery and the ring fills up.
// On "resume" it lets go and then checks that count numbered packets arrive in order from each
// of senders senders (one unless given).
VEKIPC_PEER_ROLE(stalled_receiver) {
    const std::string& name = args.at(0);
    auto count = static_cast<uint32_t>(std::stoul(args.at(1)));
    auto senders = static_cast<uint32_t>(args.size() > 2 ? std::stoul(args.at(2)) : 1);
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(5);
    PeerSay("ready");
    std::string line;
    if (!PeerHear(&line) || line != "stall") return 2;
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    endpoint.ChannelTableLock().Enter();
    PeerSay("stalled");
    if (!PeerHear(&line) || line != "resume") return 3;
    endpoint.ChannelTableLock().Leave();
    std::string problem = ReceiveNumbered(channel, senders, count);
    PeerSay(problem.empty() ? "received all" : problem);
    return FinishPeer(channel);
}

// Scribbles over another endpoint's ring under its mutex, then on "send" sends one packet
// "after" to it on channel 6. Modes: "impossible" writes offsets past the capacity and wakes the
// owner's receive pass, which repairs the ring; "impossibleUnwoken" leaves the owner asleep, so
// the writer's push meets the damage and repairs it; "unreadable" writes a header that holds
// together but whose oldest entry claims more payload than the ring holds, and wakes the owner.
VEKIPC_PEER_ROLE(scribbler) {
    const std::string& name = args.at(0);
    const std::string& victim = args.at(1);
    const std::string& mode = args.at(2);
    std::string queueName = victim + kRecvQueueSuffix;
    SharePacketQueue queue;
    ShareMemory segment;
    if (!queue.Open(queueName.c_str()) || !segment.Connect((queueName + "_SPQ_SHAREMEMORY").c_str())) return 1;
    auto* header = reinterpret_cast<QueueHeader*>(segment.Data());
    queue.Lock();
    if (mode != "unreadable") {
        *header = QueueHeader{3, kQueueCapacity + 100, kQueueCapacity + 500, kQueueCapacity * 2};
    } else {
        *header = QueueHeader{1, 0, 100, kQueueCapacity};
        uint32_t hugeLength = kQueueCapacity;
        std::memcpy(segment.Data() + kQueueHeaderSize + kPacketWireHeaderSize, &hugeLength, 4);
    }
    queue.Unlock();
    if (mode != "impossibleUnwoken") {
        vekipc::kernel::Handle semaphore = vekipc::kernel::SemaphoreOpen((queueName + "_SPQ_SEMAPHORE").c_str());
        vekipc::kernel::SemaphoreRelease(semaphore, 1);
        vekipc::kernel::HandleClose(semaphore);
    }
    queue.Close();
    segment.Disconnect();
    if (!IPCStartup(name.c_str())) return 2;
    Channel* channel = ChannelCreate(6);
    PeerSay("scribbled");
    std::string line;
    if (!PeerHear(&line) || line != "send") return 3;
    ChannelSend(channel, victim.c_str(), "after", 5);
    return FinishPeer(channel);
}

// Pushes one packet "unannounced" for channel 6 into the victim's ring, without the wake-up.
uint32_t PushUnannouncedTo(SharePacketQueue& queue, const std::string& victim) {
    if (!queue.Open((victim + kRecvQueueSuffix).c_str())) return 0;
    SharePacket* packet = NewSharePacket();
    FillPacketHeader(packet, 6, victim.c_str(), "unannounced-writer", 1);
    AttachPayload(packet, "unannounced", 11);
    queue.Lock();
    uint32_t written = queue.PushUnannounced(*packet);
    queue.Unlock();
    ReleaseSharePacket(packet);
    return written;
}

// The push, then the end without the wake-up, as a writer killed between its push and its
// release of the semaphore.
VEKIPC_PEER_ROLE(unannounced_writer) {
    SharePacketQueue queue;
    return PushUnannouncedTo(queue, args.at(0)) != 0 ? 0 : 2;
}

// The same push, then "pushed", and it waits to be killed: a writer killed between its push and
// its wake-up.
VEKIPC_PEER_ROLE(unannounced_writer_killed) {
    SharePacketQueue queue;
    PeerSay(PushUnannouncedTo(queue, args.at(0)) != 0 ? "pushed" : "failed");
    std::string line;
    while (PeerHear(&line, 600000)) {
    }
    return 0;
}

// Starts an endpoint under a name again and again, as told: proves that nobody else keeps
// the name's objects open.
VEKIPC_PEER_ROLE(restarter) {
    const std::string& name = args.at(0);
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(2);
    PeerSay("ready");
    std::string line;
    while (PeerHear(&line) && line == "restart") {
        ChannelDestroy(channel);
        IPCCleanup();
        bool started = IPCStartup(name.c_str());
        channel = ChannelCreate(2);
        PeerSay(started ? "restarted" : "refused");
    }
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 5;
}

// Receives numbered packets on channel 5 from one sender: on "expect N" it checks that N
// arrive, each once and in order.
VEKIPC_PEER_ROLE(numbered_receiver) {
    if (!IPCStartup(args.at(0).c_str())) return 1;
    Channel* channel = ChannelCreate(5);
    // Open but never read: where held_sender_leaves sends.
    Channel* unread = ChannelCreate(7);
    PeerSay("ready");
    std::string line;
    // Long: the test may keep this process stopped for a while.
    if (!PeerHear(&line, 600000) || line.rfind("expect ", 0) != 0) return 2;
    std::string problem = ReceiveNumbered(channel, 1, static_cast<uint32_t>(std::stoul(line.substr(7))));
    PeerSay(problem.empty() ? "received all" : problem);
    int result = FinishPeer(channel);
    ChannelDestroy(unread);
    return result;
}

// A host that takes nothing until told: on "report" it says how many bytes its channels hold,
// on "expect N" it checks that N numbered packets arrive on channel 5 in order.
VEKIPC_PEER_ROLE(hoarder) {
    if (!IPCStartup(args.at(0).c_str())) return 1;
    Channel* channel = ChannelCreate(5);
    PeerSay("ready");
    std::string line;
    if (!PeerHear(&line) || line != "report") return 2;
    PeerSay(std::to_string(Channel::InboundBytes()));
    if (!PeerHear(&line) || line.rfind("expect ", 0) != 0) return 3;
    std::string problem = ReceiveNumbered(channel, 1, static_cast<uint32_t>(std::stoul(line.substr(7))));
    PeerSay(problem.empty() ? "received all" : problem);
    return FinishPeer(channel);
}

// Takes another endpoint's queue mutex, as a writer stopped in the middle of its push keeps it;
// with "stop" it then stops itself (SIGSTOP) until the test lets it go on. On "release" it
// lets the mutex go.
// Keeps the reserve lock of the fast lane that endpoint name publishes, as a writer inside its
// reservation would; nothing where it publishes none.
class LaneLockKeeper {
public:
    ~LaneLockKeeper() { Release(); }
    bool Keep(const std::string& name) {
        if (!writer_.Attach(name)) return true;
        vekipc::kernel::Handle mapping = vekipc::kernel::MappingOpen((name + kFastLaneSuffix).c_str());
        if (mapping == nullptr) return false;
        view_ = static_cast<FastLaneLayout*>(vekipc::kernel::MapView(mapping));
        vekipc::kernel::HandleClose(mapping);
        if (view_ == nullptr) return false;
        uint32_t self = vekipc::kernel::OwnProcessStamp().processId;
        for (uint32_t slot = 0; slot < kFastLaneWriterSlots; ++slot) {
            if (view_->writers[slot].processId.load() != self) continue;
            for (uint32_t free = 0; !view_->reserveLock.compare_exchange_weak(free, slot + 1); free = 0) SleepMs(0);
            return true;
        }
        return false;
    }
    void Release() {
        if (view_ == nullptr) return;
        view_->reserveLock.store(0);
        vekipc::kernel::UnmapView(view_);
        view_ = nullptr;
    }

private:
    FastLaneWriter writer_;
    FastLaneLayout* view_ = nullptr;
};

VEKIPC_PEER_ROLE(mutex_keeper) {
    std::string mutexName = args.at(0) + kRecvQueueSuffix + "_SPQ_MUTEX";
    vekipc::kernel::Handle mutex = vekipc::kernel::MutexOpen(mutexName.c_str());
    if (mutex == nullptr) return 1;
    if (vekipc::kernel::WaitOne(mutex, kPeerTimeoutMs) != vekipc::kernel::kWaitObject0) return 2;
    // Where our endpoints push to each other through the target's fast lane, its reserve lock
    // too: the one thing there a writer keeps.
    LaneLockKeeper lane;
    if (!lane.Keep(args.at(0))) return 4;
    PeerSay("keeping");
#ifndef _WIN32
    if (args.at(1) == "stop") raise(SIGSTOP);
#endif
    std::string line;
    if (!PeerHear(&line, 600000) || line != "release") return 3;
    lane.Release();
    vekipc::kernel::MutexRelease(mutex);
    vekipc::kernel::HandleClose(mutex);
    PeerSay("released");
    WaitForQuit();
    return 0;
}

// Sends to a target whose mutex another process keeps until its packets are held there, then
// ends: by IPCCleanup and a return ("cleanup"), or by a return alone, the endpoint still running
// ("exit"). Neither may wait for the mutex.
VEKIPC_PEER_ROLE(held_sender_leaves) {
    if (!IPCStartup(args.at(0).c_str())) return 1;
    Channel* channel = ChannelCreate(7);
    for (int i = 0; i < 20; ++i) ChannelSend(channel, args.at(1).c_str(), "held", 4);
    for (int i = 0; i < 2000 && !IPCEndpoint::Instance().HasBacklog(); ++i) SleepMs(5);
    if (!IPCEndpoint::Instance().HasBacklog()) return 2;
    if (args.at(2) == "cleanup" && !IPCCleanup()) return 3;
    ChannelDestroy(channel);
    return 0;
}

// A server with the default soft limit of descriptors that answers requests on channel 3, and
// is busy besides: every 10 ms it sends to another endpoint (itself, on channel 4). On "report"
// it says how many descriptors (handles) it holds.
VEKIPC_PEER_ROLE(busy_server) {
#ifndef _WIN32
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max < 1024 ? limit.rlim_max : 1024;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
#endif
    const std::string& name = args.at(0);
    if (!IPCStartup(name.c_str())) return 2;
    Channel* channel = ChannelCreate(3);
    Channel* busy = ChannelCreate(4);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        while (!done.load()) {
            ChannelSend(busy, name.c_str(), "tick", 4);
            while (SharePacket* packet = ChannelGetRecvPacket(busy)) DestroySharePacket(packet);
            SleepMs(10);
        }
    });
    std::thread quitter([&] {
        std::string line;
        while (PeerHear(&line, 600000) && line == "report") PeerSay(std::to_string(OpenHandleCount()));
        ChannelClose(channel);
    });
    PeerSay("ready");
    while (ChannelWaitForEvent(channel, VEKIPC_INFINITE) != VEKIPC_EVENT_CLOSED) {
        while (SharePacket* request = ChannelGetRecvPacket(channel)) {
            ChannelSendResponse(channel, SenderOf(request).c_str(), "answer", 6, static_cast<int>(request->sequence));
            DestroySharePacket(request);
        }
    }
    quitter.join();
    done.store(true);
    ticker.join();
    ChannelDestroy(channel);
    ChannelDestroy(busy);
    return IPCCleanup() ? 0 : 5;
}

// Count short-lived clients in turn, each an endpoint of its own name that sends the server one
// synchronous request and cleans up. Says "answered K of N", K stopping at the first one that
// went without its answer.
VEKIPC_PEER_ROLE(short_lived_clients) {
    const std::string& server = args.at(0);
    auto count = static_cast<uint32_t>(std::stoul(args.at(1)));
    const std::string& stem = args.at(2);
    uint32_t answered = 0;
    for (; answered < count; ++answered) {
        if (!IPCStartup((stem + "-" + std::to_string(answered)).c_str())) break;
        Channel* channel = ChannelCreate(3);
        SharePacket* response = nullptr;
        bool ok = ChannelSendRequestSync(channel, server.c_str(), "hello", 5, &response, 5000, nullptr, nullptr) > 0 &&
                  PayloadOf(response) == "answer";
        DestroySharePacket(response);
        ChannelDestroy(channel);
        IPCCleanup();
        if (!ok) break;
    }
    PeerSay("answered " + std::to_string(answered) + " of " + std::to_string(count));
    return 0;
}

#ifndef _WIN32
// Waits until the process has stopped, so that a SIGCONT cannot come before its own SIGSTOP.
bool WaitUntilStopped(int processId) {
    for (uint32_t waited = 0; waited < kPeerTimeoutMs; waited += 5) {
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(processId) + "/stat").c_str(), "r");
        char state = 0;
        // pid (comm) state ...: the state follows the last ')'.
        if (stat != nullptr) {
            char line[512] = {};
            size_t read = std::fread(line, 1, sizeof line - 1, stat);
            std::fclose(stat);
            const char* close = std::strrchr(line, ')');
            if (read > 0 && close != nullptr && close[1] == ' ') state = close[2];
        }
        if (state == 'T' || state == 't') return true;
        SleepMs(5);
    }
    return false;
}
#endif

class Routing : public StartedEndpoint {
protected:
    // Starts a responder peer serving channelId and waits until it is ready.
    // unread: "A-B", channels it opens besides and never reads.
    std::string StartResponder(PeerProcess& peer, unsigned short channelId, const std::string& mode = "answer",
                               std::string peerName = "", const std::string& unread = "") {
        if (peerName.empty()) peerName = UniqueName("resp");
        std::vector<std::string> args = {peerName, std::to_string(channelId), mode};
        if (!unread.empty()) args.push_back(unread);
        EXPECT_TRUE(peer.Start("responder", args));
        EXPECT_TRUE(peer.WaitForLine("ready"));
        return peerName;
    }
    static void Quit(PeerProcess& peer) {
        peer.WriteLine("quit");
        EXPECT_EQ(peer.Wait(), 0);
    }
    // Starts a stalled_receiver that expects count packets and has it stall; its name.
    // Starts a mutex_keeper that keeps targetName's queue mutex (and its lane's reserve lock, where it
    // publishes one): stopped inside it where a
    // process can be stopped, else holding it; true once it keeps it.
    static bool StartMutexKeeper(PeerProcess& keeper, const std::string& targetName) {
#ifdef _WIN32
        const char* keeperMode = "hold";
#else
        const char* keeperMode = "stop";
#endif
        if (!keeper.Start("mutex_keeper", {targetName, keeperMode}) || !keeper.WaitForLine("keeping")) return false;
#ifndef _WIN32
        if (!WaitUntilStopped(keeper.ProcessId())) return false;
#endif
        return true;
    }
    static std::string StartStalledReceiver(PeerProcess& peer, const std::string& stem, uint32_t count = 1) {
        std::string peerName = UniqueName(stem);
        EXPECT_TRUE(peer.Start("stalled_receiver", {peerName, std::to_string(count)}));
        EXPECT_TRUE(peer.WaitForLine("ready"));
        EXPECT_TRUE(peer.WriteLine("stall"));
        EXPECT_TRUE(peer.WaitForLine("stalled"));
        return peerName;
    }
};

// ---- Requests and responses ------------------------------------------------------------------

TEST_F(Routing, SynchronousRequestGetsThePeersResponseAndNoReceiveEvent) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 5);
    Channel* channel = Open(5);
    SharePacket* response = nullptr;
    int sequence =
        ChannelSendRequestSync(channel, peerName.c_str(), "question", 8, &response, kPeerTimeoutMs, nullptr, nullptr);
    ASSERT_GT(sequence, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->type, static_cast<uint32_t>(VEKIPC_RESPONSE));
    EXPECT_EQ(static_cast<int>(response->sequence), sequence);
    EXPECT_EQ(response->channelId, 5);
    EXPECT_EQ(SenderOf(response), peerName);
    EXPECT_EQ(PayloadOf(response), "re:question");
    DestroySharePacket(response);
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT);

    // The plain request road: the response arrives on the receive list.
    int asked = ChannelSendRequest(channel, peerName.c_str(), "again", 5);
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    SharePacket* answer = ChannelGetRecvPacket(channel);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(static_cast<int>(answer->sequence), asked);
    EXPECT_EQ(PayloadOf(answer), "re:again");
    DestroySharePacket(answer);
    Quit(peer);
}

TEST_F(Routing, TwoSynchronousRequestsAnsweredInReverseOrder) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 9, "reverse2");
    Channel* channel = Open(9);
    struct Call {
        std::string question;
        int sequence = 0;
        SharePacket* response = nullptr;
    } calls[2] = {{"first"}, {"second"}};
    std::vector<std::thread> threads;
    for (Call& call : calls) {
        threads.emplace_back([&call, channel, &peerName] {
            call.sequence = ChannelSendRequestSync(channel, peerName.c_str(), call.question.data(),
                                                   static_cast<int>(call.question.size()), &call.response,
                                                   kPeerTimeoutMs, nullptr, nullptr);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (Call& call : calls) {
        ASSERT_GT(call.sequence, 0) << call.question;
        ASSERT_NE(call.response, nullptr) << call.question;
        EXPECT_EQ(PayloadOf(call.response), "re:" + call.question);
        EXPECT_EQ(static_cast<int>(call.response->sequence), call.sequence);
        DestroySharePacket(call.response);
    }
    Quit(peer);
}

struct GiveUpCase {
    const char* label;
    uint32_t timeoutMs;
    bool callbackSaysStop;
};

class SynchronousRequestGivesUp : public Routing, public ::testing::WithParamInterface<GiveUpCase> {};

bool StopWaiting(void*) { return false; }

TEST_P(SynchronousRequestGivesUp, ReturnsMinusOneAndTheLateResponseIsReceivedLikeAnyPacket) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 11, "delay");
    Channel* channel = Open(11);
    SharePacket* response = nullptr;
    int result = ChannelSendRequestSync(channel, peerName.c_str(), "slow", 4, &response, GetParam().timeoutMs,
                                        GetParam().callbackSaysStop ? StopWaiting : nullptr, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(response, nullptr);
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    SharePacket* late = ChannelGetRecvPacket(channel);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->type, static_cast<uint32_t>(VEKIPC_RESPONSE));
    EXPECT_EQ(PayloadOf(late), "re:slow");
    DestroySharePacket(late);
    Quit(peer);
}

INSTANTIATE_TEST_SUITE_P(Table, SynchronousRequestGivesUp,
                         ::testing::Values(GiveUpCase{"TimeoutZero", 0, false}, GiveUpCase{"Timeout50", 50, false},
                                           GiveUpCase{"CallbackFalse", VEKIPC_INFINITE, true},
                                           GiveUpCase{"CallbackFalseWithLimit", 5000, true}),
                         [](const ::testing::TestParamInfo<GiveUpCase>& test) { return test.param.label; });

TEST_F(Routing, CloseFromAnotherThreadEndsAnUnlimitedSynchronousRequest) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 12, "delay");
    Channel* channel = Open(12);
    std::thread closer([channel] {
        SleepMs(50);
        ChannelClose(channel);
    });
    SharePacket* response = nullptr;
    EXPECT_EQ(ChannelSendRequestSync(channel, peerName.c_str(), "x", 1, &response, VEKIPC_INFINITE, nullptr, nullptr),
              -1);
    closer.join();
    EXPECT_EQ(response, nullptr);
    Quit(peer);
}

// A synchronous request whose target is found dead ends at once with -1, whichever path found
// the death (the send pass, or the sweep while the request waits), with the notice posted.
enum class TargetDeath { NeverStarted, KilledBeforeTheRequest, KilledWhileItWaits };

struct DeadTargetCase {
    const char* label;
    TargetDeath death;
};

class SynchronousRequestToADeadTarget : public Routing, public ::testing::WithParamInterface<DeadTargetCase> {};

TEST_P(SynchronousRequestToADeadTarget, EndsAtOnceWithMinusOneAndTheNotice) {
    TargetDeath death = GetParam().death;
    Channel* channel = Open(16);
    PeerProcess peer;
    std::string target = UniqueName("nobody");
    if (death != TargetDeath::NeverStarted) target = StartResponder(peer, 16, "silent");
    if (death == TargetDeath::KilledBeforeTheRequest) {
        // Known to the peer table first (the responder echoes the send), then gone.
        ASSERT_GT(ChannelSend(channel, target.c_str(), "hello", 5), 0);
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
        std::vector<SharePacket*> echoed = TakeAllPackets(channel);
        DestroyAll(echoed);
        peer.Kill();
    }
    std::atomic<int> result{0};
    std::atomic<uint32_t> elapsed{0};
    SharePacket* response = nullptr;
    std::thread asker([&] {
        uint32_t start = vekipc::kernel::TickCount();
        result = ChannelSendRequestSync(channel, target.c_str(), "q", 1, &response, kPeerTimeoutMs, nullptr, nullptr);
        elapsed = vekipc::kernel::TickCount() - start;
    });
    if (death == TargetDeath::KilledWhileItWaits) {
        EXPECT_TRUE(peer.WaitForLine("asked"));
        peer.Kill();
    }
    asker.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(response, nullptr);
    EXPECT_LT(elapsed.load(), kPeerTimeoutMs) << "the request waited out its time limit";
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(channel, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), target);
}

INSTANTIATE_TEST_SUITE_P(Table, SynchronousRequestToADeadTarget,
                         ::testing::Values(DeadTargetCase{"NeverStarted", TargetDeath::NeverStarted},
                                           DeadTargetCase{"KilledBeforeTheRequest",
                                                          TargetDeath::KilledBeforeTheRequest},
                                           DeadTargetCase{"KilledWhileItWaits", TargetDeath::KilledWhileItWaits}),
                         [](const ::testing::TestParamInfo<DeadTargetCase>& test) { return test.param.label; });

TEST_F(Routing, SynchronousRequestRefusals) {
    Channel* channel = Open(13);
    SharePacket* response = nullptr;
    SharePacket* notNull = NewSharePacket();
    IPCEndpoint::Instance().SetSequenceCounter(500);
    EXPECT_EQ(ChannelSendRequestSync(nullptr, name_.c_str(), nullptr, 0, &response, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ChannelSendRequestSync(channel, name_.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ChannelSendRequestSync(channel, name_.c_str(), nullptr, 0, &notNull, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ChannelSendRequestSync(channel, "", nullptr, 0, &response, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ChannelSendRequestSync(channel, nullptr, nullptr, 0, &response, 0, nullptr, nullptr), 0);
    EXPECT_EQ(ChannelSend(channel, name_.c_str(), nullptr, 0), 501);  // no number was drawn
    ReleaseSharePacket(notNull);
}

// ---- Disconnect notices ----------------------------------------------------------------------

TEST_F(Routing, SendToANameNobodyUsesNotifiesTheSendingChannelOnce) {
    Channel* sending = Open(14);
    Channel* other = Open(15);
    std::string nobody = UniqueName("nobody");
    EXPECT_GT(ChannelSend(sending, nobody.c_str(), "x", 1), 0);
    ASSERT_EQ(ChannelWaitForEvent(sending, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(sending, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), nobody);
    EXPECT_EQ(notice.channelId, 14);
    EXPECT_FALSE(ChannelGetDisconnect(sending, &notice));
    // Past the next quiet second's sweep there is still only the one.
    EXPECT_EQ(ChannelWaitForEvent(sending, 2500), VEKIPC_EVENT_TIMEOUT);
    EXPECT_EQ(ChannelWaitForEvent(other, 0), VEKIPC_EVENT_TIMEOUT);
}

// A host that sends on and on to a name that runs nowhere, without taking its notices: once
// the send thread has found the name empty, the sends are refused at once, and what was
// accepted before ends as one notice, not one per packet or run. A start under the name then
// lets sends through again.
TEST_F(Routing, SendsToANameThatRunsNowhereAreRefusedOnceFoundSoAndLeaveOneNotice) {
#ifdef _WIN32
    constexpr uint32_t kSends = 10000;  // each refusal probes the name: a wine-server trip under Wine
#else
    constexpr uint32_t kSends = 100000;
#endif
    Channel* channel = Open(17);
    std::string nobody = UniqueName("nobody");
    uint32_t accepted = 0;
    for (uint32_t i = 0; i < kSends; ++i) {
        if (ChannelSend(channel, nobody.c_str(), "x", 1) > 0) {
            ++accepted;
            continue;
        }
        ASSERT_TRUE(SendWasRefusedAsNotRunning()) << "send " << i;
    }
    EXPECT_GE(accepted, 1u);
    // Whatever the send thread has not carried yet, carried now: from here every send is refused.
    IPCEndpoint::Instance().SendPass();
    EXPECT_EQ(ChannelSend(channel, nobody.c_str(), "x", 1), 0);
    EXPECT_TRUE(SendWasRefusedAsNotRunning());
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(channel, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), nobody);
    EXPECT_FALSE(ChannelGetDisconnect(channel, &notice)) << "more than one notice for a name that never ran";
    PeerProcess peer;
    StartResponder(peer, 17, "answer", nobody);
    SharePacket* response = nullptr;
    EXPECT_GT(ChannelSendRequestSync(channel, nobody.c_str(), "q", 1, &response, kPeerTimeoutMs, nullptr, nullptr), 0);
    DestroySharePacket(response);
    Quit(peer);
}

TEST_F(Routing, KilledPeerNotifiesEachChannelThatTalkedWithItOnce) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 1, "answer", "", "2-2");
    Channel* echoed = Open(1);    // sends and gets the echo back
    Channel* sendOnly = Open(2);  // sends to a channel the peer never reads
    Channel* silent = Open(3);
    ASSERT_GT(ChannelSend(echoed, peerName.c_str(), "hi", 2), 0);
    ASSERT_GT(ChannelSend(sendOnly, peerName.c_str(), "hi", 2), 0);
    ASSERT_EQ(ChannelWaitForEvent(echoed, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    std::vector<SharePacket*> echoes = TakeAllPackets(echoed);
    ASSERT_EQ(echoes.size(), 1u);
    EXPECT_EQ(PayloadOf(echoes[0]), "hi");
    DestroyAll(echoes);

    peer.Kill();
    for (Channel* channel : {echoed, sendOnly}) {
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
        DisconnectNotice notice{};
        ASSERT_TRUE(ChannelGetDisconnect(channel, &notice));
        EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), peerName);
        EXPECT_EQ(notice.channelId, channel->Id());
    }
    EXPECT_EQ(ChannelWaitForEvent(silent, 0), VEKIPC_EVENT_TIMEOUT);
    // The peer was dropped: later sweeps tell nobody again.
    EXPECT_EQ(ChannelWaitForEvent(echoed, 2500), VEKIPC_EVENT_TIMEOUT);
    EXPECT_EQ(ChannelWaitForEvent(sendOnly, 0), VEKIPC_EVENT_TIMEOUT);
}

// A channel whose only packets to a peer went straight from the host thread into the peer's
// ring is told of the peer's end all the same: the direct push records it as the send pass does.
TEST_F(Routing, AChannelWhosePacketsAllWentDirectlyIsToldOfThePeersEnd) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 1, "answer", "", "2-40");
    Channel* opener = Open(1);  // its round trip opens the peer's queue
    ASSERT_GT(ChannelSend(opener, peerName.c_str(), "hi", 2), 0);
    ASSERT_EQ(ChannelWaitForEvent(opener, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    std::vector<SharePacket*> echoes = TakeAllPackets(opener);
    EXPECT_EQ(echoes.size(), 1u);
    DestroyAll(echoes);
    // The peer reads no channel of these ids and answers none of them: nothing but the send can
    // record them. The first whose one packet went directly is the one watched.
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    Channel* direct = nullptr;
    for (unsigned short id = 2; id <= 40 && direct == nullptr; ++id) {
        Channel* candidate = Open(id);
        ASSERT_NE(candidate, nullptr);
        uint32_t before = endpoint.DirectPushCount();
        ASSERT_GT(ChannelSend(candidate, peerName.c_str(), "x", 1), 0);
        if (endpoint.DirectPushCount() != before)
            direct = candidate;
        else
            SleepMs(20);
    }
    ASSERT_NE(direct, nullptr) << "no send went directly";
    peer.Kill();
    ASSERT_EQ(ChannelWaitForEvent(direct, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(direct, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), peerName);
    EXPECT_EQ(notice.channelId, direct->Id());
    EXPECT_FALSE(ChannelGetDisconnect(direct, &notice));
}

// The send pass keeps what it needs to ask cheaply whether a peer it sends to lives; that must
// still see a peer killed after many packets dead at the very next packet, and the same name
// alive again once a new process has started under it.
TEST_F(Routing, AWatchedPeerKilledIsSeenDeadByTheNextPacketAndARestartedOneAlive) {
    Channel* talking = Open(1);
    Channel* late = Open(2);  // never talks with the peer before it dies: only a send can tell it
    std::string peerName = UniqueName("watched");
    for (int life = 0; life < 2; ++life) {
        SCOPED_TRACE(life == 0 ? "first process" : "restarted under the same name");
        PeerProcess peer;
        StartResponder(peer, 1, "answer", peerName);
        for (int i = 0; i < 4; ++i) {
            ASSERT_GT(ChannelSend(talking, peerName.c_str(), "hi", 2), 0);
            ASSERT_EQ(ChannelWaitForEvent(talking, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
            std::vector<SharePacket*> echoes = TakeAllPackets(talking);
            ASSERT_EQ(echoes.size(), 1u);
            DestroyAll(echoes);
        }
        peer.Kill();
        ASSERT_GT(ChannelSend(late, peerName.c_str(), "x", 1), 0);
        ASSERT_EQ(ChannelWaitForEvent(late, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
        DisconnectNotice notice{};
        ASSERT_TRUE(ChannelGetDisconnect(late, &notice));
        EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), peerName);
        EXPECT_EQ(notice.channelId, 2);
        // The send that found it dead told the channel that talked with it too, once.
        ASSERT_EQ(ChannelWaitForEvent(talking, 0), VEKIPC_EVENT_DISCONNECT);
        ASSERT_TRUE(ChannelGetDisconnect(talking, &notice));
        EXPECT_EQ(notice.channelId, 1);
        EXPECT_FALSE(ChannelGetDisconnect(talking, &notice));
        EXPECT_FALSE(ChannelGetDisconnect(late, &notice));
    }
}

TEST_F(Routing, ANameAndALongerNameThatBeginsWithItAreKeptApart) {
    PeerProcess shortPeer, longPeer;
    std::string shortName = UniqueName("pre");
    std::string longName = shortName + "fix";
    ASSERT_TRUE(shortPeer.Start("responder", {shortName, "21", "answer"}));
    ASSERT_TRUE(longPeer.Start("responder", {longName, "22", "answer"}));
    ASSERT_TRUE(shortPeer.WaitForLine("ready"));
    ASSERT_TRUE(longPeer.WaitForLine("ready"));
    Channel* toShort = Open(21);
    Channel* toLong = Open(22);
    for (auto [channel, target] : {std::pair{toShort, shortName}, std::pair{toLong, longName}}) {
        ASSERT_GT(ChannelSend(channel, target.c_str(), target.data(), static_cast<int>(target.size())), 0);
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
        SharePacket* echo = ChannelGetRecvPacket(channel);
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(SenderOf(echo), target);
        EXPECT_EQ(PayloadOf(echo), target);
        DestroySharePacket(echo);
    }
    longPeer.Kill();
    ASSERT_EQ(ChannelWaitForEvent(toLong, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(toLong, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), longName);
    EXPECT_EQ(ChannelWaitForEvent(toShort, 0), VEKIPC_EVENT_TIMEOUT);
    Quit(shortPeer);
}

// ---- Sequence numbers and payloads -----------------------------------------------------------

TEST_F(Routing, SequenceCounterIsSharedWrapsToOneAndIgnoresResponses) {
    Channel* a = Open(30);
    Channel* b = Open(31);
    IPCEndpoint::Instance().SetSequenceCounter(2147483645);
    EXPECT_EQ(ChannelSend(a, name_.c_str(), nullptr, 0), 2147483646);
    EXPECT_EQ(ChannelSendRequest(b, name_.c_str(), nullptr, 0), 2147483647);
    EXPECT_EQ(ChannelSend(b, name_.c_str(), nullptr, 0), 1);
    EXPECT_EQ(ChannelSendResponse(a, name_.c_str(), nullptr, 0, 77), 77);
    EXPECT_EQ(ChannelSendResponse(a, name_.c_str(), nullptr, 0, 0), 0);
    EXPECT_EQ(ChannelSendRequest(a, name_.c_str(), nullptr, 0), 2);
    // Refused sends draw nothing.
    std::string tooLong(33, 'n');
    EXPECT_EQ(ChannelSend(a, tooLong.c_str(), nullptr, 0), 0);
    EXPECT_EQ(ChannelSend(a, "", nullptr, 0), 0);
    EXPECT_EQ(ChannelSend(a, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ChannelSend(nullptr, name_.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(ChannelClose(b));
    EXPECT_EQ(ChannelSend(b, name_.c_str(), nullptr, 0), 0);
    EXPECT_EQ(ChannelSend(a, name_.c_str(), nullptr, 0), 3);
}

TEST_F(Routing, PayloadsOfEverySizeArriveByteForByte) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 40);
    Channel* channel = Open(40);
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{65536}, size_t{kQueueMaxPayload}}) {
        SCOPED_TRACE(size);
        std::string payload(size, '\0');
        for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 7 + size) & 0xFF);
        ASSERT_GT(ChannelSend(channel, peerName.c_str(), payload.data(), static_cast<int>(size)), 0);
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
        SharePacket* echo = ChannelGetRecvPacket(channel);
        ASSERT_NE(echo, nullptr);
        EXPECT_EQ(echo->payloadLength, size);
        EXPECT_EQ(echo->payload == nullptr, size == 0);
        EXPECT_TRUE(PayloadOf(echo) == payload);
        DestroySharePacket(echo);
    }
    // Data with a length of 0 goes out as a packet without payload.
    ASSERT_GT(ChannelSend(channel, peerName.c_str(), "abc", 0), 0);
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    SharePacket* empty = ChannelGetRecvPacket(channel);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->payloadLength, 0u);
    DestroySharePacket(empty);
    Quit(peer);
}

// A send is done with the caller's bytes when it returns, whichever way the packet goes: the
// first packet to a target waits for the send thread, which opens the target's queue, and the
// later ones go into its ring from this thread. The caller writes over its buffer at once.
TEST_F(Routing, TheCallersBytesAreItsOwnAgainWhenTheSendReturns) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 41);
    Channel* channel = Open(41);
    uint32_t directBefore = IPCEndpoint::Instance().DirectPushCount();
    std::string buffer(300, '\0');
    // A direct push gives way whenever the send thread holds the lane, which a loaded machine
    // makes likely for a few rounds: go on until one went directly.
    auto noneDirectYet = [&] { return IPCEndpoint::Instance().DirectPushCount() == directBefore; };
    for (int round = 0; round < 4 || (round < 400 && noneDirectYet()); ++round) {
        SCOPED_TRACE(round);
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>('a' + (i + round) % 26);
        std::string sent = buffer;
        ASSERT_GT(ChannelSend(channel, peerName.c_str(), buffer.data(), static_cast<int>(buffer.size())), 0);
        std::fill(buffer.begin(), buffer.end(), '#');
        ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
        SharePacket* echo = ChannelGetRecvPacket(channel);
        ASSERT_NE(echo, nullptr);
        EXPECT_TRUE(PayloadOf(echo) == sent);
        DestroySharePacket(echo);
    }
    EXPECT_GT(IPCEndpoint::Instance().DirectPushCount(), directBefore) << "no send went directly";
    Quit(peer);
}

TEST_F(Routing, PacketThatCanNeverFitAnyRingIsRefusedByTheSend) {
    Channel* channel = Open(41);
    std::string tooBig(kQueueMaxPayload + 1, 'b');
    IPCEndpoint::Instance().SetSequenceCounter(900);
    EXPECT_EQ(ChannelSend(channel, name_.c_str(), tooBig.data(), static_cast<int>(tooBig.size())), 0);
    EXPECT_EQ(ChannelSendRequest(channel, name_.c_str(), tooBig.data(), static_cast<int>(tooBig.size())), 0);
    EXPECT_EQ(ChannelSendResponse(channel, name_.c_str(), tooBig.data(), static_cast<int>(tooBig.size()), 5), 0);
    SharePacket* response = nullptr;
    EXPECT_EQ(ChannelSendRequestSync(channel, name_.c_str(), tooBig.data(), static_cast<int>(tooBig.size()), &response,
                                     0, nullptr, nullptr),
              0);
    // No number was drawn, and the largest that fits goes out and arrives.
    std::string largest(kQueueMaxPayload, 'L');
    EXPECT_EQ(ChannelSend(channel, name_.c_str(), largest.data(), static_cast<int>(largest.size())), 901);
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    SharePacket* arrived = ChannelGetRecvPacket(channel);
    ASSERT_NE(arrived, nullptr);
    EXPECT_EQ(arrived->payloadLength, kQueueMaxPayload);
    DestroySharePacket(arrived);
}

// ---- No packet lost --------------------------------------------------------------------------

TEST_F(Routing, FloodFromThreeSendersWithAPausingReceiverDeliversEverythingInOrder) {
    constexpr uint32_t kSenders = 3;
    constexpr size_t kSize = 8192;
    // A little over 100 MB in all.
    constexpr uint32_t kCount = (100u << 20) / kSenders / kSize + 1;
    Channel* channel = Open(50);
    PeerProcess senders[kSenders];
    for (uint32_t i = 0; i < kSenders; ++i) {
        ASSERT_TRUE(senders[i].Start("flooder", {UniqueName("flood"), name_, "50", std::to_string(i),
                                                 std::to_string(kCount), std::to_string(kSize)}));
    }
    for (PeerProcess& sender : senders) ASSERT_TRUE(sender.WaitForLine("ready"));
    for (PeerProcess& sender : senders) ASSERT_TRUE(sender.WriteLine("go"));
    EXPECT_EQ(ReceiveNumbered(channel, kSenders, kCount, kSenders * kCount / 2, 1000), "");
    for (PeerProcess& sender : senders) {
        EXPECT_TRUE(sender.WaitForLine("sent"));
        Quit(sender);
    }
}

// Host threads that send at once share the outgoing list and the sequence counter: each
// thread's packets must arrive once and in its order, and no two sends may draw one number.
TEST_F(Routing, ThreadsSendingAtOnceLoseNothingAndDrawDistinctNumbers) {
    constexpr uint32_t kThreads = 4;
    constexpr uint32_t kCount = 20000;
    Channel* channel = Open(51);
    std::vector<std::vector<int>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < kCount; ++i) {
                std::string payload = NumberedPayload(t, i, 64);
                drawn[t].push_back(
                    SendWhenThereIsRoom(channel, name_, payload.data(), static_cast<int>(payload.size())));
            }
        });
    }
    std::string received = ReceiveNumbered(channel, kThreads, kCount);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(received, "");
    std::vector<int> all;
    for (const std::vector<int>& numbers : drawn) all.insert(all.end(), numbers.begin(), numbers.end());
    std::sort(all.begin(), all.end());
    EXPECT_GT(all.front(), 0);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a number drawn twice";
}

TEST_F(Routing, TwoEndpointsFloodingEachOtherBothReceiveEverything) {
    constexpr uint32_t kCount = 6000;
    constexpr size_t kSize = 4096;
    Channel* channel = Open(4);
    PeerProcess peer;
    std::string peerName = UniqueName("mutual");
    ASSERT_TRUE(peer.Start("mutual_flooder", {peerName, name_, std::to_string(kCount), std::to_string(kSize)}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    ASSERT_TRUE(peer.WriteLine("go"));
    std::thread sender([&] { SendNumbered(channel, peerName, 0, kCount, kSize); });
    EXPECT_EQ(ReceiveNumbered(channel, 1, kCount), "");
    sender.join();
    EXPECT_TRUE(peer.WaitForLine("received all"));
    Quit(peer);
}

TEST_F(Routing, FullTargetHoldsItsPacketsInOrderUpToTheBoundWithoutHoldingUpOthers) {
    constexpr uint32_t kCount = 3000;  // about 12 MB: more than a ring and the bound hold
    constexpr size_t kSize = 4096;
    PeerProcess stalled, other;
    std::string stalledName = UniqueName("stalled");
    ASSERT_TRUE(stalled.Start("stalled_receiver", {stalledName, std::to_string(kCount)}));
    std::string otherName = StartResponder(other, 6);
    ASSERT_TRUE(stalled.WaitForLine("ready"));
    ASSERT_TRUE(stalled.WriteLine("stall"));
    ASSERT_TRUE(stalled.WaitForLine("stalled"));

    Channel* toStalled = Open(5);
    Channel* toOther = Open(6);
    // Accepted until what waits for the stalled target reaches the bound; then refused, with
    // the reason and without a number drawn.
    int lastSequence = 0;
    uint32_t accepted = SendNumberedUntilRefused(toStalled, stalledName, kCount, kSize, &lastSequence);
    ASSERT_LT(accepted, kCount);
    EXPECT_TRUE(SendWasRefusedForHeldBytes());
    EXPECT_GT(uint64_t{accepted} * kSize, HeldBytes::kBound);
    EXPECT_LE(TheHeldBytes().HeldFor(stalledName), 2 * HeldBytes::kBound);
    // Another target is served meanwhile.
    SharePacket* response = nullptr;
    EXPECT_EQ(ChannelSendRequestSync(toOther, otherName.c_str(), "still there?", 12, &response, kPeerTimeoutMs, nullptr,
                                     nullptr),
              lastSequence + 1);
    EXPECT_EQ(PayloadOf(response), "re:still there?");
    DestroySharePacket(response);
    EXPECT_TRUE(IPCEndpoint::Instance().HasBacklog());

    ASSERT_TRUE(stalled.WriteLine("resume"));
    ASSERT_TRUE(SendNumbered(toStalled, stalledName, 0, kCount - accepted, kSize, accepted));
    EXPECT_TRUE(stalled.WaitForLine("received all"));
    EXPECT_EQ(ChannelWaitForEvent(toStalled, 0), VEKIPC_EVENT_TIMEOUT);  // no notice: it lived
    Quit(stalled);
    Quit(other);
}

// Host threads push directly while the target's ring has room and nothing waits for it, and
// fall back on the send thread's backlog once it is full: three threads send while the target
// stalls, and go on sending while it resumes and the backlog drains under their direct pushes.
// Each thread's packets arrive once and in its order.
TEST_F(Routing, DirectSendsRacingABacklogToTheSameTargetKeepEachThreadsOrder) {
    constexpr uint32_t kThreads = 3;
    constexpr uint32_t kCount = 3000;  // about 18 MB in all: more than a ring and the bound hold
    constexpr uint32_t kBurst = 8;
    constexpr size_t kSize = 2048;
    PeerProcess stalled;
    std::string stalledName = UniqueName("raced");
    ASSERT_TRUE(stalled.Start("stalled_receiver", {stalledName, std::to_string(kCount), std::to_string(kThreads)}));
    ASSERT_TRUE(stalled.WaitForLine("ready"));
    Channel* channel = Open(5);
    uint32_t warm = SendUntilOneGoesDirectly(channel, stalledName, 0, kSize);
    ASSERT_GT(warm, 0u);
    ASSERT_TRUE(stalled.WriteLine("stall"));
    ASSERT_TRUE(stalled.WaitForLine("stalled"));
    std::atomic<uint32_t> failed{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // In bursts with pauses between them, so that the send thread is often idle with
            // packets still held: the moments at which a direct push could overtake them.
            for (uint32_t i = t == 0 ? warm : 0; i < kCount; i += kBurst) {
                if (!SendNumbered(channel, stalledName, t, std::min(kBurst, kCount - i), kSize, i)) {
                    ++failed;
                    return;
                }
                SleepMs(1);
            }
        });
    }
    for (int i = 0; i < 4000 && !IPCEndpoint::Instance().HasBacklog(); ++i) SleepMs(5);
    EXPECT_TRUE(IPCEndpoint::Instance().HasBacklog());
    ASSERT_TRUE(stalled.WriteLine("resume"));
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_TRUE(stalled.WaitForLine("received all"));
    Quit(stalled);
}

TEST_F(Routing, HeldPacketsOfATargetThatDiesAreGivenUpWithOneNotice) {
    PeerProcess stalled;
    std::string stalledName = StartStalledReceiver(stalled, "dying");
    Channel* toStalled = Open(5);
    Channel* bystander = Open(7);
    std::string payload(60000, 'd');
    for (int i = 0; i < 100; ++i)
        ASSERT_GT(ChannelSend(toStalled, stalledName.c_str(), payload.data(), static_cast<int>(payload.size())), 0);
    // Once a packet sent after them is back here, the send thread has taken all of them: only
    // the retry of the held ones can find the target dead.
    ASSERT_GT(ChannelSend(bystander, name_.c_str(), "after", 5), 0);
    ASSERT_EQ(ChannelWaitForEvent(bystander, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    SharePacket* after = ChannelGetRecvPacket(bystander);
    EXPECT_EQ(PayloadOf(after), "after");
    DestroySharePacket(after);
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    ASSERT_TRUE(endpoint.HasBacklog());
    // Killed just after a sweep: the next is a period away, while the retry asks every few
    // milliseconds whether a target whose packets do not move still lives.
    uint32_t sweeps = endpoint.SweepCount();
    for (uint32_t waited = 0; endpoint.SweepCount() == sweeps && waited < kPeerTimeoutMs; ++waited) SleepMs(1);
    SleepMs(50);
    uint32_t sweepsAtKill = endpoint.SweepCount();
    stalled.Kill();
    ASSERT_EQ(ChannelWaitForEvent(toStalled, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
    EXPECT_EQ(endpoint.SweepCount(), sweepsAtKill) << "the sweep found the death, not the retry of the held packets";
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(toStalled, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), stalledName);
    EXPECT_FALSE(ChannelGetDisconnect(toStalled, &notice));
    EXPECT_FALSE(endpoint.HasBacklog());
    EXPECT_EQ(ChannelWaitForEvent(toStalled, 2500), VEKIPC_EVENT_TIMEOUT);
    EXPECT_EQ(ChannelWaitForEvent(bystander, 0), VEKIPC_EVENT_TIMEOUT);
}

// ---- Stopped, slow and crowded peers ---------------------------------------------------------

// Held in order while waiting, and retried: nothing waits for the kept mutex, not this
// endpoint's traffic to others, not its receive pass (the answers come through it), not the stop
// or the exit of another process whose packets wait for the same target.
TEST_F(Routing, AWriterKeepingATargetsMutexHoldsUpNeitherOthersNorTheReceivePassNorAStop) {
    constexpr uint32_t kCount = 300;
    constexpr size_t kSize = 1000;
    PeerProcess target, keeper, other;
    std::string targetName = UniqueName("kept");
    ASSERT_TRUE(target.Start("numbered_receiver", {targetName}));
    ASSERT_TRUE(target.WaitForLine("ready"));
    std::string otherName = StartResponder(other, 6);
    ASSERT_TRUE(StartMutexKeeper(keeper, targetName));

    Channel* toTarget = Open(5);
    Channel* toOther = Open(6);
    ASSERT_TRUE(SendNumbered(toTarget, targetName, 0, kCount, kSize));
    for (int i = 0; i < 2000 && !IPCEndpoint::Instance().HasBacklog(); ++i) SleepMs(5);
    EXPECT_TRUE(IPCEndpoint::Instance().HasBacklog());
    for (int round = 0; round < 20; ++round) {
        SharePacket* response = nullptr;
        ASSERT_GT(
            ChannelSendRequestSync(toOther, otherName.c_str(), "on", 2, &response, kPeerTimeoutMs, nullptr, nullptr),
            0);
        EXPECT_EQ(PayloadOf(response), "re:on");
        DestroySharePacket(response);
    }
    for (const char* how : {"cleanup", "exit"}) {
        SCOPED_TRACE(how);
        PeerProcess leaver;
        ASSERT_TRUE(leaver.Start("held_sender_leaves", {UniqueName("leaver"), targetName, how}));
        EXPECT_EQ(leaver.Wait(), 0);
    }

#ifndef _WIN32
    kill(keeper.ProcessId(), SIGCONT);
#endif
    ASSERT_TRUE(keeper.WriteLine("release"));
    ASSERT_TRUE(keeper.WaitForLine("released"));
    ASSERT_TRUE(target.WriteLine("expect " + std::to_string(kCount)));
    EXPECT_TRUE(target.WaitForLine("received all"));
    Quit(keeper);
    Quit(target);
    Quit(other);
}

// A direct send only tries the target's mutex. Kept by a stopped writer, it holds up no send to
// a target that took direct pushes until then: each returns at once, the packets wait for the
// mutex in order and arrive once the writer lets go, and direct pushes go on after them.
TEST_F(Routing, AKeptMutexNeverHoldsUpADirectSendAndItsPacketsArriveInOrderAfterIt) {
    constexpr uint32_t kHeld = 200;
    constexpr size_t kSize = 1000;
    PeerProcess target, keeper;
    std::string targetName = UniqueName("directkept");
    ASSERT_TRUE(target.Start("numbered_receiver", {targetName}));
    ASSERT_TRUE(target.WaitForLine("ready"));
    Channel* channel = Open(5);
    IPCEndpoint& endpoint = IPCEndpoint::Instance();
    uint32_t warm = SendUntilOneGoesDirectly(channel, targetName, 0, kSize);
    ASSERT_GT(warm, 0u);
    ASSERT_TRUE(StartMutexKeeper(keeper, targetName));
    uint32_t directBefore = endpoint.DirectPushCount();
    // On a thread of its own, so that a send that waited for the mutex fails the test instead
    // of hanging it.
    std::atomic<bool> sent{false};
    std::atomic<bool> accepted{false};
    std::thread sender([&] {
        accepted = SendNumbered(channel, targetName, 0, kHeld, kSize, warm);
        sent = true;
    });
    for (uint32_t waited = 0; !sent.load() && waited < kPeerTimeoutMs; waited += 5) SleepMs(5);
    EXPECT_TRUE(sent.load()) << "a send waited for the kept mutex";
    for (int i = 0; i < 2000 && !endpoint.HasBacklog(); ++i) SleepMs(5);
    EXPECT_TRUE(endpoint.HasBacklog());
    EXPECT_EQ(endpoint.DirectPushCount(), directBefore);
#ifndef _WIN32
    kill(keeper.ProcessId(), SIGCONT);
#endif
    ASSERT_TRUE(keeper.WriteLine("release"));
    ASSERT_TRUE(keeper.WaitForLine("released"));
    sender.join();
    EXPECT_TRUE(accepted.load());
    uint32_t after = SendUntilOneGoesDirectly(channel, targetName, 0, kSize, warm + kHeld);
    EXPECT_GT(after, 0u);
    ASSERT_TRUE(target.WriteLine("expect " + std::to_string(warm + kHeld + after)));
    EXPECT_TRUE(target.WaitForLine("received all"));
    Quit(keeper);
    Quit(target);
}

#ifndef _WIN32
TEST_F(Routing, SendsToAStoppedTargetAreRefusedAtTheBoundAndEverythingAcceptedArrivesWhenItGoesOn) {
    constexpr uint32_t kMost = 20000;  // 80 MB: far past the bound
    constexpr size_t kSize = 4096;
    PeerProcess target;
    std::string targetName = UniqueName("stopped");
    ASSERT_TRUE(target.Start("numbered_receiver", {targetName}));
    ASSERT_TRUE(target.WaitForLine("ready"));
    ASSERT_EQ(kill(target.ProcessId(), SIGSTOP), 0);
    Channel* channel = Open(5);
    uint32_t accepted = SendNumberedUntilRefused(channel, targetName, kMost, kSize);
    EXPECT_TRUE(SendWasRefusedForHeldBytes());
    ASSERT_LT(accepted, kMost);
    ASSERT_EQ(kill(target.ProcessId(), SIGCONT), 0);
    ASSERT_TRUE(target.WriteLine("expect " + std::to_string(accepted)));
    EXPECT_TRUE(target.WaitForLine("received all"));
    Quit(target);
}
#endif

// Sixteen host threads race their first sends to a target that takes nothing (stopped, or its
// mutex kept by a writer): what they get accepted stays within the ring and the bound of what is
// held for one target, bar a small slack.
enum class Unmoving { kStopped, kMutexKept };

class HeldBoundRace : public Routing, public ::testing::WithParamInterface<Unmoving> {};

TEST_P(HeldBoundRace, SixteenThreadsRacingTheFirstHoldPassTheBoundByLittle) {
    constexpr uint32_t kThreads = 16;
    constexpr uint32_t kMostEach = 5000;  // 20 MB each: far past the bound
    constexpr size_t kSize = 4096;
    PeerProcess target;
    PeerProcess keeper;
    std::string targetName = UniqueName("unmoving");
    ASSERT_TRUE(target.Start("numbered_receiver", {targetName}));
    ASSERT_TRUE(target.WaitForLine("ready"));
#ifndef _WIN32
    // Stopped for good before the first send: a target still running drains its ring meanwhile.
    if (GetParam() == Unmoving::kStopped) {
        ASSERT_EQ(kill(target.ProcessId(), SIGSTOP), 0);
        ASSERT_TRUE(WaitUntilStopped(target.ProcessId()));
    }
#endif
    if (GetParam() == Unmoving::kMutexKept) {
        ASSERT_TRUE(StartMutexKeeper(keeper, targetName));
    }
    Channel* channel = Open(5);
    std::atomic<uint32_t> accepted{0};
    std::atomic<uint32_t> refusedOtherwise{0};
    std::vector<std::thread> senders;
    for (uint32_t t = 0; t < kThreads; ++t)
        senders.emplace_back([&] {
            std::string payload(kSize, 'p');
            for (uint32_t i = 0; i < kMostEach; ++i) {
                if (ChannelSend(channel, targetName.c_str(), payload.data(), static_cast<int>(kSize)) > 0) {
                    accepted.fetch_add(1);
                    continue;
                }
                if (!SendWasRefusedForHeldBytes()) refusedOtherwise.fetch_add(1);
                return;
            }
        });
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(refusedOtherwise.load(), 0u);
    uint64_t acceptedBytes = uint64_t{accepted.load()} * HeldBytes::EntryBytes(kSize);
    // At most the ring's worth went in; the rest is held, within the bound and a twentieth of it.
    EXPECT_LE(acceptedBytes, kQueueCapacity + HeldBytes::kBound + HeldBytes::kBound / 20)
        << accepted.load() << " packets accepted";
    EXPECT_GT(acceptedBytes + HeldBytes::EntryBytes(kSize), HeldBytes::kBound)
        << accepted.load() << " packets accepted";
    keeper.Kill();
#ifndef _WIN32
    if (GetParam() == Unmoving::kStopped) kill(target.ProcessId(), SIGCONT);
#endif
    target.Kill();
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Table, HeldBoundRace, ::testing::Values(Unmoving::kMutexKept));
#else
INSTANTIATE_TEST_SUITE_P(Table, HeldBoundRace, ::testing::Values(Unmoving::kStopped, Unmoving::kMutexKept));
#endif

#ifndef _WIN32
// A sender refused at the bound waits for room instead of spinning: the wait lasts while the
// target is stopped and ends when it goes on and drains, and the C++ layer's send that waits for
// room then goes through. Everything accepted arrives in order.
TEST_F(Routing, ASenderWaitingForRoomWakesWhenTheStoppedTargetGoesOn) {
    constexpr size_t kSize = 4096;
    PeerProcess target;
    std::string targetName = UniqueName("stopped");
    ASSERT_TRUE(target.Start("numbered_receiver", {targetName}));
    ASSERT_TRUE(target.WaitForLine("ready"));
    ASSERT_EQ(kill(target.ProcessId(), SIGSTOP), 0);
    ASSERT_TRUE(WaitUntilStopped(target.ProcessId()));
    Channel* channel = Open(5);
    uint32_t accepted = SendNumberedUntilRefused(channel, targetName, 20000, kSize);
    ASSERT_TRUE(SendWasRefusedForHeldBytes());
    EXPECT_FALSE(ChannelWaitForRoom(channel, targetName.c_str(), kSize, 0));
    EXPECT_EQ(errno, ETIMEDOUT);
    std::atomic<int> waited{-1};
    std::thread waiter(
        [&] { waited = ChannelWaitForRoom(channel, targetName.c_str(), kSize, kPeerTimeoutMs) ? 1 : 0; });
    SleepMs(300);
    EXPECT_EQ(waited.load(), -1) << "the wait ended while the target was stopped";
    ASSERT_EQ(kill(target.ProcessId(), SIGCONT), 0);
    waiter.join();
    EXPECT_EQ(waited.load(), 1);
    // The rest through the C++ layer's channel 5, from the same endpoint.
    Forget(channel);
    ChannelDestroy(channel);
    auto cppChannel = vekipc::Channel::Open(5);
    ASSERT_TRUE(cppChannel);
    std::string payload = NumberedPayload(0, accepted, kSize);
    auto sent = cppChannel->SendWaitingForRoom(targetName, payload, std::chrono::milliseconds(kPeerTimeoutMs));
    EXPECT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(target.WriteLine("expect " + std::to_string(accepted + 1)));
    EXPECT_TRUE(target.WaitForLine("received all"));
    Quit(target);
}
#endif

// ---- Room for a host's own loop ----------------------------------------------------------------

// A sender refused at the bound of a target that takes nothing (stopped, or its mutex kept by a
// writer), watching for room with the channel's room handle as an event loop would.
class UnmovingTarget : public Routing {
protected:
    static constexpr size_t kSize = 4096;

    explicit UnmovingTarget(Unmoving how) : how_(how) {}

    // Starts a numbered_receiver, keeps it from taking anything and fills what is held for it
    // from channel until a send is refused for held bytes; how many were accepted.
    uint32_t FillUnmovingTarget(Channel* channel) {
        targetName_ = UniqueName("room");
        EXPECT_TRUE(target_.Start("numbered_receiver", {targetName_}));
        EXPECT_TRUE(target_.WaitForLine("ready"));
#ifndef _WIN32
        if (how_ == Unmoving::kStopped) {
            EXPECT_EQ(kill(target_.ProcessId(), SIGSTOP), 0);
            EXPECT_TRUE(WaitUntilStopped(target_.ProcessId()));
        }
#endif
        if (how_ == Unmoving::kMutexKept) {
            EXPECT_TRUE(StartMutexKeeper(keeper_, targetName_));
        }
        uint32_t accepted = SendNumberedUntilRefused(channel, targetName_, 20000, kSize);
        EXPECT_TRUE(SendWasRefusedForHeldBytes()) << "after " << accepted << " packets";
        return accepted;
    }
    void LetTargetGoOn() {
#ifndef _WIN32
        kill((how_ == Unmoving::kStopped ? target_ : keeper_).ProcessId(), SIGCONT);
#endif
        if (how_ == Unmoving::kMutexKept) {
            ASSERT_TRUE(keeper_.WriteLine("release"));
            ASSERT_TRUE(keeper_.WaitForLine("released"));
        }
    }
    // Until nothing is held for the target any more: everything went into its ring.
    bool WaitUntilNothingHeld() {
        for (uint32_t waited = 0; waited < kPeerTimeoutMs; waited += 5) {
            if (TheHeldBytes().HeldFor(targetName_) == 0) return true;
            SleepMs(5);
        }
        return false;
    }
    // Has the target check that count numbered packets came, in order, and ends the peers.
    void ExpectReceivedAndQuit(uint32_t count) {
        ASSERT_TRUE(target_.WriteLine("expect " + std::to_string(count)));
        EXPECT_TRUE(target_.WaitForLine("received all"));
        Quit(target_);
        if (keeper_.Running()) Quit(keeper_);
    }
    int SendNext(Channel* channel, uint32_t index) {
        std::string payload = NumberedPayload(0, index, kSize);
        return ChannelSend(channel, targetName_.c_str(), payload.data(), static_cast<int>(payload.size()));
    }

    const Unmoving how_;
    PeerProcess target_;
    PeerProcess keeper_;
    std::string targetName_;
};

class RoomForALoop : public UnmovingTarget, public ::testing::WithParamInterface<Unmoving> {
protected:
    RoomForALoop() : UnmovingTarget(GetParam()) {}
};

// The loop takes the handle after the refusal, as a loop does when it first meets one; the
// handle stays unready while the target takes nothing, becomes ready when it goes on, stays so
// until the next send, which is admitted and takes it.
TEST_P(RoomForALoop, TheHandleBecomesReadyWhenTheTargetGoesOnAndTheNextSendIsAdmitted) {
    Channel* channel = Open(5);
    uint32_t accepted = FillUnmovingTarget(channel);
    ChannelWaitHandle room = ChannelGetRoomHandle(channel);
    ASSERT_NE(room, VEKIPC_NO_WAIT_HANDLE);
    EXPECT_EQ(ChannelGetRoomHandle(channel), room) << "one handle per channel";
    EXPECT_FALSE(HandleReadyWithin(room, 300)) << "ready while the target takes nothing";
    LetTargetGoOn();
    EXPECT_TRUE(HandleReadyWithin(room, kPeerTimeoutMs));
    EXPECT_TRUE(HandleReadyWithin(room, 0)) << "a look at the handle takes nothing";
    EXPECT_GT(SendNext(channel, accepted), 0);
    EXPECT_FALSE(HandleReadyWithin(room, 0)) << "the send took the room";
    ExpectReceivedAndQuit(accepted + 1);
}

// Room that comes before the loop first looks leaves the handle ready; a wait for room on the
// target, the loop's way of giving it up, takes the target off the handle; a channel destroyed
// while it watches is told nothing (the sanitizers see a signal used after it went).
enum class AfterTheRefusal { kNothing, kWaitForRoom, kChannelDestroyed };

class RoomBeforeTheLook : public UnmovingTarget,
                          public ::testing::WithParamInterface<std::tuple<Unmoving, AfterTheRefusal>> {
protected:
    RoomBeforeTheLook() : UnmovingTarget(std::get<0>(GetParam())) {}
};

TEST_P(RoomBeforeTheLook, LeavesTheHandleReadyUnlessTheLoopGaveTheTargetUp) {
    AfterTheRefusal then = std::get<1>(GetParam());
    Channel* channel = Open(5);
    uint32_t accepted = FillUnmovingTarget(channel);
    if (then == AfterTheRefusal::kWaitForRoom) {
        EXPECT_FALSE(ChannelWaitForRoom(channel, targetName_.c_str(), kSize, 0));
        EXPECT_TRUE(vekipc::kernel::LastFailureIs(vekipc::kernel::Failure::TimedOut));
    }
    if (then == AfterTheRefusal::kChannelDestroyed) {
        Forget(channel);
        ChannelDestroy(channel);
    }
    LetTargetGoOn();
    ASSERT_TRUE(WaitUntilNothingHeld());
    if (then == AfterTheRefusal::kChannelDestroyed) return ExpectReceivedAndQuit(accepted);
    // Made only now: the room came before there was any object to set.
    ChannelWaitHandle room = ChannelGetRoomHandle(channel);
    ASSERT_NE(room, VEKIPC_NO_WAIT_HANDLE);
    EXPECT_EQ(HandleReadyWithin(room, 0), then == AfterTheRefusal::kNothing);
    ExpectReceivedAndQuit(accepted);
}

// A target killed while its sender waits: the loop's handle becomes ready and the next send
// fails with the reason, a blocking wait for room (on another channel of the same sender) ends
// with it, and the channel is told. A wait for room that runs out ends with ETIMEDOUT, not
// before its time.
TEST_P(RoomForALoop, ATargetKilledWhileItsSenderWaitsEndsEveryWaitWithTheReason) {
    Channel* looping = Open(5);
    Channel* blocking = Open(7);  // the target's open channel that it never reads
    FillUnmovingTarget(looping);
    EXPECT_EQ(SendNext(blocking, 0), 0);
    EXPECT_TRUE(SendWasRefusedForHeldBytes());
    ChannelWaitHandle room = ChannelGetRoomHandle(looping);
    ASSERT_NE(room, VEKIPC_NO_WAIT_HANDLE);
    uint32_t start = vekipc::kernel::TickCount();
    EXPECT_FALSE(ChannelWaitForRoom(blocking, targetName_.c_str(), kSize, 200));
    EXPECT_TRUE(vekipc::kernel::LastFailureIs(vekipc::kernel::Failure::TimedOut));
    EXPECT_GE(vekipc::kernel::TickCount() - start, 200u);
    std::atomic<int> waited{-1};
    std::atomic<bool> refusedAsNotRunning{false};
    std::thread waiter([&] {
        waited = ChannelWaitForRoom(blocking, targetName_.c_str(), kSize, kPeerTimeoutMs) ? 1 : 0;
        refusedAsNotRunning = SendWasRefusedAsNotRunning();
    });
    EXPECT_FALSE(HandleReadyWithin(room, 300));
    EXPECT_EQ(waited.load(), -1) << "the wait ended while the target lived";
    target_.Kill();
    EXPECT_TRUE(HandleReadyWithin(room, kPeerTimeoutMs));
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_TRUE(refusedAsNotRunning.load());
    EXPECT_EQ(SendNext(looping, 0), 0);
    EXPECT_TRUE(SendWasRefusedAsNotRunning());
    EXPECT_FALSE(HandleReadyWithin(room, 0)) << "the refusal took the target off the handle";
    ASSERT_EQ(ChannelWaitForEvent(looping, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(looping, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), targetName_);
#ifndef _WIN32
    if (keeper_.Running()) kill(keeper_.ProcessId(), SIGCONT);
#endif
    keeper_.Kill();
}

#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Table, RoomForALoop, ::testing::Values(Unmoving::kMutexKept));
INSTANTIATE_TEST_SUITE_P(Table, RoomBeforeTheLook,
                         ::testing::Combine(::testing::Values(Unmoving::kMutexKept),
                                            ::testing::Values(AfterTheRefusal::kNothing, AfterTheRefusal::kWaitForRoom,
                                                              AfterTheRefusal::kChannelDestroyed)));
#else
INSTANTIATE_TEST_SUITE_P(Table, RoomForALoop, ::testing::Values(Unmoving::kStopped, Unmoving::kMutexKept));
INSTANTIATE_TEST_SUITE_P(Table, RoomBeforeTheLook,
                         ::testing::Combine(::testing::Values(Unmoving::kStopped, Unmoving::kMutexKept),
                                            ::testing::Values(AfterTheRefusal::kNothing, AfterTheRefusal::kWaitForRoom,
                                                              AfterTheRefusal::kChannelDestroyed)));
#endif

// A channel's room handle, also one that was never refused: the same at every call, not ready
// without a refusal, ready for good once the channel is closed, when a send says why.
TEST_F(Routing, TheRoomHandleIsOnePerChannelAndReadyForGoodOnceTheChannelIsClosed) {
    EXPECT_EQ(ChannelGetRoomHandle(nullptr), VEKIPC_NO_WAIT_HANDLE);
    EXPECT_TRUE(vekipc::kernel::LastFailureIs(vekipc::kernel::Failure::InvalidArgument));
    Channel* channel = Open(5);
    ChannelWaitHandle room = ChannelGetRoomHandle(channel);
    ASSERT_NE(room, VEKIPC_NO_WAIT_HANDLE);
    EXPECT_NE(room, ChannelGetWaitHandle(channel));
    EXPECT_FALSE(HandleReadyWithin(room, 0));
    ASSERT_TRUE(ChannelClose(channel));
    EXPECT_TRUE(HandleReadyWithin(room, 0));
    EXPECT_EQ(ChannelGetRoomHandle(channel), room) << "a closed channel keeps its handle";
    EXPECT_EQ(ChannelSend(channel, "anyone", "x", 1), 0);
    EXPECT_TRUE(vekipc::kernel::LastFailureIs(vekipc::kernel::Failure::ChannelClosed));
    EXPECT_TRUE(HandleReadyWithin(room, 0));
}

// A target that runs but has not opened the channel publishes so: the send that finds it out
// first (the one that opens the target's queue, on the send thread) ends as one notice on its
// channel, every later one is refused at once with ECONNREFUSED, a synchronous request ends at
// once, and the channel the target has open is not touched by any of it.
TEST_F(Routing, ASendOnAChannelTheTargetHasNotOpenedFailsAtOnceWithItsReason) {
    PeerProcess peer;
    std::string peerName = StartResponder(peer, 20);
    Channel* opened = Open(20);
    Channel* unopened = Open(21);
    uint64_t bits = 0;
    ASSERT_TRUE(IPCGetOpenChannels(peerName.c_str(), &bits));
    EXPECT_EQ(bits, uint64_t{1} << 19);
    // The first packet opens the queue on the send thread, which reads the target's channels.
    EXPECT_GT(ChannelSend(unopened, peerName.c_str(), "x", 1), 0);
    ASSERT_EQ(ChannelWaitForEvent(unopened, kPeerTimeoutMs), VEKIPC_EVENT_DISCONNECT);
    DisconnectNotice notice{};
    ASSERT_TRUE(ChannelGetDisconnect(unopened, &notice));
    EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), peerName);
    EXPECT_EQ(notice.channelId, 21);
    // From here the queue is open and the host's sends go directly, refused at once (one that
    // meets the send thread at work goes its way, and ends as the notice did).
    bool refused = false;
    for (uint32_t tries = 0; !refused && tries < kPeerTimeoutMs; ++tries) {
        refused = ChannelSend(unopened, peerName.c_str(), "x", 1) == 0;
        if (refused) {
            EXPECT_TRUE(SendWasRefusedAsNotRunning());
        } else {
            SleepMs(1);
        }
    }
    EXPECT_TRUE(refused);
    IPCEndpoint::Instance().SendPass();
    SharePacket* response = nullptr;
    uint32_t start = vekipc::kernel::TickCount();
    int result =
        ChannelSendRequestSync(unopened, peerName.c_str(), "q", 1, &response, kPeerTimeoutMs, nullptr, nullptr);
    EXPECT_LE(result, 0);
    EXPECT_TRUE(SendWasRefusedAsNotRunning());
    EXPECT_LT(vekipc::kernel::TickCount() - start, kPeerTimeoutMs) << "the request waited out its time limit";
    // Sends that went the send thread's way since the host took the first notice wait as one.
    uint32_t notices = 0;
    while (ChannelGetDisconnect(unopened, &notice)) ++notices;
    EXPECT_LE(notices, 1u);
    // The opened channel talks as ever.
    ASSERT_GT(ChannelSendRequestSync(opened, peerName.c_str(), "q", 1, &response, kPeerTimeoutMs, nullptr, nullptr), 0);
    EXPECT_EQ(PayloadOf(response), "re:q");
    DestroySharePacket(response);
    Quit(peer);
    EXPECT_FALSE(IPCGetOpenChannels(peerName.c_str(), &bits));
}

// The receiving endpoint holds a bounded amount for a host that takes nothing; what does not
// fit stays in its ring, then in the sender, whose sends are then refused. Nothing is lost.
TEST_F(Routing, AHostThatTakesNothingHoldsABoundedAmountAndLosesNothing) {
    constexpr uint32_t kMost = 20000;
    constexpr size_t kSize = 4096;
    PeerProcess hoarder;
    std::string hoarderName = UniqueName("hoard");
    ASSERT_TRUE(hoarder.Start("hoarder", {hoarderName}));
    ASSERT_TRUE(hoarder.WaitForLine("ready"));
    Channel* channel = Open(5);
    uint32_t accepted = SendNumberedUntilRefused(channel, hoarderName, kMost, kSize);
    EXPECT_TRUE(SendWasRefusedForHeldBytes());
    ASSERT_LT(accepted, kMost);
    ASSERT_TRUE(hoarder.WriteLine("report"));
    std::string held;
    ASSERT_TRUE(hoarder.ReadLine(&held));
    // One batch of pops may pass the bound, never more.
    EXPECT_LE(std::stoull(held), Channel::kInboundBound + kQueueCapacity);
    ASSERT_TRUE(hoarder.WriteLine("expect " + std::to_string(accepted)));
    EXPECT_TRUE(hoarder.WaitForLine("received all"));
    Quit(hoarder);
}

// A busy server (it never goes quiet) with the default soft limit of 1,024 descriptors answers
// every one of many short-lived clients, and is left with descriptors for its own work.
class ManyPeers : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ManyPeers, AServerUnderTheDefaultDescriptorLimitAnswersEveryOne) {
    constexpr uint32_t kClientProcesses = 8;
    uint32_t each = GetParam() / kClientProcesses;
    PeerProcess server;
    std::string serverName = UniqueName("server");
    ASSERT_TRUE(server.Start("busy_server", {serverName}));
    ASSERT_TRUE(server.WaitForLine("ready"));
    PeerProcess clients[kClientProcesses];
    for (uint32_t i = 0; i < kClientProcesses; ++i)
        ASSERT_TRUE(clients[i].Start("short_lived_clients", {serverName, std::to_string(each), UniqueName("c")}));
    std::string expected = "answered " + std::to_string(each) + " of " + std::to_string(each);
    for (PeerProcess& client : clients) {
        std::string line;
        ASSERT_TRUE(client.ReadLine(&line, 600000));
        EXPECT_EQ(line, expected);
        EXPECT_EQ(client.Wait(), 0);
    }
    ASSERT_TRUE(server.WriteLine("report"));
    std::string held;
    ASSERT_TRUE(server.ReadLine(&held));
    EXPECT_LT(std::stoul(held), 512u) << "descriptors or handles the server holds";
    ASSERT_TRUE(server.WriteLine("quit"));
    EXPECT_EQ(server.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, ManyPeers, ::testing::Values(1000u, 10000u));

// ---- Damaged ring ----------------------------------------------------------------------------

class ScribbledRing : public Routing, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScribbledRing, ReceivingGoesOnAfterTheRepair) {
    Channel* channel = Open(6);
    PeerProcess scribbler;
    ASSERT_TRUE(scribbler.Start("scribbler", {UniqueName("scrib"), name_, GetParam()}));
    ASSERT_TRUE(scribbler.WaitForLine("scribbled"));
    ASSERT_TRUE(scribbler.WriteLine("send"));
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    std::vector<SharePacket*> packets = TakeAllPackets(channel);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(PayloadOf(packets[0]), "after");
    DestroyAll(packets);
    // Our own traffic through the same ring flows as before.
    ASSERT_GT(ChannelSend(channel, name_.c_str(), "self", 4), 0);
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    packets = TakeAllPackets(channel);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(PayloadOf(packets[0]), "self");
    DestroyAll(packets);
    Quit(scribbler);
}

TEST_F(Routing, EntryThatNoWakeUpAnnouncedIsDeliveredAnyway) {
    Channel* channel = Open(6);
    PeerProcess writer;
    ASSERT_TRUE(writer.Start("unannounced_writer", {name_}));
    ASSERT_EQ(writer.Wait(), 0);
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    std::vector<SharePacket*> packets = TakeAllPackets(channel);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(PayloadOf(packets[0]), "unannounced");
    DestroyAll(packets);
}

// The endpoint sleeps with nothing to do (no look at its ring is due) when the writer is killed:
// the writer's end still brings the look.
TEST_F(Routing, EntryThatNoWakeUpAnnouncedIsDeliveredWhenTheWriterIsKilledWhileTheEndpointSleeps) {
    Channel* channel = Open(6);
    ASSERT_TRUE(SleepsWithoutSweeping(1500)) << "the endpoint kept sweeping with nothing to do";
    PeerProcess writer;
    ASSERT_TRUE(writer.Start("unannounced_writer_killed", {name_}));
    ASSERT_TRUE(writer.WaitForLine("pushed"));
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT) << "announced after all";
    writer.Kill();
    ASSERT_EQ(ChannelWaitForEvent(channel, kPeerTimeoutMs), VEKIPC_EVENT_RECEIVE);
    std::vector<SharePacket*> packets = TakeAllPackets(channel);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(PayloadOf(packets[0]), "unannounced");
    DestroyAll(packets);
}

INSTANTIATE_TEST_SUITE_P(Table, ScribbledRing, ::testing::Values("impossible", "impossibleUnwoken", "unreadable"),
                         [](const ::testing::TestParamInfo<const char*>& test) { return std::string(test.param); });

// ---- The receive pass on a waiting host thread ------------------------------------------------

// Whether, within the generous bound, a host thread comes to wait as the receive-pass leader.
bool AHostLeadsSoon() {
    for (uint32_t waited = 0; waited < kPeerTimeoutMs; ++waited) {
        if (IPCEndpoint::Instance().LeadNow() == IPCEndpoint::Lead::kHostWaiting) return true;
        SleepMs(1);
    }
    return false;
}

// Whether, within the bound, no host thread waits as the leader any more.
bool NoHostLeadsSoon() {
    for (uint32_t waited = 0; waited < kPeerTimeoutMs; ++waited) {
        if (IPCEndpoint::Instance().LeadNow() != IPCEndpoint::Lead::kHostWaiting) return true;
        SleepMs(1);
    }
    return false;
}

// The next packet on channel's receive list, looked for without any wait that could lead: what
// arrives meanwhile is delivered by the receive thread or by another waiter. Null after the bound.
SharePacket* PollForPacket(Channel* channel) {
    for (uint32_t waited = 0; waited < kPeerTimeoutMs; ++waited) {
        if (SharePacket* packet = ChannelGetRecvPacket(channel)) return packet;
        SleepMs(1);
    }
    return nullptr;
}

class ReceiveLead : public Routing {
protected:
    // An echo through the responder on echoes_, collected by polling: the receive thread (or a
    // leader) has to serve the ring for it to arrive.
    void ExpectAnEchoArrives(const std::string& word) {
        ASSERT_GT(ChannelSend(echoes_, peerName_.c_str(), word.data(), static_cast<int>(word.size())), 0);
        SharePacket* echo = PollForPacket(echoes_);
        ASSERT_NE(echo, nullptr) << word;
        EXPECT_EQ(PayloadOf(echo), word);
        DestroySharePacket(echo);
    }
    void StartPeer() {
        peerName_ = StartResponder(peer_, 21);
        echoes_ = Open(21);
        quiet_ = Open(22);
        ASSERT_NE(echoes_, nullptr);
        ASSERT_NE(quiet_, nullptr);
    }

    PeerProcess peer_;
    std::string peerName_;
    Channel* echoes_ = nullptr;  // the responder's channel: its echoes and answers come here
    Channel* quiet_ = nullptr;   // nothing arrives here unless a test sends it
};

TEST_F(ReceiveLead, ALeadingWaiterDeliversAnotherChannelsPacketsAndAnotherWaitersAnswerInOrder) {
    StartPeer();
    std::atomic<int> leaderResult{-100};
    std::thread leader([&] { leaderResult = ChannelWaitForEvent(quiet_, VEKIPC_INFINITE); });
    ASSERT_TRUE(AHostLeadsSoon());
    const std::vector<std::string> words = {"one", "two", "three", "four", "five"};
    for (const std::string& word : words)
        ASSERT_GT(ChannelSend(echoes_, peerName_.c_str(), word.data(), static_cast<int>(word.size())), 0);
    // Another waiter's synchronous request, on the channel the echoes come to.
    SharePacket* response = nullptr;
    int sequence = 0;
    std::thread requester([&] {
        sequence = ChannelSendRequestSync(echoes_, peerName_.c_str(), "question", 8, &response, kPeerTimeoutMs, nullptr,
                                          nullptr);
    });
    requester.join();
    ASSERT_GT(sequence, 0);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(static_cast<int>(response->sequence), sequence);
    EXPECT_EQ(PayloadOf(response), "re:question");
    DestroySharePacket(response);
    for (const std::string& word : words) {
        SharePacket* echo = PollForPacket(echoes_);
        ASSERT_NE(echo, nullptr) << word;
        EXPECT_EQ(PayloadOf(echo), word);
        DestroySharePacket(echo);
    }
    // Nothing came for the leader itself: it still waits, until its channel is closed.
    EXPECT_EQ(leaderResult.load(), -100);
    ChannelClose(quiet_);
    leader.join();
    EXPECT_EQ(leaderResult.load(), VEKIPC_EVENT_CLOSED);
    Quit(peer_);
}

// A leader that leaves its wait without its packet hands the lead on: the echoes sent afterwards
// still arrive, served by the receive thread.
struct LeaveCase {
    const char* label;
    enum How { kClosed, kTimedOut, kDestroyed } how;
    bool request;  // waits in a synchronous request (to itself, unanswered) rather than for an event
};

class ALeaderThatLeaves : public ReceiveLead, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(ALeaderThatLeaves, HandsTheLeadOnAndLaterPacketsStillArrive) {
    const LeaveCase& leave = GetParam();
    StartPeer();
    ExpectAnEchoArrives("before");
    uint32_t timeoutMs = leave.how == LeaveCase::kTimedOut ? 300 : VEKIPC_INFINITE;
    Channel* quiet = quiet_;
    std::atomic<int> result{-100};
    std::thread leader([&] {
        if (leave.request) {
            SharePacket* response = nullptr;
            result = ChannelSendRequestSync(quiet, name_.c_str(), "x", 1, &response, timeoutMs, nullptr, nullptr);
            DestroySharePacket(response);
        } else {
            result = ChannelWaitForEvent(quiet, timeoutMs);
        }
    });
    if (leave.how != LeaveCase::kTimedOut) {
        ASSERT_TRUE(AHostLeadsSoon());
        if (leave.how == LeaveCase::kClosed) {
            ChannelClose(quiet);
        } else {
            Forget(quiet);
            ChannelDestroy(quiet);
        }
    }
    leader.join();
    if (leave.request) {
        EXPECT_EQ(result.load(), -1);
    } else {
        EXPECT_EQ(result.load(), leave.how == LeaveCase::kTimedOut ? VEKIPC_EVENT_TIMEOUT : VEKIPC_EVENT_CLOSED);
    }
    EXPECT_TRUE(NoHostLeadsSoon());
    for (const char* word : {"after1", "after2", "after3"}) ExpectAnEchoArrives(word);
    Quit(peer_);
}

INSTANTIATE_TEST_SUITE_P(Table, ALeaderThatLeaves,
                         ::testing::Values(LeaveCase{"WaitClosed", LeaveCase::kClosed, false},
                                           LeaveCase{"WaitTimedOut", LeaveCase::kTimedOut, false},
                                           LeaveCase{"WaitDestroyed", LeaveCase::kDestroyed, false},
                                           LeaveCase{"RequestClosed", LeaveCase::kClosed, true},
                                           LeaveCase{"RequestTimedOut", LeaveCase::kTimedOut, true},
                                           LeaveCase{"RequestDestroyed", LeaveCase::kDestroyed, true}),
                         [](const ::testing::TestParamInfo<LeaveCase>& test) { return test.param.label; });

// The clean-up while a host thread leads: the leader's wait ends as after a close, the clean-up
// succeeds, and a new start-up carries a round trip.
class CleanupWhileAHostLeads : public ReceiveLead, public ::testing::WithParamInterface<bool> {};

TEST_P(CleanupWhileAHostLeads, EndsTheWaitAndTheEndpointStartsAgain) {
    bool request = GetParam();
    StartPeer();
    Channel* quiet = quiet_;
    std::atomic<int> result{-100};
    std::thread leader([&] {
        if (request) {
            SharePacket* response = nullptr;
            result = ChannelSendRequestSync(quiet, name_.c_str(), "x", 1, &response, VEKIPC_INFINITE, nullptr, nullptr);
            DestroySharePacket(response);
        } else {
            result = ChannelWaitForEvent(quiet, VEKIPC_INFINITE);
        }
    });
    ASSERT_TRUE(AHostLeadsSoon());
    EXPECT_TRUE(IPCCleanup());
    leader.join();
    EXPECT_EQ(result.load(), request ? -1 : VEKIPC_EVENT_CLOSED);
    EXPECT_NE(IPCEndpoint::Instance().LeadNow(), IPCEndpoint::Lead::kHostWaiting);

    ASSERT_TRUE(IPCStartup(UniqueName("restarted").c_str()));
    Channel* again = Open(21);
    ASSERT_NE(again, nullptr);
    SharePacket* response = nullptr;
    EXPECT_GT(ChannelSendRequestSync(again, peerName_.c_str(), "round", 5, &response, kPeerTimeoutMs, nullptr, nullptr),
              0);
    EXPECT_EQ(PayloadOf(response), "re:round");
    DestroySharePacket(response);
    Quit(peer_);
}

INSTANTIATE_TEST_SUITE_P(Table, CleanupWhileAHostLeads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) {
                             return test.param ? "InARequest" : "InAWait";
                         });

// ---- Restart ---------------------------------------------------------------------------------

TEST(RoutingRestart, RestartAfterCleanupCarriesARoundTripWithAnotherProcess) {
    PeerProcess peer;
    std::string peerName = UniqueName("again");
    ASSERT_TRUE(peer.Start("responder", {peerName, "8", "answer"}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    // The same name each round: the peer that answered still holds the queue of our last life,
    // and each start takes the name over at once.
    std::string ownName = UniqueName("restarted");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(IPCStartup(ownName.c_str()));
        Channel* channel = ChannelCreate(8);
        SharePacket* response = nullptr;
        EXPECT_GT(
            ChannelSendRequestSync(channel, peerName.c_str(), "round", 5, &response, kPeerTimeoutMs, nullptr, nullptr),
            0);
        EXPECT_EQ(PayloadOf(response), "re:round");
        DestroySharePacket(response);
        ChannelDestroy(channel);
        ASSERT_TRUE(IPCCleanup());
    }
    ASSERT_TRUE(peer.WriteLine("quit"));
    EXPECT_EQ(peer.Wait(), 0);
}

// ---- Stop while sending ----------------------------------------------------------------------

// The clean-up first carries out what was accepted: packets to names nobody uses, sent just
// before it, end as notices on their channel, which keeps them after the close.
TEST(RoutingStop, CleanupCarriesOutPacketsToDeadTargetsAsNotices) {
    ASSERT_TRUE(IPCStartup(UniqueName("flusher").c_str()));
    Channel* channel = ChannelCreate(3);
    std::vector<std::string> nobodies;
    for (int i = 0; i < 200; ++i) {
        nobodies.push_back(UniqueName("nobody"));
        ASSERT_GT(ChannelSend(channel, nobodies.back().c_str(), "x", 1), 0);
    }
    ASSERT_TRUE(IPCCleanup());
    DisconnectNotice notice{};
    size_t told = 0;
    while (ChannelGetDisconnect(channel, &notice)) {
        ASSERT_LT(told, nobodies.size());
        EXPECT_EQ(std::string(notice.peerName, strnlen(notice.peerName, VEKIPC_MAX_NAME)), nobodies[told]);
        ++told;
    }
    EXPECT_EQ(told, nobodies.size());
    ChannelDestroy(channel);
}

// A target that has stopped taking packets, its ring full, does not hold the clean-up up beyond
// the bound it gives full rings; what it never took is given up.
TEST_F(Routing, CleanupGivesAStalledTargetsFullRingItsBoundOnly) {
    PeerProcess stalled;
    std::string stalledName = StartStalledReceiver(stalled, "stalled");
    Channel* channel = Open(5);
    std::string payload(4000, 's');
    for (int i = 0; i < 1000; ++i)
        ASSERT_GT(ChannelSend(channel, stalledName.c_str(), payload.data(), static_cast<int>(payload.size())), 0);
    uint32_t start = vekipc::kernel::TickCount();
    EXPECT_TRUE(IPCCleanup());
    EXPECT_LT(vekipc::kernel::TickCount() - start, kPeerTimeoutMs / 2) << "the clean-up waited on a stalled target";
    stalled.Kill();
}

TEST(RoutingStop, CleanupDuringASendPassKeepsNoPeerQueueOpen) {
    PeerProcess peer;
    std::string peerName = UniqueName("target");
    ASSERT_TRUE(peer.Start("restarter", {peerName}));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    std::string payload(30000, 'r');
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(IPCStartup(UniqueName("stopper").c_str()));
        Channel* channel = ChannelCreate(2);
        // The clean-up races with the send pass that opens the peer's queue.
        for (int i = 0; i < 50; ++i)
            ChannelSend(channel, peerName.c_str(), payload.data(), static_cast<int>(payload.size()));
        ASSERT_TRUE(IPCCleanup());
        ChannelDestroy(channel);
        // Had we kept the peer's queue open, its segment would outlive the peer's clean-up and
        // its new start-up would be refused.
        ASSERT_TRUE(peer.WriteLine("restart"));
        std::string line;
        ASSERT_TRUE(peer.ReadLine(&line));
        EXPECT_EQ(line, "restarted");
    }
    ASSERT_TRUE(peer.WriteLine("quit"));
    EXPECT_EQ(peer.Wait(), 0);
}

// ---- The held-bytes bound and the open-queue limit, without processes ---------------------------

SharePacket* HeldPacket(const char* target, uint32_t payloadLength) {
    SharePacket* packet = NewSharePacket();
    std::string payload(payloadLength, 'h');
    FillPacketHeader(packet, 5, target, "sender", 1);
    AttachPayload(packet, payload.data(), static_cast<int>(payload.size()));
    return packet;
}

// A send admitted before its target was last found not running is behind that finding, and is
// given up rather than carried to a life that starts later: sends after it were refused. A note
// of the name after the send's mark tells so; one before the mark, or of another name, does not;
// a name noted again is behind its latest note; one whose note is no longer remembered is not.
TEST(AbsentTargetsOrder, ASendIsBehindTheNotesOfItsTargetAfterItsAdmission) {
    AbsentTargets absent;
    uint32_t first = absent.Mark();
    EXPECT_FALSE(absent.AnyNoteSince(first));
    EXPECT_FALSE(absent.NotedSince("x", first));
    absent.Note("x");
    uint32_t second = absent.Mark();
    EXPECT_TRUE(absent.AnyNoteSince(first));
    EXPECT_TRUE(absent.NotedSince("x", first));
    EXPECT_FALSE(absent.NotedSince("y", first)) << "a name never noted";
    EXPECT_FALSE(absent.NotedSince("x", second)) << "admitted after the note";
    absent.Note("y");
    EXPECT_FALSE(absent.NotedSince("x", second)) << "another name's note";
    EXPECT_TRUE(absent.NotedSince("y", second));
    absent.Note("x");
    EXPECT_TRUE(absent.NotedSince("x", second)) << "noted again";
    for (size_t i = 0; i < AbsentTargets::kMostNames; ++i) absent.Note("other" + std::to_string(i));
    EXPECT_FALSE(absent.NotedSince("x", second)) << "a note no longer remembered";
    EXPECT_TRUE(absent.NotedSince("other0", second));
}

// While packets are held for a target, a send is admitted only when its own bytes still fit
// within the bound beside them: up to the bound exactly, and not one byte past it.
TEST(HeldBytesBound, ASendIsAdmittedWhileItsOwnBytesFitWithinTheBound) {
    struct Case {
        int64_t pastTheBound;  // what held plus the send's bytes would exceed the bound by
        bool admitted;
    } cases[] = {{-1000, true}, {-1, true}, {0, true}, {1, false}, {4096, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pastTheBound);
        HeldBytes held;
        SharePacket* waiting = HeldPacket("full", 60000);
        held.Hold("full", &waiting, 1);
        uint64_t before = held.HeldFor("full");
        ASSERT_EQ(before, HeldBytes::EntryBytes(60000));
        uint64_t bytes = static_cast<uint64_t>(static_cast<int64_t>(HeldBytes::kBound - before) + c.pastTheBound);
        bool counted = false;
        EXPECT_EQ(held.Admit("full", bytes, &counted), c.admitted);
        EXPECT_EQ(counted, c.admitted);
        EXPECT_EQ(held.HeldFor("full"), c.admitted ? before + bytes : before);
        // A target with nothing held admits anything that fits a ring, uncounted.
        EXPECT_TRUE(held.Admit("other", bytes, &counted));
        EXPECT_FALSE(counted);
        held.Unhold("full", held.HeldFor("full"));
        UncountHeld(waiting);
        ReleaseSharePacket(waiting);
    }
}

// The open-queue order keeps at most 64 queues open, closing the least recently used one that
// holds no packets; an entry with held packets keeps its queue, past the limit if all do.
TEST(OpenQueueLimit, SixtyFourStayOpenAndTheIdlestWithoutHeldPacketsCloses) {
    constexpr size_t kLimit = 64;
    static_assert(OpenQueueOrder::kMostOpenQueues == kLimit);
    struct Case {
        const char* name;
        size_t entries;
        size_t holding;  // the first ones hold packets
        size_t open;     // queues open at the end
    } cases[] = {{"none holds packets", 100, 0, kLimit},
                 {"the idlest hold packets", 100, 3, kLimit},
                 {"all hold packets", 70, 70, 70}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenQueueOrder order;
        std::deque<PeerEntry> entries(c.entries);
        for (size_t i = 0; i < c.entries; ++i) {
            if (i < c.holding) entries[i].backlog.push_back(HeldPacket("peer", 10));
            order.MakeRoomForOne();
            EXPECT_LE(order.Count(), std::max(kLimit - 1, i)) << "room for the one that opens now, " << i;
            order.Touch(entries[i]);
            // Used again late: among the most recently used then, so it stays open.
            if (c.holding < c.entries && i == c.entries - 10) order.Touch(entries[c.holding]);
        }
        EXPECT_EQ(order.Count(), c.open);
        for (size_t i = 0; i < c.entries; ++i) {
            bool keptOpen = i <= c.holding || i >= c.entries - (c.open - c.holding - 1);
            EXPECT_EQ(entries[i].openOrder == &order, keptOpen) << i;
        }
        for (PeerEntry& entry : entries) entry.ReleaseQueue();
    }
}

}  // namespace
