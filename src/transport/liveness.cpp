#include "transport/liveness.h"

namespace kernel = vekipc::kernel;

bool IsEndpointAlive(const char* name) {
    if (name == nullptr) return false;
    std::string mutexName = std::string(name) + kActiveMutexSuffix;
    kernel::Handle probe = kernel::MutexOpen(mutexName.c_str());
    if (probe == nullptr) return false;
    kernel::HandleClose(probe);
    return true;
}

bool LivenessWatch::Watch(const char* name, bool keepDescriptor) {
    Forget();
    if (name == nullptr) return false;
    watch_ = kernel::MutexWatchOpen((std::string(name) + kActiveMutexSuffix).c_str(), keepDescriptor);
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

void LivenessWatch::Forget() {
    kernel::MutexWatchClose(watch_);
    watch_ = nullptr;
    seenAlive_ = false;
}

LivenessMutex::~LivenessMutex() {
    Close();
    ForgetBeacon();
}

bool LivenessMutex::Create(const std::string& mutexName, bool* alreadyExists) {
    if (handle_.IsOpen()) return false;
    bool existed = false;
    if (alreadyExists == nullptr) alreadyExists = &existed;
    if (!handle_.Adopt(kernel::MutexCreate(mutexName.c_str(), alreadyExists))) return false;
    if (*alreadyExists) {
        handle_.Close();
        return false;
    }
    // A beacon not yet forgotten may still be kept by a keeper that has not ended: this run then
    // goes without one, and its watches ask the kernel.
    if (beacon_ == nullptr) beacon_ = kernel::MutexBeaconOpen(handle_.Get());
    return true;
}

void LivenessMutex::Close() {
    kernel::MutexBeaconPutOut(beacon_);
    handle_.Close();
}

void LivenessMutex::ForgetBeacon() {
    kernel::MutexBeaconClose(beacon_);
    beacon_ = nullptr;
}
