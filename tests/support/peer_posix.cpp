// PeerProcess on Linux: posix_spawn of /proc/self/exe with pipes on the peer's stdin and stdout.
#include "support/peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

// Starts the peer with its standard input and output on two pipes, then exchanges text lines with
// it and collects its exit status. StartProgram makes the pipes and the process that the reading,
// writing and waiting methods use. Both ends read through ReadLineFrom, which keeps surplus bytes
// in a buffer for the next call. Wait and Kill reap the process but leave the pipes open, so
// output written before the exit can still be read.
extern char** environ;

namespace vekipc::test {

namespace {

// Monotonic, so setting the wall clock cannot stretch or cut a deadline. 5 s and 250000000 ns give
// 5250.
uint64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Reads into buffer until it holds a whole line or the deadline passes.
bool ReadLineFrom(int fd, std::string& buffer, std::string* line, uint32_t timeoutMs) {
    // One deadline covers the whole call, so a peer that trickles bytes without a line end cannot
    // extend the wait.
    uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        // Checked before the clock and the descriptor: one read may bring several lines, and those
        // already buffered are returned even with a timeout of 0 or after the peer has closed its
        // end.
        if (TakeBufferedLine(buffer, line)) return true;
        uint64_t now = NowMs();
        if (now >= deadline) return false;
        pollfd ready{fd, POLLIN, 0};
        int polled = poll(&ready, 1, static_cast<int>(deadline - now));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        char chunk[4096];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        // End of input gives false even if an unfinished line is left in buffer.
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(got));
    }
}

}  // namespace

struct PeerProcess::Platform {
    pid_t pid = -1;
    int toPeer = -1;
    int fromPeer = -1;
};

PeerProcess::~PeerProcess() {
    if (running_) Kill();
    if (platform_ != nullptr) {
        if (platform_->toPeer >= 0) close(platform_->toPeer);
        if (platform_->fromPeer >= 0) close(platform_->fromPeer);
        delete platform_;
    }
}

bool PeerProcess::Start(const std::string& role, const std::vector<std::string>& args) {
    char self[4096];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return false;
    self[length] = '\0';
    return StartProgram(self, role, args);
}

bool PeerProcess::StartProgram(const std::string& program, const std::string& role,
                               const std::vector<std::string>& args) {
    if (running_) return false;
    int input[2];
    int output[2];
    // Close-on-exec keeps the original pipe ends out of the peer. If it inherited the write end of
    // its own stdin, it would never see end of input.
    if (pipe2(input, O_CLOEXEC) != 0) return false;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates on 0 and 1 do not carry the close-on-exec flag, so they survive into the
    // peer.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);

    std::vector<std::string> words{program, "--vekipc-peer", role};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into words, which must stay unchanged until the spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // While this process held the write end, reading would never report end of output after the
    // peer exits.
    close(output[1]);
    if (spawned != 0) {
        close(input[1]);
        close(output[0]);
        return false;
    }
    if (platform_ == nullptr) platform_ = new Platform;
    // A restarted object still holds the pipes of its previous peer.
    if (platform_->toPeer >= 0) close(platform_->toPeer);
    if (platform_->fromPeer >= 0) close(platform_->fromPeer);
    platform_->pid = pid;
    platform_->toPeer = input[1];
    platform_->fromPeer = output[0];
    buffered_.clear();
    processId_ = pid;
    running_ = true;
    exitCode_ = -1;
    return true;
}

bool PeerProcess::ReadLine(std::string* line, uint32_t timeoutMs) {
    if (platform_ == nullptr || platform_->fromPeer < 0) return false;
    return ReadLineFrom(platform_->fromPeer, buffered_, line, timeoutMs);
}

bool PeerProcess::WaitForLine(const std::string& expected, uint32_t timeoutMs) {
    // Lines that do not match are discarded, and all the reads share this deadline.
    uint64_t deadline = NowMs() + timeoutMs;
    std::string line;
    for (;;) {
        uint64_t now = NowMs();
        if (now >= deadline) return false;
        if (!ReadLine(&line, static_cast<uint32_t>(deadline - now))) return false;
        if (line == expected) return true;
    }
}

bool PeerProcess::WriteLine(const std::string& line) {
    if (platform_ == nullptr || platform_->toPeer < 0) return false;
    // A peer that died must fail the test, not end the whole test program with SIGPIPE.
    static const bool pipeSignalIgnored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)pipeSignalIgnored;
    std::string text = line + "\n";
    return write(platform_->toPeer, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Polls every 2 ms. A timeout leaves the peer running and unreaped, so Wait or Kill can follow;
// once it is reaped, later calls return the stored code.
int PeerProcess::Wait(uint32_t timeoutMs) {
    if (!running_) return exitCode_;
    uint64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(platform_->pid, &status, WNOHANG);
        if (done == platform_->pid) {
            running_ = false;
            // A peer ended by a signal gives 128 plus its number, so SIGABRT (6) gives 134.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (NowMs() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void PeerProcess::Kill() {
    // Once reaped, the process id may belong to another process, so it must not be signalled.
    if (!running_) return;
    kill(platform_->pid, SIGKILL);
    int status = 0;
    while (waitpid(platform_->pid, &status, 0) < 0 && errno == EINTR) {
    }
    running_ = false;
    exitCode_ = 128 + SIGKILL;
}

void PeerSay(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    // Stdout is a pipe here and so fully buffered; without the flush the test would wait for a
    // line still held in the peer.
    std::fflush(stdout);
}

bool PeerHear(std::string* line, uint32_t timeoutMs) {
    // Static, so lines that arrived together are kept for later calls.
    static std::string buffered;
    return ReadLineFrom(0, buffered, line, timeoutMs);
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace vekipc::test
