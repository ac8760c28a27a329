// The tool's hold on the library: one endpoint per command, its channels, a stop that any thread
// (the interrupt watcher among them) may ask for, and the failures a command reports.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "vekIPC.h"

namespace vekipc::cli {

// Exit statuses: done; the command could not do its work; the command line is wrong.
constexpr int kStatusOk = 0;
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

// What a command could not do, in words for the person who asked, with its exit status.
struct Failure : std::runtime_error {
    explicit Failure(const std::string& message, int exitStatus = kStatusFailed)
        : std::runtime_error(message), status(exitStatus) {}
    int status;
};

// An error as the person reads it: "vekipc COMMAND: what", then a line that says where the
// command's help is. command is empty before a command is known. ReportError prints it to
// standard error.
std::string ErrorText(const std::string& command, const std::string& what);
void ReportError(const std::string& command, const std::string& what);

// Standard output, whole lines flushed at once, from any thread.
void PrintLine(const std::string& line);
void PrintBytes(std::string_view bytes);

// Failure unless an endpoint of that name runs.
void RequireRunning(const std::string& target);

// A usage failure for a payload that no endpoint can take: it states the limit.
void RequirePayloadFits(size_t size);
// The failure of a send that the library refused, with the library's reason.
[[noreturn]] void SendRefused();

class Endpoint {
public:
    // From here on an interrupt stops the endpoint instead of ending the process.
    Endpoint();
    // Destroys every channel and cleans the endpoint up; callers join their channel threads first.
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // Failure when the name is in use or the endpoint cannot start. An empty name stands for
    // one of the tool's own: "vekipc-" and the process id, with a counter if that is taken.
    void Start(const std::string& name);
    // Creates channel id; Failure when it cannot.
    Channel* Open(int id);
    // Closes every channel, for good: waits on them end with event 2 and synchronous requests
    // with -1. Any thread, any number of times.
    void Stop();
    bool Stopped() const;
    const std::string& Name() const { return name_; }

    // Cleans the endpoint up, which first carries out every packet it accepted; the channels
    // stay, closed, until the destructor.
    void Cleanup();

private:
    void StartUnique();

    mutable std::mutex lock_;  // guards channels_ and stopped_
    std::vector<Channel*> channels_;
    bool stopped_ = false;
    bool started_ = false;
    std::string name_;
    // Last, so that it is gone before the members that its action uses.
    OnInterrupt interrupt_;
};

}  // namespace vekipc::cli
