/*
 * Looks up measures and peer roles by name, times round trips, and starts, watches and stops child
 * processes, with one half for Windows and one for other systems. Registered constructors fill the
 * two tables that FindMeasure and FindRole read. Results go through a one-line text file that
 * WriteOutcome writes and ReadOutcome parses. CpuMeter adds the CPU time of this process to that
 * of its children, so PerOperationUs has to be called before a child is collected by Wait or Kill;
 * afterwards the figure is -1.
 */
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace bench {

namespace {

// A static inside a function is built at its first use, so the table is ready even when a
// Registered object is constructed before main, in whatever order the files are initialised.
std::map<std::string, Measure>& Measures() {
    static std::map<std::string, Measure> table;
    return table;
}

std::map<std::string, PeerRole>& Roles() {
    static std::map<std::string, PeerRole> table;
    return table;
}

std::string SelfPath() {
#ifdef _WIN32
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
#else
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink does not terminate the text, so its length is used. A failure gives an empty path.
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
#endif
}

// Another program of the build: the bench's programs lie in one folder.
std::string ProgramBeside(const std::string& program) {
    // Keeps the folder with its separator: "/x/bench" and "peer" give "/x/peer". Both separators
    // are looked for because Windows paths may hold either.
    std::string self = SelfPath();
    size_t slash = self.find_last_of("/\\");
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + program;
}

}  // namespace

// A name registered twice keeps the later function.
Registered::Registered(const char* name, Measure measure) { Measures()[name] = measure; }
Registered::Registered(const char* name, PeerRole role) { Roles()[name] = role; }

// An unknown name gives null, which the caller has to test before calling.
Measure FindMeasure(const std::string& name) {
    auto found = Measures().find(name);
    return found == Measures().end() ? nullptr : found->second;
}

PeerRole FindRole(const std::string& name) {
    auto found = Roles().find(name);
    return found == Roles().end() ? nullptr : found->second;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns the word after the first match. Writing i + 1 < size keeps the test right for an empty
// list, where size - 1 would wrap around, and leaves out a name in last place, which has no value.
std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return fallback;
}

// The fallback stands in for an empty text only; a text that is no number gives 0.
long ArgNumber(const std::vector<std::string>& args, const std::string& name, long fallback) {
    std::string text = Arg(args, name);
    return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

// The layout is value, CPU, 1 or 0, then the note up to the end of the line; ReadOutcome depends
// on this order. A note should hold no line break, as the reader stops there.
bool WriteOutcome(const std::string& path, const Outcome& outcome) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    std::fprintf(file, "%.9g %.9g %d %s\n", outcome.value, outcome.cpuUs, outcome.ok ? 1 : 0, outcome.note.c_str());
    // Buffered text may reach the disk only on closing, so a full disk can show up here.
    return std::fclose(file) == 0;
}

bool ReadOutcome(const std::string& path, Outcome* outcome) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    int ok = 0;
    char note[512] = {};
    // The width 511 leaves room for the terminator in note. With an empty note only three items
    // are read, which still counts as a whole outcome.
    int got = std::fscanf(file, "%lf %lf %d %511[^\n]", &outcome->value, &outcome->cpuUs, &ok, note);
    std::fclose(file);
    outcome->ok = got >= 3 && ok == 1;
    outcome->note = got == 4 ? note : "";
    return got >= 3;
}

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

// Gives -1 when either reading failed or nothing was done. Otherwise 0.5 s of CPU over 20000
// operations gives 25 microseconds.
double CpuMeter::PerOperationUs(double operations) const {
    double end = Total();
    if (begin_ < 0 || end < 0 || operations <= 0) return -1;
    return (end - begin_) * 1e6 / operations;
}

// Runs trip until the count is reached, the time budget is used up or a trip fails, whichever
// comes first. The value is the mean over the trips done, in microseconds.
Outcome TimeRoundTrips(const std::vector<std::string>& args, const std::function<bool()>& trip, CpuMeter& cpu) {
    Outcome outcome;
    long trips = ArgNumber(args, "--count", 20000);
    double budget = static_cast<double>(ArgNumber(args, "--budget-ms", 1500)) / 1000.0;
    bool ok = true;
    // Up to 200 trips before the clock starts, so that first-time costs stay out of the figure; a
    // failure here skips the timed loop and gives an outcome that is not ok.
    for (int i = 0; i < 200 && ok; ++i) ok = trip();
    long done = 0;
    cpu.Begin();
    double start = Now();
    double elapsed = 0;
    while (ok && done < trips && elapsed < budget) {
        ok = trip();
        ++done;
        // The clock is read after every 64th trip only, to keep its cost out of short trips; the
        // budget can therefore be overrun by up to 64 trips.
        if ((done & 63) == 0) elapsed = Now() - start;
    }
    elapsed = Now() - start;
    outcome.cpuUs = cpu.PerOperationUs(static_cast<double>(done));
    outcome.ok = ok && done > 0;
    outcome.value = done > 0 ? elapsed * 1e6 / static_cast<double>(done) : 0;
    outcome.note = std::to_string(done) + " trips";
    return outcome;
}

// The role goes in front, so the child's command line reads --peer ROLE and then the arguments
// given.
bool StartPeer(Child& child, const std::string& role, const std::vector<std::string>& args) {
    std::vector<std::string> full{"--peer", role};
    full.insert(full.end(), args.begin(), args.end());
    return child.Start(full);
}

#ifdef _WIN32

struct Child::Platform {
    HANDLE process = nullptr;
};

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// Has to be asked directly after the failed call, since a later call may overwrite the error.
bool LastCallWouldBlock() { return GetLastError() == ERROR_NOT_ENOUGH_QUOTA; }

int CpuCount() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

namespace {

double CpuSecondsOf(HANDLE process) {
    FILETIME created, exited, kernelTime, userTime;
    if (!GetProcessTimes(process, &created, &exited, &kernelTime, &userTime)) return -1;
    // A FILETIME comes in two 32-bit halves and counts steps of 100 ns, hence the division by 1e7:
    // 25000000 steps are 2.5 seconds.
    auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernelTime) + ticks(userTime)) / 1e7;
}

}  // namespace

double ProcessCpuSeconds() { return CpuSecondsOf(GetCurrentProcess()); }

double Child::CpuSeconds() const {
    return platform_ != nullptr && platform_->process != nullptr ? CpuSecondsOf(platform_->process) : -1;
}

// Takes the lowest CPUs this process is already allowed to use. When there are fewer than count,
// it returns false and leaves the mask as it was.
bool PinToCpus(int count) {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
    DWORD_PTR chosen = 0;
    for (int bit = 0; bit < static_cast<int>(8 * sizeof process) && count > 0; ++bit) {
        DWORD_PTR mask = static_cast<DWORD_PTR>(1) << bit;
        if ((process & mask) == 0) continue;
        chosen |= mask;
        --count;
    }
    return count == 0 && SetProcessAffinityMask(GetCurrentProcess(), chosen);
}

std::string TempPath(const std::string& stem) {
    char directory[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    return std::string(directory) + stem + std::to_string(ProcessId()) + ".txt";
}

bool Child::Start(const std::vector<std::string>& args) { return StartProgram("", args); }

bool Child::StartProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputPath) {
    // Output to a file is not offered in this half: a caller that asks for it gets false and no
    // process.
    if (!outputPath.empty()) return false;
    std::string self = program.empty() ? SelfPath() : ProgramBeside(program);
    // Windows passes one command line and not a list, so each word is quoted to keep its spaces
    // together.
    std::string commandLine = "\"" + self + "\"";
    for (const std::string& arg : args) commandLine += " \"" + arg + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return false;
    // The thread's handle is not needed; the process handle is kept for waiting, for the CPU time
    // and for ending the child.
    CloseHandle(info.hThread);
    if (platform_ == nullptr) platform_ = new Platform;
    platform_->process = info.hProcess;
    return true;
}

int Child::Wait(uint32_t timeoutMs) {
    if (platform_ == nullptr || platform_->process == nullptr) return -1;
    // A child that does not end in time is killed, and the caller gets -1 in place of an exit
    // code.
    if (WaitForSingleObject(platform_->process, timeoutMs) != WAIT_OBJECT_0) {
        Kill();
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(platform_->process, &code);
    CloseHandle(platform_->process);
    platform_->process = nullptr;
    return static_cast<int>(code);
}

// May be called again without effect, because the handle is null after the first time; the
// destructor relies on that.
void Child::Kill() {
    if (platform_ == nullptr || platform_->process == nullptr) return;
    TerminateProcess(platform_->process, 99);
    WaitForSingleObject(platform_->process, 10000);
    CloseHandle(platform_->process);
    platform_->process = nullptr;
}

#else

// A pid of -1 means that no child runs or that it has already been collected.
struct Child::Platform {
    pid_t pid = -1;
};

int ProcessId() { return static_cast<int>(getpid()); }

bool LastCallWouldBlock() { return errno == EAGAIN; }

// Asks for the CPUs this process may run on, which can be fewer than the machine has; the number
// online is only the fallback.
int CpuCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

// The same choice as in the Windows half. The call binds the calling thread, and threads and
// children started later inherit it, so it belongs before they are started.
bool PinToCpus(int count) {
    cpu_set_t allowed, chosen;
    CPU_ZERO(&chosen);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &chosen);
        --count;
    }
    return count == 0 && sched_setaffinity(0, sizeof chosen, &chosen) == 0;
}

double ProcessCpuSeconds() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The process id in the name keeps benches that run at the same time apart.
std::string TempPath(const std::string& stem) {
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory != nullptr ? directory : "/tmp") + "/" + stem + std::to_string(ProcessId()) + ".txt";
}

bool Child::Start(const std::vector<std::string>& args) { return StartProgram("", args); }

// An empty program means this executable itself, which is how Start and StartPeer run it again in
// another role.
bool Child::StartProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputPath) {
    std::string self = program.empty() ? SelfPath() : ProgramBeside(program);
    // The pointers lead into self and copies, so both must stay unchanged until posix_spawn has
    // returned.
    std::vector<char*> argv{self.data()};
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the standard output is redirected, into a file that is created or emptied; errors still
    // go where this process's errors go.
    if (!outputPath.empty())
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    if (platform_ == nullptr) platform_ = new Platform;
    platform_->pid = pid;
    return true;
}

int Child::Wait(uint32_t timeoutMs) {
    if (platform_ == nullptr || platform_->pid < 0) return -1;
    // waitpid has no time limit of its own, so the child is polled every millisecond until the
    // deadline.
    double deadline = Now() + timeoutMs / 1000.0;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(platform_->pid, &status, WNOHANG);
        if (done == platform_->pid) {
            // Once collected, the number may be given to another process, so it is forgotten at
            // once and no later signal can reach a stranger.
            platform_->pid = -1;
            // Death by a signal is reported as the shells do it: SIGKILL, number 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Now() >= deadline) {
            Kill();
            return -1;
        }
        SleepMs(1);
    }
}

int Child::Pid() const { return platform_ != nullptr ? platform_->pid : -1; }

namespace {

// Any process's CPU clock can be read by its pid; a reaped one's can not.
double CpuSecondsOfPid(int pid) {
    clockid_t clock;
    timespec used{};
    if (pid < 0 || clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace

double Child::CpuSeconds() const { return CpuSecondsOfPid(Pid()); }

// Waits until the child is stopped by a signal, which WUNTRACED makes waitpid report. A child that
// ended instead is collected here, so a later Wait returns -1. Unlike Wait, running out of time
// leaves the child alive.
bool Child::WaitStopped(uint32_t timeoutMs) {
    double deadline = Now() + timeoutMs / 1000.0;
    while (Pid() >= 0) {
        int status = 0;
        pid_t done = waitpid(platform_->pid, &status, WNOHANG | WUNTRACED);
        if (done == platform_->pid && WIFSTOPPED(status)) return true;
        if (done == platform_->pid) {
            platform_->pid = -1;
            return false;
        }
        if (Now() >= deadline) return false;
        SleepMs(1);
    }
    return false;
}

void Child::Signal(int signal) {
    // The test matters, as kill with -1 would signal every process this user may reach.
    if (Pid() >= 0) kill(platform_->pid, signal);
}

void Child::Kill() {
    if (platform_ == nullptr || platform_->pid < 0) return;
    kill(platform_->pid, SIGKILL);
    // Blocks until the child is gone, so that it leaves no zombie; SIGKILL ends a stopped child as
    // well.
    waitpid(platform_->pid, nullptr, 0);
    platform_->pid = -1;
}

#endif

// One reading that fails makes the whole sum -1, since a sum without one process would pass for a
// low figure.
double CpuMeter::Total() const {
    double total = ProcessCpuSeconds();
    for (const Child* child : children_) {
        double used = child->CpuSeconds();
        if (used < 0) return -1;
        total += used;
    }
#ifndef _WIN32
    // Processes known by their pid alone, without a Child, are added in the same way.
    for (int pid : pids_) {
        double used = CpuSecondsOfPid(pid);
        if (used < 0) return -1;
        total += used;
    }
#endif
    return total;
}

// Ends a child that still runs, so none outlives the object that owns it.
Child::~Child() {
    Kill();
    delete platform_;
}

// The source gives up its pointer; otherwise its destructor would kill the child and free the same
// memory a second time.
Child::Child(Child&& other) noexcept : platform_(other.platform_) { other.platform_ = nullptr; }

}  // namespace bench
