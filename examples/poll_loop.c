/*
 * A vekIPC host whose one thread waits in an event loop of its own: the channels' wait handles
 * sit in that loop beside the host's other sources, as they would in epoll, libuv or a GUI loop.
 *
 *   poll_loop NAME [CHANNEL...]   become endpoint NAME and serve the channels (default 1 2 3):
 *                                 answer every request with its payload in upper case, print
 *                                 every plain message and notice; end on a plain message "quit",
 *                                 or (Linux) at the end of standard input
 *
 * Linux: epoll watches standard input and one file descriptor per channel. Windows: the
 * channels' HANDLEs go to WaitForMultipleObjects. A handle is ready while its channel has an
 * event to report or a packet for it waits to be received; the loop then takes the events with
 * ChannelWaitForEvent(channel, 0), which receives that packet, until it returns
 * VEKIPC_EVENT_TIMEOUT, so nothing announced is left behind.
 *
 * Try it: `poll_loop server 1 2`, then `vekipc request server 2 hello`.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/epoll.h>
#include <unistd.h>
#endif

#include "vekIPC.h"

#define MAX_SERVED 8

/* Answers a request, prints anything else; returns 1 for a plain message "quit". */
static int handle_packet(Channel* channel, const SharePacket* packet) {
    char sender[VEKIPC_MAX_NAME + 1];
    char reply[512];
    int length = (int)packet->payloadLength;
    const char* text = packet->payload != NULL ? (const char*)packet->payload : "";
    int i;

    memcpy(sender, packet->senderName, VEKIPC_MAX_NAME);
    sender[VEKIPC_MAX_NAME] = '\0';
    if (length > (int)sizeof reply) length = (int)sizeof reply;
    if (packet->type == VEKIPC_REQUEST) {
        for (i = 0; i < length; ++i) reply[i] = (char)toupper((unsigned char)text[i]);
        ChannelSendResponse(channel, sender, reply, length, (int)packet->sequence);
        return 0;
    }
    printf("channel %u: '%s' says %.*s\n", (unsigned)packet->channelId, sender, length, text);
    return packet->type == VEKIPC_SEND && length == 4 && memcmp(text, "quit", 4) == 0;
}

/* Takes every event the channel has to report; returns 1 when the loop should end. */
static int serve_channel(Channel* channel) {
    int quit = 0;
    int event;
    while ((event = ChannelWaitForEvent(channel, 0)) != VEKIPC_EVENT_TIMEOUT) {
        if (event == VEKIPC_EVENT_RECEIVE) {
            /* One event can stand for several packets: take every one. */
            SharePacket* packet;
            while ((packet = ChannelGetRecvPacket(channel)) != NULL) {
                quit |= handle_packet(channel, packet);
                DestroySharePacket(packet);
            }
        } else if (event == VEKIPC_EVENT_DISCONNECT) {
            DisconnectNotice notice;
            while (ChannelGetDisconnect(channel, &notice))
                printf("channel %u: %.32s went away\n", (unsigned)notice.channelId, notice.peerName);
        } else {
            return 1; /* closed, or the wait failed */
        }
    }
    fflush(stdout);
    return quit;
}

#if defined(_WIN32)

static int run_loop(Channel** channels, int count) {
    HANDLE handles[MAX_SERVED];
    int i;
    for (i = 0; i < count; ++i) handles[i] = ChannelGetWaitHandle(channels[i]);
    for (;;) {
        DWORD woken = WaitForMultipleObjects((DWORD)count, handles, FALSE, INFINITE);
        if (woken >= WAIT_OBJECT_0 + (DWORD)count) return 1;
        if (serve_channel(channels[woken - WAIT_OBJECT_0])) return 0;
    }
}

#else

static int run_loop(Channel** channels, int count) {
    int poller = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event watched;
    int i;
    if (poller < 0) return 1;
    /* The host's own source: standard input, whose end stops the loop. */
    watched.events = EPOLLIN;
    watched.data.ptr = NULL;
    epoll_ctl(poller, EPOLL_CTL_ADD, STDIN_FILENO, &watched);
    for (i = 0; i < count; ++i) {
        watched.events = EPOLLIN; /* level-triggered: ready for as long as events wait */
        watched.data.ptr = channels[i];
        if (epoll_ctl(poller, EPOLL_CTL_ADD, ChannelGetWaitHandle(channels[i]), &watched) != 0) {
            close(poller);
            return 1;
        }
    }
    for (;;) {
        struct epoll_event ready[MAX_SERVED + 1];
        int got = epoll_wait(poller, ready, MAX_SERVED + 1, -1);
        for (i = 0; i < got; ++i) {
            if (ready[i].data.ptr == NULL) {
                char line[256];
                if (read(STDIN_FILENO, line, sizeof line) <= 0) {
                    close(poller);
                    return 0;
                }
            } else if (serve_channel((Channel*)ready[i].data.ptr)) {
                close(poller);
                return 0;
            }
        }
    }
}

#endif

int main(int argc, char** argv) {
    Channel* channels[MAX_SERVED];
    int ids[MAX_SERVED] = {1, 2, 3};
    int count = argc > 2 ? argc - 2 : 3;
    int status;
    int i;

    if (argc < 2 || count > MAX_SERVED) {
        fprintf(stderr, "usage: poll_loop NAME [CHANNEL...]  (at most %d channels)\n", MAX_SERVED);
        return 2;
    }
    for (i = 0; i + 2 < argc; ++i) ids[i] = atoi(argv[i + 2]);
    if (!IPCStartup(argv[1])) {
        fprintf(stderr, "could not start endpoint '%s' (is the name in use?)\n", argv[1]);
        return 1;
    }
    for (i = 0; i < count; ++i) {
        channels[i] = ChannelCreate((unsigned short)ids[i]);
        if (channels[i] == NULL || ChannelGetWaitHandle(channels[i]) == VEKIPC_NO_WAIT_HANDLE) {
            fprintf(stderr, "could not open channel %d\n", ids[i]);
            count = channels[i] == NULL ? i : i + 1;
            status = 1;
            goto done;
        }
    }
    printf("%s: serving %d channels\n", argv[1], count);
    fflush(stdout);
    status = run_loop(channels, count);

done:
    for (i = 0; i < count; ++i) ChannelDestroy(channels[i]);
    IPCCleanup();
    return status;
}
