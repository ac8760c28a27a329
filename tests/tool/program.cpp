// The platform-free half of Program: line reading over the drained streams.
#include "program.h"

#include <chrono>

#include "program_platform.h"

namespace vekipc::tooltest {

// After Kill the second Finish finds nothing to do; it matters for a program that was started and
// has already ended.
Program::~Program() {
    if (running_) Kill();
    Finish();
}

// The readers use platform_ until their streams end, so they are joined before it is released.
// Joining blocks while the pipes are open, hence the program must have ended first. Calling it
// again does no harm.
void Program::Finish() {
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    ReleasePlatform(platform_);
    platform_ = nullptr;
}

bool Program::Start(const std::string& path, const std::vector<std::string>& args) {
    if (running_) return false;
    Finish();
    out_.text.clear();
    out_.ended = false;
    err_.text.clear();
    err_.ended = false;
    // platform_ is set before the threads start, since both read through it without a lock.
    platform_ = SpawnProgram(path, args);
    if (platform_ == nullptr) return false;
    running_ = true;
    status_ = -1;
    outReader_ = std::thread(&Program::Drain, this, std::ref(out_), 1);
    errReader_ = std::thread(&Program::Drain, this, std::ref(err_), 2);
    return true;
}

void Program::Drain(Stream& stream, int which) {
    char chunk[65536];
    for (;;) {
        // The read blocks outside the lock, so a silent program does not keep callers from taking
        // text that is already there.
        long got = ReadProgramOutput(platform_, which, chunk, sizeof chunk);
        std::lock_guard<std::mutex> hold(stream.lock);
        if (got <= 0) {
            stream.ended = true;
            stream.grown.notify_all();
            return;
        }
        stream.text.append(chunk, static_cast<size_t>(got));
        stream.grown.notify_all();
    }
}

bool Program::Write(std::string_view bytes) { return platform_ != nullptr && WriteProgramInput(platform_, bytes); }

void Program::CloseInput() {
    if (platform_ != nullptr) CloseProgramInput(platform_);
}

bool Program::ReadLineFrom(Stream& stream, std::string* line, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(stream.lock);
    size_t end = std::string::npos;
    // The predicate is tested before any waiting, so a line already drained returns at once even
    // with a timeout of 0. It also wakes on the end of the stream, so a program that has ended
    // does not cost the full timeout.
    bool found = stream.grown.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        end = stream.text.find('\n');
        return end != std::string::npos || stream.ended;
    });
    // Text without a final LF is not a line here; it stays in the stream for Rest.
    if (!found || end == std::string::npos) return false;
    *line = stream.text.substr(0, end);
    stream.text.erase(0, end + 1);
    // Text written through a Windows C runtime in text mode ends its lines with CR LF.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

bool Program::ReadLine(std::string* line, uint32_t timeoutMs) { return ReadLineFrom(out_, line, timeoutMs); }
bool Program::ReadErrorLine(std::string* line, uint32_t timeoutMs) { return ReadLineFrom(err_, line, timeoutMs); }

bool Program::WaitForLineIn(Stream& stream, const std::string& text, uint32_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string line;
    for (;;) {
        // Rounds down to whole milliseconds, so less than 1 ms left counts as expired. Lines read
        // past on the way are dropped.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadLineFrom(stream, &line, static_cast<uint32_t>(left.count()))) return false;
        if (line.find(text) != std::string::npos) return true;
    }
}

bool Program::WaitForLine(const std::string& text, uint32_t timeoutMs) { return WaitForLineIn(out_, text, timeoutMs); }
bool Program::WaitForErrorLine(const std::string& text, uint32_t timeoutMs) {
    return WaitForLineIn(err_, text, timeoutMs);
}

int Program::Wait(uint32_t timeoutMs) {
    if (!running_) return status_;
    int status = WaitForProgram(platform_, timeoutMs);
    if (status < 0) return -1;
    running_ = false;
    status_ = status;
    // The program is gone: its pipes end once the readers have taken the rest.
    Finish();
    // Finish has joined both readers, so what the program wrote is complete for RestOfOutput and
    // RestOfError, while platform_ is null and Write now returns false.
    return status_;
}

std::string Program::Rest(Stream& stream) {
    std::lock_guard<std::mutex> hold(stream.lock);
    std::string rest;
    // Swapping empties the stream, so a second call returns only what has come since.
    rest.swap(stream.text);
    return rest;
}

std::string Program::RestOfOutput() { return Rest(out_); }
std::string Program::RestOfError() { return Rest(err_); }

// The running_ check keeps a signal from going to a process that has already been waited for.
bool Program::Signal(int signal) { return running_ && SignalProgram(platform_, signal); }

void Program::Kill() {
    if (!running_) return;
    KillProgram(platform_);
    running_ = false;
    status_ = -1;
    Finish();
}

Finished RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& input,
                    uint32_t timeoutMs) {
    Finished finished;
    Program program;
    if (!program.Start(path, args)) return finished;
    // Writing all the input before reading cannot lock up against a program that answers as it
    // reads, because the two readers empty its output meanwhile. A failed write is ignored: the
    // status and the output tell how the program ended.
    program.Write(input);
    program.CloseInput();
    finished.status = program.Wait(timeoutMs);
    // On a timeout the status stays -1, and what was written before the kill is still returned.
    if (finished.status < 0) program.Kill();
    finished.out = program.RestOfOutput();
    finished.err = program.RestOfError();
    return finished;
}

}  // namespace vekipc::tooltest
