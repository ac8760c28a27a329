#include "endpoint.h"

#include <cstdio>

#include "text.h"

namespace vekipc::cli {

namespace {

// One lock for both print functions, so that output from different threads does not mix within a
// call.
std::mutex& OutputLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

void PrintLine(const std::string& line) {
    std::lock_guard<std::mutex> hold(OutputLock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void PrintBytes(std::string_view bytes) {
    std::lock_guard<std::mutex> hold(OutputLock());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

namespace {

// A start-up that failed just now, for a reason other than a name in use: what the folder of
// the endpoints lacks, or "what: the reason".
Failure StartFailure(const std::string& what) {
    // Read first, before another call can replace the last error.
    int code = LastErrorCode();
    std::string problem = NamespaceProblem(code);
    if (!problem.empty()) return Failure(problem);
    return Failure(what + ": " + LastErrorText(code));
}

}  // namespace

std::string ErrorText(const std::string& command, const std::string& what) {
    std::string prefix = command.empty() ? "vekipc" : "vekipc " + command;
    return prefix + ": " + what + "\nRun '" + prefix + " --help' for more information.\n";
}

void ReportError(const std::string& command, const std::string& what) {
    std::string text = ErrorText(command, what);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void RequirePayloadFits(size_t size) {
    if (size <= VEKIPC_MAX_PAYLOAD) return;
    throw Failure("payload of " + std::to_string(size) + " bytes is over the limit of " +
                      std::to_string(VEKIPC_MAX_PAYLOAD) + " bytes",
                  kStatusUsage);
}

void SendRefused() { throw Failure("the send was refused: " + LastErrorText(LastErrorCode())); }

void RequireRunning(const std::string& target) {
    if (!IPCCheckActive(target.c_str())) throw Failure("endpoint '" + target + "' is not running");
}

Endpoint::Endpoint() : interrupt_([this] { Stop(); }) {}

Endpoint::~Endpoint() {
    std::vector<Channel*> channels;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
        channels.swap(channels_);
    }
    for (Channel* channel : channels) ChannelDestroy(channel);
    Cleanup();
}

void Endpoint::Start(const std::string& name) {
    if (name.empty()) return StartUnique();
    if (IPCStartup(name.c_str())) {
        started_ = true;
        name_ = name;
        return;
    }
    if (IsNameInUse(LastErrorCode())) throw Failure("name '" + name + "' is in use by a running endpoint");
    throw StartFailure("could not start endpoint '" + name + "'");
}

void Endpoint::StartUnique() {
    std::string stem = "vekipc-" + std::to_string(CurrentProcessId());
    // Process 4242 tries vekipc-4242, then vekipc-4242-2 and so on up to vekipc-4242-100. Only a
    // name in use leads to another try; other failures throw at once.
    for (int attempt = 1; attempt <= 100; ++attempt) {
        std::string name = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
        if (IPCStartup(name.c_str())) {
            started_ = true;
            name_ = name;
            return;
        }
        if (!IsNameInUse(LastErrorCode())) throw StartFailure("could not start endpoint '" + name + "'");
    }
    throw Failure("could not start an endpoint named after this process (" + stem + ")");
}

Channel* Endpoint::Open(int id) {
    Channel* channel = ChannelCreate(static_cast<unsigned short>(id));
    if (channel == nullptr)
        throw Failure("could not open channel " + std::to_string(id) + ": " + LastErrorText(LastErrorCode()));
    // Recording the channel and testing stopped_ share one lock, so a concurrent Stop either finds
    // the channel in the list or is seen here.
    std::lock_guard<std::mutex> hold(lock_);
    channels_.push_back(channel);
    // A stop that came while the channel was made must reach it too.
    if (stopped_) ChannelClose(channel);
    return channel;
}

void Endpoint::Stop() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    // Closed but not destroyed: the pointers that waiting threads hold stay valid until the
    // destructor runs.
    for (Channel* channel : channels_) ChannelClose(channel);
}

bool Endpoint::Stopped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return stopped_;
}

void Endpoint::Cleanup() {
    if (started_) IPCCleanup();
    started_ = false;
}

}  // namespace vekipc::cli
