// listen and echo. Each channel gets a thread of its own that waits for its events, since one
// wait covers one channel; a stop closes every channel and so ends every wait.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "commands.h"
#include "endpoint.h"
#include "text.h"

namespace vekipc::cli {

namespace {

class Server {
public:
    Server(Endpoint& endpoint, const ServeOptions& options) : endpoint_(endpoint), options_(options) {}

    void Serve(Channel* channel, int id) {
        for (;;) {
            int event = ChannelWaitForEvent(channel, VEKIPC_INFINITE);
            if (event == VEKIPC_EVENT_RECEIVE) {
                // One event may stand for several packets: the count stops at the semaphore's maximum.
                while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
                    Handle(channel, *packet);
                    DestroySharePacket(packet);
                }
            } else if (event == VEKIPC_EVENT_DISCONNECT) {
                DisconnectNotice notice{};
                while (ChannelGetDisconnect(channel, &notice))
                    PrintLine(options_.json ? JsonLine(DisconnectJson(notice)) : DisconnectLine(notice));
            } else if (event == VEKIPC_EVENT_CLOSED) {
                return;
            } else {
                std::fprintf(stderr, "vekipc: waiting for events on channel %d failed\n", id);
                failed_ = true;
                endpoint_.Stop();
                return;
            }
        }
    }

    bool Failed() const { return failed_; }

private:
    void Handle(Channel* channel, const SharePacket& packet) {
        if (options_.answer && packet.type == VEKIPC_REQUEST) {
            std::string sender = NameFromField(packet.senderName);
            int length = static_cast<int>(packet.payloadLength);
            if (ChannelSendResponse(channel, sender.c_str(), packet.payload, length,
                                    static_cast<int>(packet.sequence)) == 0)
                std::fprintf(stderr, "vekipc: could not answer request %u from '%s'\n", packet.sequence,
                             sender.c_str());
            return;
        }
        if (options_.count > 0) {
            uint32_t number = ++handled_;
            if (number > options_.count) return;
            Print(packet);
            if (number == options_.count) endpoint_.Stop();
            return;
        }
        Print(packet);
    }

    void Print(const SharePacket& packet) {
        PacketView view = ViewOf(packet);
        PrintLine(options_.json ? JsonLine(PacketJson(view)) : PacketLine(view));
    }

    Endpoint& endpoint_;
    const ServeOptions& options_;
    std::atomic<uint32_t> handled_{0};
    std::atomic<bool> failed_{false};
};

}  // namespace

int RunServe(const ServeOptions& options) {
    std::vector<int> ids = options.channels;
    if (ids.empty())
        for (int id = 1; id <= VEKIPC_MAX_CHANNELS; ++id) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    Endpoint endpoint;
    endpoint.Start(options.name);
    std::vector<Channel*> channels;
    for (int id : ids) channels.push_back(endpoint.Open(id));

    Server server(endpoint, options);
    // Joined before the endpoint destroys the channels, also when a thread cannot be started.
    struct Threads {
        Endpoint& endpoint;
        std::vector<std::thread> running;
        ~Threads() {
            endpoint.Stop();
            for (std::thread& thread : running) thread.join();
        }
    } threads{endpoint, {}};
    for (size_t i = 0; i < channels.size(); ++i)
        threads.running.emplace_back(&Server::Serve, &server, channels[i], ids[i]);

    // Said once every channel is open, so that whoever waits for it can send at once.
    std::fprintf(stderr, "%s as '%s' on %s %s (Ctrl-C stops)\n", options.answer ? "answering requests" : "listening",
                 options.name.c_str(), ids.size() == 1 ? "channel" : "channels", ChannelList(ids).c_str());
    std::fflush(stderr);
    if (options.json) PrintLine(JsonLine({{"event", "ready"}, {"name", options.name}, {"channels", ids}}));

    for (std::thread& thread : threads.running) thread.join();
    threads.running.clear();
    return server.Failed() ? kStatusFailed : kStatusOk;
}

}  // namespace vekipc::cli
