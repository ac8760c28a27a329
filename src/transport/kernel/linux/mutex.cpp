// Mutexes owned by a thread, re-entrant, and abandoned when their owner dies: a robust recursive
// pthread mutex, process-shared in a named mutex's object file, private on the heap otherwise.
// The kernel marks a robust mutex whose owner thread ended (or whose process died) and the next
// lock returns EOWNERDEAD, which is Windows' WAIT_ABANDONED. The layout of pthread_mutex_t is that
// of 64-bit glibc, so only 64-bit processes share these files.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "transport/kernel/kernel_services.h"
#include "transport/kernel/linux/futex.h"
#include "transport/kernel/linux/handle_table.h"
#include "transport/kernel/linux/object_file.h"
#include "transport/kernel/linux/spin.h"

namespace vekipc::kernel {

namespace on_linux {

// ownerThread and depth are written only by the thread that holds mutex; ownerThread is also read
// without it, to tell whether a thread of this process still owns the mutex.
struct MutexState {
    pthread_mutex_t mutex;
    std::atomic<int32_t> ownerThread;  // kernel thread id of the owner, 0 when free
    int32_t depth;                     // the owner's acquisitions not yet released
};
static_assert(sizeof(pthread_mutex_t) == 40, "64-bit glibc layout");
static_assert(kObjectBodyOffset + sizeof(MutexState) <= kObjectPageBytes);

// The beacon, further on in the page: a robust mutex that the keeper thread holds locked, and
// the keeper's thread id while the beacon is lit. A robust mutex's first word is its owner's
// thread id, and when the owner dies the kernel rewrites it (the id goes, FUTEX_OWNER_DIED
// comes) before it drops any descriptor of the dying process, so a watch that sees the word
// still name the lit keeper knows the holder's handle open, from two loads. The creator writes
// magic; a page made without it (by an older build) has no beacon, and its watches ask.
struct BeaconState {
    uint32_t magic;
    std::atomic<int32_t> lit;
    pthread_mutex_t keeper;
};
constexpr size_t kBeaconOffset = 256;
constexpr uint32_t kBeaconMagic = 0x4E434542;  // "BECN"
static_assert(kObjectBodyOffset + sizeof(MutexState) <= kBeaconOffset);
static_assert(kBeaconOffset + sizeof(BeaconState) <= kObjectPageBytes);

class MutexObject final : public KernelObject {
public:
    ~MutexObject() override;
    uint32_t Wait(const WaitDeadline& deadline) override;

    // Named: the file's first page, mapped at the first wait or release (a liveness probe only
    // opens and closes), through a descriptor without a lock, because the page may outlive the
    // handle (see the destructor). Unnamed: on the heap.
    std::atomic<MutexState*> state{nullptr};
    void* page = nullptr;
    bool named = false;
    ObjectFile file;
};

namespace {

// Longest spin for a mutex that another thread holds.
constexpr uint64_t kMutexSpinNs = 20000;

bool InitialiseRobust(pthread_mutex_t* mutex, bool shared, int type) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ready =
        pthread_mutexattr_setpshared(&attributes, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
        pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
        pthread_mutexattr_settype(&attributes, type) == 0 && pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ready;
}

bool InitialiseMutex(MutexState* state, bool shared) {
    bool ready = InitialiseRobust(&state->mutex, shared, PTHREAD_MUTEX_RECURSIVE);
    state->ownerThread.store(0, std::memory_order_relaxed);
    state->depth = 0;
    return ready;
}

MutexState* StateInPage(void* page) {
    return reinterpret_cast<MutexState*>(static_cast<uint8_t*>(page) + kObjectBodyOffset);
}

BeaconState* BeaconInPage(void* page) {
    return reinterpret_cast<BeaconState*>(static_cast<uint8_t*>(page) + kBeaconOffset);
}

bool InitialiseBeacon(BeaconState* beacon) {
    if (!InitialiseRobust(&beacon->keeper, true, PTHREAD_MUTEX_NORMAL)) return false;
    beacon->lit.store(0, std::memory_order_relaxed);
    beacon->magic = kBeaconMagic;
    return true;
}

bool BeaconShowsKeeper(const BeaconState& beacon) {
    if (__atomic_load_n(&beacon.magic, __ATOMIC_RELAXED) != kBeaconMagic) return false;
    int32_t keeper = beacon.lit.load(std::memory_order_acquire);
    if (keeper <= 0) return false;
    uint32_t word = __atomic_load_n(reinterpret_cast<const uint32_t*>(&beacon.keeper), __ATOMIC_ACQUIRE);
    return (word & FUTEX_OWNER_DIED) == 0 && (word & FUTEX_TID_MASK) == static_cast<uint32_t>(keeper);
}

class MutexBody final : public ObjectBodyWriter {
public:
    bool WriteBody(int descriptor) override {
        void* page = mmap(nullptr, kObjectPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (page == MAP_FAILED) return false;
        bool initialised = InitialiseMutex(StateInPage(page), true) && InitialiseBeacon(BeaconInPage(page));
        munmap(page, kObjectPageBytes);
        return initialised;
    }
};

// The mutex's page, mapped through a descriptor without a lock (so that the mapping keeps no
// name alive); null when it cannot be.
void* MapPage(const ObjectFile& file, int protection) {
    int descriptor = file.OpenUnlocked();
    if (descriptor < 0) return nullptr;
    void* page = mmap(nullptr, kObjectPageBytes, protection, MAP_SHARED, descriptor, 0);
    close(descriptor);
    return page == MAP_FAILED ? nullptr : page;
}

// Maps a named mutex's page on its first use; racing first uses keep one mapping.
MutexState* MapState(MutexObject& mutex) {
    MutexState* state = nullptr;
    void* page = MapPage(mutex.file, PROT_READ | PROT_WRITE);
    if (page == nullptr) return nullptr;
    MutexState* mapped = StateInPage(page);
    if (mutex.state.compare_exchange_strong(state, mapped, std::memory_order_acq_rel, std::memory_order_acquire)) {
        mutex.page = page;
        // Before its first wait or release a named mutex has nothing to fetch.
        mutex.SetPrefetchAddress(mapped);
        return mapped;
    }
    munmap(page, kObjectPageBytes);
    return state;
}

inline MutexState* StateOf(MutexObject& mutex) {
    MutexState* state = mutex.state.load(std::memory_order_acquire);
    if (state != nullptr || !mutex.named) return state;
    return MapState(mutex);
}

int LockBefore(pthread_mutex_t* mutex, const WaitDeadline& deadline) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer sees neither pthread_mutex_clocklock nor the EOWNERDEAD of a timed lock,
    // and would take the owner's unlock for a stray one. Its builds poll with the try-lock it
    // does see.
    for (;;) {
        int locked = pthread_mutex_trylock(mutex);
        if (locked != EBUSY) return locked;
        if (deadline.Passed()) return ETIMEDOUT;
        timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
#else
    return pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline.Absolute());
#endif
}

bool OwnedByLiveThreadOfThisProcess(int32_t thread) {
    return thread != 0 && syscall(SYS_tgkill, getpid(), thread, 0) == 0;
}

Handle InsertMutex(MutexObject* mutex) { return HandleInsert(HandleKind::kMutex, mutex); }

}  // namespace

MutexObject::~MutexObject() {
    MutexState* current = state.load(std::memory_order_acquire);
    // A live owner thread still has the mutex on its robust list, which glibc and the kernel
    // walk through the mutex's memory: that memory must stay. (Closing a mutex one owns is a
    // misuse; the page is then kept until the process ends.) An owner that died was taken off
    // its list by the kernel already.
    bool keep =
        current != nullptr && OwnedByLiveThreadOfThisProcess(current->ownerThread.load(std::memory_order_relaxed));
    if (current != nullptr && !keep) {
        if (named) {
            munmap(page, kObjectPageBytes);
        } else {
            pthread_mutex_destroy(&current->mutex);
            delete current;
        }
    }
    file.Close();
}

uint32_t MutexObject::Wait(const WaitDeadline& deadline) {
    MutexState* mutexState = StateOf(*this);
    if (mutexState == nullptr) return kWaitFailed;
    int locked = pthread_mutex_trylock(&mutexState->mutex);
    // Held by another: its holder lets go within microseconds (a queue's mutex is mutexState for one
    // pop or one run of pushes), far sooner than a sleep and a wake-up would take.
    if (locked == EBUSY && !deadline.Immediate() && SpinningCanHelp()) {
        timespec now = MonotonicNow();
        uint64_t left = deadline.RemainingNsAt(now);
        uint64_t window = left < kMutexSpinNs ? left : kMutexSpinNs;
        SpinUntilFrom(
            [&] {
                if (mutexState->ownerThread.load(std::memory_order_relaxed) != 0) return false;
                locked = pthread_mutex_trylock(&mutexState->mutex);
                return locked != EBUSY;
            },
            NanosecondsOf(now), window);
    }
    if (locked == EBUSY && !deadline.Immediate())
        locked =
            deadline.Infinite() ? pthread_mutex_lock(&mutexState->mutex) : LockBefore(&mutexState->mutex, deadline);
    bool abandoned = locked == EOWNERDEAD;
    if (abandoned) {
        // At once: a mutex unlocked while still inconsistent can never be locked again.
        pthread_mutex_consistent(&mutexState->mutex);
    } else if (locked == EBUSY || locked == ETIMEDOUT) {
        return kWaitTimeout;
    } else if (locked != 0) {
        return kWaitFailed;
    }
    int32_t self = CurrentThreadId();
    if (!abandoned && mutexState->ownerThread.load(std::memory_order_relaxed) == self) {
        ++mutexState->depth;
    } else {
        // A first acquisition, or one taken over from a dead owner (whose depth is void).
        mutexState->depth = 1;
        mutexState->ownerThread.store(self, std::memory_order_relaxed);
    }
    return abandoned ? kWaitAbandoned0 : kWaitObject0;
}

}  // namespace on_linux

using namespace on_linux;

// A null or empty name makes an unnamed mutex, private to this process, as Windows does.
Handle MutexCreate(const char* name, bool* alreadyExists) {
    if (alreadyExists != nullptr) *alreadyExists = false;
    auto* mutex = new (std::nothrow) MutexObject;
    if (mutex == nullptr) return nullptr;
    if (name == nullptr || name[0] == '\0') {
        auto* state = new (std::nothrow) MutexState;
        if (state == nullptr || !InitialiseMutex(state, false)) {
            delete state;
            delete mutex;
            return nullptr;
        }
        mutex->state.store(state, std::memory_order_release);
        mutex->SetPrefetchAddress(state);
        return InsertMutex(mutex);
    }
    mutex->named = true;
    MutexBody body;
    AttachResult result = mutex->file.Create(name, ObjectKind::kMutex, kObjectPageBytes, 0, &body);
    if (result != AttachResult::kCreated && result != AttachResult::kExisting) {
        delete mutex;
        return nullptr;
    }
    if (alreadyExists != nullptr) *alreadyExists = result == AttachResult::kExisting;
    return InsertMutex(mutex);
}

Handle MutexOpen(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    auto* mutex = new (std::nothrow) MutexObject;
    if (mutex == nullptr) return nullptr;
    mutex->named = true;
    if (mutex->file.Open(name, ObjectKind::kMutex) != AttachResult::kExisting) {
        delete mutex;
        return nullptr;
    }
    return InsertMutex(mutex);
}

// A watch is on the object file that its open found: a mutex made anew under the name is
// another file, and a holder's life is told from the next by the file. With a descriptor, that
// file's own, without a lock so that it keeps nothing alive, and its page mapped read-only: a lit
// beacon with a live keeper answers from memory, else the file's holders answer, one fcntl. A
// watch by name keeps only the file's identity and opens the name each time.
struct MutexWatch {
    int descriptor = -1;
    const void* page = nullptr;
    uint64_t askKernelAfterNs = 0;
    bool gone = false;  // the file lost its last holder: it never gets one again
    ObjectFile seen;    // closed once open: it keeps the identity of the object it was on
    std::string name;
};

namespace {

// How long a watch answers from a lit beacon before it asks the kernel once more. The beacon is
// right as long as the kernel rewrites a dead keeper's word; where it could not (a keeper whose
// robust list it fails to walk), a wrong answer lasts this long at most.
constexpr uint64_t kBeaconTrustNs = 20000000;

uint64_t CoarseNowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void DetachWatch(MutexWatch* watch) {
    if (watch->page != nullptr) munmap(const_cast<void*>(watch->page), kObjectPageBytes);
    if (watch->descriptor >= 0) close(watch->descriptor);
    watch->page = nullptr;
    watch->descriptor = -1;
}

// Whether the live mutex of the watch's name is the file the watch was opened on.
bool SameFileByName(const MutexWatch& watch) { return ObjectFile::HeldAsSeen(watch.name.c_str(), watch.seen); }

}  // namespace

// The watch tells lives apart by the file, whatever the holder publishes.
MutexWatch* MutexWatchOpen(const char* name, bool keepDescriptor, const char*) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    auto* watch = new (std::nothrow) MutexWatch;
    if (watch == nullptr) return nullptr;
    ObjectFile& file = watch->seen;
    if (file.Open(name, ObjectKind::kMutex) != AttachResult::kExisting) {
        delete watch;
        return nullptr;
    }
    watch->name = name;
    if (keepDescriptor) {
        watch->descriptor = file.OpenUnlocked();
        if (watch->descriptor < 0) {
            delete watch;
            return nullptr;
        }
        void* page = mmap(nullptr, kObjectPageBytes, PROT_READ, MAP_SHARED, watch->descriptor, 0);
        watch->page = page == MAP_FAILED ? nullptr : page;
    }
    file.Close();  // its identity stays
    return watch;
}

bool MutexWatchExists(MutexWatch* watch) {
    if (watch == nullptr || watch->gone) return false;
    if (watch->page != nullptr && BeaconShowsKeeper(*BeaconInPage(const_cast<void*>(watch->page)))) {
        uint64_t now = CoarseNowNs();
        if (now < watch->askKernelAfterNs) return true;
        watch->askKernelAfterNs = now + kBeaconTrustNs;
    }
    bool exists = watch->descriptor >= 0 ? ObjectFile::HeldByOthers(watch->descriptor) : SameFileByName(*watch);
    if (!exists) {
        watch->gone = true;
        DetachWatch(watch);
    }
    return exists;
}

// Each answers from memory or with one call of its own: nothing to gather.
void MutexWatchesExist(MutexWatch* const* watches, size_t count, bool* exists) {
    for (size_t i = 0; i < count; ++i) exists[i] = MutexWatchExists(watches[i]);
}

void MutexWatchLetGoOfDescriptor(MutexWatch* watch) {
    if (watch != nullptr) DetachWatch(watch);
}

void MutexWatchClose(MutexWatch* watch) {
    if (watch == nullptr) return;
    DetachWatch(watch);
    delete watch;
}

bool MutexWatchAsksTheKernel() { return false; }

// A mutex's file is its identity already: no record of the life is needed.
MutexLife* MutexLifeBegin(const char*) { return nullptr; }
void MutexLifeEnd(MutexLife*) {}

void RemoveOrphanedObjects() { ObjectFile::RemoveOrphans(); }

// The beacon's own mapping of the page: the keeper's robust list points into it until the keeper
// lets go, also after the mutex's handle is closed.
struct MutexBeacon {
    void* page = nullptr;
    BeaconState* state = nullptr;
    int32_t litFor = 0;
    bool kept = false;        // the keeper thread's
    bool unkeepable = false;  // the keeper thread's: it has no robust list the kernel knows
};

MutexBeacon* MutexBeaconOpen(Handle handle) {
    HandleUse use;
    if (!use.Begin(handle)) return nullptr;
    auto* mutex = use.As<MutexObject>(HandleKind::kMutex);
    if (mutex == nullptr || !mutex->named) return nullptr;
    void* page = MapPage(mutex->file, PROT_READ | PROT_WRITE);
    if (page == nullptr) return nullptr;
    BeaconState* state = BeaconInPage(page);
    auto* beacon =
        __atomic_load_n(&state->magic, __ATOMIC_RELAXED) == kBeaconMagic ? new (std::nothrow) MutexBeacon : nullptr;
    if (beacon == nullptr) {
        munmap(page, kObjectPageBytes);
        return nullptr;
    }
    beacon->page = page;
    beacon->state = state;
    return beacon;
}

bool MutexBeaconKeep(MutexBeacon* beacon) {
    if (beacon == nullptr || beacon->unkeepable) return false;
    if (beacon->kept) return true;
    // A thread without a robust list that the kernel knows (under an emulator, say) would die
    // without its word being rewritten. Asked once: the answer does not change.
    robust_list_head* head = nullptr;
    size_t length = 0;
    if (syscall(SYS_get_robust_list, 0, &head, &length) != 0 || head == nullptr) {
        beacon->unkeepable = true;
        return false;
    }
    int locked = pthread_mutex_trylock(&beacon->state->keeper);
    // The keeper before us died keeping it (its word says so, not its id): ours now.
    if (locked == EOWNERDEAD) locked = pthread_mutex_consistent(&beacon->state->keeper);
    beacon->kept = locked == 0;
    return beacon->kept;
}

bool MutexBeaconKeepable(const MutexBeacon* beacon) { return beacon != nullptr && !beacon->unkeepable; }

void MutexBeaconLetGo(MutexBeacon* beacon) {
    if (beacon == nullptr || !beacon->kept) return;
    beacon->kept = false;
    pthread_mutex_unlock(&beacon->state->keeper);
}

void MutexBeaconLight(MutexBeacon* beacon, uint32_t keeperThreadId) {
    if (beacon == nullptr || keeperThreadId == 0 || keeperThreadId > FUTEX_TID_MASK) return;
    beacon->litFor = static_cast<int32_t>(keeperThreadId);
    beacon->state->lit.store(beacon->litFor, std::memory_order_release);
}

void MutexBeaconPutOut(MutexBeacon* beacon) {
    if (beacon == nullptr || beacon->litFor == 0) return;
    // Only our own light: a holder of the name after us may have lit it for its keeper.
    int32_t ours = beacon->litFor;
    beacon->litFor = 0;
    beacon->state->lit.compare_exchange_strong(ours, 0, std::memory_order_seq_cst);
}

void MutexBeaconClose(MutexBeacon* beacon) {
    if (beacon == nullptr) return;
    // A keeper that ended keeping it was taken off its robust list by the kernel as it ended.
    munmap(beacon->page, kObjectPageBytes);
    delete beacon;
}

bool MutexRelease(Handle handle) {
    HandleUse use;
    if (!use.Begin(handle)) return false;
    auto* mutex = use.As<MutexObject>(HandleKind::kMutex);
    if (mutex == nullptr) return false;
    MutexState* state = StateOf(*mutex);
    if (state == nullptr) return false;
    int32_t self = CurrentThreadId();
    if (state->ownerThread.load(std::memory_order_relaxed) != self) return false;  // not the owner
    int32_t depth = state->depth;
    state->depth = depth - 1;
    if (depth == 1) state->ownerThread.store(0, std::memory_order_relaxed);
    if (pthread_mutex_unlock(&state->mutex) != 0) {
        // Our id was a dead owner's, reused: the mutex is not ours after all.
        state->depth = depth;
        state->ownerThread.store(self, std::memory_order_relaxed);
        return false;
    }
    return true;
}

}  // namespace vekipc::kernel
