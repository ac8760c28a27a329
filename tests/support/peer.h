// Multi-process tests: the test binary starts itself again as a peer that runs a named role.
// The test talks to the peer through its standard input and output, one line at a time, and
// every wait is bounded, so a broken peer fails the test instead of hanging it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vekipc::test {

// A role runs in the peer process; its result becomes the peer's exit code.
using PeerRole = int (*)(const std::vector<std::string>& args);

struct PeerRoleRegistrar {
    PeerRoleRegistrar(const char* name, PeerRole role);
};

// Defines a role: VEKIPC_PEER_ROLE(echo_once) { ...; return 0; }  (args are the strings given to Start)
#define VEKIPC_PEER_ROLE(role_name)                                                                         \
    static int role_name##_peer_role(const std::vector<std::string>& args);                                 \
    static ::vekipc::test::PeerRoleRegistrar role_name##_peer_registrar(#role_name, role_name##_peer_role); \
    static int role_name##_peer_role([[maybe_unused]] const std::vector<std::string>& args)

// Generous bound for waits that should end quickly, so that slow machines and Wine never flake.
constexpr uint32_t kPeerTimeoutMs = 20000;

class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess();  // kills the peer if it still runs
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool Start(const std::string& role, const std::vector<std::string>& args = {});
    // The same with another test program as the peer, such as this suite's other build.
    bool StartProgram(const std::string& program, const std::string& role, const std::vector<std::string>& args = {});
    // Next line the peer wrote (without the line end); false on timeout or end of output.
    bool ReadLine(std::string* line, uint32_t timeoutMs = kPeerTimeoutMs);
    // Reads lines until one equals expected; false on timeout or end of output.
    bool WaitForLine(const std::string& expected, uint32_t timeoutMs = kPeerTimeoutMs);
    bool WriteLine(const std::string& line);
    // Exit code, or -1 when the peer did not end within the time.
    int Wait(uint32_t timeoutMs = kPeerTimeoutMs);
    // Ends the peer at once (SIGKILL / TerminateProcess) and reaps it.
    void Kill();
    bool Running() const { return running_; }
    int ProcessId() const { return processId_; }

private:
    struct Platform;
    bool running_ = false;
    int processId_ = 0;
    int exitCode_ = -1;
    std::string buffered_;
    Platform* platform_ = nullptr;
};

// Inside a peer: write a line to the test and flush it.
void PeerSay(const std::string& line);
// Inside a peer: next line from the test; false on timeout or end of input.
bool PeerHear(std::string* line, uint32_t timeoutMs = kPeerTimeoutMs);

// A name of stem that no other test process uses: it carries the process id and a counter.
std::string UniqueName(const std::string& stem);

// Moves the first whole line out of buffer (without its line end, CRLF included).
bool TakeBufferedLine(std::string& buffer, std::string* line);

// Milliseconds slept on the calling thread.
void SleepMs(uint32_t ms);

// Id of the current process.
int CurrentProcessId();

}  // namespace vekipc::test
