// Interrupts on Linux: SIGINT and SIGTERM stay blocked in every thread (the library's threads
// inherit the mask from the main thread), and one watcher thread takes them with sigwait, so
// that the action runs as ordinary code and may call into the library.
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <atomic>
#include <thread>

#include "platform.h"
#include "platform_detail.h"

namespace vekipc::cli {

namespace {

std::thread watcher;
std::atomic<bool> finishing{false};

sigset_t InterruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

// What the signal would have done had nobody caught it, so that the parent sees it.
[[noreturn]] void EndBySignal(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void Watch() {
    sigset_t signals = InterruptSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (finishing.load(std::memory_order_acquire)) return;
        if (!DeliverInterrupt(signal)) EndBySignal(signal);
    }
}

}  // namespace

void WatchInterrupts() {
    sigset_t signals = InterruptSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    watcher = std::thread(Watch);
}

void StopWatchingInterrupts() {
    if (!watcher.joinable()) return;
    finishing.store(true, std::memory_order_release);
    // Aimed at the watcher alone, which takes it from its sigwait and sees that we finish.
    pthread_kill(watcher.native_handle(), SIGHUP);
    watcher.join();
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

std::string NamespaceRefusal(int error) {
    if (error != EACCES) return "";
    const char* chosen = std::getenv("VEKIPC_NAMESPACE");
    std::string path = chosen != nullptr && chosen[0] != '\0' ? chosen : "/dev/shm/vekipc-" + std::to_string(geteuid());
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "";
    std::string what = S_ISLNK(status.st_mode)    ? "a symbolic link"
                       : !S_ISDIR(status.st_mode) ? "a file"
                                                  : "a directory that is not this user's alone";
    const passwd* owner = getpwuid(status.st_uid);
    std::string ownerName = owner != nullptr ? owner->pw_name : "uid " + std::to_string(status.st_uid);
    return "the namespace directory " + path + " is " + what + " (owned by " + ownerName +
           "); set VEKIPC_NAMESPACE to a directory of your own";
}

void UseBinaryStdio() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace vekipc::cli
