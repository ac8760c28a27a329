// The fuzz target of the bridge's records: what another machine, or anyone on the NATS
// subjects, may send a bridge, and what a stand-in may write on its socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekipc::fuzz {

// The bytes are one NATS message to a bridge (a bundle), and also read as one socket record.
// What parses must keep the limits the hosts rely on and say the same when written again.
int BridgeFrame(const uint8_t* data, size_t size);

}  // namespace vekipc::fuzz
