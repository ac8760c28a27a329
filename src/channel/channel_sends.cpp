#include "channel/channel_sends.h"

#include <atomic>
#include <cstring>

#include "channel/channel.h"
#include "channel/channel_host.h"
#include "transport/packet_pool.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"

namespace kernel = vekipc::kernel;
using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

namespace {

// How often a synchronous request with a callback asks it whether to go on waiting.
constexpr uint32_t kCallbackPeriodMs = 10;

// Whether the arguments of a send may produce a packet at all; sets the reason when not.
bool CanSend(Channel* channel, const char* target, const void* data, int length) {
    if (channel == nullptr) return FailWith(Failure::InvalidArgument, false);
    if (!channel->IsOpen()) return FailWith(Failure::ChannelClosed, false);
    if (target == nullptr) return FailWith(Failure::InvalidArgument, false);
    size_t targetLength = strnlen(target, VEKIPC_MAX_NAME + 1);
    if (targetLength == 0) return FailWith(Failure::InvalidArgument, false);
    if (targetLength > VEKIPC_MAX_NAME) return FailWith(Failure::NameTooLong, false);
    // An entry larger than any ring can never be delivered: refuse it here, before a number is
    // drawn, instead of reporting a send that silently goes nowhere.
    bool hasPayload = data != nullptr && length > 0;
    if (hasPayload && static_cast<uint32_t>(length) > kQueueMaxPayload)
        return FailWith(Failure::PayloadTooLarge, false);
    return true;
}

// Whether what is held for target leaves room for this packet; a refusal sets the reason, and
// the caller draws no number. *counted goes to the packet's record.
bool AdmitToTarget(const char* target, const void* data, int length, bool* counted) {
    uint32_t payloadLength = data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0;
    std::string_view name(target, strnlen(target, VEKIPC_MAX_NAME));
    if (TheChannelHost().AdmitToTarget(name, payloadLength, counted)) return true;
    return FailWith(Failure::WouldBlock, false);
}

SharePacket* BuildPacket(ChannelHost& host, Channel* channel, const char* target, const void* data, int length,
                         PacketType type, uint32_t sequence, bool counted) {
    // The payload rule of AttachPayload: bytes only for data non-null and length above 0.
    uint32_t payloadLength = data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0;
    SharePacket* packet = NewSharePacket(payloadLength);
    if (payloadLength > 0) std::memcpy(packet->payload, data, payloadLength);
    packet->type = static_cast<uint32_t>(type);
    FillPacketHeader(packet, channel->Id(), target, nullptr, sequence);
    host.CopySenderField(packet->senderName);
    RecordOf(packet)->heldCounted = counted;
    return packet;
}

}  // namespace

int SendPacketFromChannel(Channel* channel, const char* target, const void* data, int length, PacketType type) {
    bool counted = false;
    if (!CanSend(channel, target, data, length) || !AdmitToTarget(target, data, length, &counted)) return 0;
    ChannelHost& host = TheChannelHost();
    uint32_t sequence = host.DrawSequenceNumber();
    host.EnqueuePacket(BuildPacket(host, channel, target, data, length, type, sequence, counted));
    return static_cast<int>(sequence);
}

int SendResponseFromChannel(Channel* channel, const char* target, const void* data, int length, int sequence) {
    bool counted = false;
    if (!CanSend(channel, target, data, length) || !AdmitToTarget(target, data, length, &counted)) return 0;
    ChannelHost& host = TheChannelHost();
    host.EnqueuePacket(BuildPacket(host, channel, target, data, length, PacketType::Response,
                                   static_cast<uint32_t>(sequence), counted));
    return sequence;
}

namespace {

enum class WaitOutcome { Signalled, TimedOut, Cancelled };

// A registered request's wait may run the receive passes itself (the delivery of its answer, or
// the close, releases its semaphore); one that could not register waits plainly, and so does one
// with a callback, which runs host code between its slices.
uint32_t WaitOnRequest(PendingRequest& request, bool mayLead, uint32_t timeoutMs) {
    if (!mayLead || !request.semaphore.IsOpen()) return request.semaphore.Wait(timeoutMs);
    kernel::Handle semaphore = request.semaphore.Get();
    return TheChannelHost().WaitReceiving(&semaphore, 1, timeoutMs);
}

// Waits for the response semaphore as the time limit and the callback say. The limit counts
// from here: what came before (the checks, the packet, its enqueue) never waits.
WaitOutcome WaitForResponse(PendingRequest& request, bool registered, uint32_t timeoutMs,
                            bool (*callback)(void* context), void* context) {
    if (timeoutMs == kernel::kInfinite && callback == nullptr) {
        WaitOnRequest(request, registered, kernel::kInfinite);
        return WaitOutcome::Signalled;
    }
    if (callback == nullptr) {
        if (timeoutMs == 0) return WaitOutcome::TimedOut;
        return WaitOnRequest(request, registered, timeoutMs) == kernel::kWaitObject0 ? WaitOutcome::Signalled
                                                                                     : WaitOutcome::TimedOut;
    }
    bool limited = timeoutMs != kernel::kInfinite;
    if (limited && timeoutMs == 0) return WaitOutcome::TimedOut;
    uint32_t startTick = kernel::TickCount();
    auto elapsed = [startTick] { return kernel::TickCount() - startTick; };
    for (;;) {
        if (request.semaphore.Wait(kCallbackPeriodMs) == kernel::kWaitObject0) return WaitOutcome::Signalled;
        if (!callback(context)) return WaitOutcome::Cancelled;
        if (limited && elapsed() >= timeoutMs) return WaitOutcome::TimedOut;
    }
}

}  // namespace

int SendRequestAndWait(Channel* channel, const char* target, const void* data, int length, SharePacket** responseOut,
                       uint32_t timeoutMs, bool (*callback)(void* context), void* context) {
    if (channel == nullptr || responseOut == nullptr || *responseOut != nullptr)
        return FailWith(Failure::InvalidArgument, 0);
    bool counted = false;
    if (!CanSend(channel, target, data, length) || !AdmitToTarget(target, data, length, &counted)) return 0;
    ChannelHost& host = TheChannelHost();
    uint32_t sequence = host.DrawSequenceNumber();
    SharePacket* packet = BuildPacket(host, channel, target, data, length, PacketType::Request, sequence, counted);
    PendingRequest request(sequence, packet->targetName, channel);
    // Registered before the request is queued, so its response cannot arrive first.
    bool registered = channel->RegisterPendingRequest(&request);
    host.EnqueuePacket(packet);

    // Why no response is handed out, unless one is: another call waits under the same key, the
    // channel was closed, its target was found gone, the time ran out or the callback said stop.
    Failure reason = Failure::Busy;
    bool waitForNothing = !registered && timeoutMs == kernel::kInfinite && callback == nullptr;
    if (!waitForNothing) {
        WaitOutcome outcome = WaitForResponse(request, registered, timeoutMs, callback, context);
        reason = outcome == WaitOutcome::Cancelled ? Failure::Cancelled : Failure::TimedOut;
        if (outcome == WaitOutcome::Signalled) {
            SharePacket* response = request.response.exchange(nullptr, std::memory_order_acq_rel);
            if (response != nullptr) {
                *responseOut = response;
                return static_cast<int>(sequence);
            }
            reason =
                request.targetGone.load(std::memory_order_acquire) ? Failure::PeerNotAlive : Failure::ChannelClosed;
        }
    }
    // No-op when the delivery or the close removed the entry already; a response stored after
    // the wait ended is released with the request.
    channel->RemovePendingRequest(&request);
    return FailWith(reason, -1);
}
