"""The C exports of vekIPC through ctypes: finding the library, the records, the prototypes."""

from __future__ import annotations

import ctypes
import functools
import os
import sys
from pathlib import Path
from typing import List

WINDOWS = sys.platform == "win32"
LIBRARY_FILE = "vekIPC.dll" if WINDOWS else "libvekIPC.so.0"

# Values of vekIPC.h.
INFINITE = 0xFFFFFFFF
MAX_NAME = 32
MAX_CHANNELS = 64
EVENT_FAILURE = 4
NO_WAIT_HANDLE = None if WINDOWS else -1


class SharePacket(ctypes.Structure):
    """One packet as the library hands it out; the layout of vekIPC.h (natural alignment)."""

    _fields_ = [
        ("tag", ctypes.c_uint16),
        ("targetName", ctypes.c_char * MAX_NAME),
        ("senderName", ctypes.c_char * MAX_NAME),
        ("channelId", ctypes.c_uint16),
        ("type", ctypes.c_uint32),
        ("sequence", ctypes.c_uint32),
        ("payloadLength", ctypes.c_uint32),
        ("payload", ctypes.c_void_p),
    ]


class DisconnectNotice(ctypes.Structure):
    _fields_ = [("peerName", ctypes.c_char * MAX_NAME), ("channelId", ctypes.c_uint16)]


# A wrong layout here would read garbage from every record: check it as the C header does.
assert SharePacket.payload.offset == 80
assert ctypes.sizeof(SharePacket) == (84 if ctypes.sizeof(ctypes.c_void_p) == 4 else 88)
assert ctypes.sizeof(DisconnectNotice) == 34

# The exports are __cdecl on 32-bit Windows too (the header pins VEKIPC_CALL to it), so CDLL and
# CFUNCTYPE fit every build; WinDLL would unbalance the stack there.
KeepWaitingFunction = ctypes.CFUNCTYPE(ctypes.c_bool, ctypes.c_void_p)
WaitHandle = ctypes.c_void_p if WINDOWS else ctypes.c_int

_bool, _int, _uint, _ushort = ctypes.c_bool, ctypes.c_int, ctypes.c_uint, ctypes.c_ushort
_name, _pointer = ctypes.c_char_p, ctypes.c_void_p
_packet = ctypes.POINTER(SharePacket)

# name: (result, arguments)
_PROTOTYPES = {
    "IPCStartup": (_bool, [_name]),
    "IPCCleanup": (_bool, []),
    "IPCTryCleanup": (_bool, []),
    "IPCIsActive": (_bool, []),
    "IPCGetName": (_name, []),
    "IPCCheckActive": (_bool, [_name]),
    "ChannelCreate": (_pointer, [_ushort]),
    "ChannelClose": (_bool, [_pointer]),
    "ChannelDestroy": (_bool, [_pointer]),
    "ChannelSend": (_int, [_pointer, _name, _pointer, _int]),
    "ChannelSendRequest": (_int, [_pointer, _name, _pointer, _int]),
    "ChannelSendResponse": (_int, [_pointer, _name, _pointer, _int, _int]),
    "ChannelSendRequestSync": (
        _int,
        [_pointer, _name, _pointer, _int, ctypes.POINTER(_packet), _uint, KeepWaitingFunction, _pointer],
    ),
    "ChannelWaitForEvent": (_int, [_pointer, _uint]),
    "ChannelGetRecvPacket": (_packet, [_pointer]),
    "ChannelGetDisconnect": (_bool, [_pointer, ctypes.POINTER(DisconnectNotice)]),
    "ChannelWaitForAny": (_int, [ctypes.POINTER(_pointer), _int, _uint, ctypes.POINTER(_int)]),
    "ChannelGetWaitHandle": (WaitHandle, [_pointer]),
    "ChannelGetRoomHandle": (WaitHandle, [_pointer]),
    "DestroySharePacket": (_bool, [_packet]),
}


class LibraryNotFound(OSError):
    """The vekIPC library could not be loaded from any of the places looked at."""


def candidates() -> List[str]:
    """Where the library is looked for, in order: $VEKIPC_LIBRARY, beside the package, the
    system's search path (the plain file name, as the loader resolves it)."""
    places = []
    chosen = os.environ.get("VEKIPC_LIBRARY")
    if chosen:
        places.append(chosen)
    places.append(str(Path(__file__).resolve().parent / LIBRARY_FILE))
    places.append(LIBRARY_FILE)
    return places


def _open(place: str) -> ctypes.CDLL:
    if WINDOWS:
        if os.sep in place or "/" in place:
            return ctypes.CDLL(place, use_last_error=True)
        # A bare name: the classic search (the PATH included), which Python 3.8 turned off.
        return ctypes.CDLL(place, use_last_error=True, winmode=0)
    return ctypes.CDLL(place, use_errno=True)


@functools.lru_cache(maxsize=None)
def library() -> ctypes.CDLL:
    """The loaded library with its prototypes, loaded on first use."""
    failures = []
    chosen = os.environ.get("VEKIPC_LIBRARY")
    for place in candidates():
        is_path = place != LIBRARY_FILE
        if is_path and place != chosen and not os.path.exists(place):
            continue
        try:
            loaded = _open(place)
        except OSError as error:
            failures.append(f"{place}: {error}")
            # The one the user named is the one meant: do not fall back past it silently.
            if place == chosen:
                break
            continue
        for name, (result, arguments) in _PROTOTYPES.items():
            function = getattr(loaded, name)
            function.restype = result
            function.argtypes = arguments
        return loaded
    bits = ctypes.sizeof(ctypes.c_void_p) * 8
    raise LibraryNotFound(
        f"cannot load the vekIPC library ({LIBRARY_FILE}, {bits}-bit like this Python); set VEKIPC_LIBRARY "
        f"to its path. Tried: " + "; ".join(failures or candidates())
    )


def last_error() -> int:
    """The code the library left after a failed call: errno, or GetLastError on Windows."""
    return ctypes.get_last_error() if WINDOWS else ctypes.get_errno()


def clear_last_error() -> None:
    if WINDOWS:
        ctypes.set_last_error(0)
    else:
        ctypes.set_errno(0)
