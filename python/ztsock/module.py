"""The loaded module: finding it, loading it once, its log reports, the
admission of calls, and its end at interpreter exit.

One module file is loaded once per process and its table filled once; every
Driver made for the same file shares that load. The module, its table, its
identity record, its log sink and the interface records that sessions are
opened on stay alive until the interpreter exits (the driver keeps pointers
into what it was given); then the binding closes what is still open and
unloads the module.
"""

import atexit
import ctypes
import logging
import os
import threading
import time
import weakref
from ctypes import byref, c_void_p
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _records
from .constants import DRIVER_NAME, Status
from .errors import ModuleLoadError

__all__ = ["MODULE_FILE_NAME", "locate_module", "load", "live_sessions", "dispatchers"]

logger = logging.getLogger("ztsock")
# Every report the driver hands to its log callback, one record each.
driver_logger = logging.getLogger("ztsock.driver")

MODULE_FILE_NAME = "ztsock32.so"

PathLike = Union[str, "os.PathLike[str]"]


# ---------------------------------------------------------------- locating


def _default_locations() -> List[str]:
    here = os.path.dirname(os.path.abspath(__file__))
    found = []
    try:
        from . import _installed  # type: ignore[attr-defined]  # written by the install step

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


def locate_module(path: Optional[PathLike] = None) -> str:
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


# ------------------------------------------------------------- reports

# Each Python thread that calls an entry has one list here; reports the
# driver makes on that thread during the call land in it and go with the
# call's result. Reports made on the driver's own threads (which have no
# list) are logged as they come.
capture = threading.local()
# Set at interpreter exit: callbacks from driver threads then do nothing.
_exiting = False


def _on_report(raw: Optional[bytes]) -> None:
    if _exiting:
        return
    try:
        text = (raw or b"").decode("utf-8", "replace").rstrip("\r\n")
        reports = getattr(capture, "reports", None)
        if reports is not None:
            reports.append(text)  # logged when the call returns
        else:
            driver_logger.warning("%s", text)
    except BaseException:  # never let anything unwind into the driver
        pass


def thread_reports() -> List[str]:
    """This thread's report list, made at its first call."""
    try:
        reports: List[str] = capture.reports
        return reports
    except AttributeError:
        capture.reports = []
        return capture.reports


def take_reports(reports: List[str], failed: bool) -> List[str]:
    """The reports of the call that just returned, logged and taken out.

    A failed call carries its reports in its exception, so they are only
    INFO; reports of a call that succeeded are news: WARNING.
    """
    taken = reports[:]
    del reports[:]
    level = logging.INFO if failed else logging.WARNING
    if driver_logger.isEnabledFor(level):
        for text in taken:
            driver_logger.log(level, "%s", text)
    return taken


# The one log callback of the process; it must outlive every module load.
_LOG_CALLBACK = _records.LogCallback(_on_report)

UNLOADED = "the module was unloaded when the interpreter ended"


class Module:
    """One loaded module file: its table, identity, log sink and records.

    Calls in progress are counted in `inflight` (one item per call; a
    list's append and pop are single steps under the interpreter lock), so
    that the unload at exit waits for them: a call appends, then looks at
    `unloaded`; the exit sets `unloaded`, then waits for an empty list.
    """

    def __init__(self, path: str) -> None:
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
        self.getentry_result: int = getentry(byref(self.table), byref(self.identity))
        self.name: str = self.identity.driverName.decode("ascii", "replace")
        if self.name != DRIVER_NAME:
            raise ModuleLoadError(
                "%s is not the socket driver (it calls itself %r)" % (path, self.name)
            )
        self.interface_type: int = self.identity.interfaceType
        self.functions: Dict[str, Any] = {
            name: _records.slot_function(self.table, name) for name in _records.SLOT_TYPES
        }
        self.fn_open = self.functions["open"]
        self.fn_close = self.functions["close"]
        self.fn_write = self.functions["write"]
        self.fn_read = self.functions["read"]
        # What the data paths call: see _records.UntypedFn.
        self.raw_write = _records.untyped_slot_function(self.table, "write")
        self.raw_read = _records.untyped_slot_function(self.table, "read")
        self.fn_docmd = self.functions["docmd"]
        self.fn_installSrq = self.functions["installSrq"]
        self.fn_setLogSink = self.functions["setLogSink"]
        self.sink = _records.LogSink(0, 0, _LOG_CALLBACK)
        self.fn_setLogSink(byref(self.sink))
        self.interfaces: Dict[int, Tuple[_records.InterfaceInfo, list]] = {}
        self.interfaces_lock = threading.Lock()
        self.inflight: List[None] = []
        self.unloaded = False

    def interface(self, board: int) -> _records.InterfaceInfo:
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

    def call(self, function: Callable[..., int], *args: Any) -> Tuple[int, List[str]]:
        """Calls an entry; returns its status and the reports made meanwhile."""
        reports = thread_reports()
        inflight = self.inflight
        inflight.append(None)
        try:
            if self.unloaded:
                return Status.BAD_SESSION, [UNLOADED]
            status = function(*args)
        finally:
            inflight.pop()
        return status, take_reports(reports, status != 0)

    def stop_reports(self) -> None:
        no_callback = _records.LogCallback()  # type: ignore[call-overload]  # a null pointer
        self.fn_setLogSink(byref(_records.LogSink(0, 0, no_callback)))

    def unload(self, timeout: float) -> bool:
        """Unloads the module once the calls in progress have left; refuses
        every later call. Returns whether it unloaded."""
        self.unloaded = True
        deadline = time.monotonic() + timeout
        while self.inflight:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)  # only at exit; calls leaving signal nothing
        # A foreign call, so the GIL is free while the module ends its
        # threads: one that waits for it inside a report gets it and leaves.
        return _dlclose(self.library._handle) == 0


_libc = ctypes.CDLL(None, use_errno=True)
_dlclose = _libc.dlclose
_dlclose.argtypes = [c_void_p]
_dlclose.restype = ctypes.c_int

_modules: Dict[str, Module] = {}
_modules_lock = threading.Lock()


def load(path: str) -> Module:
    """The module of that file, loaded at the first ask."""
    key = os.path.realpath(path)
    with _modules_lock:
        module = _modules.get(key)
        if module is None:
            module = Module(path)
            _modules[key] = module
        return module


# ------------------------------------------------------------------ exit

# Sessions not yet closed and SRQ dispatchers still running, for the
# interpreter's exit (the sessions and dispatchers add themselves).
live_sessions: "weakref.WeakSet[Any]" = weakref.WeakSet()
live_lock = threading.Lock()
dispatchers: "weakref.WeakSet[Any]" = weakref.WeakSet()

# How long the exit waits for calls in progress (a connect, say) to leave
# before it leaves the module loaded.
_EXIT_CALLS_WAIT_S = 2.0


@atexit.register
def _at_exit() -> None:
    # Registered when the binding is imported, so it runs after the exit
    # handlers of what was imported later (PyVISA's resource manager closes
    # its resources first): the sessions still open are closed, and the
    # module is unloaded while the interpreter still runs. Its unload ends
    # and joins the driver's threads; left to the process's own exit, a
    # driver thread that reported just then would ask an ending interpreter
    # for the GIL, be ended by CPython, and the unload would wait for it
    # forever.
    global _exiting
    with live_lock:
        sessions = list(live_sessions)
    for session in sessions:
        try:
            session.close()
        except BaseException:
            pass
    for dispatcher in list(dispatchers):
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
