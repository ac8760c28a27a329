"""The endpoint, its channels and what they carry, over the C exports."""

from __future__ import annotations

import asyncio
import ctypes
import enum
import io
import math
import threading
import time
from dataclasses import dataclass
from typing import Callable, Iterator, Optional, Sequence, Tuple, Union

from . import _library
from ._errors import Error, Reason, error_for, make_error, raise_last, reason_of
from ._library import library

Data = Union[bytes, bytearray, memoryview, str]
"""A payload: bytes-like, or text, which goes out as UTF-8."""

LARGEST_WAIT_MS = _library.INFINITE - 1

# A wait of the main thread returns to Python this often, so that Ctrl-C reaches the script.
_SLICE_MS = 100


class Event(enum.IntEnum):
    """What Channel.wait reports (the VEKIPC_EVENT_* values)."""

    RECEIVE = 0
    DISCONNECT = 1
    CLOSED = 2
    TIMEOUT = 3


class PacketType(enum.IntEnum):
    """SharePacket.type: VEKIPC_SEND, VEKIPC_REQUEST, VEKIPC_RESPONSE."""

    SEND = 0
    REQUEST = 1
    RESPONSE = 2


@dataclass(frozen=True)
class Packet:
    """A packet taken from a channel; its payload is copied out and the record released."""

    kind: int  # a PacketType, or the raw value when a peer sent another
    sender: str
    target: str
    channel: int
    sequence: int
    data: bytes
    tag: int = 1

    @property
    def text(self) -> str:
        """The payload as UTF-8 text."""
        return self.data.decode("utf-8", "replace")

    @property
    def is_request(self) -> bool:
        return self.kind == PacketType.REQUEST


@dataclass(frozen=True)
class Notice:
    """A peer that this channel talked with went away (a crash included), or a send's target
    was found not running."""

    peer: str
    channel: int


def _encode_name(name: Union[str, bytes], function: str) -> bytes:
    # Names are 8-bit strings; surrogateescape gives any bytes a str form that comes back intact.
    raw = name if isinstance(name, bytes) else name.encode("utf-8", "surrogateescape")
    if b"\0" in raw:
        raise error_for(Reason.INVALID_ARGUMENT, function)  # C would see a shorter name
    return raw


def _decode_name(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _payload(data: Data, function: str) -> bytes:
    raw = data.encode("utf-8") if isinstance(data, str) else bytes(data)
    if len(raw) > 0x7FFFFFFF:
        raise error_for(Reason.PAYLOAD_TOO_LARGE, function)
    return raw


def _milliseconds(timeout: Optional[float]) -> int:
    """Seconds (None: no limit) as the library's milliseconds, rounded up."""
    if timeout is None:
        return _library.INFINITE
    if timeout <= 0:
        return 0
    return min(math.ceil(timeout * 1000), LARGEST_WAIT_MS)


def _packet_from(record: "ctypes._Pointer[_library.SharePacket]") -> Packet:
    fields = record.contents
    try:
        data = ctypes.string_at(fields.payload, fields.payloadLength) if fields.payload else b""
        try:
            kind: int = PacketType(fields.type)
        except ValueError:
            kind = fields.type
        return Packet(
            kind=kind,
            sender=_decode_name(fields.senderName),
            target=_decode_name(fields.targetName),
            channel=fields.channelId,
            sequence=fields.sequence,
            data=data,
            tag=fields.tag,
        )
    finally:
        library().DestroySharePacket(record)


class _KeepWaiting:
    """The callback of a synchronous request: an exception in it (Ctrl-C included) ends the
    wait and is raised again once the call has returned."""

    def __init__(self, keep_waiting: Callable[[], bool]) -> None:
        self.keep_waiting = keep_waiting
        self.raised: Optional[BaseException] = None
        self.function = _library.KeepWaitingFunction(self._call)

    def _call(self, _context: Optional[int]) -> bool:
        try:
            return bool(self.keep_waiting())
        except BaseException as error:  # Ctrl-C included: raised again by request
            self.raised = error
            return False


class Channel:
    """Channel id (1 to 64; 0 takes the lowest free one) of the started endpoint.

    A context manager: leaving the block destroys the channel. close() may be called from any
    thread to end the waits on it; destroy() only once no other thread uses the channel.
    """

    def __init__(self, id: int = 0) -> None:
        lib = library()
        self._handle: Optional[int] = None
        if not 0 <= id <= 0xFFFF:
            raise error_for(Reason.INVALID_ARGUMENT, "ChannelCreate")  # ctypes would cut it short
        if id != 0:
            self._handle = lib.ChannelCreate(id)
            if not self._handle:
                raise_last("ChannelCreate")
            self.id = id
            return
        # One id after the other, so that the id is known (C has no call that tells it).
        for candidate in range(1, _library.MAX_CHANNELS + 1):
            handle = lib.ChannelCreate(candidate)
            if handle:
                self._handle, self.id = handle, candidate
                return
            if reason_of("ChannelCreate", _library.last_error()) is not Reason.CHANNEL_IN_USE:
                raise_last("ChannelCreate")
        raise error_for(Reason.NO_FREE_CHANNEL, "ChannelCreate")

    def __repr__(self) -> str:
        state = "destroyed" if self._handle is None else "open"
        return f"<vekipc.Channel {self.id} {state}>"

    def __enter__(self) -> "Channel":
        return self

    def __exit__(self, *_exception: object) -> None:
        self.destroy()

    def __del__(self) -> None:
        # Nothing else can be inside a call on it once it is unreachable.
        try:
            self.destroy()
        except Exception:
            pass

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("operation on a destroyed vekipc.Channel")
        return self._handle

    # ---- closing -------------------------------------------------------------------------------

    def close(self) -> None:
        """Closes the channel for good: every wait on it returns, now and later, and sends are
        refused. What arrived before can still be taken. Closing twice does nothing."""
        if self._handle is not None:
            library().ChannelClose(self._handle)

    def destroy(self) -> None:
        """Closes the channel and frees it with whatever is still queued on it."""
        handle, self._handle = self._handle, None
        if handle is not None:
            library().ChannelDestroy(handle)

    # ---- sending -------------------------------------------------------------------------------

    def _send(self, function: str, target: Union[str, bytes], data: Data, *extra: int) -> int:
        raw = _payload(data, function)
        call = getattr(library(), function)
        _library.clear_last_error()
        sequence = call(self._live(), _encode_name(target, function), raw, len(raw), *extra)
        if sequence == 0 and (function != "ChannelSendResponse" or _library.last_error() != 0):
            raise_last(function)
        return sequence

    def send(self, target: Union[str, bytes], data: Data = b"") -> int:
        """Sends a plain message to channel id of target; returns its sequence number."""
        return self._send("ChannelSend", target, data)

    def send_request(self, target: Union[str, bytes], data: Data = b"") -> int:
        """Sends a request and returns its sequence number at once; the response arrives as a
        Packet of kind RESPONSE with that number."""
        return self._send("ChannelSendRequest", target, data)

    def send_response(self, target: Union[str, bytes], sequence: int, data: Data = b"") -> int:
        """Answers request sequence of target."""
        if not 0 <= sequence <= 0x7FFFFFFF:
            raise error_for(Reason.INVALID_ARGUMENT, "ChannelSendResponse")
        return self._send("ChannelSendResponse", target, data, sequence)

    def respond(self, request: Packet, data: Data = b"") -> int:
        """Answers request, which arrived on this channel."""
        return self.send_response(request.sender, request.sequence, data)

    def request(
        self,
        target: Union[str, bytes],
        data: Data = b"",
        timeout: Optional[float] = 5.0,
        keep_waiting: Optional[Callable[[], bool]] = None,
    ) -> Packet:
        """Sends a request and blocks until its response comes, which it returns.

        timeout is in seconds (None: no limit). keep_waiting, if given, is asked every 10 ms
        whether to go on; False, or an exception in it (which is raised here then), ends the
        wait. Raises TimeoutError (an Error), ConnectionRefusedError when target is found gone,
        Error with Reason.CHANNEL_CLOSED when the channel is closed meanwhile.
        """
        function = "ChannelSendRequestSync"
        raw = _payload(data, function)
        response = ctypes.POINTER(_library.SharePacket)()
        callback = _KeepWaiting(keep_waiting) if keep_waiting is not None else None
        result = library().ChannelSendRequestSync(
            self._live(),
            _encode_name(target, function),
            raw,
            len(raw),
            ctypes.byref(response),
            _milliseconds(timeout),
            callback.function if callback is not None else _library.KeepWaitingFunction(),
            None,
        )
        if result > 0:
            return _packet_from(response)
        if callback is not None and callback.raised is not None:
            raise callback.raised
        raise_last(function)

    # ---- receiving -----------------------------------------------------------------------------

    def wait(self, timeout: Optional[float] = None) -> Event:
        """Waits until something is there for the channel (seconds; None: no limit). One event
        may stand for several items and an item may have been taken already: take all."""
        handle = self._live()
        lib = library()
        left = _milliseconds(timeout)
        sliced = left > _SLICE_MS and threading.current_thread() is threading.main_thread()
        if not sliced:
            event = lib.ChannelWaitForEvent(handle, left)
        else:
            deadline = None if left == _library.INFINITE else time.monotonic() + left / 1000
            while True:
                if deadline is not None:
                    left = max(0, math.ceil((deadline - time.monotonic()) * 1000))
                event = lib.ChannelWaitForEvent(handle, min(left, _SLICE_MS))
                if event != Event.TIMEOUT or left <= _SLICE_MS:
                    break
        if event == _library.EVENT_FAILURE:
            raise_last("ChannelWaitForEvent")
        return Event(event)

    def take(self) -> Optional[Packet]:
        """The oldest packet received, or None."""
        record = library().ChannelGetRecvPacket(self._live())
        return _packet_from(record) if record else None

    def take_notice(self) -> Optional[Notice]:
        """The oldest disconnect notice, or None."""
        notice = _library.DisconnectNotice()
        if not library().ChannelGetDisconnect(self._live(), ctypes.byref(notice)):
            return None
        return Notice(_decode_name(notice.peerName), notice.channelId)

    def _take_any(self) -> Union[Packet, Notice, None]:
        packet = self.take()
        return packet if packet is not None else self.take_notice()

    def receive(self, timeout: Optional[float] = None) -> Union[Packet, Notice, None]:
        """The next packet or notice, waiting for it up to timeout seconds (None: no limit);
        None when the time ran out. Raises Error with Reason.CHANNEL_CLOSED once the channel
        is closed and everything queued before has been taken."""
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0)
        while True:
            item = self._take_any()
            if item is not None:
                return item
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            event = self.wait(left)
            if event == Event.CLOSED:
                item = self._take_any()
                if item is not None:
                    return item
                raise error_for(Reason.CHANNEL_CLOSED, "ChannelWaitForEvent")
            if event == Event.TIMEOUT:
                return None

    def __iter__(self) -> Iterator[Union[Packet, Notice]]:
        """Every packet and notice, until the channel is closed."""
        while True:
            try:
                item = self.receive()
            except Error as error:
                if error.reason is Reason.CHANNEL_CLOSED:
                    return
                raise
            if item is not None:
                yield item

    # ---- event loops ---------------------------------------------------------------------------

    @property
    def wait_handle(self) -> int:
        """The channel's handle for an event loop of the host's own: a file descriptor on Linux
        (readable while the channel has an event, or a packet for it waits to be received), a
        HANDLE on Windows (signalled then). On readiness take every item (receive(timeout=0)
        until None, which receives that packet). The channel owns it."""
        handle = library().ChannelGetWaitHandle(self._live())
        if handle == _library.NO_WAIT_HANDLE:
            raise_last("ChannelGetWaitHandle")
        return int(handle)

    @property
    def room_handle(self) -> int:
        """The channel's handle for back-pressure in such a loop, of the same kind: ready once a
        target that refused a send with BlockingIOError has room for it again, until the channel
        sends to that target again. The channel owns it."""
        handle = library().ChannelGetRoomHandle(self._live())
        if handle == _library.NO_WAIT_HANDLE:
            raise_last("ChannelGetRoomHandle")
        return int(handle)

    def fileno(self) -> int:
        """The wait handle as a file descriptor, for selectors and asyncio (Linux)."""
        if _library.WINDOWS:
            raise io.UnsupportedOperation("a channel's wait handle is a HANDLE on Windows; see wait_handle")
        return self.wait_handle

    async def receive_async(self) -> Union[Packet, Notice]:
        """receive() for asyncio: awaits the next packet or notice without blocking the loop."""
        loop = asyncio.get_running_loop()
        while True:
            item = self.receive(timeout=0)
            if item is not None:
                return item
            if _library.WINDOWS:
                # The proactor loop watches no handles: a short wait in a worker thread.
                item = await loop.run_in_executor(None, self.receive, _SLICE_MS / 1000)
                if item is not None:
                    return item
                continue
            ready = loop.create_future()
            descriptor = self.fileno()
            loop.add_reader(descriptor, lambda: ready.done() or ready.set_result(None))
            try:
                await ready
            finally:
                loop.remove_reader(descriptor)


def wait_any(channels: Sequence[Channel], timeout: Optional[float] = None) -> Tuple[Event, Optional[Channel]]:
    """Waits on up to 64 channels at once; returns the event and the channel it is for (None
    after a timeout). A closed channel reports CLOSED every time: take it out of the set."""
    handles = (ctypes.c_void_p * len(channels))(*[channel._live() for channel in channels])
    index = ctypes.c_int(-1)
    event = library().ChannelWaitForAny(handles, len(channels), _milliseconds(timeout), ctypes.byref(index))
    if event == _library.EVENT_FAILURE:
        raise_last("ChannelWaitForAny")
    return Event(event), channels[index.value] if index.value >= 0 else None


class Endpoint:
    """Makes this process the endpoint name (1 to 32 characters), until cleanup().

    A context manager: leaving the block cleans up, which first hands every packet already
    sent to its target. A process is one endpoint at a time.
    """

    def __init__(self, name: Union[str, bytes]) -> None:
        if not library().IPCStartup(_encode_name(name, "IPCStartup")):
            raise_last("IPCStartup")
        self.name = name if isinstance(name, str) else _decode_name(name)
        self._started = True

    def __repr__(self) -> str:
        return f"<vekipc.Endpoint {self.name!r} {'running' if self._started else 'cleaned up'}>"

    def __enter__(self) -> "Endpoint":
        return self

    def __exit__(self, *_exception: object) -> None:
        self.cleanup()

    def channel(self, id: int = 0) -> Channel:
        """Opens channel id (0: the lowest free one)."""
        return Channel(id)

    def cleanup(self) -> None:
        """Stops the endpoint: its channels are closed and its name is free again. Once only;
        later calls do nothing."""
        if self._started:
            self._started = False
            if not library().IPCCleanup():
                raise_last("IPCCleanup")


def is_running(name: Union[str, bytes]) -> bool:
    """Whether an endpoint of that name runs, in this process or another."""
    if library().IPCCheckActive(_encode_name(name, "IPCCheckActive")):
        return True
    failure = make_error("IPCCheckActive", _library.last_error())
    if failure.reason is Reason.PEER_NOT_ALIVE:
        return False
    raise failure
