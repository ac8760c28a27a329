// libFuzzer entry: one message from the network to a bridge, or one record from a stand-in.
#include "bridge_frame_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vekipc::fuzz::BridgeFrame(data, size);
}
