// Interrupts on Linux: SIGINT and SIGTERM stay blocked in every thread (the library's threads
// inherit the mask from the main thread), and one watcher thread takes them with sigwait, so
// that the action runs as ordinary code and may call into the library.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
        if (DeliverInterrupt(signal) == InterruptOutcome::kEndNow) EndBySignal(signal);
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

void UseBinaryStdio() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace vekipc::cli
