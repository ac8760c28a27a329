// Exports that make and release packet records.
#include "transport/kernel/kernel_services.h"
#include "transport/share_packet.h"
#include "vekIPC.h"

extern "C" {

SharePacket* CreateSharePacket(void) { return NewSharePacket(); }

bool DestroySharePacket(SharePacket* packet) {
    if (packet == nullptr) return vekipc::kernel::FailWith(vekipc::kernel::Failure::InvalidArgument, false);
    ReleaseSharePacket(packet);
    return true;
}

}  // extern "C"
