// Windows backend: each service is the ANSI Windows call with the arguments the library uses.
#include "transport/kernel/kernel_services.h"

#include <process.h>
#include <windows.h>

#include <atomic>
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

// Windows has no cheaper question than the open by name itself, and names no identity of the
// object it finds: a watch answers for the name.
struct MutexWatch {
    std::string name;
};

namespace {

bool MutexExists(const char* name) {
    HANDLE handle = OpenMutexA(kMutexAllAccess, FALSE, name);
    if (handle == nullptr) return false;
    CloseHandle(handle);
    return true;
}

}  // namespace

MutexWatch* MutexWatchOpen(const char* name, bool) {
    if (name == nullptr || !MutexExists(name)) return nullptr;
    return new MutexWatch{name};
}

bool MutexWatchExists(MutexWatch* watch) { return watch != nullptr && MutexExists(watch->name.c_str()); }

void MutexWatchLetGoOfDescriptor(MutexWatch*) {}

bool MutexWatchAsksTheKernel() { return true; }

void MutexWatchClose(MutexWatch* watch) { delete watch; }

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
