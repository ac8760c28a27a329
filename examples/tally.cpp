// A request/response server with several clients, in C++ with vekIPC.hpp. The server keeps a
// tally for every client that asks: "add N" adds N to the asking client's tally and is answered
// with "MINE of ALL", the client's tally and the sum over every client. A client's tally goes
// when the client does (a crash included); "quit" ends the server once its asker has gone.
//
//   tally serve NAME                 serve on channel 1 until a client that asked "quit" has gone
//   tally add NAME SERVER N...       become NAME, add each N in turn, print each answer
//   tally quit NAME SERVER           become NAME and end the server
//
// Try it: `tally serve counter`, then in other terminals at once `tally add a counter 1 2 3`
// and `tally add b counter 10 20`.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vekIPC.hpp"

namespace {

constexpr uint16_t kTallyChannel = 1;
constexpr auto kAnswerWithin = std::chrono::seconds(5);

// A line of text that need not end in a NUL.
void PrintLine(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

// The server's state: one tally per client, by the client's endpoint name.
class Tallies {
public:
    // The answer to one request, or "" for "quit".
    std::string Answer(std::string_view client, std::string_view request) {
        if (request == "quit") return "";
        if (request.substr(0, 4) != "add ") return "unknown request '" + std::string(request) + "'";
        long long amount = std::strtoll(std::string(request.substr(4)).c_str(), nullptr, 10);
        long long mine = tallies_[std::string(client)] += amount;
        all_ += amount;
        return std::to_string(mine) + " of " + std::to_string(all_);
    }
    // A client went away: its tally goes with it, the sum keeps what it added.
    void Forget(std::string_view client) {
        auto found = tallies_.find(std::string(client));
        if (found == tallies_.end()) return;
        PrintLine(std::string(client) + " left with " + std::to_string(found->second));
        std::fflush(stdout);
        tallies_.erase(found);
    }
    long long All() const { return all_; }

private:
    std::map<std::string, long long> tallies_;
    long long all_ = 0;
};

// The endpoint name with its channel open; both are cleaned up when the session goes, the
// channel first.
struct Session {
    vekipc::Endpoint endpoint;
    vekipc::Channel channel;
};

std::optional<Session> Join(const char* name) {
    auto endpoint = vekipc::Endpoint::Start(name);
    if (!endpoint) {
        std::fprintf(stderr, "could not start endpoint '%s': %s\n", name, endpoint.error().message().c_str());
        return std::nullopt;
    }
    auto channel = vekipc::Channel::Open(kTallyChannel);
    if (!channel) {
        std::fprintf(stderr, "could not open channel %d: %s\n", kTallyChannel, channel.error().message().c_str());
        return std::nullopt;
    }
    return Session{std::move(*endpoint), std::move(*channel)};
}

int Serve(const char* name) {
    std::optional<Session> session = Join(name);
    if (!session) return 1;
    vekipc::Channel& channel = session->channel;
    std::printf("%s: counting on channel %d\n", name, kTallyChannel);
    std::fflush(stdout);

    Tallies tallies;
    // The client that asked "quit". The server ends once that client has gone, not at once: a
    // response still queued when the endpoint is cleaned up would be dropped.
    std::string quitter;
    for (;;) {
        vekipc::Event event = channel.Wait();
        if (event == vekipc::Event::Packet) {
            while (vekipc::Packet packet = channel.Take()) {
                if (!packet.IsRequest()) continue;
                std::string answer = tallies.Answer(packet.Sender(), packet.Text());
                if (answer.empty()) quitter = packet.Sender();
                channel.Respond(packet, answer.empty() ? "bye" : answer);
            }
        } else if (event == vekipc::Event::Disconnect) {
            while (auto notice = channel.TakeNotice()) {
                tallies.Forget(notice->Peer());
                if (!quitter.empty() && notice->Peer() == quitter) {
                    std::printf("%s: %lld in all\n", name, tallies.All());
                    return 0;
                }
            }
        } else {
            return 1;  // closed or failed: nobody else closes this channel
        }
    }
}

// Becomes the endpoint name and asks the server each request in turn.
int Ask(const char* name, const char* server, const std::vector<std::string>& requests) {
    std::optional<Session> session = Join(name);
    if (!session) return 1;
    for (const std::string& request : requests) {
        auto answer = session->channel.Request(server, request, kAnswerWithin);
        if (!answer) {
            std::fprintf(stderr, "no answer from '%s': %s\n", server, answer.error().message().c_str());
            return 1;
        }
        PrintLine(answer->Text());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view role = argc > 1 ? argv[1] : "";
    if (argc == 3 && role == "serve") return Serve(argv[2]);
    if (argc >= 5 && role == "add") {
        std::vector<std::string> requests;
        for (int i = 4; i < argc; ++i) requests.push_back(std::string("add ") + argv[i]);
        return Ask(argv[2], argv[3], requests);
    }
    if (argc == 4 && role == "quit") return Ask(argv[2], argv[3], {"quit"});
    std::fprintf(stderr, "usage: tally serve NAME\n       tally add NAME SERVER N...\n       tally quit NAME SERVER\n");
    return 2;
}
