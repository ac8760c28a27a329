// The NATS options a bridge and its stand-ins share: the servers, reconnects, pings, credentials
// and TLS of the command line. Each adds what its own connection needs besides.
#pragma once

#include <nats/nats.h>

#include "options.h"

namespace vekipc::bridge {

natsStatus ApplyNatsOptions(natsOptions* o, const Options& options);

}  // namespace vekipc::bridge
