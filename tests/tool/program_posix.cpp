// Program on Linux: posix_spawn with three pipes. Every pipe end is close-on-exec, so a child
// inherits only its own three and a reader sees the end when its child is gone.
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

}  // namespace

ProgramHandles* SpawnProgram(const std::string& path, const std::vector<std::string>& args) {
    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (pipe2(pipes[i], O_CLOEXEC) != 0) {
            // Gives back the pairs opened before the one that failed.
            for (int k = 0; k < i; ++k) close(pipes[k][0]), close(pipes[k][1]);
            return nullptr;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In each pair, index 0 is the read end and 1 the write end. The copies that dup2 makes at 0,
    // 1 and 2 do not carry close-on-exec, so they alone survive into the program.
    posix_spawn_file_actions_adddup2(&actions, pipes[0][0], 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[2][1], 2);
    // argv points into these strings, so they must stay unchanged until posix_spawn has returned.
    // The path itself becomes argv[0].
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Our copies of the child's ends must go, or the readers would never see the end of its
    // output.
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
