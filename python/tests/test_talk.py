"""Python talking with C hosts in other processes: the example program and the vekipc tool."""

from __future__ import annotations

import os
import signal
import sys
import threading

import pytest
from conftest import BOUND, PACKAGE_ROOT, unique_name

import vekipc

# Every byte value, a NUL and bytes that are no UTF-8 included.
BINARY = bytes(range(256)) * 3


def test_python_asks_the_c_example_host(endpoint, peers):
    greeter = unique_name("greeter")
    host = peers(os.environ["VEKIPC_HELLO"], "serve", greeter)
    assert host.line() == f"{greeter}: serving on channel 1"
    with vekipc.Channel(1) as channel:
        answer = channel.request(greeter, "world", timeout=BOUND)
    assert answer.text == "hello, world"
    assert (answer.kind, answer.sender, answer.target, answer.channel) == (
        vekipc.PacketType.RESPONSE,
        greeter,
        endpoint.name,
        1,
    )
    assert answer.sequence > 0


@pytest.mark.parametrize("client", ["hello ask", "vekipc request"])
def test_c_hosts_ask_a_python_server(endpoint, peers, client):
    def serve(channel):
        for item in channel:
            if isinstance(item, vekipc.Packet) and item.is_request:
                channel.respond(item, b"hello, " + item.data)
            elif isinstance(item, vekipc.Notice):
                notices.append(item)
                channel.close()

    notices = []
    with vekipc.Channel(1) as channel:
        server = threading.Thread(target=serve, args=(channel,))
        server.start()
        try:
            asker = unique_name("asker")
            if client == "hello ask":
                peer = peers(os.environ["VEKIPC_HELLO"], "ask", asker, endpoint.name, "python")
            else:
                peer = peers(os.environ["VEKIPC_TOOL"], "request", endpoint.name, "1", "python", "--name", asker)
            assert peer.line() == "hello, python"
            assert "status 0" in peer.finish()
            # The client went away after it asked: the server's channel hears of it.
            server.join(BOUND)
        finally:
            channel.close()
            server.join(BOUND)
    assert notices == [vekipc.Notice(asker, 1)]


def test_plain_messages_both_ways_keep_every_byte(endpoint, tool, server):
    listener = server("listen", 3)
    with vekipc.Channel(3) as channel:
        sequence = channel.send(listener.name, BINARY)
        packet = listener.json_line()
        assert (packet["event"], packet["type"], packet["sender"]) == ("packet", "send", endpoint.name)
        assert (packet["sequence"], packet["length"], bytes.fromhex(packet["hex"])) == (sequence, len(BINARY), BINARY)

        sender = tool("send", endpoint.name, "3", BINARY.hex(), "--hex")
        assert "status 0" in sender.finish()
        received = channel.receive(timeout=BOUND)
        assert isinstance(received, vekipc.Packet)
        assert (received.kind, received.data, received.channel) == (vekipc.PacketType.SEND, BINARY, 3)


def test_a_request_sent_without_waiting_gets_its_response_as_a_packet(endpoint, server):
    echo = server("echo", 2)
    with vekipc.Channel(2) as channel:
        sequences = [channel.send_request(echo.name, f"number {n}") for n in range(10)]
        responses = [channel.receive(timeout=BOUND) for _ in sequences]
    assert [(r.kind, r.sequence, r.text) for r in responses] == [
        (vekipc.PacketType.RESPONSE, s, f"number {n}") for n, s in enumerate(sequences)
    ]


def test_a_killed_peer_is_reported_once_to_the_channel_that_talked_with_it(endpoint, server):
    echo = server("echo", 2)
    with vekipc.Channel(2) as channel, vekipc.Channel(4) as quiet:
        assert channel.request(echo.name, "are you there", timeout=BOUND).text == "are you there"
        echo.kill()
        assert channel.receive(timeout=BOUND) == vekipc.Notice(echo.name, 2)
        assert channel.receive(timeout=2) is None
        assert quiet.receive(timeout=0) is None
        with pytest.raises(ConnectionRefusedError):
            channel.request(echo.name, "and now", timeout=BOUND)


def test_the_endpoint_is_seen_running_from_other_processes_until_cleaned_up(tool):
    name = unique_name("seen")
    with vekipc.Endpoint(name) as started:
        assert started.name == name and vekipc.is_running(name)
        assert "status 0" in tool("alive", "-q", name).finish()
    assert not vekipc.is_running(name)
    assert "status 1" in tool("alive", "-q", name).finish()


def test_cleanup_hands_what_was_sent_to_its_target_first(server):
    listener = server("listen", 5)
    with vekipc.Endpoint(unique_name("quitter")), vekipc.Channel(5) as channel:
        for n in range(200):
            channel.send(listener.name, f"packet {n}")
    texts = [listener.json_line()["text"] for _ in range(200)]
    assert texts == [f"packet {n}" for n in range(200)]


def test_a_thread_that_closes_the_channel_ends_the_waits_of_others(endpoint, server):
    silent = server("listen", 6)
    with vekipc.Channel(6) as channel:
        outcomes = []

        def ask():
            try:
                channel.request(silent.name, "no answer comes", timeout=None)
            except vekipc.Error as error:
                outcomes.append(error.reason)

        def wait():
            outcomes.append(channel.wait())

        waiters = [threading.Thread(target=ask), threading.Thread(target=wait)]
        for waiter in waiters:
            waiter.start()
        assert silent.json_line()["type"] == "request"
        channel.close()
        for waiter in waiters:
            waiter.join(BOUND)
        assert len(outcomes) == 2 and set(outcomes) == {vekipc.Reason.CHANNEL_CLOSED, vekipc.Event.CLOSED}
        assert list(channel) == []


def test_what_arrived_before_the_close_is_still_handed_out(endpoint):
    with vekipc.Channel(8) as channel:
        for n in range(3):
            channel.send(endpoint.name, f"to myself {n}")
        # One report per packet appended (up to five), taking none: all three are in before the
        # close, also when a receive pass delivered the first alone.
        for _ in range(3):
            assert channel.wait(timeout=BOUND) == vekipc.Event.RECEIVE
        channel.close()
        assert [packet.text for packet in channel] == [f"to myself {n}" for n in range(3)]
        with pytest.raises(vekipc.Error) as raised:
            channel.receive(timeout=0)
        assert raised.value.reason is vekipc.Reason.CHANNEL_CLOSED


EXAMPLE = str(PACKAGE_ROOT.parent / "examples" / "hello.py")


@pytest.mark.parametrize("server_in, client_in", [("python", "c"), ("c", "python"), ("python", "python")])
def test_the_hello_example_in_python_talks_with_the_one_in_c(peers, server_in, client_in):
    def hello(language, *args):
        program = [sys.executable, EXAMPLE] if language == "python" else [os.environ["VEKIPC_HELLO"]]
        return peers(*program, *args)

    greeter, me = unique_name("greeter"), unique_name("me")
    server = hello(server_in, "serve", greeter)
    assert server.line() == f"{greeter}: serving on channel 1"
    client = hello(client_in, "ask", me, greeter, "world")
    assert client.line() == "hello, world"
    assert "status 0" in client.finish()
    assert server.line() == f"{me} went away"
    assert "status 0" in server.finish()


def test_vekipc_stats_reads_what_this_endpoint_did(endpoint, tool, server):
    silent = server("listen", 2)
    with vekipc.Channel(2) as channel, vekipc.Channel(3) as closed:
        for _ in range(3):
            channel.send(silent.name, b"x" * 10)
        with pytest.raises(TimeoutError):
            channel.request(silent.name, "?", timeout=0.1)
        refusals = [
            lambda: channel.send(silent.name, bytes(524_193)),
            lambda: channel.send("n" * 33, "x"),
            lambda: (closed.close(), closed.send(silent.name, "x")),
        ]
        for refused in refusals:
            with pytest.raises(vekipc.Error):
                refused()
        stats = tool("stats", endpoint.name, "--json")
        figures = stats.json_line()
        assert "status 0" in stats.finish()
    assert figures["name"] == endpoint.name
    sent = figures["channels"]["2"]
    assert (sent["packets_sent"], sent["bytes_sent"], sent["requests_sent"], sent["requests_timed_out"]) == (4, 31, 1, 1)
    assert list(figures["channels"]) == ["2"]
    refused = ("too_large", "invalid", "closed", "held_bound", "not_running")
    assert [figures["endpoint"][f"refused_{why}"] for why in refused] == [1, 1, 1, 0, 0]


def test_vekipc_stats_watch_gives_rates_until_interrupted(endpoint, tool, server):
    listener = server("listen", 5)
    watch = tool("stats", endpoint.name, "--json", "--watch", "--interval", "200")
    with vekipc.Channel(5) as channel:
        for _ in range(30):
            # Sent between two looks of the watch: some line shows them as a rate.
            channel.send(listener.name, "tick")
            reading = watch.json_line()
            assert reading["rates"] is True and reading["name"] == endpoint.name
            if reading["channels"].get("5", {}).get("packets_sent", 0) > 0:
                break
        else:
            pytest.fail("no rate of the packets sent came")
    watch.process.send_signal(signal.SIGINT)
    assert "status 0" in watch.finish()
