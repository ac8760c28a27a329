// Between the shared interrupt code and each platform's watcher.
#pragma once

namespace vekipc::cli {

// What the watcher does with an interrupt.
enum class InterruptOutcome {
    kDelivered,  // the first: the current action ran
    kRepeated,   // again the same request, soon after the first: nothing to do
    kEndNow,     // no action set, or a second request while the first did not end the command
};

// Runs the current action for the first interrupt. One that comes again within a grace after
// the first is taken as the same request: `timeout -s INT` signals the command and then its
// whole process group, and a terminal may send a Ctrl-C to every process of a pipeline that
// also passes it on. Only after the grace does a second one end the process the platform's
// default way.
InterruptOutcome DeliverInterrupt(int signal);

}  // namespace vekipc::cli
