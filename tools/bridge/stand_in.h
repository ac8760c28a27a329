// A stand-in: a process of its own that is endpoint NAME@BRIDGE on this machine, an ordinary host
// of the library with all 64 channels. It publishes every packet that local hosts send it to its
// remote's bridge on a NATS connection of its own, and sends what its bridge gives it over its
// socket to local hosts under its own name.
// It ends when the bridge says so (a kill), or when the bridge is gone (its socket ends, or the
// kernel's parent-death signal), and its end is what local peers see as the remote's death.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace vekipc::bridge {

// The stand-in's file descriptors, as the bridge passes them.
constexpr int kStandInDataFd = 3;     // to the stand-in: packets; to the bridge: senders, refusals, counts
constexpr int kStandInControlFd = 4;  // to the bridge: what was handed on; to the stand-in: its pairs' credit

// Beside its endpoint's objects a stand-in holds a small segment NAME + "_BRIDGE_STAND_IN" whose
// data is "ENDPOINT\nBRIDGE\n", made once its 64 channels are open: `vekipc list` shows the name
// as a stand-in by it, a host that must not send into the moment before the channels open can
// wait for it, and it goes with the process.
constexpr char kStandInMarkerSuffix[] = "_BRIDGE_STAND_IN";

// instance: the bridge's run, which the stand-in's bundles carry as the bridge's own; options:
// the bridge's, for the NATS connection the stand-in publishes on.
int RunStandIn(const std::string& name, int parentPid, uint64_t instance, const Options& options);

}  // namespace vekipc::bridge
