// ping: synchronous requests against an echo endpoint, one at a time, timed from the call to
// its return, and summed up as ping does.
#include <algorithm>
#include <chrono>

#include "commands.h"
#include "endpoint.h"
#include "text.h"

namespace vekipc::cli {

namespace {

using Clock = std::chrono::steady_clock;

class Pinger {
public:
    Pinger(Endpoint& endpoint, Channel* channel, const PingOptions& options)
        : endpoint_(endpoint), channel_(channel), options_(options) {}

    // False when the run has to end: stopped, or the target went away.
    bool Pause(uint32_t ms) {
        // Fixed once, so that a wake-up does not lengthen the pause: with ms = 1000 and a stray
        // response after 300 ms, the next wait is for about 700.
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Must come before the look at Over, because a pending notice only counts once
            // TakeEvents has set targetGone_.
            TakeEvents();
            if (Over()) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // With an interval of 0 this returns on the first pass, after events and a stop have
            // still been looked at once.
            if (left <= 0) return true;
            // The wait doubles as the pause: a stop or a notice ends it early.
            int event = ChannelWaitForEvent(channel_, static_cast<unsigned int>(left));
            if (event == VEKIPC_EVENT_CLOSED || event == VEKIPC_EVENT_FAILURE) return false;
        }
    }

    // One round trip; false when the run has to end.
    bool Ping(uint32_t number) {
        TakeEvents();
        if (Over()) return false;
        std::string payload(options_.size, '\0');
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((number + i) & 0xFF);
        SharePacket* response = nullptr;
        unsigned int timeout = options_.timeoutMs == 0 ? VEKIPC_INFINITE : options_.timeoutMs;
        auto start = Clock::now();
        int sequence =
            ChannelSendRequestSync(channel_, options_.target.c_str(), payload.data(), static_cast<int>(payload.size()),
                                   &response, timeout, &Pinger::KeepWaiting, this);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Refused also when a stop closed the channel after the look above.
        if (sequence == 0 && Over()) return false;
        if (sequence == 0) SendRefused();
        // Only now, so that a refusal is reported alone.
        Header();
        if (sequence < 0) {
            if (Over()) return false;
            ++sent_;
            Report(number, "no response within " + std::to_string(options_.timeoutMs) + " ms", "lost");
            return true;
        }
        ++sent_;
        bool same = response->payloadLength == payload.size() &&
                    (payload.empty() ||
                     std::equal(payload.begin(), payload.end(), static_cast<const char*>(response->payload)));
        DestroySharePacket(response);
        if (!same) {
            Report(number, "the response carries other bytes than the request", "wrong");
            return true;
        }
        times_.push_back(ms);
        if (options_.quiet) return true;
        if (options_.json) {
            PrintLine(JsonLine({{"event", "response"}, {"seq", number}, {"bytes", options_.size}, {"time_ms", ms}}));
        } else {
            PrintLine(std::to_string(options_.size) + " bytes from " + options_.target +
                      ": seq=" + std::to_string(number) + " time=" + Milliseconds(ms) + " ms");
        }
        return true;
    }

    int Summary() {
        // Prints the header now if the run ended before any request got that far.
        Header();
        size_t received = times_.size();
        size_t lost = sent_ - received;
        // Whole percent, rounded down: 3 requests with 2 responses give 1 * 100 / 3 = 33. The test
        // keeps a run without a counted request from dividing by zero.
        int percent = sent_ == 0 ? 0 : static_cast<int>(lost * 100 / sent_);
        if (options_.json) {
            nlohmann::ordered_json summary = {{"event", "summary"},
                                              {"target", options_.target},
                                              {"requests", sent_},
                                              {"responses", received},
                                              {"lost", lost}};
            // Without a response there are no figures, and the keys are left out instead of being
            // set to zero.
            if (received > 0) {
                RoundTripSummary figures = Summarize(times_);
                summary["min_ms"] = figures.min;
                summary["median_ms"] = figures.median;
                summary["p99_ms"] = figures.p99;
                summary["max_ms"] = figures.max;
            }
            PrintLine(JsonLine(summary));
        } else {
            PrintLine("");
            PrintLine("--- " + options_.target + " ping statistics ---");
            PrintLine(std::to_string(sent_) + " requests, " + std::to_string(received) + " responses, " +
                      std::to_string(lost) + " lost (" + std::to_string(percent) + "%)");
            if (received > 0) {
                RoundTripSummary figures = Summarize(times_);
                PrintLine("round trip min/median/p99/max = " + Milliseconds(figures.min) + "/" +
                          Milliseconds(figures.median) + "/" + Milliseconds(figures.p99) + "/" +
                          Milliseconds(figures.max) + " ms");
            }
        }
        // Some loss alone is no failure: 1 response out of 10 is enough, as long as the target did
        // not go away.
        return received > 0 && !targetGone_ ? kStatusOk : kStatusFailed;
    }

private:
    void Header() {
        if (headerDone_ || options_.json) return;
        headerDone_ = true;
        PrintLine("PING " + options_.target + " on channel " + std::to_string(options_.channel) + ", " +
                  std::to_string(options_.size) + " bytes per request");
    }

    bool Over() const { return targetGone_ || endpoint_.Stopped(); }

    // Late responses of lost requests land on the receive list: released unread. A notice about
    // the target ends the run.
    void TakeEvents() {
        while (SharePacket* stale = ChannelGetRecvPacket(channel_)) DestroySharePacket(stale);
        DisconnectNotice notice{};
        while (ChannelGetDisconnect(channel_, &notice)) {
            // Every notice is taken off the channel, but only the first one about the target is
            // reported.
            if (targetGone_ || NameFromField(notice.peerName) != options_.target) continue;
            targetGone_ = true;
            Header();
            if (options_.json) {
                PrintLine(JsonLine(DisconnectJson(notice)));
            } else {
                PrintLine("endpoint '" + options_.target + "' went away (disconnect notice on channel " +
                          std::to_string(notice.channelId) + ")");
            }
        }
    }

    // Static, since the library takes a plain function and a context pointer; true means go on
    // waiting.
    static bool KeepWaiting(void* context) {
        auto* pinger = static_cast<Pinger*>(context);
        pinger->TakeEvents();
        return !pinger->Over();
    }

    void Report(uint32_t number, const std::string& what, const char* event) {
        if (options_.json) {
            PrintLine(JsonLine({{"event", event}, {"seq", number}}));
        } else {
            PrintLine("seq=" + std::to_string(number) + ": " + what);
        }
    }

    Endpoint& endpoint_;
    Channel* channel_;
    const PingOptions& options_;
    size_t sent_ = 0;
    std::vector<double> times_;
    bool targetGone_ = false;
    bool headerDone_ = false;
};

}  // namespace

int RunPing(const PingOptions& options) {
    RequirePayloadFits(options.size);
    RequireRunning(options.target);
    Endpoint endpoint;
    endpoint.Start(options.name);
    Channel* channel = endpoint.Open(options.channel);
    Pinger pinger(endpoint, channel, options);
    for (uint32_t number = 1; options.count == 0 || number <= options.count; ++number) {
        if (number > 1 && !pinger.Pause(options.intervalMs)) break;
        if (!pinger.Ping(number)) break;
    }
    return pinger.Summary();
}

}  // namespace vekipc::cli
