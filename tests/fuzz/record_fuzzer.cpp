// libFuzzer entry: one packet record as another process may write it, through the receive pass.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vekipc::fuzz::PacketRecord(data, size);
}
