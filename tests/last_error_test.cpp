// Why an export failed: each failure leaves one documented code as the platform's last error
// (errno here, GetLastError under Windows), and the result stays what it always was.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "endpoint_helpers.h"
#include "transport/share_packet_queue.h"

#ifdef _WIN32
#include <windows.h>
// The Windows code of a reason; the POSIX name beside it is only read on Linux.
#define REASON(posix, windows) static_cast<uint32_t>(windows)
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
// The second argument is dropped here before compilation, so REASON(EBUSY, 170) becomes
// static_cast<uint32_t>(EBUSY). The cast gives the type that LastError() returns, which keeps the
// comparisons in ExpectFailures unsigned on both sides.
#define REASON(posix, windows) static_cast<uint32_t>(posix)
#endif

using namespace vekipc::test;

namespace {

#ifdef _WIN32
void ClearLastError() { SetLastError(0); }
uint32_t LastError() { return GetLastError(); }
#else
void ClearLastError() { errno = 0; }
// errno belongs to the calling thread and later library calls may overwrite it, so this must run
// on the thread that made the failing call, before anything else is called.
uint32_t LastError() { return static_cast<uint32_t>(errno); }
#endif

// The codes of the reference, one per reason.
const uint32_t kInvalidArgument = REASON(EINVAL, 87);       // ERROR_INVALID_PARAMETER
const uint32_t kNameTooLong = REASON(ENAMETOOLONG, 206);    // ERROR_FILENAME_EXCED_RANGE
const uint32_t kNotActive = REASON(ENOTCONN, 21);           // ERROR_NOT_READY
const uint32_t kAlreadyActive = REASON(EISCONN, 1247);      // ERROR_ALREADY_INITIALIZED
// On Windows this is the same number as kObjectExists, 183, while EADDRINUSE and EEXIST differ on
// Linux. Only a Linux run can therefore notice the two reasons being mixed up.
const uint32_t kNameInUse = REASON(EADDRINUSE, 183);        // ERROR_ALREADY_EXISTS
const uint32_t kChannelInUse = REASON(EBUSY, 170);          // ERROR_BUSY
const uint32_t kNoFreeChannel = REASON(EMFILE, 4);          // ERROR_TOO_MANY_OPEN_FILES
const uint32_t kChannelClosed = REASON(ESHUTDOWN, 6);       // ERROR_INVALID_HANDLE
const uint32_t kPeerNotAlive = REASON(ECONNREFUSED, 1225);  // ERROR_CONNECTION_REFUSED
const uint32_t kTimedOut = REASON(ETIMEDOUT, 1460);         // ERROR_TIMEOUT
const uint32_t kPayloadTooLarge = REASON(EMSGSIZE, 111);    // ERROR_BUFFER_OVERFLOW
// The same pair as kChannelInUse, so the code alone does not tell the two reasons apart; the call
// that failed does.
const uint32_t kBusy = REASON(EBUSY, 170);                  // ERROR_BUSY
const uint32_t kObjectExists = REASON(EEXIST, 183);         // ERROR_ALREADY_EXISTS
const uint32_t kNothingQueued = REASON(ENOMSG, 259);        // ERROR_NO_MORE_ITEMS
const uint32_t kCancelled = REASON(ECANCELED, 1223);        // ERROR_CANCELLED
const uint32_t kNotFound = REASON(ENOENT, 2);               // ERROR_FILE_NOT_FOUND, the kernel's own

// One failing call: it returns true when its result is the documented failure value.
struct FailureCase {
    const char* what;
    // Most of these lambdas capture the test's locals by reference, so a case must run while those
    // locals are alive. ExpectFailures calls each one exactly once.
    std::function<bool()> fails;
    uint32_t code;
};

// Runs the cases in list order, on the calling thread. Cases may share objects, so one that
// changes state, such as closing a channel, has to come after those that need the earlier state.
// The checks are EXPECT and not ASSERT, so one wrong case does not hide the ones after it.
void ExpectFailures(const std::vector<FailureCase>& cases) {
    for (const FailureCase& test : cases) {
        // Without this, a call that fails but sets no code would pass whenever the case before it
        // had left the same code, as happens with the long runs of kInvalidArgument. Zero is not
        // an expected code in any case.
        ClearLastError();
        // The failing call runs inside this check and its code is read in the very next statement.
        // Anything put between the two could overwrite the code.
        EXPECT_TRUE(test.fails()) << test.what << ": the result is not the failure value";
        EXPECT_EQ(LastError(), test.code) << test.what;
    }
}

std::string Repeated(char c, size_t count) { return std::string(count, c); }

// Returning false tells ChannelSendRequestSync to give up, which is reported as kCancelled. It
// ignores its context, so callers can pass null.
bool NoFurtherWait(void*) { return false; }

}  // namespace

// ---- Without an endpoint ---------------------------------------------------------------------

TEST(LastErrorWithoutEndpoint, EachRefusalNamesItsReason) {
    // One character over the limit. The case labels speak of 33 characters, which puts
    // VEKIPC_MAX_NAME at 32.
    std::string tooLong = Repeated('n', VEKIPC_MAX_NAME + 1);
    std::string unused = UniqueName("nobody");
    ExpectFailures({
        {"IPCStartup(null)", [] { return !IPCStartup(nullptr); }, kInvalidArgument},
        {"IPCStartup(\"\")", [] { return !IPCStartup(""); }, kInvalidArgument},
        {"IPCStartup with 33 characters", [&] { return !IPCStartup(tooLong.c_str()); }, kNameTooLong},
        {"IPCCleanup when not started", [] { return !IPCCleanup(); }, kNotActive},
        {"IPCTryCleanup when not started", [] { return !IPCTryCleanup(); }, kNotActive},
        {"IPCGetName when not started", [] { return IPCGetName() == nullptr; }, kNotActive},
        {"IPCCheckActive(null)", [] { return !IPCCheckActive(nullptr); }, kInvalidArgument},
        {"IPCCheckActive of a name nobody runs", [&] { return !IPCCheckActive(unused.c_str()); }, kPeerNotAlive},
        {"ChannelCreate when not started", [] { return ChannelCreate(1) == nullptr; }, kNotActive},
        {"DestroySharePacket(null)", [] { return !DestroySharePacket(nullptr); }, kInvalidArgument},
    });
}

TEST(LastErrorWithoutEndpoint, NullChannelIsAnInvalidArgumentEverywhere) {
    // Has to be null: a non-null *responseOut is refused with kInvalidArgument as well, and the
    // case could then pass without the null channel being noticed.
    SharePacket* response = nullptr;
    // A real target for ChannelGetDisconnect, since a null one gives the same code as a null
    // channel.
    DisconnectNotice notice{};
    ExpectFailures({
        {"ChannelClose", [] { return !ChannelClose(nullptr); }, kInvalidArgument},
        {"ChannelDestroy", [] { return !ChannelDestroy(nullptr); }, kInvalidArgument},
        {"ChannelSend", [] { return ChannelSend(nullptr, "x", "a", 1) == 0; }, kInvalidArgument},
        {"ChannelSendRequest", [] { return ChannelSendRequest(nullptr, "x", "a", 1) == 0; }, kInvalidArgument},
        {"ChannelSendResponse", [] { return ChannelSendResponse(nullptr, "x", "a", 1, 7) == 0; }, kInvalidArgument},
        {"ChannelSendRequestSync",
         [&] { return ChannelSendRequestSync(nullptr, "x", "a", 1, &response, 0, nullptr, nullptr) == 0; },
         kInvalidArgument},
        {"ChannelWaitForEvent", [] { return ChannelWaitForEvent(nullptr, 0) == VEKIPC_EVENT_FAILURE; },
         kInvalidArgument},
        {"ChannelGetRecvPacket", [] { return ChannelGetRecvPacket(nullptr) == nullptr; }, kInvalidArgument},
        {"ChannelGetDisconnect", [&] { return !ChannelGetDisconnect(nullptr, &notice); }, kInvalidArgument},
    });
}

TEST(LastErrorWithoutEndpoint, SharedMemoryRefusalsAndTheKernelsOwnNotFound) {
    std::string name = UniqueName("seg");
    // Used first in the create that is refused for its size, 0x80000000 = 2^31, one above the
    // largest allowed. The later open and connect expect kNotFound for the same name, so they also
    // show that the refused create left no object behind.
    std::string missing = UniqueName("noseg");
    // Stays connected for the whole test. It keeps the name taken for the second create, and it is
    // the valid object that refuses ShareMemoryConnect with kAlreadyActive.
    ShareMemory* memory = ShareMemoryCreate(name.c_str(), 64);
    ASSERT_NE(memory, nullptr);
    ShareMemory* other = ShareMemoryOpen(name.c_str());
    ASSERT_NE(other, nullptr);
    // The object itself lives on, only unconnected. That state is needed twice: the size, data and
    // disconnect calls must answer kNotActive, and the connect to a missing name must get past the
    // kAlreadyActive check to reach kNotFound.
    ASSERT_TRUE(ShareMemoryDisconnect(other));
    ExpectFailures({
        {"ShareMemoryCreate(null)", [] { return ShareMemoryCreate(nullptr, 8) == nullptr; }, kInvalidArgument},
        {"ShareMemoryCreate above 2^31-1", [&] { return ShareMemoryCreate(missing.c_str(), 0x80000000u) == nullptr; },
         kInvalidArgument},
        {"ShareMemoryCreate of a taken name", [&] { return ShareMemoryCreate(name.c_str(), 8) == nullptr; },
         kObjectExists},
        {"ShareMemoryOpen(null)", [] { return ShareMemoryOpen(nullptr) == nullptr; }, kInvalidArgument},
        {"ShareMemoryOpen of a name nobody made", [&] { return ShareMemoryOpen(missing.c_str()) == nullptr; },
         kNotFound},
        {"ShareMemoryConnect of a valid object", [&] { return !ShareMemoryConnect(memory, name.c_str()); },
         kAlreadyActive},
        {"ShareMemoryConnect(null)", [&] { return !ShareMemoryConnect(nullptr, name.c_str()); }, kInvalidArgument},
        {"ShareMemoryConnect to a name nobody made", [&] { return !ShareMemoryConnect(other, missing.c_str()); },
         kNotFound},
        {"ShareMemoryDisconnect of a disconnected object", [&] { return !ShareMemoryDisconnect(other); }, kNotActive},
        {"ShareMemoryGetSize of a disconnected object", [&] { return ShareMemoryGetSize(other) == 0; }, kNotActive},
        {"ShareMemoryGetData of a disconnected object", [&] { return ShareMemoryGetData(other) == nullptr; },
         kNotActive},
        {"ShareMemoryDestroy(null)", [] { return !ShareMemoryDestroy(nullptr); }, kInvalidArgument},
        {"ShareMemoryDisconnect(null)", [] { return !ShareMemoryDisconnect(nullptr); }, kInvalidArgument},
        {"ShareMemoryGetName(null)", [] { return ShareMemoryGetName(nullptr) == nullptr; }, kInvalidArgument},
        {"ShareMemoryIsValid(null)", [] { return !ShareMemoryIsValid(nullptr); }, kInvalidArgument},
        {"ShareMemoryGetSize(null)", [] { return ShareMemoryGetSize(nullptr) == 0; }, kInvalidArgument},
        {"ShareMemoryGetData(null)", [] { return ShareMemoryGetData(nullptr) == nullptr; }, kInvalidArgument},
    });
    // A disconnected object still has to be destroyed, and destroying it counts as a success.
    EXPECT_TRUE(ShareMemoryDestroy(other));
    EXPECT_TRUE(ShareMemoryDestroy(memory));
}

// ---- With an endpoint ------------------------------------------------------------------------

class LastErrorStarted : public StartedEndpoint {};

TEST_F(LastErrorStarted, EndpointAndChannelTableRefusals) {
    // Serves two cases: id 5 is the taken id, and the open channel is what makes IPCTryCleanup
    // answer kBusy. That refused cleanup must leave the endpoint running, because the loop below
    // goes on opening channels.
    Channel* five = Open(5);
    ASSERT_NE(five, nullptr);
    ExpectFailures({
        {"IPCStartup while started", [&] { return !IPCStartup(name_.c_str()); }, kAlreadyActive},
        {"ChannelCreate(65)", [] { return ChannelCreate(65) == nullptr; }, kInvalidArgument},
        {"ChannelCreate of a taken id", [] { return ChannelCreate(5) == nullptr; }, kChannelInUse},
        {"IPCTryCleanup with a channel registered", [] { return !IPCTryCleanup(); }, kBusy},
    });
    // Id 0 asks for any free channel. With 5 already open, 63 more calls succeed, and the next one
    // returns null and ends the loop.
    while (Open(0) != nullptr) {
    }
    // A list of its own, because the table must be full before it runs. The call that ended the
    // loop had already failed, but without its code being checked, so the failure is repeated
    // here.
    ExpectFailures(
        {{"ChannelCreate(0) with all 64 taken", [] { return ChannelCreate(0) == nullptr; }, kNoFreeChannel}});
}

TEST_F(LastErrorStarted, SendRefusalsDrawNoNumberAndSayWhy) {
    Channel* channel = Open(1);
    Channel* closed = Open(2);
    ASSERT_NE(channel, nullptr);
    // Closed but not destroyed, so the pointer can still be passed to the calls below. A failed
    // Open(2) is caught here too, since ChannelClose(nullptr) returns false.
    ASSERT_TRUE(ChannelClose(closed));
    std::string tooLong = Repeated('t', VEKIPC_MAX_NAME + 1);
    // One byte over the largest payload, so the size check is tested right at its edge.
    std::vector<char> huge(kQueueMaxPayload + 1, 'x');
    int hugeLength = static_cast<int>(huge.size());
    // Sending to our own name means the receiver exists. A refusal can then only come from the one
    // argument that is wrong in each case, and not from kPeerNotAlive.
    const char* self = name_.c_str();
    ExpectFailures({
        {"ChannelSend on a closed channel", [&] { return ChannelSend(closed, self, "a", 1) == 0; }, kChannelClosed},
        {"ChannelSend to null", [&] { return ChannelSend(channel, nullptr, "a", 1) == 0; }, kInvalidArgument},
        {"ChannelSend to \"\"", [&] { return ChannelSend(channel, "", "a", 1) == 0; }, kInvalidArgument},
        {"ChannelSend to 33 characters", [&] { return ChannelSend(channel, tooLong.c_str(), "a", 1) == 0; },
         kNameTooLong},
        {"ChannelSend too large", [&] { return ChannelSend(channel, self, huge.data(), hugeLength) == 0; },
         kPayloadTooLarge},
        {"ChannelSendRequest too large",
         [&] { return ChannelSendRequest(channel, self, huge.data(), hugeLength) == 0; }, kPayloadTooLarge},
        {"ChannelSendResponse on a closed channel", [&] { return ChannelSendResponse(closed, self, "a", 1, 9) == 0; },
         kChannelClosed},
        // A negative length is an error result used as a length; a length without bytes, a
        // buffer that was never made.
        {"ChannelSend with length -1", [&] { return ChannelSend(channel, self, "abc", -1) == 0; }, kInvalidArgument},
        {"ChannelSend with no data and length -1", [&] { return ChannelSend(channel, self, nullptr, -1) == 0; },
         kInvalidArgument},
        {"ChannelSend with no data and length 3", [&] { return ChannelSend(channel, self, nullptr, 3) == 0; },
         kInvalidArgument},
        {"ChannelSendRequest with length -3", [&] { return ChannelSendRequest(channel, self, "abc", -3) == 0; },
         kInvalidArgument},
        {"ChannelSendResponse with length -3", [&] { return ChannelSendResponse(channel, self, "abc", -3, 9) == 0; },
         kInvalidArgument},
        {"ChannelSendRequestSync with length -3",
         [&] {
             // Null, so that the length is the only wrong argument. The result separates two
             // outcomes: 0 is a refused call, while a request that went out and got no response
             // gives -1. If the length were let through, the unanswered request would end in -1
             // and the case would fail.
             SharePacket* response = nullptr;
             return ChannelSendRequestSync(channel, self, "abc", -3, &response, 1000, nullptr, nullptr) == 0;
         },
         kInvalidArgument},
        // No request has a number below 1: the response could answer nothing.
        {"ChannelSendResponse with sequence 0", [&] { return ChannelSendResponse(channel, self, "a", 1, 0) == 0; },
         kInvalidArgument},
        {"ChannelSendResponse with sequence -5", [&] { return ChannelSendResponse(channel, self, "a", 1, -5) == 0; },
         kInvalidArgument},
        {"ChannelClose a second time", [&] { return !ChannelClose(closed); }, kChannelClosed},
    });
    // Nothing above was sent: the next number is the one after a send made now.
    int first = ChannelSend(channel, self, "a", 1);
    EXPECT_EQ(ChannelSend(channel, self, "b", 1), first + 1);
}

TEST_F(LastErrorStarted, SynchronousRequestNamesWhyNoResponseCame) {
    Channel* channel = Open(3);
    ASSERT_NE(channel, nullptr);
    const char* self = name_.c_str();
    // Shared by all the waiting cases, and must still be null at the start of each. If one of them
    // stored a packet here, the next would be refused with 0 and kInvalidArgument in place of its
    // own -1.
    SharePacket* response = nullptr;
    // Only there to make *responseOut non-null. The refused call must not take it over, because
    // the test destroys it at the end.
    SharePacket* taken = CreateSharePacket();
    // The callback closes the channel and asks to go on: the close wakes the wait.
    auto closeAndGoOn = [](void* context) {
        // The lambda captures nothing, so the channel to close reaches it through the context, the
        // last argument of ChannelSendRequestSync.
        ChannelClose(static_cast<Channel*>(context));
        // Returning false would end the wait as kCancelled. With true, the closed channel is the
        // only reason left for the wait to end, so the code must be kChannelClosed.
        return true;
    };
    // A separate channel, because its case closes it while the others need theirs open.
    Channel* toClose = Open(4);
    ExpectFailures({
        {"responseOut null",
         [&] { return ChannelSendRequestSync(channel, self, "a", 1, nullptr, 0, nullptr, nullptr) == 0; },
         kInvalidArgument},
        {"*responseOut not null",
         [&] { return ChannelSendRequestSync(channel, self, "a", 1, &taken, 0, nullptr, nullptr) == 0; },
         kInvalidArgument},
        // Requests to ourselves: they arrive as requests, and nobody answers them.
        {"time limit 0",
         [&] { return ChannelSendRequestSync(channel, self, "a", 1, &response, 0, nullptr, nullptr) == -1; },
         kTimedOut},
        {"time limit 30 ms",
         [&] { return ChannelSendRequestSync(channel, self, "a", 1, &response, 30, nullptr, nullptr) == -1; },
         kTimedOut},
        {"callback says stop",
         [&] {
             // With no time limit, the callback's false is the only thing meant to end this wait,
             // so the case cannot pass by way of a timeout.
             return ChannelSendRequestSync(channel, self, "a", 1, &response, VEKIPC_INFINITE, NoFurtherWait, nullptr) ==
                    -1;
         },
         kCancelled},
        {"channel closed while waiting",
         [&] {
             return ChannelSendRequestSync(toClose, self, "a", 1, &response, VEKIPC_INFINITE, closeAndGoOn, toClose) ==
                    -1;
         },
         kChannelClosed},
    });
    EXPECT_EQ(response, nullptr);
    DestroySharePacket(taken);
}

TEST_F(LastErrorStarted, EmptyListsAreNothingQueuedNotFailures) {
    Channel* channel = Open(6);
    ASSERT_NE(channel, nullptr);
    // The list is also empty in the case that passes null in place of this notice. Its
    // kInvalidArgument therefore shows that the argument is checked before the list is looked at.
    DisconnectNotice notice{};
    ExpectFailures({
        {"ChannelGetRecvPacket on an empty list", [&] { return ChannelGetRecvPacket(channel) == nullptr; },
         kNothingQueued},
        {"ChannelGetDisconnect on an empty list", [&] { return !ChannelGetDisconnect(channel, &notice); },
         kNothingQueued},
        {"ChannelGetDisconnect into null", [&] { return !ChannelGetDisconnect(channel, nullptr); }, kInvalidArgument},
    });
    // A wait that times out is an answer, not a failure: it leaves the last error alone.
    ClearLastError();
    EXPECT_EQ(ChannelWaitForEvent(channel, 0), VEKIPC_EVENT_TIMEOUT);
    // Checked by hand because ExpectFailures is for calls that leave a code, and here the cleared
    // value has to survive.
    EXPECT_EQ(LastError(), 0u);
}

// ---- Across processes ------------------------------------------------------------------------

namespace {

// Skips any other line. It also returns when PeerHear gives false, so a holder that hears nothing
// more goes on to its cleanup and does not stay for good.
void WaitForQuit() {
    std::string line;
    while (PeerHear(&line, 600000) && line != "quit") {
    }
}

}  // namespace

// Exit codes tell the parent which step failed: 1 for the start, 2 for the cleanup, 0 for neither.
// "started" is said only once the name is really held.
VEKIPC_PEER_ROLE(name_holder) {
    if (!IPCStartup(args.at(0).c_str())) return 1;
    PeerSay("started");
    WaitForQuit();
    return IPCCleanup() ? 0 : 2;
}

TEST(LastErrorAcrossProcesses, NameOfAnEndpointRunningElsewhereIsInUse) {
    std::string name = UniqueName("taken");
    PeerProcess holder;
    ASSERT_TRUE(holder.Start("name_holder", {name}));
    // Without this wait our own IPCStartup could run first and take the name itself.
    ASSERT_TRUE(holder.WaitForLine("started"));
    ExpectFailures({{"IPCStartup of a name in use", [&] { return !IPCStartup(name.c_str()); }, kNameInUse}});
    // The refused start must not leave a half-started endpoint in this process.
    EXPECT_FALSE(IPCIsActive());
    holder.WriteLine("quit");
    EXPECT_EQ(holder.Wait(), 0);
}

#ifndef _WIN32
// The namespace directory is read from the environment once the first object is made, so each
// case runs in a fresh process: it reports the errno of its start-up.
VEKIPC_PEER_ROLE(start_in_namespace) {
    // The final 1 replaces a value inherited from the parent. This has to come before UniqueName
    // and IPCStartup, so that the directory is set before any object is made.
    setenv("VEKIPC_NAMESPACE", args.at(0).c_str(), 1);
    errno = 0;
    bool started = IPCStartup(UniqueName("ns").c_str());
    // The text with errno is built before PeerSay runs, so the writing of the line cannot change
    // the number that is reported.
    PeerSay(started ? "started" : "errno " + std::to_string(errno));
    if (started) IPCCleanup();
    // Zero even when the start failed, as that is the expected outcome. The verdict is in the
    // line, and the exit code only shows that the process came to its end normally.
    return 0;
}

TEST(LastErrorAcrossProcesses, NamespaceDirectoryProblemsKeepTheKernelsReason) {
    // The process id keeps runs that go on at the same time out of each other's directories. A
    // directory left over under the same name makes the mkdir below fail and stops the test.
    std::string base = ::testing::TempDir() + "vekipc-dirs-" + std::to_string(CurrentProcessId());
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    std::string open = base + "/open-to-all";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    // Set with chmod because mkdir's mode is cut down by the umask: under 077, a mkdir with 0755
    // would give 0700, a private directory that is not refused.
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    std::string file = base + "/a-file";
    FILE* plain = std::fopen(file.c_str(), "w");
    ASSERT_NE(plain, nullptr);
    std::fclose(plain);
    struct Case {
        std::string directory;
        int expected;
    };
    const Case cases[] = {
        {base + "/no/such/parent", ENOENT},  // mkdir's own error
        {file, ENOTDIR},                     // open's own error
        {open, EACCES},                      // others may enter it: refused
    };
    for (const Case& test : cases) {
        // A new process for each directory, since one that has already made an object no longer
        // reads the variable.
        PeerProcess peer;
        ASSERT_TRUE(peer.Start("start_in_namespace", {test.directory}));
        EXPECT_TRUE(peer.WaitForLine("errno " + std::to_string(test.expected))) << test.directory;
        EXPECT_EQ(peer.Wait(), 0);
    }
    // rmdir removes only empty directories, so the file and the inner directory have to go before
    // the base.
    unlink(file.c_str());
    rmdir(open.c_str());
    rmdir(base.c_str());
}
#endif
