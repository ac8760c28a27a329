// Windows tells of no closes here. A named object goes with its last handle, so nothing is left
// to remove; but a writer killed between its push and its release of the ring's semaphore leaves
// entries unannounced, as on Linux, so the own ring is still looked at once a period.
#include "transport/kernel/kernel_services.h"

namespace vekipc::kernel {

struct CloseWatch {};

CloseWatch* CloseWatchOpen(const char* const*, size_t, Handle) { return nullptr; }
uint32_t CloseWatchTake(CloseWatch*, uint32_t) { return 0; }
void CloseWatchClose(CloseWatch*) {}

}  // namespace vekipc::kernel
