"""Driver and Session: the loaded module, reached through its entry table.

One module file is loaded once per process and its table filled once; every
Driver made for the same file shares that load. The module, its table, its
identity record, its log sink and the interface records that sessions are
opened on stay alive until the interpreter exits (the driver keeps pointers
into what it was given); then the binding closes what is still open and
unloads the module.

Threads: every call may be made from any thread; calls release the GIL while
they run in the driver, so a read that blocks in one thread does not stop the
others, and close from another thread wakes it. The driver's log reports may
arrive on the driver's own threads (ctypes takes the GIL for them); SRQ
callbacks run on a thread of the binding, one per session that has one.
"""

import atexit
import contextlib
import ctypes
import errno
import logging
import math
import os
import sys
import threading
import weakref
from collections import namedtuple
from ctypes import byref, c_uint32, c_void_p

from . import _records
from .constants import (
    ATTR_TERM_CHAR,
    DRIVER_NAME,
    PRIMARY_COMMANDER,
    READ_FLAG_TERM_BYTE,
    TERM_CHAR_DISABLE,
    TERM_CHAR_ENABLE,
    Command,
    Reason,
    Status,
)

__all__ = [
    "Driver",
    "Session",
    "ReadResult",
    "ZtError",
    "ModuleLoadError",
    "locate_module",
    "MODULE_FILE_NAME",
    "DEFAULT_TIMEOUT_MS",
]

logger = logging.getLogger("ztsock")
# Every report the driver hands to its log callback, one record each.
driver_logger = logging.getLogger("ztsock.driver")

MODULE_FILE_NAME = "ztsock32.so"
# What a session's calls wait by default, as the VISA default.
DEFAULT_TIMEOUT_MS = 2000
# Longest timeout the driver still treats as a duration (larger values wrap
# its 32-bit tick arithmetic).
MAX_TIMEOUT_MS = 2**31 - 16
# Size of the area that command PEER_HOST_NAME fills.
_HOST_NAME_AREA = 256

_LITTLE = sys.byteorder == "little"
# Stands for "the session's own timeout" in a call's timeout_ms.
_SESSION_DEFAULT = object()

ReadResult = namedtuple("ReadResult", "data reason")
ReadResult.__doc__ = "What a read delivered (bytes) and why it ended (Reason)."


class ModuleLoadError(OSError):
    """The module could not be found or loaded, or is not this driver."""


class ZtError(Exception):
    """A driver entry answered a status other than 0.

    status is the number, name its name in the header ("ZT_TIMEOUT"),
    reports the texts the driver reported during the call, count the bytes
    moved before the failure and data the bytes a failed read delivered.
    """

    def __init__(self, status, operation, reports=(), count=0, data=b""):
        self.status = int(status)
        try:
            known = Status(self.status)
            self.name = known.c_name
            self.meaning = known.meaning
        except ValueError:
            self.name = "status %d" % self.status
            self.meaning = "not a status this binding knows"
        self.operation = operation
        self.reports = tuple(reports)
        self.count = count
        self.data = data
        text = "%s: %s (%d): %s" % (operation, self.name, self.status, self.meaning)
        if self.reports:
            text += "; driver: " + " | ".join(self.reports)
        super().__init__(text)


# ---------------------------------------------------------------- locating


def _default_locations():
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    try:
        from . import _installed  # written by the build's install step

        found.append(os.path.normpath(os.path.join(here, _installed.MODULE_FROM_PACKAGE)))
    except ImportError:
        pass
    for prefix in ("/usr/local", "/usr"):
        found.append(os.path.join(prefix, "lib", "ztsock", MODULE_FILE_NAME))
    # A source checkout used through PYTHONPATH=python: the default build.
    found.append(
        os.path.normpath(
            os.path.join(here, "..", "..", "build", "default", "u_sockets", MODULE_FILE_NAME)
        )
    )
    return found


def locate_module(path=None):
    """The module file to load.

    An explicit path is taken as it is, and so is a non-empty ZTSOCK_MODULE;
    otherwise the installed location (recorded at install time), then
    /usr/local/lib/ztsock and /usr/lib/ztsock, then a source checkout's
    default build. Raises ModuleLoadError naming every place tried.
    """
    if path:
        return os.fspath(path)
    env = os.environ.get("ZTSOCK_MODULE")
    if env:
        return env
    tried = _default_locations()
    for candidate in tried:
        if os.path.isfile(candidate):
            return candidate
    raise ModuleLoadError(
        "no %s found; set ZTSOCK_MODULE or pass its path (tried: %s)"
        % (MODULE_FILE_NAME, ", ".join(tried))
    )


# ------------------------------------------------------------- the module

# Reports made on a thread while one of this binding's calls runs there are
# collected for that call and logged when it returns; reports made on the
# driver's own threads are logged as they come.
_capture = threading.local()
# Set at interpreter exit: callbacks from driver threads then do nothing.
_exiting = False


def _on_report(raw):
    if _exiting:
        return
    try:
        text = (raw or b"").decode("utf-8", "replace").rstrip("\r\n")
        reports = getattr(_capture, "reports", None)
        if reports is not None:
            reports.append(text)  # logged when the call returns
        else:
            driver_logger.warning("%s", text)
    except BaseException:  # never let anything unwind into the driver
        pass


# The one log callback of the process; it must outlive every module load.
_LOG_CALLBACK = _records.LogCallback(_on_report)


class _Module:
    """One loaded module file: its table, identity, log sink and records."""

    def __init__(self, path):
        self.path = path
        try:
            self.library = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL)
            getentry = self.library.ztsock_getentry
        except (OSError, AttributeError) as error:
            raise ModuleLoadError("cannot load %s: %s" % (path, error)) from error
        getentry.restype = ctypes.c_int32
        getentry.argtypes = [
            ctypes.POINTER(_records.DriverEntryTable),
            ctypes.POINTER(_records.DriverIdentity),
        ]
        self.table = _records.DriverEntryTable()
        self.identity = _records.DriverIdentity()
        self.getentry_result = getentry(byref(self.table), byref(self.identity))
        self.name = self.identity.driverName.decode("ascii", "replace")
        if self.name != DRIVER_NAME:
            raise ModuleLoadError(
                "%s is not the socket driver (it calls itself %r)" % (path, self.name)
            )
        self.interface_type = self.identity.interfaceType
        for name in _records.SLOT_TYPES:
            setattr(self, "fn_" + name, _records.slot_function(self.table, name))
        self.sink = _records.LogSink(0, 0, _LOG_CALLBACK)
        self.fn_setLogSink(byref(self.sink))
        self.interfaces = {}
        self.interfaces_lock = threading.Lock()
        # Calls in progress, so that the unload at exit waits for them. A
        # plain lock: it is taken twice per call.
        self.gate = threading.Lock()
        self.calls = 0
        self.unloaded = False
        self.drained = threading.Event()  # set once unloaded and idle

    def interface(self, board):
        """The interface record of a board, made once and kept."""
        with self.interfaces_lock:
            record = self.interfaces.get(board)
            if record is None:
                info = _records.InterfaceInfo()
                info.logical_unit = board
                info.synname = b"SOCKET%d" % board
                info.cardname = b"ztsocket"
                info.intftype = self.interface_type
                texts = [ctypes.create_string_buffer(b"hwarg%d" % i, 20) for i in range(16)]
                for i, text in enumerate(texts):
                    info.hwarg[i] = ctypes.cast(text, ctypes.c_char_p)
                record = (info, texts)
                self.interfaces[board] = record
            return record[0]

    def call(self, function, *args):
        """Calls an entry; returns its status and the reports made meanwhile."""
        gate = self.gate
        with gate:
            if self.unloaded:
                return Status.BAD_SESSION, [_UNLOADED]
            self.calls += 1
        outer = getattr(_capture, "reports", None)
        reports = []
        _capture.reports = reports
        try:
            status = function(*args)
        finally:
            _capture.reports = outer
            with gate:
                self.calls -= 1
                last = self.unloaded and self.calls == 0
            if last:
                self.drained.set()
        # A failed call carries its reports in its exception, so they are only
        # INFO here; reports of a call that succeeded are news: WARNING.
        level = logging.INFO if status != Status.OK else logging.WARNING
        for text in reports:
            driver_logger.log(level, "%s", text)
        return status, reports

    def stop_reports(self):
        self.fn_setLogSink(byref(_records.LogSink(0, 0, _records.LogCallback())))

    def unload(self, timeout):
        """Unloads the module once the calls in progress have left; refuses
        every later call. Returns whether it unloaded."""
        with self.gate:
            self.unloaded = True
            idle = self.calls == 0
        if not idle and not self.drained.wait(timeout):
            return False
        # A foreign call, so the GIL is free while the module ends its
        # threads: one that waits for it inside a report gets it and leaves.
        return _dlclose(self.library._handle) == 0


_UNLOADED = "the module was unloaded when the interpreter ended"


_modules = {}
_modules_lock = threading.Lock()


def _load(path):
    key = os.path.realpath(path)
    with _modules_lock:
        module = _modules.get(key)
        if module is None:
            module = _Module(path)
            _modules[key] = module
        return module


@atexit.register
def _at_exit():
    # Registered when the binding is imported, so it runs after the exit
    # handlers of what was imported later (PyVISA's resource manager closes
    # its resources first): the sessions still open are closed, and the
    # module is unloaded while the interpreter still runs. Its unload ends
    # and joins the driver's threads; left to the process's own exit, a
    # driver thread that reported just then would ask an ending interpreter
    # for the GIL, be ended by CPython, and the unload would wait for it
    # forever.
    global _exiting
    with _live_lock:
        sessions = list(_live_sessions)
    for session in sessions:
        try:
            session.close()
        except BaseException:
            pass
    for dispatcher in list(_dispatchers):
        dispatcher.stop()
        dispatcher.thread.join(1.0)
    _exiting = True
    with _modules_lock:
        modules = list(_modules.values())
    for module in modules:
        try:
            module.stop_reports()
            if not module.unload(_EXIT_CALLS_WAIT_S):
                logger.warning("%s stays loaded: calls still in progress at exit", module.path)
        except BaseException:
            pass


# How long the exit waits for calls in progress (a connect, say) to leave
# before it leaves the module loaded.
_EXIT_CALLS_WAIT_S = 2.0


# -------------------------------------------------------------- SRQ handlers

# Service requests reach Python without Python running on the driver's
# listener thread: the handler the driver calls is libc's sem_post, on a
# semaphore of the session, and a thread of the binding waits on it and runs
# the callback. The listener thread, at time-critical priority, so never
# waits for the GIL, and it never enters an interpreter that is ending
# (CPython ends a foreign thread that asks for the GIL then, which would
# leave the driver waiting for that thread at unload).
#
# ZtSrqHandler is void (*)(uintptr_t) and sem_post is int (*)(sem_t *): one
# pointer-sized argument and a result the driver ignores, the same call on
# every C calling convention the module is built for.
_libc = ctypes.CDLL(None, use_errno=True)
_sem_init = _libc.sem_init
_sem_init.argtypes = [c_void_p, ctypes.c_int, ctypes.c_uint]
_sem_init.restype = ctypes.c_int
_sem_wait = _libc.sem_wait
_sem_wait.argtypes = [c_void_p]
_sem_wait.restype = ctypes.c_int
_sem_post = _libc.sem_post
_sem_post.argtypes = [c_void_p]
_sem_post.restype = ctypes.c_int
_dlclose = _libc.dlclose
_dlclose.argtypes = [c_void_p]
_dlclose.restype = ctypes.c_int
_SEM_POST_HANDLER = _records.SrqHandler(ctypes.cast(_sem_post, c_void_p).value)
# A null handler pointer: removes the session's handler.
_NO_SRQ_HANDLER = _records.SrqHandler()
# Room for a sem_t (32 bytes with glibc) with margin.
_SEM_SIZE = 64
# The driver may post a semaphore once more after its handler was removed,
# so semaphores are never freed: 64 bytes per session that had a callback.
_kept_semaphores = []
_dispatchers = weakref.WeakSet()


class _SrqDispatcher:
    """One session's semaphore and the thread that runs its SRQ callback."""

    def __init__(self, session):
        self.semaphore = ctypes.create_string_buffer(_SEM_SIZE)
        self.address = ctypes.addressof(self.semaphore)
        if _sem_init(self.address, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "sem_init failed")
        _kept_semaphores.append(self.semaphore)
        self.session = weakref.ref(session)
        self.name = repr(session)
        self.callback = None
        self.stopping = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, name="ztsock-srq", daemon=True)
        self.thread.start()
        _dispatchers.add(self)

    def _run(self):
        while True:
            if _sem_wait(self.address) != 0:
                if ctypes.get_errno() == errno.EINTR:
                    continue
                logger.error("%s: waiting for service requests failed", self.name)
                return
            with self.lock:
                if self.stopping:
                    return
                callback = self.callback
            session = self.session()
            if callback is None or session is None:
                continue
            try:
                callback(session)
            except BaseException:
                # The failure is not lost, and the next request still comes.
                logger.exception("SRQ callback %r raised", callback)
            del session

    def stop(self):
        """Ends the thread after any callback that runs now."""
        with self.lock:
            if self.stopping:
                return
            self.stopping = True
        _sem_post(self.address)


# ------------------------------------------------------------- conversions


def _timeout_word(timeout_ms):
    """The driver's timeout argument: None waits without limit (0)."""
    if timeout_ms is None:
        return 0
    if isinstance(timeout_ms, float):
        if math.isinf(timeout_ms) and timeout_ms > 0:
            return 0
        timeout_ms = math.ceil(timeout_ms)
    timeout_ms = int(timeout_ms)
    if timeout_ms <= 0:
        raise ValueError("timeout_ms must be positive, or None for no limit")
    return min(timeout_ms, MAX_TIMEOUT_MS)


def _term_byte(term):
    if term is None:
        return None
    if isinstance(term, str):
        term = term.encode("latin-1")
    if isinstance(term, (bytes, bytearray)):
        if len(term) != 1:
            raise ValueError("a termination byte is one byte, not %r" % (term,))
        return term[0]
    term = int(term)
    if not 0 <= term <= 255:
        raise ValueError("a termination byte is 0..255, not %d" % term)
    return term


# Every combination of the three reason bits, made once: building a flag per
# read costs more than the read of a short reply.
_REASONS = tuple(Reason(bits) for bits in range(8))


def _bytes_factory():
    """A maker of new, not yet filled bytes objects and their storage, or
    None where the interpreter's C API is not there to ask.

    The C API allows writing into a bytes object that
    PyBytes_FromStringAndSize(NULL, size) has just made, before anybody else
    sees it; a bulk read then lands in the object it returns.
    """
    if sys.implementation.name != "cpython":
        return None
    try:
        api = ctypes.pythonapi
        make = api.PyBytes_FromStringAndSize
        make.restype = ctypes.py_object
        make.argtypes = [c_void_p, ctypes.c_ssize_t]
        storage = api.PyBytes_AsString
        storage.restype = c_void_p
        storage.argtypes = [ctypes.py_object]
    except (AttributeError, OSError):
        return None

    def new_bytes(size):
        data = make(None, size)
        return data, storage(data)

    return new_bytes


_new_bytes = _bytes_factory()


def _check_port(port):
    port = int(port)
    if not 0 <= port <= 65535:
        raise ValueError("a TCP port is 0..65535, not %d" % port)
    return port


# ------------------------------------------------------------ connect bound

# The driver bounds each connect of an open by this environment variable,
# read at every open (milliseconds; absent, empty or 0: the system's limit).
CONNECT_TIMEOUT_VARIABLE = "ZTSOCK_CONNECT_TIMEOUT_MS"


class _OpenGate:
    """Opens that set the connect bound run alone; the others together.

    The bound travels through the process environment, and the C library's
    getenv in one open must not meet the setenv of another.
    """

    def __init__(self):
        self._changed = threading.Condition(threading.Lock())
        self._shared = 0
        self._exclusive = False

    @contextlib.contextmanager
    def shared(self):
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
    def exclusive(self):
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
def _connect_bound(timeout_ms):
    """The connect bound for the opens inside; None keeps what is set."""
    if timeout_ms is None:
        with _open_gate.shared():
            yield
        return
    value = str(_timeout_word(timeout_ms))
    with _open_gate.exclusive():
        before = os.environ.get(CONNECT_TIMEOUT_VARIABLE)
        os.environ[CONNECT_TIMEOUT_VARIABLE] = value
        try:
            yield
        finally:
            if before is None:
                del os.environ[CONNECT_TIMEOUT_VARIABLE]
            else:
                os.environ[CONNECT_TIMEOUT_VARIABLE] = before


# ------------------------------------------------------------------- Driver


class Driver:
    """The module, loaded from path, ZTSOCK_MODULE or the installed location.

    A context manager: leaving it closes every session it opened that is
    still open.
    """

    def __init__(self, path=None):
        self._module = _load(locate_module(path))
        self._sessions = weakref.WeakSet()
        self._lock = threading.Lock()

    path = property(lambda self: self._module.path)
    name = property(lambda self: self._module.name, doc='"ztsocket32"')
    interface_type = property(lambda self: self._module.interface_type)
    getentry_result = property(lambda self: self._module.getentry_result)

    def open_device(
        self,
        host,
        port,
        control_query=None,
        *,
        board=0,
        timeout_ms=DEFAULT_TIMEOUT_MS,
        connect_timeout_ms=None,
    ):
        """A device session to host:port.

        With control_query (text or bytes, sent as given, no terminator
        added) the driver asks the instrument for its control port and
        connects to it, so that service requests reach install_srq.
        connect_timeout_ms bounds each connect of the open (a connect that
        does not finish in time fails with ZT_TIMEOUT); None leaves the
        bound to ZTSOCK_CONNECT_TIMEOUT_MS, else the system's own limit.
        """
        port = _check_port(port)
        _timeout_word(timeout_ms)  # refuse a bad default before opening
        if connect_timeout_ms is not None:
            _timeout_word(connect_timeout_ms)
        if isinstance(host, str):
            host = host.encode("idna")
        if isinstance(control_query, str):
            control_query = control_query.encode("latin-1")
        out = c_void_p()
        info = self._module.interface(board)
        with _connect_bound(connect_timeout_ms):
            status, reports = self._module.call(
                self._module.fn_open, 0, port, 0, 0, host, control_query, byref(info), byref(out)
            )
        if status != Status.OK:
            raise ZtError(status, "open %s:%d" % (host.decode("ascii", "replace"), port), reports)
        return self._adopt(Session(self._module, out.value, "device", timeout_ms, reports))

    def open_commander(self, port, *, board=0, term_char=None, timeout_ms=DEFAULT_TIMEOUT_MS):
        """A commander session listening on port (all local addresses).

        Its first read that needs data waits for a peer to connect. With
        term_char the session ends incoming messages at that byte and
        appends it to outgoing ones.
        """
        port = _check_port(port)
        _timeout_word(timeout_ms)
        out = c_void_p()
        info = self._module.interface(board)
        with _connect_bound(None):
            status, reports = self._module.call(
                self._module.fn_open, 0, PRIMARY_COMMANDER, port, 0, b"", None, byref(info), byref(out)
            )
        if status != Status.OK:
            raise ZtError(status, "open commander on port %d" % port, reports)
        session = self._adopt(Session(self._module, out.value, "commander", timeout_ms, reports))
        if term_char is not None:
            try:
                session.set_term_char(term_char)
            except BaseException:
                session.close()
                raise
        return session

    def call_stub(self, slot):
        """Calls stub slot 7, 8, 10, 11 or 13; returns its status."""
        function = getattr(self._module, "fn_stub%d" % slot)
        return function()

    def _adopt(self, session):
        with self._lock:
            self._sessions.add(session)
        return session

    def close(self):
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class _SessionState:
    """What closing a session needs, shared with its finalizer."""

    def __init__(self, module, handle):
        self.module = module
        self.handle = handle
        self.dispatcher = None
        self.closed = False
        self.lock = threading.Lock()

    def close(self):
        """Closes once; returns (status, reports), or None if already closed."""
        with self.lock:
            if self.closed:
                return None
            self.closed = True
        try:
            return self.module.call(self.module.fn_close, c_void_p(self.handle))
        finally:
            # A post that the driver makes after this is never answered.
            if self.dispatcher is not None:
                self.dispatcher.stop()


# Sessions not yet closed, for the interpreter's exit.
_live_sessions = weakref.WeakSet()
_live_lock = threading.Lock()


class Session:
    """One open driver session. Made by Driver.open_device/open_commander.

    timeout_ms is what each call waits unless the call names its own; None
    waits without limit. A context manager: leaving it closes the session.
    A session dropped without close is closed when it is collected, and at
    the latest when the interpreter exits.
    """

    def __init__(self, module, handle, kind, timeout_ms, open_reports=()):
        self._module = module
        self._handle = handle
        self.kind = kind
        self.timeout_ms = timeout_ms
        self.open_reports = tuple(open_reports)
        self._state = _SessionState(module, handle)
        self._finalizer = weakref.finalize(self, self._state.close)
        # The exit handler closes what is left, in its own order.
        self._finalizer.atexit = False
        with _live_lock:
            _live_sessions.add(self)

    @property
    def closed(self):
        return self._state.closed

    def _live_handle(self, operation):
        if self._state.closed:
            raise ZtError(Status.BAD_SESSION, operation, ("the session is closed",))
        return c_void_p(self._handle)

    def _timeout(self, timeout_ms):
        return _timeout_word(self.timeout_ms if timeout_ms is _SESSION_DEFAULT else timeout_ms)

    # ---- data

    def write(self, data, timeout_ms=_SESSION_DEFAULT):
        """Sends data (bytes-like, or text as Latin-1); returns the count."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        handle = self._live_handle("write")
        if isinstance(data, bytes):
            keep = data
            address = data  # ctypes passes a pointer to the bytes' own storage
            length = len(data)
        else:
            view = memoryview(data).cast("B")
            length = view.nbytes
            if view.readonly:
                keep = address = view.tobytes()
            else:
                # An address, not a cast: a cast would tie the buffer's export
                # to a reference cycle and keep the caller's bytearray locked.
                keep = (ctypes.c_char * length).from_buffer(view)
                address = ctypes.addressof(keep)
            del view
        if length > 0x7FFFFFFF:
            raise ValueError("a write sends at most 2**31 - 1 bytes")
        count = c_uint32(0)
        status, reports = self._module.call(
            self._module.fn_write,
            handle,
            0,
            self._timeout(timeout_ms),
            address,
            length,
            byref(count),
        )
        del keep, address
        if status != Status.OK:
            raise ZtError(status, "write", reports, count=count.value)
        return count.value

    def _read_at(self, address, size, term, timeout_ms, delivered):
        """The read entry into size bytes at address; delivered(count) gives
        the bytes a failed read left there, for its exception."""
        handle = self._live_handle("read")
        term_byte = _term_byte(term)
        count = c_uint32(0)
        reason = c_uint32(0)
        status, reports = self._module.call(
            self._module.fn_read,
            handle,
            READ_FLAG_TERM_BYTE if term_byte is not None else 0,
            self._timeout(timeout_ms),
            term_byte or 0,
            address,
            size,
            byref(count),
            byref(reason),
        )
        if status != Status.OK:
            raise ZtError(status, "read", reports, count=count.value, data=delivered(count.value))
        bits = reason.value
        return count.value, _REASONS[bits] if bits < 8 else Reason(bits)

    def read_into(self, buffer, size=None, term=None, timeout_ms=_SESSION_DEFAULT):
        """Reads into a writable buffer; returns (count, Reason).

        size defaults to the buffer's length; term (one byte, an int 0..255
        or None) ends the read after that byte. A failure raises ZtError
        with the partial count.
        """
        with memoryview(buffer) as raw, raw.cast("B") as view:
            if size is None:
                size = view.nbytes
            if not 0 <= size <= min(view.nbytes, 0xFFFFFFFF):
                raise ValueError("size %d does not fit the buffer (%d bytes)" % (size, view.nbytes))
            if size == 0:
                return self._read_at(None, 0, term, timeout_ms, lambda n: b"")
            # By address, not by cast: a cast ties the export of the caller's
            # buffer to a reference cycle and keeps a bytearray locked.
            target = (ctypes.c_char * size).from_buffer(view)
            try:
                return self._read_at(
                    ctypes.addressof(target), size, term, timeout_ms, lambda n: bytes(view[:n])
                )
            finally:
                del target

    def read(self, size, term=None, timeout_ms=_SESSION_DEFAULT):
        """Reads up to size bytes, or through term; returns ReadResult."""
        if not 0 <= size <= 0xFFFFFFFF:
            raise ValueError("a read takes 0 .. 2**32 - 1 bytes, not %d" % size)
        if _new_bytes is None or size < 2:
            buffer = bytearray(size)
            count, reason = self.read_into(buffer, size, term, timeout_ms)
            return ReadResult(bytes(memoryview(buffer)[:count]), reason)
        # Straight into a new bytes object: no zeroing, no copy when full.
        data, address = _new_bytes(size)
        count, reason = self._read_at(
            address, size, term, timeout_ms, lambda n: ctypes.string_at(address, n)
        )
        if count != size:
            data = ctypes.string_at(address, count)
        return ReadResult(data, reason)

    def query(self, text, size=65536, term=b"\n", timeout_ms=_SESSION_DEFAULT):
        """Writes text and reads the reply through term; returns the bytes."""
        self.write(text, timeout_ms)
        return self.read(size, term, timeout_ms).data

    # ---- driver commands

    def docmd(self, command, data=None, size=None, timeout_ms=_SESSION_DEFAULT):
        """Runs a driver command on a value area; returns the area's bytes.

        data (bytes-like) fills the start of the area; size is the area's
        length (default: data's length, or 4).
        """
        handle = self._live_handle("docmd")
        data = bytes(data or b"")
        if size is None:
            size = max(len(data), 4)
        area = ctypes.create_string_buffer(data, max(size, len(data)))
        status, reports = self._module.call(
            self._module.fn_docmd,
            handle,
            0,
            self._timeout(timeout_ms),
            int(command),
            size,
            0,
            ctypes.addressof(area),
        )
        if status != Status.OK:
            raise ZtError(status, "docmd 0x%x" % int(command), reports)
        return area.raw[:size]

    def _word(self, command):
        return int.from_bytes(self.docmd(command, size=4), "little" if _LITTLE else "big")

    @property
    def session_kind(self):
        """2 for a device session, 3 for a commander (command 7)."""
        return self._word(Command.SESSION_KIND)

    @property
    def peer_address(self):
        """The peer's IPv4 address as dotted text (command 0x60003)."""
        return ".".join(str(b) for b in self.docmd(Command.PEER_ADDRESS, size=4))

    @property
    def peer_host_name(self):
        """The peer's host name from the reverse lookup, or ""."""
        area = self.docmd(Command.PEER_HOST_NAME, size=_HOST_NAME_AREA)
        return area.split(b"\0", 1)[0].decode("utf-8", "replace")

    @property
    def keepalive(self):
        return self.docmd(Command.GET_KEEPALIVE, size=1)[0] != 0

    @keepalive.setter
    def keepalive(self, on):
        self.docmd(Command.SET_KEEPALIVE, bytes([1 if on else 0]), size=1)

    @property
    def nodelay(self):
        return self.docmd(Command.GET_NODELAY, size=1)[0] != 0

    @nodelay.setter
    def nodelay(self, on):
        self.docmd(Command.SET_NODELAY, bytes([1 if on else 0]), size=1)

    def set_term_char(self, char):
        """Commander: end messages at char (one byte) or, with None, at none."""
        char = _term_byte(char)
        value = TERM_CHAR_DISABLE if char is None else TERM_CHAR_ENABLE | (char << 16)
        order = "little" if _LITTLE else "big"
        words = ATTR_TERM_CHAR.to_bytes(4, order) + value.to_bytes(4, order)
        self.docmd(Command.SET_ATTRIBUTE, words, size=8)

    # ---- service requests

    def install_srq(self, callback):
        """Has callback(session) called once per service request; None
        removes it.

        The callbacks of a session run one at a time on a thread of the
        binding ("ztsock-srq"), woken by the driver's listener thread. An
        exception in one is logged on the "ztsock" logger, and the next
        request still comes.
        """
        handle = self._live_handle("install_srq")
        if callback is not None and not callable(callback):
            raise TypeError("an SRQ callback must be callable")
        with self._state.lock:
            dispatcher = self._state.dispatcher
            if callback is not None and dispatcher is None:
                dispatcher = self._state.dispatcher = _SrqDispatcher(self)
        if callback is None:
            status, reports = self._module.call(
                self._module.fn_installSrq, handle, _NO_SRQ_HANDLER, 0
            )
            if dispatcher is not None:
                with dispatcher.lock:
                    dispatcher.callback = None
        else:
            with dispatcher.lock:
                dispatcher.callback = callback
            status, reports = self._module.call(
                self._module.fn_installSrq, handle, _SEM_POST_HANDLER, dispatcher.address
            )
            if status != Status.OK:
                with dispatcher.lock:
                    dispatcher.callback = None
        if status != Status.OK:
            raise ZtError(status, "install_srq", reports)

    # ---- the end

    def close(self):
        """Closes the session; a read blocked in another thread returns.

        Closing twice does nothing.
        """
        self._finalizer.detach()
        with _live_lock:
            _live_sessions.discard(self)
        result = self._state.close()
        if result is not None and result[0] != Status.OK:
            raise ZtError(result[0], "close", result[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self._state.closed else "open"
        return "<ztsock.Session %s %s 0x%x>" % (self.kind, state, self._handle)


