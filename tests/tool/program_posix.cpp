// Program on Linux: posix_spawn with three pipes. Every pipe end is close-on-exec, so a child
// inherits only its own three and a reader sees the end when its child is gone. The children
// go into a process group that ends with the suite, however the suite ends (ChildGroup).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "program_platform.h"

extern char** environ;

namespace vekipc::tooltest {

// Descriptors of our ends of the pipes; -1 means closed or not opened.
struct ProgramHandles {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int error = -1;
};

namespace {

// Setting -1 makes a second close do nothing. Without it, ReleasePlatform after CloseProgramInput
// could close a descriptor number that has been given to something else.
void CloseIfOpen(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// An exit with 3 gives 3; an end by SIGKILL (9) gives 1009.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalled + WTERMSIG(status); }

// The process group of the suite's children, led by a guardian process that waits for the suite
// to end (the write end of its pipe, which only the suite holds, closes then, even when the
// suite is killed) and then kills the group: a hung run killed by its timeout leaves no endless
// `vekipc ping` behind. The suite itself stays in the group it was started in, where an
// interrupt of the terminal reaches it. 0 when the guardian could not be made.
pid_t ChildGroup() {
    static const pid_t group = [] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return pid_t{0};
        pid_t guardian = fork();
        if (guardian == 0) {
            // Only async-signal-safe calls: the suite may have had threads. It keeps nothing of
            // the suite's but its end of the pipe: a pipe of a program that it held would never
            // be seen to end.
            setpgid(0, 0);
            close_range(0, static_cast<unsigned>(ends[0]) - 1, 0);
            close_range(static_cast<unsigned>(ends[0]) + 1, ~0u, 0);
            char byte;
            while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            kill(0, SIGKILL);
            _exit(0);
        }
        close(ends[0]);
        if (guardian < 0) {
            close(ends[1]);
            return pid_t{0};
        }
        // Here too, so that no spawn can come before the guardian's own call. The write end
        // stays open for the life of the suite.
        setpgid(guardian, guardian);
        return guardian;
    }();
    return group;
}

}  // namespace

ProgramHandles* SpawnProgram(const std::string& path, const std::vector<std::string>& args) {
    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            for (int k = 0; k < i; ++k) close(pipes[k][0]), close(pipes[k][1]);
            return nullptr;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (pid_t group = ChildGroup(); group > 0) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, group);
    }
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(pipes[0][0]);
    close(pipes[1][1]);
    close(pipes[2][1]);
    if (spawned != 0) {
        close(pipes[0][1]);
        close(pipes[1][0]);
        close(pipes[2][0]);
        return nullptr;
    }
    // A child that ends before reading its input must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    return new ProgramHandles{pid, pipes[0][1], pipes[1][0], pipes[2][0]};
}

long ReadProgramOutput(ProgramHandles* handles, int which, char* buffer, size_t size) {
    int fd = which == 1 ? handles->output : handles->error;
    for (;;) {
        ssize_t got = read(fd, buffer, size);
        // Drain takes a negative count for the end of the stream, so an interrupted read is
        // repeated here.
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

// A pipe may take only part of the bytes, so the loop continues with the remainder. It returns
// false when the input is closed or the child no longer reads it; empty input succeeds without a
// write.
bool WriteProgramInput(ProgramHandles* handles, std::string_view bytes) {
    while (!bytes.empty()) {
        if (handles->input < 0) return false;
        ssize_t written = write(handles->input, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

void CloseProgramInput(ProgramHandles* handles) { CloseIfOpen(handles->input); }

int WaitForProgram(ProgramHandles* handles, uint32_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // Looks at least once, even with a timeout of 0. Success reaps the child and frees its
        // pid, so the pid must not be used afterwards; Program clears running_ for that.
        pid_t done = waitpid(handles->pid, &status, WNOHANG);
        if (done == handles->pid) return StatusOf(status);
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool SignalProgram(ProgramHandles* handles, int signal) { return kill(handles->pid, signal) == 0; }

void KillProgram(ProgramHandles* handles) {
    kill(handles->pid, SIGKILL);
    int status = 0;
    // Waiting without a limit is fine after SIGKILL, and reaping leaves no zombie. Only an
    // interrupted wait is repeated.
    while (waitpid(handles->pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void ReleasePlatform(ProgramHandles* handles) {
    if (handles == nullptr) return;
    CloseIfOpen(handles->input);
    CloseIfOpen(handles->output);
    CloseIfOpen(handles->error);
    delete handles;
}

}  // namespace vekipc::tooltest
