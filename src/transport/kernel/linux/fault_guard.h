// Mapped object files that another process of the same user may shrink. A touch of a page past
// a file's new end raises SIGBUS, which would kill this process and every honest process that
// maps the file. A handler, installed with the first guard, takes the SIGBUS of a guarded range:
// it gives the file back its size (the lost bytes read as zeros, which the ring's own checks
// treat as damage and repair) and lets the touch go on. Where the file cannot be mended (it was
// removed or replaced, or the memory is full) the range becomes private zeroed memory instead:
// this process lives on, but what it then writes there reaches nobody. Any other SIGBUS goes to
// the action that was in place before, the default one included.
#pragma once

#include <cstddef>

namespace vekipc::kernel::on_linux {

class ObjectFile;
struct FaultGuard;

// Guards [start, start + length), mapped from file at offset. Null when it cannot (no memory);
// the range then works unguarded.
FaultGuard* FaultGuardAdd(void* start, size_t length, size_t offset, const ObjectFile& file);
// Before the range is unmapped. Null does nothing.
void FaultGuardRemove(FaultGuard* guard);
// Puts back the action that was in place before the first guard, unless someone replaced ours
// meanwhile; the module's code is about to go.
void FaultGuardUninstall();

}  // namespace vekipc::kernel::on_linux
