#include "routing/outgoing_list.h"

#include "transport/share_packet.h"

void OutgoingList::ReleaseAll() {
    for (SharePacket* packet : packets_) ReleaseSharePacket(packet);
    packets_.clear();
}
