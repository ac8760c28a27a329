#include "transport/kernel/linux/fault_guard.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "transport/kernel/linux/namespace_directory.h"
#include "transport/kernel/linux/object_file.h"

namespace vekipc::kernel::on_linux {

namespace {

// What the handler needs to mend one file: written before its slot is published, read-only after.
struct GuardedFile {
    int directory;
    char fileName[NAME_MAX + 1];
    dev_t device;
    ino_t inode;
    off_t fileBytes;
    ObjectFileHeader header;
};

}  // namespace

// One guarded range. The handler may run on any thread at any moment and takes no lock, so a
// slot is read like a sequence lock: version is odd while its owner writes start, length and
// file, and a reader that sees the version change under it skips the slot. taken is the
// owner's claim. A slot's file is freed only after its range is unguarded, and a range is never
// unguarded while the process still touches it, so a handler that matched the faulting address
// reads a file that lives.
struct FaultGuard {
    std::atomic<bool> taken{false};
    std::atomic<uint32_t> version{0};
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> length{0};
    std::atomic<GuardedFile*> file{nullptr};
};

namespace {

// Chunks of slots, prepended and never freed: the handler walks them without a lock.
constexpr size_t kSlotsPerChunk = 256;
struct GuardChunk {
    FaultGuard slots[kSlotsPerChunk];
    GuardChunk* next = nullptr;
};
std::atomic<GuardChunk*> chunks{nullptr};

// Both written under installLock only while our handler is not installed.
pthread_mutex_t installLock = PTHREAD_MUTEX_INITIALIZER;
struct sigaction previousAction;
bool installed = false;  // guarded by installLock

void Publish(FaultGuard& slot, uintptr_t start, size_t length, GuardedFile* file) {
    slot.version.fetch_add(1, std::memory_order_acq_rel);
    slot.file.store(file, std::memory_order_relaxed);
    slot.length.store(length, std::memory_order_relaxed);
    slot.start.store(start, std::memory_order_relaxed);
    slot.version.fetch_add(1, std::memory_order_release);
}

// The file of the guarded range holding address; its range through start and length.
GuardedFile* Find(uintptr_t address, uintptr_t* start, size_t* length) {
    for (GuardChunk* chunk = chunks.load(std::memory_order_acquire); chunk != nullptr; chunk = chunk->next) {
        for (FaultGuard& slot : chunk->slots) {
            uint32_t before = slot.version.load(std::memory_order_acquire);
            if ((before & 1) != 0) continue;
            // Acquire loads, so that the second look at the version comes after all three.
            uintptr_t from = slot.start.load(std::memory_order_acquire);
            size_t span = slot.length.load(std::memory_order_acquire);
            GuardedFile* file = slot.file.load(std::memory_order_acquire);
            if (slot.version.load(std::memory_order_relaxed) != before) continue;
            if (from != 0 && address >= from && address - from < span) {
                *start = from;
                *length = span;
                return file;
            }
        }
    }
    return nullptr;
}

// Gives a shrunk file back its size, and its header when that went too. Only system calls:
// this runs inside the signal handler. A file that has its size already was mended by another
// thread or process since the touch; the reservation is then all that is left to do.
bool Mend(const GuardedFile& file) {
    int descriptor = openat(file.directory, file.fileName, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (descriptor < 0) return false;
    struct stat status {};
    bool mended = fstat(descriptor, &status) == 0 && status.st_dev == file.device && status.st_ino == file.inode;
    // Reserved, not only extended, so that the touch that follows cannot fail for want of memory.
    if (mended) mended = fallocate(descriptor, 0, 0, file.fileBytes) == 0;
    if (mended && status.st_size < static_cast<off_t>(sizeof file.header))
        mended = pwrite(descriptor, &file.header, sizeof file.header, 0) == static_cast<ssize_t>(sizeof file.header);
    close(descriptor);
    return mended;
}

void PassOn(int signal, siginfo_t* info, void* context) {
    const struct sigaction& before = previousAction;
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(signal, info, context);
        return;
    }
    if (before.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, not a fault: ignored as before
    if (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN) {
        // The default action, as if we had never been here: raised again once this returns.
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(signal, &fallback, nullptr);
        raise(signal);
        return;
    }
    before.sa_handler(signal);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    int savedErrno = errno;
    uintptr_t start = 0;
    size_t length = 0;
    // Only a touch past the end of a file; a machine-check error is not ours to hide.
    GuardedFile* file =
        info->si_code == BUS_ADRERR ? Find(reinterpret_cast<uintptr_t>(info->si_addr), &start, &length) : nullptr;
    bool handled =
        file != nullptr && (Mend(*file) || mmap(reinterpret_cast<void*>(start), length, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED);
    errno = savedErrno;
    if (!handled) PassOn(signal, info, context);
}

bool Installed() {
    pthread_mutex_lock(&installLock);
    if (!installed) {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        installed = sigaction(SIGBUS, nullptr, &previousAction) == 0 && sigaction(SIGBUS, &action, nullptr) == 0;
    }
    bool result = installed;
    pthread_mutex_unlock(&installLock);
    return result;
}

FaultGuard* ClaimSlot() {
    for (;;) {
        GuardChunk* first = chunks.load(std::memory_order_acquire);
        for (GuardChunk* chunk = first; chunk != nullptr; chunk = chunk->next)
            for (FaultGuard& slot : chunk->slots)
                if (!slot.taken.load(std::memory_order_relaxed) &&
                    !slot.taken.exchange(true, std::memory_order_acquire))
                    return &slot;
        auto* added = new (std::nothrow) GuardChunk;
        if (added == nullptr) return nullptr;
        added->next = first;
        // Ours before anyone can see the chunk.
        added->slots[0].taken.store(true, std::memory_order_relaxed);
        if (!chunks.compare_exchange_strong(first, added, std::memory_order_acq_rel)) {
            delete added;  // another thread added one: look again
            continue;
        }
        return &added->slots[0];
    }
}

}  // namespace

FaultGuard* FaultGuardAdd(void* start, size_t length, size_t offset, const ObjectFile& file) {
    if (file.FileName().size() > NAME_MAX || !Installed()) return nullptr;
    auto* guarded = new (std::nothrow) GuardedFile;
    if (guarded == nullptr) return nullptr;
    guarded->directory = NamespaceDirectory();
    std::memcpy(guarded->fileName, file.FileName().c_str(), file.FileName().size() + 1);
    guarded->device = file.Device();
    guarded->inode = file.Inode();
    guarded->fileBytes = static_cast<off_t>(offset + length);
    guarded->header = file.Header();
    FaultGuard* slot = ClaimSlot();
    if (slot == nullptr) {
        delete guarded;
        return nullptr;
    }
    Publish(*slot, reinterpret_cast<uintptr_t>(start), length, guarded);
    return slot;
}

void FaultGuardRemove(FaultGuard* guard) {
    if (guard == nullptr) return;
    GuardedFile* file = guard->file.load(std::memory_order_relaxed);
    Publish(*guard, 0, 0, nullptr);
    delete file;
    guard->taken.store(false, std::memory_order_release);
}

void FaultGuardUninstall() {
    pthread_mutex_lock(&installLock);
    if (installed) {
        installed = false;
        struct sigaction current {};
        if (sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
            current.sa_sigaction == OnBusError)
            sigaction(SIGBUS, &previousAction, nullptr);
    }
    // A module loaded and unloaded again and again must not leave its chunks behind each time;
    // ranges still guarded (the host kept a segment) keep them.
    bool anyTaken = false;
    for (GuardChunk* chunk = chunks.load(std::memory_order_acquire); chunk != nullptr; chunk = chunk->next)
        for (FaultGuard& slot : chunk->slots) anyTaken = anyTaken || slot.taken.load(std::memory_order_acquire);
    if (!anyTaken) {
        GuardChunk* chunk = chunks.exchange(nullptr, std::memory_order_acq_rel);
        while (chunk != nullptr) {
            GuardChunk* next = chunk->next;
            delete chunk;
            chunk = next;
        }
    }
    pthread_mutex_unlock(&installLock);
}

}  // namespace vekipc::kernel::on_linux
