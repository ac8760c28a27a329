// vekipc: talk to vekIPC endpoints from a shell. The command line is CLI11's; the commands are
// in command_*.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "endpoint.h"
#include "platform.h"
#include "text.h"

namespace vekipc::cli {

namespace {

// CommandOf matches against these words, and RejectUnknownCommand lists them for the user. They
// must agree with the names Run gives to add_subcommand: a command missing here is refused as
// unknown before CLI11 parses anything.
const std::vector<std::string> kCommands = {"alive",   "list", "listen", "echo", "send",
                                            "request", "ping", "stats",  "top"};

// CLI11 takes an empty string from a validator as success and any other as the error text, which
// is just how EndpointNameProblem answers. The empty description adds nothing to the help.
CLI::Validator NameCheck() {
    return CLI::Validator([](std::string& name) { return EndpointNameProblem(name); }, "");
}

CLI::Validator ChannelCheck() {
    return CLI::Validator([](std::string& text) { return ChannelProblem(text); }, "");
}

// A whole number from 0 to max, said in the option's own terms.
CLI::Validator CountCheck(uint32_t max) {
    // The lambda copies max, because the validator is stored in the option and runs long after
    // this call has returned.
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            // Ten characters are enough for 4294967295 and keep std::stoull from overflowing:
            // 9999999999 still converts and then fails the comparison with max. Signs, blanks and
            // an empty word fail the digit test, so stoull sees digits only.
            bool digits = !text.empty() && text.size() <= 10 &&
                          std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits && std::stoull(text) <= max) return {};
            return "'" + text + "' is not a whole number from 0 to " + std::to_string(max);
        },
        "");
}

// Upper bound of ping's --size: 2147483647, the largest signed 32-bit value.
constexpr uint32_t kLargestPayload = 0x7FFFFFFF;
// Milliseconds below the library's value for no limit.
constexpr uint32_t kLongestWait = VEKIPC_INFINITE - 1;

// Help text, not a name: send, request and ping share it for their --name option.
const char kSenderName[] = "Endpoint name to send from (default: vekipc-PID)";

// What CLI11 reports, under the command's own name and with a pointer to its help.
std::string DescribeFailure(const CLI::App* app, const CLI::Error& error) {
    // Without a filter this gives the commands parsed so far. It is empty when the error came
    // before any command word was recognised; the message then carries no command name.
    std::vector<CLI::App*> commands = app->get_subcommands();
    return ErrorText(commands.empty() ? "" : commands.front()->get_name(), error.what());
}

// CLI11 folds unknown options and surplus words into one message; a person wants to know which.
void RejectExtras(const CLI::App& command) {
    // Filled only because Run calls allow_extras on every command; otherwise CLI11 would throw its
    // own message during the parse.
    std::vector<std::string> extras = command.remaining();
    if (extras.empty()) return;
    const std::string& first = extras.front();
    // Only the first leftover is named. A lone "-" counts as an argument, hence the size test:
    // "-x" gives "unknown option '-x'", while "-" gives "unexpected argument '-'".
    std::string what =
        first.size() > 1 && first[0] == '-' ? "unknown option '" + first + "'" : "unexpected argument '" + first + "'";
    // Run calls this inside its try block, so the error is printed by app.exit and ends with the
    // same status as CLI11's own errors.
    throw CLI::ParseError(what, CLI::ExitCodes::ExtrasError);
}

// The command word of the command line, or empty when its first word is none.
std::string CommandOf(int argc, char** argv) {
    // Words that begin with '-' are skipped, and the first other word decides: "--json alive"
    // gives "alive", while "foo alive" gives an empty string although a command follows.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        if (std::find(kCommands.begin(), kCommands.end(), argv[i]) != kCommands.end()) return argv[i];
        return {};
    }
    return {};
}

// Before CLI11 sees a word it has no command for, and says only that a command is required.
void RejectUnknownCommand(int argc, char** argv) {
    std::string list;
    for (const std::string& name : kCommands) list += (list.empty() ? "" : ", ") + name;
    // A Failure from here leaves Run before its try block is entered, so main prints it and
    // returns the status it carries.
    if (argc < 2) throw Failure("no command given; the commands are " + list, kStatusUsage);
    if (!CommandOf(argc, argv).empty()) return;
    // When every word begins with '-', as in "vekipc --help", the loop ends without a throw and
    // CLI11 handles the line.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        throw Failure("unknown command '" + std::string(argv[i]) + "'; the commands are " + list, kStatusUsage);
    }
}

// Options whose values are checked in the tool's own words.
// A positional's own name says what it is; only an option's value gets a type name.
CLI::Option* AddName(CLI::App* command, const std::string& flag, std::string* name, const std::string& what) {
    // The option keeps a reference to *name and writes to it during the parse, so the string must
    // outlive the CLI::App's parsing. The same holds for the targets of the other Add functions.
    // The option is returned so that a caller can add required() to it.
    return command->add_option(flag, *name, what)->check(NameCheck())->type_name(flag[0] == '-' ? "NAME" : "");
}

// The check sees the word as typed, before CLI11 converts it to int, so a bad channel is reported
// in ChannelProblem's words.
CLI::Option* AddChannel(CLI::App* command, const std::string& flag, int* channel) {
    return command->add_option(flag, *channel, "Channel, 1 to 64")->check(ChannelCheck())->type_name("1-64");
}

CLI::Option* AddChannels(CLI::App* command, std::vector<int>* channels) {
    // The delimiter splits "1,2" into two channels. An option bound to a vector would otherwise go
    // on taking words, so allow_extra_args(false) limits each --channel to one: in "listen
    // --channel 3 demo", demo remains the endpoint name.
    return command->add_option("--channel", *channels, "Channel, 1 to 64; repeat or use commas (default: all)")
        ->check(ChannelCheck())
        ->type_name("1-64")
        ->delimiter(',')
        ->allow_extra_args(false);
}

CLI::Option* AddNumber(CLI::App* command, const std::string& flag, uint32_t* number, const std::string& what,
                       uint32_t max) {
    // capture_default_str puts the number's present value into the help, so a default must be in
    // place before this call.
    return command->add_option(flag, *number, what)->check(CountCheck(max))->type_name("N")->capture_default_str();
}

void AddPayload(CLI::App* command, PayloadSource* payload) {
    command->add_option("DATA", payload->data, "Payload; '-' reads it from standard input; none sends an empty one");
    command->add_flag("--hex", payload->hex, "The payload is hex digits (white space between bytes is ignored)");
}

CLI::Option* AddMaxBytes(CLI::App* command, uint32_t* maxBytes) {
    return command->add_option("--max-bytes", *maxBytes, "Show at most N bytes of each payload (default: all)")
        ->check(CountCheck(UINT32_MAX))
        ->type_name("N");
}

void AddJson(CLI::App* command, bool* json, const std::string& what = "One JSON object a line") {
    command->add_flag("--json", *json, what);
}

// Each command's options are bound to a local structure, the command line is parsed into them, and
// the one command found is run with its structure. The result is the process's exit status.
int Run(int argc, char** argv) {
    RejectUnknownCommand(argc, argv);

    CLI::App app{"Talk to vekIPC endpoints on this machine.", "vekipc"};
    app.set_version_flag("--version", VEKIPC_VERSION);
    // Exactly one command: a parse that returns without an error has found one, and the chain of
    // tests at the end relies on it.
    app.require_subcommand(1);
    app.failure_message(DescribeFailure);
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");

    AliveOptions alive;
    CLI::App* aliveCommand = app.add_subcommand("alive", "Tell whether endpoints are running (status 0 when all are)");
    aliveCommand->add_option("NAME", alive.names, "Endpoint names")->required()->check(NameCheck())->type_name("");
    aliveCommand->add_flag("-q,--quiet", alive.quiet, "Print nothing; the exit status tells");
    AddJson(aliveCommand, &alive.json);

    ListOptions list;
    CLI::App* listCommand = app.add_subcommand("list", "Name the endpoints that run in this user's namespace");
    AddJson(listCommand, &list.json);

    ServeOptions listen;
    CLI::App* listenCommand =
        app.add_subcommand("listen", "Become endpoint NAME and print what arrives until interrupted");
    AddName(listenCommand, "NAME", &listen.name, "Endpoint name")->required();
    AddChannels(listenCommand, &listen.channels);
    AddNumber(listenCommand, "--count", &listen.count, "End after this many packets; 0 never", UINT32_MAX);
    AddMaxBytes(listenCommand, &listen.maxBytes);
    AddJson(listenCommand, &listen.json);

    ServeOptions echo;
    // listen and echo share ServeOptions and RunServe; this flag tells them apart. It is set here
    // because no option of echo sets it.
    echo.answer = true;
    CLI::App* echoCommand =
        app.add_subcommand("echo", "Become endpoint NAME and answer every request with its payload");
    AddName(echoCommand, "NAME", &echo.name, "Endpoint name")->required();
    AddChannels(echoCommand, &echo.channels);
    AddMaxBytes(echoCommand, &echo.maxBytes);
    AddJson(echoCommand, &echo.json, "Print plain messages and notices as JSON objects");

    SendOptions send;
    CLI::App* sendCommand = app.add_subcommand(
        "send",
        "Send a plain message (the target drops it unseen if it has not opened CHANNEL, which no sender can tell)");
    // CLI11 fills positionals in the order they were added, so TARGET, CHANNEL and DATA must be
    // declared in that order, here and for request.
    AddName(sendCommand, "TARGET", &send.target, "Endpoint to send to")->required();
    AddChannel(sendCommand, "CHANNEL", &send.channel)->required();
    AddPayload(sendCommand, &send.payload);
    AddName(sendCommand, "--name", &send.name, kSenderName);

    SendOptions request;
    // send and request both go through RunSend, which receives this flag to tell them apart.
    request.request = true;
    CLI::App* requestCommand = app.add_subcommand(
        "request", "Send a request and print its response (none comes if the target has not opened CHANNEL)");
    AddName(requestCommand, "TARGET", &request.target, "Endpoint to ask")->required();
    AddChannel(requestCommand, "CHANNEL", &request.channel)->required();
    AddPayload(requestCommand, &request.payload);
    AddNumber(requestCommand, "--timeout", &request.timeoutMs,
              "Milliseconds to wait for the response; 0 waits without limit", kLongestWait);
    AddJson(requestCommand, &request.json, "Print the response as a JSON object");
    AddName(requestCommand, "--name", &request.name, kSenderName);

    PingOptions ping;
    CLI::App* pingCommand = app.add_subcommand("ping", "Time round trips against an echo endpoint");
    AddName(pingCommand, "TARGET", &ping.target, "Echo endpoint")->required();
    AddNumber(pingCommand, "--count", &ping.count, "Requests to send; 0 goes on until interrupted", UINT32_MAX);
    AddNumber(pingCommand, "--size", &ping.size, "Payload bytes per request", kLargestPayload);
    AddChannel(pingCommand, "--channel", &ping.channel)->capture_default_str();
    AddNumber(pingCommand, "--interval", &ping.intervalMs,
              "Milliseconds between requests; 0 sends them back to back, as traffic flows (after a pause each "
              "request first wakes the threads on its path, which slept meanwhile)",
              kLongestWait);
    pingCommand->add_flag("-q,--quiet", ping.quiet, "Print the summary only, no line per request");
    AddNumber(pingCommand, "--timeout", &ping.timeoutMs, "Milliseconds to wait for each response; 0 without limit",
              kLongestWait);
    AddJson(pingCommand, &ping.json);
    AddName(pingCommand, "--name", &ping.name, kSenderName);

    StatsOptions stats;
    CLI::App* statsCommand =
        app.add_subcommand("stats", "Print the counters endpoint NAME publishes (without joining it as a peer)");
    AddName(statsCommand, "NAME", &stats.name, "Endpoint name")->required();
    AddJson(statsCommand, &stats.json, "Print them as one JSON object (a line each with --watch)");
    statsCommand->add_flag("--watch", stats.watch,
                           "Print every --interval what changed, per second, until interrupted");
    AddNumber(statsCommand, "--interval", &stats.intervalMs, "Milliseconds between two looks of --watch", kLongestWait);

    TopOptions top;
    CLI::App* topCommand =
        app.add_subcommand("top", "One line of totals for every endpoint that runs in this user's namespace");
    AddJson(topCommand, &top.json);

    // After the commands, which would inherit it otherwise.
    app.footer(
        "Run 'vekipc COMMAND --help' for a command's arguments.\n"
        "Exit status: 0 done; 1 the command failed (target not running, no response, name in use);\n"
        "2 bad command line; 128+N ended by signal N while sending or waiting for a response.\n");

    CLI::App* payloadCommands[] = {sendCommand, requestCommand};
    for (CLI::App* command : {aliveCommand, listCommand, listenCommand, echoCommand, sendCommand, requestCommand,
                              pingCommand, statsCommand, topCommand}) {
        command->group("Commands");
        // Reported by RejectExtras, in words of our own.
        command->allow_extras();
    }
    try {
        // This writes the bound structures. Both CLI11's errors and those of RejectExtras end in
        // the catch below.
        app.parse(argc, argv);
        for (CLI::App* command : {aliveCommand, listCommand, listenCommand, echoCommand, sendCommand, requestCommand,
                                  pingCommand, statsCommand, topCommand})
            if (command->parsed()) RejectExtras(*command);
    } catch (const CLI::ParseError& error) {
        // CLI11 also reports --help and --version by throwing, with exit code 0. app.exit prints
        // the text in either case; its various error codes are all reduced to kStatusUsage.
        return app.exit(error) == 0 ? kStatusOk : kStatusUsage;
    }
    for (CLI::App* command : payloadCommands) {
        if (!command->parsed()) continue;
        SendOptions& options = command == sendCommand ? send : request;
        // Records whether DATA stood on the command line at all, which payload.data alone cannot
        // tell when it is empty.
        options.payload.given = command->count("DATA") > 0;
        return RunSend(options);
    }
    if (aliveCommand->parsed()) return RunAlive(alive);
    if (listCommand->parsed()) return RunList(list);
    if (listenCommand->parsed()) return RunServe(listen);
    if (echoCommand->parsed()) return RunServe(echo);
    if (statsCommand->parsed()) return RunStats(stats);
    if (topCommand->parsed()) return RunTop(top);
    // Only ping is left: exactly one command was parsed, and the other eight have returned above.
    return RunPing(ping);
}

}  // namespace

}  // namespace vekipc::cli

int main(int argc, char** argv) {
    using namespace vekipc::cli;
    // Comes before any other thread can start: on Linux, threads inherit the signal mask that this
    // call blocks.
    WatchInterrupts();
    UseBinaryStdio();
    // Stays in force for exceptions other than Failure, which bring no status of their own.
    int status = kStatusFailed;
    try {
        status = Run(argc, argv);
    } catch (const Failure& failure) {
        // The parser is gone by now, so the command's name is looked up in argv again; it is empty
        // when there was none.
        ReportError(CommandOf(argc, argv), failure.what());
        status = failure.status;
    } catch (const std::exception& error) {
        ReportError(CommandOf(argc, argv), error.what());
    }
    // Reached after success and after the exceptions caught above. On Linux it joins the watcher
    // thread, since destroying a joinable std::thread ends the process with std::terminate; on
    // Windows it releases a close handler that waits for main.
    StopWatchingInterrupts();
    return status;
}
