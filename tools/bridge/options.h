// What a bridge is told on its command line and in its allow-list file.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vekipc::bridge {

struct Import {
    std::string endpoint;  // its name on the remote bridge
    std::string bridge;
    std::string standIn;  // endpoint@bridge, the name it has here
};

struct Options {
    std::string name;               // this bridge's name, part of every stand-in name elsewhere
    std::vector<std::string> nats;  // server URLs
    std::set<std::string> exports;  // local endpoints that other bridges may reach
    std::vector<Import> imports;    // remote endpoints that appear here
    std::string credsFile, nkeyPublic, nkeySeedFile, user, passwordFile, tokenFile;
    std::string tlsCa, tlsCert, tlsKey;
    bool tls = false;
    bool json = false;
    uint32_t reportMs = 0;               // 0: report only on SIGUSR1 and at the end
    std::vector<std::string> arguments;  // the command line as given, which the stand-ins are handed
};

// Reads the allow-list file: lines "export NAME" and "import NAME@BRIDGE", '#' starts a comment.
// An empty string, or what is wrong with the file.
std::string ReadAllowList(const std::string& path, Options* options);
// Adds "NAME@BRIDGE" to the imports; what is wrong with it, or an empty string.
std::string AddImport(const std::string& text, Options* options);

}  // namespace vekipc::bridge
