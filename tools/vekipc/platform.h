// The little the tool needs from the operating system beyond the library: interrupts, the
// process id, and standard streams that carry bytes unchanged.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vekipc::cli {

// Ctrl-C and SIGTERM (and a closed console on Windows). Call once at the start of main, before
// any thread exists: afterwards an interrupt runs the action set by the innermost live
// OnInterrupt on a thread of its own, and the command ends by itself. With no action set, or
// at a second interrupt a second or more after the first (one sooner is the same request sent
// twice), the process ends at once, as it would without the tool's help.
void WatchInterrupts();
// Before main returns.
void StopWatchingInterrupts();

class OnInterrupt {
public:
    explicit OnInterrupt(std::function<void()> action);
    ~OnInterrupt();  // returns only when the action no longer runs
    OnInterrupt(const OnInterrupt&) = delete;
    OnInterrupt& operator=(const OnInterrupt&) = delete;

private:
    std::function<void()> previous_;
};

// The signal number of the interrupt that came (SIGINT 2 for Ctrl-C, SIGTERM 15), or 0.
int InterruptSignal();

int CurrentProcessId();

// Endpoint names of the liveness objects in this user's namespace, alive or not; Failure where
// the platform cannot list its named objects.
std::vector<std::string> LivenessObjectNames();

// Binary standard input and output, so that payloads pass byte for byte (Windows translates
// line ends otherwise).
void UseBinaryStdio();
bool StdoutIsTerminal();

// The platform's last error (errno, GetLastError), read at once after a library call failed:
// the library sets it to the reason of every failure.
int LastErrorCode();
// The code in the platform's own words ("Permission denied").
std::string LastErrorText(int code);
// Whether code is the library's reason "a running endpoint has that name".
bool IsNameInUse(int code);
// Whether code is the library's reason "the target does not run, or has not opened the channel".
bool IsRefusedByTarget(int code);
// Whether code is the library's reason "the payload does not fit into a receive ring".
bool IsPayloadTooLarge(int code);
// What is wrong with the folder of this user's endpoints when a start-up failed with code, in
// words ("cannot create /dev/shm/vekipc-0: Permission denied"); empty when it is not to blame
// (always on Windows, which has no such folder).
std::string NamespaceProblem(int code);

}  // namespace vekipc::cli
