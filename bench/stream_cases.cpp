// What a user would pick instead of vekIPC, with nothing but the system: Unix sockets (stream
// and seqpacket) and pipes, each between this process and a forked peer.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "harness.h"

namespace {

using bench::Outcome;

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

bool ReadAll(int fd, char* data, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Two descriptors each way: [parent reads, parent writes, child reads, child writes].
struct Link {
    int parentIn = -1, parentOut = -1, childIn = -1, childOut = -1;
    void CloseParent() { ClosePair(parentIn, parentOut); }
    void CloseChild() { ClosePair(childIn, childOut); }
    static void ClosePair(int& in, int& out) {
        if (out != in) close(out);
        close(in);
        in = out = -1;
    }
};

bool MakeLink(const std::string& kind, Link* link) {
    if (kind == "pipe") {
        int toChild[2], toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) return false;
        *link = {toParent[0], toChild[1], toChild[0], toParent[1]};
        return true;
    }
    int type = kind == "seqpacket" ? SOCK_SEQPACKET : SOCK_STREAM;
    int pair[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return false;
    *link = {pair[0], pair[0], pair[1], pair[1]};
    return true;
}

// Ends a forked peer; true when it exited with 0.
bool Reap(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Microseconds per round trip of size bytes over a socket pair or two pipes.
BENCH_MEASURE(stream_round_trip) {
    Outcome outcome;
    std::string kind = bench::Arg(args, "--kind", "stream");
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    Link link;
    if (!MakeLink(kind, &link)) return outcome;
    std::vector<char> buffer(size, 'd');
    pid_t child = fork();
    if (child == 0) {
        link.CloseParent();
        // Echo until the other side closes.
        while (ReadAll(link.childIn, buffer.data(), size))
            if (!WriteAll(link.childOut, buffer.data(), size)) break;
        _exit(0);
    }
    link.CloseChild();
    bench::CpuMeter cpu;
    cpu.WatchPid(child);
    outcome = bench::TimeRoundTrips(
        args,
        [&] { return WriteAll(link.parentOut, buffer.data(), size) && ReadAll(link.parentIn, buffer.data(), size); },
        cpu);
    link.CloseParent();
    outcome.ok = Reap(child) && outcome.ok;
    return outcome;
}

// Millions of messages per second, one write per message, the reader taking what is there.
BENCH_MEASURE(stream_one_way) {
    Outcome outcome;
    std::string kind = bench::Arg(args, "--kind", "stream");
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    long count = bench::ArgNumber(args, "--count", 200000);
    Link link;
    if (!MakeLink(kind, &link)) return outcome;
    pid_t child = fork();
    if (child == 0) {
        link.CloseParent();
        std::vector<char> chunk(256 * 1024);
        uint64_t expected = static_cast<uint64_t>(size) * static_cast<uint64_t>(count);
        uint64_t got = 0;
        while (got < expected) {
            ssize_t n = read(link.childIn, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) _exit(2);
            got += static_cast<uint64_t>(n);
        }
        char ack = 'D';
        _exit(WriteAll(link.childOut, &ack, 1) ? 0 : 3);
    }
    link.CloseChild();
    std::vector<char> message(size, 'd');
    bool ok = true;
    bench::CpuMeter cpu;
    cpu.WatchPid(child);
    cpu.Begin();
    double start = bench::Now();
    for (long i = 0; i < count && ok; ++i) ok = WriteAll(link.parentOut, message.data(), size);
    char ack = 0;
    ok = ok && ReadAll(link.parentIn, &ack, 1);
    double elapsed = bench::Now() - start;
    // An exited reader's clock can be read until it is reaped.
    outcome.cpuUs = cpu.PerOperationUs(static_cast<double>(count));
    link.CloseParent();
    outcome.ok = Reap(child) && ok && ack == 'D';
    outcome.value = static_cast<double>(count) / elapsed / 1e6;
    outcome.note = "all bytes arrived";
    return outcome;
}

}  // namespace
