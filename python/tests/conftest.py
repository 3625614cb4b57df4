"""Fixtures: the built module, the scripted instrument as a child process on
an ephemeral port of 127.0.0.1, and small helpers the tests share.

ZTSOCK_MODULE names the module and ZTSOCK_SIM the ztsock-sim program; ctest
sets both. Run by hand from the repository root they default to the
default preset's build.
"""

import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))

os.environ.setdefault(
    "ZTSOCK_MODULE", os.path.join(ROOT, "build", "default", "u_sockets", "ztsock32.so")
)
SIM_PATH = os.environ.get(
    "ZTSOCK_SIM", os.path.join(ROOT, "build", "default", "tools", "sim", "ztsock-sim")
)
HEADER_PATH = os.path.join(ROOT, "include", "ztsock", "ztsock.h")

# How long a test waits for something that should come at once, before it
# calls it a failure; never a pause.
PATIENCE_S = 10.0

_LISTENING = re.compile(rb"listening on 127\.0\.0\.1:(\d+) \(control (\d+)\)")


class Sim:
    """A running ztsock-sim: its data and control ports."""

    def __init__(self, process, port, control_port):
        self.process = process
        self.port = port
        self.control_port = control_port

    @property
    def resource(self):
        return "TCPIP0::127.0.0.1::%d::SOCKET" % self.port


@pytest.fixture
def sim():
    process = subprocess.Popen(
        [SIM_PATH, "--port", "0", "--control-port", "0"],
        stdout=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
    )
    try:
        ready, _, _ = select.select([process.stdout], [], [], PATIENCE_S)
        line = process.stdout.readline() if ready else b""
        found = _LISTENING.search(line)
        if not found:
            raise RuntimeError("ztsock-sim did not say where it listens: %r" % line)
        yield Sim(process, int(found.group(1)), int(found.group(2)))
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(PATIENCE_S)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()


@pytest.fixture
def refusing_port():
    """A port of 127.0.0.1 that refuses connections: bound, not listening,
    and held for the test so that nobody else takes it."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", 0))
    try:
        yield holder.getsockname()[1]
    finally:
        holder.close()


@pytest.fixture
def unanswered_port():
    """A port of 127.0.0.1 whose connects never complete: it listens with a
    backlog of 0 and one connection nobody accepts fills the queue, so the
    system drops every further connection request."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        filler.settimeout(PATIENCE_S)
        filler.connect(listener.getsockname())  # returns once it is queued
        # Linux reports a listener's queue length and limit in TCP_INFO's
        # unacked and sacked words (bytes 24 and 28).
        info = listener.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
        queued, limit = struct.unpack_from("II", info, 24)
        if queued <= limit:
            pytest.skip("the listen queue did not fill (%d of %d)" % (queued, limit))
        yield listener.getsockname()[1]
    finally:
        filler.close()
        listener.close()


def free_port():
    """A port that was free a moment ago (the driver binds it itself), below
    the system's ephemeral range, so that no other test's connect or bind(0)
    takes it before the driver's bind."""
    for _ in range(200):
        port = random.randrange(20000, 32000)
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
    raise RuntimeError("no free port below the ephemeral range")


_PERIOD = bytes((i * 7 + 3) & 0xFF for i in range(256))


def pattern(count):
    """The scripted instrument's binary pattern: byte i is i*7+3 mod 256."""
    return (_PERIOD * (count // 256 + 1))[:count]


def text_pattern(count):
    return bytes(ord("A") + i % 26 for i in range(count))


def wait_until_blocked_in_poll(native_id, timeout=PATIENCE_S):
    """Waits until a thread of this process sleeps in poll (the driver's
    wait for data). Returns False where /proc does not tell."""
    task = "/proc/self/task/%d/" % native_id
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(task + "wchan") as f:
                where = f.read()
            with open(task + "stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return False
        if "poll" in where:
            return True
        if where in ("", "0") and state != "R":
            return False  # asleep, and the kernel hides where
        time.sleep(0.001)  # polling a state no event reports
    raise AssertionError("the thread never came to wait in poll")


def thread_named(name, timeout=PATIENCE_S):
    """The live thread of that name, once it has started."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for thread in threading.enumerate():
            if thread.name == name and thread.native_id is not None:
                return thread
        time.sleep(0.001)  # polling a state no event reports
    raise AssertionError("no thread %r started" % name)


def voluntary_switches(native_id):
    """How often a thread of this process has gone to sleep so far: each
    wait of the driver that ends by its time limit is one."""
    with open("/proc/self/task/%d/status" % native_id) as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no context switch count for thread %d" % native_id)


def wait_for_more_switches(native_id, more, timeout=PATIENCE_S):
    """Waits until the thread has slept `more` further times."""
    start = voluntary_switches(native_id)
    deadline = time.monotonic() + timeout
    while voluntary_switches(native_id) < start + more:
        if time.monotonic() >= deadline:
            raise AssertionError("the thread did not go on waiting")
        time.sleep(0.001)  # polling a state no event reports


def interrupt_main_when(ready):
    """A thread that sends SIGINT to this process once ready() is true, as
    Ctrl-C would; join it after the interrupted call."""

    def run():
        ready()
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class TrickleServer:
    """A peer on 127.0.0.1 for one connection: sends `first` at once and
    `then` when release() is called; or, with sink=True, reads nothing
    until release() and then everything until the peer closes."""

    def __init__(self, first=b"", then=b"", sink=False):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(PATIENCE_S)
        self.port = self.listener.getsockname()[1]
        self.first, self.then, self.sink = first, then, sink
        self.released = threading.Event()
        self.received = bytearray()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            peer, _ = self.listener.accept()
        except OSError:
            return
        with peer:
            peer.settimeout(PATIENCE_S)
            peer.sendall(self.first)
            if not self.released.wait(PATIENCE_S):
                return
            if self.sink:
                while True:
                    chunk = peer.recv(1 << 16)
                    if not chunk:
                        break
                    self.received += chunk
            else:
                peer.sendall(self.then)
                peer.recv(1)  # until the peer closes

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.listener.close()
        self.thread.join(PATIENCE_S)
