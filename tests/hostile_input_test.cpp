// Hostile input through the public interface, between real processes: endpoint names and
// payloads at every boundary, names made of any bytes, and another user who tries to see,
// probe and write into this user's endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "endpoint/ipc_endpoint.h"
#include "support/other_user.h"
#include "support/peer.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#endif

using namespace vekipc::test;

namespace {

constexpr unsigned short kChannel = 9;

// Names travel to peers as hex, so that no byte depends on how a command line carries it.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

std::string Unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string NameOf(const char (&field)[VEKIPC_MAX_NAME]) { return std::string(field, strnlen(field, VEKIPC_MAX_NAME)); }

std::string PayloadOf(const SharePacket* packet) {
    return packet->payload == nullptr ? ""
                                      : std::string(static_cast<const char*>(packet->payload), packet->payloadLength);
}

// A peer endpoint that sends every payload back to its sender: a plain message or a response as
// a plain message, a request as its response. args: hex name.
VEKIPC_PEER_ROLE(mirror) {
    std::string name = Unhex(args.at(0));
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(kChannel);
    if (channel == nullptr) return 2;
    std::thread quitter([channel] {
        std::string line;
        while (PeerHear(&line, 600000) && line != "quit") {
        }
        ChannelClose(channel);
    });
    PeerSay("ready");
    while (ChannelWaitForEvent(channel, VEKIPC_INFINITE) != VEKIPC_EVENT_CLOSED) {
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            std::string sender = NameOf(packet->senderName);
            auto length = static_cast<int>(packet->payloadLength);
            if (packet->type == VEKIPC_REQUEST)
                ChannelSendResponse(channel, sender.c_str(), packet->payload, length,
                                    static_cast<int>(packet->sequence));
            else
                ChannelSend(channel, sender.c_str(), packet->payload, length);
            DestroySharePacket(packet);
        }
    }
    quitter.join();
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 3;
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = UniqueName("host");
        ASSERT_TRUE(IPCStartup(name_.c_str()));
        channel_ = ChannelCreate(kChannel);
        ASSERT_NE(channel_, nullptr);
    }
    void TearDown() override {
        ChannelDestroy(channel_);
        IPCCleanup();
    }
    void StartMirror(const std::string& name) {
        ASSERT_TRUE(mirror_.Start("mirror", {Hex(name)}));
        ASSERT_TRUE(mirror_.WaitForLine("ready"));
    }
    void StopMirror() {
        ASSERT_TRUE(mirror_.WriteLine("quit"));
        EXPECT_EQ(mirror_.Wait(), 0);
    }
    // The next packet on our channel, or null when none comes within the bound.
    SharePacket* Next() {
        // A count can be left from a packet taken before its wait: wait again until one is there.
        for (;;) {
            if (SharePacket* packet = ChannelGetRecvPacket(channel_)) return packet;
            if (ChannelWaitForEvent(channel_, kPeerTimeoutMs) != VEKIPC_EVENT_RECEIVE) return nullptr;
        }
    }
    // Sends payload to target and checks that it comes back whole from that sender.
    void ExpectEcho(const std::string& target, const std::string& payload) {
        ASSERT_GT(ChannelSend(channel_, target.c_str(), payload.data(), static_cast<int>(payload.size())), 0);
        SharePacket* echo = Next();
        ASSERT_NE(echo, nullptr) << "no echo from " << Hex(target);
        EXPECT_EQ(NameOf(echo->senderName), target);
        EXPECT_TRUE(PayloadOf(echo) == payload);
        DestroySharePacket(echo);
    }

    std::string name_;
    Channel* channel_ = nullptr;
    PeerProcess mirror_;
};

// ---- Names at the boundaries -----------------------------------------------------------------

class BoundaryNames : public HostileInput, public ::testing::WithParamInterface<size_t> {};

// A name of 1 or 32 characters is an endpoint others reach and probe; the name one character
// longer is another (and an impossible) name, and targets of 0 or 33 characters are refused by
// every send without drawing a number.
TEST_P(BoundaryNames, AcceptedNamesAreReachedAndLongerOnesAreOtherNames) {
    std::string name = UniqueName("b");
    name = GetParam() == 1 ? std::string(1, static_cast<char>('A' + name.size() % 26)) : name;
    while (name.size() < GetParam()) name += 'n';
    name = name.substr(name.size() - GetParam());
    StartMirror(name);
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    std::string longer = name + "x";
    EXPECT_FALSE(IPCCheckActive(longer.c_str()));
    ExpectEcho(name, "to " + name);

    IPCEndpoint::Instance().SetSequenceCounter(1000);
    SharePacket* response = nullptr;
    std::vector<std::string> refusedNames{"", std::string(VEKIPC_MAX_NAME + 1, 'r')};
    if (longer.size() > VEKIPC_MAX_NAME) refusedNames.push_back(longer);
    for (const std::string& refused : refusedNames) {
        EXPECT_EQ(ChannelSend(channel_, refused.c_str(), "x", 1), 0);
        EXPECT_EQ(ChannelSendRequest(channel_, refused.c_str(), "x", 1), 0);
        EXPECT_EQ(ChannelSendResponse(channel_, refused.c_str(), "x", 1, 5), 0);
        EXPECT_EQ(ChannelSendRequestSync(channel_, refused.c_str(), "x", 1, &response, 0, nullptr, nullptr), 0);
    }
    EXPECT_EQ(ChannelSend(channel_, name.c_str(), nullptr, 0), 1001) << "a refused send drew a number";
    SharePacket* echo = Next();
    ASSERT_NE(echo, nullptr);
    DestroySharePacket(echo);
    StopMirror();
    EXPECT_FALSE(IPCCheckActive(name.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, BoundaryNames, ::testing::Values(size_t{1}, size_t{32}),
                         [](const ::testing::TestParamInfo<size_t>& test) {
                             return "Length" + std::to_string(test.param);
                         });

// ---- Payloads at the boundaries --------------------------------------------------------------

enum class SendKind { kPlain, kRequest, kResponse, kSynchronous };

const char* KindName(SendKind kind) {
    switch (kind) {
        case SendKind::kPlain:
            return "Plain";
        case SendKind::kRequest:
            return "Request";
        case SendKind::kResponse:
            return "Response";
        case SendKind::kSynchronous:
            return "Synchronous";
    }
    return "";
}

void PrintTo(SendKind kind, std::ostream* out) { *out << KindName(kind); }

// 0, 1, the largest payload that fits an empty ring, and one byte more.
const uint32_t kPayloadSizes[] = {0, 1, kQueueMaxPayload, kQueueMaxPayload + 1};

class BoundaryPayloads : public HostileInput, public ::testing::WithParamInterface<std::tuple<SendKind, uint32_t>> {};

// 0, 1 and the largest payload that fits a ring travel whole by every kind of send and come
// back by the mirror's answer; one byte more is refused by the send itself and draws no number.
TEST_P(BoundaryPayloads, TravelWholeUpToTheLargestThatFitsAndNoFurther) {
    struct {
        SendKind kind;
        uint32_t size;
    } test{std::get<0>(GetParam()), std::get<1>(GetParam())};
    std::string mirrorName = UniqueName("mirror");
    StartMirror(mirrorName);
    std::string payload(test.size, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 13 + test.size) & 0xFF);
    const char* data = payload.empty() ? nullptr : payload.data();
    auto length = static_cast<int>(payload.size());
    bool fits = test.size <= kQueueMaxPayload;

    IPCEndpoint::Instance().SetSequenceCounter(2000);
    int result = 0;
    SharePacket* response = nullptr;
    switch (test.kind) {
        case SendKind::kPlain:
            result = ChannelSend(channel_, mirrorName.c_str(), data, length);
            break;
        case SendKind::kRequest:
            result = ChannelSendRequest(channel_, mirrorName.c_str(), data, length);
            break;
        case SendKind::kResponse:
            result = ChannelSendResponse(channel_, mirrorName.c_str(), data, length, 77);
            break;
        case SendKind::kSynchronous:
            result = ChannelSendRequestSync(channel_, mirrorName.c_str(), data, length, &response, kPeerTimeoutMs,
                                            nullptr, nullptr);
            break;
    }
    if (!fits) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ChannelSend(channel_, mirrorName.c_str(), nullptr, 0), 2001) << "the refused send drew a number";
        SharePacket* marker = Next();
        ASSERT_NE(marker, nullptr);
        EXPECT_EQ(marker->payloadLength, 0u) << "the refused packet went out";
        DestroySharePacket(marker);
    } else {
        EXPECT_EQ(result, test.kind == SendKind::kResponse ? 77 : 2001);
        SharePacket* back = test.kind == SendKind::kSynchronous ? response : Next();
        ASSERT_NE(back, nullptr);
        bool answered = test.kind == SendKind::kRequest || test.kind == SendKind::kSynchronous;
        EXPECT_EQ(back->type, static_cast<uint32_t>(answered ? VEKIPC_RESPONSE : VEKIPC_SEND));
        EXPECT_EQ(back->payloadLength, test.size);
        EXPECT_EQ(back->payload == nullptr, test.size == 0);
        EXPECT_TRUE(PayloadOf(back) == payload);
        DestroySharePacket(back);
    }
    StopMirror();
}

INSTANTIATE_TEST_SUITE_P(Table, BoundaryPayloads,
                         ::testing::Combine(::testing::Values(SendKind::kPlain, SendKind::kRequest, SendKind::kResponse,
                                                              SendKind::kSynchronous),
                                            ::testing::ValuesIn(kPayloadSizes)),
                         [](const ::testing::TestParamInfo<std::tuple<SendKind, uint32_t>>& test) {
                             return std::string(KindName(std::get<0>(test.param))) + "Bytes" +
                                    std::to_string(std::get<1>(test.param));
                         });

// ---- Names of any bytes ----------------------------------------------------------------------

#ifndef _WIN32
std::set<std::string> Entries(const std::string& path) {
    std::set<std::string> names;
    if (DIR* directory = opendir(path.c_str())) {
        while (dirent* entry = readdir(directory)) names.insert(entry->d_name);
        closedir(directory);
    }
    return names;
}

std::string NamespaceDirectory() {
    const char* directory = std::getenv("VEKIPC_NAMESPACE");
    return directory != nullptr ? directory : "/dev/shm/vekipc-" + std::to_string(geteuid());
}
#endif

class HostileNames : public HostileInput, public ::testing::WithParamInterface<const char*> {};

// An endpoint whose name holds '/', "..", control characters or bytes 0x80 to 0xFF is an
// endpoint like any other: reached, probed, gone with its process, and (Linux) nothing of it
// lies outside this user's namespace directory.
TEST_P(HostileNames, StayInsideTheNamespaceAndWorkLikeAnyName) {
    std::string stem = UniqueName("h");
    std::string name = stem + GetParam();
    StartMirror(name);
    EXPECT_TRUE(IPCCheckActive(name.c_str()));
    ExpectEcho(name, "hostile");
#ifndef _WIN32
    // Other suites make their own directories beside ours meanwhile: look for this name's stem.
    std::string directory = NamespaceDirectory();
    std::string parent = directory.substr(0, directory.rfind('/'));
    std::string grandparent = parent.substr(0, parent.rfind('/'));
    for (const std::string& outside : {parent, grandparent})
        for (const std::string& entry : Entries(outside))
            EXPECT_EQ(entry.find(stem), std::string::npos) << entry << " in " << outside;
    bool inside = false;
    for (const std::string& entry : Entries(directory)) inside = inside || entry.rfind(stem, 0) == 0;
    EXPECT_TRUE(inside) << "no object of the name in the namespace directory";
#endif
    StopMirror();
    EXPECT_FALSE(IPCCheckActive(name.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Table, HostileNames,
                         ::testing::Values("/a/b", "/../../x", "..", "\x01\x1f\x7f", "\x80\xff\xe9", "%2F"),
                         [](const ::testing::TestParamInfo<const char*>& test) {
                             return "Name" + std::to_string(test.index);
                         });

// ---- Another user ----------------------------------------------------------------------------

#ifndef _WIN32
// Runs as another user, with this user's namespace directory in its environment: it can neither
// probe nor reach the victim's endpoint through the interface or around it, nor start one in
// that directory; from its own namespace a send to the victim's name finds nobody. args: the
// victim's name, hex.
VEKIPC_PEER_ROLE(other_user_endpoint_probe) {
    std::string victim = Unhex(args.at(0));
    const char* directory = std::getenv("VEKIPC_NAMESPACE");
    if (directory == nullptr) return 9;
    struct stat status {};
    if (stat((std::string(directory) + "/x").c_str(), &status) == 0 || errno != EACCES) return 10;  // no looking inside
    if (IPCCheckActive(victim.c_str())) return 11;
    if (IPCStartup(UniqueName("intruder").c_str())) return 12;  // nor making anything there
    std::string segment = victim + "_RECV_DATA_QUEUE_SPQ_SHAREMEMORY";
    if (ShareMemoryOpen(segment.c_str()) != nullptr) return 13;
    if (ShareMemoryCreate(segment.c_str(), 16) != nullptr) return 14;
    unsetenv("VEKIPC_NAMESPACE");
    if (IPCCheckActive(victim.c_str())) return 15;
    if (!IPCStartup(UniqueName("intruder").c_str())) return 16;
    Channel* channel = ChannelCreate(kChannel);
    if (channel == nullptr) return 17;
    if (ChannelSend(channel, victim.c_str(), "intruder", 8) <= 0) return 18;
    // The victim does not exist for it: the send is answered by a notice.
    if (ChannelWaitForEvent(channel, kPeerTimeoutMs) != VEKIPC_EVENT_DISCONNECT) return 19;
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 20;
}

TEST_F(HostileInput, AnotherUserCannotProbeOrWriteIntoThisUsersEndpoint) {
    std::string unavailable = AnotherUserUnavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    std::string directory = NamespaceDirectory();
    std::set<std::string> before = Entries(directory);
    EXPECT_EQ(RunPeerRoleAsAnotherUser("other_user_endpoint_probe", {Hex(name_)}), 0)
        << "the other user reached this user's endpoint (step code)";
    for (const std::string& entry : Entries(directory))
        EXPECT_EQ(before.count(entry), 1u) << "the other user made " << entry << " in this user's namespace";
    // Nothing of the intruder's arrived: it would be ahead of our own marker in our ring.
    ExpectEcho(name_, "marker");
    EXPECT_EQ(ChannelGetRecvPacket(channel_), nullptr);
}

// ---- The namespace directory -------------------------------------------------------------------

// Plants what another user could leave at a namespace directory's path in a sticky, world-
// writable directory such as /dev/shm. args: kind, path.
VEKIPC_PEER_ROLE(plant_namespace) {
    const std::string& kind = args.at(0);
    const std::string& path = args.at(1);
    if (kind == "closed-directory") return mkdir(path.c_str(), 0700) == 0 ? 0 : 1;
    if (kind == "open-directory") return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0777) == 0 ? 0 : 1;
    if (kind == "link") {
        std::string target = path + "-target";
        return mkdir(target.c_str(), 0777) == 0 && chmod(target.c_str(), 0777) == 0 &&
                       symlink(target.c_str(), path.c_str()) == 0
                   ? 0
                   : 1;
    }
    return 2;
}

// Starts an endpoint in the planted namespace args[0], which must fail for that reason alone
// (EACCES) and make nothing; then in args[1], the way out, which must work.
VEKIPC_PEER_ROLE(start_in_planted_namespace) {
    setenv("VEKIPC_NAMESPACE", args.at(0).c_str(), 1);
    std::string name = UniqueName("victim");
    errno = 0;
    if (IPCStartup(name.c_str())) return 1;
    if (errno != EACCES) return 2;
    errno = 0;
    if (ShareMemoryCreate(UniqueName("segment").c_str(), 16) != nullptr || errno != EACCES) return 3;
    if (IPCCheckActive(name.c_str())) return 4;
    setenv("VEKIPC_NAMESPACE", args.at(1).c_str(), 1);
    if (!IPCStartup(name.c_str())) return 5;
    return IPCCleanup() ? 0 : 6;
}

// A sticky directory anyone may write, like /dev/shm, removed with everything in it.
class StickyScratch {
public:
    StickyScratch() {
        char path[] = "/tmp/vekipc-sticky-XXXXXX";
        if (mkdtemp(path) != nullptr && chmod(path, 01777) == 0) path_ = path;
    }
    ~StickyScratch() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

struct Plant {
    const char* kind;
    bool byAnotherUser;
};

class PlantedNamespace : public ::testing::TestWithParam<Plant> {};

// Whatever stands at the namespace directory's path that is not this user's private directory
// makes IPCStartup fail with EACCES, at once and every time, creates nothing through it, and
// VEKIPC_NAMESPACE leads out.
TEST_P(PlantedNamespace, StartupFailsWithEaccesAndTheDocumentedWayOutWorks) {
    Plant plant = GetParam();
    if (plant.byAnotherUser) {
        std::string unavailable = AnotherUserUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    }
    StickyScratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    std::string path = scratch.Path() + "/vekipc-" + std::to_string(geteuid());
    if (plant.byAnotherUser) {
        ASSERT_EQ(RunPeerRoleAsAnotherUser("plant_namespace", {plant.kind, path}), 0);
    } else {
        std::string target = scratch.Path() + "/mine";
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    }
    PeerProcess victim;
    ASSERT_TRUE(victim.Start("start_in_planted_namespace", {path, scratch.Path() + "/own"}));
    EXPECT_EQ(victim.Wait(), 0) << "step code";
    std::string through = std::string(plant.kind) == "link" ? path + "-target" : path;
    if (!plant.byAnotherUser) through = scratch.Path() + "/mine";
    for (const std::string& entry : Entries(through))
        EXPECT_TRUE(entry == "." || entry == "..") << entry << " made through the planted " << plant.kind;
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedNamespace,
                         ::testing::Values(Plant{"closed-directory", true}, Plant{"open-directory", true},
                                           Plant{"link", true}, Plant{"link", false}),
                         [](const ::testing::TestParamInfo<Plant>& test) {
                             std::string label = test.param.kind;
                             for (char& c : label)
                                 if (c == '-') c = '_';
                             return label + (test.param.byAnotherUser ? "_ByAnotherUser" : "_ByThisUser");
                         });

// Under a umask that takes the owner's own write bit (0277), an endpoint starts, reaches itself
// and a host segment opens by name: the library sets its files' modes itself. args: the
// namespace directory to make.
VEKIPC_PEER_ROLE(endpoint_under_umask) {
    umask(0277);
    setenv("VEKIPC_NAMESPACE", args.at(0).c_str(), 1);
    std::string name = UniqueName("masked");
    if (!IPCStartup(name.c_str())) return 1;
    Channel* channel = ChannelCreate(kChannel);
    if (channel == nullptr) return 2;
    if (ChannelSend(channel, name.c_str(), "self", 4) <= 0) return 3;
    if (ChannelWaitForEvent(channel, kPeerTimeoutMs) != VEKIPC_EVENT_RECEIVE) return 4;
    SharePacket* packet = ChannelGetRecvPacket(channel);
    if (packet == nullptr || PayloadOf(packet) != "self") return 5;
    DestroySharePacket(packet);
    std::string segmentName = UniqueName("masked-segment");
    ShareMemory* segment = ShareMemoryCreate(segmentName.c_str(), 64);
    ShareMemory* opened = ShareMemoryOpen(segmentName.c_str());
    if (segment == nullptr || opened == nullptr) return 6;
    ShareMemoryDestroy(opened);
    ShareMemoryDestroy(segment);
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 7;
}

// ---- A process of the same user ---------------------------------------------------------------

// Floods target with 4 KB packets, a window of them in flight, until the test says "stop"; then
// sends markers until one comes back, the proof that traffic flows both ways again. args: hex
// target.
VEKIPC_PEER_ROLE(flooding_sender) {
    std::string target = Unhex(args.at(0));
    if (!IPCStartup(UniqueName("honest").c_str())) return 1;
    Channel* channel = ChannelCreate(kChannel);
    if (channel == nullptr) return 2;
    std::atomic<bool> stop{false};
    std::thread listener([&stop] {
        std::string line;
        while (PeerHear(&line, 600000) && line != "stop") {
        }
        stop.store(true);
    });
    const std::string payload(4000, 'f');
    int inFlight = 0;
    bool flowing = false;
    while (!stop.load()) {
        if (inFlight < 32 && ChannelSend(channel, target.c_str(), payload.data(), static_cast<int>(payload.size())) > 0)
            ++inFlight;
        // Echoes lost with a cut ring never come: a quiet moment opens the window again.
        if (inFlight >= 32 && ChannelWaitForEvent(channel, 20) == VEKIPC_EVENT_TIMEOUT) inFlight = 0;
        while (SharePacket* echo = ChannelGetRecvPacket(channel)) {
            DestroySharePacket(echo);
            inFlight = inFlight > 0 ? inFlight - 1 : 0;
            if (!flowing) PeerSay("flowing");
            flowing = true;
        }
    }
    listener.join();
    bool echoed = false;
    for (int attempt = 0; attempt < 100 && !echoed; ++attempt) {
        if (ChannelSend(channel, target.c_str(), "marker", 6) <= 0) return 3;
        while (!echoed && ChannelWaitForEvent(channel, 200) == VEKIPC_EVENT_RECEIVE) {
            while (SharePacket* echo = ChannelGetRecvPacket(channel)) {
                echoed = echoed || PayloadOf(echo) == "marker";
                DestroySharePacket(echo);
            }
        }
    }
    if (!echoed) return 4;
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 5;
}

class TruncatedRing : public HostileInput, public ::testing::WithParamInterface<off_t> {};

// A process of the same user cuts the receive queue's file short, again and again, while an
// honest sender floods it: neither the queue's owner nor the sender dies of SIGBUS, and once the
// cutting stops a marker makes the round trip. What the cut took is lost.
TEST_P(TruncatedRing, NeitherTheOwnerNorAnHonestSenderDiesAndTrafficResumes) {
    std::string victim = UniqueName("cut");
    StartMirror(victim);
    PeerProcess sender;
    ASSERT_TRUE(sender.Start("flooding_sender", {Hex(victim)}));
    ASSERT_TRUE(sender.WaitForLine("flowing"));
    std::string ring = NamespaceDirectory() + "/" + victim + "_RECV_DATA_QUEUE_SPQ_SHAREMEMORY";
    for (int cut = 0; cut < 5; ++cut) {
        ASSERT_EQ(truncate(ring.c_str(), GetParam()), 0) << ring;
        SleepMs(30);
    }
    EXPECT_TRUE(sender.WriteLine("stop")) << "the honest sender died";
    EXPECT_EQ(sender.Wait(), 0) << "the honest sender (step code, or -1: killed)";
    StopMirror();
}

// All of it, the object header included; the whole ring but not the header; all but the ring's
// first two pages, so that its header words stay and its entries go.
INSTANTIATE_TEST_SUITE_P(Table, TruncatedRing, ::testing::Values(off_t{0}, off_t{4096}, off_t{4096 + 8192}),
                         [](const ::testing::TestParamInfo<off_t>& test) {
                             return "CutTo" + std::to_string(test.param);
                         });

// Root may open any file whatever its mode, so the case runs as another user where it can.
TEST(NamespaceFiles, AnEndpointWorksUnderAUmaskThatMasksTheOwnersWriteBit) {
    StickyScratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    std::string directory = scratch.Path() + "/masked";
    if (geteuid() == 0) {
        std::string unavailable = AnotherUserUnavailable();
        if (!unavailable.empty()) GTEST_SKIP() << "as root: " << unavailable;
        EXPECT_EQ(RunPeerRoleAsAnotherUser("endpoint_under_umask", {directory}), 0) << "step code";
    } else {
        PeerProcess peer;
        ASSERT_TRUE(peer.Start("endpoint_under_umask", {directory}));
        EXPECT_EQ(peer.Wait(), 0) << "step code";
    }
}
#endif

}  // namespace
