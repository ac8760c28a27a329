// Entry of every test binary: the suite, or a peer role when started by PeerProcess.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "support/peer.h"

namespace vekipc::test {

namespace {

// A static inside the function is built on first use, so registrars in other source files can add
// roles during static initialisation, whatever order those files are initialised in. A repeated
// name replaces the earlier role.
std::map<std::string, PeerRole>& Roles() {
    static std::map<std::string, PeerRole> roles;
    return roles;
}

}  // namespace

PeerRoleRegistrar::PeerRoleRegistrar(const char* name, PeerRole role) { Roles()[name] = role; }

// In process 4242 the first call with stem "echo" gives "t4242_1_echo" and the next
// "t4242_2_echo".
std::string UniqueName(const std::string& stem) {
    static int counter = 0;
    return "t" + std::to_string(CurrentProcessId()) + "_" + std::to_string(++counter) + "_" + stem;
}

// Takes one whole line and leaves the rest: "a\r\nb" gives "a" and keeps "b", which is no line
// until its LF comes.
bool TakeBufferedLine(std::string& buffer, std::string* line) {
    size_t end = buffer.find('\n');
    if (end == std::string::npos) return false;
    *line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

int RunPeerRole(int argc, char** argv);

}  // namespace vekipc::test

int main(int argc, char** argv) {
    // Checked before GoogleTest starts, so a peer runs its role and no tests.
    if (argc >= 3 && std::strcmp(argv[1], "--vekipc-peer") == 0) return vekipc::test::RunPeerRole(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace vekipc::test {

int RunPeerRole(int argc, char** argv) {
    auto role = Roles().find(argv[2]);
    if (role == Roles().end()) {
        std::fprintf(stderr, "unknown peer role %s\n", argv[2]);
        return 99;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return role->second(args);
}

}  // namespace vekipc::test
