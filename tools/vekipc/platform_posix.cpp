// Interrupts on Linux: SIGINT and SIGTERM stay blocked in every thread (the library's threads
// inherit the mask from the main thread), and one watcher thread takes them with sigwait, so
// that the action runs as ordinary code and may call into the library.
#include <dirent.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "endpoint.h"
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

namespace {

// Where the library keeps this user's named objects, as the README documents it.
std::string NamespacePath() {
    const char* chosen = std::getenv("VEKIPC_NAMESPACE");
    return chosen != nullptr && chosen[0] != '\0' ? std::string(chosen)
                                                  : "/dev/shm/vekipc-" + std::to_string(geteuid());
}

// A user's name, or "uid N" when it has none.
std::string OwnerName(uid_t uid) {
    const passwd* owner = getpwuid(uid);
    return owner != nullptr ? owner->pw_name : "uid " + std::to_string(uid);
}

// The library's object files are named by the object's name with every byte but letters, digits,
// '_' and '-' written as %XX; this undoes that.
bool UnescapeObjectName(const std::string& file, std::string* name) {
    name->clear();
    for (size_t i = 0; i < file.size(); ++i) {
        if (file[i] != '%') {
            *name += file[i];
            continue;
        }
        if (i + 2 >= file.size()) return false;
        char digits[3] = {file[i + 1], file[i + 2], '\0'};
        char* end = nullptr;
        long byte = std::strtol(digits, &end, 16);
        if (end != digits + 2) return false;
        *name += static_cast<char>(byte);
        i += 2;
    }
    return true;
}

}  // namespace

std::vector<std::string> LivenessObjectNames() {
    std::string directory = NamespacePath();
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) {
        if (errno == ENOENT) return names;  // no endpoint has run here yet
        throw Failure("cannot read " + directory + ": " + std::strerror(errno));
    }
    const std::string suffix = "_ACTIVE_MUTEX";
    while (dirent* entry = readdir(listing)) {
        std::string name;
        if (!UnescapeObjectName(entry->d_name, &name) || name.size() <= suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        name.resize(name.size() - suffix.size());
        if (name.size() <= VEKIPC_MAX_NAME) names.push_back(name);
    }
    closedir(listing);
    return names;
}

void UseBinaryStdio() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int LastErrorCode() { return errno; }

std::string LastErrorText(int code) { return std::strerror(code); }

bool IsNameInUse(int code) { return code == EADDRINUSE; }

bool IsRefusedByTarget(int code) { return code == ECONNREFUSED; }

bool IsPayloadTooLarge(int code) { return code == EMSGSIZE; }

std::string NamespaceProblem(int code) {
    std::string path = NamespacePath();
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return "cannot create " + path + ": " + LastErrorText(code);
    // Another user may have planted it where we cannot remove it (/dev/shm is sticky).
    const std::string wayOut = "; set VEKIPC_NAMESPACE to a directory of your own";
    if (S_ISLNK(status.st_mode))
        return "cannot use " + path + ": it is a symbolic link (owner " + OwnerName(status.st_uid) + ")" + wayOut;
    if (!S_ISDIR(status.st_mode)) return "cannot use " + path + ": it is not a directory" + wayOut;
    if (status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return "cannot use " + path + ": it must be yours alone, mode 0700 (it has owner " + OwnerName(status.st_uid) +
               ", mode " + mode + ")" + wayOut;
    }
    if (code == EACCES) return "cannot use " + path + ": " + LastErrorText(code);
    return "";
}

}  // namespace vekipc::cli
