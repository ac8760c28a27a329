// The bridge process: one per machine. It holds the NATS connection, tells other bridges which
// exported endpoints run here (a heartbeat), keeps one stand-in process per remote endpoint that
// local hosts may reach, and carries packets between those stand-ins and the network, numbered
// per pair of endpoints, with credit per pair, so that nothing is lost without a notice.
#pragma once

#include "options.h"

namespace vekipc::bridge {

// Runs until SIGTERM or SIGINT; the exit status.
int RunBridge(const Options& options, const char* program);

}  // namespace vekipc::bridge
