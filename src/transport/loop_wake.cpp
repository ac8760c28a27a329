#include "transport/loop_wake.h"

#include <chrono>
#include <cstdio>

namespace kernel = vekipc::kernel;

namespace {

constexpr uint32_t kMagic = 0x504F4C56u;  // "VLOP" read as little-endian bytes
constexpr uint32_t kVersion = 1;

std::string ObjectName(std::string_view endpointName) {
    std::string name(endpointName);
    name += kLoopWakeSuffix;
    return name;
}

std::string EventName(std::string_view endpointName, uint64_t life, uint16_t id) {
    char tail[40];
    std::snprintf(tail, sizeof tail, "_%08x%08x_%u", static_cast<unsigned>(life >> 32),
                  static_cast<unsigned>(life & 0xFFFFFFFFu), static_cast<unsigned>(id));
    return ObjectName(endpointName) + tail;
}

// Different for each life of a name: lives of one name follow each other in time.
uint64_t NewLife() {
    static std::atomic<uint32_t> drawn{0};
    auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    uint64_t life = (now * 0x9E3779B97F4A7C15u) ^ drawn.fetch_add(1, std::memory_order_relaxed);
    return life != 0 ? life : 1;
}

void BitOf(uint16_t id, uint32_t* word, uint32_t* bit) {
    *word = (id - 1u) / 32u;
    *bit = uint32_t{1} << ((id - 1u) % 32u);
}

}  // namespace

bool PublishedLoopWake::Publish(const std::string& endpointName) {
    Withdraw();
    bool existed = false;
    kernel::Handle mapping = kernel::MappingCreate(ObjectName(endpointName).c_str(), sizeof(LoopWakeLayout), &existed);
    if (mapping == nullptr) return false;
    void* view = kernel::MapView(mapping);
    if (view == nullptr || kernel::ViewSize(view) < sizeof(LoopWakeLayout)) {
        if (view != nullptr) kernel::UnmapView(view);
        kernel::HandleClose(mapping);
        return false;
    }
    // An earlier life's object, still held by a peer, is written afresh, the magic last.
    auto* layout = static_cast<LoopWakeLayout*>(view);
    layout->magic.store(0, std::memory_order_release);
    life_ = NewLife();
    layout->lifeWords[0] = static_cast<uint32_t>(life_);
    layout->lifeWords[1] = static_cast<uint32_t>(life_ >> 32);
    layout->armedBits[0].store(0, std::memory_order_relaxed);
    layout->armedBits[1].store(0, std::memory_order_relaxed);
    layout->version = kVersion;
    layout->magic.store(kMagic, std::memory_order_release);
    mapping_ = mapping;
    view_ = layout;
    endpointName_ = endpointName;
    return true;
}

void PublishedLoopWake::Withdraw() {
    if (view_ == nullptr) return;
    view_->magic.store(0, std::memory_order_release);
    view_->armedBits[0].store(0, std::memory_order_release);
    view_->armedBits[1].store(0, std::memory_order_release);
    kernel::UnmapView(view_);
    kernel::HandleClose(mapping_);
    view_ = nullptr;
    mapping_ = nullptr;
}

kernel::Handle PublishedLoopWake::MakeEvent(uint16_t id) {
    if (view_ == nullptr || id < 1 || id > 64) return nullptr;
    return kernel::LoopEventCreate(EventName(endpointName_, life_, id).c_str());
}

void PublishedLoopWake::Arm(uint16_t id) {
    if (view_ == nullptr || id < 1 || id > 64) return;
    uint32_t word = 0;
    uint32_t bit = 0;
    BitOf(id, &word, &bit);
    // The arm, then the look at the ring that follows it, against the sender's push, then its
    // look at the arm: fenced on both sides, so that one of the two sees the other.
    view_->armedBits[word].fetch_or(bit, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void PeerLoopWake::Open(std::string_view peerName) {
    Forget();
    kernel::Handle mapping = kernel::MappingOpen(ObjectName(peerName).c_str());
    if (mapping == nullptr) return;
    void* view = kernel::MapView(mapping);
    // The view keeps the bytes; the handle would only cost a descriptor per peer.
    kernel::HandleClose(mapping);
    if (view == nullptr) return;
    auto* layout = static_cast<LoopWakeLayout*>(view);
    if (kernel::ViewSize(view) < sizeof(LoopWakeLayout) || layout->magic.load(std::memory_order_acquire) != kMagic ||
        layout->version != kVersion) {
        kernel::UnmapView(view);
        return;
    }
    view_ = layout;
    peerName_ = peerName;
    life_ = uint64_t{layout->lifeWords[0]} | uint64_t{layout->lifeWords[1]} << 32;
}

void PeerLoopWake::Forget() {
    for (kernel::Handle& event : events_) {
        if (event != nullptr) kernel::HandleClose(event);
        event = nullptr;
    }
    if (view_ != nullptr) kernel::UnmapView(view_);
    view_ = nullptr;
}

void PeerLoopWake::WakeArmed(uint16_t id) {
    uint32_t word = 0;
    uint32_t bit = 0;
    BitOf(id, &word, &bit);
    // After the push (see Arm). Mostly nobody armed: one load, no write to the peer's line.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if ((view_->armedBits[word].load(std::memory_order_seq_cst) & bit) == 0) return;
    // Of the senders that saw the arm, the one that clears it sets the event.
    if ((view_->armedBits[word].fetch_and(~bit, std::memory_order_seq_cst) & bit) == 0) return;
    // A withdrawn object's bits are all clear, so only a running life's loop gets here.
    kernel::Handle& event = events_[id - 1];
    if (event == nullptr) event = kernel::LoopEventOpen(EventName(peerName_, life_, id).c_str());
    if (event != nullptr) kernel::EventSet(event);
}
