// The receive side of routing: the pass that empties the endpoint's own ring into its channels.
#include <cstring>

#include "channel/channel.h"
#include "endpoint/ipc_endpoint.h"
#include "transport/share_packet.h"

namespace kernel = vekipc::kernel;

void IPCEndpoint::ReceivePass() {
    SharePacket* fresh = nullptr;
    for (;;) {
        // Made before the mutex is taken, and kept for the next entry when it goes unused.
        if (fresh == nullptr) fresh = NewSharePacket();
        receiveQueue_.Lock();
        if (receiveQueue_.EntryCount() == 0) {
            receiveQueue_.Unlock();
            break;
        }
        bool popped = receiveQueue_.Pop(*fresh);
        // Entries counted but none readable: the ring is damaged, and asking again would spin.
        // Emptying it drops what it held and lets every later push through.
        if (!popped) receiveQueue_.Reset();
        receiveQueue_.Unlock();
        if (!popped) continue;

        SharePacket* packet = fresh;
        fresh = nullptr;
        // Read before the hand-over: from then on the record is the channel's.
        uint16_t channelId = packet->channelId;
        char sender[VEKIPC_MAX_NAME + 1];
        std::memcpy(sender, packet->senderName, VEKIPC_MAX_NAME);
        sender[VEKIPC_MAX_NAME] = '\0';
        bool delivered = false;
        {
            kernel::CriticalSectionLock table(channelTableLock_);
            if (Channel* channel = FindChannel(channelId)) {
                channel->Deliver(packet);
                delivered = true;
            }
        }
        if (!delivered) {
            ReleaseSharePacket(packet);
            continue;
        }
        std::string_view senderName(sender, std::strlen(sender));
        kernel::CriticalSectionLock peers(peerTableLock_);
        if (peers_.find(senderName) == peers_.end())
            peers_.try_emplace(std::string(senderName)).first->second.channels.insert(channelId);
    }
    ReleaseSharePacket(fresh);
}
