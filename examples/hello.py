"""hello.c in Python: one program with two roles, a server and a client.

    python3 hello.py serve NAME            answer every request on channel 1 with "hello, " and
                                           its text; end when a client that asked has gone away
    python3 hello.py ask NAME SERVER TEXT  ask SERVER on channel 1 and print the answer

It talks with the C program as with itself: `hello serve greeter`, then
`python3 hello.py ask me greeter world`.
"""

import sys

import vekipc

HELLO_CHANNEL = 1


def serve(name: str) -> int:
    with vekipc.Endpoint(name), vekipc.Channel(HELLO_CHANNEL) as channel:
        print(f"{name}: serving on channel {HELLO_CHANNEL}", flush=True)
        for item in channel:  # every packet and notice until the channel closes
            if isinstance(item, vekipc.Notice):
                print(f"{item.peer} went away")
                break
            if item.is_request:
                channel.respond(item, b"hello, " + item.data)
    return 0


def ask(name: str, server: str, text: str) -> int:
    if not vekipc.is_running(server):
        print(f"endpoint '{server}' is not running", file=sys.stderr)
        return 1
    with vekipc.Endpoint(name), vekipc.Channel(HELLO_CHANNEL) as channel:
        try:
            answer = channel.request(server, text, timeout=5)
        except vekipc.Error as error:
            print(f"no answer from '{server}': {error.strerror}", file=sys.stderr)
            return 1
        print(answer.text)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        sys.exit(serve(sys.argv[2]))
    if len(sys.argv) == 5 and sys.argv[1] == "ask":
        sys.exit(ask(*sys.argv[2:]))
    print("usage: hello.py serve NAME\n       hello.py ask NAME SERVER TEXT", file=sys.stderr)
    sys.exit(2)
