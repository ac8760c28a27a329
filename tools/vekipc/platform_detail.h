// Between the shared interrupt code and each platform's watcher.
#pragma once

namespace vekipc::cli {

// Runs the current action for the first interrupt. False when no action is set or an
// interrupt came before: the caller then ends the process the platform's default way.
bool DeliverInterrupt(int signal);

}  // namespace vekipc::cli
