// The tool's text forms: what it accepts from a person and what it prints, without processes.
#include <gtest/gtest.h>

#include <cstring>

#include "text.h"

namespace vekipc::cli {
namespace {

// Feeds tables of inputs to the tool's text functions and compares the complete output strings, so
// a changed word, space or key order fails here. Names, channel numbers and hex text go in and
// come back as a problem text or as bytes. Packets pass through ViewOf into a PacketView, which
// PacketLine and PacketJson both render, and counter blocks pass through ReadCounters into a
// Counters that is printed as JSON or lines. The tests share the builders Packet and CounterBlock
// but no mutable state, so they can run in any order.
TEST(ToolText, EndpointNames) {
    // The explicit length 10 keeps the NUL and the text behind it. Built from the bare literal,
    // the string would end after "nul" and the case would test a plain three-character name.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"a", true}, {std::string(32, 'n'), true},  {"with space and ?*", true},
        {"", false}, {std::string(33, 'n'), false}, {std::string("nul\0inside", 10), false},
    };
    for (const Case& c : cases) {
        std::string problem = EndpointNameProblem(c.name);
        EXPECT_EQ(problem.empty(), c.valid) << "'" << c.name << "': " << problem;
        if (!c.valid) {
            EXPECT_NE(problem.find("endpoint name"), std::string::npos) << problem;
        }
    }
    // The message quotes the refused name in full and gives its real length, here 33 against the
    // limit of 32.
    EXPECT_EQ(EndpointNameProblem(std::string(33, 'x')),
              "endpoint name '" + std::string(33, 'x') + "' has 33 characters; it must have 1 to 32");
}

TEST(ToolText, ChannelNumbers) {
    // A leading zero is accepted, so "01" names channel 1.
    for (const char* valid : {"1", "7", "64", "01"}) EXPECT_EQ(ChannelProblem(valid), "") << valid;
    // Two refusals are told apart. A number that was read but lies out of range is printed bare,
    // as with 65 or 999999999. Text not taken as a number is quoted, and that includes the
    // 20-digit string although it consists of digits.
    struct Case {
        const char* text;
        const char* problem;
    } invalid[] = {
        {"0", "channel 0 is outside 1 to 64"},
        {"65", "channel 65 is outside 1 to 64"},
        {"999999999", "channel 999999999 is outside 1 to 64"},
        {"abc", "channel 'abc' is not a number from 1 to 64"},
        {"-1", "channel '-1' is not a number from 1 to 64"},
        {"1.5", "channel '1.5' is not a number from 1 to 64"},
        {"", "channel '' is not a number from 1 to 64"},
        {"12345678901234567890", "channel '12345678901234567890' is not a number from 1 to 64"},
    };
    for (const Case& c : invalid) EXPECT_EQ(ChannelProblem(c.text), c.problem) << c.text;
}

TEST(ToolText, HexBothWays) {
    std::string all;
    // The counter is an int because a byte-sized one would wrap from 255 to 0 and the loop would
    // not end.
    for (int byte = 0; byte < 256; ++byte) all += static_cast<char>(byte);
    std::string decoded;
    std::string problem;
    ASSERT_TRUE(HexDecode(HexEncode(all), &decoded, &problem)) << problem;
    EXPECT_EQ(decoded, all);
    // The length 3 must be given, since the literal starts with a NUL and would otherwise make an
    // empty string.
    EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(HexEncode(""), "");

    // White space may stand between whole bytes and at either end, and digits may be of either
    // case.
    struct Case {
        const char* text;
        std::string bytes;
    } valid[] = {
        {"", ""},
        {"00FF10", std::string("\x00\xff\x10", 3)},
        {"de ad\tbe\nef ", "\xde\xad\xbe\xef"},
        {"  41  ", "A"},
    };
    for (const Case& c : valid) {
        // The same output string serves all the cases and still holds 256 bytes from the round
        // trip when the first one runs. Expecting an empty result there shows that decoding
        // replaces the old contents and does not append.
        ASSERT_TRUE(HexDecode(c.text, &decoded, &problem)) << c.text << ": " << problem;
        EXPECT_EQ(decoded, c.bytes) << c.text;
    }
    // Positions count from 1 and include white space: in "00 0x" the x is the fifth character. In
    // "0 0" the space at position 2 comes after a single digit, so it would split a byte.
    struct Bad {
        const char* text;
        const char* problem;
    } invalid[] = {
        {"abc", "hex payload has an odd number of digits"},
        {"zz", "hex payload has 'z' at position 1, which is not a hex digit"},
        {"00 0x", "hex payload has 'x' at position 5, which is not a hex digit"},
        {"0 0", "hex payload splits a byte with white space at position 2"},
    };
    for (const Bad& c : invalid) {
        EXPECT_FALSE(HexDecode(c.text, &decoded, &problem)) << c.text;
        EXPECT_EQ(problem, c.problem) << c.text;
    }
}

TEST(ToolText, PrintablePayloads) {
    // One NUL at the very end is tolerated, as a C string sent with its terminator has one, but a
    // second NUL or one in the middle is not. Multi-byte text must be well-formed UTF-8: a cut
    // sequence, an overlong form, a surrogate, a C1 control or a code point above U+10FFFF makes
    // the payload unprintable.
    struct Case {
        std::string bytes;
        bool printable;
    } cases[] = {
        {"", true},
        {"hello world", true},
        {"tab\tand\r\nline ends", true},
        {std::string("C string\0", 9), true},
        {"gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac \xf0\x9f\x99\x82", true},
        {std::string("\0", 1), true},
        {std::string("two\0\0", 5), false},
        {std::string("nul\0inside", 10), false},
        {"bell\a", false},
        {"del\x7f", false},
        {"\xff\xfe", false},
        {"cut \xc3", false},
        {"overlong \xc0\xaf", false},
        {"surrogate \xed\xa0\x80", false},
        {"c1 \xc2\x85", false},
        {"beyond \xf4\x90\x80\x80", false},
    };
    // The failure message shows the bytes in hex because many of these payloads would garble a
    // terminal or log.
    for (const Case& c : cases) EXPECT_EQ(IsPrintable(c.bytes), c.printable) << HexEncode(c.bytes);
}

TEST(ToolText, ChannelLists) {
    std::vector<int> all;
    for (int id = 1; id <= 64; ++id) all.push_back(id);
    EXPECT_EQ(ChannelList(all), "1-64");
    EXPECT_EQ(ChannelList({3}), "3");
    // The input is unsorted and has 3 twice. Sorted without duplicates it is 1, 3, 5, 6, 7, and
    // the run 5 to 7 becomes a range.
    EXPECT_EQ(ChannelList({7, 1, 3, 5, 6, 3}), "1, 3, 5-7");
    // Two neighbours are enough for a range, so 1 and 2 print as "1-2".
    EXPECT_EQ(ChannelList({1, 2, 4, 5}), "1-2, 4-5");
}

// Builds a record with the fixed channel 3 and sequence 12 that the expected strings contain. The
// payload pointer refers to the caller's string, so that string must outlive the record, and the
// record must not go to a function that frees its payload.
SharePacket Packet(uint32_t type, const char* sender, const std::string& payload) {
    SharePacket packet{};
    packet.channelId = 3;
    packet.type = type;
    packet.sequence = 12;
    // The copy stops at the field's width. A 32-character sender fills the field without a NUL,
    // while a shorter one is followed by the zeros from the initialization.
    std::memcpy(packet.senderName, sender, strnlen(sender, VEKIPC_MAX_NAME));
    packet.payloadLength = static_cast<uint32_t>(payload.size());
    packet.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
    return packet;
}

TEST(ToolText, PacketLinesAndObjects) {
    std::string full(32, 'f');
    struct Case {
        uint32_t type;
        std::string sender;
        std::string payload;
        std::string line;
        std::string json;
        // Cases that leave this out are shown whole. The cut cases set it: 5 bytes with a limit of
        // 2 print "he" and report 3 more, while a limit of 5 equals the length and so counts as no
        // cut.
        uint32_t maxBytes = UINT32_MAX;
    } cases[] = {
        {VEKIPC_SEND, "alice", "hello", R"(channel 3: send from 'alice', sequence 12, 5 bytes: "hello")",
         R"({"event":"packet","channel":3,"type":"send","sender":"alice","sequence":12,"length":5,"text":"hello"})"},
        {VEKIPC_REQUEST, "bob", std::string("\x00\xff\x10", 3),
         "channel 3: request from 'bob', sequence 12, 3 bytes (hex): 00ff10",
         R"({"event":"packet","channel":3,"type":"request","sender":"bob","sequence":12,"length":3,"hex":"00ff10"})"},
        {VEKIPC_RESPONSE, "carol", "", "channel 3: response from 'carol', sequence 12, 0 bytes",
         R"({"event":"packet","channel":3,"type":"response","sender":"carol","sequence":12,"length":0,"text":""})"},
        {VEKIPC_SEND, "dave", std::string("two\nlines\0", 10),
         R"(channel 3: send from 'dave', sequence 12, 10 bytes: "two\nlines\u0000")",
         R"({"event":"packet","channel":3,"type":"send","sender":"dave","sequence":12,"length":10,"text":"two\nlines\u0000"})"},
        {7, full, "x", "channel 3: type 7 from '" + full + "', sequence 12, 1 byte: \"x\"",
         R"({"event":"packet","channel":3,"type":"type 7","sender":")" + full +
             R"(","sequence":12,"length":1,"text":"x"})"},
        // Cut to --max-bytes: the whole length, what is shown and how much is not.
        {VEKIPC_SEND, "alice", "hello", R"(channel 3: send from 'alice', sequence 12, 5 bytes, the first 2: "he")",
         R"({"event":"packet","channel":3,"type":"send","sender":"alice","sequence":12,"length":5,"text":"he","more":3})",
         2},
        {VEKIPC_REQUEST, "bob", std::string("\x00\xff\x10", 3),
         "channel 3: request from 'bob', sequence 12, 3 bytes, the first 1 (hex): 00",
         R"({"event":"packet","channel":3,"type":"request","sender":"bob","sequence":12,"length":3,"hex":"00","more":2})",
         1},
        {VEKIPC_SEND, "alice", "hello", "channel 3: send from 'alice', sequence 12, 5 bytes, none shown",
         R"({"event":"packet","channel":3,"type":"send","sender":"alice","sequence":12,"length":5,"text":"","more":5})",
         0},
        {VEKIPC_SEND, "alice", "hello", R"(channel 3: send from 'alice', sequence 12, 5 bytes: "hello")",
         R"({"event":"packet","channel":3,"type":"send","sender":"alice","sequence":12,"length":5,"text":"hello"})", 5},
    };
    for (const Case& c : cases) {
        SharePacket packet = Packet(c.type, c.sender.c_str(), c.payload);
        PacketView view = ViewOf(packet, c.maxBytes);
        EXPECT_EQ(view.sender, c.sender);
        // substr clamps a count beyond the end, so the default limit yields the whole payload.
        EXPECT_EQ(view.payload, c.payload.substr(0, c.maxBytes));
        EXPECT_EQ(PacketLine(view), c.line);
        EXPECT_EQ(JsonLine(PacketJson(view)), c.json);
    }
}

TEST(ToolText, DisconnectLinesAndObjects) {
    DisconnectNotice notice{};
    // Five bytes without a terminator are enough, because the notice was zeroed above.
    std::memcpy(notice.peerName, "alice", 5);
    notice.channelId = 9;
    EXPECT_EQ(DisconnectLine(notice), "channel 9: 'alice' went away");
    EXPECT_EQ(JsonLine(DisconnectJson(notice)), R"({"event":"disconnect","channel":9,"peer":"alice"})");
    // A name of all 32 characters has no NUL in the field.
    std::memset(notice.peerName, 'z', sizeof notice.peerName);
    EXPECT_EQ(NameFromField(notice.peerName), std::string(32, 'z'));
}

TEST(ToolText, JsonLineSurvivesBytesThatAreNotUtf8) {
    // The JSON library's default is to throw on invalid UTF-8 when it prints. Here the bad byte
    // must come out as the replacement character U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(JsonLine({{"peer", "bad\xff"}}), "{\"peer\":\"bad\xef\xbf\xbd\"}");
}

TEST(ToolText, RoundTripSummaries) {
    // With an even number of times the median is the mean of the middle two: 1, 2, 3, 4 gives (2 +
    // 3) / 2 = 2.5.
    struct Case {
        std::vector<double> times;
        RoundTripSummary expected;
    } cases[] = {
        {{5}, {5, 5, 5, 5}},
        {{4, 1, 3, 2}, {1, 2.5, 4, 4}},
        {{3, 1, 2}, {1, 2, 3, 3}},
    };
    for (const Case& c : cases) {
        RoundTripSummary summary = Summarize(c.times);
        EXPECT_DOUBLE_EQ(summary.min, c.expected.min);
        EXPECT_DOUBLE_EQ(summary.median, c.expected.median);
        EXPECT_DOUBLE_EQ(summary.p99, c.expected.p99);
        EXPECT_DOUBLE_EQ(summary.max, c.expected.max);
    }
    // Nearest rank over the times 1 to count, given in descending order.
    struct Rank {
        // The rank is 0.99 times the count, rounded up: 101 times give 99.99 and so rank 100,
        // while 200 give exactly 198. As the times are 1 to count, the value equals its rank.
        size_t count;
        double p99;
    } ranks[] = {{100, 99}, {101, 100}, {200, 198}, {1000, 990}, {10, 10}};
    for (const Rank& r : ranks) {
        std::vector<double> times;
        // The index is unsigned, so the loop has to stop at 1; a test for >= 0 would hold for
        // ever.
        for (size_t i = r.count; i >= 1; --i) times.push_back(static_cast<double>(i));
        EXPECT_DOUBLE_EQ(Summarize(times).p99, r.p99) << r.count;
    }
    EXPECT_DOUBLE_EQ(Summarize(std::vector<double>(200, 1.0)).p99, 1.0);
    EXPECT_EQ(Milliseconds(0.0874), "0.087");
    EXPECT_EQ(Milliseconds(12.5), "12.500");
}

// A counter block as an endpoint lays it out: the header's words, then figure i of the endpoint
// at 12 + 8 i and figure i of channel c at 148 + 64 (c - 1) + 8 i, each holding a value of its own.
std::string CounterBlock() {
    std::string data(kCountersDataBytes, '\0');
    uint32_t header[] = {kCountersMagic, kCountersVersion, VEKIPC_MAX_CHANNELS};
    std::memcpy(&data[0], header, sizeof header);
    for (size_t i = 0; i < kEndpointFigureCount; ++i) {
        uint64_t value = 1000 + i;
        // The figures start at offset 12, which is no multiple of 8, so they are copied in rather
        // than written through a misaligned uint64_t pointer.
        std::memcpy(&data[12 + 8 * i], &value, 8);
    }
    uint64_t channel7Sent = 70, channel64Notices = 6400;
    // Channel 7 has index 6, so its first figure stands at 148 + 384 = 532.
    std::memcpy(&data[148 + 64 * 6], &channel7Sent, 8);
    // The last figure of the last channel starts at 148 + 4032 + 56 = 4236 and ends at 4244, the
    // size of the block, so reading it back checks the far edge.
    std::memcpy(&data[148 + 64 * 63 + 8 * 7], &channel64Notices, 8);
    return data;
}

TEST(ToolText, CountersAreReadAtTheirOffsets) {
    Counters counters;
    std::string problem;
    ASSERT_TRUE(ReadCounters(CounterBlock(), &counters, &problem)) << problem;
    for (size_t i = 0; i < kEndpointFigureCount; ++i) EXPECT_EQ(counters.endpoint[i], 1000 + i) << i;
    EXPECT_EQ(counters.channels[6][0], 70u);
    EXPECT_EQ(counters.channels[63][7], 6400u);
    // Channels whose figures are all zero are left out, both from this list and from the JSON
    // object below.
    EXPECT_EQ(ActiveChannels(counters), (std::vector<int>{7, 64}));
    nlohmann::ordered_json object = CountersJson("board", counters);
    EXPECT_EQ(object["endpoint"]["direct_pushes"], 1000);
    EXPECT_EQ(object["endpoint"]["queues_open"], 1014);
    EXPECT_EQ(object["endpoint"]["refused_not_running"], 1015);
    EXPECT_EQ(object["endpoint"]["refused_not_opened"], 1016);
    EXPECT_EQ(object["channels"]["7"]["packets_sent"], 70);
    EXPECT_EQ(object["channels"]["64"]["notices_posted"], 6400);
    EXPECT_EQ(object["channels"].size(), 2u);

    // Rates: counts per second, levels as they stand, a count that fell (a restart) from 0.
    Counters later = counters;
    later.endpoint[0] += 30;  // direct_pushes, a count
    later.endpoint[6] = 5;    // held_bytes, a level
    later.channels[6][0] = 10;
    // Over 2 seconds, 30 more pushes make 15 per second. held_bytes stays at 5 although it was
    // 1006 before. Channel 7 fell from 70 to 10, so its 10 are counted from zero and give 5 per
    // second.
    nlohmann::ordered_json rates = CountersJson("board", later, &counters, 2);
    EXPECT_EQ(rates["rates"], true);
    EXPECT_EQ(rates["endpoint"]["direct_pushes"], 15.0);
    EXPECT_EQ(rates["endpoint"]["held_bytes"], 5);
    EXPECT_EQ(rates["channels"]["7"]["packets_sent"], 5.0);
    std::vector<std::string> lines = CountersLines("board", later, &counters, 2);
    EXPECT_EQ(lines[0], "endpoint 'board', per second");
    EXPECT_EQ(lines[1], "  direct_pushes        15/s");
}

// Another process wrote the bytes: anything but a whole block of this version is refused, named.
TEST(ToolText, CountersThatAreNoBlockOfThisVersionAreRefused) {
    // Replaces one 32-bit word of a good block. Offsets 0, 4 and 8 hold the magic, the version and
    // the channel count, so a case breaks just one of them.
    auto with = [](size_t offset, uint32_t word) {
        std::string data = CounterBlock();
        std::memcpy(&data[offset], &word, sizeof word);
        return data;
    };
    struct Case {
        std::string data;
        const char* problem;
    } cases[] = {
        {"", "its counters have 0 bytes, not 4244"},
        {CounterBlock().substr(0, kCountersDataBytes - 1), "its counters have 4243 bytes, not 4244"},
        {with(0, 0), "what it publishes as counters is no counter block"},
        {with(4, 2), "its counters are of version 2, this tool reads version 1"},
        {with(8, 65), "its counters cover 65 channels, not 64"},
        {with(8, 0xFFFFFFFF), "its counters cover 4294967295 channels, not 64"},
    };
    for (const Case& c : cases) {
        Counters counters;
        std::string problem;
        EXPECT_FALSE(ReadCounters(c.data, &counters, &problem)) << c.problem;
        EXPECT_EQ(problem, c.problem);
    }
}

}  // namespace
}  // namespace vekipc::cli
