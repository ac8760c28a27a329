#include "channel/channel_sends.h"

#include <atomic>
#include <cstring>

#include "channel/channel.h"
#include "channel/channel_host.h"
#include "transport/endpoint_counters.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"

namespace kernel = vekipc::kernel;
using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

namespace {

// How often a synchronous request with a callback asks it whether to go on waiting.
constexpr uint32_t kCallbackPeriodMs = 10;

// A refused send: its reason set, and counted under it.
bool Refuse(vekipc::counters::Figure& refusals, Failure reason) {
    vekipc::counters::AddShared(refusals, 1);
    return FailWith(reason, false);
}

// Whether the arguments of a send may produce a packet at all; sets the reason when not, and
// counts it as a refused send unless the caller only asks (a wait for room sends nothing).
bool CanSend(Channel* channel, const char* target, const void* data, int length, bool isSend = true) {
    vekipc::counters::EndpointFigures& figures = vekipc::counters::OfEndpoint();
    auto refuse = [isSend](vekipc::counters::Figure& refusals, Failure reason) {
        return isSend ? Refuse(refusals, reason) : FailWith(reason, false);
    };
    if (channel == nullptr) return refuse(figures.refusedInvalid, Failure::InvalidArgument);
    if (!channel->IsOpen()) return refuse(figures.refusedClosed, Failure::ChannelClosed);
    if (target == nullptr) return refuse(figures.refusedInvalid, Failure::InvalidArgument);
    size_t targetLength = strnlen(target, VEKIPC_MAX_NAME + 1);
    if (targetLength == 0) return refuse(figures.refusedInvalid, Failure::InvalidArgument);
    if (targetLength > VEKIPC_MAX_NAME) return refuse(figures.refusedInvalid, Failure::NameTooLong);
    // A negative length is nearly always an error result passed on as a length, and a length
    // without bytes a buffer that was never made: sending an empty packet for either would hide
    // the caller's fault from it.
    if (length < 0 || (data == nullptr && length > 0)) return refuse(figures.refusedInvalid, Failure::InvalidArgument);
    // An entry larger than any ring can never be delivered: refuse it here, before a number is
    // drawn, instead of reporting a send that silently goes nowhere.
    bool hasPayload = data != nullptr && length > 0;
    if (hasPayload && static_cast<uint32_t>(length) > kQueueMaxPayload)
        return refuse(figures.refusedTooLarge, Failure::PayloadTooLarge);
    return true;
}

// Whether the endpoint takes this packet for target; a refusal sets the reason, and the caller
// draws no number. *counted goes to the packet's record.
bool AdmitToTarget(Channel* channel, const char* target, const void* data, int length, bool* counted) {
    uint32_t payloadLength = data != nullptr && length > 0 ? static_cast<uint32_t>(length) : 0;
    std::string_view name(target, strnlen(target, VEKIPC_MAX_NAME));
    vekipc::counters::EndpointFigures& figures = vekipc::counters::OfEndpoint();
    switch (TheChannelHost().AdmitToTarget(name, payloadLength, counted, &channel->Room())) {
        case Admission::kAdmitted:
            return true;
        case Admission::kHeldFull:
            return Refuse(figures.refusedHeldBound, Failure::WouldBlock);
        case Admission::kNotRunning:
            return Refuse(figures.refusedNotRunning, Failure::PeerNotAlive);
    }
    return false;
}

// A packet on its way, in its channel's figures; any host thread.
void CountSent(const SharePacket& draft) {
    vekipc::counters::ChannelFigures& figures = vekipc::counters::OfChannel(draft.channelId);
    vekipc::counters::AddShared(figures.packetsSent, 1);
    vekipc::counters::AddShared(figures.bytesSent, draft.payloadLength);
    if (draft.type == VEKIPC_REQUEST) vekipc::counters::AddShared(figures.requestsSent, 1);
    if (draft.type == VEKIPC_RESPONSE) vekipc::counters::AddShared(figures.responsesSent, 1);
}

// A send that the routing refused after its number was drawn: its target runs, but has not
// opened the channel.
void RefuseNotOpened() { Refuse(vekipc::counters::OfEndpoint().refusedNotOpened, Failure::PeerNotAlive); }

// The packet of a send, outside any record: its payload is the host's bytes, which the send
// copies only where the packet must wait (a ring takes a direct push's bytes straight from them).
SharePacket DraftPacket(ChannelHost& host, Channel* channel, const char* target, const void* data, int length,
                        PacketType type, uint32_t sequence) {
    SharePacket draft{};
    draft.tag = 1;
    // The payload rule of AttachPayload: bytes only for data non-null and length above 0.
    if (data != nullptr && length > 0) {
        draft.payload = const_cast<void*>(data);  // only read
        draft.payloadLength = static_cast<uint32_t>(length);
    }
    draft.type = static_cast<uint32_t>(type);
    FillPacketHeader(&draft, channel->Id(), target, nullptr, sequence);
    host.CopySenderField(draft.senderName);
    return draft;
}

}  // namespace

int SendPacketFromChannel(Channel* channel, const char* target, const void* data, int length, PacketType type) {
    bool counted = false;
    if (!CanSend(channel, target, data, length) || !AdmitToTarget(channel, target, data, length, &counted)) return 0;
    ChannelHost& host = TheChannelHost();
    uint32_t sequence = host.DrawSequenceNumber();
    SharePacket draft = DraftPacket(host, channel, target, data, length, type, sequence);
    // A refusal here has used up its number; numbers never repeat, so the gap is harmless.
    if (!host.SendPacket(draft, counted)) {
        RefuseNotOpened();
        return 0;
    }
    CountSent(draft);
    return static_cast<int>(sequence);
}

bool WaitForRoomFromChannel(Channel* channel, const char* target, int length, uint32_t timeoutMs) {
    // The arguments a send of length bytes would take, any bytes standing for the payload.
    if (!CanSend(channel, target, length > 0 ? target : nullptr, length, false)) return false;
    std::string_view name(target, strnlen(target, VEKIPC_MAX_NAME));
    auto payloadLength = static_cast<uint32_t>(length);
    // In slices, so that a close of the channel ends the wait as it ends every wait on it.
    constexpr uint32_t kSliceMs = 50;
    uint32_t start = kernel::TickCount();
    for (;;) {
        uint32_t left = kernel::kInfinite;
        if (timeoutMs != kernel::kInfinite) {
            uint32_t spent = kernel::TickCount() - start;
            left = spent < timeoutMs ? timeoutMs - spent : 0;
        }
        switch (
            TheChannelHost().WaitForRoom(name, payloadLength, left < kSliceMs ? left : kSliceMs, &channel->Room())) {
            case Admission::kAdmitted:
                return true;
            case Admission::kNotRunning:
                return FailWith(Failure::PeerNotAlive, false);
            case Admission::kHeldFull:
                break;
        }
        if (!channel->IsOpen()) return FailWith(Failure::ChannelClosed, false);
        if (left <= kSliceMs) return FailWith(Failure::TimedOut, false);
    }
}

int SendResponseFromChannel(Channel* channel, const char* target, const void* data, int length, int sequence) {
    bool counted = false;
    if (!CanSend(channel, target, data, length)) return 0;
    // No request ever has a number below 1: such a response could answer nothing, and its result
    // of 0 could not be told from a refusal.
    if (sequence <= 0) return FailWith(Failure::InvalidArgument, 0);
    if (!AdmitToTarget(channel, target, data, length, &counted)) return 0;
    ChannelHost& host = TheChannelHost();
    SharePacket draft =
        DraftPacket(host, channel, target, data, length, PacketType::Response, static_cast<uint32_t>(sequence));
    if (!host.SendPacket(draft, counted)) {
        RefuseNotOpened();
        return 0;
    }
    CountSent(draft);
    return sequence;
}

namespace {

enum class WaitOutcome { Signalled, TimedOut, Cancelled };

// One sleep of the call on its request's semaphore, counted asleep so that a completion wakes
// it. A registered request's sleep may run the receive passes itself (the delivery of its answer
// then completes it in memory), also in the slices of one with a callback: each slice leaves the
// lead lingering or gives it back before the callback runs host code. One that could not register
// sleeps plainly.
// timeoutMs counts from nowTick, the tick count the caller read last (needed only where it may
// lead).
uint32_t SleepOnRequest(PendingRequest& request, bool mayLead, uint32_t timeoutMs, uint32_t nowTick) {
    uint32_t woken = kernel::kWaitObject0;
    if (request.Sleep() < 0) {
        LocalSemaphore& semaphore = *request.semaphore;
        if (mayLead && semaphore.IsOpen()) {
            kernel::Handle handle = semaphore.Get();
            woken = TheChannelHost().WaitReceiving(&handle, 1, timeoutMs, nowTick, request);
        } else {
            woken = semaphore.Wait(timeoutMs);
        }
    }
    request.Wake();
    return woken;
}

// Waits for the completion of the request as the time limit and the callback say. A wake-up
// without it is a count an earlier call left in the reused semaphore: the wait goes on.
WaitOutcome WaitForResponse(PendingRequest& request, bool registered, uint32_t startTick, uint32_t timeoutMs,
                            bool (*callback)(void* context), void* context) {
    auto elapsed = [startTick] { return kernel::TickCount() - startTick; };
    bool limited = timeoutMs != kernel::kInfinite;
    if (callback == nullptr) {
        // The first sleep counts from the start, read a moment ago.
        uint32_t now = startTick;
        for (bool first = true;; first = false) {
            if (!first) now = kernel::TickCount();
            uint32_t left = kernel::kInfinite;
            if (limited) {
                uint32_t spent = now - startTick;
                if (spent >= timeoutMs) return WaitOutcome::TimedOut;
                left = timeoutMs - spent;
            }
            uint32_t woken = SleepOnRequest(request, registered, left, now);
            if (woken == kernel::kWaitObject0) {
                if (request.IsDone()) return WaitOutcome::Signalled;
                continue;
            }
            // A wait that failed ends as it always did: an endless one looks for a response.
            if (woken != kernel::kWaitTimeout && !limited) return WaitOutcome::Signalled;
            return WaitOutcome::TimedOut;
        }
    }
    if (limited && elapsed() >= timeoutMs) return WaitOutcome::TimedOut;
    for (;;) {
        // Also completed in memory by a pass that the callback's own waits ran on this thread.
        if (request.IsDone()) return WaitOutcome::Signalled;
        if (SleepOnRequest(request, registered, kCallbackPeriodMs, kernel::TickCount()) == kernel::kWaitObject0 &&
            request.IsDone())
            return WaitOutcome::Signalled;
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
    if (!CanSend(channel, target, data, length) || !AdmitToTarget(channel, target, data, length, &counted)) return 0;
    ChannelHost& host = TheChannelHost();
    uint32_t sequence = host.DrawSequenceNumber();
    SharePacket draft = DraftPacket(host, channel, target, data, length, PacketType::Request, sequence);
    uint32_t startTick = kernel::TickCount();
    PendingRequest request(*channel, sequence, draft.targetName);
    // Registered before the request is sent, so its response cannot arrive first.
    bool registered = channel->RegisterPendingRequest(&request);
    if (!host.SendPacket(draft, counted, &request.life)) {
        channel->RemovePendingRequest(&request);
        RefuseNotOpened();
        return 0;
    }
    CountSent(draft);

    // Why no response is handed out, unless one is: another call waits under the same key, the
    // channel was closed, its target was found gone, the time ran out or the callback said stop.
    Failure reason = Failure::Busy;
    bool waitForNothing = !registered && timeoutMs == kernel::kInfinite && callback == nullptr;
    if (!waitForNothing) {
        WaitOutcome outcome = WaitForResponse(request, registered, startTick, timeoutMs, callback, context);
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
    if (reason == Failure::TimedOut)
        vekipc::counters::AddShared(vekipc::counters::OfChannel(channel->Id()).requestsTimedOut, 1);
    return FailWith(reason, -1);
}
