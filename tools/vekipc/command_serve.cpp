// listen and echo. One thread waits on every channel at once; a stop closes every channel, and
// each close takes its channel out of the wait until none is left.
#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "endpoint.h"
#include "text.h"

namespace vekipc::cli {

namespace {

class Server {
public:
    Server(Endpoint& endpoint, const ServeOptions& options) : endpoint_(endpoint), options_(options) {}

    // Until every channel is closed; false when a wait failed.
    bool Serve(std::vector<Channel*> channels) {
        while (!channels.empty()) {
            int index = -1;
            int event = ChannelWaitForAny(channels.data(), static_cast<int>(channels.size()), VEKIPC_INFINITE, &index);
            Channel* channel = index >= 0 ? channels[static_cast<size_t>(index)] : nullptr;
            if (event == VEKIPC_EVENT_RECEIVE) {
                // One event may stand for several packets: the count stops at its maximum.
                while (SharePacket* packet = ChannelGetRecvPacket(channel)) {
                    Handle(channel, *packet);
                    DestroySharePacket(packet);
                }
            } else if (event == VEKIPC_EVENT_DISCONNECT) {
                DisconnectNotice notice{};
                while (ChannelGetDisconnect(channel, &notice))
                    PrintLine(options_.json ? JsonLine(DisconnectJson(notice)) : DisconnectLine(notice));
            } else if (event == VEKIPC_EVENT_CLOSED) {
                channels.erase(channels.begin() + index);
            } else {
                ReportError(Command(), std::string("waiting for events on ") +
                                           (channels.size() == 1 ? "the channel" : "the channels") + " failed");
                endpoint_.Stop();
                return false;
            }
        }
        return true;
    }

private:
    void Handle(Channel* channel, const SharePacket& packet) {
        if (options_.answer && packet.type == VEKIPC_REQUEST) {
            std::string sender = NameFromField(packet.senderName);
            int length = static_cast<int>(packet.payloadLength);
            if (ChannelSendResponse(channel, sender.c_str(), packet.payload, length,
                                    static_cast<int>(packet.sequence)) == 0)
                ReportError(Command(),
                            "could not answer request " + std::to_string(packet.sequence) + " from '" + sender + "'");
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

    const char* Command() const { return options_.answer ? "echo" : "listen"; }

    void Print(const SharePacket& packet) {
        PacketView view = ViewOf(packet, options_.maxBytes);
        PrintLine(options_.json ? JsonLine(PacketJson(view)) : PacketLine(view));
    }

    Endpoint& endpoint_;
    const ServeOptions& options_;
    uint32_t handled_ = 0;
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

    // Said once every channel is open, so that whoever waits for it can send at once.
    std::fprintf(stderr, "%s as '%s' on %s %s (Ctrl-C stops)\n", options.answer ? "answering requests" : "listening",
                 options.name.c_str(), ids.size() == 1 ? "channel" : "channels", ChannelList(ids).c_str());
    std::fflush(stderr);
    if (options.json) PrintLine(JsonLine({{"event", "ready"}, {"name", options.name}, {"channels", ids}}));

    Server server(endpoint, options);
    return server.Serve(channels) ? kStatusOk : kStatusFailed;
}

}  // namespace vekipc::cli
