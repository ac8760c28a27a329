// Exports of the endpoint family.
#include "endpoint/ipc_endpoint.h"
#include "endpoint/liveness.h"
#include "vekIPC.h"

extern "C" {

bool IPCStartup(const char* name) { return IPCEndpoint::Instance().Startup(name); }
bool IPCCleanup(void) { return IPCEndpoint::Instance().Cleanup(); }
bool IPCTryCleanup(void) { return IPCEndpoint::Instance().TryCleanup(); }
bool IPCIsActive(void) { return IPCEndpoint::Instance().IsActive(); }
const char* IPCGetName(void) { return IPCEndpoint::Instance().GetName(); }

bool IPCCheckActive(const char* name) {
    IPCEndpoint::Instance();
    return IsEndpointAlive(name);
}

}  // extern "C"
