// Shows two processes sharing a named segment and a packet queue. The program starts itself
// again as the second process, which opens both by name.
#include <cstdio>
#include <cstring>
#include <string>

#include "support/spawn_self.h"
#include "transport/share_packet.h"
#include "transport/share_packet_queue.h"
#include "vekIPC.h"

namespace {

constexpr int kPackets = 5;

// Runs in the second process. The stem must be the one main built, since both object names are
// derived from it. A return of 1 means an object could not be opened, and main then gives up
// before popping.
int RunSecondProcess(const std::string& stem) {
    ShareMemory* memory = ShareMemoryOpen((stem + "_GREETING").c_str());
    if (memory == nullptr) return 1;
    std::printf("  [second] opened segment '%s' (%u bytes): \"%s\"\n", ShareMemoryGetName(memory),
                ShareMemoryGetSize(memory), static_cast<const char*>(ShareMemoryGetData(memory)));
    ShareMemoryDestroy(memory);

    SharePacketQueue queue;
    if (!queue.Open((stem + "_QUEUE").c_str())) return 1;
    for (int i = 1; i <= kPackets; ++i) {
        SharePacket* packet = NewSharePacket();
        std::string text = "packet number " + std::to_string(i);
        FillPacketHeader(packet, 1, "first", "second", static_cast<uint32_t>(i));
        // The length includes the terminating zero, because main prints the payload with %s.
        // "packet number 1" has 15 characters, so 16 bytes are attached.
        AttachPayload(packet, text.c_str(), static_cast<int>(text.size() + 1));
        // The lock is held for the push alone; building the packet and printing stay outside it.
        queue.Lock();
        uint32_t written = queue.Push(*packet);
        queue.Unlock();
        std::printf("  [second] pushed %u bytes: \"%s\"\n", written, text.c_str());
        ReleaseSharePacket(packet);
    }
    queue.Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--second") == 0) return RunSecondProcess(argv[2]);

    // The process id keeps demos running at the same time apart: process 1234 uses
    // demo1234_GREETING and demo1234_QUEUE.
    std::string stem = "demo" + std::to_string(vekipc::tools::CurrentProcessId());
    std::printf("vekIPC demo: two processes share a named segment and a packet queue.\n");
    ShareMemory* memory = ShareMemoryCreate((stem + "_GREETING").c_str(), 64);
    SharePacketQueue queue;
    if (memory == nullptr || !queue.Create((stem + "_QUEUE").c_str())) {
        std::fprintf(stderr, "could not create the demo's shared objects\n");
        return 1;
    }
    // The text takes 29 bytes with its terminating zero, within the 64 requested above.
    std::strcpy(static_cast<char*>(ShareMemoryGetData(memory)), "hello from the first process");
    std::printf("  [first]  created segment '%s' and queue '%s_QUEUE'; starting the second process\n",
                ShareMemoryGetName(memory), stem.c_str());
    // Without the flush, buffered lines could appear after those of the second process when stdout
    // is not a terminal.
    std::fflush(stdout);

    // Both objects stay open here during this call, since the second process only opens them and
    // never creates them. The loop below does not wait for packets, so all pushes must be done by
    // the time this returns.
    int status = vekipc::tools::RunSelf({"--second", stem});
    if (status != 0) {
        std::fprintf(stderr, "the second process failed (%d)\n", status);
        return 1;
    }
    int popped = 0;
    queue.Lock();
    while (queue.EntryCount() > 0) {
        SharePacket* packet = NewSharePacket();
        if (queue.Pop(*packet)) {
            std::printf("  [first]  popped from '%s': sequence %u, \"%s\"\n", NameFromField(packet->senderName).c_str(),
                        packet->sequence, static_cast<const char*>(packet->payload));
            ++popped;
        }
        ReleaseSharePacket(packet);
    }
    queue.Unlock();
    queue.Close();
    ShareMemoryDestroy(memory);
    std::printf("Done: %d of %d packets arrived in order; everything the demo made is gone again.\n", popped, kPackets);
    // Fewer than five successful pops make the demo exit with 1.
    return popped == kPackets ? 0 : 1;
}
