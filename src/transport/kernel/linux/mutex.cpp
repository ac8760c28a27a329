// Mutexes owned by a thread, re-entrant, and abandoned when their owner dies: a robust recursive
// pthread mutex, process-shared in a named mutex's object file, private on the heap otherwise.
// The kernel marks a robust mutex whose owner thread ended (or whose process died) and the next
// lock returns EOWNERDEAD, which is Windows' WAIT_ABANDONED. The layout of pthread_mutex_t is that
// of 64-bit glibc, so only 64-bit processes share these files.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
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

bool InitialiseMutex(MutexState* state, bool shared) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    bool ready = pthread_mutexattr_setpshared(&attributes, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0 &&
                 pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                 pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                 pthread_mutex_init(&state->mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    state->ownerThread.store(0, std::memory_order_relaxed);
    state->depth = 0;
    return ready;
}

MutexState* StateInPage(void* page) {
    return reinterpret_cast<MutexState*>(static_cast<uint8_t*>(page) + kObjectBodyOffset);
}

class MutexBody final : public ObjectBodyWriter {
public:
    bool WriteBody(int descriptor) override {
        void* page = mmap(nullptr, kObjectPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
        if (page == MAP_FAILED) return false;
        bool initialised = InitialiseMutex(StateInPage(page), true);
        munmap(page, kObjectPageBytes);
        return initialised;
    }
};

// Maps a named mutex's page on first use; racing first uses keep one mapping.
MutexState* StateOf(MutexObject& mutex) {
    MutexState* state = mutex.state.load(std::memory_order_acquire);
    if (state != nullptr || !mutex.named) return state;
    int descriptor = mutex.file.OpenUnlocked();
    if (descriptor < 0) return nullptr;
    void* page = mmap(nullptr, kObjectPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    close(descriptor);
    if (page == MAP_FAILED) return nullptr;
    MutexState* mapped = StateInPage(page);
    if (mutex.state.compare_exchange_strong(state, mapped, std::memory_order_acq_rel, std::memory_order_acquire)) {
        mutex.page = page;
        return mapped;
    }
    munmap(page, kObjectPageBytes);
    return state;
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
    bool keep = current != nullptr && OwnedByLiveThreadOfThisProcess(current->ownerThread.load(std::memory_order_relaxed));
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
    MutexState* state = StateOf(*this);
    if (state == nullptr) return kWaitFailed;
    int locked = pthread_mutex_trylock(&state->mutex);
    // Held by another: its holder lets go within microseconds (a queue's mutex is held for one
    // pop or one run of pushes), far sooner than a sleep and a wake-up would take.
    if (locked == EBUSY && !deadline.Immediate() && SpinningCanHelp()) {
        uint64_t window = deadline.RemainingNs() < kMutexSpinNs ? deadline.RemainingNs() : kMutexSpinNs;
        SpinUntil(
            [&] {
                if (state->ownerThread.load(std::memory_order_relaxed) != 0) return false;
                locked = pthread_mutex_trylock(&state->mutex);
                return locked != EBUSY;
            },
            window);
    }
    if (locked == EBUSY && !deadline.Immediate())
        locked = deadline.Infinite() ? pthread_mutex_lock(&state->mutex) : LockBefore(&state->mutex, deadline);
    bool abandoned = locked == EOWNERDEAD;
    if (abandoned) {
        // At once: a mutex unlocked while still inconsistent can never be locked again.
        pthread_mutex_consistent(&state->mutex);
    } else if (locked == EBUSY || locked == ETIMEDOUT) {
        return kWaitTimeout;
    } else if (locked != 0) {
        return kWaitFailed;
    }
    int32_t self = CurrentThreadId();
    if (!abandoned && state->ownerThread.load(std::memory_order_relaxed) == self) {
        ++state->depth;
    } else {
        // A first acquisition, or one taken over from a dead owner (whose depth is void).
        state->depth = 1;
        state->ownerThread.store(self, std::memory_order_relaxed);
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

// The descriptor is on the object file that a successful open found, without a lock, so it keeps
// nothing alive and asking it is one fcntl. The file's holders answer for the object; when none
// is left (or the object is being removed) the name is asked, which also finds an object made
// anew under it, and the watch moves to that one.
struct MutexWatch {
    int descriptor = -1;
    std::string name;
};

namespace {

// A descriptor without a lock on the live mutex of that name, or -1 when there is none.
int WatchDescriptor(const char* name) {
    ObjectFile file;
    if (file.Open(name, ObjectKind::kMutex) != AttachResult::kExisting) return -1;
    return file.OpenUnlocked();
}

}  // namespace

MutexWatch* MutexWatchOpen(const char* name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    int descriptor = WatchDescriptor(name);
    if (descriptor < 0) return nullptr;
    auto* watch = new (std::nothrow) MutexWatch;
    if (watch == nullptr) {
        close(descriptor);
        return nullptr;
    }
    watch->descriptor = descriptor;
    watch->name = name;
    return watch;
}

bool MutexWatchExists(MutexWatch* watch) {
    if (watch == nullptr) return false;
    if (watch->descriptor >= 0 && ObjectFile::HeldByOthers(watch->descriptor)) return true;
    if (watch->descriptor >= 0) close(watch->descriptor);
    watch->descriptor = WatchDescriptor(watch->name.c_str());
    return watch->descriptor >= 0;
}

void MutexWatchClose(MutexWatch* watch) {
    if (watch == nullptr) return;
    if (watch->descriptor >= 0) close(watch->descriptor);
    delete watch;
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
