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
// IsEndpointAlive, fresh at every call, but asked of the object seen last (from memory on Linux
// while the peer runs, see MutexBeacon; else one system call) before the name is tried. It holds
// no handle, so it never keeps the peer's mutex alive.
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
// Its beacon lets the peers' watches see it without asking the kernel while one thread of ours,
// the keeper, keeps the beacon (see MutexBeacon).
class LivenessMutex {
public:
    LivenessMutex() = default;
    ~LivenessMutex();
    LivenessMutex(const LivenessMutex&) = delete;
    LivenessMutex& operator=(const LivenessMutex&) = delete;

    // Opening an existing mutex of that name counts as success, as the kernel reports it.
    bool Create(const std::string& mutexName);
    // Puts the beacon out first, so that no watch sees it lit once the mutex is closed.
    void Close();
    bool IsOpen() const { return handle_.IsOpen(); }

    void LightBeacon(uint32_t keeperThreadId) { vekipc::kernel::MutexBeaconLight(beacon_, keeperThreadId); }
    // By the keeper thread.
    bool KeepBeacon() { return vekipc::kernel::MutexBeaconKeep(beacon_); }
    void LetGoOfBeacon() { vekipc::kernel::MutexBeaconLetGo(beacon_); }
    // Once the keeper thread has let go (the last it does with the beacon) or never ran.
    void ForgetBeacon();

private:
    OwnedHandle handle_;
    vekipc::kernel::MutexBeacon* beacon_ = nullptr;
};
