#include "transport/published_channels.h"

namespace kernel = vekipc::kernel;

namespace {

constexpr uint32_t kMagic = 0x4E484356u;  // "VCHN" read as little-endian bytes
constexpr uint32_t kVersion = 1;

std::string ObjectName(std::string_view endpointName) {
    std::string name(endpointName);
    name += kOpenChannelsSuffix;
    return name;
}

// A view of the object that another process made: trusted only when it is as large as the
// layout and carries its magic and version.
OpenChannelsLayout* CheckedView(void* view) {
    if (view == nullptr) return nullptr;
    auto* layout = static_cast<OpenChannelsLayout*>(view);
    if (kernel::ViewSize(view) < sizeof(OpenChannelsLayout) ||
        layout->magic.load(std::memory_order_acquire) != kMagic || layout->version != kVersion) {
        kernel::UnmapView(view);
        return nullptr;
    }
    return layout;
}

// Bit of id in its word, and the word; ids outside 1..64 have none.
bool BitOf(uint16_t id, uint32_t* word, uint32_t* bit) {
    if (id < 1 || id > 64) return false;
    *word = (id - 1u) / 32u;
    *bit = uint32_t{1} << ((id - 1u) % 32u);
    return true;
}

}  // namespace

bool PublishedChannels::Publish(const std::string& endpointName) {
    Withdraw();
    bool existed = false;
    kernel::Handle mapping =
        kernel::MappingCreate(ObjectName(endpointName).c_str(), sizeof(OpenChannelsLayout), &existed);
    if (mapping == nullptr) return false;
    void* view = kernel::MapView(mapping);
    if (view == nullptr || kernel::ViewSize(view) < sizeof(OpenChannelsLayout)) {
        if (view != nullptr) kernel::UnmapView(view);
        kernel::HandleClose(mapping);
        return false;
    }
    // An earlier life's object, still held by a peer, is ours now that the name is: it is
    // written afresh, the magic last, so that a reader never trusts half of it.
    auto* layout = static_cast<OpenChannelsLayout*>(view);
    layout->openBits[0].store(0, std::memory_order_relaxed);
    layout->openBits[1].store(0, std::memory_order_relaxed);
    layout->version = kVersion;
    layout->magic.store(kMagic, std::memory_order_release);
    mapping_ = mapping;
    view_ = layout;
    return true;
}

void PublishedChannels::SetOpen(uint16_t id, bool open) {
    uint32_t word = 0;
    uint32_t bit = 0;
    if (view_ == nullptr || !BitOf(id, &word, &bit)) return;
    if (open)
        view_->openBits[word].fetch_or(bit, std::memory_order_release);
    else
        view_->openBits[word].fetch_and(~bit, std::memory_order_release);
}

void PublishedChannels::Withdraw() {
    if (view_ == nullptr) return;
    // The magic first: a reader that loads the bits and then the magic never takes the bits of
    // a withdrawn object for a running endpoint's.
    view_->magic.store(0, std::memory_order_release);
    view_->openBits[0].store(0, std::memory_order_release);
    view_->openBits[1].store(0, std::memory_order_release);
    kernel::UnmapView(view_);
    kernel::HandleClose(mapping_);
    view_ = nullptr;
    mapping_ = nullptr;
}

bool PeerChannels::Open(std::string_view peerName) {
    Forget();
    peerName_ = peerName;
    return MapByName();
}

bool PeerChannels::MapByName() {
    kernel::Handle mapping = kernel::MappingOpen(ObjectName(peerName_).c_str());
    if (mapping == nullptr) return false;
    void* view = kernel::MapView(mapping);
    // The view keeps the bytes; the handle would only cost a descriptor per peer.
    kernel::HandleClose(mapping);
    view_ = CheckedView(view);
    return view_ != nullptr;
}

void PeerChannels::Forget() {
    if (view_ != nullptr) kernel::UnmapView(view_);
    view_ = nullptr;
    withdrawn_ = false;
}

bool PeerChannels::Lacks(uint16_t id) {
    uint32_t word = 0;
    uint32_t bit = 0;
    if (!BitOf(id, &word, &bit)) return false;
    if (withdrawn_) {
        uint32_t now = kernel::TickCount();
        if (now - lookedTick_ < kLookAgainMs) return false;
        lookedTick_ = now;
        if (!MapByName()) return false;
        withdrawn_ = false;
    }
    if (view_ == nullptr) return false;
    bool lacks = (view_->openBits[word].load(std::memory_order_acquire) & bit) == 0;
    if (view_->magic.load(std::memory_order_acquire) == kMagic) return lacks;
    // Withdrawn: the life that published it ended, and the name may run again with an object of
    // its own, looked up now and then until it is there.
    kernel::UnmapView(view_);
    view_ = nullptr;
    withdrawn_ = true;
    lookedTick_ = kernel::TickCount() - kLookAgainMs;
    return Lacks(id);
}

bool ReadPublishedChannels(const char* name, uint64_t* openBits) {
    *openBits = 0;
    if (name == nullptr) return false;
    kernel::Handle mapping = kernel::MappingOpen(ObjectName(name).c_str());
    if (mapping == nullptr) return false;
    void* view = kernel::MapView(mapping);
    kernel::HandleClose(mapping);
    OpenChannelsLayout* layout = CheckedView(view);
    if (layout == nullptr) return false;
    *openBits = layout->openBits[0].load(std::memory_order_acquire) |
                uint64_t{layout->openBits[1].load(std::memory_order_acquire)} << 32;
    kernel::UnmapView(layout);
    return true;
}
