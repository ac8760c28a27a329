/* Sends COUNT plain messages of SIZE bytes to TARGET on channel 1 as endpoint NAME, as fast as
   they are taken, and returns from main at once, with no clean-up of its own: what the rings
   could not take yet must still arrive, carried by the library's clean-up at exit. It takes the
   header by its folder, as an installed tree and the build tree both give it.
     send_and_quit NAME TARGET COUNT SIZE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vekIPC/vekIPC.h>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: send_and_quit NAME TARGET COUNT SIZE\n");
        return 2;
    }
    int count = atoi(argv[3]), size = atoi(argv[4]);
    char* payload = malloc((size_t)size);
    if (payload == NULL || !IPCStartup(argv[1])) return 1;
    Channel* channel = ChannelCreate(1);
    if (channel == NULL) return 1;
    memset(payload, 'x', (size_t)size);
    for (int i = 0; i < count; ++i) {
        if (ChannelSend(channel, argv[2], payload, size) == 0) {
            fprintf(stderr, "send %d of %d refused\n", i + 1, count);
            return 1;
        }
    }
    free(payload);
    return 0;
}
