// A named shared-memory segment: a u32 size word, then the data area that its user lays out.
#pragma once

#include <cstdint>
#include <string>

#include "transport/kernel/kernel_services.h"
#include "vekIPC.h"

// The public header's opaque VekIPCShareMemory, which the library calls ShareMemory (its short
// name).
// One object is used by one thread at a time, or under a lock its user holds.
struct VekIPCShareMemory {
public:
    // Largest data area a segment may have.
    static constexpr uint32_t kMaxDataSize = 2147483647u;

    VekIPCShareMemory() = default;
    ~VekIPCShareMemory() { Disconnect(); }
    VekIPCShareMemory(const VekIPCShareMemory&) = delete;
    VekIPCShareMemory& operator=(const VekIPCShareMemory&) = delete;

    // Makes a new segment of size data bytes; a name any mapping already has is refused.
    bool Create(const char* name, uint32_t size);
    // Attaches to an existing segment; the size word is the creator's.
    bool Connect(const char* name);
    bool Disconnect();

    bool IsValid() const { return valid_; }
    const std::string& Name() const { return name_; }
    // The size word as it stands in the shared bytes now; 0 when not valid.
    uint32_t DataSize() const;
    // Writes the size word again, as a creator does, when size fits what is mapped here: the
    // user of a segment whose size word another process overwrote can put it back.
    bool RestoreDataSize(uint32_t size);
    // Bytes of the data area that are really mapped here, whatever the size word says.
    size_t MappedDataBytes() const { return mappedDataBytes_; }
    uint8_t* Data() const { return valid_ ? data_ : nullptr; }
    vekipc::kernel::Handle Mapping() const { return mapping_; }

private:
    bool MapWhole(vekipc::kernel::Handle mapping, const char* name);

    vekipc::kernel::Handle mapping_ = nullptr;
    bool valid_ = false;
    std::string name_;
    void* view_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t mappedDataBytes_ = 0;
};
