// The close watch: inotify on the namespace directory, read by a thread of the watch's own that
// sleeps in poll until something closes there, so that the waiter it wakes needs no timeout.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/namespace_directory.h"

namespace vekipc::kernel {

struct CloseWatch {
    int directory = -1;  // the namespace directory's descriptor, the process's
    int notify = -1;
    int stop = -1;          // eventfd: readable once Close wants the thread to end
    Handle wake = nullptr;  // the caller's, released after each batch of closes that matter
    Handle thread = nullptr;
    std::vector<std::string> suffixes;  // as they end file names in the directory
    std::atomic<uint32_t> seen{0};
};

namespace {

// The pause after each batch of news.
constexpr uint32_t kBatchPauseMs = 50;

// Lost events may have been closes of any file.
constexpr uint32_t kAnything = ((uint32_t{1} << 30) - 1) | kCloseWatchAny;

// The files closed in one batch whose close may have left an orphan, looked at again after the
// pause; more than kMostClosed of them are told as kCloseWatchAny without a look.
constexpr size_t kMostClosed = 32;
struct ClosedFiles {
    char names[kMostClosed][NAME_MAX + 1];
    size_t count = 0;
    bool tooMany = false;

    void Add(const char* name, size_t length) {
        for (size_t i = 0; i < count; ++i)
            if (std::strncmp(names[i], name, sizeof names[i]) == 0) return;
        if (count == kMostClosed || length > NAME_MAX) {
            tooMany = true;
            return;
        }
        std::memcpy(names[count], name, length);
        names[count][length] = '\0';
        ++count;
    }
    // Whether a close may have left an orphan: only where its file is still there. A holder that
    // ends cleanly removes the file of its last hold (within the pause, after its other closes);
    // a holder that dies leaves it, for the removal of orphans.
    bool AnyStillThere(int directory) const {
        if (tooMany) return true;
        for (size_t i = 0; i < count; ++i) {
            struct stat status {};
            if (fstatat(directory, names[i], &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
        }
        return false;
    }
};

bool EndsWith(const char* name, size_t length, const std::string& suffix) {
    return length >= suffix.size() && suffix.compare(0, std::string::npos, name + length - suffix.size()) == 0;
}

// What one batch of events means: the bits of the suffixes of the files closed or removed; the
// files closed go to closed, for kCloseWatchAny after the pause. A removal leaves nothing to
// remove. Lost events mean anything may have closed; a watch the kernel took away (the directory
// went) tells nothing more.
uint32_t Meaning(const CloseWatch& watch, const char* events, size_t length, ClosedFiles* closed, bool* ended) {
    uint32_t bits = 0;
    for (size_t at = 0; at + sizeof(inotify_event) <= length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        at += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_Q_OVERFLOW) != 0) bits |= kAnything;
        if ((event->mask & IN_IGNORED) != 0) *ended = true;
        if ((event->mask & (IN_CLOSE_WRITE | IN_DELETE)) == 0 || event->len == 0) continue;
        size_t nameLength = strnlen(event->name, event->len);
        if ((event->mask & IN_CLOSE_WRITE) != 0) closed->Add(event->name, nameLength);
        for (size_t i = 0; i < watch.suffixes.size(); ++i)
            if (EndsWith(event->name, nameLength, watch.suffixes[i])) bits |= uint32_t{1} << i;
    }
    return bits;
}

// Adds bits to the news; wakes the waiter for those it has not been woken for yet.
void Tell(CloseWatch& watch, uint32_t bits) {
    if (bits == 0) return;
    uint32_t pending = watch.seen.fetch_or(bits, std::memory_order_acq_rel);
    if ((bits & ~pending) != 0) SemaphoreRelease(watch.wake, 1);
}

unsigned RunWatch(void* argument) {
    auto* watch = static_cast<CloseWatch*>(argument);
    alignas(inotify_event) char events[16384];
    ClosedFiles closed;
    for (bool ended = false; !ended;) {
        pollfd ready[2] = {{watch->notify, POLLIN, 0}, {watch->stop, POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ended = true;
        }
        if ((ready[1].revents & POLLIN) != 0) return 0;
        uint32_t bits = 0;
        closed.count = 0;
        closed.tooMany = false;
        if (!ended) {
            ssize_t got = read(watch->notify, events, sizeof events);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) ended = true;
            if (got > 0) bits = Meaning(*watch, events, static_cast<size_t>(got), &closed, &ended);
        }
        if (ended) bits = kAnything | kCloseWatchEnded;
        if (bits == 0 && closed.count == 0 && !closed.tooMany) continue;
        // The ends of holders at once; whether a close may have left an orphan after the pause.
        Tell(*watch, bits);
        if (ended) break;
        // What closes meanwhile waits in the queue and comes as one batch: however busy the
        // namespace, the watch wakes a few times a second at most.
        pollfd stop = {watch->stop, POLLIN, 0};
        if (poll(&stop, 1, static_cast<int>(kBatchPauseMs)) > 0) return 0;
        if (closed.AnyStillThere(watch->directory)) Tell(*watch, kCloseWatchAny);
    }
    return 0;
}

void Release(CloseWatch* watch) {
    if (watch->notify >= 0) close(watch->notify);
    if (watch->stop >= 0) close(watch->stop);
    delete watch;
}

}  // namespace

CloseWatch* CloseWatchOpen(const char* const* suffixes, size_t count, Handle wake) {
    using on_linux::NamespaceDirectory;
    using on_linux::ObjectFileName;
    if (count > 30 || wake == nullptr) return nullptr;
    int directory = NamespaceDirectory();
    if (directory < 0) return nullptr;
    auto* watch = new (std::nothrow) CloseWatch;
    if (watch == nullptr) return nullptr;
    watch->wake = wake;
    watch->directory = directory;
    for (size_t i = 0; i < count; ++i) {
        std::string fileName;
        if (!ObjectFileName(suffixes[i], &fileName)) {
            Release(watch);
            return nullptr;
        }
        watch->suffixes.push_back(fileName);
    }
    // The directory the process uses, by its descriptor: a path could lead elsewhere by now.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", directory);
    watch->notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Closes of files that were opened for writing (every handle's) and removals; closes of
    // descriptors opened read-only are looks, such as the sweeps' and the orphan removal's, which
    // must not wake the watchers of every other endpoint. A file's close after its removal tells
    // nothing more.
    if (watch->notify < 0 || watch->stop < 0 ||
        inotify_add_watch(watch->notify, path, IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR | IN_EXCL_UNLINK) < 0) {
        Release(watch);
        return nullptr;
    }
    watch->thread = ThreadBegin(&RunWatch, watch, nullptr);
    if (watch->thread == nullptr) {
        Release(watch);
        return nullptr;
    }
    return watch;
}

uint32_t CloseWatchTake(CloseWatch* watch, uint32_t bits) {
    return watch == nullptr ? 0 : watch->seen.fetch_and(~bits, std::memory_order_acq_rel) & bits;
}

void CloseWatchClose(CloseWatch* watch) {
    if (watch == nullptr) return;
    uint64_t one = 1;
    ssize_t written = write(watch->stop, &one, sizeof one);
    (void)written;
    ThreadEndAfterLeaving(watch->thread, kInfinite);
    HandleClose(watch->thread);
    Release(watch);
}

}  // namespace vekipc::kernel
