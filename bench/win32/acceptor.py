#!/usr/bin/env python3
"""A peer that only accepts, for the bench's figures that hold thousands of
sessions (the scripted instrument serves a few dozen connections): it
answers the control query with its control port and echoes the control
handshake's line feed, then holds every connection idle. Runs natively
beside the bench, so that its sockets count against its own descriptor
limit, not the bench's. Prints its two ports on one line, then serves until
stdin closes.

    acceptor.py            -> "DATA_PORT CONTROL_PORT"
"""

import selectors
import socket


def listener() -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(4096)
    s.setblocking(False)
    return s


def main() -> None:
    data, control = listener(), listener()
    reply = b"%d\n" % control.getsockname()[1]
    sel = selectors.DefaultSelector()
    sel.register(data, selectors.EVENT_READ, "data-listener")
    sel.register(control, selectors.EVENT_READ, "control-listener")
    held = set()
    print(data.getsockname()[1], flush=True)
    while True:
        for key, _ in sel.select():
            kind = key.data
            sock = key.fileobj
            assert isinstance(sock, socket.socket)
            if kind in ("data-listener", "control-listener"):
                try:
                    conn, _ = sock.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                held.add(conn)
                sel.register(conn, selectors.EVENT_READ,
                             "data" if kind == "data-listener" else "control")
                continue
            conn = sock
            try:
                got = conn.recv(4096)
            except (BlockingIOError, ConnectionError):
                got = b""
            if not got:
                # The peer closed: nothing more to serve on it.
                sel.unregister(conn)
                held.remove(conn)
                conn.close()
                continue
            # The control query on a data connection, the handshake's line
            # feed on a control connection; sends this small never block.
            conn.send(reply if kind == "data" else b"\n")


if __name__ == "__main__":
    main()
