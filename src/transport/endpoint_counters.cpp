#include "transport/endpoint_counters.h"

#include <cstring>
#include <new>
#include <utility>

namespace vekipc::counters {

namespace kernel = vekipc::kernel;

namespace {

constexpr uint32_t kSizeWordBytes = sizeof(uint32_t);
constexpr uint32_t kDataBytes = sizeof(Block) - kSizeWordBytes;

// Where the figures go while no block is shared.
Block ownBlock{};

}  // namespace

ChannelFigures strayChannel{};
std::atomic<Block*> current{&ownBlock};

EndpointCounters::~EndpointCounters() {
    Withdraw();
    if (view_ != nullptr) kernel::UnmapView(view_);
}

Block* EndpointCounters::MapSegment(const std::string& segmentName) {
    // A reader may still hold the segment of an endpoint of this name that ended: the name is
    // ours now, and so is the segment, when it is large enough.
    bool alreadyExists = false;
    if (!mapping_.Adopt(kernel::MappingCreate(segmentName.c_str(), kSizeWordBytes + kDataBytes, &alreadyExists)))
        return nullptr;
    void* view = kernel::MapView(mapping_.Get());
    if (view != nullptr && kernel::ViewSize(view) >= sizeof(Block)) {
        view_ = view;
        return static_cast<Block*>(view);
    }
    if (view != nullptr) kernel::UnmapView(view);
    mapping_.Close();
    return nullptr;
}

bool EndpointCounters::Publish(const std::string& endpointName) {
    Withdraw();
    // The last endpoint's view: a send that raced its stop has long finished with it.
    if (view_ != nullptr) kernel::UnmapView(std::exchange(view_, nullptr));
    Block* block = MapSegment(endpointName + kSuffix);
    if (block == nullptr) return false;
    // The view is page-aligned, so the figures after the 16-byte header lie 8-byte aligned.
    std::memset(static_cast<void*>(block), 0, sizeof(Block));
    block = new (block) Block;
    block->sizeWord = kDataBytes;
    block->version = kVersion;
    block->channelCount = VEKIPC_MAX_CHANNELS;
    std::atomic_thread_fence(std::memory_order_release);
    block->magic = kMagic;
    current.store(block, std::memory_order_relaxed);
    return true;
}

void EndpointCounters::Withdraw() {
    current.store(&ownBlock, std::memory_order_relaxed);
    mapping_.Close();
}

}  // namespace vekipc::counters
