// Exports of the endpoint family.
#include "endpoint/liveness.h"
#include "vekIPC.h"

extern "C" {

bool IPCStartup(const char*) { return false; }
bool IPCCleanup(void) { return false; }
bool IPCTryCleanup(void) { return false; }
bool IPCIsActive(void) { return false; }
const char* IPCGetName(void) { return nullptr; }
bool IPCCheckActive(const char* name) { return IsEndpointAlive(name); }

}  // extern "C"
