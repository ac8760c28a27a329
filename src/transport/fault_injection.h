// Crash points for the crash-injection test build. Only a build that defines
// VEKIPC_FAULT_INJECTION (a test target, never the shipped library) has them; everywhere else a
// point compiles to nothing. The test links its own definition of Reached, which may end the
// process on the spot, for instance while this thread holds a queue's mutex in the middle of a push.
#pragma once

namespace vekipc::fault {

enum Point {
    kPushEntryWritten,  // entry bytes in the ring, header not yet touched
    kPushFirstWord,     // one header word of the push stored
    kPushSecondWord,    // two header words stored
    // The fast lane's (transport/fast_lane.h), which our endpoints push through where it is used.
    kLaneLockHeld,  // the reserve lock taken, nothing reserved yet
    kLaneReserved,  // the entry reserved, the lock still held
    kLaneCopied,    // the entry copied, not yet committed
    kPointCount,
    kRingPointCount = kLaneLockHeld,  // the classic ring's come first
};

#ifdef VEKIPC_FAULT_INJECTION
void Reached(Point point);
#endif

}  // namespace vekipc::fault

#ifdef VEKIPC_FAULT_INJECTION
#define VEKIPC_FAULT_POINT(point) ::vekipc::fault::Reached(::vekipc::fault::point)
#else
#define VEKIPC_FAULT_POINT(point) static_cast<void>(0)
#endif
