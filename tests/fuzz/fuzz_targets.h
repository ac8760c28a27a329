// The fuzz targets: what another process may have written, fed to the code that reads it. The
// libFuzzer entry points and the corpus replay of the normal suite run the same bodies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vekipc::fuzz {

// The bytes are a queue segment as it lies in shared memory: the u32 size word, the 16-byte
// header, then the entry area (the entry bytes are laid at the header's readOffset as well, so
// that the fuzzer owns the entries wherever the reader looks; the rest is a filler that never
// reads as an entry). The pop path and a writer's push run on it, then the endpoint's receive pass.
int QueueSegment(const uint8_t* data, size_t size);

// The bytes are one queue entry as another process may write it: the packet record's first 76
// bytes (tag, names without NUL, any channel id, any type, any sequence) and the payload, in a
// ring whose header is right. The endpoint receives it, hands it to a channel or a waiting
// synchronous request, and the host reads it and answers a request.
int PacketRecord(const uint8_t* data, size_t size);

}  // namespace vekipc::fuzz
