// The named events of host loops (kernel_services.h, LoopEventCreate): a FIFO each. The event
// calls of semaphore.cpp hand a handle of this kind here.
#pragma once

#include <cstdint>

#include "transport/kernel/linux/handle_table.h"

namespace vekipc::kernel::on_linux {

// EventSet (set) or EventReset of a loop event.
bool ChangeLoopEvent(KernelObject* object, bool set);
// EventWaitable of a loop event: its descriptor.
intptr_t LoopEventDescriptor(KernelObject* object);

}  // namespace vekipc::kernel::on_linux
