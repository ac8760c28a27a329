// What the tool reads from a person and prints back: names and channel numbers as typed,
// payloads as text or hex, packets and notices as lines or JSON objects, round-trip figures.
// Nothing here talks to the library, so all of it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vekIPC.h"

namespace vekipc::cli {

// Empty when name can name an endpoint, else what is wrong with it.
std::string EndpointNameProblem(const std::string& name);
// Empty when text is a channel number from 1 to 64, else what is wrong with it.
std::string ChannelProblem(const std::string& text);

// Lower-case digits, two per byte, nothing between them.
std::string HexEncode(std::string_view bytes);
// Pairs of hex digits, white space anywhere between pairs ignored. On a bad digit or an odd
// count gives false and says why in *problem.
bool HexDecode(std::string_view text, std::string* bytes, std::string* problem);

// Whether bytes read as text: valid UTF-8 with no control characters but tab and line ends,
// and at most one NUL, at the very end (C hosts often send a string with its terminator).
bool IsPrintable(std::string_view bytes);

// Ids in ascending order with runs folded: "1-64", "1, 3, 5-7".
std::string ChannelList(std::vector<int> ids);

// A name field of a shared record: up to 32 characters, with no NUL when it has exactly 32.
std::string NameFromField(const char (&field)[VEKIPC_MAX_NAME]);

// "send", "request", "response", or "type N" for a value no endpoint of ours writes.
std::string PacketTypeName(uint32_t type);

// The part of a packet that is printed, read out of the record once: at most maxBytes of its
// payload, and the payload's whole length.
struct PacketView {
    int channel = 0;
    uint32_t type = 0;
    std::string sender;
    uint32_t sequence = 0;
    std::string payload;
    size_t length = 0;
    bool text = true;  // the whole payload reads as text; else it is shown as hex
};
PacketView ViewOf(const SharePacket& packet, uint32_t maxBytes = UINT32_MAX);

// channel 3: send from 'alice', sequence 12, 5 bytes: "hello"
// A cut one: channel 3: send from 'alice', sequence 12, 5 bytes, the first 2: "he"
// (", none shown" when none is).
std::string PacketLine(const PacketView& packet);
// {"event":"packet","channel":3,"type":"send","sender":"alice","sequence":12,"length":5,"text":"hello"};
// "hex" instead of "text" when the payload is not printable; "more" counts the bytes cut off.
nlohmann::ordered_json PacketJson(const PacketView& packet);

// channel 3: 'alice' went away
std::string DisconnectLine(const DisconnectNotice& notice);
// {"event":"disconnect","channel":3,"peer":"alice"}
nlohmann::ordered_json DisconnectJson(const DisconnectNotice& notice);

// One JSON object on one line; bytes that are not UTF-8 become U+FFFD instead of an error.
std::string JsonLine(const nlohmann::ordered_json& value);

// Round-trip times in milliseconds, as ping summarises them. The median of an even count is
// the mean of the middle two; p99 is the nearest-rank percentile.
struct RoundTripSummary {
    double min = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};
// times must not be empty.
RoundTripSummary Summarize(std::vector<double> times);

// Milliseconds with three decimals: "0.087".
std::string Milliseconds(double ms);

// The counters an endpoint publishes in the segment NAME + "_COUNTERS" (docs/api.md, "Counters"),
// read from a copy of its data area: the endpoint's figures, then eight for each channel.
constexpr uint32_t kCountersMagic = 0x544E4356;
constexpr uint32_t kCountersVersion = 1;
constexpr size_t kEndpointFigureCount = 17;
constexpr size_t kChannelFigureCount = 8;
// The data area's bytes: the header's three words, 17 endpoint figures, 64 channels of eight.
constexpr size_t kCountersDataBytes = 12 + kEndpointFigureCount * 8 + VEKIPC_MAX_CHANNELS * kChannelFigureCount * 8;
extern const char* const kEndpointFigureNames[kEndpointFigureCount];
extern const char* const kChannelFigureNames[kChannelFigureCount];
// Whether each endpoint figure tells a state (a size now, a most ever) rather than a count of
// events, which --watch gives as a rate.
extern const bool kEndpointFigureIsLevel[kEndpointFigureCount];

struct Counters {
    uint64_t endpoint[kEndpointFigureCount] = {};
    uint64_t channels[VEKIPC_MAX_CHANNELS][kChannelFigureCount] = {};
};
// Another process wrote these bytes: false, and why in *problem, unless they are a block of this
// version in full.
bool ReadCounters(std::string_view data, Counters* counters, std::string* problem);
// The channels with any figure above 0.
std::vector<int> ActiveChannels(const Counters& counters);
// Lines "  name  value" under a heading per part; with rates (from --watch), the figures that count
// events are given per second as "N/s" over the seconds between earlier and counters.
std::vector<std::string> CountersLines(const std::string& name, const Counters& counters,
                                       const Counters* earlier = nullptr, double seconds = 1);
// {"name":...,"endpoint":{...},"channels":{"3":{...}}}; with earlier, the counted figures are
// per second ("rates": true).
nlohmann::ordered_json CountersJson(const std::string& name, const Counters& counters,
                                    const Counters* earlier = nullptr, double seconds = 1);

}  // namespace vekipc::cli
