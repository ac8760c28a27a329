// The test build's definition of the library's crash points: a point armed by the test ends the
// process where it stands, as SIGKILL or TerminateProcess from outside would.
#include "fault_hook.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace vekipc {

namespace {

std::atomic<int> armedPoint{-1};

}  // namespace

namespace fault {

void Reached(Point point) {
    if (armedPoint.load(std::memory_order_relaxed) == point) test::KillThisProcess();
}

}  // namespace fault

namespace test {

void ArmCrashPoint(fault::Point point) { armedPoint.store(point, std::memory_order_relaxed); }

void KillThisProcess() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), kKilledExitCode);
    for (;;) Sleep(INFINITE);
#else
    kill(getpid(), SIGKILL);
    for (;;) pause();
#endif
}

}  // namespace test

}  // namespace vekipc
