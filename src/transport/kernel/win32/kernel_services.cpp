// Windows backend: each service is the ANSI Windows call with the arguments the library uses.
#include "transport/kernel/kernel_services.h"

#include <process.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace vekipc::kernel {

static_assert(sizeof(CRITICAL_SECTION) <= 48, "CriticalSection storage too small");

namespace {

Handle Checked(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }

void ReportExisting(bool* alreadyExists) {
    if (alreadyExists != nullptr) *alreadyExists = GetLastError() == ERROR_ALREADY_EXISTS;
}

constexpr DWORD kMutexAllAccess = 0x1F0001;
constexpr DWORD kSemaphoreAllAccess = 0x1F0003;
constexpr DWORD kMapReadWrite = FILE_MAP_READ | FILE_MAP_WRITE;

}  // namespace

Handle SemaphoreCreate(const char* name, int32_t initialCount, int32_t maximumCount, bool* alreadyExists) {
    SetLastError(0);
    Handle handle = CreateSemaphoreA(nullptr, initialCount, maximumCount, name);
    ReportExisting(alreadyExists);
    return Checked(handle);
}

Handle SemaphoreOpen(const char* name) { return Checked(OpenSemaphoreA(kSemaphoreAllAccess, FALSE, name)); }

bool SemaphoreRelease(Handle semaphore, int32_t count) { return ReleaseSemaphore(semaphore, count, nullptr) != FALSE; }

Handle EventCreate(bool initiallySet) {
    return Checked(CreateEventA(nullptr, TRUE, initiallySet ? TRUE : FALSE, nullptr));
}

bool EventSet(Handle event) { return SetEvent(event) != FALSE; }

bool EventReset(Handle event) { return ResetEvent(event) != FALSE; }

intptr_t EventWaitable(Handle event) { return event == nullptr ? -1 : reinterpret_cast<intptr_t>(event); }

Handle LoopEventCreate(const char* name) { return Checked(CreateEventA(nullptr, TRUE, FALSE, name)); }

Handle LoopEventOpen(const char* name) { return Checked(OpenEventA(EVENT_MODIFY_STATE, FALSE, name)); }

Handle MutexCreate(const char* name, bool* alreadyExists) {
    SetLastError(0);
    Handle handle = CreateMutexA(nullptr, FALSE, name);
    ReportExisting(alreadyExists);
    return Checked(handle);
}

Handle MutexOpen(const char* name) { return Checked(OpenMutexA(kMutexAllAccess, FALSE, name)); }

bool MutexRelease(Handle mutex) { return ReleaseMutex(mutex) != FALSE; }

// The state of a Windows object lies in the kernel, out of reach.
void PrefetchObject(Handle) {}

// Windows names no identity of a named mutex. A holder that publishes its life (MutexLifeBegin)
// is watched through that life's own objects, its process and its end event, one wait for both;
// any other holder is watched by name, the open by name being the cheapest question there is.
struct MutexWatch {
    std::string name;
    HANDLE process = nullptr;  // with ended: the life's, while it is watched
    HANDLE ended = nullptr;
    bool lifeOver = false;  // the watched life ended: it never comes back
};

namespace {

bool MutexExists(const char* name) {
    HANDLE handle = OpenMutexA(kMutexAllAccess, FALSE, name);
    if (handle == nullptr) return false;
    CloseHandle(handle);
    return true;
}

#ifndef PROCESS_QUERY_LIMITED_INFORMATION
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#endif

// The record of a life, as its holder writes it into the mapping named lifeName. A process id is
// reused once its process has gone, so the process's creation time goes with it; the number tells
// the lives of one process apart. Readers copy it without a lock: magic is written last and
// cleared first, and check fails for a copy torn by a holder that rewrites the record.
struct LifeRecordWords {
    uint32_t magic;
    uint32_t processId;
    uint32_t createdLow;
    uint32_t createdHigh;
    uint32_t number;
    uint32_t check;
};

constexpr uint32_t kLifeMagic = 0x4546494Cu;  // "LIFE"

uint32_t CheckOf(const LifeRecordWords& words) {
    return words.magic ^ words.processId ^ words.createdLow ^ words.createdHigh ^ words.number ^ 0x5A5A5A5Au;
}

std::string LifeEventName(const char* lifeName, const LifeRecordWords& words) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, "_%08X%08X%08X%08X", static_cast<unsigned>(words.processId),
                  static_cast<unsigned>(words.createdHigh), static_cast<unsigned>(words.createdLow),
                  static_cast<unsigned>(words.number));
    return std::string(lifeName) + suffix;
}

bool CreationTimeOf(HANDLE process, uint32_t* low, uint32_t* high) {
    FILETIME created{}, exited{}, inKernel{}, inUser{};
    if (!GetProcessTimes(process, &created, &exited, &inKernel, &inUser)) return false;
    *low = created.dwLowDateTime;
    *high = created.dwHighDateTime;
    return true;
}

// A copy of the record published under lifeName; false when there is none.
bool ReadLifeRecord(const char* lifeName, LifeRecordWords* words) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, lifeName);
    if (mapping == nullptr) return false;
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(LifeRecordWords));
    bool read = view != nullptr;
    if (read) {
        auto* shared = static_cast<const volatile uint32_t*>(view);
        uint32_t copy[sizeof(LifeRecordWords) / 4];
        for (size_t i = 0; i < sizeof copy / 4; ++i) copy[i] = shared[i];
        std::memcpy(words, copy, sizeof copy);
        UnmapViewOfFile(view);
    }
    CloseHandle(mapping);
    return read;
}

bool LifeGoesOn(HANDLE process, HANDLE ended) {
    HANDLE objects[2] = {process, ended};
    return WaitForMultipleObjects(2, objects, FALSE, 0) == WAIT_TIMEOUT;
}

void CloseLifeHandles(MutexWatch* watch) {
    if (watch->process != nullptr) CloseHandle(watch->process);
    if (watch->ended != nullptr) CloseHandle(watch->ended);
    watch->process = nullptr;
    watch->ended = nullptr;
}

// Begins to watch the life published under lifeName, when one is and it goes on.
bool WatchPublishedLife(const char* lifeName, MutexWatch* watch) {
    // A record rewritten while it was read, or of a life that ended a moment ago, is read again:
    // the name may run its next life already.
    for (int attempt = 0; attempt < 3; ++attempt) {
        LifeRecordWords words{};
        if (!ReadLifeRecord(lifeName, &words)) return false;  // not one of ours, or it ended
        if (words.magic != kLifeMagic || words.check != CheckOf(words)) {
            SwitchToThread();
            continue;
        }
        HANDLE ended = OpenEventA(SYNCHRONIZE, FALSE, LifeEventName(lifeName, words).c_str());
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, words.processId);
        uint32_t low = 0, high = 0;
        bool same = ended != nullptr && process != nullptr && CreationTimeOf(process, &low, &high) &&
                    low == words.createdLow && high == words.createdHigh;
        if (same && LifeGoesOn(process, ended)) {
            watch->process = process;
            watch->ended = ended;
            return true;
        }
        if (ended != nullptr) CloseHandle(ended);
        if (process != nullptr) CloseHandle(process);
    }
    return false;
}

std::atomic<uint32_t> lifeNumbers{0};

}  // namespace

MutexWatch* MutexWatchOpen(const char* name, bool, const char* lifeName) {
    if (name == nullptr) return nullptr;
    auto* watch = new MutexWatch{name};
    if (lifeName != nullptr && WatchPublishedLife(lifeName, watch)) return watch;
    if (MutexExists(name)) return watch;
    delete watch;
    return nullptr;
}

bool MutexWatchExists(MutexWatch* watch) {
    if (watch == nullptr || watch->lifeOver) return false;
    if (watch->ended == nullptr) return MutexExists(watch->name.c_str());
    if (LifeGoesOn(watch->process, watch->ended)) return true;
    watch->lifeOver = true;
    CloseLifeHandles(watch);
    return false;
}

void MutexWatchesExist(MutexWatch* const* watches, size_t count, bool* exists) {
    // Lives gathered by 32, two handles each: one wait that times out says that all go on.
    constexpr size_t kLivesPerWait = MAXIMUM_WAIT_OBJECTS / 2;
    size_t gathered[kLivesPerWait];
    HANDLE objects[MAXIMUM_WAIT_OBJECTS];
    size_t lives = 0;
    auto askGathered = [&] {
        bool allGoOn =
            lives != 0 && WaitForMultipleObjects(static_cast<DWORD>(lives * 2), objects, FALSE, 0) == WAIT_TIMEOUT;
        for (size_t i = 0; i < lives; ++i) exists[gathered[i]] = allGoOn || MutexWatchExists(watches[gathered[i]]);
        lives = 0;
    };
    for (size_t i = 0; i < count; ++i) {
        MutexWatch* watch = watches[i];
        if (watch == nullptr || watch->ended == nullptr) {
            exists[i] = MutexWatchExists(watch);
            continue;
        }
        objects[lives * 2] = watch->process;
        objects[lives * 2 + 1] = watch->ended;
        gathered[lives++] = i;
        if (lives == kLivesPerWait) askGathered();
    }
    if (lives != 0) askGathered();
}

// The handles of a watched life keep no name taken: they stay.
void MutexWatchLetGoOfDescriptor(MutexWatch*) {}

bool MutexWatchAsksTheKernel() { return true; }

void MutexWatchClose(MutexWatch* watch) {
    if (watch == nullptr) return;
    CloseLifeHandles(watch);
    delete watch;
}

// The holder's: its record's mapping and view, and the event its end sets.
struct MutexLife {
    HANDLE mapping = nullptr;
    volatile LONG* record = nullptr;  // LifeRecordWords
    HANDLE ended = nullptr;
};

MutexLife* MutexLifeBegin(const char* lifeName) {
    if (lifeName == nullptr) return nullptr;
    LifeRecordWords words{};
    words.processId = GetCurrentProcessId();
    if (!CreationTimeOf(GetCurrentProcess(), &words.createdLow, &words.createdHigh)) return nullptr;
    words.number = lifeNumbers.fetch_add(1, std::memory_order_relaxed) + 1;
    words.magic = kLifeMagic;
    words.check = CheckOf(words);
    auto* life = new MutexLife;
    life->ended = CreateEventA(nullptr, TRUE, FALSE, LifeEventName(lifeName, words).c_str());
    // An existing record is a reader's copy of an earlier life's, open for a moment: rewritten.
    life->mapping = life->ended == nullptr ? nullptr
                                           : CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                                sizeof(LifeRecordWords), lifeName);
    void* view = life->mapping == nullptr ? nullptr : MapViewOfFile(life->mapping, kMapReadWrite, 0, 0, 0);
    if (view == nullptr) {
        MutexLifeEnd(life);
        return nullptr;
    }
    life->record = static_cast<volatile LONG*>(view);
    const auto* source = reinterpret_cast<const LONG*>(&words);
    InterlockedExchange(&life->record[0], 0);
    for (size_t i = 1; i < sizeof(LifeRecordWords) / 4; ++i) life->record[i] = source[i];
    InterlockedExchange(&life->record[0], source[0]);  // the magic, last
    return life;
}

void MutexLifeEnd(MutexLife* life) {
    if (life == nullptr) return;
    // Set before the record goes: a watch that began on the record sees the end.
    if (life->ended != nullptr) SetEvent(life->ended);
    if (life->record != nullptr) {
        InterlockedExchange(&life->record[0], 0);
        UnmapViewOfFile(const_cast<LONG*>(life->record));
    }
    if (life->mapping != nullptr) CloseHandle(life->mapping);
    if (life->ended != nullptr) CloseHandle(life->ended);
    delete life;
}

ProcessStamp OwnProcessStamp() {
    ProcessStamp stamp{};
    uint32_t low = 0, high = 0;
    if (!CreationTimeOf(GetCurrentProcess(), &low, &high)) return stamp;
    stamp.processId = GetCurrentProcessId();
    stamp.startedLow = low;
    stamp.startedHigh = high;
    return stamp;
}

bool ProcessStampRuns(const ProcessStamp& stamp) {
    if (stamp.processId == 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, stamp.processId);
    if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;  // an id nobody has is no process
    uint32_t low = 0, high = 0;
    bool same = CreationTimeOf(process, &low, &high) && low == stamp.startedLow && high == stamp.startedHigh;
    bool runs = same && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return runs;
}

namespace {

bool SeveralCpus() {
    static const bool several = [] {
        DWORD_PTR process = 0, system = 0;
        if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return false;
        return (process & (process - 1)) != 0;
    }();
    return several;
}

}  // namespace

bool SpinUntilReady(bool (*ready)(const void*), const void* context, uint32_t windowUs) {
    if (!SeveralCpus()) return false;
    LARGE_INTEGER frequency{}, start{}, now{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    LONGLONG window = frequency.QuadPart * windowUs / 1000000;
    for (uint32_t look = 0;; ++look) {
        if (ready(context)) return true;
        YieldProcessor();
        if (look % 32 != 31) continue;
        QueryPerformanceCounter(&now);
        if (now.QuadPart - start.QuadPart >= window) return false;
    }
}

// Every call of the classic ring is a kernel call here (a server trip under Wine).
bool FastLanesPay() { return true; }

void RemoveOrphanedObjects() {}

// Windows marks no dead keeper in memory that a watch could read, so watches always ask by name.
MutexBeacon* MutexBeaconOpen(Handle) { return nullptr; }
bool MutexBeaconKeep(MutexBeacon*) { return false; }
bool MutexBeaconKeepable(const MutexBeacon*) { return false; }
void MutexBeaconLetGo(MutexBeacon*) {}
void MutexBeaconLight(MutexBeacon*, uint32_t) {}
void MutexBeaconPutOut(MutexBeacon*) {}
void MutexBeaconClose(MutexBeacon*) {}

Handle MappingCreate(const char* name, uint32_t size, bool* alreadyExists) {
    SetLastError(0);
    Handle handle = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT, 0, size, name);
    ReportExisting(alreadyExists);
    return Checked(handle);
}

Handle MappingOpen(const char* name) { return Checked(OpenFileMappingA(kMapReadWrite, FALSE, name)); }

void* MapView(Handle mapping) { return MapViewOfFile(mapping, kMapReadWrite, 0, 0, 0); }

bool UnmapView(void* view) { return UnmapViewOfFile(view) != FALSE; }

size_t ViewSize(const void* view) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(view, &info, sizeof info) == 0) return 0;
    return info.RegionSize;
}

// Windows' waits do not spin in user mode: the spin hint changes nothing here.
uint32_t WaitOne(Handle object, uint32_t timeoutMs, WaitSpin) { return WaitForSingleObject(object, timeoutMs); }

uint32_t WaitAny(const Handle* objects, uint32_t count, uint32_t timeoutMs, WaitSpin) {
    return WaitForMultipleObjects(count, objects, FALSE, timeoutMs);
}

namespace {

// _beginthreadex wants a __stdcall routine; ThreadEntry is the library's plain one. Start records
// come from a small fixed pool rather than the heap and the new thread gives its record back with
// one atomic store, so the trampoline takes no lock before or after the entry: a module unload may
// have to terminate a thread that has not reached the entry yet, or that has left it.
struct ThreadStart {
    std::atomic<bool> taken{false};
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
};

ThreadStart threadStarts[64];

ThreadStart* TakeThreadStart() {
    for (;;) {
        for (ThreadStart& start : threadStarts) {
            bool expected = false;
            if (start.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) return &start;
        }
        Sleep(1);  // 64 threads between creation and their first instruction: one is about to give back
    }
}

unsigned __stdcall RunThread(void* raw) {
    auto* start = static_cast<ThreadStart*>(raw);
    ThreadEntry entry = start->entry;
    void* argument = start->argument;
    start->taken.store(false, std::memory_order_release);
    unsigned exitCode = entry(argument);
    // Straight to the kernel's exit, not through the C runtime's thread clean-up: that one takes
    // the heap lock, and a module unload may have to terminate this thread while its exit waits
    // for the loader lock. The runtime frees the thread's data in its own detach notification.
    ExitThread(exitCode);
}

}  // namespace

Handle ThreadBegin(ThreadEntry entry, void* argument, uint32_t* threadId) {
    ThreadStart* start = TakeThreadStart();
    start->entry = entry;
    start->argument = argument;
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, RunThread, start, 0, &id);
    if (handle == 0) start->taken.store(false, std::memory_order_release);
    if (threadId != nullptr) *threadId = id;
    return Checked(reinterpret_cast<HANDLE>(handle));
}

bool HandleClose(Handle object) {
    if (object == nullptr || object == kInvalidHandle) return false;
    return CloseHandle(object) != FALSE;
}

uint32_t TickCount() { return GetTickCount(); }

void ThreadYield() { SwitchToThread(); }

CriticalSection::CriticalSection() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

CriticalSection::~CriticalSection() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void CriticalSection::Acquire() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

bool CriticalSection::TryAcquire() {
    return TryEnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)) != FALSE;
}

void CriticalSection::Release() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void CriticalSection::ForgetEndedOwner() {
    // Made anew over the old one, which nobody will release: its debug record is left behind.
    InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
#if VEKIPC_LOCK_ASSERTS
    owner_.store(nullptr, std::memory_order_relaxed);
    depth_ = 0;
#endif
}

namespace {

constexpr DWORD kFailureCode[] = {ERROR_INVALID_PARAMETER,
                                  ERROR_FILENAME_EXCED_RANGE,
                                  ERROR_NOT_READY,
                                  ERROR_ALREADY_INITIALIZED,
                                  ERROR_ALREADY_EXISTS,
                                  ERROR_BUSY,
                                  ERROR_TOO_MANY_OPEN_FILES,
                                  ERROR_INVALID_HANDLE,
                                  ERROR_CONNECTION_REFUSED,
                                  ERROR_TIMEOUT,
                                  ERROR_NOT_ENOUGH_QUOTA,
                                  ERROR_BUFFER_OVERFLOW,
                                  ERROR_ACCESS_DENIED,
                                  ERROR_BUSY,
                                  ERROR_ALREADY_EXISTS,
                                  ERROR_NO_MORE_ITEMS,
                                  ERROR_CANCELLED};
static_assert(sizeof(kFailureCode) / sizeof(kFailureCode[0]) == static_cast<size_t>(Failure::Cancelled) + 1);

}  // namespace

void SetLastFailure(Failure reason) { SetLastError(kFailureCode[static_cast<size_t>(reason)]); }

bool LastFailureIs(Failure reason) { return GetLastError() == kFailureCode[static_cast<size_t>(reason)]; }

LastErrorKeeper::LastErrorKeeper() : code_(GetLastError()) {}

LastErrorKeeper::~LastErrorKeeper() { SetLastError(code_); }

bool SameObjectName(const char* a, size_t aLength, const char* b, size_t bLength) {
    // The object manager compares the names in UTF-16 made from the ANSI code page, and names of
    // mutexes, semaphores, events and mappings case-sensitively: "a" and "A" are two endpoints.
    wchar_t wideA[64];
    wchar_t wideB[64];
    if (aLength > 32 || bLength > 32) return false;
    int lengthA = aLength == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, a, static_cast<int>(aLength), wideA, 64);
    int lengthB = bLength == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, b, static_cast<int>(bLength), wideB, 64);
    if ((aLength != 0 && lengthA == 0) || (bLength != 0 && lengthB == 0)) return false;
    return CompareStringOrdinal(wideA, lengthA, wideB, lengthB, FALSE) == CSTR_EQUAL;
}

}  // namespace vekipc::kernel
