"""Why a call failed: the library's reasons, their codes on each platform, and the exception."""

from __future__ import annotations

import ctypes
import enum
import errno as codes
import os
from typing import Dict, NoReturn, Optional, Tuple, Type

from . import _library


class Reason(enum.Enum):
    """The reasons of docs/api.md's error table, with the words it gives them."""

    INVALID_ARGUMENT = "an argument is null, empty or out of range"
    NAME_TOO_LONG = "a name of more than 32 characters"
    NOT_ACTIVE = "the endpoint is not started"
    ALREADY_ACTIVE = "the endpoint is started already"
    NAME_IN_USE = "a running endpoint has the name"
    CHANNEL_IN_USE = "the channel id is taken"
    NO_FREE_CHANNEL = "all 64 channel ids are taken"
    CHANNEL_CLOSED = "the channel is closed"
    PEER_NOT_ALIVE = "the endpoint asked about does not run"
    TIMED_OUT = "the time limit ran out"
    WOULD_BLOCK = "the bytes held for the target have reached their bound; try again later"
    PAYLOAD_TOO_LARGE = "the payload does not fit into a receive ring"
    UNSAFE_NAMESPACE = "the folder of this user's endpoints is not this user's alone"
    BUSY = "busy: channels are still registered, or another call holds what is needed"
    NOTHING_QUEUED = "the list asked for is empty"
    CANCELLED = "the wait was ended by keep_waiting"


# Windows builds of Python may lack these two POSIX names; their values there.
_ESHUTDOWN = getattr(codes, "ESHUTDOWN", 10058)
_ENOMSG = getattr(codes, "ENOMSG", 122)

# Reason: (errno on Linux, GetLastError on Windows). EBUSY stands for two reasons; the function
# that failed tells which (see reason_of).
_CODES: Dict[Reason, Tuple[int, int]] = {
    Reason.INVALID_ARGUMENT: (codes.EINVAL, 87),
    Reason.NAME_TOO_LONG: (codes.ENAMETOOLONG, 206),
    Reason.NOT_ACTIVE: (codes.ENOTCONN, 21),
    Reason.ALREADY_ACTIVE: (codes.EISCONN, 1247),
    Reason.NAME_IN_USE: (codes.EADDRINUSE, 183),
    Reason.CHANNEL_IN_USE: (codes.EBUSY, 170),
    Reason.NO_FREE_CHANNEL: (codes.EMFILE, 4),
    Reason.CHANNEL_CLOSED: (_ESHUTDOWN, 6),
    Reason.PEER_NOT_ALIVE: (codes.ECONNREFUSED, 1225),
    Reason.TIMED_OUT: (codes.ETIMEDOUT, 1460),
    Reason.WOULD_BLOCK: (codes.EAGAIN, 1816),
    Reason.PAYLOAD_TOO_LARGE: (codes.EMSGSIZE, 111),
    Reason.UNSAFE_NAMESPACE: (codes.EACCES, -1),
    Reason.BUSY: (codes.EBUSY, 170),
    Reason.NOTHING_QUEUED: (_ENOMSG, 259),
    Reason.CANCELLED: (codes.ECANCELED, 1223),
}
_PLATFORM = 1 if _library.WINDOWS else 0
_BY_CODE: Dict[int, Reason] = {}
for _reason, _pair in _CODES.items():
    _BY_CODE.setdefault(_pair[_PLATFORM], _reason)


def reason_of(function: str, code: int) -> Optional[Reason]:
    """The library's reason behind code as function sets it; None for a code of the kernel's own."""
    if function == "ChannelCreate" and code == _CODES[Reason.CHANNEL_IN_USE][_PLATFORM]:
        return Reason.CHANNEL_IN_USE
    if code == _CODES[Reason.BUSY][_PLATFORM]:
        return Reason.BUSY
    if code == _CODES[Reason.UNSAFE_NAMESPACE][_PLATFORM] and function != "IPCStartup":
        return None  # EACCES from another call is the kernel's
    return _BY_CODE.get(code)


class Error(OSError):
    """A call of the library failed.

    errno is the POSIX code of the reason (also on Windows, where winerror holds the code the
    library set), strerror the library's words for it, reason the Reason (None when the kernel
    itself refused and left its own code), function the C function that failed.
    """

    reason: Optional[Reason]
    function: str

    def __str__(self) -> str:
        return f"{self.function}: {self.strerror} [{codes.errorcode.get(self.errno, self.errno)}]"


# Failures that Python names itself are those too, so that `except TimeoutError` works.
_BUILTIN_KINDS = {
    codes.ETIMEDOUT: TimeoutError,
    codes.ECONNREFUSED: ConnectionRefusedError,
    codes.EAGAIN: BlockingIOError,
    codes.EACCES: PermissionError,
    codes.ENOENT: FileNotFoundError,
    codes.EEXIST: FileExistsError,
}
_KINDS: Dict[int, Type[Error]] = {
    code: type(builtin.__name__, (Error, builtin), {"__module__": __name__, "__doc__": Error.__doc__})
    for code, builtin in _BUILTIN_KINDS.items()
}


def make_error(function: str, code: int, reason: Optional[Reason] = None) -> Error:
    """The exception for code, as the library set it on this platform after function failed."""
    if reason is None:
        reason = reason_of(function, code)
    if reason is not None:
        posix = _CODES[reason][0]
        words = reason.value
    elif _library.WINDOWS:
        # Python's own mapping of a Windows code to errno.
        posix, words = OSError(None, "", None, code).errno or codes.EIO, ctypes.FormatError(code).strip()
    else:
        posix, words = code, os.strerror(code)
    error = _KINDS.get(posix, Error)(posix, words)
    if _library.WINDOWS:
        error.winerror = code
    error.reason = reason
    error.function = function
    return error


def error_for(reason: Reason, function: str) -> Error:
    """The exception the library would raise for reason, for refusals made before calling it."""
    return make_error(function, _CODES[reason][_PLATFORM], reason)


def raise_last(function: str) -> NoReturn:
    """Raises the exception for the library's last error, right after function failed."""
    raise make_error(function, _library.last_error())
