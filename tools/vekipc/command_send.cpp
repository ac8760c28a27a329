// send and request: one packet to a running endpoint, from an endpoint that lives only as long.
#include <cstdio>

#include "commands.h"
#include "endpoint.h"
#include "text.h"

namespace vekipc::cli {

namespace {

std::string ReadStandardInput() {
    std::string bytes;
    char chunk[65536];
    for (;;) {
        size_t got = std::fread(chunk, 1, sizeof chunk, stdin);
        bytes.append(chunk, got);
        if (got < sizeof chunk) break;
    }
    if (std::ferror(stdin)) throw Failure("could not read the payload from standard input");
    return bytes;
}

// Whether the target runs and publishes that it has not opened the channel of the send.
bool LacksChannel(const SendOptions& options) {
    uint64_t open = 0;
    return IPCGetOpenChannels(options.target.c_str(), &open) && ((open >> (options.channel - 1)) & 1) == 0;
}

Failure ChannelNotOpen(const SendOptions& options) {
    return Failure("endpoint '" + options.target + "' has not opened channel " + std::to_string(options.channel));
}

// A send that returned 0, with the reason it left as the last error.
[[noreturn]] void Refused(const SendOptions& options, size_t size, int code) {
    if (IsPayloadTooLarge(code)) throw Failure("payload of " + std::to_string(size) + " bytes is too large to send");
    if (IsRefusedByTarget(code)) {
        if (LacksChannel(options)) throw ChannelNotOpen(options);
        throw Failure("endpoint '" + options.target + "' is not running");
    }
    throw Failure("could not send to '" + options.target + "': " + LastErrorText(code));
}

bool WentAway(const std::vector<DisconnectNotice>& notices, const std::string& target) {
    for (const DisconnectNotice& notice : notices)
        if (NameFromField(notice.peerName) == target) return true;
    return false;
}

// Whether a notice on channel says that target went away; takes every notice there.
bool HeardGone(Channel* channel, const std::string& target) {
    std::vector<DisconnectNotice> notices;
    DisconnectNotice notice{};
    while (ChannelGetDisconnect(channel, &notice)) notices.push_back(notice);
    return WentAway(notices, target);
}

// The synchronous request's callback: go on waiting while the endpoint runs. (A target found
// gone ends the request by itself, with its notice on the channel.)
bool KeepWaiting(void* context) { return !static_cast<Endpoint*>(context)->Stopped(); }

void PrintResponse(const SharePacket& response, const SendOptions& options) {
    PacketView view = ViewOf(response);
    if (options.json) {
        PrintLine(JsonLine(PacketJson(view)));
    } else if (options.payload.hex) {
        PrintLine(HexEncode(view.payload));
    } else {
        // Byte for byte; on a terminal a missing line end would glue the prompt to the payload.
        PrintBytes(view.payload);
        if (StdoutIsTerminal() && !view.payload.empty() && view.payload.back() != '\n') PrintBytes("\n");
    }
}

}  // namespace

std::string ReadPayload(const PayloadSource& source) {
    if (!source.given) return {};
    std::string bytes = source.data == "-" ? ReadStandardInput() : source.data;
    if (!source.hex) return bytes;
    std::string decoded;
    std::string problem;
    if (!HexDecode(bytes, &decoded, &problem)) throw Failure(problem, kStatusUsage);
    return decoded;
}

int RunSend(const SendOptions& options) {
    // Read before the endpoint starts: an interrupt while a pipe is slow then simply ends us.
    std::string payload = ReadPayload(options.payload);
    RequirePayloadFits(payload.size());
    int length = static_cast<int>(payload.size());
    RequireRunning(options.target);

    Endpoint endpoint;
    endpoint.Start(options.name);
    Channel* channel = endpoint.Open(options.channel);
    const char* target = options.target.c_str();

    if (!options.request) {
        if (ChannelSend(channel, target, payload.data(), length) == 0) {
            int code = LastErrorCode();
            if (endpoint.Stopped()) return 128 + InterruptSignal();
            Refused(options, payload.size(), code);
        }
        // The clean-up carries the message out first; a target found gone meanwhile leaves its
        // notice on the channel, which keeps it after the close.
        endpoint.Cleanup();
        if (InterruptSignal() != 0) return 128 + InterruptSignal();
        // The notice of a send that was taken before the target was found not to have the
        // channel reads like the one of a target that went away.
        if (HeardGone(channel, options.target)) {
            if (LacksChannel(options)) throw ChannelNotOpen(options);
            throw Failure("endpoint '" + options.target + "' went away before the message reached it");
        }
        return kStatusOk;
    }

    SharePacket* response = nullptr;
    unsigned int timeout = options.timeoutMs == 0 ? VEKIPC_INFINITE : options.timeoutMs;
    int sequence =
        ChannelSendRequestSync(channel, target, payload.data(), length, &response, timeout, KeepWaiting, &endpoint);
    if (sequence > 0) {
        PrintResponse(*response, options);
        DestroySharePacket(response);
        return kStatusOk;
    }
    int code = LastErrorCode();
    if (InterruptSignal() != 0) return 128 + InterruptSignal();
    if (sequence == 0) Refused(options, payload.size(), code);
    if (HeardGone(channel, options.target)) {
        if (LacksChannel(options)) throw ChannelNotOpen(options);
        throw Failure("endpoint '" + options.target + "' went away before it answered");
    }
    throw Failure("no response from '" + options.target + "' within " + std::to_string(options.timeoutMs) + " ms");
}

}  // namespace vekipc::cli
