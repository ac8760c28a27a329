// The vekipc tool and the README's example program, driven as a person drives them: each command
// is a real process with real endpoints, and what it prints is read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>

#include "program.h"
#include "support/peer.h"
#include "vekIPC.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace vekipc::tooltest {
namespace {

using nlohmann::json;

// The macros behind these paths must come from the build, and without them the file does not
// compile. They are kept as std::string because the terminal test joins kTool into a shell command
// with +.
const std::string kTool = VEKIPC_TOOL_PATH;
const std::string kExample = VEKIPC_EXAMPLE_PATH;
const std::string kPollExample = VEKIPC_POLL_EXAMPLE_PATH;
const std::string kExampleCpp = VEKIPC_EXAMPLE_CPP_PATH;
const std::string kTally = VEKIPC_TALLY_PATH;

// Names of at most 32 characters that no other test process uses.
std::string Name(const std::string& stem) { return test::UniqueName(stem); }

// Each call runs a new process to its end and hands back its status and both outputs, so nothing
// carries over between two calls except what an endpoint kept running elsewhere holds. Commands
// that must stay up while others run go through Program or Server instead.
Finished Vekipc(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunProgram(kTool, args, input);
}

// Lines of text, without their line ends (a Windows C runtime writes CR LF).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // A line end closes a line and does not open another: "a\n\nb\n" gives "a", "" and "b", and
    // empty text gives no lines. The tests that check exact line counts rely on this.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line end still counts. Taking the end of the text as its end puts
        // start one past the size, which stops the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// For failure messages only. The quotes make an empty argument and one with spaces visible;
// nothing inside an argument is escaped.
std::string Describe(const std::vector<std::string>& args) {
    std::string text = "vekipc";
    for (const std::string& arg : args) text += " '" + arg + "'";
    return text;
}

// A listen or echo command in the background; ready once it said so, when all its channels are open.
class Server {
public:
    // A gtest ASSERT cannot be used in a constructor, so the outcome is stored, and each test has
    // to assert Started() before it relies on the endpoint. If the start fails, the && skips the
    // wait for a line that could not come.
    explicit Server(const std::vector<std::string>& args) {
        started_ = program_.Start(kTool, args) && program_.WaitForErrorLine("(Ctrl-C stops)");
    }
    bool Started() const { return started_; }
    Program& program() { return program_; }
    // The next line it printed that is not a disconnect notice; notices are kept for Notices().
    bool NextPacketLine(std::string* line) {
        while (program_.ReadLine(line)) {
            // Notices are told from packets by their text alone, in the plain and in the JSON
            // form, so a payload sent in a test must contain neither of these texts. A JSON
            // "ready" event is not a notice and would be returned here, which is why the JSON
            // tests read it first.
            if (line->find("went away") == std::string::npos && line->find("\"disconnect\"") == std::string::npos)
                return true;
            notices_.push_back(*line);
        }
        return false;
    }
    // Reads until a notice containing text has come. The sweep posts the notices of peers that
    // died together in the order of their names, so the lines read past are kept for later.
    bool WaitForNotice(const std::string& text) {
        // The kept notices are searched before anything new is read, including those
        // NextPacketLine set aside, and a match stays in the list. Packet lines read here are kept
        // as well and NextPacketLine will not return them afterwards, so a test should read its
        // packets before it waits for notices. The wait ends with false when ReadLine gives no
        // more lines.
        for (;;) {
            for (const std::string& seen : notices_)
                if (seen.find(text) != std::string::npos) return true;
            std::string line;
            if (!program_.ReadLine(&line)) return false;
            notices_.push_back(line);
        }
    }

private:
    Program program_;
    bool started_ = false;
    std::vector<std::string> notices_;
};

TEST(ToolHelp, EveryCommandExplainsItself) {
    Finished help = Vekipc({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"alive", "list", "listen", "echo", "send", "request", "ping", "stats", "top"}) {
        // The two spaces before and the one after make this match a whole command name: "  list "
        // is not found in the line for listen.
        EXPECT_NE(help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
        Finished own = Vekipc({command, "--help"});
        EXPECT_EQ(own.status, 0) << command;
        EXPECT_NE(own.out.find(std::string("Usage: vekipc ") + command), std::string::npos) << own.out;
        // A positional is named once: "NAME REQUIRED", never "NAME NAME REQUIRED".
        EXPECT_FALSE(std::regex_search(own.out, std::regex("\\b([A-Z]+) \\1\\b"))) << own.out;
    }
    Finished version = Vekipc({"--version"});
    EXPECT_EQ(version.status, 0);
    // Only the start is anchored, so whatever follows the three numbers, such as the line end, is
    // accepted.
    EXPECT_TRUE(std::regex_search(version.out, std::regex("^[0-9]+\\.[0-9]+\\.[0-9]+"))) << version.out;
}

TEST(ToolAlive, FollowsAnEndpointThroughItsLife) {
    std::string name = Name("alive");
    std::string never = Name("never");
    Finished before = Vekipc({"alive", name});
    EXPECT_EQ(before.status, 1);
    EXPECT_EQ(before.out, name + " is not running\n");

    Server listener({"listen", name, "--channel", "1"});
    ASSERT_TRUE(listener.Started());
    Finished alive = Vekipc({"alive", name});
    EXPECT_EQ(alive.status, 0);
    EXPECT_EQ(alive.out, name + " is alive\n");
    // One name that is not running is enough for status 1, yet every name still gets its line, in
    // the order of the arguments. The JSON form below follows the same rule.
    Finished mixed = Vekipc({"alive", name, never});
    EXPECT_EQ(mixed.status, 1);
    EXPECT_EQ(mixed.out, name + " is alive\n" + never + " is not running\n");
    Finished quiet = Vekipc({"alive", "-q", name});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    Finished objects = Vekipc({"alive", "--json", name, never});
    EXPECT_EQ(objects.status, 1);
    std::vector<std::string> lines = Lines(objects.out);
    ASSERT_EQ(lines.size(), 2u) << objects.out;
    EXPECT_EQ(json::parse(lines[0]), json({{"name", name}, {"alive", true}}));
    EXPECT_EQ(json::parse(lines[1]), json({{"name", never}, {"alive", false}}));

    // Killed, not stopped: the liveness goes with the process all the same.
    listener.program().Kill();
    Finished after = Vekipc({"alive", name});
    EXPECT_EQ(after.status, 1);
    EXPECT_EQ(after.out, name + " is not running\n");
}

TEST(ToolList, NamesTheEndpointsThatRunAndNoOthers) {
#if defined(_WIN32)
    Finished refused = Vekipc({"list"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("not possible on Windows"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
#else
    std::string plain = Name("lplain");
    // The space, the percent sign and the slash test that a name comes back from the listing
    // exactly as it was given, even where it could not serve as a file name.
    std::string odd = Name("odd name%/x");
    std::string killed = Name("lkilled");
    std::string stopped = Name("lstopped");
    Server first({"listen", plain, "--channel", "1"});
    Server second({"echo", odd});
    Server third({"listen", killed, "--channel", "2"});
    Server fourth({"listen", stopped, "--channel", "3"});
    for (Server* server : {&first, &second, &third, &fourth}) ASSERT_TRUE(server->Started());
    // Two endings are covered: one process is killed without a chance to tidy up, the other is
    // interrupted and ends by itself. The Wait before listing matters, because an interrupted
    // process may still be running for a moment and would then rightly be listed.
    third.program().Kill();
    ASSERT_TRUE(fourth.program().Signal(SIGINT));
    ASSERT_EQ(fourth.program().Wait(), 0);

    Finished text = Vekipc({"list"});
    EXPECT_EQ(text.status, 0) << text.err;
    std::vector<std::string> lines = Lines(text.out);
    // NAME, a tab, and the channels it has open.
    std::set<std::string> listed;
    std::map<std::string, std::string> channelsOf;
    for (const std::string& line : lines) {
        // The name ends at the first tab, and the remainder is stored with that tab still in
        // front, hence the "\tchannels 1" expected below. A line without a tab would become a name
        // with an empty remainder.
        std::string name = line.substr(0, line.find('\t'));
        listed.insert(name);
        channelsOf[name] = line.substr(name.size());
    }
    // A name that was not listed gives an empty string here, so the check fails with a readable
    // difference instead of throwing. The lookup adds the name to channelsOf only; listed, which
    // the counts below use, is not touched.
    EXPECT_EQ(channelsOf[plain], "\tchannels 1");
    // An echo started without --channel has every channel open, and a run of neighbouring channels
    // is printed as a range.
    EXPECT_EQ(channelsOf[odd], "\tchannels 1-64");
    // The set drops repeated names, so it is smaller than the number of lines as soon as one name
    // is printed twice.
    EXPECT_EQ(listed.size(), lines.size()) << "a name twice: " << text.out;
    EXPECT_EQ(listed.count(plain), 1u) << text.out;
    EXPECT_EQ(listed.count(odd), 1u) << text.out;
    EXPECT_EQ(listed.count(killed), 0u) << text.out;
    EXPECT_EQ(listed.count(stopped), 0u) << text.out;

    Finished objects = Vekipc({"list", "--json"});
    EXPECT_EQ(objects.status, 0) << objects.err;
    std::set<std::string> named;
    for (const json& object : json::parse(objects.out)) {
        named.insert(object.at("name").get<std::string>());
        if (object.at("name") == plain) {
            EXPECT_EQ(object.at("channels"), json::array({1}));
        }
    }
    // The two forms must name the same endpoints, including those this test did not start. That
    // holds only while no endpoint in the namespace starts or ends between the two calls.
    EXPECT_EQ(named, listed);
#endif
}

#if !defined(_WIN32)
// The tool run with VEKIPC_NAMESPACE naming folder instead of the suite's own.
Finished VekipcInNamespace(const std::string& folder, const std::vector<std::string>& args) {
    // The tool inherits this process's environment, so the variable is changed here for the length
    // of one run. The old value is copied first because setenv may invalidate the pointer from
    // getenv. The change is process-wide, so no other thread may use the environment meanwhile.
    const char* before = std::getenv("VEKIPC_NAMESPACE");
    std::string kept = before != nullptr ? before : "";
    setenv("VEKIPC_NAMESPACE", folder.c_str(), 1);
    Finished finished = Vekipc(args);
    // A variable that was not set before is removed again instead of being left empty, since the
    // two states differ for whoever reads it next.
    if (before != nullptr) {
        setenv("VEKIPC_NAMESPACE", kept.c_str(), 1);
    } else {
        unsetenv("VEKIPC_NAMESPACE");
    }
    return finished;
}

// A script gets a value when nothing runs: an empty array.
TEST(ToolList, PrintsAnEmptyArrayWhenNothingRuns) {
    std::string folder = ::testing::TempDir() + Name("empty");
    // The directory has to be new: mkdir fails on an existing one and the test stops there. It is
    // removed before the expectations are checked, so their outcome has no bearing on the
    // clean-up.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    Finished objects = VekipcInNamespace(folder, {"list", "--json"});
    Finished text = VekipcInNamespace(folder, {"list"});
    rmdir(folder.c_str());
    EXPECT_EQ(objects.status, 0) << objects.err;
    EXPECT_EQ(objects.out, "[]\n");
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "");
}
#endif

// What send delivers and how listen shows it, as text and as JSON.
struct Delivery {
    std::vector<std::string> args;  // after TARGET CHANNEL
    std::string input;
    std::string shown;  // the payload's part of the text line
    std::string type;
    // Bytes delivered, not characters typed: "de ad\nbe ef\n" is eight hex digits once the white
    // space is skipped, which makes 4 bytes.
    size_t length;
    // It doubles as the key under which the JSON event carries the value, so a row moved from text
    // to hex changes the expected object's key as well.
    const char* form;  // "text" or "hex"
    std::string value;
};

const std::vector<Delivery>& Deliveries() {
    // The same rows serve the text and the JSON run. A payload of "-" is read from standard input.
    // For "from\nstdin", 4 + 1 + 5 = 10 bytes, the text line shows the line end escaped, while the
    // parsed JSON value holds a real one. An empty payload shows only its length, with no quotes
    // after it.
    static const std::vector<Delivery> deliveries = {
        {{"hello listener"}, "", ", 14 bytes: \"hello listener\"", "send", 14, "text", "hello listener"},
        {{"--hex", "00ff10"}, "", ", 3 bytes (hex): 00ff10", "send", 3, "hex", "00ff10"},
        {{"-"}, "from\nstdin", ", 10 bytes: \"from\\nstdin\"", "send", 10, "text", "from\nstdin"},
        {{"-", "--hex"}, "de ad\nbe ef\n", ", 4 bytes (hex): deadbeef", "send", 4, "hex", "deadbeef"},
        {{}, "", ", 0 bytes", "send", 0, "text", ""},
    };
    return deliveries;
}

TEST(ToolListen, PrintsWhatSendDelivers) {
    for (bool asJson : {false, true}) {
        std::string name = Name(asJson ? "lj" : "lt");
        std::vector<std::string> args = {"listen", name, "--channel", "3"};
        if (asJson) args.push_back("--json");
        Server listener(args);
        ASSERT_TRUE(listener.Started());
        std::string line;
        // In JSON mode the ready event is the first line on standard output, so it has to be taken
        // off before the packets are read. In text mode the only sign of readiness is the one on
        // standard error, which Server has already waited for.
        if (asJson) {
            ASSERT_TRUE(listener.program().ReadLine(&line));
            EXPECT_EQ(json::parse(line), json({{"event", "ready"}, {"name", name}, {"channels", {3}}}));
        }
        std::vector<std::string> senders;
        for (const Delivery& delivery : Deliveries()) {
            // A new name for every send lets the line be matched to its sender and gives each
            // sender a notice of its own to look for at the end.
            std::string sender = Name("snd");
            senders.push_back(sender);
            std::vector<std::string> send = {"send", name, "3"};
            send.insert(send.end(), delivery.args.begin(), delivery.args.end());
            send.insert(send.end(), {"--name", sender});
            Finished sent = Vekipc(send, delivery.input);
            ASSERT_EQ(sent.status, 0) << Describe(send) << ": " << sent.err;
            EXPECT_EQ(sent.out, "");
            ASSERT_TRUE(listener.NextPacketLine(&line)) << Describe(send);
            // A fresh process draws its sequence numbers from 1.
            if (!asJson) {
                EXPECT_EQ(line, "channel 3: send from '" + sender + "', sequence 1" + delivery.shown);
                continue;
            }
            // The whole object is compared, so a key missing from the event or added to it fails
            // the test, not just a wrong value. The last key is text or hex, depending on the row.
            json expected = {{"event", "packet"},
                             {"channel", 3},
                             {"type", delivery.type},
                             {"sender", sender},
                             {"sequence", 1},
                             {"length", delivery.length},
                             {delivery.form, delivery.value}};
            EXPECT_EQ(json::parse(line), expected) << line;
        }
        // Each sender ended after its send: the listener hears of every one.
        for (const std::string& sender : senders) {
            // This is searched for as plain text in the printed line and not parsed, so the order
            // of the keys and the absence of spaces are part of what is tested.
            std::string notice = asJson ? R"({"event":"disconnect","channel":3,"peer":")" + sender + R"("})"
                                        : "channel 3: '" + sender + "' went away";
            EXPECT_TRUE(listener.WaitForNotice(notice)) << notice;
        }
    }
}

TEST(ToolListen, OpensOnlyTheChannelsGivenAndEndsAfterCount) {
    std::string name = Name("count");
    // Channels can be given as a list, by repeating the option, or both: here 3, 4 and 9. The
    // count is of packets received, so the refused send and request to channel 5 must not use it
    // up, or the listener would end before the sends to 4 and 9.
    Server listener({"listen", name, "--channel", "3,4", "--channel", "9", "--count", "2"});
    ASSERT_TRUE(listener.Started());
    // The listener has no channel 5: that send is refused with its reason.
    auto refused = Vekipc({"send", name, "5", "to 5"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("has not opened channel 5"), std::string::npos) << refused.err;
    // A request there ends at once, not after its 60 s.
    auto unanswered = Vekipc({"request", name, "5", "q", "--timeout", "60000"});
    EXPECT_EQ(unanswered.status, 1);
    EXPECT_NE(unanswered.err.find("has not opened channel 5"), std::string::npos) << unanswered.err;
    for (const char* channel : {"4", "9"})
        ASSERT_EQ(Vekipc({"send", name, channel, std::string("to ") + channel}).status, 0) << channel;
    EXPECT_EQ(listener.program().Wait(), 0);
    std::vector<std::string> packets;
    // A sender's notice may or may not be printed before the listener reaches its count and ends,
    // depending on timing. Notices are therefore left out, and only the two packets and their
    // order are checked.
    for (const std::string& line : Lines(listener.program().RestOfOutput()))
        if (line.find("went away") == std::string::npos) packets.push_back(line);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_NE(packets[0].find("channel 4: send from"), std::string::npos) << packets[0];
    EXPECT_NE(packets[1].find("channel 9: send from"), std::string::npos) << packets[1];
    EXPECT_EQ(Vekipc({"alive", name}).status, 1);
}

// --max-bytes cuts what listen and echo print, never what they take or answer.
TEST(ToolListen, MaxBytesCutsThePrintedPayloadsOnly) {
    std::string listening = Name("cutl");
    std::string echoing = Name("cute");
    Server listener({"listen", listening, "--channel", "1", "--max-bytes", "4"});
    Server echo({"echo", echoing, "--channel", "1", "--max-bytes", "4", "--json"});
    ASSERT_TRUE(listener.Started() && echo.Started());
    std::string line;
    ASSERT_TRUE(echo.program().ReadLine(&line));  // the ready event
    // 21 bytes, of which the limit of 4 shows "yyyy" and leaves 21 - 4 = 17 as "more". The closing
    // z differs from the rest, so an answer that lost its end could not pass for a whole one in
    // the request below.
    const std::string payload = std::string(20, 'y') + "z";
    for (const std::string& target : {listening, echoing}) {
        std::string sender = Name("snd");
        ASSERT_EQ(Vekipc({"send", target, "1", payload, "--name", sender}).status, 0);
        ASSERT_TRUE((target == listening ? listener : echo).NextPacketLine(&line));
        if (target == listening) {
            EXPECT_EQ(line, "channel 1: send from '" + sender + "', sequence 1, 21 bytes, the first 4: \"yyyy\"");
        } else {
            json shown = json::parse(line);
            EXPECT_EQ(shown["length"], 21) << line;
            EXPECT_EQ(shown["text"], "yyyy") << line;
            EXPECT_EQ(shown["more"], 17) << line;
        }
    }
    // The echo prints at most 4 bytes of a payload, yet its answer must hold all 21.
    Finished answered = Vekipc({"request", echoing, "1", payload});
    EXPECT_EQ(answered.status, 0) << answered.err;
    EXPECT_EQ(answered.out, payload);
}

// Gives repeat times 256 bytes, so AllBytes(4) is 1024. Zero bytes, CR and LF are among them,
// which shows up any step that treats a payload as text or ends it at a zero. The counter is an
// int because a char could not reach 256 and the loop would not end.
std::string AllBytes(size_t repeat) {
    std::string bytes;
    for (size_t i = 0; i < repeat; ++i)
        for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
    return bytes;
}

// The fixed seed makes every call with the same size return the same bytes. The echo test depends
// on it, since it builds its input and its expected output by separate calls.
std::string RandomBytes(size_t size) {
    std::mt19937 generator(12345);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

TEST(ToolRequest, EchoReturnsThePayloadByteForByte) {
    std::string echo = Name("echo");
    Server server({"echo", echo});
    ASSERT_TRUE(server.Started());
    struct Case {
        std::vector<std::string> args;  // CHANNEL and what follows
        std::string input;
        // Raw answers must come back with nothing added, whereas the --hex form prints digits
        // without spaces and adds a line end. A missing payload and an empty standard input both
        // count as an empty payload, answered with empty output.
        std::string out;
    } cases[] = {
        {{"1", "hello there"}, "", "hello there"},
        {{"7", "-"}, AllBytes(4), AllBytes(4)},
        {{"64", "-"}, RandomBytes(300000), RandomBytes(300000)},
        {{"2", "-"}, "", ""},
        {{"2"}, "", ""},
        {{"3", "two\nlines\n"}, "", "two\nlines\n"},
        {{"4", "--hex", "00 ff 10"}, "", "00ff10\n"},
        {{"5", "-", "--hex"}, "0a0b\n", "0a0b\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"request", echo};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Finished asked = Vekipc(args, c.input);
        EXPECT_EQ(asked.status, 0) << Describe(args) << ": " << asked.err;
        // Compared inside EXPECT_TRUE so that a mismatch reports two sizes; EXPECT_EQ would print
        // up to 300000 random bytes twice.
        EXPECT_TRUE(asked.out == c.out) << Describe(args) << ": " << asked.out.size() << " bytes back, " << c.out.size()
                                        << " expected";
    }
    std::string sender = Name("asker");
    Finished asJson = Vekipc({"request", echo, "6", "hi", "--json", "--name", sender});
    EXPECT_EQ(asJson.status, 0) << asJson.err;
    std::vector<std::string> lines = Lines(asJson.out);
    ASSERT_EQ(lines.size(), 1u) << asJson.out;
    json response = json::parse(lines[0]);
    EXPECT_EQ(response["event"], "packet");
    EXPECT_EQ(response["type"], "response");
    EXPECT_EQ(response["channel"], 6);
    EXPECT_EQ(response["sender"], echo);
    // The expected number is 1 although the echo has already answered eight requests, none of them
    // on channel 6.
    EXPECT_EQ(response["sequence"], 1);
    EXPECT_EQ(response["text"], "hi");

    // Plain messages are printed, not answered.
    std::string plain = Name("plain");
    ASSERT_EQ(Vekipc({"send", echo, "8", "just saying", "--name", plain}).status, 0);
    std::string line;
    // NextPacketLine passes over notices only, so getting this line first also proves that the
    // echo printed nothing for the nine requests it answered before.
    ASSERT_TRUE(server.NextPacketLine(&line));
    EXPECT_EQ(line, "channel 8: send from '" + plain + "', sequence 1, 11 bytes: \"just saying\"");
}

TEST(ToolPing, SummarisesItsRoundTrips) {
    std::string echo = Name("pecho");
    Server server({"echo", echo});
    ASSERT_TRUE(server.Started());

    Finished text = Vekipc({"ping", echo, "--count", "5", "--interval", "0"});
    EXPECT_EQ(text.status, 0) << text.err;
    std::vector<std::string> lines = Lines(text.out);
    // Ten lines: the heading, five replies, an empty line, and three lines of summary. With the
    // heading at index 0, the reply to request seq stands at index seq.
    ASSERT_EQ(lines.size(), 10u) << text.out;
    EXPECT_EQ(lines[0], "PING " + echo + " on channel 1, 64 bytes per request");
    for (int seq = 1; seq <= 5; ++seq) {
        // The name goes into the pattern unescaped, so the stem used here has to stay free of
        // characters that mean something in a regular expression.
        std::regex reply("64 bytes from " + echo + ": seq=" + std::to_string(seq) + " time=[0-9]+\\.[0-9]{3} ms");
        EXPECT_TRUE(std::regex_match(lines[seq], reply)) << lines[seq];
    }
    EXPECT_EQ(lines[6], "");
    EXPECT_EQ(lines[7], "--- " + echo + " ping statistics ---");
    EXPECT_EQ(lines[8], "5 requests, 5 responses, 0 lost (0%)");
    std::smatch figures;
    std::regex summary("round trip min/median/p99/max = ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms");
    ASSERT_TRUE(std::regex_match(lines[9], figures, summary)) << lines[9];
    // Index 0 of the match is the whole line, so the four figures are 1 to 4, and each is compared
    // with its neighbour: min, median, p99 and max may be equal but must not fall.
    for (int i = 1; i < 4; ++i) EXPECT_LE(std::stod(figures[i]), std::stod(figures[i + 1])) << lines[9];

    Finished quiet = Vekipc({"ping", echo, "--count", "50", "--interval", "0", "-q"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    lines = Lines(quiet.out);
    // With -q the reply lines go and the rest stays: 1 heading, 1 empty line and 3 lines of
    // summary, whatever the count.
    ASSERT_EQ(lines.size(), 5u) << quiet.out;
    EXPECT_EQ(lines[0], "PING " + echo + " on channel 1, 64 bytes per request");
    EXPECT_EQ(lines[3], "50 requests, 50 responses, 0 lost (0%)");
    EXPECT_TRUE(std::regex_match(lines[4], summary)) << lines[4];

    Finished objects =
        Vekipc({"ping", echo, "--count", "4", "--interval", "0", "--size", "1000", "--channel", "9", "--json"});
    EXPECT_EQ(objects.status, 0) << objects.err;
    lines = Lines(objects.out);
    ASSERT_EQ(lines.size(), 5u) << objects.out;
    for (int seq = 1; seq <= 4; ++seq) {
        // The JSON form has no heading, so replies start at index 0, one place earlier than in the
        // text form, and the summary object follows the fourth.
        json reply = json::parse(lines[seq - 1]);
        EXPECT_EQ(reply["event"], "response");
        EXPECT_EQ(reply["seq"], seq);
        EXPECT_EQ(reply["bytes"], 1000);
        EXPECT_GE(reply["time_ms"].get<double>(), 0.0);
    }
    json total = json::parse(lines[4]);
    EXPECT_EQ(total["event"], "summary");
    EXPECT_EQ(total["target"], echo);
    EXPECT_EQ(total["requests"], 4);
    EXPECT_EQ(total["responses"], 4);
    EXPECT_EQ(total["lost"], 0);
    EXPECT_LE(total["min_ms"].get<double>(), total["median_ms"].get<double>());
    EXPECT_LE(total["median_ms"].get<double>(), total["p99_ms"].get<double>());
    EXPECT_LE(total["p99_ms"].get<double>(), total["max_ms"].get<double>());
}

TEST(ToolPing, CountsWhatNobodyAnswers) {
    // A listener takes requests but never answers them.
    std::string mute = Name("mute");
    Server listener({"listen", mute, "--channel", "1"});
    ASSERT_TRUE(listener.Started());
    Finished lost = Vekipc({"ping", mute, "--count", "2", "--interval", "0", "--timeout", "100"});
    EXPECT_EQ(lost.status, 1);
    std::vector<std::string> lines = Lines(lost.out);
    // Six lines, not seven: with no response there are no round trips to sum up, so the output
    // stops at the counts.
    ASSERT_EQ(lines.size(), 6u) << lost.out;
    EXPECT_EQ(lines[1], "seq=1: no response within 100 ms");
    EXPECT_EQ(lines[2], "seq=2: no response within 100 ms");
    EXPECT_EQ(lines[5], "2 requests, 0 responses, 2 lost (100%)");
}

// The counters of an endpoint, read by `vekipc stats` in another process, until check accepts
// them; the sweep's notices come within a second or two.
json StatsUntil(const std::string& name, const std::function<bool(const json&)>& check) {
    json object;
    for (int attempt = 0; attempt < 300; ++attempt) {
        Finished stats = Vekipc({"stats", name, "--json"});
        EXPECT_EQ(stats.status, 0) << stats.err;
        if (stats.status != 0) break;
        object = json::parse(stats.out);
        if (check(object)) break;
        test::SleepMs(100);
    }
    return object;
}

TEST(ToolStats, AnotherProcessReadsWhatAnEndpointDid) {
    std::string echo = Name("secho");
    Server server({"echo", echo, "--channel", "4"});
    ASSERT_TRUE(server.Started());
    std::string pinger = Name("spinger");
    Finished ping = Vekipc(
        {"ping", echo, "--count", "7", "--interval", "0", "--size", "100", "--channel", "4", "-q", "--name", pinger});
    ASSERT_EQ(ping.status, 0) << ping.err;

    // The pinger has gone: its notice is counted too, once the sweep has seen it.
    json object = StatsUntil(echo, [](const json& o) { return o["channels"]["4"]["notices_posted"] == 1; });
    EXPECT_EQ(object["name"], echo);
    json channel = object["channels"]["4"];
    // Compared as a whole, so a counter added to the tool's output has to be added here too. Seven
    // pings of 100 bytes make 700 bytes each way, and the echo's packets sent are all responses.
    EXPECT_EQ(channel, json({{"packets_sent", 7},
                             {"bytes_sent", 700},
                             {"packets_received", 7},
                             {"bytes_received", 700},
                             {"requests_sent", 0},
                             {"responses_sent", 7},
                             {"requests_timed_out", 0},
                             {"notices_posted", 1}}));
    // Only the channel that the echo opened appears; the unopened ones are not listed with zeros.
    EXPECT_EQ(object["channels"].size(), 1u) << object;
    json endpoint = object["endpoint"];
    // Which thread handles a given packet depends on timing, so only the sum over both routes is
    // fixed: seven, one for each response. For the passes and the high-water mark below, not even
    // a sum is certain, and just a lower bound is checked.
    EXPECT_EQ(endpoint["direct_pushes"].get<uint64_t>() + endpoint["thread_pushes"].get<uint64_t>(), 7u) << endpoint;
    EXPECT_GE(endpoint["led_passes"].get<uint64_t>() + endpoint["thread_passes"].get<uint64_t>(), 1u) << endpoint;
    EXPECT_GE(endpoint["ring_high_water"].get<uint64_t>(), 1u) << endpoint;
    for (const char* refused : {"refused_held_bound", "refused_too_large", "refused_closed", "refused_invalid",
                                "refused_not_running", "refused_not_opened"})
        EXPECT_EQ(endpoint[refused], 0) << refused;

    Finished text = Vekipc({"stats", echo});
    EXPECT_EQ(text.status, 0) << text.err;
    std::vector<std::string> lines = Lines(text.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "endpoint '" + echo + "'");
    // The whole line has to match, so the indent and the column spacing are tested along with the
    // figure.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  responses_sent       7"), lines.end()) << text.out;

#if !defined(_WIN32)
    Finished top = Vekipc({"top", "--json"});
    EXPECT_EQ(top.status, 0) << top.err;
    bool listed = false;
    for (const std::string& line : Lines(top.out)) {
        json row = json::parse(line);
        // Other endpoints may be running in the namespace, so their rows are passed over, and the
        // flag makes sure that the loop did find the row it was to check.
        if (row["name"] != echo) continue;
        listed = true;
        EXPECT_EQ(row["packets_received"], 7);
        EXPECT_EQ(row["bytes_sent"], 700);
    }
    EXPECT_TRUE(listed) << top.out;
#endif

    server.program().Kill();
    Finished gone = Vekipc({"stats", echo});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("endpoint '" + echo + "' is not running"), std::string::npos) << gone.err;
}

// Each reason a send is refused for has its own figure: this process refuses sends of every
// kind but the held bound, and another process reads them.
TEST(ToolStats, RefusedSendsAreCountedByTheirReason) {
    std::string own = Name("refuser");
    std::string listening = Name("rlisten");
    Server listener({"listen", listening, "--channel", "1"});
    ASSERT_TRUE(listener.Started());
    // From here the test process itself is an endpoint, because refusals are counted by the
    // sender. The matching IPCCleanup comes last, after both channels are destroyed.
    ASSERT_TRUE(IPCStartup(own.c_str()));
    VekIPCChannel* open = ChannelCreate(2);
    VekIPCChannel* closed = ChannelCreate(3);
    ASSERT_NE(open, nullptr);
    ASSERT_NE(closed, nullptr);
    // Closed but not yet destroyed: the handle remains valid for the send that must be refused,
    // and ChannelDestroy is still due at the end.
    ASSERT_TRUE(ChannelClose(closed));
    // One byte over the limit, so the size is the only thing wrong with that send.
    std::string tooLarge(VEKIPC_MAX_PAYLOAD + 1, 'x');
    EXPECT_EQ(ChannelSend(open, nullptr, "a", 1), 0);
    EXPECT_EQ(ChannelSend(open, own.c_str(), tooLarge.data(), static_cast<int>(tooLarge.size())), 0);
    EXPECT_EQ(ChannelSend(closed, own.c_str(), "a", 1), 0);
    // The first send to a name that does not run, or to one without the channel open, may go
    // the long way and come back as a notice; the ones after it are refused at once.
    std::string absent = Name("absent");
    // Each loop stops at the first refusal, which therefore counts exactly once, however many
    // sends were accepted before it. The limit is 500 tries 10 ms apart, about 5 s. A counter that
    // reaches 500 means that no refusal came, and the assertions after the loops catch that.
    int absentSends = 0, unopenedSends = 0;
    for (int sent = 0; sent < 500 && ChannelSend(open, absent.c_str(), "a", 1) != 0; ++sent) {
        ++absentSends;
        test::SleepMs(10);
    }
    for (int sent = 0; sent < 500 && ChannelSend(open, listening.c_str(), "a", 1) != 0; ++sent) {
        ++unopenedSends;
        test::SleepMs(10);
    }
    ASSERT_LT(absentSends, 500);
    ASSERT_LT(unopenedSends, 500);

    // The reading is done by another process while this one still runs, so it must come before the
    // clean-up. The temporary object lives until the end of the statement, long enough for its
    // endpoint part to be copied.
    json endpoint = StatsUntil(own, [](const json& o) {
        return o["endpoint"]["refused_not_running"] == 1 && o["endpoint"]["refused_not_opened"] == 1;
    })["endpoint"];
    EXPECT_EQ(endpoint["refused_invalid"], 1) << endpoint;
    EXPECT_EQ(endpoint["refused_too_large"], 1) << endpoint;
    EXPECT_EQ(endpoint["refused_closed"], 1) << endpoint;
    EXPECT_EQ(endpoint["refused_not_running"], 1) << endpoint;
    EXPECT_EQ(endpoint["refused_not_opened"], 1) << endpoint;
    EXPECT_EQ(endpoint["refused_held_bound"], 0) << endpoint;
    ChannelDestroy(open);
    ChannelDestroy(closed);
    EXPECT_TRUE(IPCCleanup());
}

TEST(ToolErrors, EachBadInputIsNamedWithItsStatus) {
    std::string busy = Name("busy");
    std::string nobody = Name("nobody");
    // One character over the limit of 32.
    std::string longName(33, 'n');
    Server listener({"listen", busy, "--channel", "1"});
    ASSERT_TRUE(listener.Started());
    std::string tooLarge(600000, 'x');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        // Status 2 stands for input that cannot be used as given, such as a bad option, name,
        // channel or payload; 1 stands for a usable command that failed on the endpoints it met.
        int status;
        std::string message;
    } cases[] = {
        // The command line itself.
        {{}, "", 2, "no command given"},
        {{"bogus"}, "", 2, "unknown command 'bogus'; the commands are alive, list, listen, echo, send, request, ping"},
        {{"send", busy, "1", "x", "--bogus"}, "", 2, "vekipc send: unknown option '--bogus'"},
        {{"listen", "--bogus", busy}, "", 2, "vekipc listen: unknown option '--bogus'"},
        {{"send", busy, "1", "x", "y"}, "", 2, "vekipc send: unexpected argument 'y'"},
        {{"request", busy}, "", 2, "CHANNEL is required"},
        {{"alive", ""}, "", 2, "endpoint name '' has 0 characters; it must have 1 to 32"},
        {{"listen", longName}, "", 2, "endpoint name '" + longName + "' has 33 characters; it must have 1 to 32"},
        {{"send", longName, "1", "x"}, "", 2, "has 33 characters"},
        {{"ping", busy, "--name", longName}, "", 2, "has 33 characters"},
        {{"send", busy, "0", "x"}, "", 2, "channel 0 is outside 1 to 64"},
        {{"request", busy, "65", "x"}, "", 2, "channel 65 is outside 1 to 64"},
        {{"listen", busy, "--channel", "2,0"}, "", 2, "channel 0 is outside 1 to 64"},
        {{"ping", busy, "--channel", "one"}, "", 2, "channel 'one' is not a number from 1 to 64"},
        {{"ping", busy, "--count", "-1"}, "", 2, "--count: '-1' is not a whole number from 0 to 4294967295"},
        {{"request", busy, "1", "--timeout", "soon"}, "", 2, "--timeout: 'soon' is not a whole number"},
        {{"send", "--hex", busy, "1", "zz"}, "", 2, "hex payload has 'z' at position 1, which is not a hex digit"},
        {{"send", busy, "1", "-", "--hex"}, "abc", 2, "hex payload has an odd number of digits"},
        // The endpoints it meets.
        {{"send", nobody, "1", "x"}, "", 1, "endpoint '" + nobody + "' is not running"},
        {{"request", nobody, "1", "x"}, "", 1, "endpoint '" + nobody + "' is not running"},
        {{"ping", nobody}, "", 1, "endpoint '" + nobody + "' is not running"},
        {{"listen", busy}, "", 1, "name '" + busy + "' is in use by a running endpoint"},
        {{"echo", busy}, "", 1, "name '" + busy + "' is in use by a running endpoint"},
        {{"send", busy, "1", "x", "--name", busy}, "", 1, "name '" + busy + "' is in use by a running endpoint"},
        {{"send", busy, "1", "-"},
         tooLarge,
         2,
         "vekipc send: payload of 600000 bytes is over the limit of 524192 bytes"},
        {{"request", busy, "1", "-"}, tooLarge, 2, "payload of 600000 bytes is over the limit of 524192 bytes"},
        {{"ping", busy, "--size", "600000"}, "", 2, "payload of 600000 bytes is over the limit of 524192 bytes"},
        {{"request", busy, "1", "x", "--timeout", "200"}, "", 1, "no response from '" + busy + "' within 200 ms"},
    };
    // Several rows pair a faulty argument with a name that is in use, and still expect 2: "listen"
    // on the busy name with channels "2,0" complains of channel 0, not of the name. The arguments
    // must therefore be checked before the endpoint is started. Position 1 in the "zz" row shows
    // that digits are counted from 1.
    for (const Case& c : cases) {
        Finished failed = Vekipc(c.args, c.input);
        EXPECT_EQ(failed.status, c.status) << Describe(c.args) << ": " << failed.err;
        EXPECT_NE(failed.err.find(c.message), std::string::npos) << Describe(c.args) << ": " << failed.err;
        EXPECT_EQ(failed.out, "") << Describe(c.args);
        // Every error names its command and where the command's help is.
        std::string command = c.args.empty() || c.args[0] == "bogus" ? "vekipc" : "vekipc " + c.args[0];
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(failed.err.rfind(command + ": ", 0), 0u) << Describe(c.args) << ": " << failed.err;
        EXPECT_NE(failed.err.find("Run '" + command + " --help' for more information."), std::string::npos)
            << Describe(c.args) << ": " << failed.err;
    }
}

#if !defined(_WIN32)
// The library's reason reaches the person: a folder for the endpoints that cannot be made.
TEST(ToolErrors, AStartUpNamesTheFolderItCouldNotMake) {
    // Several levels are missing, not just the last, and a single mkdir cannot make a directory
    // whose parent is absent. That is what yields the system's "No such file or directory".
    std::string folder = ::testing::TempDir() + Name("nofolder") + "/no/such/dir";
    Finished failed = VekipcInNamespace(folder, {"listen", Name("nowhere")});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("cannot create " + folder + ": No such file or directory"), std::string::npos)
        << failed.err;
}
#endif

#if !defined(_WIN32)
// A pipe gets the response byte for byte (above); on a terminal a line end follows a response
// that has none, so that the prompt does not stick to it.
TEST(ToolRequest, OnATerminalTheResponseEndsWithALineEnd) {
    std::string echo = Name("tty");
    Server server({"echo", echo});
    ASSERT_TRUE(server.Started());
    struct Case {
        std::string payload;
        std::string shown;  // as the terminal passes it on, line ends as CR LF
    } cases[] = {{"abc", "abc\r\n"}, {"two\n", "two\r\n"}};
    for (const Case& c : cases) {
        // script(1) runs the command with its standard output on a pseudo-terminal.
        Program terminal;
        // With -e, script ends with the status of the command it ran, without which the check on
        // Wait would say nothing about the tool; -q drops script's own messages and /dev/null
        // takes its record. The command passes through a shell, so a payload may hold a line end
        // but not a single quote.
        ASSERT_TRUE(terminal.Start("/usr/bin/script",
                                   {"-qec", kTool + " request " + echo + " 1 '" + c.payload + "'", "/dev/null"}));
        EXPECT_EQ(terminal.Wait(), 0);
        EXPECT_EQ(terminal.RestOfOutput(), c.shown) << c.payload;
    }
}
#endif

TEST(ToolGoneAway, AWaitingRequestHearsThatItsTargetDied) {
    std::string mute = Name("dies");
    Server listener({"listen", mute, "--channel", "2"});
    ASSERT_TRUE(listener.Started());
    Program asker;
    ASSERT_TRUE(asker.Start(kTool, {"request", mute, "2", "anyone?", "--timeout", "0"}));
    std::string line;
    // Waiting for the listener's line proves that the request has arrived. If the kill came
    // earlier, the asker could find no endpoint at all and fail with "is not running" instead.
    ASSERT_TRUE(listener.NextPacketLine(&line));
    EXPECT_NE(line.find("request from"), std::string::npos) << line;
    listener.program().Kill();
    EXPECT_EQ(asker.Wait(), 1);
    EXPECT_NE(asker.RestOfError().find("endpoint '" + mute + "' went away before it answered"), std::string::npos);
}

TEST(ToolGoneAway, PingReportsTheDisconnectNoticeAndItsSummary) {
    std::string echo = Name("pdies");
    Server server({"echo", echo});
    ASSERT_TRUE(server.Started());
    Program pinger;
    ASSERT_TRUE(pinger.Start(kTool, {"ping", echo, "--count", "0", "--interval", "20"}));
    // One reply has to be in before the kill, so that ping is past its start and loses a target
    // that had been answering. Even with responses received, losing the target gives status 1.
    ASSERT_TRUE(pinger.WaitForLine("bytes from " + echo));
    server.program().Kill();
    EXPECT_EQ(pinger.Wait(), 1);
    std::string out = pinger.RestOfOutput();
    EXPECT_NE(out.find("endpoint '" + echo + "' went away (disconnect notice on channel 1)"), std::string::npos) << out;
    EXPECT_NE(out.find("--- " + echo + " ping statistics ---"), std::string::npos) << out;
}

#if !defined(_WIN32)

// Whether the namespace directory holds an object of the endpoint name.
bool ObjectsOf(const std::string& name) {
    const char* directory = std::getenv("VEKIPC_NAMESPACE");
    if (directory == nullptr) return false;
    DIR* listing = opendir(directory);
    if (listing == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(listing)) found = found || std::string(entry->d_name).rfind(name + "_", 0) == 0;
    closedir(listing);
    return found;
}

// A namespace directory that the library refuses (here a link to ours) is named, with its owner
// and the way out, instead of a bare "could not start".
TEST(ToolErrors, ARefusedNamespaceDirectoryIsNamedWithItsOwnerAndTheWayOut) {
    const char* own = std::getenv("VEKIPC_NAMESPACE");
    ASSERT_NE(own, nullptr);
    std::string ownPath = own;
    std::string link = ownPath + "-link";
    // Clears a link that an interrupted earlier run may have left, because symlink fails when the
    // path exists. The result is not checked, as there is normally nothing to remove.
    unlink(link.c_str());
    ASSERT_EQ(symlink(ownPath.c_str(), link.c_str()), 0);
    setenv("VEKIPC_NAMESPACE", link.c_str(), 1);
    Finished failed = Vekipc({"listen", Name("refused")}, "");
    // Put back before any check, so that a failure here does not send the tests that follow into
    // the link.
    setenv("VEKIPC_NAMESPACE", ownPath.c_str(), 1);
    unlink(link.c_str());
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("cannot use " + link + ": it is a symbolic link (owner "), std::string::npos)
        << failed.err;
    EXPECT_NE(failed.err.find("set VEKIPC_NAMESPACE to a directory of your own"), std::string::npos) << failed.err;
}

// Whether objects of the endpoint remain after a peer that held them open has had the time to
// notice that it is gone (its sweep runs after a second without traffic) and let go.
bool LeftBehind(const std::string& name) {
    // Looks every 50 ms and returns as soon as the objects are gone, so only a real leftover costs
    // the full wait.
    for (uint32_t waited = 0; waited < test::kPeerTimeoutMs; waited += 50) {
        if (!ObjectsOf(name)) return false;
        test::SleepMs(50);
    }
    return true;
}

TEST(ToolInterrupt, EveryCommandCleansUpItsEndpoint) {
    std::string echo = Name("iecho");
    std::string mute = Name("imute");
    Server server({"echo", echo});
    Server listener({"listen", mute, "--channel", "1"});
    ASSERT_TRUE(server.Started());
    ASSERT_TRUE(listener.Started());
    struct Case {
        std::vector<std::string> args;  // the command's endpoint is named last
        int signal;
        // A request that is interrupted did not get its answer, so it reports the signal in the
        // way shells do, 128 plus its number: 143 for SIGTERM. For listen, echo and ping an
        // interrupt is the normal way to end, hence 0.
        int status;
        const char* readyOut;  // printed once the command is at work; null: its banner on stderr
        const char* lastOut;   // a line of its final output
    } cases[] = {
        {{"listen"}, SIGTERM, 0, nullptr, nullptr},
        {{"listen", "--json"}, SIGHUP, 0, "\"ready\"", nullptr},
        {{"echo"}, SIGINT, 0, nullptr, nullptr},
        {{"request", mute, "1", "waiting", "--timeout", "0", "--name"}, SIGTERM, 128 + SIGTERM, nullptr, nullptr},
        {{"ping", echo, "--count", "0", "--interval", "20", "--name"}, SIGINT, 0, "bytes from", "ping statistics"},
    };
    for (const Case& c : cases) {
        std::string name = Name("int");
        std::vector<std::string> args = c.args;
        args.push_back(name);
        Program command;
        ASSERT_TRUE(command.Start(kTool, args)) << Describe(args);
        std::string line;
        // The signal must find the command at work, and each kind shows this differently: by text
        // on its output, by its banner, or, for a request, which has neither here, by its arrival
        // at the listener under the name given.
        if (c.readyOut != nullptr) {
            ASSERT_TRUE(command.WaitForLine(c.readyOut)) << Describe(args);
        } else if (args[0] == "request") {
            ASSERT_TRUE(listener.NextPacketLine(&line));
            EXPECT_NE(line.find(name), std::string::npos) << line;
        } else {
            ASSERT_TRUE(command.WaitForErrorLine("(Ctrl-C stops)")) << Describe(args);
        }
        ASSERT_TRUE(command.Signal(c.signal));
        EXPECT_EQ(command.Wait(), c.status) << Describe(args);
        std::string err = command.RestOfError();
        EXPECT_EQ(err.find("vekipc:"), std::string::npos) << Describe(args) << ": " << err;
        if (c.lastOut != nullptr) {
            EXPECT_NE(command.RestOfOutput().find(c.lastOut), std::string::npos) << Describe(args);
        }
        EXPECT_EQ(Vekipc({"alive", name}).status, 1) << Describe(args);
        // Checked in addition to alive, because a dead endpoint may still have objects in the
        // namespace. The echo and the listener outlive every case and can hold such objects open
        // for a while.
        EXPECT_FALSE(LeftBehind(name)) << Describe(args);
    }
}

// An interrupt may find ping anywhere: in its pause, in a request, between the two. It may also
// come twice at once, as `timeout -s INT` sends it to the command and then to its whole process
// group. Every time, ping ends through its summary with status 0.
TEST(ToolInterrupt, PingEndsWithItsSummaryWhenAndHoweverOftenTheInterruptComes) {
    std::string echo = Name("techo");
    Server server({"echo", echo});
    ASSERT_TRUE(server.Started());
    // The fixed seed repeats the same delays in each run of the test, though where they land in
    // ping's work still varies with the machine.
    std::mt19937 random(2024);
    auto check = [&](int status, const std::string& out, const std::string& err, const std::string& what) {
        // An interrupt on a loaded machine may come before the first answer did: ping then sums
        // up nothing received and fails, as ping does.
        int expected = out.find(" requests, 0 responses") != std::string::npos ? 1 : 0;
        EXPECT_EQ(status, expected) << what << ": " << err;
        EXPECT_NE(out.find("ping statistics"), std::string::npos) << what << ": " << out;
        EXPECT_EQ(err.find("vekipc:"), std::string::npos) << what << ": " << err;
    };
    for (int run = 0; run < 12; ++run) {
        std::string what = "timeout -s INT, run " + std::to_string(run);
        // With --preserve-status, timeout returns ping's own status instead of its 124 for a
        // command that it had to stop. Even runs ping without a pause, so the signal tends to fall
        // in a request; odd runs pause 5 ms between requests.
        Finished ended = RunProgram("/usr/bin/timeout", {"--preserve-status", "-s", "INT", "0.4", kTool, "ping", echo,
                                                         "--count", "0", "--interval", run % 2 == 0 ? "0" : "5"});
        check(ended.status, ended.out, ended.err, what);
    }
    for (int run = 0; run < 24; ++run) {
        std::string what = "run " + std::to_string(run);
        Program ping;
        ASSERT_TRUE(ping.Start(kTool, {"ping", echo, "--count", "0", "--interval", run % 3 == 0 ? "0" : "1"}));
        ASSERT_TRUE(ping.WaitForLine("bytes from " + echo)) << what;
        test::SleepMs(random() % 15);
        ASSERT_TRUE(ping.Signal(SIGINT));
        // Odd runs get a second signal 0 to 2 ms after the first: SIGINT again when run % 4 is 1,
        // SIGTERM when it is 3. With the interval depending on run % 3, the combinations repeat
        // every 12 runs, so 24 runs try each twice. The assertion needs the process to be still
        // uncollected, since a child that has ended can take a signal until it is waited for.
        if (run % 2 == 1) {
            test::SleepMs(random() % 3);
            ASSERT_TRUE(ping.Signal(run % 4 == 1 ? SIGINT : SIGTERM));
        }
        // Kept as a statement of its own because C++ does not fix the order in which arguments are
        // evaluated, and the outputs are to be read after ping has ended.
        int status = ping.Wait();
        check(status, ping.RestOfOutput(), ping.RestOfError(), what);
    }
}

#endif

// The C example and its C++ port are one program to their users.
TEST(ToolExample, ServesUntilItsClientHasGone) {
    for (const std::string& example : {kExample, kExampleCpp}) {
        std::string server = Name("greeter");
        std::string client = Name("client");
        Program serving;
        ASSERT_TRUE(serving.Start(example, {"serve", server})) << example;
        ASSERT_TRUE(serving.WaitForLine(server + ": serving on channel 1")) << example;
        Finished asked = RunProgram(example, {"ask", client, server, "world"});
        EXPECT_EQ(asked.status, 0) << example << ": " << asked.err;
        EXPECT_EQ(Lines(asked.out), std::vector<std::string>{"hello, world"}) << example;
        std::string line;
        ASSERT_TRUE(serving.ReadLine(&line)) << example;
        EXPECT_EQ(line, client + " went away") << example;
        // Nothing stops the server from outside: it ends by itself once its client has gone. The
        // late question below depends on that, and it has to wait for this end or it might still
        // be answered.
        EXPECT_EQ(serving.Wait(), 0) << example;

        Finished late = RunProgram(example, {"ask", client, server, "anyone?"});
        EXPECT_EQ(late.status, 1) << example;
        EXPECT_NE(late.err.find("endpoint '" + server + "' is not running"), std::string::npos) << late.err;
    }
}

TEST(ToolExample, AnswersTheTool) {
    for (const std::string& example : {kExample, kExampleCpp}) {
        std::string server = Name("greeter");
        Program serving;
        ASSERT_TRUE(serving.Start(example, {"serve", server})) << example;
        ASSERT_TRUE(serving.WaitForLine(server + ": serving on channel 1")) << example;
        Finished asked = Vekipc({"request", server, "1", "tool"});
        EXPECT_EQ(asked.status, 0) << example << ": " << asked.err;
        // The tool adds no line end to a response that goes to a pipe, so the text is compared
        // directly and not through Lines.
        EXPECT_EQ(asked.out, "hello, tool") << example;
        EXPECT_EQ(serving.Wait(), 0) << example;
    }
}

// Several clients at once, each with a tally of its own that goes when the client goes.
TEST(ToolExample, TallyKeepsOneTallyPerClient) {
    std::string server = Name("tally");
    Program serving;
    ASSERT_TRUE(serving.Start(kTally, {"serve", server}));
    ASSERT_TRUE(serving.WaitForLine(server + ": counting on channel 1"));
    constexpr int kClients = 3;
    std::vector<std::string> names;
    std::vector<Program> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        names.push_back(Name("adder"));
        // All clients are started before the first is waited for, so their additions can overlap
        // at the server.
        ASSERT_TRUE(clients[i].Start(kTally, {"add", names[i], server, "1", "2", "3"}));
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(clients[i].Wait(), 0) << clients[i].RestOfError();
        std::vector<std::string> answers = Lines(clients[i].RestOfOutput());
        ASSERT_EQ(answers.size(), 3u);
        // Its own tally counts only its own additions; the sum has everyone's.
        const char* mine[] = {"1 of ", "3 of ", "6 of "};
        // Adding 1, 2 and 3 gives a client's own tally as 1, 3 and 6. Only the start of each
        // answer is checked, as the sum after "of" depends on how the clients' additions
        // interleave. The size asserted above keeps j inside mine.
        for (size_t j = 0; j < answers.size(); ++j) EXPECT_EQ(answers[j].rfind(mine[j], 0), 0u) << answers[j];
    }
    std::vector<std::string> left;
    std::string line;
    while (left.size() < kClients && serving.ReadLine(&line)) left.push_back(line);
    // The clients leave in no fixed order, so both lists are sorted before they are paired. If the
    // server stopped printing early, left is short and at() throws instead of reading past its
    // end.
    std::sort(left.begin(), left.end());
    std::sort(names.begin(), names.end());
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(left.at(i), names[i] + " left with 6");
    Finished quit = RunProgram(kTally, {"quit", Name("quitter"), server});
    EXPECT_EQ(Lines(quit.out), std::vector<std::string>{"bye"});
    ASSERT_TRUE(serving.ReadLine(&line));
    // Three clients with 6 each make 18. The clients' own tallies have gone with them by now, but
    // the sum keeps what they added, and the quitter adds nothing.
    EXPECT_EQ(line, server + ": " + std::to_string(6 * kClients) + " in all");
    EXPECT_EQ(serving.Wait(), 0);
}

// The event-loop example serves several channels from its one loop: requests on each, plain
// messages and notices printed, until a "quit" (or, on Linux, the end of its input).
TEST(ToolExample, PollLoopServesEveryChannelFromItsOwnLoop) {
    for (bool endByInput : {false, true}) {
#if defined(_WIN32)
        if (endByInput) continue;  // the Windows loop watches no input of its own
#endif
        SCOPED_TRACE(endByInput ? "ended by its input" : "ended by a quit message");
        std::string server = Name("poller");
        Program serving;
        ASSERT_TRUE(serving.Start(kPollExample, {server, "2", "5", "64"}));
        ASSERT_TRUE(serving.WaitForLine(server + ": serving 3 channels"));
        // The lowest, middle and highest of the three open channels are asked, then 5 again, to
        // show that a channel goes on being served after the loop has turned to another.
        for (const char* channel : {"2", "5", "64", "5"}) {
            Finished asked = Vekipc({"request", server, channel, std::string("on ") + channel});
            EXPECT_EQ(asked.status, 0) << asked.err;
            // The example answers in capitals, so "on 5" comes back as "ON 5", which tells a real
            // answer from a payload merely returned.
            EXPECT_EQ(asked.out, std::string("ON ") + channel);
        }
        std::string sender = Name("psend");
        ASSERT_EQ(Vekipc({"send", server, "64", "hi there", "--name", sender}).status, 0);
        EXPECT_TRUE(serving.WaitForLine("channel 64: '" + sender + "' says hi there"));
        EXPECT_TRUE(serving.WaitForLine("channel 64: " + sender + " went away"));
        if (endByInput) {
            serving.CloseInput();
        } else {
            // Sent as a plain message, not a request, and on one channel only, yet it ends the
            // loop for all three.
            ASSERT_EQ(Vekipc({"send", server, "2", "quit"}).status, 0);
        }
        EXPECT_EQ(serving.Wait(), 0);
        EXPECT_EQ(Vekipc({"alive", server}).status, 1);
    }
}

}  // namespace
}  // namespace vekipc::tooltest
