// What a Windows programmer would pick instead of vekIPC: a named pipe in byte mode between this
// process and a peer started from this binary, as a ping-pong and as a one-way flow.
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using bench::Outcome;

constexpr uint32_t kPeerWaitMs = 20000;

std::string PipeName() { return "\\\\.\\pipe\\vekipc-bench-" + std::to_string(bench::ProcessId()); }

bool WriteAll(HANDLE pipe, const char* data, size_t size) {
    while (size > 0) {
        DWORD wrote = 0;
        if (!WriteFile(pipe, data, static_cast<DWORD>(size), &wrote, nullptr) || wrote == 0) return false;
        data += wrote;
        size -= wrote;
    }
    return true;
}

bool ReadAll(HANDLE pipe, char* data, size_t size) {
    while (size > 0) {
        DWORD got = 0;
        if (!ReadFile(pipe, data, static_cast<DWORD>(size), &got, nullptr) || got == 0) return false;
        data += got;
        size -= got;
    }
    return true;
}

// This process's end of the pipe, with the peer connected; false when the peer never came.
class PipeServer {
public:
    ~PipeServer() {
        if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    }
    bool Start(bench::Child& peer, const char* role, const std::vector<std::string>& args) {
        std::string name = PipeName();
        pipe_ = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 65536, 65536, 0, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) return false;
        std::vector<std::string> full{"--pipe", name};
        full.insert(full.end(), args.begin(), args.end());
        if (!bench::StartPeer(peer, role, full)) return false;
        return ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    }
    HANDLE Get() const { return pipe_; }

private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

HANDLE OpenClientEnd(const std::vector<std::string>& args) {
    std::string name = bench::Arg(args, "--pipe");
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Echoes until the other side closes.
BENCH_PEER(named_pipe_echo) {
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    HANDLE pipe = OpenClientEnd(args);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    std::vector<char> buffer(size);
    while (ReadAll(pipe, buffer.data(), size))
        if (!WriteAll(pipe, buffer.data(), size)) break;
    CloseHandle(pipe);
    return 0;
}

// Reads --count messages of --size bytes as they come, then answers one byte.
BENCH_PEER(named_pipe_sink) {
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    long count = bench::ArgNumber(args, "--count", 0);
    HANDLE pipe = OpenClientEnd(args);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    std::vector<char> chunk(256 * 1024);
    uint64_t expected = static_cast<uint64_t>(size) * static_cast<uint64_t>(count);
    uint64_t got = 0;
    while (got < expected) {
        DWORD n = 0;
        if (!ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) || n == 0) return 3;
        got += n;
    }
    char ack = 'D';
    bool sent = WriteAll(pipe, &ack, 1);
    // Stays until the other side closes, so that its CPU clock can still be read.
    DWORD n = 0;
    ReadFile(pipe, chunk.data(), 1, &n, nullptr);
    CloseHandle(pipe);
    return sent ? 0 : 4;
}

// Microseconds per round trip of --size bytes.
BENCH_MEASURE(named_pipe_round_trip) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    bench::Child peer;
    {
        PipeServer server;
        if (!server.Start(peer, "named_pipe_echo", {"--size", std::to_string(size)})) {
            outcome.note = "the echo did not connect";
            return outcome;
        }
        std::vector<char> buffer(size, 'd');
        bench::CpuMeter cpu;
        cpu.Watch(peer);
        outcome = bench::TimeRoundTrips(
            args,
            [&] { return WriteAll(server.Get(), buffer.data(), size) && ReadAll(server.Get(), buffer.data(), size); },
            cpu);
    }
    outcome.ok = peer.Wait(kPeerWaitMs) == 0 && outcome.ok;
    return outcome;
}

// Millions of messages per second, one WriteFile per message.
BENCH_MEASURE(named_pipe_one_way) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    long count = bench::ArgNumber(args, "--count", 200000);
    bench::Child peer;
    bool ok = false;
    {
        PipeServer server;
        if (!server.Start(peer, "named_pipe_sink",
                          {"--size", std::to_string(size), "--count", std::to_string(count)})) {
            outcome.note = "the sink did not connect";
            return outcome;
        }
        std::vector<char> message(size, 'd');
        bench::CpuMeter cpu;
        cpu.Watch(peer);
        cpu.Begin();
        double start = bench::Now();
        ok = true;
        for (long i = 0; i < count && ok; ++i) ok = WriteAll(server.Get(), message.data(), size);
        char ack = 0;
        ok = ok && ReadAll(server.Get(), &ack, 1) && ack == 'D';
        double elapsed = bench::Now() - start;
        outcome.cpuUs = cpu.PerOperationUs(static_cast<double>(count));
        outcome.value = static_cast<double>(count) / elapsed / 1e6;
    }
    outcome.ok = peer.Wait(kPeerWaitMs) == 0 && ok;
    outcome.note = "all bytes arrived";
    return outcome;
}

}  // namespace

#endif
