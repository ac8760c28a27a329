// Liveness: a live endpoint NAME keeps the named mutex NAME + "_ACTIVE_MUTEX" open, and the
// mutex vanishes with its last holder, so a crashed process reads as gone like one that stopped.
// Our endpoints also publish each life under NAME + "_LIFE_RECORD" (kernel::MutexLifeBegin), so
// that where the kernel names no identity of the mutex (Windows) a peer still tells one life of
// the name from the next; a peer that publishes none is watched by the mutex's name alone.
#pragma once

#include <string>

#include "transport/owned_handle.h"

// Suffix of an endpoint's liveness mutex; other processes build the same name to probe it.
inline constexpr char kActiveMutexSuffix[] = "_ACTIVE_MUTEX";
// Suffix of the record of an endpoint's current life, ours only: no peer relies on it.
inline constexpr char kLifeRecordSuffix[] = "_LIFE_RECORD";

// Whether some process holds the liveness mutex of the endpoint called name.
bool IsEndpointAlive(const char* name);

// What an endpoint keeps of a peer to ask again and again whether it still runs: a watch on the
// life of the peer that ran under its name when the watch began. It never keeps the name taken.
// It answers for that one life: once that endpoint has ended, the answer stays false although the
// name may run again, so that a peer restarted at once is still seen to have died. On Linux the
// liveness mutex's file tells the lives apart; on Windows the life record (see MutexWatch), and a
// Windows peer that publishes no record is answered for its name.
class LivenessWatch {
public:
    LivenessWatch() = default;
    ~LivenessWatch() { Forget(); }
    LivenessWatch(const LivenessWatch&) = delete;
    LivenessWatch& operator=(const LivenessWatch&) = delete;

    // Begins to watch the endpoint that runs under name now; false, and no watch, when none does.
    // keepDescriptor suits a peer asked often (each packet sent to it): answers from memory while
    // the peer runs, for one descriptor; without it each question opens by name.
    bool Watch(const char* name, bool keepDescriptor);
    // Whether the endpoint seen by Watch still runs; false without a watch.
    bool IsAlive() const { return vekipc::kernel::MutexWatchExists(watch_); }
    // IsAlive of count watches at once, into alive[i]: cheaper where the backend gathers them.
    static void AreAlive(const LivenessWatch* const* watches, size_t count, bool* alive);
    // The same, beginning a watch that keeps a descriptor at the first question.
    bool IsAlive(const char* name) { return watch_ != nullptr ? IsAlive() : Watch(name, true); }
    // For a send: where each question costs the kernel a call (Windows), an answer
    // that found the endpoint running less than kSendTrustMs ago stands, so that a flow or a
    // conversation does not pay an open and a close of its mutex for every packet. A death is
    // then met that much later at most; the send thread, the sweep and the retries ask IsAlive.
    bool IsAliveForSend();
    static constexpr uint32_t kSendTrustMs = 20;
    bool KeepsDescriptor() const { return watch_ != nullptr && keepsDescriptor_; }
    // Whether a life was met: false when the peer had gone before the watch began.
    bool Watches() const { return watch_ != nullptr; }
    // Goes on watching the same life by name, holding nothing open: for a peer that is idle.
    void LetGoOfDescriptor() {
        vekipc::kernel::MutexWatchLetGoOfDescriptor(watch_);
        keepsDescriptor_ = false;
    }
    void Forget();

private:
    vekipc::kernel::MutexWatch* watch_ = nullptr;
    bool keepsDescriptor_ = false;
    bool seenAlive_ = false;      // the last question for a send found the endpoint running
    uint32_t seenAliveTick_ = 0;  // at this tick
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

    // Makes the mutex of the endpoint called endpointName anew, and begins its life. One of that
    // name that exists already is another holder's (a running endpoint's, a starter's that won the
    // name, or for a moment a probe's): false, with alreadyExists set and nothing kept open.
    bool Create(const std::string& endpointName, bool* alreadyExists = nullptr);
    // Ends the life and puts the beacon out first, so that no watch sees either once the mutex is
    // closed.
    void Close();
    // In a forked child: closes the child's copy of the handle only; the parent's mutex and
    // beacon stay as they are.
    void CloseCopyAfterFork() { handle_.Close(); }
    bool IsOpen() const { return handle_.IsOpen(); }

    void LightBeacon(uint32_t keeperThreadId) { vekipc::kernel::MutexBeaconLight(beacon_, keeperThreadId); }
    // By the keeper thread.
    bool KeepBeacon() { return vekipc::kernel::MutexBeaconKeep(beacon_); }
    // By the keeper thread, after KeepBeacon failed: whether trying again may help.
    bool BeaconKeepable() const { return vekipc::kernel::MutexBeaconKeepable(beacon_); }
    void LetGoOfBeacon() { vekipc::kernel::MutexBeaconLetGo(beacon_); }
    // Once the keeper thread has let go (the last it does with the beacon) or never ran.
    void ForgetBeacon();

private:
    OwnedHandle handle_;
    vekipc::kernel::MutexLife* life_ = nullptr;
    vekipc::kernel::MutexBeacon* beacon_ = nullptr;
};
