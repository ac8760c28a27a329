// Windows backend: each service is the ANSI Windows call with the arguments the library uses.
#include "transport/kernel/kernel_services.h"

#include <windows.h>
#include <process.h>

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

bool SemaphoreRelease(Handle semaphore, int32_t count) {
    return ReleaseSemaphore(semaphore, count, nullptr) != FALSE;
}

Handle MutexCreate(const char* name, bool* alreadyExists) {
    SetLastError(0);
    Handle handle = CreateMutexA(nullptr, FALSE, name);
    ReportExisting(alreadyExists);
    return Checked(handle);
}

Handle MutexOpen(const char* name) { return Checked(OpenMutexA(kMutexAllAccess, FALSE, name)); }

bool MutexRelease(Handle mutex) { return ReleaseMutex(mutex) != FALSE; }

// Windows has no cheaper question than the open by name itself.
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

MutexWatch* MutexWatchOpen(const char* name) {
    if (name == nullptr || !MutexExists(name)) return nullptr;
    return new MutexWatch{name};
}

bool MutexWatchExists(MutexWatch* watch) { return watch != nullptr && MutexExists(watch->name.c_str()); }

void MutexWatchClose(MutexWatch* watch) { delete watch; }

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

uint32_t WaitOne(Handle object, uint32_t timeoutMs) { return WaitForSingleObject(object, timeoutMs); }

uint32_t WaitAny(const Handle* objects, uint32_t count, uint32_t timeoutMs) {
    return WaitForMultipleObjects(count, objects, FALSE, timeoutMs);
}

namespace {

// _beginthreadex wants a __stdcall routine; ThreadEntry is the library's plain one.
struct ThreadStart {
    ThreadEntry entry;
    void* argument;
};

unsigned __stdcall RunThread(void* start) {
    ThreadStart copy = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    return copy.entry(copy.argument);
}

}  // namespace

Handle ThreadBegin(ThreadEntry entry, void* argument, uint32_t* threadId) {
    auto* start = new ThreadStart{entry, argument};
    unsigned id = 0;
    uintptr_t handle = _beginthreadex(nullptr, 0, RunThread, start, 0, &id);
    if (handle == 0) delete start;
    if (threadId != nullptr) *threadId = id;
    return Checked(reinterpret_cast<HANDLE>(handle));
}

bool HandleClose(Handle object) {
    if (object == nullptr || object == kInvalidHandle) return false;
    return CloseHandle(object) != FALSE;
}

uint32_t TickCount() { return GetTickCount(); }

CriticalSection::CriticalSection() {
    InitializeCriticalSection(new (storage_) CRITICAL_SECTION);
}

CriticalSection::~CriticalSection() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void CriticalSection::Enter() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

void CriticalSection::Leave() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

}  // namespace vekipc::kernel
