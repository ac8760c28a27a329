// Soak: ten million small messages and then a million synchronous requests through one pair of
// processes, with what each process holds (resident memory, open descriptors) sampled at the
// start (a tenth of the messages in, when the sender's window has been full and the allocators
// have grown to it), the middle (the last message) and the end (the last request). Not part of the check run: make soak
// runs it, and once more with fewer packets under valgrind's memcheck. VEKIPC_SOAK_MESSAGES and VEKIPC_SOAK_REQUESTS
// set the counts; VEKIPC_SOAK_FLAT=0 only prints the samples (under valgrind they are valgrind's).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "process_figures.h"
#include "support/peer.h"
#include "vekIPC.h"

using namespace vekipc::test;

namespace {

constexpr unsigned short kChannel = 3;
// The receiver acknowledges every kAckEvery messages; the sender keeps at most kWindow unacknowledged,
// so that a receiver slower than its sender is not buried under held packets.
constexpr uint64_t kAckEvery = 8192;
constexpr uint64_t kWindow = 8 * kAckEvery;

uint64_t EnvCount(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct Numbered {
    uint64_t index;
    uint64_t check;
};

Numbered Number(uint64_t index) { return {index, index * 0x9E3779B97F4A7C15ull}; }

bool ReadNumbered(const SharePacket* packet, Numbered* out) {
    if (packet->payload == nullptr || packet->payloadLength != sizeof *out) return false;
    std::memcpy(out, packet->payload, sizeof *out);
    return true;
}

struct Sample {
    std::string phase;
    size_t residentKiB = 0;
    size_t handles = 0;
};

Sample TakeSample(const std::string& phase) { return {phase, ResidentKiB(), OpenHandleCount()}; }

std::string SampleLine(const Sample& sample) {
    return "sample " + sample.phase + " " + std::to_string(sample.residentKiB) + " " + std::to_string(sample.handles);
}

uint64_t NowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The sending side. args: own name, the receiver's name, messages, requests.
VEKIPC_PEER_ROLE(soak_sender) {
    const std::string& name = args.at(0);
    const std::string& receiver = args.at(1);
    uint64_t messages = std::stoull(args.at(2));
    uint64_t requests = std::stoull(args.at(3));
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(kChannel);
    if (channel == nullptr) return 2;
    std::vector<Sample> samples;
    uint64_t acknowledged = 0;
    for (uint64_t i = 0; i < messages; ++i) {
        if (i == messages / 10) samples.push_back(TakeSample("start"));
        if (i + 1 == messages) samples.push_back(TakeSample("middle"));
        Numbered payload = Number(i);
        if (ChannelSend(channel, receiver.c_str(), &payload, sizeof payload) <= 0) return 3;
        while (i + 1 - acknowledged >= kWindow) {
            if (ChannelWaitForEvent(channel, kPeerTimeoutMs) != VEKIPC_EVENT_RECEIVE) return 4;
            while (SharePacket* ack = ChannelGetRecvPacket(channel)) {
                Numbered count{};
                if (ReadNumbered(ack, &count)) acknowledged = count.index;
                DestroySharePacket(ack);
            }
        }
    }
    for (uint64_t i = 0; i < requests; ++i) {
        Numbered payload = Number(i);
        SharePacket* response = nullptr;
        int sequence = ChannelSendRequestSync(channel, receiver.c_str(), &payload, sizeof payload, &response,
                                              kPeerTimeoutMs, nullptr, nullptr);
        Numbered answer{};
        bool right = sequence > 0 && response != nullptr && ReadNumbered(response, &answer) && answer.index == i &&
                     answer.check == ~payload.check;
        DestroySharePacket(response);
        if (!right) return 5;
    }
    samples.push_back(TakeSample("end"));
    for (const Sample& sample : samples) PeerSay(SampleLine(sample));
    // Acknowledgements still on the list are released by the channel.
    PeerSay("done");
    std::string line;
    while (PeerHear(&line) && line != "quit") {
    }
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 6;
}

void PrintSamples(const char* who, const std::vector<Sample>& samples) {
    std::printf("soak %s:", who);
    for (const Sample& sample : samples)
        std::printf("  %s %zu KiB resident, %zu descriptors", sample.phase.c_str(), sample.residentKiB, sample.handles);
    std::printf("\n");
}

// Between the start and the end, neither side holds a descriptor more, and resident memory
// grows by no more than noise: 4 MiB, under half a byte for each packet of a full run.
void ExpectFlat(const char* who, const std::vector<Sample>& samples) {
    ASSERT_EQ(samples.size(), 3u) << who;
    for (const Sample& sample : samples) EXPECT_EQ(sample.handles, samples[0].handles) << who << " " << sample.phase;
    EXPECT_LE(samples[2].residentKiB, samples[0].residentKiB + 4096) << who;
}

TEST(Soak, TenMillionMessagesAndAMillionRequestsLeaveMemoryAndHandlesFlat) {
    uint64_t messages = EnvCount("VEKIPC_SOAK_MESSAGES", 10000000);
    uint64_t requests = EnvCount("VEKIPC_SOAK_REQUESTS", 1000000);
    std::string name = UniqueName("soak");
    ASSERT_TRUE(IPCStartup(name.c_str()));
    Channel* channel = ChannelCreate(kChannel);
    ASSERT_NE(channel, nullptr);
    PeerProcess sender;
    std::string senderName = UniqueName("sender");
    ASSERT_TRUE(sender.Start("soak_sender", {senderName, name, std::to_string(messages), std::to_string(requests)}));

    std::vector<Sample> samples;
    uint64_t received = 0;
    uint64_t answered = 0;
    std::string problem;
    uint64_t begin = NowMs();
    uint64_t messagesDoneMs = 0;
    while (problem.empty() && (received < messages || answered < requests)) {
        int event = ChannelWaitForEvent(channel, kPeerTimeoutMs);
        if (event != VEKIPC_EVENT_RECEIVE) {
            problem = "waiting gave " + std::to_string(event) + " after " + std::to_string(received) +
                      " messages and " + std::to_string(answered) + " requests";
            break;
        }
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            Numbered number{};
            if (!ReadNumbered(packet, &number) || number.check != Number(number.index).check) {
                problem = "a damaged packet";
            } else if (packet->type == VEKIPC_REQUEST) {
                if (number.index != answered)
                    problem = "request " + std::to_string(number.index) + " for " + std::to_string(answered);
                Numbered answer{number.index, ~number.check};
                ChannelSendResponse(channel, senderName.c_str(), &answer, sizeof answer,
                                    static_cast<int>(packet->sequence));
                ++answered;
            } else {
                if (number.index != received)
                    problem = "message " + std::to_string(number.index) + " for " + std::to_string(received);
                ++received;
                if (received == messages / 10) samples.push_back(TakeSample("start"));
                if (received == messages) samples.push_back(TakeSample("middle"));
                if (received == messages) messagesDoneMs = NowMs();
                if (received % kAckEvery == 0 || received == messages) {
                    Numbered count{received, 0};
                    ChannelSend(channel, senderName.c_str(), &count, sizeof count);
                }
            }
            DestroySharePacket(packet);
        }
    }
    uint64_t end = NowMs();
    samples.push_back(TakeSample("end"));
    ASSERT_EQ(problem, "");

    std::vector<Sample> senderSamples;
    std::string line;
    while (sender.ReadLine(&line) && line != "done") {
        char phase[16] = {};
        Sample sample;
        if (std::sscanf(line.c_str(), "sample %15s %zu %zu", phase, &sample.residentKiB, &sample.handles) == 3) {
            sample.phase = phase;
            senderSamples.push_back(sample);
        }
    }
    sender.WriteLine("quit");
    EXPECT_EQ(sender.Wait(), 0);
    ChannelDestroy(channel);
    EXPECT_TRUE(IPCCleanup());

    double messageSeconds = static_cast<double>(messagesDoneMs - begin) / 1000.0;
    double requestSeconds = static_cast<double>(end - messagesDoneMs) / 1000.0;
    std::printf("soak: %llu messages in %.1f s, %llu synchronous requests in %.1f s, every one in order and intact\n",
                static_cast<unsigned long long>(received), messageSeconds, static_cast<unsigned long long>(answered),
                requestSeconds);
    PrintSamples("receiver", samples);
    PrintSamples("sender", senderSamples);
    std::fflush(stdout);
    if (EnvCount("VEKIPC_SOAK_FLAT", 1) != 0) {
        ExpectFlat("receiver", samples);
        ExpectFlat("sender", senderSamples);
    }
}

}  // namespace
