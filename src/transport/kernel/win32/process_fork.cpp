// Windows has no fork(): every process is its own first generation.
#include "transport/kernel/kernel_services.h"

namespace vekipc::kernel {

uint32_t ForkGeneration() { return 0; }

void AddForkedChildHook(void (*)()) {}

}  // namespace vekipc::kernel
