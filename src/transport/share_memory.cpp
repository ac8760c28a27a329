/*
 * Owns one named mapping whose first 4 bytes hold the data size, with the data area behind them.
 * Create and Connect both finish in MapWhole, which sets the object valid; Disconnect clears that
 * state, so the object can be used again. Other processes can change the size word, while
 * mappedDataBytes_ is measured from the local view.
 */
#include "transport/share_memory.h"

#include <cstring>

namespace kernel = vekipc::kernel;
using vekipc::kernel::Failure;
using vekipc::kernel::FailWith;

namespace {
constexpr uint32_t kSizeWordBytes = 4;
}

bool ShareMemory::Create(const char* name, uint32_t size) {
    if (valid_) return FailWith(Failure::AlreadyActive, false);
    // An unnamed segment could never be found by another process.
    if (name == nullptr || name[0] == '\0' || size > kMaxDataSize) return FailWith(Failure::InvalidArgument, false);
    bool alreadyExists = false;
    // The largest size gives 2147483647 + 4 = 2147483651, which still fits in a uint32_t.
    kernel::Handle mapping = kernel::MappingCreate(name, size + kSizeWordBytes, &alreadyExists);
    if (mapping == nullptr) return false;
    if (alreadyExists) {
        // This handle leads to an existing segment, so it is closed before the memcpy below could
        // overwrite that segment's size word.
        kernel::HandleClose(mapping);
        return FailWith(Failure::ObjectExists, false);
    }
    if (!MapWhole(mapping, name)) return false;
    std::memcpy(view_, &size, kSizeWordBytes);
    return true;
}

bool ShareMemory::Connect(const char* name) {
    if (valid_) return FailWith(Failure::AlreadyActive, false);
    if (name == nullptr || name[0] == '\0') return FailWith(Failure::InvalidArgument, false);
    kernel::Handle mapping = kernel::MappingOpen(name);
    if (mapping == nullptr) return false;
    return MapWhole(mapping, name);
}

bool ShareMemory::MapWhole(kernel::Handle mapping, const char* name) {
    void* view = kernel::MapView(mapping);
    size_t viewBytes = view != nullptr ? kernel::ViewSize(view) : 0;
    // A failed map counts as 0 bytes and ends here too. MapWhole owns the handle it is passed and
    // closes it on failure.
    if (viewBytes < kSizeWordBytes) {
        kernel::LastErrorKeeper keep;
        if (view != nullptr) kernel::UnmapView(view);
        kernel::HandleClose(mapping);
        return false;
    }
    mapping_ = mapping;
    view_ = view;
    data_ = static_cast<uint8_t*>(view) + kSizeWordBytes;
    mappedDataBytes_ = viewBytes - kSizeWordBytes;
    name_ = name;
    valid_ = true;
    return true;
}

bool ShareMemory::Disconnect() {
    if (!valid_ || mapping_ == nullptr || mapping_ == kernel::kInvalidHandle)
        return FailWith(Failure::NotActive, false);
    kernel::UnmapView(view_);
    kernel::HandleClose(mapping_);
    view_ = nullptr;
    data_ = nullptr;
    mapping_ = nullptr;
    mappedDataBytes_ = 0;
    // A second call, such as the destructor's, now stops at the check above. name_ keeps its
    // value.
    valid_ = false;
    return true;
}

bool ShareMemory::RestoreDataSize(uint32_t size) {
    if (!valid_ || size > mappedDataBytes_) return false;
    std::memcpy(view_, &size, kSizeWordBytes);
    return true;
}

uint32_t ShareMemory::DataSize() const {
    if (!valid_) return 0;
    uint32_t size = 0;
    std::memcpy(&size, view_, kSizeWordBytes);
    return size;
}
