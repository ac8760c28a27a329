/*
 * Two platform branches supply the same two functions: one launches the module's own path through
 * CreateProcessA, the other spawns /proc/self/exe. Both versions of RunSelf block until the child
 * has ended, so the caller gets a final status.
 */
#include "support/spawn_self.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vekipc::tools {

#if defined(_WIN32)

int RunSelf(const std::vector<std::string>& args) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string commandLine = std::string("\"") + self + "\"";
    for (const auto& arg : args) commandLine += " \"" + arg + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return -1;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    // Both handles belong to this process once CreateProcessA succeeds; the process handle had to
    // stay open until the exit code was read.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

#else

int RunSelf(const std::vector<std::string>& args) {
    std::vector<std::string> words{"/proc/self/exe"};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers refer into words, so words must not change before the spawn.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and comes back as -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

#endif

}  // namespace vekipc::tools
