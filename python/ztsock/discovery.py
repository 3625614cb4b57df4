"""Finding the instruments on the local networks, as `ztsock discover` does:
DNS-SD over multicast DNS (python3-zeroconf) for _scpi-raw._tcp, whose SRV
record gives the raw socket port, and _lxi._tcp, and the VXI-11 portmapper's
GETPORT broadcast for instruments that announce nothing. For an LXI
announcement or a portmapper answer the raw socket port (5025) is tried with
a TCP connect.

    from ztsock.discovery import discover
    discover(2.0)   # ['TCPIP0::192.0.2.7::5025::SOCKET', ...]

Nothing but sockets is needed: no daemon on the machine.
"""

from __future__ import annotations

import fcntl
import os
import select
import socket
import struct
import threading
import time
from typing import Callable, Optional

import zeroconf
from zeroconf import ServiceStateChange

SCPI_RAW = "_scpi-raw._tcp.local."
LXI = "_lxi._tcp.local."
RAW_PORT = 5025

_PORTMAP_PORT = 111
_VXI11_CORE = 0x0607AF
# Linux interface ioctls (netdevice(7)).
_SIOCGIFFLAGS = 0x8913
_SIOCGIFBRDADDR = 0x8919
_IFF_UP = 0x1
_IFF_BROADCAST = 0x2
_IFF_LOOPBACK = 0x8


def resource(address: str, port: int) -> str:
    """The resource string of a raw socket."""
    return "TCPIP0::%s::%d::SOCKET" % (address, port)


def _broadcast_addresses() -> list[str]:
    """The IPv4 broadcast address of each interface that is up and has one."""
    found = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for _, name in socket.if_nameindex():
            request = struct.pack("16s16x", name.encode()[:15])
            try:
                flags = struct.unpack("16xH14x", fcntl.ioctl(s, _SIOCGIFFLAGS, request))[0]
                if not flags & _IFF_UP or flags & _IFF_LOOPBACK or not flags & _IFF_BROADCAST:
                    continue
                reply = fcntl.ioctl(s, _SIOCGIFBRDADDR, request)
            except OSError:
                continue  # no IPv4 address on it
            found.append(socket.inet_ntoa(reply[20:24]))
    return found


def _getport_call(xid: int) -> bytes:
    return struct.pack("!14I", xid, 0, 2, 100000, 2, 3, 0, 0, 0, 0, _VXI11_CORE, 1, 6, 0)


def _getport_reply(data: bytes, xid: int) -> Optional[int]:
    """The port of a successful GETPORT reply to xid, else None."""
    if len(data) < 24:
        return None
    rxid, mtype, stat, _, length = struct.unpack("!5I", data[:20])
    if rxid != xid or mtype != 1 or stat != 0 or length > 400:
        return None
    at = 20 + (length + 3) // 4 * 4
    if len(data) < at + 8:
        return None
    accept, port = struct.unpack("!II", data[at:at + 8])
    return port if accept == 0 and 0 < port < 65536 else None


def _portmapper_answers(deadline: float) -> list[str]:
    """Addresses that answer the GETPORT broadcast before deadline."""
    xid = struct.unpack("!I", os.urandom(4))[0]
    answered: list[str] = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setblocking(False)
        for address in _broadcast_addresses():
            try:
                s.sendto(_getport_call(xid), (address, _PORTMAP_PORT))
            except OSError:
                pass  # an interface that cannot send: the others still do
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return answered
            ready, _, _ = select.select([s], [], [], left)
            if not ready:
                continue
            data, (address, port) = s.recvfrom(9000)
            if port == _PORTMAP_PORT and _getport_reply(data, xid) is not None:
                if address not in answered:
                    answered.append(address)


def _answers_raw(address: str, port: int, timeout_s: float) -> bool:
    try:
        with socket.create_connection((address, port), timeout=max(timeout_s, 0.05)):
            return True
    except OSError:
        return False


def discover(timeout_s: float = 2.0) -> list[str]:
    """The raw socket resources of the instruments that answer within
    timeout_s seconds, sorted, each TCPIP0::<address>::<port>::SOCKET."""
    deadline = time.monotonic() + timeout_s
    announced: dict[str, list[str]] = {SCPI_RAW: [], LXI: []}
    lock = threading.Lock()

    # Called by keyword from the browser's thread.
    def seen(zeroconf: zeroconf.Zeroconf, service_type: str, name: str,
             state_change: ServiceStateChange) -> None:
        if state_change is ServiceStateChange.Added:
            with lock:
                announced[service_type].append(name)

    handlers: list[Callable[..., None]] = [seen]
    zc = zeroconf.Zeroconf(ip_version=zeroconf.IPVersion.V4Only)
    try:
        browser = zeroconf.ServiceBrowser(zc, [SCPI_RAW, LXI], handlers=handlers)
        # Meanwhile on this thread: the portmapper, until the same deadline.
        # A quarter of the time is left for the raw-port connects.
        listen_until = deadline - timeout_s / 4
        quiet = _portmapper_answers(listen_until)
        browser.cancel()
        found: set[tuple[str, int]] = set()
        to_probe: set[str] = set(quiet)
        with lock:
            names = {t: list(n) for t, n in announced.items()}
        for service_type, instances in names.items():
            for name in instances:
                info = zc.get_service_info(service_type, name, timeout=200)
                if info is None:
                    continue
                for address in info.parsed_addresses(zeroconf.IPVersion.V4Only):
                    if service_type == SCPI_RAW and info.port:
                        found.add((address, info.port))
                    else:
                        to_probe.add(address)
        for address in sorted(to_probe):
            if (address, RAW_PORT) not in found and _answers_raw(
                    address, RAW_PORT, deadline - time.monotonic()):
                found.add((address, RAW_PORT))
    finally:
        zc.close()
    return [resource(a, p) for a, p in sorted(found, key=lambda f: (socket.inet_aton(f[0]), f[1]))]


__all__ = ["discover", "resource", "SCPI_RAW", "LXI", "RAW_PORT"]
