// Exports that make and release packet records.
#include "transport/share_packet.h"
#include "vekIPC.h"

extern "C" {

SharePacket* CreateSharePacket(void) { return NewSharePacket(); }

bool DestroySharePacket(SharePacket* packet) {
    if (packet == nullptr) return false;
    ReleaseSharePacket(packet);
    return true;
}

}  // extern "C"
