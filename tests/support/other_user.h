// Runs a peer role of this test binary as another user, for the isolation cases (Linux, as root,
// with setpriv): uid and gid 65534, no groups, this process's environment.
#pragma once

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/peer.h"

namespace vekipc::test {

// Why the other user cannot be tried here, or empty when it can.
inline std::string AnotherUserUnavailable() {
    if (geteuid() != 0) return "running a probe as another user needs root";
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) return "setpriv is missing";
    return "";
}

// The role's exit code, or -1 when it did not end normally. Arguments must be shell words.
inline int RunPeerRoleAsAnotherUser(const std::string& role, const std::vector<std::string>& args) {
    // A copy of this binary that the other user may execute wherever the build tree lies.
    const std::string copy = "/tmp/" + UniqueName(role);
    {
        std::ifstream source("/proc/self/exe", std::ios::binary);
        std::ofstream target(copy, std::ios::binary);
        target << source.rdbuf();
    }
    if (chmod(copy.c_str(), 0755) != 0) return -1;
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups " + copy + " --vekipc-peer " + role;
    for (const std::string& arg : args) command += " " + arg;
    int status = std::system(command.c_str());
    unlink(copy.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vekipc::test
#endif
