// What ipc_bench cannot do through the public header, done through the library's own transport:
//   queue_tool hold NAME            takes the queue mutex of endpoint NAME's receive queue and
//                                   stops itself there (SIGSTOP), as a writer stopped by Ctrl-Z
//                                   or a debugger inside the mutex would be
//   queue_tool ghosts NAME COUNT    pushes COUNT one-byte packets for channel 1 into NAME's ring,
//                                   each from a sender name of its own that no endpoint has: the
//                                   entries that departed senders leave in NAME's peer table
// Exit codes: 0 done, 2 bad arguments, 3 the queue or its mutex could not be opened, 4 no room.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "routing/peer_table.h"
#include "transport/kernel/kernel_services.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"

namespace kernel = vekipc::kernel;

namespace {

int Hold(const std::string& name) {
    std::string mutexName = name + kRecvQueueSuffix + "_SPQ_MUTEX";
    kernel::Handle mutex = kernel::MutexOpen(mutexName.c_str());
    if (mutex == nullptr) return 3;
    uint32_t taken = kernel::WaitOne(mutex, kernel::kInfinite);
    if (taken != kernel::kWaitObject0 && taken != kernel::kWaitAbandoned0) return 3;
    raise(SIGSTOP);
    kernel::MutexRelease(mutex);
    kernel::HandleClose(mutex);
    return 0;
}

int Ghosts(const std::string& name, long count) {
    SharePacketQueue queue;
    if (!queue.Open((name + kRecvQueueSuffix).c_str())) return 3;
    SharePacket* packet = NewSharePacket();
    AttachPayload(packet, "g", 1);
    std::string stem = "ghost" + std::to_string(getpid()) + "-";
    // Runs of pushes under one hold of the mutex, one wake-up each, as the send pass does; a full
    // ring is given a moment to drain.
    constexpr long kRun = 256;
    constexpr int kFullRetries = 20000;
    int retries = 0;
    for (long next = 0; next < count;) {
        long pushed = 0;
        queue.Lock();
        for (; pushed < kRun && next < count; ++pushed, ++next) {
            FillPacketHeader(packet, 1, name.c_str(), (stem + std::to_string(next)).c_str(),
                             static_cast<uint32_t>(next + 1));
            if (queue.PushUnannounced(*packet) == 0) break;
        }
        queue.Unlock();
        if (pushed > 0) {
            queue.WakeReader();
            retries = 0;
        } else if (++retries > kFullRetries) {
            ReleaseSharePacket(packet);
            return 4;
        } else {
            usleep(100);
        }
    }
    ReleaseSharePacket(packet);
    queue.Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command = argc >= 3 ? argv[1] : "";
    if (command == "hold" && argc == 3) return Hold(argv[2]);
    if (command == "ghosts" && argc == 4) return Ghosts(argv[2], std::strtol(argv[3], nullptr, 10));
    return 2;
}
