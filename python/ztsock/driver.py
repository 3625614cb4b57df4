"""Driver: opens sessions on the loaded module.

An open runs with the environment the driver reads at open (the connect
bound, a commander's local address) set for it alone, and on a thread of
its own while the calling thread waits in steps that a signal can end:
Ctrl-C during a connect raises KeyboardInterrupt at once, and the session
that the open makes afterwards is closed by that thread.
"""

import contextlib
import os
import threading
import weakref
from ctypes import byref, c_void_p
from typing import Any, Callable, Dict, Iterator, Optional, Union

from .constants import PRIMARY_COMMANDER, Status
from .errors import ZtError
from .module import PathLike, load, locate_module
from .session import DEFAULT_TIMEOUT_MS, Session, TermArg, TimeoutArg, timeout_word

__all__ = [
    "Driver",
    "CONNECT_TIMEOUT_VARIABLE",
    "COMMANDER_BIND_VARIABLE",
    "DEFAULT_TIMEOUT_MS",
]

# The driver bounds each connect of an open by this environment variable,
# read at every open (milliseconds; absent, empty or 0: the system's limit).
CONNECT_TIMEOUT_VARIABLE = "ZTSOCK_CONNECT_TIMEOUT_MS"
# A commander listens on this one local IPv4 address, read at its open
# (absent or empty: every address).
COMMANDER_BIND_VARIABLE = "ZTSOCK_COMMANDER_BIND"
# How often a thread that waits for an open looks for a signal.
_OPEN_WAIT_STEP_S = 0.05


class _OpenGate:
    """Opens that set the environment run alone; the others together.

    The settings travel through the process environment, and the C
    library's getenv in one open must not meet the setenv of another.
    """

    def __init__(self) -> None:
        self._changed = threading.Condition(threading.Lock())
        self._shared = 0
        self._exclusive = False

    @contextlib.contextmanager
    def shared(self) -> Iterator[None]:
        with self._changed:
            self._changed.wait_for(lambda: not self._exclusive)
            self._shared += 1
        try:
            yield
        finally:
            with self._changed:
                self._shared -= 1
                self._changed.notify_all()

    @contextlib.contextmanager
    def exclusive(self) -> Iterator[None]:
        with self._changed:
            self._changed.wait_for(lambda: not self._exclusive and self._shared == 0)
            self._exclusive = True
        try:
            yield
        finally:
            with self._changed:
                self._exclusive = False
                self._changed.notify_all()


_open_gate = _OpenGate()


@contextlib.contextmanager
def _open_environment(settings: Dict[str, str]) -> Iterator[None]:
    """The environment variables of settings for the opens inside, restored
    afterwards; with no settings, what is set stays."""
    if not settings:
        with _open_gate.shared():
            yield
        return
    with _open_gate.exclusive():
        before = {name: os.environ.get(name) for name in settings}
        os.environ.update(settings)
        try:
            yield
        finally:
            for name, value in before.items():
                if value is None:
                    del os.environ[name]
                else:
                    os.environ[name] = value


def _interruptible(open_session: Callable[[], Session]) -> Session:
    """open_session() on a thread of its own; the caller waits in short
    steps, so that a signal reaches it. If the caller leaves (Ctrl-C), the
    session the open makes later is closed."""
    lock = threading.Lock()
    done = threading.Event()
    outcome: Dict[str, Any] = {}

    def run() -> None:
        try:
            session = open_session()
        except BaseException as error:
            outcome["error"] = error
        else:
            with lock:
                abandoned = outcome.get("abandoned", False)
                outcome["session"] = session
            if abandoned:
                try:
                    session.close()
                except ZtError:
                    pass
        done.set()

    thread = threading.Thread(target=run, name="ztsock-open", daemon=True)
    thread.start()
    try:
        while not done.wait(_OPEN_WAIT_STEP_S):
            pass
    except BaseException:
        with lock:
            outcome["abandoned"] = True
            session = outcome.get("session")
        if session is not None:
            session.close()
        raise
    if "error" in outcome:
        raise outcome["error"]
    opened: Session = outcome["session"]
    return opened


def _check_port(port: int) -> int:
    port = int(port)
    if not 0 <= port <= 65535:
        raise ValueError("a TCP port is 0..65535, not %d" % port)
    return port


class Driver:
    """The module, loaded from path, ZTSOCK_MODULE or the installed location.

    A context manager: leaving it closes every session it opened that is
    still open.
    """

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self._module = load(locate_module(path))
        self._sessions: "weakref.WeakSet[Session]" = weakref.WeakSet()
        self._lock = threading.Lock()

    @property
    def path(self) -> str:
        return self._module.path

    @property
    def name(self) -> str:
        """"ztsocket32"."""
        return self._module.name

    @property
    def interface_type(self) -> int:
        return self._module.interface_type

    @property
    def getentry_result(self) -> int:
        return self._module.getentry_result

    def _open(
        self,
        primary: int,
        secondary: int,
        host: bytes,
        control_query: Optional[bytes],
        board: int,
        settings: Dict[str, str],
        kind: str,
        timeout_ms: TimeoutArg,
        what: str,
    ) -> Session:
        module = self._module

        def open_session() -> Session:
            out = c_void_p()
            info = module.interface(board)
            with _open_environment(settings):
                status, reports = module.call(
                    module.fn_open, 0, primary, secondary, 0, host, control_query, byref(info), byref(out)
                )
            if status != Status.OK:
                raise ZtError(status, what, reports)
            session = Session(module, out.value or 0, kind, timeout_ms, tuple(reports))
            with self._lock:
                self._sessions.add(session)
            return session

        return _interruptible(open_session)

    def open_device(
        self,
        host: Union[str, bytes],
        port: int,
        control_query: Union[None, str, bytes] = None,
        *,
        board: int = 0,
        timeout_ms: TimeoutArg = DEFAULT_TIMEOUT_MS,
        connect_timeout_ms: TimeoutArg = None,
    ) -> Session:
        """A device session to host:port.

        With control_query (text or bytes, sent as given, no terminator
        added) the driver asks the instrument for its control port and
        connects to it, so that service requests reach install_srq.
        connect_timeout_ms bounds each connect of the open (a connect that
        does not finish in time fails with ZT_TIMEOUT); None leaves the
        bound to ZTSOCK_CONNECT_TIMEOUT_MS, else the system's own limit.
        Ctrl-C during the open raises KeyboardInterrupt at once.
        """
        port = _check_port(port)
        timeout_word(timeout_ms)  # refuse a bad default before opening
        settings = {}
        if connect_timeout_ms is not None:
            settings[CONNECT_TIMEOUT_VARIABLE] = str(timeout_word(connect_timeout_ms))
        if isinstance(host, str):
            host = host.encode("idna")
        if isinstance(control_query, str):
            control_query = control_query.encode("latin-1")
        what = "open %s:%d" % (host.decode("ascii", "replace"), port)
        return self._open(port, 0, host, control_query, board, settings, "device", timeout_ms, what)

    def open_commander(
        self,
        port: int,
        *,
        board: int = 0,
        term_char: TermArg = None,
        timeout_ms: TimeoutArg = DEFAULT_TIMEOUT_MS,
        bind: Optional[str] = None,
    ) -> Session:
        """A commander session listening on port.

        It listens on every local address, or with bind on that one local
        IPv4 address (dotted text). Its first read that needs data waits for
        a peer to connect. With term_char the session ends incoming messages
        at that byte and appends it to outgoing ones.
        """
        port = _check_port(port)
        timeout_word(timeout_ms)
        settings = {}
        if bind:
            # Only an address; the driver checks that it is a local one.
            settings[COMMANDER_BIND_VARIABLE] = _dotted_ipv4(bind)
        session = self._open(
            PRIMARY_COMMANDER, port, b"", None, board, settings, "commander", timeout_ms,
            "open commander on port %d" % port,
        )
        if term_char is not None:
            try:
                session.set_term_char(term_char)
            except BaseException:
                session.close()
                raise
        return session

    def call_stub(self, slot: int) -> int:
        """Calls stub slot 7, 8, 10, 11 or 13; returns its status."""
        function = self._module.functions["stub%d" % slot]
        return int(function())

    def close(self) -> None:
        """Closes every session of this Driver that is still open; raises the
        first failure after trying them all."""
        with self._lock:
            sessions = list(self._sessions)
        first = None
        for session in sessions:
            try:
                session.close()
            except ZtError as error:
                first = first or error
        if first is not None:
            raise first

    def __enter__(self) -> "Driver":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _dotted_ipv4(text: str) -> str:
    parts = text.split(".")
    if len(parts) != 4 or not all(p.isdigit() and int(p) <= 255 for p in parts):
        raise ValueError("bind takes a local IPv4 address as dotted text, not %r" % (text,))
    return text
