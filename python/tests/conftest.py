"""The suite talks to real processes: the C example host, the vekipc tool and Python peers.

Where they are comes from the environment (ctest sets it); by hand, from a build in build/linux:
VEKIPC_LIBRARY, VEKIPC_TOOL, VEKIPC_HELLO; VEKIPC_NAMESPACE keeps the endpoints apart from
other suites.
"""

from __future__ import annotations

import itertools
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
BUILD = PACKAGE_ROOT.parent / "build" / "linux"
os.environ.setdefault("VEKIPC_LIBRARY", str(BUILD / "libvekIPC.so.0"))
os.environ.setdefault("VEKIPC_TOOL", str(BUILD / "tools" / "vekipc"))
os.environ.setdefault("VEKIPC_HELLO", str(BUILD / "examples" / "hello"))
# The package from this tree, for this process and the Python peers it starts.
if str(PACKAGE_ROOT) not in sys.path:
    sys.path.insert(0, str(PACKAGE_ROOT))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(PACKAGE_ROOT), os.environ.get("PYTHONPATH")]))

import vekipc  # noqa: E402

# Every wait of the suite is bounded by this, generously: the machine may be loaded.
BOUND = 30.0

_names = itertools.count(1)


def unique_name(stem: str) -> str:
    """An endpoint name of at most 32 characters that no other process of the run uses."""
    return f"{stem}-{os.getpid()}-{next(_names)}"[: vekipc.MAX_NAME]


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + BOUND
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(0.01)


class Peer:
    """A program in a process of its own; its output is read line by line with a bound."""

    def __init__(self, args: List[str], stdin: Optional[bytes] = None) -> None:
        self.args = args
        self.name = ""  # the endpoint it is, where a test gave it one
        self.process = subprocess.Popen(
            args,
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        if stdin is not None:
            assert self.process.stdin is not None
            self.process.stdin.write(stdin)
            self.process.stdin.close()
        self._lines: "queue.Queue[Optional[bytes]]" = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def line(self) -> str:
        try:
            line = self._lines.get(timeout=BOUND)
        except queue.Empty:
            pytest.fail(f"{self.args} printed nothing within {BOUND} s")
        if line is None:
            pytest.fail(f"{self.args} ended: {self.finish()}")
        return line.decode("utf-8", "replace").rstrip("\r\n")

    def json_line(self) -> dict:
        return json.loads(self.line())

    def finish(self) -> str:
        """Waits for the end; returns the status and what went to standard error."""
        try:
            self.process.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"{self.args} did not end within {BOUND} s")
        assert self.process.stderr is not None
        return f"status {self.process.returncode}, stderr {self.process.stderr.read()!r}"

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()


@pytest.fixture
def peers() -> Iterator[Callable[..., Peer]]:
    """Starts peers for a test and kills whatever still runs at its end."""
    started: List[Peer] = []

    def start(*args: str, stdin: Optional[bytes] = None) -> Peer:
        peer = Peer(list(args), stdin)
        started.append(peer)
        return peer

    yield start
    for peer in started:
        peer.kill()


@pytest.fixture
def tool(peers: Callable[..., Peer]) -> Callable[..., Peer]:
    """Runs vekipc with the given arguments."""
    return lambda *args, stdin=None: peers(os.environ["VEKIPC_TOOL"], *args, stdin=stdin)


@pytest.fixture
def server(tool: Callable[..., Peer]) -> Callable[[str, int], Peer]:
    """Starts `vekipc echo` (or `listen`) on a channel, as an endpoint of its own, and returns
    it once its channel is open."""

    def start(command: str, channel: int) -> Peer:
        name = unique_name(command)
        peer = tool(command, name, "--channel", str(channel), "--json")
        assert peer.json_line()["event"] == "ready"
        peer.name = name
        return peer

    return start


@pytest.fixture(autouse=True)
def no_endpoint_left_running() -> Iterator[None]:
    """A test that leaves this process an endpoint fails, and the next starts clean."""
    yield
    if vekipc._library.library().IPCIsActive():
        vekipc._library.library().IPCCleanup()
        pytest.fail("the test left the endpoint running")


@pytest.fixture
def endpoint() -> Iterator[vekipc.Endpoint]:
    """This process as an endpoint of its own for one test."""
    with vekipc.Endpoint(unique_name("py")) as started:
        yield started
