// Stress of the Linux named-object protocol: worker processes create, open, map, lock and close
// one mapping and one mutex at random, kill themselves at random steps, and are killed from
// outside at random moments (so also in the middle of a create, an open or a close), and are
// started again. They check the invariants that the rest of the library relies on:
// - while a worker holds a handle, the name leads to that very object;
// - a mapping reported as new shows no bytes of an earlier one, and only one create reports it new;
// - a mutex acquired without "abandoned" was really released by its previous owner;
// and when every worker is dead, the names are gone. The table runs it once more with the
// removal of orphaned objects going on all the while, as every endpoint's send thread does it,
// which must never take an object from a holder, nor from a process that is opening it.
// Runs a few seconds; VEKIPC_STRESS_SECONDS asks for a longer run.
#include <gtest/gtest.h>

#include "support/peer.h"
#include "transport/kernel/kernel_services.h"

#ifndef _WIN32
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kernel = vekipc::kernel;
using vekipc::test::CurrentProcessId;
using vekipc::test::PeerProcess;
using vekipc::test::PeerSay;
using vekipc::test::SleepMs;
using vekipc::test::UniqueName;

namespace {

constexpr int kWorkers = 6;
constexpr uint32_t kMappingBytes = 4096;
constexpr int kSelfKillOdds = 400;       // one step in this many ends the worker
constexpr uint32_t kMutexWaitMs = 5000;  // bound: workers hold the mutex for microseconds
constexpr int kDefaultSeconds = 3;

// The shared mapping as the workers lay it out.
struct StressLayout {
    std::atomic<uint32_t> birth;  // token of the create that reported the mapping new
    uint32_t slots[kWorkers];     // worker i writes its token while it holds a handle
    uint32_t mutexOwner;          // token of the worker inside the mutex, 0 outside
};
static_assert(sizeof(StressLayout) <= kMappingBytes);

int Violation(const std::string& what) {
    PeerSay("violation: " + what);
    return 3;
}

VEKIPC_PEER_ROLE(stress_worker) {
    const std::string mappingName = args.at(0);
    const std::string mutexName = args.at(1);
    const int slot = std::stoi(args.at(2));
    std::mt19937 random(static_cast<uint32_t>(std::stoul(args.at(3))));
    const uint32_t token = static_cast<uint32_t>(CurrentProcessId()) << 4 | 1u;
    auto maybeDie = [&] {
        if (random() % kSelfKillOdds == 0) raise(SIGKILL);
    };
    for (int round = 0; round < 1000000; ++round) {
        bool create = random() % 2 == 0;
        bool existed = true;
        kernel::Handle mapping = create ? kernel::MappingCreate(mappingName.c_str(), kMappingBytes, &existed)
                                        : kernel::MappingOpen(mappingName.c_str());
        maybeDie();
        if (mapping == nullptr) {
            if (create) return Violation("a create failed");
            continue;  // an open of a name nobody holds
        }
        auto* shared = static_cast<StressLayout*>(kernel::MapView(mapping));
        if (shared == nullptr) return Violation("a view failed");
        uint32_t unborn = 0;
        if (create && !existed && !shared->birth.compare_exchange_strong(unborn, token))
            return Violation("a mapping reported new was already born (old bytes, or two creators)");
        shared->slots[slot] = token;
        maybeDie();

        kernel::Handle again = kernel::MappingOpen(mappingName.c_str());
        if (again == nullptr) return Violation("an open failed while this worker held the name");
        auto* seen = static_cast<StressLayout*>(kernel::MapView(again));
        if (seen == nullptr) return Violation("a second view failed");
        if (seen->slots[slot] != token) return Violation("the name led to another object while held");
        kernel::UnmapView(seen);
        kernel::HandleClose(again);
        maybeDie();

        kernel::Handle mutex = kernel::MutexOpen(mutexName.c_str());
        if (mutex == nullptr) return Violation("the test's mutex did not open");
        uint32_t waited = kernel::WaitOne(mutex, kMutexWaitMs);
        if (waited != kernel::kWaitObject0 && waited != kernel::kWaitAbandoned0)
            return Violation("a mutex wait gave " + std::to_string(waited));
        if (waited == kernel::kWaitObject0 && shared->mutexOwner != 0)
            return Violation("acquired a mutex whose owner died without it being reported abandoned");
        shared->mutexOwner = token;
        maybeDie();
        shared->mutexOwner = 0;
        if (!kernel::MutexRelease(mutex)) return Violation("the owner could not release the mutex");
        kernel::HandleClose(mutex);

        shared->slots[slot] = 0;
        if (random() % 2 == 0) {
            kernel::UnmapView(shared);
            maybeDie();
            kernel::HandleClose(mapping);
        } else {
            kernel::HandleClose(mapping);
            maybeDie();
            kernel::UnmapView(shared);
        }
    }
    return 0;
}

int StressSeconds() {
    const char* asked = std::getenv("VEKIPC_STRESS_SECONDS");
    int seconds = asked != nullptr ? std::atoi(asked) : 0;
    return seconds > 0 ? seconds : kDefaultSeconds;
}

class NamedObjectStressTest : public testing::TestWithParam<bool> {};

TEST_P(NamedObjectStressTest, InvariantsHoldUnderRandomKills) {
    std::atomic<bool> removing{GetParam()};
    std::thread remover([&] {
        while (removing.load()) kernel::RemoveOrphanedObjects();
    });
    const std::string mappingName = UniqueName("stress_map");
    const std::string mutexName = UniqueName("stress_mutex");
    // The test holds the mutex open throughout, so that it is the same mutex whenever a worker's
    // death is to be reported as its abandonment.
    kernel::Handle mutex = kernel::MutexCreate(mutexName.c_str(), nullptr);
    ASSERT_NE(mutex, nullptr);

    std::mt19937 random(static_cast<uint32_t>(CurrentProcessId()));
    std::vector<std::unique_ptr<PeerProcess>> workers(kWorkers);
    auto start = [&](int slot) {
        workers[slot] = std::make_unique<PeerProcess>();
        return workers[slot]->Start("stress_worker",
                                    {mappingName, mutexName, std::to_string(slot), std::to_string(random())});
    };
    for (int slot = 0; slot < kWorkers; ++slot) ASSERT_TRUE(start(slot));

    int selfKilled = 0;
    int killedFromOutside = 0;
    std::vector<std::string> violations;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());
    while (std::chrono::steady_clock::now() < end && violations.empty()) {
        for (int slot = 0; slot < kWorkers; ++slot) {
            int code = workers[slot]->Wait(0);
            if (code == -1) continue;
            if (code == 128 + SIGKILL) {
                ++selfKilled;
            } else if (code != 0) {  // 0: it ran all its rounds
                std::string line;
                while (workers[slot]->ReadLine(&line, 100)) violations.push_back(line);
                violations.push_back("worker ended with " + std::to_string(code));
            }
            ASSERT_TRUE(start(slot));
        }
        SleepMs(1 + random() % 3);
        int victim = static_cast<int>(random() % kWorkers);
        if (workers[victim]->Running()) {
            workers[victim]->Kill();
            ++killedFromOutside;
            ASSERT_TRUE(start(victim));
        }
    }
    for (auto& worker : workers) worker->Kill();
    removing = false;
    remover.join();
    for (const std::string& violation : violations) ADD_FAILURE() << violation;
    RecordProperty("self_killed", selfKilled);
    RecordProperty("killed_from_outside", killedFromOutside);
    std::printf("workers killed: %d by themselves, %d from outside\n", selfKilled, killedFromOutside);
    EXPECT_GT(selfKilled + killedFromOutside, 0);

    // Everyone who held the mapping is dead: it is gone. The mutex goes with our handle.
    EXPECT_EQ(kernel::MappingOpen(mappingName.c_str()), nullptr);
    EXPECT_TRUE(kernel::HandleClose(mutex));
    EXPECT_EQ(kernel::MutexOpen(mutexName.c_str()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, NamedObjectStressTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& test) {
                             return std::string(test.param ? "WhileOrphansAreRemoved" : "Alone");
                         });

}  // namespace
#endif
