/*
 * A complete vekIPC host: one program with two roles, a server and a client.
 *
 *   hello serve NAME              become endpoint NAME and answer every request on channel 1
 *                                 with "hello, " and the request's text; end when a client that
 *                                 asked something has gone away
 *   hello ask NAME SERVER TEXT    become endpoint NAME, ask SERVER on channel 1, print the answer
 *
 * Try it in two terminals: `hello serve greeter`, then `hello ask me greeter world`.
 */
#include <stdio.h>
#include <string.h>

#include "vekIPC.h"

#define HELLO_CHANNEL 1

/* Answers one request: the response goes back on the same channel to the request's sender,
   carrying the request's sequence number so that the sender can match it. */
static void answer(Channel* channel, const SharePacket* request) {
    char sender[VEKIPC_MAX_NAME + 1];
    char reply[256];
    int textLength = (int)request->payloadLength;
    const char* text = request->payload != NULL ? (const char*)request->payload : "";
    int length;

    /* A name field has no terminating NUL when the name has all 32 characters. */
    memcpy(sender, request->senderName, VEKIPC_MAX_NAME);
    sender[VEKIPC_MAX_NAME] = '\0';

    length = snprintf(reply, sizeof reply, "hello, %.*s", textLength, text);
    if (length >= (int)sizeof reply) length = (int)sizeof reply - 1;
    ChannelSendResponse(channel, sender, reply, length, (int)request->sequence);
}

static int serve(const char* name) {
    Channel* channel;
    int done = 0;

    if (!IPCStartup(name)) {
        fprintf(stderr, "could not start endpoint '%s' (is the name in use?)\n", name);
        return 1;
    }
    channel = ChannelCreate(HELLO_CHANNEL);
    if (channel == NULL) {
        IPCCleanup();
        return 1;
    }
    printf("%s: serving on channel %d\n", name, HELLO_CHANNEL);
    fflush(stdout);

    while (!done) {
        int event = ChannelWaitForEvent(channel, VEKIPC_INFINITE);
        if (event == VEKIPC_EVENT_RECEIVE) {
            /* One event can stand for several packets: take every one. */
            SharePacket* packet;
            while ((packet = ChannelGetRecvPacket(channel)) != NULL) {
                if (packet->type == VEKIPC_REQUEST) answer(channel, packet);
                DestroySharePacket(packet);
            }
        } else if (event == VEKIPC_EVENT_DISCONNECT) {
            /* The same holds for notices; a client that asked and then ended (or crashed). */
            DisconnectNotice notice;
            while (ChannelGetDisconnect(channel, &notice)) {
                printf("%.32s went away\n", notice.peerName);
                done = 1;
            }
        } else {
            done = 1; /* the channel was closed, or the wait failed */
        }
    }

    ChannelDestroy(channel);
    IPCCleanup();
    return 0;
}

static int ask(const char* name, const char* server, const char* text) {
    Channel* channel;
    SharePacket* response = NULL;
    int status = 1;

    if (!IPCCheckActive(server)) {
        fprintf(stderr, "endpoint '%s' is not running\n", server);
        return 1;
    }
    if (!IPCStartup(name)) {
        fprintf(stderr, "could not start endpoint '%s' (is the name in use?)\n", name);
        return 1;
    }
    channel = ChannelCreate(HELLO_CHANNEL);
    if (channel != NULL) {
        /* Blocks until the response comes, for at most 5 seconds. */
        if (ChannelSendRequestSync(channel, server, text, (int)strlen(text), &response, 5000, NULL, NULL) > 0) {
            printf("%.*s\n", (int)response->payloadLength, (const char*)response->payload);
            DestroySharePacket(response);
            status = 0;
        } else {
            fprintf(stderr, "no answer from '%s'\n", server);
        }
        ChannelDestroy(channel);
    }
    IPCCleanup();
    return status;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "serve") == 0) return serve(argv[2]);
    if (argc == 5 && strcmp(argv[1], "ask") == 0) return ask(argv[2], argv[3], argv[4]);
    fprintf(stderr, "usage: hello serve NAME\n       hello ask NAME SERVER TEXT\n");
    return 2;
}
