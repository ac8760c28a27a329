"""Failures: each raises an Error with the code the reference gives, the library's words and
its Reason, and the ones Python has a name for are that exception too."""

from __future__ import annotations

import errno

import pytest
from conftest import unique_name

import vekipc

LARGEST_PAYLOAD = 524_192


def start_empty_name(_name):
    vekipc.Endpoint("")


def start_long_name(_name):
    vekipc.Endpoint("n" * 33)


def started_twice(name):
    with vekipc.Endpoint(name):
        vekipc.Endpoint(unique_name("second"))


def channel_twice(name):
    with vekipc.Endpoint(name), vekipc.Channel(7):
        vekipc.Channel(7)


def every_channel_and_one_more(name):
    with vekipc.Endpoint(name):
        channels = [vekipc.Channel(0) for _ in range(vekipc.MAX_CHANNELS)]
        assert [channel.id for channel in channels] == list(range(1, vekipc.MAX_CHANNELS + 1))
        vekipc.Channel(0)


def send_on_closed_channel(name):
    with vekipc.Endpoint(name), vekipc.Channel(1) as channel:
        channel.close()
        channel.send(name, "x")


def send_too_much(name):
    with vekipc.Endpoint(name), vekipc.Channel(1) as channel:
        channel.send(name, bytes(LARGEST_PAYLOAD + 1))


def send_to_long_name(name):
    with vekipc.Endpoint(name), vekipc.Channel(1) as channel:
        channel.send("t" * 33, "x")


def send_to_name_with_nul(name):
    with vekipc.Endpoint(name), vekipc.Channel(1) as channel:
        channel.send(name + "\0suffix", "x")


def ask_nobody(name):
    with vekipc.Endpoint(name), vekipc.Channel(1) as channel:
        channel.request(unique_name("nobody"), "x")


def channel_65(name):
    with vekipc.Endpoint(name):
        vekipc.Channel(65)


def channel_past_the_id_field(name):
    with vekipc.Endpoint(name):
        vekipc.Channel(0x10001)  # would be channel 1 if cut to 16 bits


def respond_past_the_numbers(name):
    with vekipc.Endpoint(name), vekipc.Channel(1) as channel:
        channel.send_response(name, 0x80000000, "x")


def channel_without_endpoint(_name):
    vekipc.Channel(1)


# What is done, the exception class, errno, reason, the C function named.
CASES = [
    (start_empty_name, vekipc.Error, errno.EINVAL, vekipc.Reason.INVALID_ARGUMENT, "IPCStartup"),
    (start_long_name, vekipc.Error, errno.ENAMETOOLONG, vekipc.Reason.NAME_TOO_LONG, "IPCStartup"),
    (started_twice, vekipc.Error, errno.EISCONN, vekipc.Reason.ALREADY_ACTIVE, "IPCStartup"),
    (channel_without_endpoint, vekipc.Error, errno.ENOTCONN, vekipc.Reason.NOT_ACTIVE, "ChannelCreate"),
    (channel_twice, vekipc.Error, errno.EBUSY, vekipc.Reason.CHANNEL_IN_USE, "ChannelCreate"),
    (channel_65, vekipc.Error, errno.EINVAL, vekipc.Reason.INVALID_ARGUMENT, "ChannelCreate"),
    (channel_past_the_id_field, vekipc.Error, errno.EINVAL, vekipc.Reason.INVALID_ARGUMENT, "ChannelCreate"),
    (respond_past_the_numbers, vekipc.Error, errno.EINVAL, vekipc.Reason.INVALID_ARGUMENT, "ChannelSendResponse"),
    (every_channel_and_one_more, vekipc.Error, errno.EMFILE, vekipc.Reason.NO_FREE_CHANNEL, "ChannelCreate"),
    (send_on_closed_channel, vekipc.Error, errno.ESHUTDOWN, vekipc.Reason.CHANNEL_CLOSED, "ChannelSend"),
    (send_too_much, vekipc.Error, errno.EMSGSIZE, vekipc.Reason.PAYLOAD_TOO_LARGE, "ChannelSend"),
    (send_to_long_name, vekipc.Error, errno.ENAMETOOLONG, vekipc.Reason.NAME_TOO_LONG, "ChannelSend"),
    (send_to_name_with_nul, vekipc.Error, errno.EINVAL, vekipc.Reason.INVALID_ARGUMENT, "ChannelSend"),
    (ask_nobody, ConnectionRefusedError, errno.ECONNREFUSED, vekipc.Reason.PEER_NOT_ALIVE, "ChannelSendRequestSync"),
]


@pytest.mark.parametrize("action, kind, code, reason, function", CASES, ids=[case[0].__name__ for case in CASES])
def test_a_refusal_raises_its_code_reason_and_words(action, kind, code, reason, function):
    with pytest.raises(kind) as raised:
        action(unique_name("refused"))
    error = raised.value
    assert isinstance(error, vekipc.Error) and isinstance(error, OSError)
    assert (error.errno, error.reason, error.function) == (code, reason, function)
    assert error.strerror == reason.value
    assert str(error) == f"{function}: {reason.value} [{errno.errorcode[code]}]"


def test_a_name_in_use_by_a_c_process_is_refused(server):
    listener = server("listen", 1)
    with pytest.raises(vekipc.Error) as raised:
        vekipc.Endpoint(listener.name)
    assert (raised.value.errno, raised.value.reason) == (errno.EADDRINUSE, vekipc.Reason.NAME_IN_USE)


def test_a_request_that_gets_no_answer_times_out(endpoint, server):
    silent = server("listen", 1)
    with vekipc.Channel(1) as channel:
        with pytest.raises(TimeoutError) as raised:
            channel.request(silent.name, "anyone?", timeout=0.2)
        assert (raised.value.errno, raised.value.reason) == (errno.ETIMEDOUT, vekipc.Reason.TIMED_OUT)
        # The request did go out.
        assert silent.json_line()["type"] == "request"


class Stop(Exception):
    pass


def refuse():
    return False


def raise_stop():
    raise Stop()


@pytest.mark.parametrize(
    "keep_waiting, expected",
    [(refuse, vekipc.Error), (raise_stop, Stop)],
    ids=["returns false", "raises"],
)
def test_keep_waiting_ends_a_request(endpoint, server, keep_waiting, expected):
    silent = server("listen", 1)
    with vekipc.Channel(1) as channel:
        with pytest.raises(expected) as raised:
            channel.request(silent.name, "anyone?", timeout=None, keep_waiting=keep_waiting)
    if expected is vekipc.Error:
        assert raised.value.reason is vekipc.Reason.CANCELLED


def test_a_destroyed_channel_refuses_every_call(endpoint):
    channel = vekipc.Channel(1)
    channel.destroy()
    channel.destroy()
    channel.close()
    for call in (lambda: channel.send("x", "y"), channel.take, channel.wait, lambda: channel.wait_handle):
        with pytest.raises(ValueError):
            call()
