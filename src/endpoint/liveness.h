// Liveness: a live endpoint NAME keeps the named mutex NAME + "_ACTIVE_MUTEX" open, and the
// mutex vanishes with its last holder, so a crashed process reads as gone like one that stopped.
#pragma once

#include <string>

#include "transport/owned_handle.h"

// Suffix of an endpoint's liveness mutex; other processes build the same name to probe it.
inline constexpr char kActiveMutexSuffix[] = "_ACTIVE_MUTEX";

// Whether some process holds the liveness mutex of the endpoint called name.
bool IsEndpointAlive(const char* name);

// What the send pass keeps of a peer it probes again and again: the same answer as
// IsEndpointAlive, fresh at every call, but asked of the object seen last (one system call on
// Linux) before the name is tried. It holds no handle, so it never keeps the peer's mutex alive.
class LivenessWatch {
public:
    LivenessWatch() = default;
    ~LivenessWatch() { Forget(); }
    LivenessWatch(const LivenessWatch&) = delete;
    LivenessWatch& operator=(const LivenessWatch&) = delete;

    bool IsAlive(const char* name);
    void Forget();

private:
    vekipc::kernel::MutexWatch* watch_ = nullptr;
};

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
