// Liveness: a live endpoint NAME keeps the named mutex NAME + "_ACTIVE_MUTEX" open, and the
// mutex vanishes with its last holder, so a crashed process reads as gone like one that stopped.
#pragma once

#include <string>

#include "transport/owned_handle.h"

// Suffix of an endpoint's liveness mutex; other processes build the same name to probe it.
inline constexpr char kActiveMutexSuffix[] = "_ACTIVE_MUTEX";

// Whether some process holds the liveness mutex of the endpoint called name.
bool IsEndpointAlive(const char* name);

// The endpoint's own liveness mutex. Nobody ever waits on it; its existence is the message.
class LivenessMutex {
public:
    // Opening an existing mutex of that name counts as success, as the kernel reports it.
    bool Create(const std::string& mutexName);
    void Close() { handle_.Close(); }
    bool IsOpen() const { return handle_.IsOpen(); }

private:
    OwnedHandle handle_;
};
