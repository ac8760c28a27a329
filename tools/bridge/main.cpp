// vekipc-bridge: endpoints of other machines under local names, over NATS. One bridge runs on
// each machine; the same program, started by the bridge with --stand-in, is each stand-in.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bridge.h"
#include "frame.h"
#include "options.h"
#include "stand_in.h"

namespace {

using namespace vekipc::bridge;

// The options of the command line; -1 when they hold, else the exit status. A stand-in reads
// its bridge's again, quiet: the bridge has said what there was to say of them.
int ParseOptions(int argc, char** argv, Options& options, bool quiet) {
    // Raw text as the parser delivers it; the checks after parsing turn it into entries of
    // options.
    std::string urls, allowList;
    std::vector<std::string> exports, imports;
    CLI::App app{
        "Makes endpoints of other machines reachable here as ENDPOINT@BRIDGE, and exported local endpoints "
        "reachable there, through a NATS server or cluster."};
    app.add_option("--name", options.name, "This bridge's name (1 to 16 of A-Z a-z 0-9 _ -)")->required();
    app.add_option("--nats", urls, "NATS server URLs, comma-separated")->default_val("nats://127.0.0.1:4222");
    // The delimiter makes "--export a,b" the same as "--export a --export b"; --import works
    // alike.
    app.add_option("--export", exports, "A local endpoint that other bridges may reach (repeatable, or a,b)")
        ->delimiter(',');
    app.add_option("--import", imports, "ENDPOINT@BRIDGE: a remote endpoint that appears here (repeatable)")
        ->delimiter(',');
    app.add_option("--allow-list", allowList, "A file of lines 'export NAME' and 'import NAME@BRIDGE'");
    app.add_option("--creds", options.credsFile, "NATS user credentials file (JWT and seed)");
    app.add_option("--nkey", options.nkeyPublic, "NATS nkey public key (with --nkey-seed)");
    app.add_option("--nkey-seed", options.nkeySeedFile, "File holding the nkey's seed");
    app.add_option("--user", options.user,
                   "NATS user; the password comes from --password-file or VEKIPC_NATS_PASSWORD");
    app.add_option("--password-file", options.passwordFile, "File whose first line is the NATS password");
    app.add_option("--token-file", options.tokenFile, "File whose first line is the NATS token (or VEKIPC_NATS_TOKEN)");
    app.add_flag("--tls", options.tls, "Require TLS");
    app.add_option("--tls-ca", options.tlsCa, "CA certificates to trust (PEM)");
    app.add_option("--tls-cert", options.tlsCert, "Client certificate chain (PEM)");
    app.add_option("--tls-key", options.tlsKey, "Client private key (PEM)");
    app.add_option("--report", options.reportMs, "Print the counts every MS milliseconds (also on SIGUSR1, at exit)");
    app.add_flag("--json", options.json, "Counts as one JSON object a line");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 prints the help or the error itself and returns the status: 0 for --help, which is
        // why callers treat 0 as a reason to stop too.
        return app.exit(error);
    }
    // Problems the parser cannot see end with status 2. They are printed even when quiet is set,
    // which silences only the note on long names.
    auto usage = [](const std::string& problem) {
        std::fprintf(stderr, "vekipc-bridge: %s\n", problem.c_str());
        return 2;
    };
    if (!IsBridgeName(options.name)) return usage("--name must be 1 to 16 of A-Z a-z 0-9 _ -");
    size_t start = 0;
    // Empty pieces are dropped: "a,,b" gives a and b, and "a," gives a alone, since start then
    // equals the size and substr returns an empty string.
    while (start <= urls.size()) {
        size_t comma = urls.find(',', start);
        std::string url = urls.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!url.empty()) options.nats.push_back(url);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (options.nats.empty()) return usage("--nats names no server");
    for (const std::string& name : exports) {
        if (!IsCarriedName(name)) return usage("cannot export '" + name + "': 1 to 32 characters, no '@'");
        // Too long is not an error: the export is kept and only a note is printed. For a bridge
        // name of 3 characters, 28 is the longest endpoint name without one, as 28 + 1 + 3 = 32.
        bool tooLong = StandInName(name, "x").empty() || name.size() + 1 + options.name.size() > kMaxEndpointName;
        if (tooLong && !quiet)
            std::fprintf(stderr,
                         "vekipc-bridge: note: '%s@%s' is longer than 32 characters: other bridges cannot "
                         "show '%s' under that name\n",
                         name.c_str(), options.name.c_str(), name.c_str());
        // A set, so a name given twice, or here and in the allow-list, counts once.
        options.exports.insert(name);
    }
    for (const std::string& text : imports) {
        std::string problem = AddImport(text, &options);
        if (!problem.empty()) return usage("--import " + problem);
    }
    // The file adds to what the command line gave; it replaces nothing.
    if (!allowList.empty()) {
        std::string problem = ReadAllowList(allowList, &options);
        if (!problem.empty()) return usage(problem);
    }
    // Runs after the allow-list is read, so that an import of this bridge from the file is caught
    // as well.
    for (const Import& import : options.imports)
        if (import.bridge == options.name) return usage("--import " + import.standIn + " names this bridge itself");
    // ApplyNatsOptions reads the password file only when there is a user, so without this check
    // the option would be silently ignored.
    if (!options.passwordFile.empty() && options.user.empty()) return usage("--password-file needs --user");
    if (!options.nkeySeedFile.empty() && options.nkeyPublic.empty()) return usage("--nkey-seed needs --nkey");
    options.arguments.assign(argv + 1, argv + argc);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // A stand-in takes its bridge's command line after its own words, for the NATS connection
    // it publishes on.
    if (argc >= 7 && std::string(argv[1]) == "--stand-in" && std::string(argv[3]) == "--parent" &&
        std::string(argv[5]) == "--instance") {
        // The parser takes the first entry for the program name and skips it, so argv[0] has to
        // stand in front of the bridge's arguments.
        std::vector<char*> rest = {argv[0]};
        rest.insert(rest.end(), argv + 7, argv + argc);
        Options options;
        int status = ParseOptions(static_cast<int>(rest.size()), rest.data(), options, true);
        if (status >= 0) return status;
        // The instance is an unsigned 64-bit number in bundle headers, hence strtoull where atoi
        // is enough for the parent.
        return RunStandIn(argv[2], std::atoi(argv[4]), std::strtoull(argv[6], nullptr, 10), options);
    }
    Options options;
    int status = ParseOptions(argc, argv, options, false);
    if (status >= 0) return status;
    return RunBridge(options, argv[0]);
}
