// The tool's commands. Each takes its options as the command line gave them, already checked
// for form (names, channel numbers), does its work and returns the exit status; what it cannot
// do it throws as a Failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vekipc::cli {

struct AliveOptions {
    std::vector<std::string> names;
    bool quiet = false;
    bool json = false;
};
int RunAlive(const AliveOptions& options);

struct ListOptions {
    bool json = false;
};
int RunList(const ListOptions& options);

// listen and echo: become an endpoint and serve channels until interrupted.
struct ServeOptions {
    std::string name;
    std::vector<int> channels;  // empty: all of them
    bool json = false;
    bool answer = false;             // echo: answer every request with its own payload
    uint32_t count = 0;              // listen: end after this many packets (0: never)
    uint32_t maxBytes = UINT32_MAX;  // bytes of each payload that are shown
};
int RunServe(const ServeOptions& options);

// Where a payload comes from: the DATA word, standard input ("-"), or nothing.
struct PayloadSource {
    bool given = false;
    std::string data;
    bool hex = false;
};
std::string ReadPayload(const PayloadSource& source);

struct SendOptions {
    std::string target;
    int channel = 0;
    PayloadSource payload;
    std::string name;  // empty: a name of the tool's own
    bool request = false;
    uint32_t timeoutMs = 5000;  // request: 0 waits without limit
    bool json = false;
};
int RunSend(const SendOptions& options);

struct PingOptions {
    std::string target;
    int channel = 1;
    uint32_t count = 10;  // 0: until interrupted
    uint32_t size = 64;
    uint32_t intervalMs = 1000;
    uint32_t timeoutMs = 1000;
    std::string name;
    bool json = false;
    bool quiet = false;  // the header and the summary only
};
int RunPing(const PingOptions& options);

// stats: the counters endpoint NAME publishes; with watch, every interval the change as rates.
struct StatsOptions {
    std::string name;
    bool json = false;
    bool watch = false;
    uint32_t intervalMs = 1000;
};
int RunStats(const StatsOptions& options);

// top: one line of totals for every running endpoint of the namespace (Linux).
struct TopOptions {
    bool json = false;
};
int RunTop(const TopOptions& options);

}  // namespace vekipc::cli
