// The libraries a user would pick instead of vekIPC: ZeroMQ over ipc:// (REQ/REP, PUSH/PULL) and
// Boost.Interprocess message_queue, each between this process and a forked peer. A case whose
// library was not found at build time reports itself as not built.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

#ifdef BENCH_WITH_ZMQ
#include <zmq.h>
#endif
#ifdef BENCH_WITH_BOOST
#include <boost/interprocess/ipc/message_queue.hpp>
#endif

namespace {

using bench::Outcome;

// Blocks until the child ends and returns true only for a normal exit with code 0, so a peer that
// left through _exit(2), _exit(3) or _exit(4), or was killed by a signal, fails its case.
bool Reap(pid_t child) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A one-byte pipe from the forked peer back to this process: "everything arrived".
struct Ack {
    // -1 marks an end that is not open. If pipe() fails, both ends stay -1, reads and writes on
    // them fail, and Send and Receive return false.
    int fds[2] = {-1, -1};
    Ack() {
        if (pipe(fds) != 0) fds[0] = fds[1] = -1;
    }
    ~Ack() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    bool Send(char byte = 'D') { return write(fds[1], &byte, 1) == 1; }
    bool Receive(char expected = 'D') {
        char byte = 0;
        ssize_t got;
        // A signal can interrupt the read before a byte comes, and only that case is retried. End
        // of file or another error leaves got different from 1 and returns false.
        do got = read(fds[0], &byte, 1);
        while (got < 0 && errno == EINTR);
        return got == 1 && byte == expected;
    }
};

#ifdef BENCH_WITH_ZMQ

// The path carries the process id, so callers build it before fork() and both sides use the same
// string.
std::string ZmqAddress() { return "ipc:///tmp/vekipc-bench-" + std::to_string(bench::ProcessId()) + ".ipc"; }

BENCH_MEASURE(zmq_round_trip) {
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    std::string address = ZmqAddress();
    // The fork comes before any ZeroMQ context exists, because a context's I/O threads do not
    // survive a fork. Each process then makes its own.
    pid_t child = fork();
    if (child == 0) {
        void* context = zmq_ctx_new();
        void* reply = zmq_socket(context, ZMQ_REP);
        if (zmq_bind(reply, address.c_str()) != 0) _exit(2);
        std::vector<char> buffer(size + 1);
        for (;;) {
            int got = zmq_recv(reply, buffer.data(), buffer.size(), 0);
            if (got <= 0) _exit(3);
            // A single 'Q' ends the loop. The payload is filled with 'd', so even --size 1 is not
            // taken for the stop message.
            if (got == 1 && buffer[0] == 'Q') break;
            if (zmq_send(reply, buffer.data(), static_cast<size_t>(got), 0) != got) _exit(4);
        }
        // A REQ socket must receive a reply to each request, so the stop message is answered too.
        zmq_send(reply, "Q", 1, 0);
        zmq_close(reply);
        zmq_ctx_term(context);
        // _exit skips the destructors and exit handlers that the child inherited from this
        // process.
        _exit(0);
    }
    void* context = zmq_ctx_new();
    void* request = zmq_socket(context, ZMQ_REQ);
    // ZeroMQ connects in the background, so this may run before the child has bound; the first
    // request waits in the queue until the link is up.
    zmq_connect(request, address.c_str());
    std::vector<char> message(size, 'd');
    std::vector<char> buffer(size + 1);
    bench::CpuMeter cpu;
    cpu.WatchPid(child);
    Outcome outcome = bench::TimeRoundTrips(
        args,
        [&] {
            return zmq_send(request, message.data(), size, 0) == static_cast<int>(size) &&
                   zmq_recv(request, buffer.data(), buffer.size(), 0) == static_cast<int>(size);
        },
        cpu);
    zmq_send(request, "Q", 1, 0);
    zmq_recv(request, buffer.data(), buffer.size(), 0);
    // The socket is closed first because zmq_ctx_term blocks while a socket of the context is
    // still open.
    zmq_close(request);
    zmq_ctx_term(context);
    // Reap stands on the left of && so that the child is collected even when the timing failed.
    outcome.ok = Reap(child) && outcome.ok;
    unlink(address.substr(6).c_str());
    return outcome;
}

BENCH_MEASURE(zmq_one_way) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    long count = bench::ArgNumber(args, "--count", 200000);
    std::string address = ZmqAddress();
    // Created before fork() so that both processes hold the same pipe. It carries 'B' once the
    // peer is bound and 'D' once it has received everything.
    Ack ack;
    pid_t child = fork();
    if (child == 0) {
        void* context = zmq_ctx_new();
        void* pull = zmq_socket(context, ZMQ_PULL);
        if (zmq_bind(pull, address.c_str()) != 0) _exit(2);
        ack.Send('B');
        std::vector<char> buffer(size);
        for (long i = 0; i < count; ++i)
            if (zmq_recv(pull, buffer.data(), size, 0) != static_cast<int>(size)) _exit(3);
        ack.Send();
        zmq_close(pull);
        zmq_ctx_term(context);
        _exit(0);
    }
    // Connected only once the peer listens: a connect made earlier waits a retry period.
    if (!ack.Receive('B')) return outcome;
    void* context = zmq_ctx_new();
    void* push = zmq_socket(context, ZMQ_PUSH);
    zmq_connect(push, address.c_str());
    std::vector<char> message(size, 'd');
    bool ok = true;
    bench::CpuMeter cpu;
    cpu.WatchPid(child);
    cpu.Begin();
    double start = bench::Now();
    for (long i = 0; i < count && ok; ++i) ok = zmq_send(push, message.data(), size, 0) == static_cast<int>(size);
    // zmq_send returns once a message is queued, so the clock runs on until the peer confirms the
    // last one. Otherwise only the queueing would be timed.
    ok = ok && ack.Receive();
    double elapsed = bench::Now() - start;
    // Taken before Reap, while the child's pid still belongs to it.
    outcome.cpuUs = cpu.PerOperationUs(static_cast<double>(count));
    zmq_close(push);
    zmq_ctx_term(context);
    outcome.ok = Reap(child) && ok;
    // Millions of messages per second: 200000 messages in 0.1 s give 2.0.
    outcome.value = static_cast<double>(count) / elapsed / 1e6;
    outcome.note = "all messages arrived";
    unlink(address.substr(6).c_str());
    return outcome;
}

#endif

#ifdef BENCH_WITH_BOOST

namespace ipc = boost::interprocess;

std::string QueueName(const char* stem) { return "vekipc-bench-" + std::to_string(bench::ProcessId()) + stem; }

BENCH_MEASURE(boost_round_trip) {
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    std::string pingName = QueueName("ping");
    std::string pongName = QueueName("pong");
    // A queue outlives the process that made it, and create_only throws if the name exists, so
    // leftovers are removed first.
    ipc::message_queue::remove(pingName.c_str());
    ipc::message_queue::remove(pongName.c_str());
    // Both queues exist before the fork, so the child's open_only finds them. With one message in
    // flight at a time, the depth of 16 does not fill up.
    ipc::message_queue ping(ipc::create_only, pingName.c_str(), 16, size);
    ipc::message_queue pong(ipc::create_only, pongName.c_str(), 16, size);
    pid_t child = fork();
    if (child == 0) {
        std::vector<char> buffer(size);
        try {
            ipc::message_queue in(ipc::open_only, pingName.c_str());
            ipc::message_queue out(ipc::open_only, pongName.c_str());
            for (;;) {
                size_t got = 0;
                unsigned priority = 0;
                // receive throws if the buffer is smaller than the queue's maximum message size,
                // so the buffer has exactly that size.
                in.receive(buffer.data(), size, got, priority);
                if (got == 1 && buffer[0] == 'Q') break;
                out.send(buffer.data(), got, 0);
            }
        } catch (const ipc::interprocess_exception&) {
            _exit(2);
        }
        _exit(0);
    }
    std::vector<char> message(size, 'd');
    std::vector<char> buffer(size);
    bench::CpuMeter cpu;
    cpu.WatchPid(child);
    Outcome outcome = bench::TimeRoundTrips(
        args,
        [&] {
            ping.send(message.data(), size, 0);
            size_t got = 0;
            unsigned priority = 0;
            pong.receive(buffer.data(), size, got, priority);
            return got == size;
        },
        cpu);
    // Unlike the ZeroMQ peer, this one leaves without a reply, so nothing is received here.
    ping.send("Q", 1, 0);
    outcome.ok = Reap(child) && outcome.ok;
    ipc::message_queue::remove(pingName.c_str());
    ipc::message_queue::remove(pongName.c_str());
    return outcome;
}

BENCH_MEASURE(boost_one_way) {
    Outcome outcome;
    size_t size = static_cast<size_t>(bench::ArgNumber(args, "--size", 64));
    long count = bench::ArgNumber(args, "--count", 200000);
    // As many messages as fit the 512 KiB that a vekIPC ring has.
    size_t capacity = 524288 / size < 8 ? 8 : 524288 / size;
    std::string name = QueueName("flow");
    ipc::message_queue::remove(name.c_str());
    // At 64 bytes the queue holds 8192 messages; at 131072 bytes only 4 would fit, so the minimum
    // of 8 applies.
    ipc::message_queue queue(ipc::create_only, name.c_str(), capacity, size);
    Ack ack;
    pid_t child = fork();
    if (child == 0) {
        std::vector<char> buffer(size);
        try {
            ipc::message_queue in(ipc::open_only, name.c_str());
            for (long i = 0; i < count; ++i) {
                size_t got = 0;
                unsigned priority = 0;
                in.receive(buffer.data(), size, got, priority);
                if (got != size) _exit(3);
            }
        } catch (const ipc::interprocess_exception&) {
            _exit(2);
        }
        ack.Send();
        _exit(0);
    }
    std::vector<char> message(size, 'd');
    bench::CpuMeter cpu;
    cpu.WatchPid(child);
    cpu.Begin();
    double start = bench::Now();
    // send blocks while the queue is full, so the peer's pace limits the sender once the capacity
    // is used up.
    for (long i = 0; i < count; ++i) queue.send(message.data(), size, 0);
    bool ok = ack.Receive();
    double elapsed = bench::Now() - start;
    outcome.cpuUs = cpu.PerOperationUs(static_cast<double>(count));
    outcome.ok = Reap(child) && ok;
    outcome.value = static_cast<double>(count) / elapsed / 1e6;
    outcome.note = "all messages arrived";
    ipc::message_queue::remove(name.c_str());
    return outcome;
}

#endif

}  // namespace
