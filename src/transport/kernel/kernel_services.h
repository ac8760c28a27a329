// The kernel services that the whole library rests on, shaped after the Windows calls.
// win32/ forwards to the ANSI Windows functions; linux/ gives the same observable results
// (already exists, abandoned, timeout, the semaphore maximum) with Linux primitives.
// Nothing above this header includes a platform header.
#pragma once

#include <cstddef>
#include <cstdint>
#if VEKIPC_LOCK_ASSERTS
#include <cstdio>
#include <cstdlib>
#endif

namespace vekipc::kernel {

// An open kernel object. Null means "no handle" and is what a failed create or open gives.
using Handle = void*;

// Windows' INVALID_HANDLE_VALUE; never a valid handle, never closed.
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(static_cast<intptr_t>(-1));

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Results of WaitOne and WaitAny, as WaitForSingleObject and WaitForMultipleObjects give them.
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned0 = 0x80;
constexpr uint32_t kWaitTimeout = 258;
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

// Names are 8-bit strings, passed unchanged; all object types share one namespace per user.
// A null name makes an unnamed object (semaphores only).

// Semaphore with a maximum count. A create on a taken name returns the existing semaphore with
// its count (alreadyExists set); a release that would pass the maximum fails and changes nothing.
// Linux only: a releaser in another process killed between raising the count and waking the
// sleepers leaves them asleep until their timeout; the count stays for the next wait.
Handle SemaphoreCreate(const char* name, int32_t initialCount, int32_t maximumCount, bool* alreadyExists);
Handle SemaphoreOpen(const char* name);
bool SemaphoreRelease(Handle semaphore, int32_t count);

// Unnamed manual-reset event: once set it stays set until reset, and every wait on it returns
// while it is set, none taking anything away. Set and reset of a set or a reset event succeed and
// change nothing.
Handle EventCreate(bool initiallySet);
bool EventSet(Handle event);
bool EventReset(Handle event);
// What a loop of the host's own waits on to learn that the event is set: Linux a file descriptor
// that polls readable exactly while it is set (made at the first call; the event keeps it and
// closes it with its last handle); Windows the event's own handle. -1 when it cannot be had.
intptr_t EventWaitable(Handle event);

// Named manual-reset event for a loop of the host's own, which other processes set: its owner
// makes it (LoopEventCreate; a name that exists gives that same event) and hands EventWaitable's
// answer to the host; a setter opens it by name (LoopEventOpen). EventSet, EventReset and
// EventWaitable take it as they take an unnamed event; WaitOne and WaitAny do not (the library
// never sleeps on it). It goes with its last handle, as every named object. Linux: a FIFO beside
// an object file of its own, readable exactly while it holds bytes; a set adds one byte, a reset
// takes them all, and every handle opens it for reading and writing, so that no set ever blocks
// or meets a pipe without a reader.
Handle LoopEventCreate(const char* name);
Handle LoopEventOpen(const char* name);

// Mutex owned by the thread whose wait acquired it, re-entrant for that thread. A wait on a
// mutex whose owner died acquires it and reports kWaitAbandoned0.
Handle MutexCreate(const char* name, bool* alreadyExists);
Handle MutexOpen(const char* name);
bool MutexRelease(Handle mutex);

// A hint ahead of a wait on or a release of object that follows soon: the backend may start
// fetching the memory that call touches first (Linux: a mutex's word, a semaphore's count, which
// another process wrote last), so that the fetch overlaps the caller's work meanwhile. Nothing
// else changes; an object that is no open handle, and Windows, do nothing.
void PrefetchObject(Handle object);

// A watch on one mutex, the one that has a name at the moment of the open, that does not keep it
// in existence as a handle would. MutexWatchExists answers whether that very mutex still exists:
// once its last handle is gone the answer is false for good, also when a mutex is made anew under
// the name, so that a watcher tells one holder's life from the next. Windows names no identity of
// an object that a watch could compare: there a watch given lifeName watches the holder's life
// published under it (MutexLifeBegin), and answers whether that life goes on; a holder that
// published none is answered as an open by name would be.
// keepDescriptor: the watch keeps a descriptor and a view of the mutex (Linux), and answers from
// memory or with one call; without it the watch holds nothing open and asks by name each time.
// A watch of a published life holds its two handles (Windows) either way: they are the life's
// own objects and keep no name taken.
struct MutexWatch;
// Null when no mutex of that name exists now.
MutexWatch* MutexWatchOpen(const char* name, bool keepDescriptor = true, const char* lifeName = nullptr);
bool MutexWatchExists(MutexWatch* watch);
// MutexWatchExists of count watches at once, into exists[i]. Windows asks up to 32 watched lives
// in one wait while they all go on; each watch is asked on its own otherwise.
void MutexWatchesExist(MutexWatch* const* watches, size_t count, bool* exists);
// Closes what a watch made with keepDescriptor keeps open; it then asks by name, as one made
// without, and still tells the mutex it was opened on from a later one. Null does nothing.
void MutexWatchLetGoOfDescriptor(MutexWatch* watch);
// Null does nothing.
void MutexWatchClose(MutexWatch* watch);
// Whether MutexWatchExists asks the kernel each time (Windows: an open and a close by name),
// rather than answering from memory while the mutex lives (Linux).
bool MutexWatchAsksTheKernel();

// The life of a mutex's holder, published beside the mutex where the kernel names no identity of
// it that a watch could compare (Windows). lifeName names a small record of the holder's own (its
// process, that process's creation time, a number drawn per life); the life ends when
// MutexLifeEnd is called or the process ends, a crash included, and a watch holds the process and
// an event named lifeName + "_" + the life's number, set at the end, neither of which keeps the
// mutex's name taken. Linux needs none (a watch tells lives apart by the mutex's file): Begin
// gives null there. Null when the record cannot be made; the holder is then watched by name.
struct MutexLife;
MutexLife* MutexLifeBegin(const char* lifeName);
// Ends the life for every watch of it, and takes down its record. Null does nothing.
void MutexLifeEnd(MutexLife* life);

// A process as another process can name it: its id, and its start time, which tells it from a
// later process that reuses the id. Fixed-width, so that it can lie in shared memory.
struct ProcessStamp {
    uint32_t processId;
    uint32_t startedLow;
    uint32_t startedHigh;
};
// This process's stamp; all zero when it cannot be had.
ProcessStamp OwnProcessStamp();
// False once the stamped process has ended (or the stamp names none); true while it runs, and
// when the question cannot be answered (a process that is not ours to open): only a process
// known ended is given up. Several kernel calls: for the rare look at a writer that stopped.
bool ProcessStampRuns(const ProcessStamp& stamp);

// Looks at ready(context), which reads memory only, for up to windowUs before the caller counts
// itself asleep: for the one thread of a process that expects the next entry of a flow, whose
// sleep would cost a kernel call on each side of every entry. True once ready holds; false at the
// end of the window, and at once with fewer than 2 CPUs, where the thread that would make it hold
// needs this one's CPU.
bool SpinUntilReady(bool (*ready)(const void* context), const void* context, uint32_t windowUs);

// Whether our endpoints take their fast lane to each other (transport/fast_lane.h): where each
// kernel call of the classic ring costs a trip to another process (Windows, and Wine's server).
// On Linux the classic ring's mutex and wake-ups are atomic operations in memory already.
bool FastLanesPay();

// Removes what is left of named objects whose every holder died without closing them. Linux:
// their files in the namespace directory, which nothing else would remove until the name is used
// again; safe against a process that is opening or creating one of them at that moment.
// Windows: nothing, the kernel removes an object with its last handle.
void RemoveOrphanedObjects();

// A watch on closes in the namespace, for a waiter that would otherwise have to look now and
// then whether a holder of some object has ended: every holder that ends, a crash included,
// closes its handles. After closes it releases wake (a semaphore of the caller's, which must
// outlive the watch) once for news it has not told yet; Take then gives those of bits that were
// seen: bit i when a handle on an object whose name ends with suffixes[i] (at most 30) was closed
// or the object removed; kCloseWatchAny, a batch's pause later, when a handle on any object was
// closed and its file is still there then: a close that may have left an orphan (a removal, or a
// close whose file went within the pause, as a holder's clean end does, left none). News not
// taken stays and wakes nobody again. The watch reads its news in batches, a few times a second
// at most.
// A close may be told a moment before the closing process's hold is gone (Linux), so a look
// right after it can still find the holder, and one a while later must follow. Lost news reads
// as every bit; kCloseWatchEnded: the watch tells nothing more from now on. Open gives null
// where the platform has none (Windows) or none can be had; Close takes null.
constexpr uint32_t kCloseWatchAny = uint32_t{1} << 31;
constexpr uint32_t kCloseWatchEnded = uint32_t{1} << 30;
struct CloseWatch;
CloseWatch* CloseWatchOpen(const char* const* suffixes, size_t count, Handle wake);
uint32_t CloseWatchTake(CloseWatch* watch, uint32_t bits);
void CloseWatchClose(CloseWatch* watch);

// A beacon on a named mutex that lets every MutexWatch of it answer from memory, without asking
// the kernel, while the mutex's holder runs: the holder lights it for one of its threads, the
// keeper, which keeps it from start to end; the holder puts it out before it closes the mutex.
// A watch trusts only a lit beacon whose keeper it sees alive, and asks the kernel otherwise, so
// its answers stay those of an open by name: the kernel marks the beacon of a keeper that dies,
// a crash included, as it walks the dead thread's robust list. Should that walk ever fail, a
// watch still asks the kernel now and then (every few milliseconds), which bounds a wrong answer.
// Open gives null where the backend has no beacons (Windows), and every call takes null and then
// does nothing.
struct MutexBeacon;
MutexBeacon* MutexBeaconOpen(Handle mutex);
// By the keeper thread. False while another thread keeps it (a holder of the name before us
// whose keeper has not ended yet); the keeper may try again later.
bool MutexBeaconKeep(MutexBeacon* beacon);
// By the keeper thread, after a keep failed: whether a later try may succeed. False without a
// beacon, and for a keeper whose robust list the kernel does not know, which never could keep it.
bool MutexBeaconKeepable(const MutexBeacon* beacon);
// By the keeper thread, as the last thing it does with the beacon.
void MutexBeaconLetGo(MutexBeacon* beacon);
// keeperThreadId is the id ThreadBegin gave for the keeper; 0 leaves the beacon unlit.
void MutexBeaconLight(MutexBeacon* beacon, uint32_t keeperThreadId);
void MutexBeaconPutOut(MutexBeacon* beacon);
// Once the keeper has let go, or has ended for good (joined): until then a keeper that ended
// keeping it is on its robust list, whose walk needs the beacon's memory.
void MutexBeaconClose(MutexBeacon* beacon);

// Named file mapping of size bytes, zero-filled when new. A create on a taken name returns the
// existing mapping with alreadyExists set; its size is then the creator's.
Handle MappingCreate(const char* name, uint32_t size, bool* alreadyExists);
Handle MappingOpen(const char* name);
// A view of the whole mapping, read and write; it keeps the bytes (not the name) until unmapped.
void* MapView(Handle mapping);
bool UnmapView(void* view);
// Bytes that a view returned by MapView spans (the whole mapping, rounded up to pages at most);
// lets a reader check a size word another process wrote against what is really mapped.
size_t ViewSize(const void* view);

// Waits; timeouts are milliseconds, kInfinite for none. A satisfied wait on a semaphore takes
// one count; on a thread it means the thread has ended. WaitAny reports the lowest signalled
// index and takes one count of that object only (an event keeps its state); it accepts semaphores
// and events, mixed as the caller likes.
// spin: kMaySpin lets the backend watch the objects for a short window before it sleeps, for the
// one thread that expects the next packet (Linux, with 2 CPUs or more: the window follows how
// soon the calling thread's own waits ended lately, and one such wait of a process spins at a
// time); Windows waits as ever. Every other wait sleeps at once: spinning threads that do not
// expect the wake-up only burn CPUs that the one that does would need.
enum class WaitSpin : uint8_t { kSleep, kMaySpin };
uint32_t WaitOne(Handle object, uint32_t timeoutMs, WaitSpin spin = WaitSpin::kSleep);
uint32_t WaitAny(const Handle* objects, uint32_t count, uint32_t timeoutMs, WaitSpin spin = WaitSpin::kSleep);

// Thread that starts running at once; its handle is signalled when it ends.
using ThreadEntry = unsigned (*)(void* argument);
Handle ThreadBegin(ThreadEntry entry, void* argument, uint32_t* threadId);

// Ends a thread that has said it left the library's code, before the module's code goes away.
// Windows: inside a FreeLibrary the loader lock keeps the thread's own exit from finishing, so a
// thread that has not ended within a short grace is terminated (a terminated thread skips the
// detach notifications) and then waited for. Linux: nothing holds a thread's exit back; it is
// waited for. True when the thread has ended within about timeoutMs.
bool ThreadEndAfterLeaving(Handle thread, uint32_t timeoutMs);

// Whether the module is being unloaded because the process ends. Windows: the other threads are
// gone by then and may have died holding any lock, the heap's included, so nothing may be waited
// for, locked or freed. Linux: false, as exit() leaves the other threads running and the unload
// stops them as dlclose does; true only in a process forked from the one whose library threads
// ran, which has none of them and holds nothing but copies of the parent's handles.
bool ModuleUnloadAtProcessExit();

// Whether the process exit that unloads the module has ended the library's other threads wherever
// they stood, so that the exiting thread is the only one left: Windows at process exit; never on
// Linux (exit() leaves the threads running, and a forked child never had them).
bool ProcessExitEndedOtherThreads();

// Whether this unload takes the module's code and data out of the process (FreeLibrary,
// dlclose). False at process exit and for a copy linked into the program: the host's own exit
// handlers may then run after the library's and still call the exports.
bool ModuleCodeLeavesProcess();

// fork() (Linux). A child has a copy of the library's memory and descriptors but none of its
// threads, and a lock that one of them held at the fork stays held in the child. ForkGeneration
// counts the forks from the process that loaded the library to this one (always 0 on Windows):
// whatever was made under another generation is a parent's, for the child to leave alone. Each
// hook runs in the child at the fork, while it has its one thread and the backend's own tables
// are whole and free; hooks stay for the life of the module (at most eight).
uint32_t ForkGeneration();
void AddForkedChildHook(void (*hook)());

// Whether two names (8-bit, of the lengths given) name the same kernel object: bytewise on
// Linux; on Windows as the object manager compares them, case-sensitively in UTF-16.
bool SameObjectName(const char* a, size_t aLength, const char* b, size_t bLength);

// Why an export failed, for the host: each backend sets it as the platform's own last error
// (errno on Linux, SetLastError on Windows) without touching the export's result. Where a
// failure comes straight from a kernel call, that call's own error is left standing instead.
enum class Failure : uint8_t {
    InvalidArgument,  // EINVAL          ERROR_INVALID_PARAMETER: null, empty, out of range
    NameTooLong,      // ENAMETOOLONG    ERROR_FILENAME_EXCED_RANGE
    NotActive,        // ENOTCONN        ERROR_NOT_READY: the endpoint is not started
    AlreadyActive,    // EISCONN         ERROR_ALREADY_INITIALIZED: started already
    NameInUse,        // EADDRINUSE      ERROR_ALREADY_EXISTS: a running endpoint has the name
    ChannelInUse,     // EBUSY           ERROR_BUSY: that channel id is taken
    NoFreeChannel,    // EMFILE          ERROR_TOO_MANY_OPEN_FILES: all 64 ids are taken
    ChannelClosed,    // ESHUTDOWN       ERROR_INVALID_HANDLE: the channel is closed
    PeerNotAlive,     // ECONNREFUSED    ERROR_CONNECTION_REFUSED: the target does not run
    TimedOut,         // ETIMEDOUT       ERROR_TIMEOUT
    WouldBlock,       // EAGAIN          ERROR_NOT_ENOUGH_QUOTA: held bytes for the target at their bound
    PayloadTooLarge,  // EMSGSIZE        ERROR_BUFFER_OVERFLOW
    UnsafeNamespace,  // EACCES          ERROR_ACCESS_DENIED: the namespace directory is not ours alone
    Busy,             // EBUSY           ERROR_BUSY: channels still registered, a call still inside
    ObjectExists,     // EEXIST          ERROR_ALREADY_EXISTS: a segment of that name exists
    NothingQueued,    // ENOMSG          ERROR_NO_MORE_ITEMS: the list asked for is empty
    Cancelled,        // ECANCELED       ERROR_CANCELLED: the host's callback ended the wait
};
void SetLastFailure(Failure reason);
// SetLastFailure, then result: `return FailWith(Failure::NotActive, false);`.
template <typename Result>
Result FailWith(Failure reason, Result result) {
    SetLastFailure(reason);
    return result;
}
// Whether the platform's last error is the code of reason now.
bool LastFailureIs(Failure reason);

// Keeps the platform's last error across clean-up steps that may overwrite it, so that a failed
// export reports the call that failed, not a close that followed.
class LastErrorKeeper {
public:
    LastErrorKeeper();
    ~LastErrorKeeper();
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

private:
    uint32_t code_;
};

// Closes any handle above. Null and kInvalidHandle give false.
bool HandleClose(Handle object);

// Milliseconds since an arbitrary start, wrapping at 2^32: compare by unsigned difference.
uint32_t TickCount();

// Offers the CPU to another thread that is ready to run on it; returns at once when none is.
void ThreadYield();

}  // namespace vekipc::kernel

// CriticalSection: a process-private re-entrant lock; the owning thread may enter again and
// leaves as often. Enter, TryEnter (enters only when that takes no wait: true when the caller now
// holds it) and Leave; builds with VEKIPC_LOCK_ASSERTS (debug and sanitizer builds) also tell
// HeldByCaller, so that code can assert what its comments say about the locks held
// (VEKIPC_ASSERT_HELD). Each backend defines it: Windows around a CRITICAL_SECTION, Linux a lock
// of its own whose uncontended enter and leave are inline.
#if defined(_WIN32)
#include "transport/kernel/win32/critical_section.h"
#else
#include "transport/kernel/linux/critical_section.h"
#endif

namespace vekipc::kernel {

#if VEKIPC_LOCK_ASSERTS
[[noreturn]] inline void LockAssertFailed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: lock assertion failed: %s\n", file, line, what);
    std::abort();
}
// The calling thread holds section (or, _NOT_, does not): a stated lock order, checked.
#define VEKIPC_ASSERT_HELD(section) \
    ((section).HeldByCaller() ? (void)0 : ::vekipc::kernel::LockAssertFailed(#section " is held", __FILE__, __LINE__))
#define VEKIPC_ASSERT_NOT_HELD(section)  \
    (!(section).HeldByCaller() ? (void)0 \
                               : ::vekipc::kernel::LockAssertFailed(#section " is not held", __FILE__, __LINE__))
#else
#define VEKIPC_ASSERT_HELD(section) ((void)0)
#define VEKIPC_ASSERT_NOT_HELD(section) ((void)0)
#endif

// Holds a critical section for one scope.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CriticalSection& section) : section_(section) { section_.Enter(); }
    ~CriticalSectionLock() { section_.Leave(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CriticalSection& section_;
};

}  // namespace vekipc::kernel
