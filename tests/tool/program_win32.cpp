// Program on Windows: CreateProcess with three pipes. Only the child's ends are inheritable, and
// only while one CreateProcess runs, so that no child keeps another child's pipe open.
#include <windows.h>

#include <mutex>

#include "program_platform.h"

namespace vekipc::tooltest {

struct ProgramHandles {
    HANDLE process = nullptr;
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

namespace {

// Clearing the handle lets a later ReleasePlatform skip what was closed before.
void CloseIfOpen(HANDLE& handle) {
    if (handle != nullptr) CloseHandle(handle);
    handle = nullptr;
}

// The C runtime's rules for splitting a command line: quotes around words with blanks, and
// backslashes doubled only where a quote follows them.
std::string Quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) return word;
    std::string quoted = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < word.size() && word[i] == '\\') ++i, ++backslashes;
        if (i == word.size()) {
            quoted.append(backslashes * 2, '\\');
            break;
        }
        if (word[i] == '"') {
            // Doubled for the backslashes themselves plus one for the quote: a"b becomes "a\"b",
            // and one backslash before a quote becomes three.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            // Before any other character backslashes stand for themselves and are copied
            // unchanged.
            quoted.append(backslashes, '\\');
        }
        quoted += word[i];
    }
    return quoted + "\"";
}

// A pipe whose one end the child inherits: childReads says which.
bool MakePipe(bool childReads, HANDLE* parentEnd, HANDLE* childEnd) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    *parentEnd = childReads ? write : read;
    *childEnd = childReads ? read : write;
    // CreatePipe made both ends inheritable. If the child kept our end of its input, that input
    // would not end when we close it.
    SetHandleInformation(*parentEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

}  // namespace

ProgramHandles* SpawnProgram(const std::string& path, const std::vector<std::string>& args) {
    // One lock for all Program objects, held from the first pipe until the child's ends are
    // closed.
    static std::mutex spawning;
    std::lock_guard<std::mutex> hold(spawning);
    auto* handles = new ProgramHandles;
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    HANDLE childError = nullptr;
    // Stops at the first pipe that fails. The handles not made stay null, and the cleanup below
    // passes over them.
    bool piped = MakePipe(true, &handles->input, &childInput) && MakePipe(false, &handles->output, &childOutput) &&
                 MakePipe(false, &handles->error, &childError);
    std::string commandLine = Quoted(path);
    for (const std::string& arg : args) commandLine += " " + Quoted(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childInput;
    startup.hStdOutput = childOutput;
    startup.hStdError = childError;
    PROCESS_INFORMATION info{};
    bool started = piped && CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                           nullptr, &startup, &info);
    // Closed whether or not the start worked; an open copy of the output ends here would keep the
    // readers waiting after the child has gone.
    CloseIfOpen(childInput);
    CloseIfOpen(childOutput);
    CloseIfOpen(childError);
    if (!started) {
        // Closes whichever of our ends were made; the process handle is still null.
        ReleasePlatform(handles);
        return nullptr;
    }
    CloseHandle(info.hThread);
    handles->process = info.hProcess;
    return handles;
}

long ReadProgramOutput(ProgramHandles* handles, int which, char* buffer, size_t size) {
    DWORD got = 0;
    // ReadFile fails with a broken pipe once the last write end is closed and the data is read,
    // which Drain takes as the end when it gets 0.
    if (!ReadFile(which == 1 ? handles->output : handles->error, buffer, static_cast<DWORD>(size), &got, nullptr))
        return 0;
    return static_cast<long>(got);
}

bool WriteProgramInput(ProgramHandles* handles, std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        // The remaining bytes are offered again after a partial write. A closed input gives false,
        // unless there was nothing to write.
        if (handles->input == nullptr ||
            !WriteFile(handles->input, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

void CloseProgramInput(ProgramHandles* handles) { CloseIfOpen(handles->input); }

int WaitForProgram(ProgramHandles* handles, uint32_t timeoutMs) {
    if (WaitForSingleObject(handles->process, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(handles->process, &code);
    return static_cast<int>(code);
}

bool SignalProgram(ProgramHandles*, int) { return false; }

void KillProgram(ProgramHandles* handles) {
    TerminateProcess(handles->process, 137);
    // TerminateProcess returns before the process is gone. Waiting lets its pipe ends close, on
    // which the readers joined in Program::Finish depend.
    WaitForSingleObject(handles->process, INFINITE);
}

void ReleasePlatform(ProgramHandles* handles) {
    if (handles == nullptr) return;
    CloseIfOpen(handles->input);
    CloseIfOpen(handles->output);
    CloseIfOpen(handles->error);
    CloseIfOpen(handles->process);
    delete handles;
}

}  // namespace vekipc::tooltest
