/*
 * Carries the parsed command line over into a natsOptions object that the caller made and goes on
 * to use. Each step runs only while the status is still NATS_OK, so the first failure is what the
 * caller gets back. Passwords and tokens are fetched here, from a file or the environment, and not
 * kept in Options.
 */
#include "nats_options.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vekipc::bridge {

namespace {

// A named file decides alone: if it cannot be read or its first line is empty, the result is empty
// and the variable is not consulted.
std::string ReadSecret(const std::string& file, const char* variable) {
    if (!file.empty()) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);
        return line;
    }
    const char* value = getenv(variable);
    return value != nullptr ? value : "";
}

}  // namespace

natsStatus ApplyNatsOptions(natsOptions* o, const Options& options) {
    // These pointers borrow from options.nats, which must stay unchanged until the call below has
    // returned.
    std::vector<const char*> servers;
    for (const std::string& url : options.nats) servers.push_back(url.c_str());
    natsStatus status = natsOptions_SetServers(o, servers.data(), static_cast<int>(servers.size()));
    // Answers go out at once; floods are batched by their senders, many packets a message.
    if (status == NATS_OK) status = natsOptions_SetSendAsap(o, true);
    // Servers are tried in the order given on the command line.
    if (status == NATS_OK) status = natsOptions_SetNoRandomize(o, true);
    // -1 means reconnecting is never given up; attempts are 100 ms apart, and up to 32 MiB of
    // published data waits meanwhile.
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(o, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(o, 100);
    if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(o, 32 << 20);
    // A ping each second with two allowed unanswered: a dead connection is noticed after about
    // three seconds.
    if (status == NATS_OK) status = natsOptions_SetPingInterval(o, 1000);
    if (status == NATS_OK) status = natsOptions_SetMaxPingsOut(o, 2);
    // The null second file tells the library that the JWT and the seed are both in the first.
    if (status == NATS_OK && !options.credsFile.empty())
        status = natsOptions_SetUserCredentialsFromFiles(o, options.credsFile.c_str(), nullptr);
    if (status == NATS_OK && !options.nkeySeedFile.empty())
        status = natsOptions_SetNKeyFromSeed(o, options.nkeyPublic.c_str(), options.nkeySeedFile.c_str());
    if (status == NATS_OK && !options.user.empty()) {
        std::string password = ReadSecret(options.passwordFile, "VEKIPC_NATS_PASSWORD");
        status = natsOptions_SetUserInfo(o, options.user.c_str(), password.c_str());
    }
    // Needs no option at all: the environment variable alone is enough to set a token.
    std::string token = ReadSecret(options.tokenFile, "VEKIPC_NATS_TOKEN");
    if (status == NATS_OK && !token.empty()) status = natsOptions_SetToken(o, token.c_str());
    // A CA or a client certificate turns TLS on even without --tls.
    if (status == NATS_OK && (options.tls || !options.tlsCa.empty() || !options.tlsCert.empty()))
        status = natsOptions_SetSecure(o, true);
    if (status == NATS_OK && !options.tlsCa.empty())
        status = natsOptions_LoadCATrustedCertificates(o, options.tlsCa.c_str());
    if (status == NATS_OK && !options.tlsCert.empty())
        status = natsOptions_LoadCertificatesChain(o, options.tlsCert.c_str(), options.tlsKey.c_str());
    return status;
}

}  // namespace vekipc::bridge
