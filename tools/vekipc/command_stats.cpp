// stats and top: the counters that endpoints publish in their segment NAME + "_COUNTERS", read
// through the library's shared-memory functions without joining as a peer. Another process wrote
// those bytes: they are copied once and checked before anything is made of them.
#include <algorithm>
#include <chrono>
#include <thread>

#include "commands.h"
#include "endpoint.h"
#include "platform.h"
#include "text.h"

namespace vekipc::cli {

namespace {

// The counters of endpoint name now; false, and why in *problem, when there are none to read.
bool ReadEndpointCounters(const std::string& name, Counters* counters, std::string* problem) {
    ShareMemory* memory = ShareMemoryOpen((name + "_COUNTERS").c_str());
    // Asked after the open: a running endpoint made the segment it holds at its full size, or
    // took it over only at that size, so its size word can be trusted that far.
    bool running = IPCCheckActive(name.c_str());
    if (!running) {
        if (memory != nullptr) ShareMemoryDestroy(memory);
        *problem = "endpoint '" + name + "' is not running";
        return false;
    }
    if (memory == nullptr) {
        *problem = "endpoint '" + name + "' publishes no counters (a library without them, or none could be made)";
        return false;
    }
    std::string copy;
    if (ShareMemoryGetSize(memory) >= kCountersDataBytes) {
        const char* data = static_cast<const char*>(ShareMemoryGetData(memory));
        if (data != nullptr) copy.assign(data, kCountersDataBytes);
    }
    ShareMemoryDestroy(memory);
    if (ReadCounters(copy, counters, problem)) return true;
    *problem = "endpoint '" + name + "': " + *problem;
    return false;
}

Counters RequireCounters(const std::string& name) {
    Counters counters;
    std::string problem;
    if (!ReadEndpointCounters(name, &counters, &problem)) throw Failure(problem);
    return counters;
}

void PrintCounters(const StatsOptions& options, const Counters& counters, const Counters* earlier, double seconds) {
    if (options.json) {
        PrintLine(JsonLine(CountersJson(options.name, counters, earlier, seconds)));
        return;
    }
    for (const std::string& line : CountersLines(options.name, counters, earlier, seconds)) PrintLine(line);
}

// Sleeps for ms unless an interrupt comes first; false then.
bool PauseUnlessInterrupted(uint32_t ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (InterruptSignal() != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return InterruptSignal() == 0;
}

uint64_t Total(const Counters& counters, size_t figure) {
    uint64_t total = 0;
    for (const auto& channel : counters.channels) total += channel[figure];
    return total;
}

}  // namespace

int RunStats(const StatsOptions& options) {
    Counters counters = RequireCounters(options.name);
    if (!options.watch) {
        PrintCounters(options, counters, nullptr, 1);
        return kStatusOk;
    }
    // Interrupts end the watch instead of the process.
    OnInterrupt quiet([] {});
    auto last = std::chrono::steady_clock::now();
    while (PauseUnlessInterrupted(options.intervalMs)) {
        Counters now;
        std::string problem;
        if (!ReadEndpointCounters(options.name, &now, &problem)) throw Failure(problem);
        auto at = std::chrono::steady_clock::now();
        double seconds = std::chrono::duration<double>(at - last).count();
        PrintCounters(options, now, &counters, seconds);
        if (!options.json) PrintLine("");
        counters = now;
        last = at;
    }
    return kStatusOk;
}

int RunTop(const TopOptions& options) {
    std::vector<std::string> names = LivenessObjectNames();
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (!options.json) {
        char heading[160];
        std::snprintf(heading, sizeof heading, "%-32s %12s %12s %14s %14s %6s %10s", "NAME", "PACKETS OUT",
                      "PACKETS IN", "BYTES OUT", "BYTES IN", "PEERS", "HELD");
        PrintLine(heading);
    }
    for (const std::string& name : names) {
        Counters counters;
        std::string problem;
        if (!ReadEndpointCounters(name, &counters, &problem)) continue;  // gone, or without counters
        uint64_t packetsOut = Total(counters, 0), bytesOut = Total(counters, 1);
        uint64_t packetsIn = Total(counters, 2), bytesIn = Total(counters, 3);
        uint64_t peers = counters.endpoint[13], held = counters.endpoint[6];
        if (options.json) {
            PrintLine(JsonLine({{"name", name},
                                {"packets_sent", packetsOut},
                                {"packets_received", packetsIn},
                                {"bytes_sent", bytesOut},
                                {"bytes_received", bytesIn},
                                {"peers_known", peers},
                                {"held_bytes", held}}));
            continue;
        }
        char line[200];
        std::snprintf(line, sizeof line, "%-32s %12llu %12llu %14llu %14llu %6llu %10llu", name.c_str(),
                      static_cast<unsigned long long>(packetsOut), static_cast<unsigned long long>(packetsIn),
                      static_cast<unsigned long long>(bytesOut), static_cast<unsigned long long>(bytesIn),
                      static_cast<unsigned long long>(peers), static_cast<unsigned long long>(held));
        PrintLine(line);
    }
    return kStatusOk;
}

}  // namespace vekipc::cli
