// hello.c in C++ with vekIPC.hpp: the same two roles, the same words, no manual releases.
//
//   hello_cpp serve NAME              become endpoint NAME and answer every request on channel 1
//                                     with "hello, " and the request's text; end when a client
//                                     that asked something has gone away
//   hello_cpp ask NAME SERVER TEXT    become endpoint NAME, ask SERVER on channel 1, print the answer
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vekIPC.hpp"

namespace {

constexpr uint16_t kHelloChannel = 1;

// A line of text that need not end in a NUL.
void PrintLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// Why an endpoint could not start, in words.
void ReportStartFailure(std::string_view name, std::error_code error) {
    if (error == vekipc::Reason::NameInUse) {
        std::fprintf(stderr, "name '%.*s' is in use by a running endpoint\n", static_cast<int>(name.size()),
                     name.data());
    } else {
        std::fprintf(stderr, "could not start endpoint '%.*s': %s\n", static_cast<int>(name.size()), name.data(),
                     error.message().c_str());
    }
}

// The endpoint name with its channel open; both are cleaned up when the session goes, the
// channel first.
struct Session {
    vekipc::Endpoint endpoint;
    vekipc::Channel channel;
};

std::optional<Session> Join(const char* name) {
    auto endpoint = vekipc::Endpoint::Start(name);
    if (!endpoint) {
        ReportStartFailure(name, endpoint.error());
        return std::nullopt;
    }
    auto channel = vekipc::Channel::Open(kHelloChannel);
    if (!channel) {
        std::fprintf(stderr, "could not open channel %d: %s\n", kHelloChannel, channel.error().message().c_str());
        return std::nullopt;
    }
    return Session{std::move(*endpoint), std::move(*channel)};
}

int Serve(const char* name) {
    std::optional<Session> session = Join(name);
    if (!session) return 1;
    vekipc::Channel& channel = session->channel;
    std::printf("%s: serving on channel %d\n", name, kHelloChannel);
    std::fflush(stdout);

    bool done = false;
    while (!done) {
        switch (channel.Wait()) {
            case vekipc::Event::Packet:
                // One event can stand for several packets: take every one. Each is released
                // when its owner goes out of scope.
                while (vekipc::Packet packet = channel.Take()) {
                    if (packet.IsRequest()) channel.Respond(packet, "hello, " + std::string(packet.Text()));
                }
                break;
            case vekipc::Event::Disconnect:
                while (auto notice = channel.TakeNotice()) {
                    PrintLine(std::string(notice->Peer()) + " went away");
                    done = true;
                }
                break;
            default:
                done = true;  // the channel was closed, or the wait failed
        }
    }
    return 0;  // the session cleans up the channel, then the endpoint
}

int Ask(const char* name, const char* server, const char* text) {
    if (!vekipc::Endpoint::IsRunning(server)) {
        std::fprintf(stderr, "endpoint '%s' is not running\n", server);
        return 1;
    }
    std::optional<Session> session = Join(name);
    if (!session) return 1;
    auto answer = session->channel.Request(server, text, std::chrono::seconds(5));
    if (!answer) {
        std::fprintf(stderr, "no answer from '%s': %s\n", server, answer.error().message().c_str());
        return 1;
    }
    PrintLine(answer->Text());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view role = argc > 1 ? argv[1] : "";
    if (argc == 3 && role == "serve") return Serve(argv[2]);
    if (argc == 5 && role == "ask") return Ask(argv[2], argv[3], argv[4]);
    std::fprintf(stderr, "usage: hello_cpp serve NAME\n       hello_cpp ask NAME SERVER TEXT\n");
    return 2;
}
