// Per-operation costs on the data path of the Linux build, each beside the nearest plain Linux
// primitive measured in the same run: the liveness probe beside an open and close of a file, a
// push and a pop of the shared ring, ChannelSend alone, and the cross-process wake-up of a named
// semaphore beside a futex ping-pong.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <memory>
#include <mutex>
#include <thread>

#include "routing/peer_table.h"
#include "transport/kernel/kernel_services.h"
#include "transport/liveness.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

extern char** environ;

namespace kernel = vekipc::kernel;

namespace {

constexpr int kRoundTrips = 20000;
constexpr int kRuns = 7;

std::string BenchName(const char* stem) { return std::string("bench") + std::to_string(getpid()) + stem; }

void LivenessProbe(benchmark::State& state) {
    std::string name = BenchName("probe");
    LivenessMutex liveness;
    liveness.Create(name + kActiveMutexSuffix);
    for (auto _ : state) benchmark::DoNotOptimize(IsEndpointAlive(name.c_str()));
    liveness.Close();
}
BENCHMARK(LivenessProbe);

using LivenessMutexes = std::vector<std::unique_ptr<LivenessMutex>>;

// Keeps the beacons of the given liveness mutexes on a thread of its own, lit for it, as a
// running endpoint's receive thread keeps its one; lets go when destroyed.
class BeaconKeeper {
public:
    explicit BeaconKeeper(LivenessMutexes& mutexes) : mutexes_(mutexes) {
        thread_ = kernel::ThreadBegin(&BeaconKeeper::Keep, this, &threadId_);
        while (thread_ != nullptr && !kept_.load()) std::this_thread::yield();
        for (auto& mutex : mutexes_) mutex->LightBeacon(threadId_);
    }
    ~BeaconKeeper() {
        done_.store(true);
        if (thread_ == nullptr) return;
        kernel::WaitOne(thread_, kernel::kInfinite);
        kernel::HandleClose(thread_);
    }
    BeaconKeeper(const BeaconKeeper&) = delete;
    BeaconKeeper& operator=(const BeaconKeeper&) = delete;

private:
    static unsigned Keep(void* self) {
        auto* keeper = static_cast<BeaconKeeper*>(self);
        for (auto& mutex : keeper->mutexes_) mutex->KeepBeacon();
        keeper->kept_.store(true);
        while (!keeper->done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto& mutex : keeper->mutexes_) mutex->LetGoOfBeacon();
        return 0;
    }

    LivenessMutexes& mutexes_;
    kernel::Handle thread_ = nullptr;
    uint32_t threadId_ = 0;
    std::atomic<bool> kept_{false};
    std::atomic<bool> done_{false};
};

// The probe the send pass makes for every packet: the peer table lookup and the probe of the
// entry found, spread over as many known peers as the first argument says, each one alive. The
// second says whether their beacons are kept, as a running endpoint's is; unkept, every probe
// asks the kernel.
void PerPacketProbe(benchmark::State& state) {
    size_t peers = static_cast<size_t>(state.range(0));
    LivenessMutexes alive;
    PeerTable table;
    std::vector<std::string> names;
    for (size_t i = 0; i < peers; ++i) {
        names.push_back(BenchName("peer") + "_" + std::to_string(i));
        alive.push_back(std::make_unique<LivenessMutex>());
        alive.back()->Create(names.back() + kActiveMutexSuffix);
        table.try_emplace(names.back());
    }
    std::unique_ptr<BeaconKeeper> keeper;  // let go before the mutexes close
    if (state.range(1) != 0) keeper = std::make_unique<BeaconKeeper>(alive);
    size_t next = 0;
    bool all = true;
    for (auto _ : state) {
        const std::string& name = names[next];
        next = next + 1 == peers ? 0 : next + 1;
        auto found = table.find(std::string_view(name));
        all = found->second.liveness.IsAlive(name.c_str()) && all;
    }
    if (!all) state.SkipWithError("a live peer was probed dead");
}
BENCHMARK(PerPacketProbe)->ArgsProduct({{1, 10, 100, 1000}, {0, 1}})->ArgNames({"peers", "kept"});

void FileOpenClose(benchmark::State& state) {
    std::string path = "/dev/shm/" + BenchName("file");
    int keep = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        close(fd);
    }
    close(keep);
    unlink(path.c_str());
}
BENCHMARK(FileOpenClose);

// The kernel calls of the data path without their sleeps, each uncontended: a critical section's
// enter and leave beside a std::mutex, a release and a wait for any of three semaphores (the
// first of them signalled, as a leader's ring is), a named mutex's wait and release, a prefetch.
void SectionEnterLeave(benchmark::State& state) {
    kernel::CriticalSection section;
    for (auto _ : state) {
        section.Enter();
        section.Leave();
    }
}
BENCHMARK(SectionEnterLeave);

void StdMutexLockUnlock(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(StdMutexLockUnlock);

void ReleaseThenWaitAny(benchmark::State& state) {
    std::string name = BenchName("any");
    kernel::Handle objects[] = {kernel::SemaphoreCreate(name.c_str(), 0, 1000, nullptr),
                                kernel::SemaphoreCreate(nullptr, 0, 1000, nullptr), kernel::EventCreate(false)};
    for (auto _ : state) {
        kernel::SemaphoreRelease(objects[0], 1);
        benchmark::DoNotOptimize(kernel::WaitAny(objects, 3, 5000));
    }
    for (kernel::Handle object : objects) kernel::HandleClose(object);
}
BENCHMARK(ReleaseThenWaitAny);

void NamedMutexWaitRelease(benchmark::State& state) {
    std::string name = BenchName("mutex");
    kernel::Handle mutex = kernel::MutexCreate(name.c_str(), nullptr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kernel::WaitOne(mutex, 0));
        kernel::MutexRelease(mutex);
    }
    kernel::HandleClose(mutex);
}
BENCHMARK(NamedMutexWaitRelease);

void PrefetchObject(benchmark::State& state) {
    kernel::Handle semaphore = kernel::SemaphoreCreate(BenchName("prefetch").c_str(), 0, 1, nullptr);
    for (auto _ : state) kernel::PrefetchObject(semaphore);
    kernel::HandleClose(semaphore);
}
BENCHMARK(PrefetchObject);

// One push and one pop of a packet with the given payload, each under the queue's mutex, as the
// send pass and the receive pass do them.
void QueuePushThenPop(benchmark::State& state) {
    SharePacketQueue queue;
    if (!queue.Create(BenchName("queue").c_str())) {
        state.SkipWithError("queue");
        return;
    }
    std::vector<char> payload(static_cast<size_t>(state.range(0)), 'p');
    SharePacket* packet = NewSharePacket();
    FillPacketHeader(packet, 1, "target", "sender", 1);
    AttachPayload(packet, payload.data(), static_cast<int>(payload.size()));
    SharePacket* popped = NewSharePacket();
    for (auto _ : state) {
        queue.Lock();
        queue.Push(*packet);
        queue.Unlock();
        queue.Lock();
        queue.Pop(*popped);
        queue.Unlock();
        // The receive pass hands the payload on to the host, who frees it.
        delete[] static_cast<uint8_t*>(popped->payload);
        popped->payload = nullptr;
    }
    ReleaseSharePacket(packet);
    ReleaseSharePacket(popped);
    queue.Close();
}
BENCHMARK(QueuePushThenPop)->Arg(64)->Arg(4096);

// ChannelSend alone: what the caller pays to hand a packet to the send thread, while the
// endpoint carries the packets to itself and another thread drains them.
void ChannelSendAlone(benchmark::State& state) {
    std::string name = BenchName("send");
    if (!IPCStartup(name.c_str())) {
        state.SkipWithError("startup");
        return;
    }
    Channel* channel = ChannelCreate(1);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop.load()) {
            ChannelWaitForEvent(channel, 10);
            while (SharePacket* packet = ChannelGetRecvPacket(channel)) DestroySharePacket(packet);
        }
    });
    char payload[64] = {};
    for (auto _ : state) benchmark::DoNotOptimize(ChannelSend(channel, name.c_str(), payload, sizeof payload));
    stop.store(true);
    drain.join();
    ChannelDestroy(channel);
    IPCCleanup();
}
BENCHMARK(ChannelSendAlone);

// ---- cross-process ping-pong, with a peer started from this binary ----

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// The futex ping-pong: one word in a shared file, each side waits for its turn's value.
void FutexPeer(std::atomic<uint32_t>* turn, int trips) {
    for (int i = 0; i < trips; ++i) {
        while (turn->load() != 1) Futex(turn, FUTEX_WAIT, 0);
        turn->store(0);
        Futex(turn, FUTEX_WAKE, 1);
    }
}

std::atomic<uint32_t>* MapTurnWord(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return nullptr;
    void* view = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return view == MAP_FAILED ? nullptr : static_cast<std::atomic<uint32_t>*>(view);
}

void SemaphorePeer(const std::string& name, int trips) {
    kernel::Handle ping = kernel::SemaphoreOpen((name + "_PING").c_str());
    kernel::Handle pong = kernel::SemaphoreOpen((name + "_PONG").c_str());
    if (ping == nullptr || pong == nullptr) _exit(2);
    for (int i = 0; i < trips; ++i) {
        kernel::WaitOne(ping, kernel::kInfinite);
        kernel::SemaphoreRelease(pong, 1);
    }
}

pid_t StartPeer(const char* kind, const std::string& name) {
    std::string trips = std::to_string(kRoundTrips);
    std::vector<char*> argv{const_cast<char*>("/proc/self/exe"),
                            const_cast<char*>("--peer"),
                            const_cast<char*>(kind),
                            const_cast<char*>(name.c_str()),
                            trips.data(),
                            nullptr};
    pid_t pid = -1;
    posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
    return pid;
}

double MicrosecondsPerRoundTrip(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(elapsed).count() / kRoundTrips;
}

double SemaphoreRoundTrip() {
    std::string name = BenchName("sem");
    kernel::Handle ping = kernel::SemaphoreCreate((name + "_PING").c_str(), 0, 5, nullptr);
    kernel::Handle pong = kernel::SemaphoreCreate((name + "_PONG").c_str(), 0, 5, nullptr);
    pid_t peer = StartPeer("semaphore", name);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        kernel::SemaphoreRelease(ping, 1);
        kernel::WaitOne(pong, kernel::kInfinite);
    }
    double result = MicrosecondsPerRoundTrip(start);
    waitpid(peer, nullptr, 0);
    kernel::HandleClose(ping);
    kernel::HandleClose(pong);
    return result;
}

double FutexRoundTrip() {
    std::string path = "/dev/shm/" + BenchName("futex");
    std::atomic<uint32_t>* turn = MapTurnWord(path);
    if (turn == nullptr) return 0;
    turn->store(0);
    pid_t peer = StartPeer("futex", path);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        turn->store(1);
        Futex(turn, FUTEX_WAKE, 1);
        while (turn->load() != 0) Futex(turn, FUTEX_WAIT, 1);
    }
    double result = MicrosecondsPerRoundTrip(start);
    waitpid(peer, nullptr, 0);
    munmap(turn, 4096);
    unlink(path.c_str());
    return result;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void ReportWakeUps() {
    std::vector<double> semaphore, futex;
    for (int run = 0; run < kRuns; ++run) {  // interleaved, so both see the same machine
        semaphore.push_back(SemaphoreRoundTrip());
        futex.push_back(FutexRoundTrip());
    }
    auto row = [](const char* what, const std::vector<double>& values) {
        std::printf("| %-40s | %8.2f | %8.2f | %8.2f |\n", what, Median(values) / 2,
                    *std::min_element(values.begin(), values.end()) / 2,
                    *std::max_element(values.begin(), values.end()) / 2);
    };
    std::printf("\nCross-process wake-up, half a round trip (us), %d runs of %d round trips\n", kRuns, kRoundTrips);
    std::printf("| %-40s | %8s | %8s | %8s |\n|---|---|---|---|\n", "", "median", "min", "max");
    row("named semaphore (vekIPC kernel services)", semaphore);
    row("futex ping-pong in a shared file", futex);
    std::printf("ratio semaphore / futex (medians): %.2f\n", Median(semaphore) / Median(futex));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--peer") == 0) {
        int trips = std::atoi(argv[4]);
        if (std::strcmp(argv[2], "semaphore") == 0) SemaphorePeer(argv[3], trips);
        if (std::strcmp(argv[2], "futex") == 0) FutexPeer(MapTurnWord(argv[3]), trips);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReportWakeUps();
    return 0;
}
