// The benchmark's own small harness: processes started from this binary, bounded waits, clocks
// and the one-line results that a measuring process hands back. Builds for Linux and Windows,
// so that the vekIPC cases also run against the DLL under Wine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// What one measuring process found: a figure, and whether everything arrived as sent.
struct Outcome {
    double value = 0;
    bool ok = false;
    std::string note;
};

// A process that runs this binary with the given arguments; inherits the environment.
class Child {
public:
    Child() = default;
    ~Child();  // kills a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;

    bool Start(const std::vector<std::string>& args);
    // Exit code, or -1 when it did not end in time (it is then killed).
    int Wait(uint32_t timeoutMs);
    void Kill();

private:
    struct Platform;
    Platform* platform_ = nullptr;
};

// Seconds on a monotonic clock.
double Now();
// CPU time (user and system) the calling process has used so far, in seconds.
double ProcessCpuSeconds();
void SleepMs(uint32_t ms);
int ProcessId();
int CpuCount();

// Result files: one line "value ok note".
bool WriteOutcome(const std::string& path, const Outcome& outcome);
bool ReadOutcome(const std::string& path, Outcome* outcome);
std::string TempPath(const std::string& stem);
void RemoveFile(const std::string& path);

// The argument after name in args, or fallback.
std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& fallback = "");
long ArgNumber(const std::vector<std::string>& args, const std::string& name, long fallback);

// A measuring routine: runs in its own process, started with --measure CASE --out FILE ARGS.
using Measure = Outcome (*)(const std::vector<std::string>& args);
// A peer routine, started by a measuring process with --peer ROLE ARGS; returns the exit code.
using PeerRole = int (*)(const std::vector<std::string>& args);

struct Registered {
    Registered(const char* name, Measure measure);
    Registered(const char* name, PeerRole role);
};
Measure FindMeasure(const std::string& name);
PeerRole FindRole(const std::string& name);

// Runs trip() 200 times to warm up, then --count times or until --budget-ms have passed;
// the outcome is microseconds per trip, ok while every trip succeeded.
Outcome TimeRoundTrips(const std::vector<std::string>& args, const std::function<bool()>& trip);

// Starts this binary as peer role with args; the arguments are passed on unchanged.
bool StartPeer(Child& child, const std::string& role, const std::vector<std::string>& args);

}  // namespace bench

#define BENCH_JOIN2(a, b) a##b
#define BENCH_JOIN(a, b) BENCH_JOIN2(a, b)
// BENCH_MEASURE(name) { ...; return outcome; } and BENCH_PEER(name) { ...; return 0; }
#define BENCH_MEASURE(name)                                                              \
    static ::bench::Outcome name(const std::vector<std::string>& args);                  \
    static ::bench::Registered BENCH_JOIN(name##_registered_, __LINE__)(#name, &name); \
    static ::bench::Outcome name([[maybe_unused]] const std::vector<std::string>& args)
#define BENCH_PEER(name)                                                                 \
    static int name(const std::vector<std::string>& args);                               \
    static ::bench::Registered BENCH_JOIN(name##_registered_, __LINE__)(#name, &name); \
    static int name([[maybe_unused]] const std::vector<std::string>& args)
