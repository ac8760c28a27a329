"""vekIPC for Python: message passing between processes of one machine through shared memory.

A process becomes one named endpoint, opens numbered channels (1 to 64) and sends plain
messages, requests and responses to other endpoints by name; a packet sent from channel N
arrives on channel N of its target. This package calls the C library (libvekIPC.so.0 or
vekIPC.dll) through ctypes; it looks for it at $VEKIPC_LIBRARY, beside the package, then on the
system's search path.

    import vekipc

    with vekipc.Endpoint("me"), vekipc.Channel(1) as channel:
        print(channel.request("greeter", "world", timeout=5).text)

Failures raise vekipc.Error (an OSError with errno, the library's words and a Reason);
TimeoutError, ConnectionRefusedError and BlockingIOError catch the ones Python names.
"""

from ._endpoint import Channel, Data, Endpoint, Event, Notice, Packet, PacketType, is_running, wait_any
from ._errors import Error, Reason
from ._library import MAX_CHANNELS, MAX_NAME, LibraryNotFound

__version__ = "0.1.0"

__all__ = [
    "Channel",
    "Data",
    "Endpoint",
    "Error",
    "Event",
    "LibraryNotFound",
    "MAX_CHANNELS",
    "MAX_NAME",
    "Notice",
    "Packet",
    "PacketType",
    "Reason",
    "is_running",
    "wait_any",
]
