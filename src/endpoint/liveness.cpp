#include "endpoint/liveness.h"

namespace kernel = vekipc::kernel;

bool IsEndpointAlive(const char* name) {
    if (name == nullptr) return false;
    std::string mutexName = std::string(name) + kActiveMutexSuffix;
    kernel::Handle probe = kernel::MutexOpen(mutexName.c_str());
    if (probe == nullptr) return false;
    kernel::HandleClose(probe);
    return true;
}

bool LivenessWatch::IsAlive(const char* name) {
    if (name == nullptr) return false;
    if (watch_ != nullptr) return kernel::MutexWatchExists(watch_);
    watch_ = kernel::MutexWatchOpen((std::string(name) + kActiveMutexSuffix).c_str());
    return watch_ != nullptr;
}

void LivenessWatch::Forget() {
    kernel::MutexWatchClose(watch_);
    watch_ = nullptr;
}

LivenessMutex::~LivenessMutex() {
    Close();
    ForgetBeacon();
}

bool LivenessMutex::Create(const std::string& mutexName) {
    if (handle_.IsOpen()) return false;
    if (!handle_.Adopt(kernel::MutexCreate(mutexName.c_str(), nullptr))) return false;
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
