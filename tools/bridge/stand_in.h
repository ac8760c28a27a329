// A stand-in: a process of its own that is endpoint NAME@BRIDGE on this machine, an ordinary host
// of the library with all 64 channels. It hands every packet that local hosts send it to the
// bridge over its socket, and sends what the bridge gives it to local hosts under its own name.
// It ends when the bridge says so (a kill), or when the bridge is gone (its socket ends, or the
// kernel's parent-death signal), and its end is what local peers see as the remote's death.
#pragma once

#include <string>

namespace vekipc::bridge {

// The stand-in's file descriptors, as the bridge passes them.
constexpr int kStandInDataFd = 3;     // both ways: packets
constexpr int kStandInControlFd = 4;  // to the bridge: what was handed on

// Beside its endpoint's objects a stand-in holds a small segment NAME + "_BRIDGE_STAND_IN" whose
// data is "ENDPOINT\nBRIDGE\n", made once its 64 channels are open: `vekipc list` shows the name
// as a stand-in by it, a host that must not send into the moment before the channels open can
// wait for it, and it goes with the process.
constexpr char kStandInMarkerSuffix[] = "_BRIDGE_STAND_IN";

int RunStandIn(const std::string& name, int parentPid);

}  // namespace vekipc::bridge
