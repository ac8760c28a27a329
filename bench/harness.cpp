#include "harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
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
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
#endif
}

}  // namespace

Registered::Registered(const char* name, Measure measure) { Measures()[name] = measure; }
Registered::Registered(const char* name, PeerRole role) { Roles()[name] = role; }

Measure FindMeasure(const std::string& name) {
    auto found = Measures().find(name);
    return found == Measures().end() ? nullptr : found->second;
}

PeerRole FindRole(const std::string& name) {
    auto found = Roles().find(name);
    return found == Roles().end() ? nullptr : found->second;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string Arg(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return fallback;
}

long ArgNumber(const std::vector<std::string>& args, const std::string& name, long fallback) {
    std::string text = Arg(args, name);
    return text.empty() ? fallback : std::strtol(text.c_str(), nullptr, 10);
}

bool WriteOutcome(const std::string& path, const Outcome& outcome) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    std::fprintf(file, "%.9g %d %s\n", outcome.value, outcome.ok ? 1 : 0, outcome.note.c_str());
    return std::fclose(file) == 0;
}

bool ReadOutcome(const std::string& path, Outcome* outcome) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return false;
    int ok = 0;
    char note[512] = {};
    int got = std::fscanf(file, "%lf %d %511[^\n]", &outcome->value, &ok, note);
    std::fclose(file);
    outcome->ok = got >= 2 && ok == 1;
    outcome->note = got == 3 ? note : "";
    return got >= 2;
}

void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

Outcome TimeRoundTrips(const std::vector<std::string>& args, const std::function<bool()>& trip) {
    Outcome outcome;
    long trips = ArgNumber(args, "--count", 20000);
    double budget = static_cast<double>(ArgNumber(args, "--budget-ms", 1500)) / 1000.0;
    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i) ok = trip();
    long done = 0;
    double start = Now();
    double elapsed = 0;
    while (ok && done < trips && elapsed < budget) {
        ok = trip();
        ++done;
        if ((done & 63) == 0) elapsed = Now() - start;
    }
    elapsed = Now() - start;
    outcome.ok = ok && done > 0;
    outcome.value = done > 0 ? elapsed * 1e6 / static_cast<double>(done) : 0;
    outcome.note = std::to_string(done) + " trips";
    return outcome;
}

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

int CpuCount() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return static_cast<int>(info.dwNumberOfProcessors);
}

double ProcessCpuSeconds() {
    FILETIME created, exited, kernelTime, userTime;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernelTime, &userTime)) return 0;
    auto ticks = [](const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernelTime) + ticks(userTime)) / 1e7;
}

std::string TempPath(const std::string& stem) {
    char directory[MAX_PATH];
    GetTempPathA(sizeof directory, directory);
    return std::string(directory) + stem + std::to_string(ProcessId()) + ".txt";
}

bool Child::Start(const std::vector<std::string>& args) {
    std::string self = SelfPath();
    std::string commandLine = "\"" + self + "\"";
    for (const std::string& arg : args) commandLine += " \"" + arg + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    CloseHandle(info.hThread);
    if (platform_ == nullptr) platform_ = new Platform;
    platform_->process = info.hProcess;
    return true;
}

int Child::Wait(uint32_t timeoutMs) {
    if (platform_ == nullptr || platform_->process == nullptr) return -1;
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

void Child::Kill() {
    if (platform_ == nullptr || platform_->process == nullptr) return;
    TerminateProcess(platform_->process, 99);
    WaitForSingleObject(platform_->process, 10000);
    CloseHandle(platform_->process);
    platform_->process = nullptr;
}

#else

struct Child::Platform {
    pid_t pid = -1;
};

int ProcessId() { return static_cast<int>(getpid()); }

int CpuCount() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

double ProcessCpuSeconds() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

std::string TempPath(const std::string& stem) {
    const char* directory = std::getenv("TMPDIR");
    return std::string(directory != nullptr ? directory : "/tmp") + "/" + stem + std::to_string(ProcessId()) + ".txt";
}

bool Child::Start(const std::vector<std::string>& args) {
    std::string self = SelfPath();
    std::vector<char*> argv{self.data()};
    std::vector<std::string> copies(args);
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    if (platform_ == nullptr) platform_ = new Platform;
    platform_->pid = pid;
    return true;
}

int Child::Wait(uint32_t timeoutMs) {
    if (platform_ == nullptr || platform_->pid < 0) return -1;
    double deadline = Now() + timeoutMs / 1000.0;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(platform_->pid, &status, WNOHANG);
        if (done == platform_->pid) {
            platform_->pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Now() >= deadline) {
            Kill();
            return -1;
        }
        SleepMs(1);
    }
}

void Child::Kill() {
    if (platform_ == nullptr || platform_->pid < 0) return;
    kill(platform_->pid, SIGKILL);
    waitpid(platform_->pid, nullptr, 0);
    platform_->pid = -1;
}

#endif

Child::~Child() {
    Kill();
    delete platform_;
}

Child::Child(Child&& other) noexcept : platform_(other.platform_) { other.platform_ = nullptr; }

}  // namespace bench
