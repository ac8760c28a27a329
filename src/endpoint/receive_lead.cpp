// Who runs the receive pass. The receive thread does by default; a host thread that waits for
// this endpoint's traffic (a synchronous request's answer, a channel's event) may take the lead
// instead and run the passes itself, so that the packet it waits for reaches it with one wake-up
// (the writer's release of the ring's semaphore) instead of two (that release waking the receive
// thread, whose delivery then wakes the host). Such a wait brings one object of its own (the
// request's semaphore; for channels, however many, their ChannelWaiter), so a leader waits on
// two objects.
//
// Why nothing is lost or run twice:
// - Passes run only through RunReceivePasses, which one thread at a time holds (passRunning_,
//   only ever tried). A thread that finds it held sets passOwed_ and goes; the holder looks at
//   passOwed_ after it let go, so a pass asked for by a thread that took a count of the ring's
//   semaphore always runs after that take (both sides store, then load, sequentially consistent).
// - Every count a leader takes from the ring's semaphore is followed by RunReceivePasses before
//   it looks at anything else, so a leader that leaves strands no count.
// - One host thread leads at a time (lead_). While one does, the receive thread waits for
//   leadBack_ instead of the ring, looking every kLingerMs at the lead, and keeps its polls, its
//   retries and the looks at the ring that the send thread's sweep asks for. A leader that gives
//   the lead back wakes it when it waits there (receiveThreadParked_, again store then load on
//   both sides), so a release of the ring after the leader's last wait is served. The receive
//   thread may still be on the ring when a host takes the lead: both then wait there, and
//   whichever takes a count runs the pass; it moves off the ring after its next wake-up.
// - A leader whose wait got its object keeps the lead, lingering, for the next wait of any host
//   thread: a host that asks again at once (a request after a response, the next wait of a
//   server) then needs no wake-up of the receive thread, neither to hand it the ring nor to take
//   the ring back from it. Meanwhile nobody waits on the ring: its releases pile up in its count
//   and are served by the next leader, or by the receive thread once the lead lingered kLingerMs
//   (it takes the lead back with a compare-and-swap, which a host taking it at the same moment
//   may win instead). So a packet for another waiter is delayed by kLingerMs at most.
// - A leader leads for the whole of its wait. The receive thread stays off the ring only while
//   the lead is busy (taken, or its ring fired, within kLeadWindowMs): during a long wait it
//   waits on the ring beside the leader and sleeps as it would without one, and a leader that
//   then leaves has nobody to wake.
// - A pass that leaves entries in the ring (a kept mutex, hosts behind) makes a leader give the
//   lead back with a wake-up: the receive thread then retries or polls as it always did.
// - A host's own loop on a channel's wait handle sleeps outside the library; its zero-timeout
//   waits take the lead and run the passes (ServeRingForLoop), then leave it lingering as a
//   leader that got its object does, so the receive thread stays off the ring while the loop
//   comes back within kLingerMs and takes the ring back after, as from any lingering lead.
// - A leader leaves its wait when its object is signalled, when the time is up, and when the
//   endpoint stops: the stop closes every channel (which sets their events and wakes their
//   synchronous requests) before the clean-up waits for the leader to leave (AwaitLeaderGone)
//   and closes the queue. A leader checks the endpoint's state after it took the lead, and the
//   stop clears that state before it looks at the lead, so one of the two always sees the other.
#include "endpoint/ipc_endpoint.h"

namespace kernel = vekipc::kernel;

namespace {

constexpr uint32_t kMaxWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS, the ring's included

// A lead whose ring stayed quiet this long is in a long wait: the receive thread goes back to
// the ring beside it rather than look at the lead every kLingerMs. A round trip, even on a
// loaded machine, takes less.
constexpr uint32_t kLeadWindowMs = 2;

// A leader's pass that popped more than this many packets met a flow: the lead goes back to the
// receive thread at once, which empties the ring beside the host instead of after it.
constexpr uint32_t kConversationPackets = 8;

// The wait without the lead.
uint32_t PlainWait(const kernel::Handle* objects, uint32_t count, uint32_t timeoutMs) {
    return count == 1 ? kernel::WaitOne(objects[0], timeoutMs) : kernel::WaitAny(objects, count, timeoutMs);
}

}  // namespace

ReceiveOutcome IPCEndpoint::RunReceivePasses(uint32_t lockWaitMs) {
    passOwed_.store(true, std::memory_order_seq_cst);
    ReceiveOutcome outcome = ReceiveOutcome::kDrained;
    while (passOwed_.load(std::memory_order_seq_cst)) {
        if (passRunning_.exchange(true, std::memory_order_seq_cst)) break;  // its holder runs it
        passOwed_.store(false, std::memory_order_seq_cst);
        // Host leaders pass their own shorter wait for the ring's mutex.
        vekipc::counters::EndpointFigures& figures = vekipc::counters::OfEndpoint();
        vekipc::counters::Add(lockWaitMs == kLeaderLockWaitMs ? figures.ledPasses : figures.threadPasses, 1);
        outcome = ReceivePass(lockWaitMs);
        lastOutcome_.store(outcome, std::memory_order_release);
        passRunning_.store(false, std::memory_order_seq_cst);
        // Entries left: this caller retries or hands them on (see above); a pass owed meanwhile
        // could only end the same way.
        if (outcome != ReceiveOutcome::kDrained) break;
    }
    return outcome;
}

bool IPCEndpoint::TakeLead(uint32_t tick) {
    Lead expected = Lead::kReceiveThread;
    if (!lead_.compare_exchange_strong(expected, Lead::kHostWaiting, std::memory_order_seq_cst) &&
        (expected != Lead::kLingering ||
         !lead_.compare_exchange_strong(expected, Lead::kHostWaiting, std::memory_order_seq_cst)))
        return false;
    // leadTick_ only tells the receive thread whether the lead is in a long wait. Read stale, it
    // sends that thread to wait on the ring beside the leader, which is always allowed (see
    // above): no order is needed, and the stores of a conversation's path cost no fence.
    leadTick_.store(tick, std::memory_order_relaxed);
    // After the take: a stop that found no leader has cleared the state, and this sees it.
    if (active_.load(std::memory_order_seq_cst) && receiveQueue_.Semaphore() != nullptr) return true;
    GiveLeadBack(false);
    return false;
}

void IPCEndpoint::LingerWithLead(uint32_t tick) {
    // Published by the store of the lead: whoever reads kLingering there reads this tick too.
    lingerTick_.store(tick, std::memory_order_relaxed);
    lead_.store(Lead::kLingering, std::memory_order_seq_cst);
}

void IPCEndpoint::GiveLeadBack(bool wakeReceiveThread) {
    lead_.store(Lead::kReceiveThread, std::memory_order_seq_cst);
    if (wakeReceiveThread || receiveThreadParked_.load(std::memory_order_seq_cst)) leadBack_.Release();
}

bool IPCEndpoint::AwaitLeaderGone(uint32_t timeoutMs) {
    uint32_t start = kernel::TickCount();
    LocalSemaphore pause;
    while (lead_.load(std::memory_order_seq_cst) == Lead::kHostWaiting) {
        if (timeoutMs != kernel::kInfinite && kernel::TickCount() - start >= timeoutMs) return false;
        pause.Wait(1);
    }
    Lead lingering = Lead::kLingering;
    lead_.compare_exchange_strong(lingering, Lead::kReceiveThread, std::memory_order_seq_cst);
    return true;
}

IPCEndpoint::ReceiveWake IPCEndpoint::ReceiveThreadWait(uint32_t timeoutMs) {
    uint32_t start = kernel::TickCount();
    for (;;) {
        kernel::Handle ring = receiveQueue_.Semaphore();
        if (ring == nullptr) return ReceiveWake::kFailed;
        uint32_t leftMs = kernel::kInfinite;
        if (timeoutMs != kernel::kInfinite) {
            uint32_t spent = kernel::TickCount() - start;
            leftMs = spent >= timeoutMs ? 0 : timeoutMs - spent;
        }
        receiveThreadParked_.store(true, std::memory_order_seq_cst);
        Lead lead = lead_.load(std::memory_order_seq_cst);
        uint32_t now = kernel::TickCount();
        if (lead == Lead::kLingering && now - lingerTick_.load(std::memory_order_seq_cst) >= kLingerMs &&
            lead_.compare_exchange_strong(lead, Lead::kReceiveThread, std::memory_order_seq_cst))
            lead = Lead::kReceiveThread;
        bool longWait = lead == Lead::kHostWaiting && now - leadTick_.load(std::memory_order_seq_cst) >= kLeadWindowMs;
        if (lead == Lead::kReceiveThread || longWait) {
            receiveThreadParked_.store(false, std::memory_order_seq_cst);
            // leadBack_ too: a leader that gave the lead back with entries left wakes this wait.
            kernel::Handle objects[] = {ring, leadBack_.Get(), ringLook_.Get()};
            uint32_t result = BeginLaneSleep() ? kernel::kWaitObject0 : kernel::WaitAny(objects, 3, leftMs);
            EndLaneSleep();
            if (result == kernel::kWaitObject0) return ReceiveWake::kRing;
            if (result == kernel::kWaitObject0 + 1) return ReceiveWake::kLeadBack;
            if (result == kernel::kWaitObject0 + 2) return ReceiveWake::kLookAsked;
            return result == kernel::kWaitTimeout ? ReceiveWake::kQuiet : ReceiveWake::kFailed;
        }
        if (leftMs == 0) {
            receiveThreadParked_.store(false, std::memory_order_seq_cst);
            return ReceiveWake::kQuiet;
        }
        uint32_t result = leadBack_.Wait(leftMs < kLingerMs ? leftMs : kLingerMs);
        receiveThreadParked_.store(false, std::memory_order_seq_cst);
        if (result == kernel::kWaitObject0) return ReceiveWake::kLeadBack;
        if (result != kernel::kWaitTimeout) return ReceiveWake::kFailed;
    }
}

uint32_t IPCEndpoint::WaitReceiving(const kernel::Handle* objects, uint32_t count, uint32_t timeoutMs, uint32_t nowTick,
                                    WaitSleeper& sleeper) {
    VEKIPC_ASSERT_NOT_HELD(channelTableLock_);
    VEKIPC_ASSERT_NOT_HELD(router_.PeerTableLock());
    uint32_t start = nowTick;
    if (count == 0 || count >= kMaxWaitObjects || !TakeLead(start)) return PlainWait(objects, count, timeoutMs);
    // The ring first: its releaser is the peer whose packet this thread expects, which the spin
    // asks about. The caller's objects are looked at after each pass, so that however busy the
    // ring is a delivery to this waiter ends the wait.
    kernel::Handle handles[kMaxWaitObjects];
    handles[0] = receiveQueue_.Semaphore();
    for (uint32_t i = 0; i < count; ++i) handles[i + 1] = objects[i];
    // The time left at tick; one reading of the clock serves every use at one moment.
    auto leftAt = [&](uint32_t tick) {
        if (timeoutMs == kernel::kInfinite) return kernel::kInfinite;
        uint32_t spent = tick - start;
        return spent >= timeoutMs ? 0 : timeoutMs - spent;
    };
    uint32_t leftMs = timeoutMs;  // the lead was taken at start
    for (;;) {
        // The one spinning wait of the data path: this thread expects the next packet.
        uint32_t woken = BeginLaneSleep() ? kernel::kWaitObject0
                                          : kernel::WaitAny(handles, count + 1, leftMs, kernel::WaitSpin::kMaySpin);
        EndLaneSleep();
        if (woken > kernel::kWaitObject0 && woken <= kernel::kWaitObject0 + count) {
            LingerWithLead(kernel::TickCount());
            return woken - 1;
        }
        if (woken != kernel::kWaitObject0) {
            GiveLeadBack(false);
            return woken;
        }
        // Awake for the pass: what it delivers to this waiter is left in memory, where the look
        // after it finds it, instead of in a kernel object that would cost a call to set and one
        // to wait on (a server trip each under Wine).
        sleeper.Wake();
        ReceiveOutcome outcome = RunReceivePasses(kLeaderLockWaitMs);
        int32_t ready = sleeper.Sleep();
        uint32_t now = kernel::TickCount();
        leadTick_.store(now, std::memory_order_relaxed);  // a hint, as in TakeLead
        bool entriesLeft = outcome != ReceiveOutcome::kDrained;
        // Time up (a flood would otherwise keep a zero wait here), entries left for the receive
        // thread's retries, or a stop: the rest of the wait is a plain one.
        if (leftMs == 0 || entriesLeft || !active_.load(std::memory_order_seq_cst)) {
            GiveLeadBack(entriesLeft);
            if (ready >= 0) return kernel::kWaitObject0 + static_cast<uint32_t>(ready);
            return leftMs == 0 ? kernel::kWaitTimeout : PlainWait(objects, count, leftAt(now));
        }
        if (ready >= 0) {
            // A pass that found a flow, not the answer of a conversation: the receive thread
            // goes on emptying the ring while this host takes what was delivered.
            if (router_.LastPassPopped() > kConversationPackets)
                GiveLeadBack(true);
            else
                LingerWithLead(now);
            return kernel::kWaitObject0 + static_cast<uint32_t>(ready);
        }
        leftMs = leftAt(now);
    }
}

bool IPCEndpoint::BeginLaneSleep() {
    // In a flow (the last pass took more than one entry, or the last watch caught one) the next
    // entry comes within microseconds: caught by watching the lane a moment, it costs neither its
    // writer a release nor this thread a wait. A conversation's answer takes longer than the
    // window and is slept for at once.
    bool caught = false;
    if (ownLane_.IsOpen() && (router_.LastPassPopped() > 1 || laneWatchPaid_.load(std::memory_order_relaxed))) {
        caught = kernel::SpinUntilReady(
            [](const void* lane) { return static_cast<const FastLane*>(lane)->EntryReady(); }, &ownLane_, kLaneWatchUs);
        laneWatchPaid_.store(caught, std::memory_order_relaxed);
    }
    ownLane_.BeginSleep();
    if (caught) return true;
    // A pass that left entries (hosts behind, a kept mutex) has its retry or poll coming: the
    // wait is that poll's, and a look would only cut it short again and again.
    if (!ownLane_.IsOpen() || lastOutcome_.load(std::memory_order_acquire) != ReceiveOutcome::kDrained) return false;
    // Any entry committed after this count finds this waiter counted and releases the semaphore.
    // One committed before it: with no pass running, the lane's cursor is where the last one
    // ended, and the look finds the entry there. While a pass runs, a pass is owed instead, as for
    // a count taken from the ring: its holder runs one more after it lets go, or, gone already,
    // leaves it to this caller.
    if (!passRunning_.load(std::memory_order_seq_cst)) return ownLane_.EntryReady();
    passOwed_.store(true, std::memory_order_seq_cst);
    return !passRunning_.load(std::memory_order_seq_cst);
}

void IPCEndpoint::ServeRingForLoop() {
    VEKIPC_ASSERT_NOT_HELD(channelTableLock_);
    VEKIPC_ASSERT_NOT_HELD(router_.PeerTableLock());
    // The lead, even for an empty ring: the receive thread then stays off the ring while the loop
    // comes back within kLingerMs, and the loop's next packet wakes the loop alone.
    // Refused while another host thread leads: that one waits on the ring and receives for the
    // loop. Taken, it also keeps the clean-up from closing the queue under the pass.
    uint32_t now = kernel::TickCount();
    if (!TakeLead(now)) return;
    ReceiveOutcome outcome = ReceiveOutcome::kDrained;
    // Read without the mutex: the loop's arm, fenced, comes before (transport/loop_wake.h). Our
    // writers' packets may lie in the lane instead, a reserved one included: its writer looks at
    // the arm only after its commit, so the pass either finds it or the writer wakes the loop.
    bool popped = receiveQueue_.EntryCount() != 0 || ownLane_.HoldsEntries();
    if (popped) outcome = RunReceivePasses(kLeaderLockWaitMs);
    bool entriesLeft = outcome != ReceiveOutcome::kDrained;
    if (entriesLeft || !active_.load(std::memory_order_seq_cst))
        GiveLeadBack(entriesLeft);
    else if (popped && router_.LastPassPopped() > kConversationPackets)
        GiveLeadBack(true);  // a flow: the receive thread empties the ring beside the host
    else
        LingerWithLead(now);
}

void IPCEndpoint::ReleaseReceiveSpare() {
    // The records are the pass's: a host leader still in one keeps them, and the clean-up
    // releases them once no thread leads.
    if (passRunning_.exchange(true, std::memory_order_seq_cst)) return;
    router_.ReleaseReceiveSpare();
    passRunning_.store(false, std::memory_order_seq_cst);
}
