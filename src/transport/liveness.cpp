#include "transport/liveness.h"

namespace kernel = vekipc::kernel;

bool IsEndpointAlive(const char* name) {
    if (name == nullptr) return false;
    std::string mutexName = std::string(name) + kActiveMutexSuffix;
    kernel::Handle probe = kernel::MutexOpen(mutexName.c_str());
    if (probe == nullptr) return false;
    // Closed at once, since an open probe itself keeps the mutex in existence.
    kernel::HandleClose(probe);
    return true;
}

bool LivenessWatch::Watch(const char* name, bool keepDescriptor) {
    Forget();
    if (name == nullptr) return false;
    watch_ = kernel::MutexWatchOpen((std::string(name) + kActiveMutexSuffix).c_str(), keepDescriptor,
                                    (std::string(name) + kLifeRecordSuffix).c_str());
    keepsDescriptor_ = keepDescriptor;
    return watch_ != nullptr;
}

bool LivenessWatch::IsAliveForSend() {
    if (!kernel::MutexWatchAsksTheKernel()) return IsAlive();
    uint32_t now = kernel::TickCount();
    if (seenAlive_ && watch_ != nullptr && now - seenAliveTick_ < kSendTrustMs) return true;
    seenAlive_ = IsAlive();
    seenAliveTick_ = now;
    return seenAlive_;
}

void LivenessWatch::AreAlive(const LivenessWatch* const* watches, size_t count, bool* alive) {
    // By the hundred, so that the gathered watches sit on the stack.
    constexpr size_t kChunk = 128;
    kernel::MutexWatch* chunk[kChunk];
    for (size_t first = 0; first < count; first += kChunk) {
        size_t size = count - first < kChunk ? count - first : kChunk;
        for (size_t i = 0; i < size; ++i) chunk[i] = watches[first + i]->watch_;
        kernel::MutexWatchesExist(chunk, size, alive + first);
    }
}

void LivenessWatch::Forget() {
    kernel::MutexWatchClose(watch_);
    watch_ = nullptr;
    seenAlive_ = false;
}

LivenessMutex::~LivenessMutex() {
    // Close still uses the beacon, so ForgetBeacon must come second.
    Close();
    ForgetBeacon();
}

bool LivenessMutex::Create(const std::string& endpointName, bool* alreadyExists) {
    if (handle_.IsOpen()) return false;
    bool existed = false;
    if (alreadyExists == nullptr) alreadyExists = &existed;
    if (!handle_.Adopt(kernel::MutexCreate((endpointName + kActiveMutexSuffix).c_str(), alreadyExists))) return false;
    if (*alreadyExists) {
        handle_.Close();
        return false;
    }
    // Published before anyone may learn of this endpoint from it: a peer that meets it finds its
    // life. Without a record (none could be made) peers watch it by name.
    life_ = kernel::MutexLifeBegin((endpointName + kLifeRecordSuffix).c_str());
    // A beacon not yet forgotten may still be kept by a keeper that has not ended: this run then
    // goes without one, and its watches ask the kernel.
    if (beacon_ == nullptr) beacon_ = kernel::MutexBeaconOpen(handle_.Get());
    return true;
}

void LivenessMutex::Close() {
    kernel::MutexLifeEnd(life_);
    life_ = nullptr;
    kernel::MutexBeaconPutOut(beacon_);
    handle_.Close();
}

void LivenessMutex::ForgetBeacon() {
    kernel::MutexBeaconClose(beacon_);
    beacon_ = nullptr;
}
