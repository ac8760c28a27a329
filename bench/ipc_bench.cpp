// vekIPC beside the IPC a user would pick instead, two processes at a time. Every figure comes
// from a fresh measuring process; the cases run interleaved, run after run, so that all of them
// see the same machine, and the table gives the median of the runs with their min and max and
// the ratio of vekIPC to each other row.
//
//   ipc_bench [--runs N] [--quick] [--only TEXT] [--variant NAME=LIBDIR]... [--out DIR]
//             [--label TEXT] [--note TEXT] [--micro CSV]
//
// --variant measures the vekIPC rows once more with the libvekIPC.so found in LIBDIR (for
// instance an older build), side by side with the current one. --out writes DIR/latest.md, the
// chart's data and its gnuplot script. --note adds a line about the conditions of the run.
// --micro adds Google Benchmark's CSV of kernel_bench.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace {

// Decides which way a target is judged in MakeReport: kLower accepts a figure at or below the
// bound, kHigher one at or above it. A target on CPU ignores it.
enum class Better { kLower, kHigher };

// A heading of the report. Cases join a group by the text of id, so a Case whose group matches no
// id here would run but appear nowhere in the report.
struct Group {
    const char* id;
    const char* title;
    const char* unit;
    Better better;
    const char* remark;  // how to read the group, under its heading; null for none
    // Targets: vekIPC's median (or its CPU per operation) against the row named, as a ratio; a
    // target without a row bounds vekIPC's median itself.
    struct Target {
        // Compared with the whole row label, so it must repeat the text of a Case's row exactly.
        // If that row was filtered out or not built, the target prints no line.
        const char* row;
        // With a row named, the bound on vekIPC's figure divided by that row's. Without one, a
        // bound in the group's own unit, such as 0.005 % of one CPU for the idle endpoint.
        double ratio;
        bool cpu = false;
    };
    std::vector<Target> targets;
};

// One line of a table before variants are applied: which registered routine to run and with which
// arguments. Row keeps pointers to these, so the vector that holds them must stay as it is once
// rows exist.
struct Case {
    const char* group;
    const char* row;
    // The name given to BENCH_MEASURE. It is looked up at run time, so a routine that is not in
    // this build drops its rows instead of breaking the link.
    const char* measure;
    std::vector<std::string> args;
    // True for rows that each --variant repeats. Such a row text must start with the six
    // characters of the library's name, because main cuts them off to put the variant's name in.
    bool vekipc;
};

// Shared by the targets in Groups() and the rows in Cases(), which are matched by text. Spelling
// either one out by hand could silently lose a target.
constexpr const char* kSocket = "Unix stream socket";
constexpr const char* kNamedPipe = "Windows named pipe";

// Where the scheduler places the two processes of a round trip moves its time by half (two CPUs
// that share a cache or not, on this machine 1.5 against 2.2 us) and stays for the process's
// life, so separate processes, one per way of waiting, land apart and their rows above differ
// by their placement. Here one echo process switches between the two ways.
constexpr const char* kWaitAnyRemark =
    "One echo process waits one way, then the other, window after window (8 of each, in the order ABBA BAAB, each "
    "after 200 trips of warm-up; channels 2 to 64 are open only while it waits on all of them), so that both ways "
    "are timed on the same CPUs; each run gives the ratio of the medians of its windows.";

// Built on the first call and kept for the life of the process. The order here is the order of the
// headings in the report and of the plots in the chart.
const std::vector<Group>& Groups() {
    static const std::vector<Group> groups = {
        {"rt64",
         "Round trip, 64 B request and response",
         "us",
         Better::kLower,
         nullptr,
         {{kSocket, 0.25}, {kSocket, 0.4, true}, {kNamedPipe, 1.0}}},
        {"rt64@2",
         "Round trip, 64 B, both processes pinned to 2 CPUs",
         "us",
         Better::kLower,
         nullptr,
         {{kSocket, 1.0}}},
        {"rt64@1", "Round trip, 64 B, both processes pinned to 1 CPU", "us", Better::kLower, nullptr, {{kSocket, 1.0}}},
        {"rt64any",
         "Round trip against a server in ChannelWaitForAny over 64 channels ÷ in ChannelWaitForEvent on one",
         "×",
         Better::kLower,
         kWaitAnyRemark,
         {{nullptr, 1.2}}},
        {"rt64any@2",
         "The same ratio, both processes pinned to 2 CPUs",
         "×",
         Better::kLower,
         kWaitAnyRemark,
         {{nullptr, 1.2}}},
        {"ow64",
         "One way, 64 B messages",
         "M msg/s",
         Better::kHigher,
         nullptr,
         {{kSocket, 2.0}, {"Boost message_queue", 1.0}}},
        {"ow4k", "One way, 4 KB messages", "M msg/s", Better::kHigher, nullptr, {{kSocket, 1.5}}},
        {"ow64k", "One way, 64 KB messages", "M msg/s", Better::kHigher, nullptr, {}},
        {"fan8", "Fan-in, 8 sender processes to one receiver, 64 B", "M msg/s", Better::kHigher, nullptr, {}},
        {"peers",
         "One way, 64 B, into a crowded peer table",
         "M msg/s",
         Better::kHigher,
         "The receiving endpoint's peer table holds the entries of departed senders, made by pushing one packet "
         "of each into its ring first; it answers every 1,000th message, as a server would, so that its send pass "
         "runs during the flow. Ratios against the first row; a flow that did not arrive within 10 s counts as 0 "
         "(stalled).",
         {}},
        {"stopped",
         "One way, 64 B, while another writer is stopped in a target's mutex",
         "M msg/s",
         Better::kHigher,
         "This process sends to T and floods U; in the second row a third process has taken T's queue mutex and "
         "stopped itself (SIGSTOP). Ratios against the first row; a flow to U that did not arrive within 5 s counts "
         "as 0 (stalled), and the stopped process is then killed so that everything still arrives.",
         {}},
        {"idle",
         "Idle endpoint, 4 channels, 2 host threads waiting, 30 s (3 s with --quick)",
         "% of one CPU",
         Better::kLower,
         "The endpoint's CPU from 0.3 s after a burst of 2,000 round trips to the end of the stretch, all its threads "
         "counted. An endpoint with nothing to do makes no kernel call; what it costs is one-off: the sweep and the "
         "removal of orphaned objects a second after it met its peer (about 0.2 ms), and one removal more a few "
         "seconds later, after the closes of the start-up.",
         {{nullptr, 0.005}}},
    };
    return groups;
}

// Takes first by value so that a caller can move a temporary in. The special options of a case end
// up before the common ones.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Order matters within a group: the first vekIPC case that gets a row is the one whose median all
// the group's ratios and targets use. Put a new vekIPC case after the existing first one unless it
// is meant to take over that part.
std::vector<Case> Cases(bool quick) {
    // A quick run does a tenth of the work but at least one operation: 20000 becomes 2000, and
    // 8000 becomes 800.
    auto n = [quick](long full) { return std::to_string(quick ? std::max(1L, full / 10) : full); };
    std::vector<Case> cases;
    // The round trips on every CPU the machine gives, then pinned as taskset would pin them.
    struct Pinning {
        const char* group;
        const char* cpus;
    };
    // A count of "0" leaves the processes unpinned, since RunMeasure pins only for a number above
    // zero.
    for (const Pinning& pinning : {Pinning{"rt64", "0"}, Pinning{"rt64@2", "2"}, Pinning{"rt64@1", "1"}}) {
        std::vector<std::string> common{"--size", "64", "--count", n(20000), "--cpus", pinning.cpus};
        // Holds common by reference, so it may be used only within this turn of the loop. common
        // itself is copied into each case and must not be moved from.
        auto with = [&common](std::vector<std::string> more) { return Joined(std::move(more), common); };
        // Comes first in its group, which makes it the base of the ratios there.
        cases.push_back({pinning.group, "vekIPC ChannelSendRequestSync", "vekipc_round_trip", common, true});
        // The same client against servers that wait in other ways.
        cases.push_back({pinning.group, "vekIPC, server in ChannelWaitForAny over 64 channels", "vekipc_round_trip",
                         with({"--server", "any64"}), true});
        cases.push_back({pinning.group, "vekIPC, server in its own loop on the wait handle", "vekipc_round_trip",
                         with({"--server", "loop"}), true});
        // There is no group for this ratio on one CPU, so that pinning is left out. The ids carry
        // the same "@2" suffix as the plain round trips.
        if (std::strcmp(pinning.cpus, "1") != 0)
            cases.push_back({std::strcmp(pinning.cpus, "0") == 0 ? "rt64any" : "rt64any@2",
                             "vekIPC, one echo switching between the two",
                             "vekipc_wait_any_ratio",
                             {"--count", n(20000), "--cpus", pinning.cpus},
                             true});
#ifndef _WIN32
        cases.push_back(
            {pinning.group, "vekipc ping --interval 0 against vekipc echo", "vekipc_tool_ping", common, true});
#endif
        cases.push_back({pinning.group, kSocket, "stream_round_trip", with({"--kind", "stream"}), false});
        cases.push_back(
            {pinning.group, "Unix seqpacket socket", "stream_round_trip", with({"--kind", "seqpacket"}), false});
        cases.push_back({pinning.group, "pipe pair", "stream_round_trip", with({"--kind", "pipe"}), false});
        cases.push_back({pinning.group, "ZeroMQ REQ/REP ipc://", "zmq_round_trip", common, false});
        cases.push_back({pinning.group, "Boost message_queue", "boost_round_trip", common, false});
        cases.push_back({pinning.group, kNamedPipe, "named_pipe_round_trip", common, false});
    }
    cases.push_back({"fan8",
                     "vekIPC ChannelSend",
                     "vekipc_fan_in",
                     {"--size", "64", "--senders", "8", "--count", n(800000)},
                     true});
    // The two lengths are the ones the group's title promises; change them together.
    cases.push_back({"idle", "vekIPC endpoint", "vekipc_idle", {"--idle-ms", quick ? "3000" : "30000"}, true});
    struct Size {
        const char* group;
        const char* bytes;
        long count;
    };
    // The count falls as the size grows, to keep the longer cases in bounds: 400000 messages of 64
    // bytes are about 26 MB, 100000 of 4096 about 410 MB, and 8000 of 65536 about 524 MB.
    for (const Size& size : {Size{"ow64", "64", 400000}, Size{"ow4k", "4096", 100000}, Size{"ow64k", "65536", 8000}}) {
        std::vector<std::string> common{"--size", size.bytes, "--count", n(size.count)};
        auto with = [&common](std::vector<std::string> more) { return Joined(std::move(more), common); };
        cases.push_back({size.group, "vekIPC ChannelSend", "vekipc_one_way", common, true});
        cases.push_back({size.group, kSocket, "stream_one_way", with({"--kind", "stream"}), false});
        cases.push_back({size.group, "pipe", "stream_one_way", with({"--kind", "pipe"}), false});
        cases.push_back({size.group, "ZeroMQ PUSH/PULL ipc://", "zmq_one_way", common, false});
        cases.push_back({size.group, "Boost message_queue", "boost_one_way", common, false});
        cases.push_back({size.group, kNamedPipe, "named_pipe_one_way", common, false});
    }
    struct Crowd {
        const char* entries;
        const char* row;
    };
    // The single entry comes first so that the larger tables are compared with it, as the group's
    // remark says.
    for (const Crowd& crowd : {Crowd{"1", "vekIPC, 1 table entry"}, Crowd{"1000", "vekIPC, 1,000 table entries"},
                               Crowd{"50000", "vekIPC, 50,000 table entries"}})
        cases.push_back(
            {"peers", crowd.row, "vekipc_crowded_one_way", {"--entries", crowd.entries, "--count", n(100000)}, true});
    // The undisturbed flow must stay ahead of the one with a stopped writer, because it is the
    // base of that comparison.
    cases.push_back({"stopped",
                     "vekIPC to U, nobody stopped",
                     "vekipc_stopped_writer",
                     {"--stop", "0", "--count", n(100000)},
                     true});
    cases.push_back({"stopped",
                     "vekIPC to U, a writer to T stopped in its mutex",
                     "vekipc_stopped_writer",
                     {"--stop", "1", "--count", n(100000)},
                     true});
    return cases;
}

// A vekIPC library to measure. The first variant in main has both fields empty and stands for the
// current build; MakeReport recognises it by its empty name.
struct Variant {
    std::string name;  // empty: the library this binary was built with
    std::string libraryDirectory;
};

// Collects the runs of one case with one variant. It points into the vectors of cases and variants
// in main, so neither may grow or be moved from while rows are in use.
struct Row {
    const Case* source;
    std::string label;
    const Variant* variant;
    // Figures of the runs that passed, in the order they ran. NaN is kept out by main, because
    // Median sorts these and NaN has no place in an ordering.
    std::vector<double> values;
    std::vector<double> cpu;  // CPU microseconds per operation, of the runs that measured it
    std::vector<std::string> failures;
    std::vector<std::string> remarks;  // runs that finished but stalled on the way
};

// Sorts its own copy, so the caller's order of runs survives. For 3, 1, 2 it gives 2; for 1, 2, 3,
// 10 it gives the mean of the middle two, 2.5. With no values it gives NaN, which Format prints as
// a dash.
double Median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The dynamic loader reads this variable when a process starts, so it affects children started
// afterwards and not this process. An empty directory removes the variable, so that the default
// variant is not led to another library.
void SetLibraryDirectory(const std::string& directory) {
#ifndef _WIN32
    if (directory.empty()) {
        unsetenv("LD_LIBRARY_PATH");
    } else {
        setenv("LD_LIBRARY_PATH", directory.c_str(), 1);
    }
#else
    (void)directory;
#endif
}

// Runs one measuring process; false (with a reason) when it failed or found a loss.
bool RunOnce(const Case& item, const Variant& variant, bench::Outcome* result, std::string* failure) {
    std::string out = bench::TempPath("vekipc-bench-outcome-");
    // A file left at this path by an earlier run must not be read as the result of a child that
    // wrote none.
    bench::RemoveFile(out);
    // The first four arguments must keep these positions: main recognises a measuring process by
    // them and hands everything after them to the routine.
    std::vector<std::string> args{"--measure", item.measure, "--out", out};
    args.insert(args.end(), item.args.begin(), item.args.end());
    // Set just around the start, since the child inherits the environment at that moment. The
    // reset follows even when the start failed, so the directory cannot leak into the next case.
    SetLibraryDirectory(variant.libraryDirectory);
    bench::Child child;
    bool started = child.Start(args);
    SetLibraryDirectory("");
    // Allows five minutes. A child that takes longer is killed and gives -1, the same code as one
    // that never started.
    int code = started ? child.Wait(300000) : -1;
    bench::Outcome outcome;
    bool read = bench::ReadOutcome(out, &outcome);
    bench::RemoveFile(out);
    *result = outcome;
    // All three are needed: a child may exit with 0 and still report that messages were lost, or
    // die after writing its file. *result is already filled here, so the caller sees the figure of
    // a failed run too. A typical reason reads "exit 5, not built".
    if (code != 0 || !read || !outcome.ok) {
        *failure = "exit " + std::to_string(code) + (read ? ", " + outcome.note : ", no result");
        return false;
    }
    return true;
}

// The one-minute load average, as text; empty where the system does not tell.
std::string LoadAverage() {
    // When the file cannot be opened the string stays empty, and MakeReport then leaves out the
    // line about the load.
    std::ifstream file("/proc/loadavg");
    std::string load;
    file >> load;
    return load;
}

std::string Machine() {
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the blank after it. The first processor's entry is enough, so
            // the loop ends there.
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    std::string text = cpu + ", " + std::to_string(bench::CpuCount()) + " CPUs";
#ifndef _WIN32
    utsname name{};
    if (uname(&name) == 0) text += std::string(", ") + name.sysname + " " + name.release;
    std::ifstream memory("/proc/meminfo");
    std::string key;
    long kib = 0;
    // The first line of /proc/meminfo is the total memory in KiB. Adding half a GiB before the
    // division rounds to the nearest: 16300000 KiB gives 16 GiB, where cutting off would give 15.
    if (memory >> key >> kib) text += ", " + std::to_string((kib + 512 * 1024) / (1024 * 1024)) + " GiB";
#else
    text += ", Windows (or Wine)";
#endif
    return text;
}

std::string Format(double value) {
    if (!std::isfinite(value)) return "—";
    char text[32];
    double magnitude = std::fabs(value);
    std::snprintf(text, sizeof text,
                  magnitude >= 100    ? "%.0f"
                  : magnitude >= 10   ? "%.1f"
                  : magnitude >= 1    ? "%.2f"
                  : magnitude >= 0.01 ? "%.3f"
                                      : "%.4f",
                  value);
    return text;
}

// Reads Google Benchmark's CSV: name and real time per iteration, with its unit.
std::vector<std::vector<std::string>> ReadMicro(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream csv(path);
    // Lines before the column names are skipped, since a captured CSV may open with other text. A
    // file that cannot be opened gives no rows.
    bool header = false;
    for (std::string line; std::getline(csv, line);) {
        if (!header) {
            header = line.rfind("name,", 0) == 0;
            continue;
        }
        std::vector<std::string> fields;
        std::string field;
        bool quoted = false;
        for (char c : line) {
            // A quote only switches the state and is itself dropped, so a comma inside a quoted
            // benchmark name does not split the field.
            if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        fields.push_back(field);
        // MakeReport reads up to the fifth field without checking, so shorter lines must be
        // dropped here.
        if (fields.size() >= 5) rows.push_back(fields);
    }
    return rows;
}

// Text for a single-quoted gnuplot string, where a quote is written twice.
std::string GnuplotQuoted(const std::string& text) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted;
}

// The three texts belong together: the script refers to the blocks of data by number, so they must
// come from the same call.
struct Report {
    std::string markdown;
    std::string data;    // gnuplot blocks, one per group
    std::string script;  // gnuplot script
};

// Works in one pass over the groups, writing the table, the data block and the plot command of
// each side by side. Called once all runs are over, because it also reads the load average for the
// end of the run.
Report MakeReport(const std::vector<Row>& rows, int runs, const std::string& label, const std::string& note,
                  const std::string& micro, const std::string& loadBefore) {
    std::ostringstream md;
    std::ostringstream data;
    std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    md << "# vekIPC benchmark\n\n";
    md << "- Measured " << date << (label.empty() ? "" : ", build " + label) << "\n";
    md << "- Machine: " << Machine() << "\n";
    std::string loadAfter = LoadAverage();
    if (!loadBefore.empty() && !loadAfter.empty())
        md << "- Load average (one minute) " << loadBefore << " when the run began, " << loadAfter
           << " when it ended\n";
    md << "- Each figure is the median of " << runs
       << " runs (min and max beside it); all cases ran interleaved in one invocation of `make bench`.\n";
    md << "- The ratio column is vekIPC's median divided by the row's median (lower is better for times, higher for "
          "rates).\n";
    md << "- CPU per operation: user and system time of every process of the case (both sides) over the timed stretch, "
          "divided by the round trips or messages; `taskset`-like rows pin both processes to the first CPUs this one "
          "may use.\n";
    if (!note.empty()) md << "- " << note << "\n";
    md << "\n";
    // Number of the next data block. gnuplot finds a block by its position, so this must advance
    // just once for each group written to data, and a group without rows must touch neither.
    int blocks = 0;
    // Gathered apart from the script, whose header needs the final number of plots first.
    std::ostringstream plots;
    for (const Group& group : Groups()) {
        std::vector<const Row*> members;
        for (const Row& row : rows)
            if (std::strcmp(row.source->group, group.id) == 0) members.push_back(&row);
        if (members.empty()) continue;
        // The base of the ratios: the first vekIPC row of the group that uses the current library.
        // With --only this can be a later row than usual, and it is null when none was selected;
        // its medians are then NaN.
        const Row* ours = nullptr;
        for (const Row* row : members)
            if (ours == nullptr && row->source->vekipc && row->variant->name.empty()) ours = row;
        double ourMedian = ours != nullptr ? Median(ours->values) : NAN;
        double ourCpu = ours != nullptr ? Median(ours->cpu) : NAN;
        // One row with CPU figures is enough to give the whole table the two extra columns; rows
        // without them show a dash there.
        bool withCpu = false;
        for (const Row* row : members) withCpu = withCpu || !row->cpu.empty();
        md << "## " << group.title << " (" << group.unit << ", "
           << (group.better == Better::kLower ? "lower" : "higher") << " is better)\n\n";
        if (group.remark != nullptr) md << group.remark << "\n\n";
        md << "| | median | min | max | vekIPC ÷ this |"
           << (withCpu ? " CPU per operation (us) | vekIPC's CPU ÷ this |" : "") << "\n|---|---:|---:|---:|---:|"
           << (withCpu ? "---:|---:|" : "") << "\n";
        data << "# " << group.title << "\n";
        // Empty for the base row itself and where either side has no figure. A row whose median is
        // 0, as for a stalled flow, makes the quotient infinite and shows a dash. With 3 for
        // vekIPC and 2.4 for the row it gives "1.25×".
        auto ratio = [](const Row* row, const Row* base, double mine, double theirs) {
            double share = mine / theirs;
            if (row == base || std::isnan(share)) return std::string();
            return std::isfinite(share) ? Format(share) + "×" : std::string("—");
        };
        for (const Row* row : members) {
            double median = Median(row->values);
            // min_element returns the end of an empty vector, which must not be dereferenced; a
            // row whose runs all failed is such a case.
            double low = row->values.empty() ? NAN : *std::min_element(row->values.begin(), row->values.end());
            double high = row->values.empty() ? NAN : *std::max_element(row->values.begin(), row->values.end());
            md << "| " << row->label << " | " << Format(median) << " | " << Format(low) << " | " << Format(high)
               << " | " << ratio(row, ours, ourMedian, median) << " |";
            if (withCpu)
                md << " " << Format(Median(row->cpu)) << " | " << ratio(row, ours, ourCpu, Median(row->cpu)) << " |";
            md << "\n";
            // A row without a median is left out of the chart but keeps its line in the table. The
            // label is quoted because it contains blanks, which separate columns for gnuplot.
            if (!std::isnan(median)) data << "\"" << row->label << "\" " << median << " " << low << " " << high << "\n";
        }
        for (const Row* row : members) {
            for (const std::string& failure : row->failures)
                md << "\n- " << row->label << ": a run failed (" << failure << ")";
            // Gives the number of such runs but only the first one's text, where failures are
            // listed one by one.
            if (!row->remarks.empty())
                md << "\n- " << row->label << ": " << row->remarks.size() << " of " << runs << " runs "
                   << row->remarks.front();
        }
        md << "\n";
        for (const Group::Target& target : group.targets) {
            const char* sign = group.better == Better::kLower ? "≤ " : "≥ ";
            auto verdict = [&](double figure, double bound) {
                bool met = group.better == Better::kLower ? figure <= bound : figure >= bound;
                return std::string(met ? "met" : "not met");
            };
            // No row to compare with, so the median itself is judged. Without this check for NaN,
            // a case that did not run would read as a missed target, since every comparison with
            // NaN is false.
            if (target.row == nullptr) {
                md << "- Target: vekIPC " << sign << Format(target.ratio) << " " << group.unit << ": "
                   << Format(ourMedian) << " — "
                   << (std::isnan(ourMedian) ? "not measured" : verdict(ourMedian, target.ratio)) << "\n";
                continue;
            }
            for (const Row* row : members) {
                // Labels of variants differ from the plain row text, so a target is judged against
                // the row it names and no other.
                if (row->label != target.row) continue;
                if (target.cpu) {
                    // Less CPU is better, whatever the figure.
                    double share = ourCpu / Median(row->cpu);
                    md << "- Target: vekIPC's CPU per operation ≤ " << Format(target.ratio) << "× " << target.row
                       << "'s: " << Format(share) << "× — " << (share <= target.ratio ? "met" : "not met") << "\n";
                    continue;
                }
                // For the round trip, 1.5 us against 8 us on the socket is 0.1875, within the
                // bound of 0.25. For a rate the same quotient must reach the bound instead: 3
                // against 1.2 M msg/s is 2.5, enough for 2.
                double share = ourMedian / Median(row->values);
                md << "- Target: vekIPC " << sign << Format(target.ratio) << "× " << target.row << ": " << Format(share)
                   << "× — " << verdict(share, target.ratio) << "\n";
            }
        }
        md << "\n";
        // Two blank lines end a block for gnuplot's index.
        data << "\n\n";
        // Columns are label, median, min and max, and $0 is the row's number within the block. The
        // first plot draws a bar from 0 to the median, 0.6 high around that number; the second, on
        // the same file, puts the point at the median with a line from min to max, and the labels
        // on the axis.
        plots << "set title '" << GnuplotQuoted(group.title) << "'\nset xlabel '" << group.unit << "'\n"
              << "plot 'latest.dat' index " << blocks
              << " using ($2/2):0:(0):2:($0-0.3):($0+0.3) with boxxyerror fs solid 0.35 lc rgb '#1f5fa8' notitle, "
              << "'' index " << blocks
              << " using 2:0:3:4:yticlabels(1) with xerrorbars pointtype 7 pointsize 1 lc rgb '#0b2e59' notitle\n";
        ++blocks;
    }
    if (!micro.empty()) {
        md << "## Per-packet costs on the data path (kernel_bench, Google Benchmark, median of its repetitions)\n\n";
        md << "| | time per operation |\n|---|---:|\n";
        for (const auto& fields : ReadMicro(micro)) {
            const std::string& name = fields[0];
            // With repetitions the CSV also has a line for each one and for other aggregates; only
            // the medians are shown, with the suffix cut from the name.
            if (name.find("_median") == std::string::npos) continue;
            md << "| " << name.substr(0, name.find("_median")) << " | "
               << Format(std::strtod(fields[3].c_str(), nullptr)) << " " << fields[4] << " |\n";
        }
        md << "\n";
    }
    std::ostringstream script;
    int columns = 2;
    // Rounds up, so an odd plot gets a line of its own: 5 plots in 2 columns need 3 lines, which
    // makes the picture 990 pixels high.
    int rowsOfPlots = (blocks + columns - 1) / columns;
    // noenhanced stops gnuplot from reading the underscore in a label such as "Boost
    // message_queue" as a subscript. The file names carry no directory, so the script has to be
    // run from the one that holds latest.dat.
    script << "set terminal pngcairo noenhanced size 1400," << 330 * rowsOfPlots << " font 'sans,10'\n"
           << "set output 'latest.png'\n"
           << "set multiplot layout " << rowsOfPlots << "," << columns << " title 'vekIPC beside the alternatives: "
           << "median of " << runs << " runs, bars from min to max'\n"
           << "set xrange [0:*]\nset offsets 0,0,0.5,0.5\nset ytics nomirror\nset grid xtics\nunset key\n"
           << plots.str() << "unset multiplot\n";
    return {md.str(), data.str(), script.str()};
}

// The child's side of RunOnce. Exit code 5 means the routine is not in this build, 6 that the
// result could not be written. A measurement that went wrong still exits with 0 and is told by ok
// in the file.
int RunMeasure(const std::string& name, const std::string& out, const std::vector<std::string>& args) {
    bench::Measure measure = bench::FindMeasure(name);
    bench::Outcome outcome;
    if (measure == nullptr) {
        outcome.note = "not built";
        bench::WriteOutcome(out, outcome);
        return 5;
    }
    // Pinning comes before the routine runs, because peers inherit the limit only when started
    // after it. If it fails nothing is measured, and the outcome keeps its default of not ok.
    long cpus = bench::ArgNumber(args, "--cpus", 0);
    if (cpus > 0 && !bench::PinToCpus(static_cast<int>(cpus))) {
        outcome.note = "could not pin to " + std::to_string(cpus) + " CPUs";
    } else {
        outcome = measure(args);
    }
    return bench::WriteOutcome(out, outcome) ? 0 : 6;
}

}  // namespace

// This binary plays three parts, told apart by the first arguments: a peer, a measuring process,
// or the driver that starts the measuring processes and reports. The first two are settled before
// the options are parsed, so their arguments never meet the check for unknown ones.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--peer") {
        bench::PeerRole role = bench::FindRole(args[1]);
        return role != nullptr ? role(std::vector<std::string>(args.begin() + 2, args.end())) : 5;
    }
    if (args.size() >= 4 && args[0] == "--measure" && args[2] == "--out")
        return RunMeasure(args[1], args[3], std::vector<std::string>(args.begin() + 4, args.end()));

    bool quick = false;
    int runs = 7;
    std::string only, outDirectory, label, note, micro;
    // Starts with the current library, so its row comes before those of the other variants of the
    // same case.
    std::vector<Variant> variants{{"", ""}};
    for (size_t i = 0; i < args.size(); ++i) {
        // Takes the next argument and moves i past it, so the loop does not read it as an option.
        // At the end of the line it gives an empty string.
        auto value = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        if (args[i] == "--quick") {
            quick = true;
        } else if (args[i] == "--runs") {
            // atoi gives 0 for a missing or non-numeric value, which then counts as one run.
            runs = std::max(1, std::atoi(value().c_str()));
        } else if (args[i] == "--only") {
            only = value();
        } else if (args[i] == "--out") {
            outDirectory = value();
        } else if (args[i] == "--label") {
            label = value();
        } else if (args[i] == "--note") {
            note = value();
        } else if (args[i] == "--micro") {
            micro = value();
        } else if (args[i] == "--variant") {
            std::string variant = value();
            // Splits at the first equals sign, so the directory may contain others.
            size_t equals = variant.find('=');
            if (equals == std::string::npos) {
                std::fprintf(stderr, "--variant wants NAME=LIBDIR\n");
                return 2;
            }
            variants.push_back({variant.substr(0, equals), variant.substr(equals + 1)});
        } else {
            std::fprintf(stderr, "unknown argument %s\n", args[i].c_str());
            return 2;
        }
    }
    // Done after the loop so that the order of --quick and --runs does not matter.
    if (quick && runs == 7) runs = 3;

    std::string loadBefore = LoadAverage();
    // Must not change from here on, nor may variants: the rows built below point into both.
    std::vector<Case> cases = Cases(quick);
    std::vector<Row> rows;
    for (const Case& item : cases) {
        // Matches any part of the group's id or the row's text, with case respected. "rt64"
        // therefore selects the pinned groups and the waiting ratios too, while "rt64@2" selects
        // one group.
        if (!only.empty() && std::string(item.group).find(only) == std::string::npos &&
            std::string(item.row).find(only) == std::string::npos)
            continue;
        if (bench::FindMeasure(item.measure) == nullptr) continue;  // library not built here
        for (const Variant& variant : variants) {
            // The other libraries matter only to vekIPC's rows; a socket would just be measured
            // again.
            if (!variant.name.empty() && !item.vekipc) continue;
            std::string rowLabel = item.row;
            // Replaces the first six characters: "vekIPC ChannelSend" with the variant "old"
            // becomes "vekIPC (old) ChannelSend".
            if (!variant.name.empty()) rowLabel = "vekIPC (" + variant.name + ")" + rowLabel.substr(6);
            rows.push_back({&item, rowLabel, &variant, {}, {}, {}, {}});
        }
    }
    // A row's runs never follow one another: every case runs once per round.
    for (int run = 0; run < runs; ++run) {
        for (Row& row : rows) {
            bench::Outcome outcome;
            std::string failure;
            if (RunOnce(*row.source, *row.variant, &outcome, &failure)) {
                // A run that could not see its figure leaves only its remark.
                if (!std::isnan(outcome.value)) row.values.push_back(outcome.value);
                // A negative figure means the case did not measure CPU time, and would pull the
                // median down.
                if (outcome.cpuUs >= 0) row.cpu.push_back(outcome.cpuUs);
                // A stalled run that has a figure counts twice, as a value in the median and as a
                // remark under the table, so that a 0 in the results is explained.
                if (std::isnan(outcome.value) || outcome.note.rfind("stalled", 0) == 0)
                    row.remarks.push_back(outcome.note);
            } else {
                row.failures.push_back(failure);
            }
            // Progress goes to stderr so that stdout carries nothing but the finished report and
            // can be redirected to a file.
            std::fprintf(stderr, "run %d/%d  %-7s %-48s %s  cpu %s\n", run + 1, runs, row.source->group,
                         row.label.c_str(),
                         failure.empty() ? Format(outcome.value).c_str() : ("FAILED: " + failure).c_str(),
                         Format(outcome.cpuUs).c_str());
        }
    }
    Report report = MakeReport(rows, runs, label, note, micro, loadBefore);
    std::fputs(report.markdown.c_str(), stdout);
    // The directory has to exist already, since opening a file for writing does not create it. The
    // three names are fixed because the script refers to latest.dat.
    if (!outDirectory.empty()) {
        std::ofstream(outDirectory + "/latest.md") << report.markdown;
        std::ofstream(outDirectory + "/latest.dat") << report.data;
        std::ofstream(outDirectory + "/latest.gp") << report.script;
    }
    // One failed run is enough for exit code 1, even if the row still got a median from the
    // others. Missed targets and stalled runs do not change the code; they show in the report
    // alone.
    bool failed = false;
    for (const Row& row : rows) failed = failed || !row.failures.empty();
    return failed ? 1 : 0;
}
