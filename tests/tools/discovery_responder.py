#!/usr/bin/env python3
"""The network side of the discovery tests, run inside a network namespace
that the test made: a multicast DNS responder that announces one
instrument as _scpi-raw._tcp and _lxi._tcp, a VXI-11 portmapper that
answers GETPORT from a second address (an instrument that announces
nothing), and the scripted instrument (started from the command line after
--, on 127.0.0.1 of the namespace) reached on port 5025 of both addresses.

    discovery_responder.py --mdns-address A --portmap-address B -- ztsock sim --port 0

Prints "ready" once everything listens; ends when its standard input
closes, or after --lifetime seconds at the latest.
"""

import argparse
import select
import socket
import struct
import subprocess
import sys
import threading
import time

MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353
PORTMAP_PORT = 111
VXI11_CORE = 0x0607AF
VXI11_CORE_PORT = 1024


def dns_name(name: str, known: dict[str, int], offset: int) -> bytes:
    """The wire form of name, compressed against the suffixes in known."""
    out = b""
    labels = name.split(".")
    for i in range(len(labels)):
        suffix = ".".join(labels[i:])
        if suffix in known:
            return out + struct.pack("!H", 0xC000 | known[suffix])
        known[suffix] = offset + len(out)
        out += bytes([len(labels[i])]) + labels[i].encode()
    return out + b"\0"


def mdns_answer(query_id: int, name: str, address: str, raw_port: int) -> bytes:
    host = name + ".local"
    records = [
        ("_scpi-raw._tcp.local", 12, ("name", name + "._scpi-raw._tcp.local")),
        (name + "._scpi-raw._tcp.local", 33, ("srv", raw_port, host)),
        (name + "._scpi-raw._tcp.local", 16, ("raw", b"\x00")),
        ("_lxi._tcp.local", 12, ("name", name + "._lxi._tcp.local")),
        (name + "._lxi._tcp.local", 33, ("srv", 80, host)),
        (host, 1, ("raw", socket.inet_aton(address))),
    ]
    out = bytearray(struct.pack("!HHHHHH", query_id, 0x8400, 0, len(records), 0, 0))
    known: dict[str, int] = {}
    for owner, rtype, data in records:
        out += dns_name(owner, known, len(out))
        out += struct.pack("!HHI", rtype, 0x8001, 120)
        start = len(out) + 2
        if data[0] == "name":
            rdata = dns_name(data[1], known, start)
        elif data[0] == "srv":
            rdata = struct.pack("!HHH", 0, 0, data[1]) + dns_name(data[2], known, start + 6)
        else:
            rdata = data[1]
        out += struct.pack("!H", len(rdata)) + rdata
    return bytes(out)


def portmap_reply(call: bytes) -> bytes | None:
    if len(call) < 56:
        return None
    xid, mtype, rpcvers, prog, vers, proc = struct.unpack("!6I", call[:24])
    if mtype != 0 or rpcvers != 2 or prog != 100000 or proc != 3:
        return None
    # Credentials and verifier, each a flavour and an opaque body.
    at = 24
    for _ in range(2):
        _, length = struct.unpack("!II", call[at:at + 8])
        at += 8 + (length + 3) // 4 * 4
    if len(call) < at + 16:
        return None
    asked, _, _, _ = struct.unpack("!4I", call[at:at + 16])
    port = VXI11_CORE_PORT if asked == VXI11_CORE else 0
    return struct.pack("!6I", xid, 1, 0, 0, 0, 0) + struct.pack("!I", port)


def forward(listener: socket.socket, sim_port: int) -> None:
    """Joins every connection on listener to the scripted instrument."""
    def pump(a: socket.socket, b: socket.socket) -> None:
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        finally:
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        inner = socket.create_connection(("127.0.0.1", sim_port))
        for a, b in ((client, inner), (inner, client)):
            threading.Thread(target=pump, args=(a, b), daemon=True).start()


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--mdns-address", required=True)
    parser.add_argument("--portmap-address", required=True)
    parser.add_argument("sim", nargs=argparse.REMAINDER,
                        help="-- and the scripted instrument's command line "
                             "(ztsock sim --port 0, or ztsock-sim --port 0)")
    parser.add_argument("--name", default="sim1")
    parser.add_argument("--raw-port", type=int, default=5025)
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    command = args.sim[1:] if args.sim[:1] == ["--"] else args.sim
    sim = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    try:
        line = sim.stdout.readline() if sim.stdout else ""
        sim_port = int(line.split("127.0.0.1:")[1].split()[0])

        for address in (args.mdns_address, args.portmap_address):
            listener = socket.create_server((address, args.raw_port))
            threading.Thread(target=forward, args=(listener, sim_port),
                             daemon=True).start()

        mdns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        mdns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        mdns.bind(("0.0.0.0", MDNS_PORT))
        mdns.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        socket.inet_aton(MDNS_GROUP) + socket.inet_aton(args.mdns_address))

        # Broadcasts reach only a socket bound to every address; the answer
        # leaves from the second address, as from a machine of its own.
        portmap_in = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        portmap_in.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        portmap_in.bind(("0.0.0.0", PORTMAP_PORT))
        portmap_out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        portmap_out.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        portmap_out.bind((args.portmap_address, PORTMAP_PORT))

        print("ready", flush=True)
        end = time.monotonic() + args.lifetime
        watched = [sys.stdin, mdns, portmap_in]
        while time.monotonic() < end:
            ready, _, _ = select.select(watched, [], [], max(0.0, end - time.monotonic()))
            if sys.stdin in ready and not sys.stdin.readline():
                break
            if mdns in ready:
                data, sender = mdns.recvfrom(9000)
                if len(data) >= 12 and not data[2] & 0x80:
                    query_id = struct.unpack("!H", data[:2])[0]
                    # Legacy unicast: the querier's own port gets the answer.
                    mdns.sendto(mdns_answer(query_id, args.name, args.mdns_address,
                                            args.raw_port), sender)
            if portmap_in in ready:
                data, sender = portmap_in.recvfrom(9000)
                reply = portmap_reply(data)
                if reply is not None:
                    portmap_out.sendto(reply, sender)
        return 0
    finally:
        sim.terminate()
        sim.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
