// Exports of the host's own named shared-memory segments, over the opaque ShareMemory handle.
#include "transport/kernel/kernel_services.h"
#include "transport/share_memory.h"
#include "vekIPC.h"

using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

extern "C" {

ShareMemory* ShareMemoryCreate(const char* name, uint32_t size) {
    auto* memory = new ShareMemory;
    if (memory->Create(name, size)) return memory;
    // Keeps the error Create left while the half-made object is destroyed, so the caller reads why
    // creation failed and not what the cleanup did.
    vekipc::kernel::LastErrorKeeper keep;
    delete memory;
    return nullptr;
}

ShareMemory* ShareMemoryOpen(const char* name) {
    auto* memory = new ShareMemory;
    if (memory->Connect(name)) return memory;
    vekipc::kernel::LastErrorKeeper keep;
    delete memory;
    return nullptr;
}

bool ShareMemoryDestroy(ShareMemory* memory) {
    if (memory == nullptr) return FailWith(Failure::InvalidArgument, false);
    delete memory;
    return true;
}

// A failed connect leaves the handle with the caller, who still has to destroy it; ShareMemoryOpen
// deletes its own object instead.
bool ShareMemoryConnect(ShareMemory* memory, const char* name) {
    return memory != nullptr ? memory->Connect(name) : FailWith(Failure::InvalidArgument, false);
}

bool ShareMemoryDisconnect(ShareMemory* memory) {
    return memory != nullptr ? memory->Disconnect() : FailWith(Failure::InvalidArgument, false);
}

// The result is the string's own buffer, not a copy, so it must not be used once the handle is
// destroyed.
const char* ShareMemoryGetName(ShareMemory* memory) {
    return memory != nullptr ? memory->Name().c_str() : FailWith<const char*>(Failure::InvalidArgument, nullptr);
}

bool ShareMemoryIsValid(ShareMemory* memory) {
    return memory != nullptr ? memory->IsValid() : FailWith(Failure::InvalidArgument, false);
}

// Both failures return 0; the last failure tells them apart: InvalidArgument for a null handle,
// NotActive for one without a valid segment.
uint32_t ShareMemoryGetSize(ShareMemory* memory) {
    if (memory == nullptr) return FailWith<uint32_t>(Failure::InvalidArgument, 0);
    return memory->IsValid() ? memory->DataSize() : FailWith<uint32_t>(Failure::NotActive, 0);
}

void* ShareMemoryGetData(ShareMemory* memory) {
    if (memory == nullptr) return FailWith<void*>(Failure::InvalidArgument, nullptr);
    return memory->IsValid() ? memory->Data() : FailWith<void*>(Failure::NotActive, nullptr);
}

}  // extern "C"
