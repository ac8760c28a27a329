// The product's programs (the tool, the example) run as a person runs them: words on the command
// line, bytes on standard input, standard output and error read back, an exit status. Every
// wait is bounded, so a program that hangs fails its test instead of the run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/peer.h"

namespace vekipc::tooltest {

using test::kPeerTimeoutMs;

struct ProgramHandles;

// Added to the signal number of a program that a signal ended, so that it cannot be mistaken
// for an exit status such as 128 + N that a program chose itself.
constexpr int kSignalled = 1000;

// How a program ended: its exit status (kSignalled + N after signal N), or -1 when it did not
// end in time and was killed; everything it wrote.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

class Program {
public:
    Program() = default;
    ~Program();  // kills the program if it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Start(const std::string& path, const std::vector<std::string>& args);
    bool Write(std::string_view bytes);
    void CloseInput();

    // Next line of standard output or error, without its line end; false on timeout or end.
    bool ReadLine(std::string* line, uint32_t timeoutMs = kPeerTimeoutMs);
    bool ReadErrorLine(std::string* line, uint32_t timeoutMs = kPeerTimeoutMs);
    // Reads lines until one contains text; false on timeout or end.
    bool WaitForLine(const std::string& text, uint32_t timeoutMs = kPeerTimeoutMs);
    bool WaitForErrorLine(const std::string& text, uint32_t timeoutMs = kPeerTimeoutMs);

    // Exit status (kSignalled + N after signal N), or -1 when the program did not end within the
    // time (it then still runs).
    int Wait(uint32_t timeoutMs = kPeerTimeoutMs);
    // What the program wrote and no ReadLine took; complete once Wait has returned a status.
    std::string RestOfOutput();
    std::string RestOfError();

    // Sends signal N; false where there are no signals (Windows).
    bool Signal(int signal);
    // Ends the program at once (SIGKILL, TerminateProcess) and reaps it.
    void Kill();
    bool Running() const { return running_; }

private:
    // One of the program's output pipes, drained by a thread of its own into text.
    struct Stream {
        std::mutex lock;
        std::condition_variable grown;
        std::string text;
        bool ended = false;
    };
    bool ReadLineFrom(Stream& stream, std::string* line, uint32_t timeoutMs);
    bool WaitForLineIn(Stream& stream, const std::string& text, uint32_t timeoutMs);
    std::string Rest(Stream& stream);
    void Drain(Stream& stream, int which);
    void Finish();

    ProgramHandles* platform_ = nullptr;
    bool running_ = false;
    int status_ = -1;
    Stream out_;
    Stream err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Runs a program to its end with input on its standard input.
Finished RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input = {},
                    uint32_t timeoutMs = kPeerTimeoutMs);

}  // namespace vekipc::tooltest
