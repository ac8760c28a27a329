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
// cpuUs is the CPU time of every process of the case (user and system) per operation, in
// microseconds; negative when the case does not measure it.
struct Outcome {
    double value = 0;
    double cpuUs = -1;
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
    // Runs another program of the build, found beside this binary (a relative path from there);
    // with outputPath, its standard output goes to that file (Linux only).
    bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& outputPath = "");
    // Exit code, or -1 when it did not end in time (it is then killed).
    int Wait(uint32_t timeoutMs);
    void Kill();
    // CPU seconds the child has used so far; negative once it is gone or when unknown.
    double CpuSeconds() const;
#ifndef _WIN32
    int Pid() const;
    // Waits until the child has stopped itself (SIGSTOP); false when it did not in time.
    bool WaitStopped(uint32_t timeoutMs);
    void Signal(int signal);
#endif

private:
    struct Platform;
    Platform* platform_ = nullptr;
};

// Seconds on a monotonic clock.
double Now();
// CPU time (user and system) the calling process has used so far, in seconds.
double ProcessCpuSeconds();
void SleepMs(uint32_t ms);
// Whether the call that just failed was refused for now rather than for good (EAGAIN, or
// ERROR_NOT_ENOUGH_QUOTA on Windows), as a send is while the bytes held for its target are at
// their bound.
bool LastCallWouldBlock();
int ProcessId();
int CpuCount();
// Keeps this process, and the processes it starts from now on, to the first count CPUs it may
// run on, as taskset does for a whole command.
bool PinToCpus(int count);

// The CPU time of this process and of its peers over the stretch of a case that is measured:
// what getrusage of both sides would say, without the start-up and the wind-down.
class CpuMeter {
public:
    void Watch(const Child& child) { children_.push_back(&child); }
#ifndef _WIN32
    void WatchPid(int pid) { pids_.push_back(pid); }
#endif
    void Begin() { begin_ = Total(); }
    // Microseconds per operation since Begin; negative when a peer could not be read.
    double PerOperationUs(double operations) const;

private:
    double Total() const;
    std::vector<const Child*> children_;
    std::vector<int> pids_;
    double begin_ = -1;
};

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
// the outcome is microseconds per trip, ok while every trip succeeded, and the CPU per trip of
// the processes that cpu watches.
Outcome TimeRoundTrips(const std::vector<std::string>& args, const std::function<bool()>& trip, CpuMeter& cpu);

// Starts this binary as peer role with args; the arguments are passed on unchanged.
bool StartPeer(Child& child, const std::string& role, const std::vector<std::string>& args);

}  // namespace bench

#define BENCH_JOIN2(a, b) a##b
#define BENCH_JOIN(a, b) BENCH_JOIN2(a, b)
// BENCH_MEASURE(name) { ...; return outcome; } and BENCH_PEER(name) { ...; return 0; }
#define BENCH_MEASURE(name)                                                            \
    static ::bench::Outcome name(const std::vector<std::string>& args);                \
    static ::bench::Registered BENCH_JOIN(name##_registered_, __LINE__)(#name, &name); \
    static ::bench::Outcome name([[maybe_unused]] const std::vector<std::string>& args)
#define BENCH_PEER(name)                                                               \
    static int name(const std::vector<std::string>& args);                             \
    static ::bench::Registered BENCH_JOIN(name##_registered_, __LINE__)(#name, &name); \
    static int name([[maybe_unused]] const std::vector<std::string>& args)
