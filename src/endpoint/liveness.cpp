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

bool LivenessMutex::Create(const std::string& mutexName) {
    if (handle_.IsOpen()) return false;
    return handle_.Adopt(kernel::MutexCreate(mutexName.c_str(), nullptr));
}
