// Exports of the host's own named shared-memory segments, over the opaque ShareMemory handle.
#include "transport/share_memory.h"
#include "vekIPC.h"

extern "C" {

ShareMemory* ShareMemoryCreate(const char* name, uint32_t size) {
    auto* memory = new ShareMemory;
    if (memory->Create(name, size)) return memory;
    delete memory;
    return nullptr;
}

ShareMemory* ShareMemoryOpen(const char* name) {
    auto* memory = new ShareMemory;
    if (memory->Connect(name)) return memory;
    delete memory;
    return nullptr;
}

bool ShareMemoryDestroy(ShareMemory* memory) {
    if (memory == nullptr) return false;
    delete memory;
    return true;
}

bool ShareMemoryConnect(ShareMemory* memory, const char* name) { return memory != nullptr && memory->Connect(name); }

bool ShareMemoryDisconnect(ShareMemory* memory) { return memory != nullptr && memory->Disconnect(); }

const char* ShareMemoryGetName(ShareMemory* memory) { return memory != nullptr ? memory->Name().c_str() : nullptr; }

bool ShareMemoryIsValid(ShareMemory* memory) { return memory != nullptr && memory->IsValid(); }

uint32_t ShareMemoryGetSize(ShareMemory* memory) { return memory != nullptr ? memory->DataSize() : 0; }

void* ShareMemoryGetData(ShareMemory* memory) { return memory != nullptr ? memory->Data() : nullptr; }

}  // extern "C"
