// libFuzzer entry: a queue segment's bytes through the pop path and the receive pass.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return vekipc::fuzz::QueueSegment(data, size);
}
