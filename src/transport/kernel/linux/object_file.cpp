#include "transport/kernel/linux/object_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "transport/kernel/linux/forked.h"
#include "transport/kernel/linux/futex.h"
#include "transport/kernel/linux/namespace_directory.h"

namespace vekipc::kernel::on_linux {

namespace {

constexpr uint32_t kObjectMagic = 0x50494B56;  // "VKIP"
// Changes whenever the bytes of an object file change meaning, so that an older build's
// objects are taken for another kind (the create or open fails) instead of being misread.
constexpr uint16_t kLayoutVersion = 1;

// How long a create or open keeps trying while others initialise, delete or abandon a
// half-made file. Bounded, because a creator stopped (SIGSTOP) in the middle holds its write lock.
constexpr uint32_t kAttachPatienceMs = 2000;

bool SetLock(int descriptor, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    for (;;) {
        if (fcntl(descriptor, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// The lock another descriptor holds on byte 0: F_UNLCK (none), F_RDLCK or F_WRLCK. Our own lock
// on this descriptor is not reported.
short OthersLock(int descriptor) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    if (fcntl(descriptor, F_OFD_GETLK, &lock) != 0) return F_WRLCK;  // treated as busy: try again
    return lock.l_type;
}

// The inodes of the files this process holds a read lock on, one slot per hold, so that the
// removal of orphans passes them over without opening them: our lock keeps them alive. Atomics
// in static storage: no lock, nothing to free at unload, and a forked child's copy is as good. A
// hold that finds every slot taken is not recorded, and its file is looked at like any other.
constexpr size_t kHeldSlots = 256;
std::atomic<uint64_t> heldInodes[kHeldSlots];
// Each hold's descriptor plus one (0: none yet, or no more): written after the slot is claimed,
// cleared before the descriptor closes, so that a forked child finds only open ones here.
std::atomic<int> heldDescriptors[kHeldSlots];

// Read while a descriptor that is locked, or about to be, lies outside the record of holds: an
// attach's from its open until its hold is recorded or it is closed, a close's from the hold's
// removal until the lock is let go of. Written across a fork: a child forked in between would
// share the descriptor's open file, and with it the lock, without finding it among the holds it
// lets go of, and would keep the object alive once its parent was killed. Writers first, so that
// a stream of attaches cannot hold a fork off.
const pthread_rwlock_t kFreshHoldFence = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
pthread_rwlock_t holdFence = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// A hold outside the record for the life of this object; never nested.
class UnrecordedHold {
public:
    UnrecordedHold() { pthread_rwlock_rdlock(&holdFence); }
    ~UnrecordedHold() { pthread_rwlock_unlock(&holdFence); }
    UnrecordedHold(const UnrecordedHold&) = delete;
    UnrecordedHold& operator=(const UnrecordedHold&) = delete;
};

int RecordHeld(ino_t inode, int descriptor) {
    auto key = static_cast<uint64_t>(inode);
    if (key == 0) return -1;
    for (size_t i = 0; i < kHeldSlots; ++i) {
        uint64_t empty = 0;
        if (heldInodes[i].load(std::memory_order_relaxed) == 0 &&
            heldInodes[i].compare_exchange_strong(empty, key, std::memory_order_relaxed)) {
            heldDescriptors[i].store(descriptor + 1, std::memory_order_release);
            return static_cast<int>(i);
        }
    }
    return -1;
}

void ForgetHeld(int slot) {
    if (slot < 0) return;
    heldDescriptors[slot].store(0, std::memory_order_release);
    heldInodes[slot].store(0, std::memory_order_relaxed);
}

bool HeldHere(ino_t inode) {
    auto key = static_cast<uint64_t>(inode);
    if (key == 0) return false;
    for (const auto& slot : heldInodes)
        if (slot.load(std::memory_order_relaxed) == key) return true;
    return false;
}

// Under the file's write lock: its companion first, while the file still stands, so that whoever
// attaches to the name afterwards (a new file) makes a companion of its own after this removal.
void RemoveObjectFile(int directory, const char* fileName) {
    unlinkat(directory, (std::string(fileName) + kCompanionSuffix).c_str(), 0);
    unlinkat(directory, fileName, 0);
}

bool StillLinked(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && status.st_nlink > 0;
}

int OpenFile(int directory, const std::string& fileName, bool create) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0);
    for (;;) {
        int descriptor = openat(directory, fileName.c_str(), flags, 0600);
        if (descriptor >= 0 || errno != EINTR) return descriptor;
    }
}

// A look at a file: read-only, so that its close is no news for a CloseWatch, and no lock.
constexpr int kLookFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

void CloseFile(int descriptor) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    close(descriptor);
}

bool ReadHeader(int descriptor, ObjectFileHeader* header) {
    ssize_t got = pread(descriptor, header, sizeof *header, 0);
    return got == static_cast<ssize_t>(sizeof *header);
}

bool IsKind(const ObjectFileHeader& header, ObjectKind kind) {
    return header.magic == kObjectMagic && header.layout == kLayoutVersion &&
           header.kind == static_cast<uint16_t>(kind);
}

// A failed attach with errno set to error, the reason the export that asked reports.
AttachResult Failed(int error) {
    errno = error;
    return AttachResult::kFailed;
}

// Waits before the next attempt: growing, with jitter, so that processes that collided on a
// half-made file do not collide again in step.
void PauseBeforeRetry(int attempt) {
    static thread_local uint32_t noise = static_cast<uint32_t>(CurrentThreadId()) * 2654435761u | 1u;
    noise ^= noise << 13;
    noise ^= noise >> 17;
    noise ^= noise << 5;
    long baseUs = 20L << (attempt < 8 ? attempt : 8);  // up to about 5 ms
    timespec pause{0, (baseUs + static_cast<long>(noise % static_cast<uint32_t>(baseUs))) * 1000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Different for every object made: the process, the thread's count of objects, and the time.
uint64_t NewInstance() {
    static thread_local uint64_t made = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t mixed =
        (static_cast<uint64_t>(getpid()) << 40) ^ (static_cast<uint64_t>(CurrentThreadId()) << 20) ^ ++made ^
        (static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)) * 0x9E3779B97F4A7C15u;
    return mixed != 0 ? mixed : 1;
}

// Makes the locked, empty file a new object: space reserved up front, so that a full /dev/shm
// fails here and not with SIGBUS at a later touch; ready written last.
bool InitialiseLocked(int descriptor, ObjectKind kind, size_t fileBytes, uint32_t mappingSize, ObjectBodyWriter* body,
                      ObjectFileHeader* written) {
    // The umask may have masked our own bits, and every handle and view reopens the file
    // read-write; the directory keeps everyone else out, so the mode is set, not left to it.
    if (fchmod(descriptor, 0600) != 0) return false;
    int reserved;
    do {
        reserved = posix_fallocate(descriptor, 0, static_cast<off_t>(fileBytes));
    } while (reserved == EINTR);
    if (reserved != 0) {
        errno = reserved;  // posix_fallocate reports, it does not set errno
        return false;
    }
    ObjectFileHeader header{};
    header.magic = kObjectMagic;
    header.layout = kLayoutVersion;
    header.kind = static_cast<uint16_t>(kind);
    header.mappingSize = mappingSize;
    header.ready = 0;
    header.instance = NewInstance();
    if (pwrite(descriptor, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
    if (body != nullptr && !body->WriteBody(descriptor)) return false;
    header.ready = 1;
    if (pwrite(descriptor, &header.ready, sizeof header.ready, offsetof(ObjectFileHeader, ready)) !=
        static_cast<ssize_t>(sizeof header.ready))
        return false;
    *written = header;
    return true;
}

}  // namespace

void ObjectFile::Adopt(int descriptor, const struct stat& status, const std::string& fileName,
                       const ObjectFileHeader& header) {
    descriptor_ = descriptor;
    heldSlot_ = RecordHeld(status.st_ino, descriptor);
    attachedBy_ = getpid();
    device_ = status.st_dev;
    inode_ = status.st_ino;
    fileName_ = fileName;
    header_ = header;
}

AttachResult ObjectFile::Create(const char* name, ObjectKind kind, size_t fileBytes, uint32_t mappingSize,
                                ObjectBodyWriter* body) {
    Close();
    std::string fileName;
    if (!ObjectFileName(name, &fileName)) return AttachResult::kFailed;
    int directory = NamespaceDirectory();
    if (directory < 0) return AttachResult::kFailed;
    WaitDeadline patience(kAttachPatienceMs);
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            if (patience.Passed()) return Failed(EBUSY);
            PauseBeforeRetry(attempt);
        }
        UnrecordedHold unrecorded;
        int descriptor = OpenFile(directory, fileName, true);
        if (descriptor < 0) return AttachResult::kFailed;
        // The write lock at once: a new file, or one whose holders all died. Else a read lock,
        // and if the others have all gone meanwhile, the upgrade succeeds.
        bool alone = SetLock(descriptor, F_WRLCK);
        if (!alone) {
            if (!SetLock(descriptor, F_RDLCK)) {  // someone initialises or deletes it right now
                CloseFile(descriptor);
                continue;
            }
            alone = SetLock(descriptor, F_WRLCK);
        }
        // Looked at only once locked: it may have been deleted between our open and our lock.
        struct stat status {};
        if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            CloseFile(descriptor);
            return Failed(EINVAL);
        }
        if (status.st_nlink == 0) {
            CloseFile(descriptor);
            continue;
        }
        if (alone && status.st_size != 0) {
            // A dead object's file (or a creator's that died half-way). Its memory may still be
            // mapped by views that outlived their handles, so it is replaced, not reused.
            RemoveObjectFile(directory, fileName.c_str());
            CloseFile(descriptor);
            continue;
        }
        ObjectFileHeader header{};
        if (alone) {
            if (!InitialiseLocked(descriptor, kind, fileBytes, mappingSize, body, &header) ||
                !SetLock(descriptor, F_RDLCK)) {
                // We hold the write lock on a linked file: nobody else can be using it.
                int error = errno;
                RemoveObjectFile(directory, fileName.c_str());
                CloseFile(descriptor);
                return Failed(error);
            }
            Adopt(descriptor, status, fileName, header);
            return AttachResult::kCreated;
        }
        if (!ReadHeader(descriptor, &header) || header.ready != 1) {
            // Its creator died half-way; once everyone who looked at it has let go, the next
            // attempt gets the write lock and replaces it.
            CloseFile(descriptor);
            continue;
        }
        if (!IsKind(header, kind)) {
            CloseFile(descriptor);
            errno = EEXIST;  // the name belongs to another kind of object
            return AttachResult::kWrongKind;
        }
        Adopt(descriptor, status, fileName, header);
        return AttachResult::kExisting;
    }
}

AttachResult ObjectFile::Open(const char* name, ObjectKind kind) {
    Close();
    std::string fileName;
    if (!ObjectFileName(name, &fileName)) return AttachResult::kFailed;
    int directory = NamespaceDirectory();
    if (directory < 0) return AttachResult::kFailed;
    WaitDeadline patience(kAttachPatienceMs);
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) {
            if (patience.Passed()) return Failed(EBUSY);
            PauseBeforeRetry(attempt);
        }
        UnrecordedHold unrecorded;
        int descriptor = OpenFile(directory, fileName, false);
        if (descriptor < 0) return errno == ENOENT ? AttachResult::kNotFound : AttachResult::kFailed;
        // Only a file that someone holds is alive. Our read lock is taken after seeing another
        // holder, so a process that merely looks never makes a dead object seem alive to others.
        short others = OthersLock(descriptor);
        if (others == F_UNLCK) {
            // Its holders died without closing (or a creator has not locked it yet, and will find
            // it unlinked). Remove it while we are alone with it.
            if (SetLock(descriptor, F_WRLCK)) {
                struct stat status {};
                if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_nlink > 0)
                    RemoveObjectFile(directory, fileName.c_str());
                CloseFile(descriptor);
                errno = ENOENT;
                return AttachResult::kNotFound;
            }
            CloseFile(descriptor);
            continue;
        }
        if (others == F_WRLCK || !SetLock(descriptor, F_RDLCK)) {  // being initialised or deleted
            CloseFile(descriptor);
            continue;
        }
        struct stat status {};
        if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            CloseFile(descriptor);
            return Failed(EINVAL);
        }
        ObjectFileHeader header{};
        if (status.st_nlink == 0 || !ReadHeader(descriptor, &header) || header.ready != 1) {
            CloseFile(descriptor);
            continue;
        }
        if (!IsKind(header, kind)) {
            CloseFile(descriptor);
            errno = EEXIST;  // the name belongs to another kind of object
            return AttachResult::kWrongKind;
        }
        Adopt(descriptor, status, fileName, header);
        return AttachResult::kExisting;
    }
}

int ObjectFile::OpenUnlocked() const {
    if (descriptor_ < 0) return -1;
    int directory = NamespaceDirectory();
    if (directory < 0) return -1;
    // Our read lock keeps the name on our file, so the name leads to it; another file would mean
    // that someone outside this protocol removed ours.
    int descriptor = OpenFile(directory, fileName_, false);
    if (descriptor < 0) return -1;
    struct stat status {};
    if (fstat(descriptor, &status) != 0 || status.st_dev != device_ || status.st_ino != inode_) {
        CloseFile(descriptor);
        return -1;
    }
    return descriptor;
}

bool ObjectFile::HeldByOthers(int descriptor) { return OthersLock(descriptor) == F_RDLCK; }

bool ObjectFile::HeldAsSeen(const char* name, const ObjectFile& seen) {
    std::string fileName;
    int directory = NamespaceDirectory();
    if (directory < 0 || !ObjectFileName(name, &fileName)) return false;
    int descriptor = openat(directory, fileName.c_str(), kLookFlags);
    if (descriptor < 0) return false;
    struct stat status {};
    ObjectFileHeader header{};
    bool held = fstat(descriptor, &status) == 0 && status.st_dev == seen.device_ && status.st_ino == seen.inode_ &&
                ReadHeader(descriptor, &header) && header.instance == seen.header_.instance && HeldByOthers(descriptor);
    CloseFile(descriptor);
    return held;
}

void ObjectFile::RemoveOrphans() {
    int directory = NamespaceDirectory();
    if (directory < 0) return;
    int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        CloseFile(listing);
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        // Object files are never hidden (the escaping writes a leading '.' as %2E).
        if (entry->d_name[0] == '.' || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN)) continue;
        if (HeldHere(entry->d_ino)) continue;
        // First a look that no watcher of closes hears (read-only); only a file that nobody
        // holds is opened for its write lock.
        int look = openat(directory, entry->d_name, kLookFlags);
        if (look < 0) continue;
        struct stat status {};
        bool unheld = fstat(look, &status) == 0 && S_ISREG(status.st_mode) && OthersLock(look) == F_UNLCK;
        CloseFile(look);
        if (!unheld) continue;
        UnrecordedHold unrecorded;  // its write lock is as much a hold while it lasts
        int descriptor = openat(directory, entry->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
        if (descriptor < 0) continue;
        // As an open that meets a dead object: alone with it under the write lock, and still
        // linked once locked, it is ours to remove.
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && OthersLock(descriptor) == F_UNLCK &&
            SetLock(descriptor, F_WRLCK) && StillLinked(descriptor))
            RemoveObjectFile(directory, entry->d_name);
        CloseFile(descriptor);
    }
    closedir(entries);
}

void ObjectFile::Close() {
    if (descriptor_ < 0) return;
    UnrecordedHold unrecorded;
    int descriptor = descriptor_;
    descriptor_ = -1;
    ForgetHeld(heldSlot_);
    heldSlot_ = -1;
    // A child forked from the holder shares the open file description, and with it the lock:
    // unlocking or removing here would take the object from under the parent.
    if (attachedBy_ != getpid()) {
        CloseFile(descriptor);
        return;
    }
    int directory = NamespaceDirectory();
    // The last holder gets the write lock and removes the file. The upgrade of our own read
    // lock fails while others hold theirs; so does theirs while we hold ours, if they close at
    // this very moment as we do. So we let go of ours first, then try: of two last holders
    // closing together, at least one finds itself alone. Whoever got the write lock in the
    // moment between removed the file already, which the link count then shows.
    SetLock(descriptor, F_UNLCK);
    if (SetLock(descriptor, F_WRLCK) && StillLinked(descriptor)) RemoveObjectFile(directory, fileName_.c_str());
    CloseFile(descriptor);
}

void UnrecordedHoldsFenceForFork() { pthread_rwlock_wrlock(&holdFence); }
void UnrecordedHoldsReleaseInParent() { pthread_rwlock_unlock(&holdFence); }
// The child's one thread is not the thread that took the fence, which the unlock would want.
void UnrecordedHoldsReleaseInChild() { holdFence = kFreshHoldFence; }

void ReleaseHoldsAfterFork() {
    // The description stays the parent's, with its lock; only the child's reference to it goes.
    // The descriptor number stays taken (by /dev/null), so that the parent's handle objects in
    // the child's memory never close a descriptor the child opened since.
    int empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (empty < 0) return;
    for (auto& held : heldDescriptors) {
        int descriptor = held.load(std::memory_order_acquire) - 1;
        if (descriptor >= 0 && descriptor != empty) dup3(empty, descriptor, O_CLOEXEC);
    }
    close(empty);
}

}  // namespace vekipc::kernel::on_linux
