// The crash points of the fault-injection build, as the chaos test arms them.
#pragma once

#include "transport/fault_injection.h"

namespace vekipc::test {

// The next time this process reaches point, it ends at once (SIGKILL / TerminateProcess),
// holding whatever it holds there.
void ArmCrashPoint(fault::Point point);

// Ends this process at once, as a kill from outside would.
[[noreturn]] void KillThisProcess();

// The exit code a peer shows after KillThisProcess or PeerProcess::Kill.
constexpr int kKilledExitCode = 137;

}  // namespace vekipc::test
