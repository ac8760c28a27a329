"""A channel inside the event loops Python scripts use, and a wait that Ctrl-C can end."""

from __future__ import annotations

import asyncio
import selectors
import signal
import sys
import time

import pytest

from conftest import BOUND, unique_name

import vekipc


def test_selectors_report_a_channel_while_it_has_something(endpoint, tool):
    with vekipc.Channel(1) as first, vekipc.Channel(2) as second, selectors.DefaultSelector() as selector:
        selector.register(first, selectors.EVENT_READ)
        selector.register(second, selectors.EVENT_READ)
        assert selector.select(timeout=0) == []
        sender = tool("send", endpoint.name, "2", "for the second")
        ready = selector.select(timeout=BOUND)
        assert [key.fileobj for key, _ in ready] == [second]
        assert second.receive(timeout=0).text == "for the second"
        assert "status 0" in sender.finish()
        # Taken: nothing is ready any more; the notice of the sender's end comes later.
        assert second.receive(timeout=0) is None
        assert selector.select(timeout=0) == []
        ready = selector.select(timeout=BOUND)
        assert [key.fileobj for key, _ in ready] == [second]
        assert isinstance(second.receive(timeout=0), vekipc.Notice)


def test_asyncio_awaits_packets_beside_other_work(endpoint, tool):
    async def main():
        with vekipc.Channel(3) as channel:
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    ticks += 1
                    await asyncio.sleep(0.001)

            running = asyncio.ensure_future(ticker())
            tool("send", endpoint.name, "3", "one")
            first = await asyncio.wait_for(channel.receive_async(), BOUND)
            tool("send", endpoint.name, "3", "two")
            second = await asyncio.wait_for(channel.receive_async(), BOUND)
            running.cancel()
            return first, second, ticks

    first, second, ticks = asyncio.run(main())
    assert (first.text, second.text) == ("one", "two")
    assert ticks > 0  # the loop went on while it waited


def test_wait_any_tells_which_channel(endpoint, tool):
    with vekipc.Channel(1) as first, vekipc.Channel(2) as second:
        assert vekipc.wait_any([first, second], timeout=0) == (vekipc.Event.TIMEOUT, None)
        tool("send", endpoint.name, "2", "here")
        assert vekipc.wait_any([first, second], timeout=BOUND) == (vekipc.Event.RECEIVE, second)
        assert second.take().text == "here"
        first.close()
        assert vekipc.wait_any([first, second], timeout=BOUND) == (vekipc.Event.CLOSED, first)


def test_ctrl_c_ends_a_wait_without_limit(peers):
    script = (
        "import vekipc\n"
        f"with vekipc.Endpoint({unique_name('sleeper')!r}), vekipc.Channel(1) as channel:\n"
        "    try:\n"
        "        print('waiting', flush=True)\n"
        "        channel.wait()\n"
        "    except KeyboardInterrupt:\n"
        "        print('interrupted', flush=True)\n"
    )
    sleeper = peers(sys.executable, "-c", script)
    assert sleeper.line() == "waiting"
    time.sleep(0.3)  # into the wait, most likely; earlier the signal is caught all the same
    sleeper.process.send_signal(signal.SIGINT)
    assert sleeper.line() == "interrupted"
    assert "status 0" in sleeper.finish()


@pytest.mark.skipif(sys.platform == "win32", reason="stops the target with SIGSTOP")
def test_the_room_handle_tells_a_selector_when_a_stopped_target_takes_sends_again(endpoint, tool):
    name = unique_name("stopped")
    listener = tool("listen", name, "--channel", "4", "--json", "--max-bytes", "0")
    assert listener.json_line()["event"] == "ready"
    with vekipc.Channel(4) as channel, selectors.DefaultSelector() as selector:
        room = channel.room_handle
        assert channel.room_handle == room and room != channel.wait_handle
        listener.process.send_signal(signal.SIGSTOP)
        payload = bytes(4096)
        with pytest.raises(BlockingIOError):
            for _ in range(20000):  # 80 MB: far past what is held for one target
                channel.send(name, payload)
        selector.register(room, selectors.EVENT_READ)
        assert selector.select(timeout=0.3) == []
        listener.process.send_signal(signal.SIGCONT)
        assert len(selector.select(timeout=BOUND)) == 1
        assert channel.send(name, payload) > 0
        assert selector.select(timeout=0) == []  # the send took the room
        selector.unregister(room)
