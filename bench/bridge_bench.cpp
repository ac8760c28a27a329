// The bridge beside plain NATS, in one run: a 64-byte round trip and one-way floods of 64 B and
// 4 KB through two bridges and one local nats-server, and the same between two C clients of the
// same libnats, with the client's default options and with SendAsap (the better of the two is
// the one to compare with). Also the CPU per message: of the bridges (with their stand-ins) and
// of nats-server. Two machines are two namespace directories; every process this program starts
// (the server, the bridges, the hosts on "b") is killed by its pid at the end. With --before, an
// older bridge program runs beside, as bridges "ab" and "bb" between the same hosts, and is
// measured in the same rounds, so that the two compare on one machine at one time.
//   bridge_bench --bridge PATH [--before PATH] [--nats-server PATH] [--rounds N] [--out FILE]
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vekIPC.h"

extern char** environ;

namespace {

// The elapsed time, the CPU and the switches of a round-trip run are all divided by this number,
// and both the plain NATS loop and the bridge loop use it, so the two stay comparable when it
// changes.
constexpr int kRoundTrips = 2000;
// The two flood lengths differ because the sizes do: 200000 messages of 64 B carry 12.8 MB, 20000
// messages of 4096 B carry about 82 MB.
constexpr int kSmallMessages = 200000;
constexpr int kLargeMessages = 20000;

// Only the difference of two readings means something. The steady clock does not jump when the
// system time is set during a run.
double NowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The port in the address stays 0, which lets the kernel choose an unused one; getsockname then
// tells which. The socket is closed before returning so that nats-server can bind the port itself.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Starts words[0] as a path, with no search of PATH, and returns its pid, or -1 when it could not
// be started. The child gets the environment as it is at this moment, which is how main places
// each process in its namespace with setenv just before the call.
pid_t Spawn(const std::vector<std::string>& words, bool quiet = true) {
    std::vector<char*> argv;
    // posix_spawn takes writable char pointers, so argv points into this copy; the copy must stay
    // alive and unresized until the call returns.
    std::vector<std::string> copy = words;
    for (std::string& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and pid can not be relied on after a
    // failure, hence the explicit -1 that stopAll later skips.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// CPU seconds of a process and of its children that still run (the bridge's stand-ins).
double CpuOf(pid_t pid) {
    // Reads one process's stat file; a process that is gone gives an empty text and counts as 0.
    auto one = [](const std::string& path) {
        std::ifstream file(path);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The second field is the program's name in parentheses, which may itself hold spaces or
        // parentheses, so the fields are counted from the last ')'.
        size_t close = text.rfind(')');
        if (close == std::string::npos) return 0.0;
        // Skipping ") " puts the stream at field 3, the state, which is why the loop below starts
        // at 3.
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Fields 14 and 15 are the user and the system time in clock ticks. With 100 ticks a
        // second, 150 + 100 ticks make 2.5 seconds.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    };
    double total = one("/proc/" + std::to_string(pid) + "/stat");
    // This lists the children started by the process's first thread, one level deep: grandchildren
    // are not added.
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (children >> child) total += one("/proc/" + std::to_string(child) + "/stat");
    return total;
}

// Context switches (voluntary and not) of every thread of a process and of its children that
// still run: how often the bridge and its stand-ins were put to sleep and woken, the hops.
double SwitchesOf(pid_t pid) {
    // The counters in a status file belong to one thread, so the sum has to walk through every
    // entry of the task folder.
    auto one = [](pid_t process) {
        double total = 0;
        std::string tasks = "/proc/" + std::to_string(process) + "/task";
        DIR* directory = opendir(tasks.c_str());
        if (directory == nullptr) return total;
        while (dirent* entry = readdir(directory)) {
            // Skips "." and "..", which are no threads.
            if (entry->d_name[0] == '.') continue;
            std::ifstream status(tasks + "/" + entry->d_name + "/status");
            std::string line;
            // rfind with position 0 tests the start of the line only, so a "nonvoluntary" line
            // does not also match the shorter name.
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::stod(line.substr(line.find(':') + 1));
        }
        closedir(directory);
        return total;
    };
    double total = one(pid);
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (children >> child) total += one(child);
    return total;
}

// Takes the values by copy, so the sort leaves the caller's order alone. An even number of values
// gives the upper of the middle two: for 1, 2, 3, 4 it is 3. No values give 0.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- plain NATS between two clients of this process ---------------------------------------------

natsConnection* Connect(const std::string& url, bool asap) {
    // The connection keeps its own copy of the options, so they are destroyed here at once. With
    // SendAsap a publish writes to the socket itself instead of leaving the buffer to the
    // library's flusher thread; that is the whole difference between the two forms measured.
    natsOptions* options = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, url.c_str());
    natsOptions_SetSendAsap(options, asap);
    // Stays null when the connection fails, and is returned as such.
    natsConnection* connection = nullptr;
    natsConnection_Connect(&connection, options);
    natsOptions_Destroy(options);
    return connection;
}

// Runs on a thread of the library and sends the payload back to the request's reply subject. The
// callback owns the message, and the data pointer lies inside it, so it is destroyed only after
// the publish.
void Answer(natsConnection* connection, natsSubscription*, natsMsg* message, void*) {
    natsConnection_Publish(connection, natsMsg_GetReply(message), natsMsg_GetData(message),
                           natsMsg_GetDataLength(message));
    natsMsg_Destroy(message);
}

// Atomic because the library's thread adds to it while the measuring thread polls it.
struct Counter {
    std::atomic<int> count{0};
};
// The closure is the Counter on the stack of NatsOneWay, given at the subscription.
void Count(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    static_cast<Counter*>(closure)->count.fetch_add(1);
    natsMsg_Destroy(message);
}

struct Plain {
    double figure = 0;    // microseconds per round trip, or messages a second
    double cpu = 0;       // the server's CPU per message, microseconds
    double switches = 0;  // the two clients' context switches per message
};

// Microseconds per round trip, and the server's CPU per round trip.
Plain NatsRoundTrip(const std::string& url, bool asap, pid_t server) {
    // Two connections, so that every request and every reply goes through the server, as it does
    // between two bridges.
    natsConnection* responder = Connect(url, asap);
    natsConnection* requester = Connect(url, asap);
    natsSubscription* subscription = nullptr;
    natsConnection_Subscribe(&subscription, responder, "bench.echo", Answer, nullptr);
    // The flush waits for the server's answer, so the subscription is known there before the first
    // request; without it the first request could find no responder.
    natsConnection_Flush(responder);
    char payload[64] = {};
    // The clock is read last here and first after the loop, which keeps the reading of /proc out
    // of the timed stretch.
    double switches = SwitchesOf(getpid()), cpu = CpuOf(server), start = NowSeconds();
    for (int i = 0; i < kRoundTrips; ++i) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, requester, "bench.echo", payload, sizeof payload, 5000) == NATS_OK)
            natsMsg_Destroy(reply);
    }
    double elapsed = NowSeconds() - start;
    cpu = CpuOf(server) - cpu;
    switches = SwitchesOf(getpid()) - switches;
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(requester);
    natsConnection_Destroy(responder);
    // Seconds become microseconds per trip: 0.1 s for 2000 trips gives 50.
    return {elapsed / kRoundTrips * 1e6, cpu / kRoundTrips * 1e6, switches / kRoundTrips};
}

// Messages a second from one client to the other, and the server's CPU per message.
Plain NatsOneWay(const std::string& url, bool asap, int size, int count, pid_t server) {
    natsConnection* receiver = Connect(url, asap);
    natsConnection* sender = Connect(url, asap);
    Counter counter;
    natsSubscription* subscription = nullptr;
    natsConnection_Subscribe(&subscription, receiver, "bench.flood", Count, &counter);
    // Lifts the limits on waiting messages. With them, a receiver slower than the sender would
    // have messages dropped, and the count would never reach its goal.
    natsSubscription_SetPendingLimits(subscription, -1, -1);
    // As in NatsRoundTrip, the server must know the subscription before the flood starts, or the
    // first messages go to nobody.
    natsConnection_Flush(receiver);
    std::string payload(static_cast<size_t>(size), 'x');
    double switches = SwitchesOf(getpid()), cpu = CpuOf(server), start = NowSeconds();
    for (int i = 0; i < count; ++i)
        natsConnection_Publish(sender, "bench.flood", payload.data(), static_cast<int>(payload.size()));
    // Publishes may still lie in the client's buffer; the flush pushes them out and waits until
    // the server has taken them.
    natsConnection_Flush(sender);
    // The sender is done before the receiver, so the clock runs on until the last message is
    // counted. The limit of 60 s, measured from the start of the flood, ends the wait when
    // messages are lost.
    while (counter.count.load() < count && NowSeconds() - start < 60)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    double elapsed = NowSeconds() - start;
    cpu = CpuOf(server) - cpu;
    switches = SwitchesOf(getpid()) - switches;
    natsSubscription_Destroy(subscription);
    natsConnection_Destroy(sender);
    natsConnection_Destroy(receiver);
    // The rate counts what arrived, so a loss lowers it, while the CPU is divided by what was
    // sent.
    return {counter.count.load() / elapsed, cpu / count * 1e6, switches / count};
}

// ---- the hosts on "b" --------------------------------------------------------------------------

// echo NAME: answers every request with its payload; counts plain messages and answers a request
// "count" with their number.
int RunHost(const char* name) {
    // The 2 becomes the exit code of the process. After a good start the loop below has no end:
    // main stops the host by its pid.
    if (!IPCStartup(name)) return 2;
    Channel* channel = ChannelCreate(1);
    long count = 0;
    for (;;) {
        if (ChannelWaitForEvent(channel, VEKIPC_INFINITE) != VEKIPC_EVENT_RECEIVE) continue;
        // One event may stand for several packets, so the channel is emptied before the next wait.
        while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
            // One byte more than is copied, so the name is terminated even when it fills all 32
            // bytes.
            char sender[33] = {};
            std::memcpy(sender, packet->senderName, 32);
            // The order of the branches matters: a request of exactly the five bytes "count" has
            // to be caught before the general echo. The 64-byte payload of the round trips can not
            // be mistaken for it.
            if (packet->type == VEKIPC_SEND) {
                ++count;
            } else if (packet->type == VEKIPC_REQUEST && packet->payloadLength == 5 &&
                       std::memcmp(packet->payload, "count", 5) == 0) {
                std::string answer = std::to_string(count);
                ChannelSendResponse(channel, sender, answer.data(), static_cast<int>(answer.size()),
                                    static_cast<int>(packet->sequence));
                // Starts the next flood from zero; the 64 B and the 4 KB floods of all rounds go
                // to the same host.
                count = 0;
            } else if (packet->type == VEKIPC_REQUEST) {
                ChannelSendResponse(channel, sender, packet->payload, static_cast<int>(packet->payloadLength),
                                    static_cast<int>(packet->sequence));
            }
            // Comes after the answer, because the echo sends straight from the packet's payload.
            DestroySharePacket(packet);
        }
    }
}

// A stand-in's marker comes once its channels are open.
bool AwaitActive(const char* name) {
    // Up to 1000 tries with 20 ms between them, so about 20 seconds before giving up.
    for (int i = 0; i < 1000; ++i) {
        ShareMemory* marker = ShareMemoryOpen((std::string(name) + "_BRIDGE_STAND_IN").c_str());
        // The marker is opened only to learn that it exists and is released at once; afterwards
        // the pointer is compared with null and no longer followed.
        if (marker != nullptr) ShareMemoryDestroy(marker);
        if (marker != nullptr && IPCCheckActive(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Mirrors NatsRoundTrip: the same payload size, the same number of trips and one request at a
// time, so that the two figures can be divided by each other.
double BridgeRoundTrip(Channel* channel, const std::string& echo) {
    char payload[64] = {};
    double start = NowSeconds();
    for (int i = 0; i < kRoundTrips; ++i) {
        SharePacket* response = nullptr;
        if (ChannelSendRequestSync(channel, echo.c_str(), payload, sizeof payload, &response, 5000, nullptr, nullptr) >
            0)
            DestroySharePacket(response);
    }
    return (NowSeconds() - start) / kRoundTrips * 1e6;
}

// Messages a second; false in ok when the count that came back differs.
double BridgeOneWay(Channel* channel, const std::string& sink, int size, int count, bool* ok) {
    std::string payload(static_cast<size_t>(size), 'x');
    double start = NowSeconds();
    // A send that returns 0 is tried again until it is taken, so the flood runs at the pace at
    // which the channel takes messages and the sender skips none.
    for (int i = 0; i < count; ++i)
        while (ChannelSend(channel, sink.c_str(), payload.data(), size) == 0) std::this_thread::yield();
    // The question "count" follows the flood on the same channel, and its answer stops the clock.
    // The time thus covers the delivery at the host and not just the sending, plus one round trip.
    SharePacket* response = nullptr;
    std::string counted;
    if (ChannelSendRequestSync(channel, sink.c_str(), "count", 5, &response, 60000, nullptr, nullptr) > 0) {
        // The payload is taken by its length, not as a terminated string.
        counted.assign(static_cast<char*>(response->payload), response->payloadLength);
        DestroySharePacket(response);
    }
    double elapsed = NowSeconds() - start;
    *ok = counted == std::to_string(count);
    // The rate is worked out from the number sent, so it stands for a full flood only when ok is
    // true. Without an answer the text stays empty and ok is false.
    return count / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    // The second role of this program: main starts it again with --host for "echo" and "sink".
    // This has to come before the flags are read.
    if (argc == 3 && std::string(argv[1]) == "--host") return RunHost(argv[2]);
    std::string bridge, before, server = "/usr/sbin/nats-server", out;
    int rounds = 5;
    // Flags and values are read in pairs; an unknown flag is passed over with its value, and a
    // last flag without a value is not read.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--bridge") bridge = argv[i + 1];
        if (flag == "--before") before = argv[i + 1];
        if (flag == "--nats-server") server = argv[i + 1];
        // atoi gives 0 for a text that is no number; the lower bound of 1 makes sure that each
        // median has a value.
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        if (flag == "--out") out = argv[i + 1];
    }
    if (bridge.empty()) {
        std::fprintf(stderr,
                     "usage: bridge_bench --bridge PATH [--before PATH] [--nats-server PATH] [--rounds N] [--out "
                     "FILE]\n");
        return 2;
    }
    // Writing to a connection whose other end is gone would otherwise end this process before it
    // could stop its children.
    signal(SIGPIPE, SIG_IGN);
    int port = FreePort();
    std::string url = "nats://127.0.0.1:" + std::to_string(port);
    // Holds each pid that Spawn returned, including -1 for a failed start.
    std::vector<pid_t> started;
    pid_t nats = Spawn({server, "-a", "127.0.0.1", "-p", std::to_string(port)});
    started.push_back(nats);
    // Signals all first and then collects each, so no zombies stay. The test for pid > 0 is vital:
    // kill with -1 would signal every process this user may signal.
    auto stopAll = [&] {
        for (pid_t pid : started)
            if (pid > 0) kill(pid, SIGKILL);
        for (pid_t pid : started)
            if (pid > 0) waitpid(pid, nullptr, 0);
    };
    // Gives the server time to listen before the bridges and clients connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // An array and not a literal, since mkdtemp writes the chosen name over the X's; the paths of
    // "a" and "b" are built from it afterwards.
    char root[] = "/tmp/vekipc-bridge-bench-XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    std::string a = std::string(root) + "/a", b = std::string(root) + "/b";
    // One pair of bridges per program measured; the hosts on "b" serve both.
    struct Pair {
        std::string label, echo, sink;  // label: the rows' suffix
        pid_t a = -1, b = -1;
    };
    std::vector<Pair> pairs;
    auto startPair = [&](const std::string& program, const std::string& suffix, const std::string& label) {
        Pair pair{label, "echo@b" + suffix, "sink@b" + suffix};
        // Set before each Spawn, because a child takes its namespace from the environment it is
        // started with.
        setenv("VEKIPC_NAMESPACE", b.c_str(), 1);
        pair.b = Spawn({program, "--name", "b" + suffix, "--nats", url, "--export", "echo,sink"});
        setenv("VEKIPC_NAMESPACE", a.c_str(), 1);
        pair.a = Spawn({program, "--name", "a" + suffix, "--nats", url, "--import", pair.echo + "," + pair.sink});
        started.insert(started.end(), {pair.a, pair.b});
        pairs.push_back(pair);
    };
    // The hosts belong on the far side, so the namespace is "b" again before they start.
    setenv("VEKIPC_NAMESPACE", b.c_str(), 1);
    started.push_back(Spawn({"/proc/self/exe", "--host", "echo"}));
    started.push_back(Spawn({"/proc/self/exe", "--host", "sink"}));
    startPair(bridge, "", "");
    if (!before.empty()) startPair(before, "b", " (before)");
    // This process is the client on the side "a", so its namespace is set before IPCStartup.
    setenv("VEKIPC_NAMESPACE", a.c_str(), 1);
    bool appeared = IPCStartup("client");
    for (const Pair& pair : pairs)
        appeared = appeared && AwaitActive(pair.echo.c_str()) && AwaitActive(pair.sink.c_str());
    if (!appeared) {
        std::fprintf(stderr, "bridge_bench: the stand-ins did not appear\n");
        stopAll();
        return 1;
    }
    Channel* channel = ChannelCreate(1);

    // One value per round under each key. The keys are put together here and again for the table,
    // such as "nats ow64 cpu asap" or "bridge ow4096 nats cpu (before)"; a key spelled differently
    // in the two places would show as 0.
    std::map<std::string, std::vector<double>> figures;
    bool complete = true;

    // Each round measures every form and every pair once, so a slow spell of the machine falls on
    // all of them and the medians stay comparable.
    for (int round = 0; round < rounds; ++round) {
        for (bool asap : {false, true}) {
            std::string form = asap ? "asap" : "default";
            Plain rt = NatsRoundTrip(url, asap, nats);
            figures["nats rt " + form].push_back(rt.figure);
            figures["nats rt cpu " + form].push_back(rt.cpu);
            figures["nats rt switches " + form].push_back(rt.switches);
            for (auto [size, count] : {std::pair{64, kSmallMessages}, std::pair{4096, kLargeMessages}}) {
                Plain ow = NatsOneWay(url, asap, size, count, nats);
                std::string row = "nats ow" + std::to_string(size);
                figures[row + " " + form].push_back(ow.figure);
                figures[row + " cpu " + form].push_back(ow.cpu);
                figures[row + " switches " + form].push_back(ow.switches);
            }
        }
        for (const Pair& pair : pairs) {
            auto bridgesCpu = [&] { return CpuOf(pair.a) + CpuOf(pair.b); };
            auto bridgesSwitches = [&] { return SwitchesOf(pair.a) + SwitchesOf(pair.b); };
            // Base readings for the differences below. BridgeRoundTrip must run before the lines
            // that subtract them.
            double cpu = bridgesCpu(), natsCpu = CpuOf(nats), switches = bridgesSwitches();
            figures["bridge rt" + pair.label].push_back(BridgeRoundTrip(channel, pair.echo));
            figures["bridge rt cpu" + pair.label].push_back((bridgesCpu() - cpu) / kRoundTrips * 1e6);
            figures["bridge rt switches" + pair.label].push_back((bridgesSwitches() - switches) / kRoundTrips);
            figures["bridge rt nats cpu" + pair.label].push_back((CpuOf(nats) - natsCpu) / kRoundTrips * 1e6);
            for (auto [size, count] : {std::pair{64, kSmallMessages}, std::pair{4096, kLargeMessages}}) {
                bool ok = false;
                // Taken anew for each size, or the CPU and the switches of the earlier runs would
                // be charged to this flood.
                cpu = bridgesCpu();
                natsCpu = CpuOf(nats);
                switches = bridgesSwitches();
                std::string row = "bridge ow" + std::to_string(size);
                figures[row + pair.label].push_back(BridgeOneWay(channel, pair.sink, size, count, &ok));
                figures[row + " cpu" + pair.label].push_back((bridgesCpu() - cpu) / count * 1e6);
                figures[row + " switches" + pair.label].push_back((bridgesSwitches() - switches) / count);
                figures[row + " nats cpu" + pair.label].push_back((CpuOf(nats) - natsCpu) / count * 1e6);
                // A single incomplete flood in any round turns this false for good.
                complete = complete && ok;
            }
        }
    }
    // The client leaves first, then the processes are stopped, and only then is the folder
    // removed, so that no process is still using it.
    ChannelDestroy(channel);
    IPCCleanup();
    stopAll();
    std::string command = "rm -rf " + std::string(root);
    (void)!system(command.c_str());

    auto m = [&](const std::string& key) { return Median(figures[key]); };
    // A shorter round trip is better, but a higher rate is better, hence min here and max for the
    // floods.
    double natsRt = std::min(m("nats rt default"), m("nats rt asap"));
    double nats64 = std::max(m("nats ow64 default"), m("nats ow64 asap"));
    double nats4k = std::max(m("nats ow4096 default"), m("nats ow4096 asap"));
    std::ostringstream table;
    char line[512];
    table << "# The bridge beside plain NATS (medians of " << rounds << " rounds, one run)\n\n";
    table << "| Case | Bridge | Plain NATS, default | Plain NATS, SendAsap | Ratio to the better | Target | Bridges' "
             "CPU per message | nats-server's CPU per message, bridge / plain | Bridges' wake-ups per message / plain "
             "clients' |\n";
    table << "|---|---|---|---|---|---|---|---|---|\n";
    for (const Pair& pair : pairs) {
        const std::string& p = pair.label;
        double rt = m("bridge rt" + p);
        // The ratio is compared before it is rounded: 1.504 prints as 1.50x and is still "not
        // met". The plain CPU and switches in this row are those of the SendAsap form.
        std::snprintf(
            line, sizeof line,
            "| Round trip 64 B%s | %.0f us | %.0f us | %.0f us | %.2fx | <= 1.5x: %s | %.1f us | %.1f us / %.1f us | "
            "%.1f / %.1f |\n",
            p.c_str(), rt, m("nats rt default"), m("nats rt asap"), rt / natsRt, rt / natsRt <= 1.5 ? "met" : "not met",
            m("bridge rt cpu" + p), m("bridge rt nats cpu" + p), m("nats rt cpu asap"), m("bridge rt switches" + p),
            m("nats rt switches asap"));
        table << line;
        // Here the ratio is a share of the plain rate: 700 k/s against 1000 k/s gives 0.70x, and
        // more is better.
        for (auto [size, best] : {std::pair{64, nats64}, std::pair{4096, nats4k}}) {
            std::string s = std::to_string(size), label = size == 64 ? "64 B" : "4 KB";
            double rate = m("bridge ow" + s + p), ratio = rate / best;
            // Unlike the round-trip row, the plain CPU and switches here come from the default
            // form.
            std::snprintf(line, sizeof line,
                          "| One-way %s%s | %.0f k/s | %.0f k/s | %.0f k/s | %.2fx | >= 0.7x: %s | %.2f us | %.2f us / "
                          "%.2f us | %.3f / %.3f |\n",
                          label.c_str(), p.c_str(), rate / 1e3, m("nats ow" + s + " default") / 1e3,
                          m("nats ow" + s + " asap") / 1e3, ratio, ratio >= 0.7 ? "met" : "not met",
                          m("bridge ow" + s + " cpu" + p), m("bridge ow" + s + " nats cpu" + p),
                          m("nats ow" + s + " cpu default"), m("bridge ow" + s + " switches" + p),
                          m("nats ow" + s + " switches default"));
            table << line;
        }
    }
    table << "\nEvery one-way flood through the bridges arrived complete: " << (complete ? "yes" : "NO") << ".\n";
    std::fputs(table.str().c_str(), stdout);
    if (!out.empty()) std::ofstream(out) << table.str();
    // The exit code tells whether the floods arrived complete; a missed target for speed does not
    // change it.
    return complete ? 0 : 1;
}
