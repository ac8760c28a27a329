// Windows tells of no closes here: a named object goes with its last handle, and a release
// cannot be half done, so nobody needs to look at the namespace now and then either.
#include "transport/kernel/kernel_services.h"

namespace vekipc::kernel {

struct CloseWatch {};

CloseWatch* CloseWatchOpen(const char* const*, size_t, Handle) { return nullptr; }
uint32_t CloseWatchTake(CloseWatch*) { return 0; }
void CloseWatchClose(CloseWatch*) {}
bool NamespaceNeedsLooks() { return false; }

}  // namespace vekipc::kernel
