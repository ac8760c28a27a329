/*
 * Checks words from the command line, decodes hex payloads, and turns packets, notices, timings
 * and counters into lines or JSON. A packet is first copied by ViewOf into a PacketView, which
 * PacketLine or PacketJson then renders. A published counter block passes through ReadCounters
 * into Counters, and CountersLines or CountersJson prints it, as totals or, given an earlier
 * reading, as rates. The functions share constant tables only. The name and channel checks return
 * an empty string for good input, while HexDecode and ReadCounters return false and fill in
 * *problem.
 */
#include "text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vekipc::cli {

// The length is counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
std::string EndpointNameProblem(const std::string& name) {
    if (name.empty() || name.size() > VEKIPC_MAX_NAME)
        return "endpoint name '" + name + "' has " + std::to_string(name.size()) + " characters; it must have 1 to " +
               std::to_string(VEKIPC_MAX_NAME);
    // The library cuts a name at its first NUL; a person cannot type one, a script can.
    if (name.find('\0') != std::string::npos) return "endpoint name contains a NUL character";
    return {};
}

std::string ChannelProblem(const std::string& text) {
    const std::string range = "1 to " + std::to_string(VEKIPC_MAX_CHANNELS);
    // Nine digits at most keep std::stol in range even where long has 32 bits: 999999999 is below
    // 2147483647.
    bool digits = !text.empty() && text.size() <= 9 &&
                  std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) return "channel '" + text + "' is not a number from " + range;
    long id = std::stol(text);
    // A number such as 0 passes the digit test and is refused here.
    if (id < 1 || id > VEKIPC_MAX_CHANNELS) return "channel " + text + " is outside " + range;
    return {};
}

// The loop variable is unsigned because a negative char would shift to a negative index. Byte 0xAF
// gives 10 and 15, thus "af".
std::string HexEncode(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

namespace {

// Returns 0 to 15, or -1 for anything else, which HexDecode tests for.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Reads digits in pairs: "4a 4B" gives the bytes 0x4A and 0x4B. Empty text or white space alone
// succeeds with no bytes. On failure *bytes may hold the part decoded so far; on success *problem
// is left as it was.
bool HexDecode(std::string_view text, std::string* bytes, std::string* problem) {
    bytes->clear();
    // The first digit of an unfinished byte, or -1 between bytes.
    int high = -1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // White space is skipped only between bytes. Within one it falls through to the error
        // below: "4 a" fails at position 2, counted from 1.
        if (IsSpace(c) && high < 0) continue;
        int value = HexValue(c);
        if (value < 0) {
            if (IsSpace(c)) {
                *problem = "hex payload splits a byte with white space at position " + std::to_string(i + 1);
            } else {
                *problem = "hex payload has '" + std::string(1, c) + "' at position " + std::to_string(i + 1) +
                           ", which is not a hex digit";
            }
            return false;
        }
        // For "4a" the first digit sets high to 4, and the second gives 4 << 4 | 10, which is
        // 0x4A.
        if (high < 0) {
            high = value;
        } else {
            *bytes += static_cast<char>(high << 4 | value);
            high = -1;
        }
    }
    // The text ended in the middle of a byte: "4a4" leaves high at 4.
    if (high >= 0) {
        *problem = "hex payload has an odd number of digits";
        return false;
    }
    return true;
}

// True when the bytes can be shown as text: valid UTF-8 without control characters other than tab,
// line feed and carriage return. Empty input counts as printable.
bool IsPrintable(std::string_view bytes) {
    // One final NUL is forgiven, so that a C string sent with its terminator is still text. A NUL
    // elsewhere fails the control character test.
    if (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    for (size_t i = 0; i < bytes.size();) {
        auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) return false;
            ++i;
            continue;
        }
        // A UTF-8 sequence: its length from the lead byte, shortest form only, no surrogates.
        size_t length = byte >= 0xF0 && byte <= 0xF4 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 && byte <= 0xDF ? 2 : 0;
        // Bytes above 0xF4 passed the test for 0xE0 and got length 3; they begin no valid
        // sequence.
        if (byte > 0xF4) length = 0;
        // Length 0 also covers a continuation byte without a lead, and 0xC0 and 0xC1. The second
        // test refuses a sequence cut off by the end, before the loop below would read past it.
        if (length == 0 || i + length > bytes.size()) return false;
        // Keeps the lead byte's data bits; each following byte adds six. For E2 82 AC the value
        // goes from 2 to 130 to 8364, which is U+20AC.
        uint32_t point = byte & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = point << 6 | (next & 0x3F);
        }
        // Two-byte sequences need no test, as the leads 0xC0 and 0xC1 were refused above. E0 80 80
        // gives 0, below 0x800, and is refused.
        bool shortest = (length == 3 && point >= 0x800) || (length == 4 && point >= 0x10000) || length == 2;
        if (!shortest || (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) return false;
        // C1 control characters print as nothing or as garbage.
        if (point >= 0x80 && point <= 0x9F) return false;
        i += length;
    }
    return true;
}

// Joins consecutive channels into ranges: 3, 1, 2, 2, 7 gives "1-3, 7". The list is taken by value
// because it is sorted here, and duplicates must go, since an equal neighbour would break a run.
std::string ChannelList(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string text;
    for (size_t i = 0; i < ids.size();) {
        // Moves to one past the last channel of the run that starts at i.
        size_t end = i + 1;
        while (end < ids.size() && ids[end] == ids[end - 1] + 1) ++end;
        if (!text.empty()) text += ", ";
        text += std::to_string(ids[i]);
        if (end - i > 1) text += "-" + std::to_string(ids[end - 1]);
        i = end;
    }
    return text;
}

// A name of full length leaves no room for a NUL in the field, so the read is bounded by the
// field's size.
std::string NameFromField(const char (&field)[VEKIPC_MAX_NAME]) {
    return std::string(field, strnlen(field, VEKIPC_MAX_NAME));
}

std::string PacketTypeName(uint32_t type) {
    switch (type) {
        case VEKIPC_SEND:
            return "send";
        case VEKIPC_REQUEST:
            return "request";
        case VEKIPC_RESPONSE:
            return "response";
        default:
            return "type " + std::to_string(type);
    }
}

// Copies what is shown, so the view does not depend on the packet's memory. length keeps the full
// size even when maxBytes cuts the payload.
PacketView ViewOf(const SharePacket& packet, uint32_t maxBytes) {
    PacketView view;
    view.channel = packet.channelId;
    view.type = packet.type;
    view.sender = NameFromField(packet.senderName);
    view.sequence = packet.sequence;
    if (packet.payload != nullptr && packet.payloadLength > 0) {
        view.length = packet.payloadLength;
        view.payload.assign(static_cast<const char*>(packet.payload), std::min(packet.payloadLength, maxBytes));
        // Judged on the whole payload, not on the part kept: a cut inside a multi-byte character
        // must not turn text into hex.
        view.text = IsPrintable(std::string_view(static_cast<const char*>(packet.payload), packet.payloadLength));
    }
    return view;
}

namespace {

// What a cut payload leaves out.
size_t BytesCut(const PacketView& packet) { return packet.length - packet.payload.size(); }

std::string ByteCount(size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

}  // namespace

std::string JsonLine(const nlohmann::ordered_json& value) {
    // Indent -1 keeps everything on one line, and false leaves UTF-8 unescaped. With replace,
    // invalid UTF-8, such as a character split by --max-bytes, becomes U+FFFD instead of making
    // dump throw.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string PacketLine(const PacketView& packet) {
    std::string line = "channel " + std::to_string(packet.channel) + ": " + PacketTypeName(packet.type) + " from '" +
                       packet.sender + "', sequence " + std::to_string(packet.sequence) + ", " +
                       ByteCount(packet.length);
    // Ten bytes cut to four read "10 bytes, the first 4"; cut to zero, the line ends with "none
    // shown".
    if (BytesCut(packet) > 0) {
        if (packet.payload.empty()) return line + ", none shown";
        line += ", the first " + std::to_string(packet.payload.size());
    }
    // Nothing was cut here, so the packet itself was empty.
    if (packet.payload.empty()) return line;
    // Text is shown quoted with JSON's escapes, so that line ends and a final NUL stay visible.
    if (packet.text) return line + ": " + JsonLine(packet.payload);
    return line + " (hex): " + HexEncode(packet.payload);
}

nlohmann::ordered_json PacketJson(const PacketView& packet) {
    nlohmann::ordered_json object = {
        {"event", "packet"},       {"channel", packet.channel},   {"type", PacketTypeName(packet.type)},
        {"sender", packet.sender}, {"sequence", packet.sequence}, {"length", packet.length}};
    // The key tells a reader how to take the value: "text" is the payload itself, "hex" its
    // encoded bytes. "more" appears only after a cut and counts the bytes left out.
    if (packet.text) {
        object["text"] = packet.payload;
    } else {
        object["hex"] = HexEncode(packet.payload);
    }
    if (BytesCut(packet) > 0) object["more"] = BytesCut(packet);
    return object;
}

std::string DisconnectLine(const DisconnectNotice& notice) {
    return "channel " + std::to_string(notice.channelId) + ": '" + NameFromField(notice.peerName) + "' went away";
}

nlohmann::ordered_json DisconnectJson(const DisconnectNotice& notice) {
    return {{"event", "disconnect"}, {"channel", notice.channelId}, {"peer", NameFromField(notice.peerName)}};
}

// times must not be empty, because front, back and the rank below need at least one element. It is
// taken by value because it is sorted here.
RoundTripSummary Summarize(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    RoundTripSummary summary;
    summary.min = times.front();
    summary.max = times.back();
    // With an even count the two middle times are averaged: 1, 2, 3, 10 gives 2.5.
    summary.median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    // Nearest rank: the smallest time that at least 99% of the times do not exceed.
    size_t rank = (n * 99 + 99) / 100;
    // The rank is 99% of n rounded up: 99 for 100 times, 198 for 200. Below 100 times it equals n,
    // so p99 is then the maximum.
    summary.p99 = times[rank - 1];
    return summary;
}

std::string Milliseconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

// The position is the meaning: ReadCounters stores the block's figures by index, and both printers
// take the name at the same index. Reordering this list would mislabel figures.
const char* const kEndpointFigureNames[kEndpointFigureCount] = {
    "direct_pushes",       "thread_pushes",      "refused_held_bound", "refused_too_large", "refused_closed",
    "refused_invalid",     "held_bytes",         "held_targets",       "largest_backlog",   "ring_entries",
    "ring_high_water",     "led_passes",         "thread_passes",      "peers_known",       "queues_open",
    "refused_not_running", "refused_not_opened",
};
// Runs parallel to the names above. Figures marked true are levels, such as held_bytes, and are
// printed as they stand even when the others become rates.
const bool kEndpointFigureIsLevel[kEndpointFigureCount] = {
    false, false, false, false, false, false, true, true, true, true, true, false, false, true, true, false, false,
};
const char* const kChannelFigureNames[kChannelFigureCount] = {
    "packets_sent",  "bytes_sent",     "packets_received",   "bytes_received",
    "requests_sent", "responses_sent", "requests_timed_out", "notices_posted",
};

namespace {

// memcpy, because the offset need not suit the type's alignment: the 8-byte figures start at
// offset 12. The caller must have checked that the data is long enough.
uint32_t WordAt(std::string_view data, size_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, data.data() + offset, sizeof word);
    return word;
}

uint64_t FigureAt(std::string_view data, size_t offset) {
    uint64_t figure = 0;
    std::memcpy(&figure, data.data() + offset, sizeof figure);
    return figure;
}

// A figure as --watch gives it: a level as it is, a count per second.
std::string RateText(uint64_t now, uint64_t before, double seconds) {
    // A count that went down belongs to an endpoint that started again: counted from 0.
    uint64_t counted = now >= before ? now - before : now;
    char text[32];
    // seconds must not be 0. From 200 to 500 in 2 seconds gives "150/s"; from 200 down to 40 gives
    // "20/s".
    std::snprintf(text, sizeof text, "%.0f/s", static_cast<double>(counted) / seconds);
    return text;
}

// The same rule for a restarted endpoint as in RateText, but unrounded, for JSON.
double Rate(uint64_t now, uint64_t before, double seconds) {
    return static_cast<double>(now >= before ? now - before : now) / seconds;
}

}  // namespace

// All checks come before the first write, so *counters is unchanged on failure. The size is tested
// first because the reads after it depend on it; surplus bytes are ignored.
bool ReadCounters(std::string_view data, Counters* counters, std::string* problem) {
    if (data.size() < kCountersDataBytes) {
        *problem =
            "its counters have " + std::to_string(data.size()) + " bytes, not " + std::to_string(kCountersDataBytes);
        return false;
    }
    if (WordAt(data, 0) != kCountersMagic) {
        *problem = "what it publishes as counters is no counter block";
        return false;
    }
    if (WordAt(data, 4) != kCountersVersion) {
        *problem = "its counters are of version " + std::to_string(WordAt(data, 4)) + ", this tool reads version " +
                   std::to_string(kCountersVersion);
        return false;
    }
    if (WordAt(data, 8) != VEKIPC_MAX_CHANNELS) {
        *problem = "its counters cover " + std::to_string(WordAt(data, 8)) + " channels, not " +
                   std::to_string(VEKIPC_MAX_CHANNELS);
        return false;
    }
    // Three 4-byte words precede the figures, hence the 12. With 17 endpoint figures the channels
    // start at 12 + 136 = 148, and with 8 figures each, channel 2 starts at 212.
    for (size_t i = 0; i < kEndpointFigureCount; ++i) counters->endpoint[i] = FigureAt(data, 12 + 8 * i);
    for (size_t channel = 0; channel < VEKIPC_MAX_CHANNELS; ++channel)
        for (size_t i = 0; i < kChannelFigureCount; ++i)
            counters->channels[channel][i] =
                FigureAt(data, 12 + kEndpointFigureCount * 8 + (channel * kChannelFigureCount + i) * 8);
    return true;
}

std::vector<int> ActiveChannels(const Counters& counters) {
    std::vector<int> ids;
    for (size_t channel = 0; channel < VEKIPC_MAX_CHANNELS; ++channel)
        for (uint64_t figure : counters.channels[channel])
            if (figure != 0) {
                // Channels are numbered from 1, the array from 0. One figure other than zero is
                // enough, and the break keeps a channel from being listed twice.
                ids.push_back(static_cast<int>(channel + 1));
                break;
            }
    return ids;
}

// Without earlier it prints totals; with it, rates over the given seconds.
std::vector<std::string> CountersLines(const std::string& name, const Counters& counters, const Counters* earlier,
                                       double seconds) {
    auto line = [](const char* figure, const std::string& value) {
        char text[96];
        std::snprintf(text, sizeof text, "  %-20s %s", figure, value.c_str());
        return std::string(text);
    };
    std::vector<std::string> lines{"endpoint '" + name + "'" + (earlier != nullptr ? ", per second" : "")};
    for (size_t i = 0; i < kEndpointFigureCount; ++i) {
        uint64_t now = counters.endpoint[i];
        // Levels keep their present value, even beside rates.
        bool rate = earlier != nullptr && !kEndpointFigureIsLevel[i];
        lines.push_back(
            line(kEndpointFigureNames[i], rate ? RateText(now, earlier->endpoint[i], seconds) : std::to_string(now)));
    }
    // Chosen by present totals, not by change, so under --watch a channel that has gone quiet
    // stays listed with "0/s".
    for (int id : ActiveChannels(counters)) {
        lines.push_back("channel " + std::to_string(id));
        const uint64_t* figures = counters.channels[id - 1];
        for (size_t i = 0; i < kChannelFigureCount; ++i)
            lines.push_back(line(kChannelFigureNames[i],
                                 earlier != nullptr ? RateText(figures[i], earlier->channels[id - 1][i], seconds)
                                                    : std::to_string(figures[i])));
    }
    return lines;
}

// Makes the same choices as CountersLines, but rates are unrounded numbers and totals stay
// integers.
nlohmann::ordered_json CountersJson(const std::string& name, const Counters& counters, const Counters* earlier,
                                    double seconds) {
    nlohmann::ordered_json endpoint = nlohmann::ordered_json::object();
    for (size_t i = 0; i < kEndpointFigureCount; ++i) {
        if (earlier != nullptr && !kEndpointFigureIsLevel[i])
            endpoint[kEndpointFigureNames[i]] = Rate(counters.endpoint[i], earlier->endpoint[i], seconds);
        else
            endpoint[kEndpointFigureNames[i]] = counters.endpoint[i];
    }
    nlohmann::ordered_json channels = nlohmann::ordered_json::object();
    for (int id : ActiveChannels(counters)) {
        nlohmann::ordered_json figures = nlohmann::ordered_json::object();
        for (size_t i = 0; i < kChannelFigureCount; ++i) {
            uint64_t now = counters.channels[id - 1][i];
            if (earlier != nullptr)
                figures[kChannelFigureNames[i]] = Rate(now, earlier->channels[id - 1][i], seconds);
            else
                figures[kChannelFigureNames[i]] = now;
        }
        channels[std::to_string(id)] = figures;
    }
    nlohmann::ordered_json value = {{"name", name}};
    // Present only with rates, so that a reader can tell the two forms apart.
    if (earlier != nullptr) value["rates"] = true;
    value["endpoint"] = endpoint;
    value["channels"] = channels;
    return value;
}

}  // namespace vekipc::cli
