"""Session: one open driver session, its data calls and driver commands.

Threads: every call may be made from any thread; calls release the GIL while
they run in the driver, so a read that blocks in one thread does not stop the
others, and close from another thread wakes it.

Cost: a short read or write is a few microseconds of Python around the
driver call, so the path is kept flat: the checks are plain comparisons, the
data entries are called without argument types (ctypes' conversion of each
argument cost a third of a short write), their pointer arguments made into
ctypes objects once, the session's timeout is turned into the driver's word
when it is set, the
count and reason words and a scratch buffer for short reads come from a
pool of the session (taken and given back in one step each, so a read and a
write in two threads never share one), and nothing is logged unless the
driver reported something.

Interruption: the driver retries a wait that a signal interrupts, so one
long call would hold Ctrl-C back until it returns. A device session's
write or read that may wait longer than SLICE_MS is made of driver calls of
at most SLICE_MS each, continued where the last left off until the call's
own deadline; between two of them Python takes the signal. A call whose
data is there ends in the first one. A timeout reports nothing and moves
no byte twice, so the instrument and the caller see the same bytes and the
same result as with one call.
"""

import ctypes
import math
import sys
import threading
import time
import weakref
from ctypes import c_void_p
from typing import Any, Callable, List, Literal, Optional, Tuple, Union

from .constants import (
    ATTR_TERM_CHAR,
    READ_FLAG_TERM_BYTE,
    TERM_CHAR_DISABLE,
    TERM_CHAR_ENABLE,
    Command,
    Reason,
    Status,
)
from .errors import ReadResult, ZtError
from .module import UNLOADED, Module, capture, live_lock, live_sessions, take_reports, thread_reports
from .srq import NO_SRQ_HANDLER, SEM_POST_HANDLER, SrqDispatcher

__all__ = ["Session", "DEFAULT_TIMEOUT_MS", "MAX_TIMEOUT_MS", "SLICE_MS"]

# What a session's calls wait by default, as the VISA default.
DEFAULT_TIMEOUT_MS = 2000
# Longest timeout the driver still treats as a duration (larger values wrap
# its 32-bit tick arithmetic).
MAX_TIMEOUT_MS = 2**31 - 16
# The longest single driver call of a device session's write or read: how
# long Ctrl-C may wait at most (plus the driver's 15 ms of slack).
SLICE_MS = 100
# Size of the area that command PEER_HOST_NAME fills.
_HOST_NAME_AREA = 256
# Reads up to this size land in the session's scratch buffer and are copied
# out; larger ones go straight into the bytes object they return.
_SCRATCH_SIZE = 64 * 1024

_LITTLE = sys.byteorder == "little"
_ORDER: Literal["little", "big"] = "little" if _LITTLE else "big"
# Stands for "the session's own timeout" in a call's timeout_ms.
_SESSION_DEFAULT: Any = object()

TermArg = Union[None, int, bytes, bytearray, str]
TimeoutArg = Union[None, int, float]

_OK = 0
_TIMEOUT = int(Status.TIMEOUT)
_BAD_SESSION = int(Status.BAD_SESSION)
_SIZE = int(Reason.SIZE)
_TERM_BYTE_BIT = int(Reason.TERM_BYTE)
# The untyped entries take 32-bit arguments as plain ints up to this.
_INT_MAX = 0x7FFFFFFF
# The write's unused pointer-sized argument.
_NULL = c_void_p(0)
_monotonic = time.monotonic

# Every combination of the three reason bits, made once: building a flag per
# read costs more than the read of a short reply.
_REASONS = tuple(Reason(bits) for bits in range(8))


def reason_of(bits: int) -> Reason:
    return _REASONS[bits] if bits < 8 else Reason(bits)


# ------------------------------------------------------------- conversions


def timeout_word(timeout_ms: TimeoutArg) -> int:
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


def term_byte(term: TermArg) -> Optional[int]:
    """One termination byte as a number, or None for none."""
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


def read_flags(term: TermArg) -> Tuple[int, int]:
    """The read entry's flags and termByte for term."""
    byte = term_byte(term)
    return (0, 0) if byte is None else (READ_FLAG_TERM_BYTE, byte)


def _bytes_factory() -> Optional[Callable[[int], Tuple[bytes, int]]]:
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

    def new_bytes(size: int) -> Tuple[bytes, int]:
        data = make(None, size)
        return data, storage(data)

    return new_bytes


_new_bytes = _bytes_factory()


class _Area:
    """A call's count and reason words and, for short reads, the bytes.

    Taken from a session's pool for one call; two calls never share one.
    The room for bytes grows to the largest short read asked so far (at
    most _SCRATCH_SIZE), so a session that reads little keeps little.
    """

    __slots__ = ("raw", "view", "words", "count_ptr", "reason_ptr", "data_address", "data_ptr", "room")

    def __init__(self, room: int = 0) -> None:
        self.room = room
        self.raw = ctypes.create_string_buffer(8 + room)
        self.view = memoryview(self.raw).cast("B")
        self.words = self.view[:8].cast("I")
        # The entries' out-arguments and the short reads' target, made once
        # as the untyped entries take them.
        address = ctypes.addressof(self.raw)
        self.count_ptr = c_void_p(address)
        self.reason_ptr = c_void_p(address + 4)
        self.data_address = address + 8
        self.data_ptr = c_void_p(self.data_address)

    def grown(self, room: int) -> "_Area":
        """This area, or a larger one in its place for a read of room bytes."""
        if room <= self.room:
            return self
        return _Area(max(room, min(2 * self.room, _SCRATCH_SIZE)))


class _SessionState:
    """What closing a session needs, shared with its finalizer."""

    def __init__(self, module: Module, handle: int) -> None:
        self.module = module
        self.handle = handle
        self.dispatcher: Optional[SrqDispatcher] = None
        self.closed = False
        self.lock = threading.Lock()

    def close(self) -> Optional[Tuple[int, List[str]]]:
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


class Session:
    """One open driver session. Made by Driver.open_device/open_commander.

    timeout_ms is what each call waits unless the call names its own; None
    waits without limit. A context manager: leaving it closes the session.
    A session dropped without close is closed when it is collected, and at
    the latest when the interpreter exits.
    """

    def __init__(
        self,
        module: Module,
        handle: int,
        kind: str,
        timeout_ms: TimeoutArg,
        open_reports: Tuple[str, ...] = (),
    ) -> None:
        self._module = module
        self._handle = handle
        self._handle_arg = c_void_p(handle)
        self.kind = kind
        self.timeout_ms = timeout_ms
        self.open_reports = tuple(open_reports)
        # A commander's write adds its termination character and its read
        # may wait for a peer first: those calls stay whole.
        self._sliced = kind == "device"
        self._pool: List[_Area] = []
        self._state = _SessionState(module, handle)
        self._finalizer = weakref.finalize(self, self._state.close)
        # The exit handler closes what is left, in its own order.
        self._finalizer.atexit = False
        with live_lock:
            live_sessions.add(self)

    @property
    def timeout_ms(self) -> TimeoutArg:
        return self._timeout_ms

    @timeout_ms.setter
    def timeout_ms(self, value: TimeoutArg) -> None:
        self._timeout_word = timeout_word(value)
        self._timeout_ms = value

    @property
    def closed(self) -> bool:
        return self._state.closed

    def _word(self, timeout_ms: TimeoutArg) -> int:
        return self._timeout_word if timeout_ms is _SESSION_DEFAULT else timeout_word(timeout_ms)

    def _refuse_closed(self, operation: str) -> None:
        if self._state.closed:
            raise ZtError(Status.BAD_SESSION, operation, ("the session is closed",))

    def _area(self) -> _Area:
        pool = self._pool
        return pool.pop() if pool else _Area()

    # ---- data

    def write(
        self,
        data: Union[bytes, bytearray, memoryview, str],
        timeout_ms: TimeoutArg = _SESSION_DEFAULT,
    ) -> int:
        """Sends data (bytes-like, or text as Latin-1); returns the count."""
        if type(data) is bytes or isinstance(data, bytes):
            return self.write_prepared(data, self._word(timeout_ms))
        if isinstance(data, str):
            return self.write_prepared(data.encode("latin-1"), self._word(timeout_ms))
        with memoryview(data) as raw, raw.cast("B") as view:
            if view.readonly or view.nbytes == 0:
                return self.write_prepared(view.tobytes(), self._word(timeout_ms))
            length = view.nbytes
            if length > 0x7FFFFFFF:
                raise ValueError("a write sends at most 2**31 - 1 bytes")
            self._refuse_closed("write")
            # Sent from the caller's own buffer, by address, not by cast: a
            # cast ties the export of the buffer to a reference cycle and
            # keeps a bytearray locked.
            source = (ctypes.c_char * length).from_buffer(view)
            try:
                return self._write_bytes(c_void_p(ctypes.addressof(source)), length, self._word(timeout_ms))
            finally:
                del source

    def write_prepared(self, data: bytes, word: int) -> int:
        """write with the entry's own timeout word (from timeout_word), for
        callers that prepared it once (the PyVISA backend)."""
        if not isinstance(data, bytes):
            return self.write(data, word or None)
        length = len(data)
        if length > 0x7FFFFFFF:
            raise ValueError("a write sends at most 2**31 - 1 bytes")
        if self._state.closed:
            self._refuse_closed("write")
        return self._write_bytes(data, length, word)

    def _write_bytes(self, data: Union[bytes, c_void_p], length: int, word: int) -> int:
        """The write entry for length bytes: a bytes object, or an address."""
        module = self._module
        try:
            reports = capture.reports
        except AttributeError:
            reports = thread_reports()
        sliced = self._sliced and (word == 0 or word > SLICE_MS)
        start = _monotonic() if sliced else 0.0
        pool = self._pool
        area = pool.pop() if pool else _Area()
        try:
            # Admitted as a call in progress (see Module), inline: this is
            # the path whose every step counts.
            inflight = module.inflight
            inflight.append(None)
            try:
                # ctypes passes a bytes object as the address of its storage.
                status = (
                    _unloaded(area) if module.unloaded else module.raw_write(
                        self._handle_arg, _NULL, SLICE_MS if sliced else word, data, length, area.count_ptr
                    )
                )
            finally:
                inflight.pop()
            sent = area.words[0]
            if status == _OK and not reports:
                return sent
            if status == _TIMEOUT and sliced:
                return self._write_on(data, length, word, start, sent, area, reports)
            if status != _OK:
                raise ZtError(status, "write", take_reports(reports, True), count=sent)
            take_reports(reports, False)
            return sent
        finally:
            pool.append(area)

    def _write_on(
        self,
        data: Union[bytes, c_void_p],
        length: int,
        word: int,
        start: float,
        sent: int,
        area: _Area,
        reports: List[str],
    ) -> int:
        """The rest of a sliced write whose first slice timed out."""
        module = self._module
        if isinstance(data, c_void_p):
            base = data.value or 0
        else:
            base = ctypes.cast(ctypes.c_char_p(data), c_void_p).value or 0
        while sent < length:
            left = _time_left(word, start)
            if left == 0:
                raise ZtError(_TIMEOUT, "write", take_reports(reports, True), count=sent)
            status = _enter(
                module, area, module.raw_write,
                self._handle_arg, _NULL, left, c_void_p(base + sent), length - sent, area.count_ptr,
            )
            sent += area.words[0]
            if status == _OK:
                break
            if status != _TIMEOUT:
                raise ZtError(status, "write", take_reports(reports, True), count=sent)
        take_reports(reports, False)
        return sent

    def _read_at(
        self,
        address: int,
        target: Any,
        size: int,
        flags: int,
        term: int,
        word: int,
        area: _Area,
    ) -> Tuple[int, int]:
        """The read entry into size bytes at address, passed to the entry as
        target (a c_void_p of it, or the bytes object whose storage it is);
        returns (count, reason bits). A failure raises ZtError with the
        bytes delivered."""
        module = self._module
        try:
            reports = capture.reports
        except AttributeError:
            reports = thread_reports()
        sliced = self._sliced and (word == 0 or word > SLICE_MS)
        start = _monotonic() if sliced else 0.0
        inflight = module.inflight
        inflight.append(None)
        try:
            status = (
                _unloaded(area) if module.unloaded else module.raw_read(
                    self._handle_arg, flags, SLICE_MS if sliced else word, term, target,
                    size if size <= _INT_MAX else ctypes.c_uint32(size), area.count_ptr, area.reason_ptr,
                )
            )
        finally:
            inflight.pop()
        words = area.words
        if status == _OK and not reports:
            return words[0], words[1]
        count = words[0]
        if status == _TIMEOUT and sliced:
            return self._read_on(address, size, flags, term, word, start, count, area, reports)
        if status != _OK:
            raise _read_error(status, reports, address, count)
        take_reports(reports, False)
        return count, words[1]

    def _read_on(
        self,
        address: int,
        size: int,
        flags: int,
        term: int,
        word: int,
        start: float,
        got: int,
        area: _Area,
        reports: List[str],
    ) -> Tuple[int, int]:
        """The rest of a sliced read whose last slice timed out with got
        bytes delivered so far."""
        module = self._module
        while True:
            # A slice may time out just as its read completed: then the read
            # is complete, as one call would have found it in time.
            bits = 0
            if got == size:
                bits |= _SIZE
            if flags and got and ctypes.string_at(address + got - 1, 1)[0] == term:
                bits |= _TERM_BYTE_BIT
            if bits:
                take_reports(reports, False)
                return got, bits
            left = _time_left(word, start)
            if left == 0:
                raise _read_error(_TIMEOUT, reports, address, got)
            rest = size - got
            status = _enter(
                module, area, module.raw_read,
                self._handle_arg, flags, left, term, c_void_p(address + got),
                rest if rest <= _INT_MAX else ctypes.c_uint32(rest), area.count_ptr, area.reason_ptr,
            )
            got += area.words[0]
            if status == _OK:
                take_reports(reports, False)
                return got, area.words[1]
            if status != _TIMEOUT:
                raise _read_error(status, reports, address, got)

    def read_into(
        self,
        buffer: Any,
        size: Optional[int] = None,
        term: TermArg = None,
        timeout_ms: TimeoutArg = _SESSION_DEFAULT,
    ) -> Tuple[int, Reason]:
        """Reads into a writable buffer; returns (count, Reason).

        size defaults to the buffer's length; term (one byte, an int 0..255
        or None) ends the read after that byte. A failure raises ZtError
        with the partial count.
        """
        flags, byte = read_flags(term)
        word = self._word(timeout_ms)
        with memoryview(buffer) as raw, raw.cast("B") as view:
            if size is None:
                size = view.nbytes
            if not 0 <= size <= min(view.nbytes, 0xFFFFFFFF):
                raise ValueError("size %d does not fit the buffer (%d bytes)" % (size, view.nbytes))
            self._refuse_closed("read")
            pool = self._pool
            area = pool.pop() if pool else _Area()
            try:
                if size == 0:
                    count, bits = self._read_at(0, None, 0, flags, byte, word, area)
                    return count, reason_of(bits)
                # By address, not by cast: a cast ties the export of the
                # caller's buffer to a reference cycle and keeps a bytearray
                # locked.
                target = (ctypes.c_char * size).from_buffer(view)
                try:
                    address = ctypes.addressof(target)
                    count, bits = self._read_at(address, c_void_p(address), size, flags, byte, word, area)
                finally:
                    del target
                return count, reason_of(bits)
            finally:
                pool.append(area)

    def read_prepared(self, size: int, flags: int, term: int, word: int) -> Tuple[bytes, int]:
        """A read with the entry's own arguments, checked: flags 0 or
        READ_FLAG_TERM_BYTE with term 0..255, word from timeout_word.
        Returns (data, reason bits); for callers that prepared their
        arguments once (the PyVISA backend)."""
        if not 0 <= size <= 0xFFFFFFFF:
            raise ValueError("a read takes 0 .. 2**32 - 1 bytes, not %d" % size)
        if self._state.closed:
            self._refuse_closed("read")
        pool = self._pool
        area = pool.pop() if pool else _Area()
        try:
            if size <= _SCRATCH_SIZE:
                if size > area.room:
                    area = area.grown(size)
                count, bits = self._read_at(area.data_address, area.data_ptr, size, flags, term, word, area)
                return area.view[8:8 + count].tobytes(), bits
            if _new_bytes is None:
                buffer = bytearray(size)
                count, reason = self.read_into(buffer, size, term if flags else None, word or None)
                return bytes(memoryview(buffer)[:count]), int(reason)
            # Straight into a new bytes object: no zeroing, no copy when full.
            data, address = _new_bytes(size)
            count, bits = self._read_at(address, data, size, flags, term, word, area)
            if count != size:
                data = ctypes.string_at(address, count)
            return data, bits
        finally:
            pool.append(area)

    def read(self, size: int, term: TermArg = None, timeout_ms: TimeoutArg = _SESSION_DEFAULT) -> ReadResult:
        """Reads up to size bytes, or through term; returns ReadResult."""
        flags, byte = (0, 0) if term is None else read_flags(term)
        data, bits = self.read_prepared(size, flags, byte, self._word(timeout_ms))
        return ReadResult(data, reason_of(bits))

    def query(
        self,
        text: Union[bytes, str],
        size: int = 65536,
        term: TermArg = b"\n",
        timeout_ms: TimeoutArg = _SESSION_DEFAULT,
    ) -> bytes:
        """Writes text and reads the reply through term; returns the bytes."""
        self.write(text, timeout_ms)
        return self.read(size, term, timeout_ms).data

    # ---- driver commands

    def docmd(
        self,
        command: int,
        data: Optional[bytes] = None,
        size: Optional[int] = None,
        timeout_ms: TimeoutArg = _SESSION_DEFAULT,
    ) -> bytes:
        """Runs a driver command on a value area; returns the area's bytes.

        data (bytes-like) fills the start of the area; size is the area's
        length (default: data's length, or 4).
        """
        self._refuse_closed("docmd")
        data = bytes(data or b"")
        if size is None:
            size = max(len(data), 4)
        area = ctypes.create_string_buffer(data, max(size, len(data)))
        status, reports = self._module.call(
            self._module.fn_docmd,
            self._handle,
            0,
            self._word(timeout_ms),
            int(command),
            size,
            0,
            ctypes.addressof(area),
        )
        if status != Status.OK:
            raise ZtError(status, "docmd 0x%x" % int(command), reports)
        return area.raw[:size]

    def _command_word(self, command: int) -> int:
        return int.from_bytes(self.docmd(command, size=4), _ORDER)

    @property
    def session_kind(self) -> int:
        """2 for a device session, 3 for a commander (command 7)."""
        return self._command_word(Command.SESSION_KIND)

    @property
    def peer_address(self) -> str:
        """The peer's IPv4 address as dotted text (command 0x60003)."""
        return ".".join(str(b) for b in self.docmd(Command.PEER_ADDRESS, size=4))

    @property
    def peer_host_name(self) -> str:
        """The peer's host name from the reverse lookup, or ""."""
        area = self.docmd(Command.PEER_HOST_NAME, size=_HOST_NAME_AREA)
        return area.split(b"\0", 1)[0].decode("utf-8", "replace")

    def _socket_option(self, get: Command) -> bool:
        return self.docmd(get, size=1)[0] != 0

    def _set_socket_option(self, set_: Command, on: bool) -> None:
        self.docmd(set_, bytes([1 if on else 0]), size=1)

    keepalive = property(
        lambda self: self._socket_option(Command.GET_KEEPALIVE),
        lambda self, on: self._set_socket_option(Command.SET_KEEPALIVE, on),
        doc="TCP keep-alive on the data socket (commands 0x70001, 0x70000).",
    )
    nodelay = property(
        lambda self: self._socket_option(Command.GET_NODELAY),
        lambda self, on: self._set_socket_option(Command.SET_NODELAY, on),
        doc="TCP no-delay (Nagle's algorithm off) on the data socket (0x70003, 0x70002).",
    )

    def set_term_char(self, char: TermArg) -> None:
        """Commander: end messages at char (one byte) or, with None, at none."""
        byte = term_byte(char)
        value = TERM_CHAR_DISABLE if byte is None else TERM_CHAR_ENABLE | (byte << 16)
        words = ATTR_TERM_CHAR.to_bytes(4, _ORDER) + value.to_bytes(4, _ORDER)
        self.docmd(Command.SET_ATTRIBUTE, words, size=8)

    # ---- service requests

    def install_srq(self, callback: Optional[Callable[["Session"], None]]) -> None:
        """Has callback(session) called once per service request; None
        removes it.

        The callbacks of a session run one at a time on a thread of the
        binding ("ztsock-srq"), woken by the driver's listener thread. An
        exception in one is logged on the "ztsock" logger, and the next
        request still comes.
        """
        self._refuse_closed("install_srq")
        handle = c_void_p(self._handle)
        if callback is not None and not callable(callback):
            raise TypeError("an SRQ callback must be callable")
        with self._state.lock:
            dispatcher = self._state.dispatcher
            if callback is not None and dispatcher is None:
                dispatcher = self._state.dispatcher = SrqDispatcher(self)
        if callback is None:
            status, reports = self._module.call(self._module.fn_installSrq, handle, NO_SRQ_HANDLER, 0)
            if dispatcher is not None:
                with dispatcher.lock:
                    dispatcher.callback = None
        else:
            assert dispatcher is not None
            with dispatcher.lock:
                dispatcher.callback = callback
            status, reports = self._module.call(
                self._module.fn_installSrq, handle, SEM_POST_HANDLER, dispatcher.address
            )
            if status != Status.OK:
                with dispatcher.lock:
                    dispatcher.callback = None
        if status != Status.OK:
            raise ZtError(status, "install_srq", reports)

    # ---- the end

    def close(self) -> None:
        """Closes the session; a read blocked in another thread returns.

        Closing twice does nothing.
        """
        self._finalizer.detach()
        with live_lock:
            live_sessions.discard(self)
        result = self._state.close()
        if result is not None and result[0] != Status.OK:
            raise ZtError(result[0], "close", result[1])

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self._state.closed else "open"
        return "<ztsock.Session %s %s 0x%x>" % (self.kind, state, self._handle)


def _unloaded(area: _Area) -> int:
    """What a data call answers once the module is unloaded: BAD_SESSION
    without a call (count 0, and the reason in the thread's reports)."""
    area.words[0] = 0
    thread_reports().append(UNLOADED)
    return _BAD_SESSION


def _enter(module: Module, area: _Area, entry: Callable[..., int], *args: Any) -> int:
    """One call of a write or read entry, admitted as a call in progress; a
    module already unloaded answers as _unloaded says."""
    inflight = module.inflight
    inflight.append(None)
    try:
        if module.unloaded:
            return _unloaded(area)
        return entry(*args)
    finally:
        inflight.pop()


def _read_error(status: int, reports: List[str], address: int, count: int) -> ZtError:
    """The exception of a failed read, with the count bytes it delivered at
    address."""
    data = ctypes.string_at(address, count) if count else b""
    return ZtError(status, "read", take_reports(reports, True), count=count, data=data)


def _time_left(word: int, start: float) -> int:
    """The next slice of a call with timeout word that began at start:
    SLICE_MS, less near the deadline, 0 once it has passed."""
    if word == 0:
        return SLICE_MS
    left = word - (time.monotonic() - start) * 1000.0
    if left <= 0:
        return 0
    return min(SLICE_MS, max(1, math.ceil(left)))
