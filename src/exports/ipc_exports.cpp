// Exports of the endpoint family.
#include "endpoint/ipc_endpoint.h"
#include "transport/liveness.h"
#include "transport/published_channels.h"
#include "vekIPC.h"

using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

extern "C" {

bool IPCStartup(const char* name) { return IPCEndpoint::Instance().Startup(name); }
bool IPCCleanup(void) { return IPCEndpoint::Instance().Cleanup(); }
bool IPCTryCleanup(void) { return IPCEndpoint::Instance().TryCleanup(); }
bool IPCIsActive(void) { return IPCEndpoint::Instance().IsActive(); }

const char* IPCGetName(void) {
    const char* name = IPCEndpoint::Instance().GetName();
    return name != nullptr ? name : FailWith<const char*>(Failure::NotActive, nullptr);
}

bool IPCCheckActive(const char* name) {
    // Reached before either check, so a refused call has gone through the endpoint as well.
    IPCEndpoint::Instance();
    if (name == nullptr) return FailWith(Failure::InvalidArgument, false);
    // FailWith runs only when the probe finds nothing, and the false it is given becomes the
    // result.
    return IsEndpointAlive(name) || FailWith(Failure::PeerNotAlive, false);
}

bool IPCGetOpenChannels(const char* name, uint64_t* openChannels) {
    IPCEndpoint::Instance();
    // Zeroed ahead of the checks, so that a caller who ignores the result reads no open channels
    // instead of an old value.
    if (openChannels != nullptr) *openChannels = 0;
    if (name == nullptr || openChannels == nullptr) return FailWith(Failure::InvalidArgument, false);
    // What a name that does not run left behind tells nothing.
    if (!IsEndpointAlive(name)) return FailWith(Failure::PeerNotAlive, false);
    // The read fills a local: when it fails, *openChannels keeps its 0 whatever was written to
    // bits.
    uint64_t bits = 0;
    if (!ReadPublishedChannels(name, &bits)) return FailWith(Failure::NothingQueued, false);
    *openChannels = bits;
    return true;
}

}  // extern "C"
