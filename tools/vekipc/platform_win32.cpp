// Interrupts on Windows: the console runs its control handler on a thread of its own, which
// runs the action. After a close, log-off or shut-down event Windows ends the process as soon
// as the handler returns, so the handler waits there until main has cleaned up.
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <windows.h>

#include <cstdio>

#include "endpoint.h"
#include "platform.h"
#include "platform_detail.h"

namespace vekipc::cli {

namespace {

// Set once main is done; bounded so that a stuck clean-up cannot hold a closing console.
HANDLE finished = nullptr;
constexpr DWORD kCloseGraceMs = 5000;

BOOL WINAPI OnConsoleEvent(DWORD event) {
    bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    InterruptOutcome outcome = DeliverInterrupt(event == CTRL_C_EVENT ? SIGINT : SIGTERM);
    if (outcome == InterruptOutcome::kEndNow) return FALSE;
    if (closing) WaitForSingleObject(finished, kCloseGraceMs);
    return TRUE;
}

}  // namespace

void WatchInterrupts() {
    finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void StopWatchingInterrupts() {
    if (finished != nullptr) SetEvent(finished);
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::vector<std::string> LivenessObjectNames() {
    // Windows keeps named objects in the session's object directory, and no call of the Windows
    // API lists such a directory: only the native NtQueryDirectoryObject does, which Microsoft
    // says may change or vanish between releases. An endpoint is found by its name alone.
    throw Failure(
        "listing endpoints is not possible on Windows, which has no documented way to list named kernel "
        "objects; ask for a name with 'vekipc alive NAME'");
}

void UseBinaryStdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

int LastErrorCode() { return static_cast<int>(GetLastError()); }

std::string LastErrorText(int code) {
    char text[256] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == '.')) --length;
    if (length == 0) return "error " + std::to_string(code);
    return std::string(text, length);
}

bool IsNameInUse(int code) { return code == ERROR_ALREADY_EXISTS; }

bool IsRefusedByTarget(int code) { return code == ERROR_CONNECTION_REFUSED; }

bool IsPayloadTooLarge(int code) { return code == ERROR_BUFFER_OVERFLOW; }

std::string NamespaceProblem(int) { return ""; }

}  // namespace vekipc::cli
