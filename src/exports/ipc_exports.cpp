// Exports of the endpoint family.
#include "endpoint/ipc_endpoint.h"
#include "transport/liveness.h"
#include "vekIPC.h"

using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

extern "C" {

bool IPCStartup(const char* name) { return IPCEndpoint::Instance().Startup(name); }
bool IPCCleanup(void) { return IPCEndpoint::Instance().Cleanup(); }
bool IPCTryCleanup(void) { return IPCEndpoint::Instance().TryCleanup(); }
bool IPCIsActive(void) { return IPCEndpoint::Instance().IsActive(); }

// A null name from the endpoint becomes the NotActive failure, so a caller can tell why it got
// none.
const char* IPCGetName(void) {
    const char* name = IPCEndpoint::Instance().GetName();
    return name != nullptr ? name : FailWith<const char*>(Failure::NotActive, nullptr);
}

bool IPCCheckActive(const char* name) {
    IPCEndpoint::Instance();
    if (name == nullptr) return FailWith(Failure::InvalidArgument, false);
    // The failure is set only when the probe by name says no, so a false result here leaves
    // PeerNotAlive as the last failure, and a null name leaves InvalidArgument.
    return IsEndpointAlive(name) || FailWith(Failure::PeerNotAlive, false);
}

}  // extern "C"
