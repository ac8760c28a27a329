// PeerProcess on Windows: CreateProcess of this executable with pipes on the peer's stdin and stdout.
#include "support/peer.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace vekipc::test {

namespace {

// Windows pipes have no timed read: peek until a whole line is buffered or the deadline passes.
bool ReadLineFrom(HANDLE pipe, std::string& buffer, std::string* line, uint32_t timeoutMs) {
    // Elapsed time is an unsigned difference, so it stays right when the tick counter wraps: a
    // start of 0xFFFFFFF0 and a present value of 0x10 give 32 ms.
    DWORD start = GetTickCount();
    for (;;) {
        // Looked at before the pipe, because one read can bring several lines: those left over are
        // handed out even with a timeout of 0 or after the writer has gone.
        if (TakeBufferedLine(buffer, line)) return true;
        DWORD available = 0;
        // Peeking fails once the writer's end is closed and the pipe is drained. An unfinished
        // last line then stays in buffer and is not returned.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available > 0) {
            char chunk[4096];
            DWORD got = 0;
            // Asks for no more than the peek reported, so this read has its bytes waiting and does
            // not block past the deadline.
            if (!ReadFile(pipe, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr) || got == 0)
                return false;
            buffer.append(chunk, got);
            continue;
        }
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(1);
    }
}

std::string Quoted(const std::string& word) {
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

// Owned by PeerProcess. The handles outlive the peer's end, so output it left in the pipe can
// still be read after Wait; the destructor or the next successful start closes them.
struct PeerProcess::Platform {
    HANDLE process = nullptr;
    HANDLE toPeer = nullptr;
    HANDLE fromPeer = nullptr;
};

PeerProcess::~PeerProcess() {
    if (running_) Kill();
    if (platform_ != nullptr) {
        if (platform_->toPeer != nullptr) CloseHandle(platform_->toPeer);
        if (platform_->fromPeer != nullptr) CloseHandle(platform_->fromPeer);
        if (platform_->process != nullptr) CloseHandle(platform_->process);
        delete platform_;
    }
}

bool PeerProcess::Start(const std::string& role, const std::vector<std::string>& args) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    return StartProgram(self, role, args);
}

bool PeerProcess::StartProgram(const std::string& program, const std::string& role,
                               const std::vector<std::string>& args) {
    // One peer at a time; after Wait has returned its exit code, or after Kill, the same object
    // can start another.
    if (running_) return false;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inputRead = nullptr, inputWrite = nullptr, outputRead = nullptr, outputWrite = nullptr;
    if (!CreatePipe(&inputRead, &inputWrite, &inheritable, 0)) return false;
    if (!CreatePipe(&outputRead, &outputWrite, &inheritable, 0)) {
        CloseHandle(inputRead);
        CloseHandle(inputWrite);
        return false;
    }
    // Both pipes were made inheritable at both ends. The test's ends are taken back, since a peer
    // holding a copy of inputWrite would never see its own input end.
    SetHandleInformation(inputWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);

    std::string commandLine = Quoted(program) + " --vekipc-peer " + Quoted(role);
    for (const auto& arg : args) commandLine += " " + Quoted(arg);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // Under a loaded Wine a process start now and then fails at once and goes through when tried
    // again; a peer that never starts is still a failure.
    BOOL created = FALSE;
    for (int attempt = 0; attempt < 5 && !created; ++attempt) {
        if (attempt != 0) Sleep(100);
        // Handle inheritance must be on for the peer to receive the standard handles set in
        // startup. The command line is passed as a writable buffer, which CreateProcess requires.
        created = CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &info);
    }
    // The peer has its own copies now. If outputWrite stayed open here, the pipe would never
    // report its end and reads after the peer's exit would run to their timeout.
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
    if (!created) {
        CloseHandle(inputWrite);
        CloseHandle(outputRead);
        return false;
    }
    CloseHandle(info.hThread);
    if (platform_ == nullptr) platform_ = new Platform;
    if (platform_->toPeer != nullptr) CloseHandle(platform_->toPeer);
    if (platform_->fromPeer != nullptr) CloseHandle(platform_->fromPeer);
    if (platform_->process != nullptr) CloseHandle(platform_->process);
    platform_->process = info.hProcess;
    platform_->toPeer = inputWrite;
    platform_->fromPeer = outputRead;
    // Drops what an earlier peer wrote and nobody read, so it cannot pass for the new peer's
    // output.
    buffered_.clear();
    processId_ = static_cast<int>(info.dwProcessId);
    running_ = true;
    exitCode_ = -1;
    return true;
}

bool PeerProcess::ReadLine(std::string* line, uint32_t timeoutMs) {
    if (platform_ == nullptr || platform_->fromPeer == nullptr) return false;
    return ReadLineFrom(platform_->fromPeer, buffered_, line, timeoutMs);
}

bool PeerProcess::WaitForLine(const std::string& expected, uint32_t timeoutMs) {
    DWORD start = GetTickCount();
    std::string line;
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) return false;
        // All lines share one time budget: with 20000 ms given and 1500 ms spent on earlier lines,
        // this read gets 18500.
        if (!ReadLine(&line, timeoutMs - elapsed)) return false;
        if (line == expected) return true;
    }
}

bool PeerProcess::WriteLine(const std::string& line) {
    if (platform_ == nullptr || platform_->toPeer == nullptr) return false;
    std::string text = line + "\n";
    DWORD written = 0;
    return WriteFile(platform_->toPeer, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

int PeerProcess::Wait(uint32_t timeoutMs) {
    if (!running_) return exitCode_;
    // On a timeout running_ stays true, so the caller can wait again or call Kill.
    if (WaitForSingleObject(platform_->process, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(platform_->process, &code);
    running_ = false;
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

void PeerProcess::Kill() {
    if (!running_) return;
    TerminateProcess(platform_->process, 137);
    // TerminateProcess only starts the termination; the wait makes sure the process is gone on
    // return.
    WaitForSingleObject(platform_->process, INFINITE);
    running_ = false;
    exitCode_ = 137;
}

void PeerSay(const std::string& line) {
    // Runs once, at the first call. In text mode each "\n" would go out as "\r\n".
    static bool binary = (_setmode(_fileno(stdout), _O_BINARY), true);
    (void)binary;
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool PeerHear(std::string* line, uint32_t timeoutMs) {
    // Kept between calls, since a read may take in more than the line asked for.
    static std::string buffered;
    return ReadLineFrom(GetStdHandle(STD_INPUT_HANDLE), buffered, line, timeoutMs);
}

void SleepMs(uint32_t ms) { Sleep(ms); }

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace vekipc::test
