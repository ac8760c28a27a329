// Windows backend: ending worker threads inside a module unload, and telling FreeLibrary from
// process exit.
#include "transport/kernel/kernel_services.h"

#include <windows.h>

namespace {

// Written by the loader's detach notification, which runs before the module's static
// destructors; read by them. A copy of the library linked into a program gets no notification:
// its static destructors run inside exit(), with the other threads still running.
volatile LONG processExitDetach = 0;
volatile LONG freeLibraryDetach = 0;

// Time a thread that has left the library's code gets to end on its own before it is
// terminated: long enough to get past the C runtime's thread clean-up (which takes the heap
// lock) into the kernel's exit, where it waits for the loader lock.
constexpr DWORD kExitGraceMs = 50;

}  // namespace

// The static library has no entry point of its own: the module it is linked into may have one.
#if !defined(VEKIPC_STATIC)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // A null reserved pointer means FreeLibrary; non-null, the process is ending.
    if (reason == DLL_PROCESS_DETACH) {
        InterlockedExchange(&processExitDetach, reserved != nullptr ? 1 : 0);
        InterlockedExchange(&freeLibraryDetach, reserved == nullptr ? 1 : 0);
    }
    return TRUE;
}
#endif

namespace vekipc::kernel {

bool ThreadEndAfterLeaving(Handle thread, uint32_t timeoutMs) {
    if (thread == nullptr || thread == kInvalidHandle) return true;
    if (WaitForSingleObject(thread, kExitGraceMs) == WAIT_OBJECT_0) return true;
    // Still not ended: its exit waits for the loader lock that our caller holds.
    TerminateThread(thread, 0);
    return WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
}

bool ModuleUnloadAtProcessExit() { return InterlockedCompareExchange(&processExitDetach, 0, 0) != 0; }

bool ProcessExitEndedOtherThreads() { return ModuleUnloadAtProcessExit(); }

bool ModuleCodeLeavesProcess() { return InterlockedCompareExchange(&freeLibraryDetach, 0, 0) != 0; }

}  // namespace vekipc::kernel
