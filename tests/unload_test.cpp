// Unloading the module and ending the process while an endpoint is active: the unload returns
// in bounded time, no worker thread is left running code that goes away, and other processes
// see the endpoint gone. Each case runs in a peer process, so that a hang fails the test
// instead of stopping the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "endpoint_helpers.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace vekipc::test;

#if !defined(_WIN32)
// Set in a forked child. The child inherits blocks that only the parent's other threads' stacks
// referred to; its exit's leak check (AddressSanitizer builds) would count them as its own.
static bool inForkedChild = false;
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() { return inForkedChild ? 1 : 0; }
#endif
#endif

namespace {

// The built library, loaded at run time. It has its own endpoint, apart from the one that the
// test binary's own copy of the library keeps.
class LoadedModule {
public:
    bool Load() {
#if defined(_WIN32)
        // The build gives a Unix path; under Wine drive Z: is the Unix root.
        std::string path = std::string("Z:") + VEKIPC_MODULE_PATH;
        for (char& c : path)
            if (c == '/') c = '\\';
        handle_ = LoadLibraryA(path.c_str());
#else
        handle_ = dlopen(VEKIPC_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
        return handle_ != nullptr;
    }

    template <typename Function>
    Function Find(const char* name) {
#if defined(_WIN32)
        return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name)));
#else
        return reinterpret_cast<Function>(dlsym(handle_, name));
#endif
    }

    bool Unload() {
        void* handle = handle_;
        handle_ = nullptr;
#if defined(_WIN32)
        return FreeLibrary(static_cast<HMODULE>(handle)) != FALSE;
#else
        return dlclose(handle) == 0;
#endif
    }

private:
    void* handle_ = nullptr;
};

// The exports a host uses here, taken from the loaded module.
struct ModuleExports {
    bool (*startup)(const char*);
    bool (*tryCleanup)();
    Channel* (*channelCreate)(unsigned short);
    bool (*channelDestroy)(Channel*);
    int (*channelSend)(Channel*, const char*, const void*, int);
    int (*channelWait)(Channel*, unsigned int);
    SharePacket* (*channelGetRecvPacket)(Channel*);
    bool (*destroyPacket)(SharePacket*);

    bool Resolve(LoadedModule& module) {
        startup = module.Find<decltype(startup)>("IPCStartup");
        tryCleanup = module.Find<decltype(tryCleanup)>("IPCTryCleanup");
        channelCreate = module.Find<decltype(channelCreate)>("ChannelCreate");
        channelDestroy = module.Find<decltype(channelDestroy)>("ChannelDestroy");
        channelSend = module.Find<decltype(channelSend)>("ChannelSend");
        channelWait = module.Find<decltype(channelWait)>("ChannelWaitForEvent");
        channelGetRecvPacket = module.Find<decltype(channelGetRecvPacket)>("ChannelGetRecvPacket");
        destroyPacket = module.Find<decltype(destroyPacket)>("DestroySharePacket");
        return startup && tryCleanup && channelCreate && channelDestroy && channelSend && channelWait &&
               channelGetRecvPacket && destroyPacket;
    }
};

// Starts the module's endpoint under name and makes it carry one packet to itself on
// *channel, so that both worker threads have run. The host destroys the channel.
bool StartWithTraffic(ModuleExports& exports, const std::string& name, Channel** channel) {
    if (!exports.startup(name.c_str())) return false;
    *channel = exports.channelCreate(3);
    if (*channel == nullptr || exports.channelSend(*channel, name.c_str(), "hello", 5) <= 0) return false;
    if (exports.channelWait(*channel, kPeerTimeoutMs) != VEKIPC_EVENT_RECEIVE) return false;
    SharePacket* packet = exports.channelGetRecvPacket(*channel);
    bool arrived = packet != nullptr && PayloadOf(packet) == "hello";
    exports.destroyPacket(packet);
    return arrived;
}

enum class Ending { Unload, TryCleanupThenUnload, ExitWithModuleLoaded, ExitWithStaticCopy };

int RunEnding(Ending ending, const std::string& name) {
    if (ending == Ending::ExitWithStaticCopy) {
        if (!IPCStartup(name.c_str())) return 10;
        PeerSay("started");
        return 0;  // exit() runs the unload of the copy linked into this binary
    }
    LoadedModule module;
    ModuleExports exports{};
    if (!module.Load() || !exports.Resolve(module)) return 11;
    Channel* channel = nullptr;
    if (!StartWithTraffic(exports, name, &channel)) return 12;
    PeerSay("started");
    // The channel of the traffic is still registered: the try is refused and all stays up.
    if (ending == Ending::TryCleanupThenUnload && exports.tryCleanup()) return 13;
    // The host is done with its channel; the endpoint stays active into the exit or unload.
    exports.channelDestroy(channel);
    if (ending == Ending::ExitWithModuleLoaded) return 0;
    if (!module.Unload()) return 14;
    PeerSay("unloaded");
    // The process goes on: the name is free and this binary's own copy can take it.
    PeerSay(std::string("gone: ") + (IsEndpointAlive(name.c_str()) ? "no" : "yes"));
    bool restarted = IPCStartup(name.c_str()) && IPCCleanup();
    PeerSay(std::string("restarted: ") + (restarted ? "yes" : "no"));
    return 0;
}

VEKIPC_PEER_ROLE(module_ending) { return RunEnding(static_cast<Ending>(std::stoi(args.at(0))), args.at(1)); }

// A try-clean-up that succeeds needs no registered channel: start, close nothing, try, unload.
VEKIPC_PEER_ROLE(unload_after_try_cleanup) {
    LoadedModule module;
    ModuleExports exports{};
    if (!module.Load() || !exports.Resolve(module)) return 11;
    if (!exports.startup(args.at(0).c_str())) return 12;
    if (!exports.tryCleanup()) return 13;
    // The worker threads are ending by themselves while the module goes.
    if (!module.Unload()) return 14;
    PeerSay("unloaded");
    PeerSay(std::string("restarted: ") + (IPCStartup(args.at(0).c_str()) && IPCCleanup() ? "yes" : "no"));
    return 0;
}

struct EndingCase {
    const char* label;
    Ending ending;
};

class ModuleEndings : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ModuleEndings, EndsPromptlyAndOthersSeeTheEndpointGone) {
    std::string name = UniqueName("unload");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("module_ending", {std::to_string(static_cast<int>(GetParam().ending)), name}));
    ASSERT_TRUE(peer.WaitForLine("started"));
    bool unloads = GetParam().ending == Ending::Unload || GetParam().ending == Ending::TryCleanupThenUnload;
    if (unloads) {
        ASSERT_TRUE(peer.WaitForLine("unloaded")) << "the unload did not return";
        EXPECT_TRUE(peer.WaitForLine("gone: yes"));
        EXPECT_TRUE(peer.WaitForLine("restarted: yes"));
    }
    EXPECT_EQ(peer.Wait(), 0) << "the process did not end promptly";
    EXPECT_FALSE(IsEndpointAlive(name.c_str()));
    // Nothing of the ended endpoint holds its name any more.
    ASSERT_TRUE(IPCStartup(name.c_str()));
    EXPECT_TRUE(IPCCleanup());
}

INSTANTIATE_TEST_SUITE_P(Table, ModuleEndings,
                         ::testing::Values(EndingCase{"UnloadActive", Ending::Unload},
                                           EndingCase{"TryCleanupRefusedThenUnload", Ending::TryCleanupThenUnload},
                                           EndingCase{"ExitWithModuleLoaded", Ending::ExitWithModuleLoaded},
                                           EndingCase{"ExitWithStaticCopy", Ending::ExitWithStaticCopy}),
                         [](const ::testing::TestParamInfo<EndingCase>& test) { return test.param.label; });

TEST(ModuleUnload, RightAfterTryCleanupReturnsAndFreesTheName) {
    std::string name = UniqueName("tryunload");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("unload_after_try_cleanup", {name}));
    ASSERT_TRUE(peer.WaitForLine("unloaded")) << "the unload did not return";
    EXPECT_TRUE(peer.WaitForLine("restarted: yes"));
    EXPECT_EQ(peer.Wait(), 0);
}

// Loads, starts, unloads and loads again, three times in one process.
VEKIPC_PEER_ROLE(unload_cycles) {
    const std::string& name = args.at(0);
    for (int round = 0; round < 3; ++round) {
        LoadedModule module;
        ModuleExports exports{};
        Channel* channel = nullptr;
        if (!module.Load() || !exports.Resolve(module)) return 11;
        if (!StartWithTraffic(exports, name, &channel)) return 12;
        exports.channelDestroy(channel);
        if (!IsEndpointAlive(name.c_str())) return 13;
        if (!module.Unload()) return 14;
        if (IsEndpointAlive(name.c_str())) return 15;
        PeerSay("round " + std::to_string(round));
    }
    return 0;
}

TEST(ModuleUnload, LoadUnloadCyclesInOneProcess) {
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("unload_cycles", {UniqueName("cycles")}));
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(peer.WaitForLine("round " + std::to_string(round)));
    EXPECT_EQ(peer.Wait(), 0);
}

// ---- What was accepted before the end arrives ----------------------------------------------

// Exit: returning from main with the library linked in; ModuleExit: the same with the library
// loaded as a module, whose teardown Windows runs only after it has ended the library's threads;
// ModuleProcessExit: ExitProcess (Linux: exit) with the module loaded, without returning.
enum class SenderEnding { Cleanup, Exit, Unload, ModuleExit, ModuleProcessExit };

std::string NumberedPayload(uint32_t index, size_t size) {
    std::string payload(size < 4 ? 4 : size, 'n');
    std::memcpy(&payload[0], &index, 4);
    return payload;
}

// Sends count numbered packets of size bytes on channel 3 to a target (a send refused at the
// bound of held bytes is made again, as a host does), destroys the channel and ends at once: by
// IPCCleanup, by returning (exit() runs the unload of the copy linked into this binary), by
// unloading a loaded module, or by ending the process with the module loaded, without clean-up.
VEKIPC_PEER_ROLE(send_then_end) {
    auto ending = static_cast<SenderEnding>(std::stoi(args.at(0)));
    const std::string& name = args.at(1);
    const std::string& target = args.at(2);
    auto count = static_cast<uint32_t>(std::stoul(args.at(3)));
    auto size = static_cast<size_t>(std::stoul(args.at(4)));
    LoadedModule module;
    ModuleExports exports{};
    if (ending == SenderEnding::Unload || ending == SenderEnding::ModuleExit ||
        ending == SenderEnding::ModuleProcessExit) {
        if (!module.Load() || !exports.Resolve(module)) return 11;
    } else {
        exports.startup = IPCStartup;
        exports.channelCreate = ChannelCreate;
        exports.channelSend = ChannelSend;
        exports.channelDestroy = ChannelDestroy;
    }
    if (!exports.startup(name.c_str())) return 12;
    Channel* channel = exports.channelCreate(3);
    if (channel == nullptr) return 13;
    for (uint32_t i = 0; i < count; ++i) {
        std::string payload = NumberedPayload(i, size);
        if (WhenThereIsRoom([&] {
                return exports.channelSend(channel, target.c_str(), payload.data(), static_cast<int>(payload.size()));
            }) <= 0)
            return 14;
    }
    exports.channelDestroy(channel);
    switch (ending) {
        case SenderEnding::Cleanup:
            return IPCCleanup() ? 0 : 15;
        case SenderEnding::Exit:
            return 0;
        case SenderEnding::Unload:
            return module.Unload() ? 0 : 16;
        case SenderEnding::ModuleExit:
            return 0;
        case SenderEnding::ModuleProcessExit:
#if defined(_WIN32)
            ExitProcess(0);
#else
            std::exit(0);
#endif
    }
    return 17;
}

// Takes the numbered packets arriving on channel, in order, while the sender runs. Once it has
// ended, a packet to our own name, queued in our ring behind everything the sender pushed, says
// when all of that has been delivered. Returns how many arrived, each once and in order.
uint32_t ReceiveFromEndingSender(Channel* channel, const std::string& ownName, PeerProcess& sender, int* exitCode) {
    uint32_t next = 0;
    uint32_t marker = 0;
    uint32_t start = vekipc::kernel::TickCount();
    while (vekipc::kernel::TickCount() - start < 4 * kPeerTimeoutMs) {
        if (marker == 0 && (*exitCode = sender.Wait(0)) != -1)
            marker = static_cast<uint32_t>(ChannelSend(channel, ownName.c_str(), nullptr, 0));
        ChannelWaitForEvent(channel, 10);
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            bool isMarker = marker != 0 && packet->sequence == marker && packet->payloadLength == 0;
            uint32_t index = 0;
            if (!isMarker && packet->payloadLength >= 4) std::memcpy(&index, packet->payload, 4);
            DestroySharePacket(packet);
            if (isMarker) return next;
            if (index == next) ++next;
        }
    }
    return next;
}

struct DeliveryCase {
    const char* label;
    SenderEnding ending;
    uint32_t count;
    size_t size;
};

class EndingsDeliver : public StartedEndpoint, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(EndingsDeliver, EveryPacketAcceptedBeforeTheEnd) {
    const DeliveryCase& test = GetParam();
    Channel* channel = Open(3);
    ASSERT_NE(channel, nullptr);
    PeerProcess sender;
    ASSERT_TRUE(sender.Start("send_then_end", {std::to_string(static_cast<int>(test.ending)), UniqueName("sender"),
                                               name_, std::to_string(test.count), std::to_string(test.size)}));
    int exitCode = -1;
    uint32_t arrived = ReceiveFromEndingSender(channel, name_, sender, &exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(arrived, test.count);
}

// 1000 packets of 4000 bytes are eight rings full: the end waits while the receiver drains.
INSTANTIATE_TEST_SUITE_P(
    Table, EndingsDeliver,
    ::testing::Values(DeliveryCase{"CleanupAfterTen", SenderEnding::Cleanup, 10, 100},
                      DeliveryCase{"CleanupAfterAThousand", SenderEnding::Cleanup, 1000, 100},
                      DeliveryCase{"CleanupAfterEightRingsFull", SenderEnding::Cleanup, 1000, 4000},
                      DeliveryCase{"ExitAfterAThousand", SenderEnding::Exit, 1000, 100},
                      DeliveryCase{"UnloadAfterAThousand", SenderEnding::Unload, 1000, 100},
                      DeliveryCase{"ModuleExitAfterOne", SenderEnding::ModuleExit, 1, 100},
                      DeliveryCase{"ModuleExitAfterFifty", SenderEnding::ModuleExit, 50, 100},
                      DeliveryCase{"ModuleExitAfterThreeThousandOf20KB", SenderEnding::ModuleExit, 3000, 20000},
                      DeliveryCase{"ProcessExitAfterOne", SenderEnding::ModuleProcessExit, 1, 100},
                      DeliveryCase{"ProcessExitAfterFifty", SenderEnding::ModuleProcessExit, 50, 100},
                      DeliveryCase{"ProcessExitAfterThreeThousandOf20KB", SenderEnding::ModuleProcessExit, 3000,
                                   20000}),
    [](const ::testing::TestParamInfo<DeliveryCase>& test) { return test.param.label; });

// ---- Host exit handlers that run after the library's own ---------------------------------

// The peer's endpoint name and channel, for its exit handler.
char exitHandlerName[VEKIPC_MAX_NAME + 1];
Channel* exitHandlerChannel = nullptr;

std::string YesNo(bool value) { return value ? "yes" : "no"; }

void ReportAfterTheLibrarysExit() {
    bool active = IPCIsActive();
    bool named = IPCGetName() != nullptr;
    bool cleanedUp = IPCCleanup();
    bool tried = IPCTryCleanup();
    bool sent = ChannelSend(exitHandlerChannel, exitHandlerName, "late", 4) != 0;
    int event = ChannelWaitForEvent(exitHandlerChannel, 0);
    bool destroyed = ChannelDestroy(exitHandlerChannel);
    bool restarted = IPCStartup(exitHandlerName);
    bool created = ChannelCreate(0) != nullptr;
    PeerSay("active " + YesNo(active) + ", named " + YesNo(named) + ", cleanup " + YesNo(cleanedUp) + ", try " +
            YesNo(tried) + ", send " + YesNo(sent) + ", wait " + std::to_string(event) + ", destroy " +
            YesNo(destroyed) + ", startup " + YesNo(restarted) + ", create " + YesNo(created));
}

struct HostGuard {
    ~HostGuard() { ReportAfterTheLibrarysExit(); }
};

// An atexit handler or a static guard object, made before the library's first use, so that it
// runs after the library's own exit hook, as in any host whose guard is older than its endpoint.
VEKIPC_PEER_ROLE(host_exit_handler) {
    if (args.at(0) == "atexit") {
        std::atexit(ReportAfterTheLibrarysExit);
    } else {
        static HostGuard guard;
    }
    std::snprintf(exitHandlerName, sizeof exitHandlerName, "%s", args.at(1).c_str());
    if (!IPCStartup(exitHandlerName)) return 10;
    exitHandlerChannel = ChannelCreate(4);
    if (exitHandlerChannel == nullptr) return 11;
    PeerSay("started");
    return 0;
}

class HostExitHandlers : public ::testing::TestWithParam<const char*> {};

TEST_P(HostExitHandlers, FindTheEndpointStoppedAndEveryExportSafe) {
    std::string name = UniqueName("hostexit");
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("host_exit_handler", {GetParam(), name}));
    ASSERT_TRUE(peer.WaitForLine("started"));
    std::string line;
    ASSERT_TRUE(peer.ReadLine(&line)) << "the exit handler did not report";
    EXPECT_EQ(line, "active no, named no, cleanup no, try no, send no, wait 2, destroy yes, startup no, create no");
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_FALSE(IsEndpointAlive(name.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Table, HostExitHandlers, ::testing::Values("atexit", "guard"),
                         [](const ::testing::TestParamInfo<const char*>& test) { return std::string(test.param); });

#if !defined(_WIN32)
// A process forked from a host with an active endpoint inherits copies of its handles but none
// of its threads: its exit must leave the parent's endpoint alone and must not wait for threads
// that are not there. (Like any library with threads, this one is not for a forked child to
// call: a lock that a thread of the parent held at the fork stays held in the child.)

// Carries a packet to itself on channel 3; the endpoint must be active and its objects whole.
bool CarriesAPacket(Channel* channel, const std::string& name) {
    if (ChannelSend(channel, name.c_str(), "after", 5) <= 0) return false;
    if (ChannelWaitForEvent(channel, kPeerTimeoutMs) != VEKIPC_EVENT_RECEIVE) return false;
    SharePacket* packet = ChannelGetRecvPacket(channel);
    bool arrived = packet != nullptr && PayloadOf(packet) == "after";
    DestroySharePacket(packet);
    return arrived;
}

VEKIPC_PEER_ROLE(forking_host) {
    const std::string& name = args.at(0);
    if (!IPCStartup(name.c_str())) return 10;
    Channel* channel = ChannelCreate(3);
    if (channel == nullptr || !CarriesAPacket(channel, name)) return 11;
    pid_t child = fork();
    if (child < 0) return 12;
    if (child == 0) {
        inForkedChild = true;
        std::exit(0);  // runs the library's unload at exit, as any host's child would
    }
    // A child that waits for the parent's threads takes the unload's 10 s bound per thread. One
    // that is still there is killed: it holds copies of our descriptors, and with them our name.
    int status = -1;
    bool ended = false;
    for (int waited = 0; waited < 5000 && !ended; waited += 10) {
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) SleepMs(10);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    PeerSay(std::string("child ended: ") + (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "yes" : "no"));
    PeerSay(std::string("carries: ") + (CarriesAPacket(channel, name) ? "yes" : "no"));
    std::string line;
    PeerHear(&line);  // the test probes us meanwhile
    ChannelDestroy(channel);
    return IPCCleanup() ? 0 : 13;
}

TEST(ForkedChild, EndsPromptlyAndLeavesTheParentsEndpointAlone) {
    std::string name = UniqueName("forked");
    PeerProcess host;
    ASSERT_TRUE(host.Start("forking_host", {name}));
    EXPECT_TRUE(host.WaitForLine("child ended: yes"));
    EXPECT_TRUE(host.WaitForLine("carries: yes"));
    EXPECT_TRUE(IsEndpointAlive(name.c_str())) << "the child's exit took the parent's liveness mutex away";
    ASSERT_TRUE(host.WriteLine("done"));
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_FALSE(IsEndpointAlive(name.c_str()));
}

// What a child forked in the middle of traffic finds: the parent's endpoint gone for it, the
// parent's channels closed, its own endpoint under a new name able to talk with the parent. Its
// exit code names the first check that failed.
int ForkedChildFinds(Channel* parentsChannel, const std::string& parentName, const std::string& childName) {
    if (IPCIsActive() || IPCGetName() != nullptr) return 20;
    errno = 0;
    if (ChannelSend(parentsChannel, parentName.c_str(), "x", 1) != 0 || errno != ESHUTDOWN) return 21;
    SharePacket* response = nullptr;
    errno = 0;
    if (ChannelSendRequestSync(parentsChannel, parentName.c_str(), "x", 1, &response, 1000, nullptr, nullptr) != 0 ||
        errno != ESHUTDOWN)
        return 22;
    // Closed for every wait, the first and the next.
    for (int wait = 0; wait < 2; ++wait)
        if (ChannelWaitForEvent(parentsChannel, VEKIPC_INFINITE) != VEKIPC_EVENT_CLOSED) return 23;
    if (ChannelGetRecvPacket(parentsChannel) != nullptr || ChannelClose(parentsChannel)) return 24;
    if (!ChannelDestroy(parentsChannel)) return 25;
    if (IPCCleanup() || IPCTryCleanup()) return 26;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtimes of this toolchain fail a child forked from a process with threads:
    // ThreadSanitizer ends a child that starts a thread, and AddressSanitizer's allocator keeps
    // the locks that the parent's threads held at the fork, so that one of the child's allocations
    // can wait forever. The child's own endpoint is left to the plain build.
    (void)childName;
    return 0;
#endif
    if (!IPCStartup(childName.c_str())) return 27;
    Channel* own = ChannelCreate(3);
    if (own == nullptr || !CarriesAPacket(own, childName)) return 28;
    // A round trip with the parent, whose server answers on channel 5.
    Channel* asking = ChannelCreate(5);
    if (asking == nullptr) return 29;
    if (ChannelSendRequestSync(asking, parentName.c_str(), "child", 5, &response, kPeerTimeoutMs, nullptr, nullptr) <=
            0 ||
        PayloadOf(response) != "child")
        return 30;
    DestroySharePacket(response);
    ChannelDestroy(own);
    ChannelDestroy(asking);
    // The parent's server thread waited on channel 5 at the fork: its wait, which the child does
    // not have, keeps none of the child's channels.
    if (Channel::RetiredCount() != 0) return 32;
    return IPCCleanup() ? 0 : 31;
}

// Waits for a child to end, killing it after waitMs; its exit code, or -1.
int ReapWithin(pid_t child, uint32_t waitMs) {
    int status = -1;
    for (uint32_t waited = 0; waited < waitMs; waited += 10) {
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        SleepMs(10);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

// Serves requests on channel 5 (echoing them) on one thread and asks its own server on another,
// so that both library threads, a leading host thread and the send lane are at work when it
// forks. Says how the child fared and whether its own traffic went on unharmed; then forks a
// child that only waits, cleans up, and lets the test see its name gone while that child lives.
VEKIPC_PEER_ROLE(forking_talker) {
    const std::string& name = args.at(0);
    const std::string& childName = args.at(1);
    if (!IPCStartup(name.c_str())) return 10;
    Channel* served = ChannelCreate(5);
    Channel* asking = ChannelCreate(6);
    if (served == nullptr || asking == nullptr) return 11;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> answered{0};
    std::atomic<uint32_t> failed{0};
    std::thread server([&] {
        while (ChannelWaitForEvent(served, VEKIPC_INFINITE) == VEKIPC_EVENT_RECEIVE) {
            while (SharePacket* request = ChannelGetRecvPacket(served)) {
                char sender[VEKIPC_MAX_NAME + 1] = {};
                std::memcpy(sender, request->senderName, VEKIPC_MAX_NAME);
                if (request->type == VEKIPC_REQUEST)
                    ChannelSendResponse(served, sender, request->payload, static_cast<int>(request->payloadLength),
                                        static_cast<int>(request->sequence));
                DestroySharePacket(request);
            }
        }
    });
    std::thread asker([&] {
        while (!stop.load()) {
            SharePacket* response = nullptr;
            // Channel 6 to channel 6: this endpoint asks itself, and the answer comes from the
            // echo below.
            int sequence =
                ChannelSendRequestSync(asking, name.c_str(), "q", 1, &response, kPeerTimeoutMs, nullptr, nullptr);
            (sequence > 0 ? answered : failed).fetch_add(1);
            DestroySharePacket(response);
        }
    });
    std::thread echo([&] {
        while (ChannelWaitForEvent(asking, VEKIPC_INFINITE) == VEKIPC_EVENT_RECEIVE) {
            while (SharePacket* request = ChannelGetRecvPacket(asking)) {
                char sender[VEKIPC_MAX_NAME + 1] = {};
                std::memcpy(sender, request->senderName, VEKIPC_MAX_NAME);
                if (request->type == VEKIPC_REQUEST)
                    ChannelSendResponse(asking, sender, "a", 1, static_cast<int>(request->sequence));
                DestroySharePacket(request);
            }
        }
    });
    while (answered.load() < 100) SleepMs(1);
    pid_t child = fork();
    if (child < 0) return 12;
    // The child runs the library's unload at its exit, as any host's child would.
    if (child == 0) {
        inForkedChild = true;
        std::exit(ForkedChildFinds(asking, name, childName));
    }
    // Generous: a loaded machine (a sanitizer build among other suites) slows the child's round
    // trip and exit down by seconds.
    PeerSay("child: " + std::to_string(ReapWithin(child, 60000)));
    uint32_t before = answered.load();
    while (answered.load() < before + 100 && failed.load() == 0) SleepMs(1);
    PeerSay("parent failed: " + std::to_string(failed.load()));
    stop = true;
    asker.join();
    ChannelClose(served);
    ChannelClose(asking);
    server.join();
    echo.join();

    pid_t waiter = fork();
    if (waiter < 0) return 13;
    if (waiter == 0) {
        inForkedChild = true;
        SleepMs(60000);
        std::_Exit(0);
    }
    PeerSay("waiter: " + std::to_string(waiter));
    std::string line;
    PeerHear(&line);  // the test kills this process meanwhile
    ChannelDestroy(served);
    ChannelDestroy(asking);
    return IPCCleanup() ? 0 : 14;
}

TEST(ForkedChild, FindsTheParentsEndpointGoneStartsItsOwnAndTheParentTalksOn) {
    std::string name = UniqueName("forker");
    std::string childName = UniqueName("forked");
    PeerProcess host;
    ASSERT_TRUE(host.Start("forking_talker", {name, childName}));
    // Line by line, so that a failure shows the number of the child's check that failed.
    std::string line;
    ASSERT_TRUE(host.ReadLine(&line, 90000));
    EXPECT_EQ(line, "child: 0");
    ASSERT_TRUE(host.ReadLine(&line));
    EXPECT_EQ(line, "parent failed: 0");
    ASSERT_TRUE(host.ReadLine(&line));
    ASSERT_EQ(line.rfind("waiter: ", 0), 0u) << line;
    pid_t waiter = static_cast<pid_t>(std::stol(line.substr(8)));
    // The parent crashes while a child it forked still runs, holding copies of its descriptors:
    // they must not keep the parent's name alive.
    host.Kill();
    // Gone within moments of the kill (the promise for a killed endpoint is 100 ms); the child
    // lives on for a minute.
    for (int waited = 0; waited < 3000 && IsEndpointAlive(name.c_str()); waited += 10) SleepMs(10);
    EXPECT_FALSE(IsEndpointAlive(name.c_str())) << "a forked child keeps its dead parent's name alive";
    EXPECT_FALSE(IsEndpointAlive(childName.c_str()));
    kill(waiter, SIGKILL);
}
#endif

}  // namespace
