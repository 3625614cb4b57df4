"""Service requests: how the driver's listener thread reaches a Python
callback without running Python itself.

The handler the driver calls is libc's sem_post, on a semaphore of the
session, and a thread of the binding waits on it and runs the callback. The
listener thread, at time-critical priority, so never waits for the GIL, and
it never enters an interpreter that is ending (CPython ends a foreign thread
that asks for the GIL then, which would leave the driver waiting for that
thread at unload).

ZtSrqHandler is void (*)(uintptr_t) and sem_post is int (*)(sem_t *): one
pointer-sized argument and a result the driver ignores, the same call on
every C calling convention the module is built for.
"""

import ctypes
import errno
import logging
import threading
import weakref
from ctypes import c_void_p
from typing import Any, Callable, List, Optional

from . import _records
from .module import dispatchers

__all__ = ["SrqDispatcher", "SEM_POST_HANDLER", "NO_SRQ_HANDLER"]

logger = logging.getLogger("ztsock")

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
SEM_POST_HANDLER = _records.SrqHandler(ctypes.cast(_sem_post, c_void_p).value or 0)
# A null handler pointer: removes the session's handler.
NO_SRQ_HANDLER = _records.SrqHandler()  # type: ignore[call-overload]
# Room for a sem_t (32 bytes with glibc) with margin.
_SEM_SIZE = 64
# The driver may post a semaphore once more after its handler was removed,
# so semaphores are never freed: 64 bytes per session that had a callback.
_kept_semaphores: List[Any] = []


class SrqDispatcher:
    """One session's semaphore and the thread that runs its SRQ callback."""

    def __init__(self, session: Any) -> None:
        self.semaphore = ctypes.create_string_buffer(_SEM_SIZE)
        self.address = ctypes.addressof(self.semaphore)
        if _sem_init(self.address, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "sem_init failed")
        _kept_semaphores.append(self.semaphore)
        self.session = weakref.ref(session)
        self.name = repr(session)
        self.callback: Optional[Callable[[Any], None]] = None
        self.stopping = False
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, name="ztsock-srq", daemon=True)
        self.thread.start()
        dispatchers.add(self)

    def _run(self) -> None:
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

    def stop(self) -> None:
        """Ends the thread after any callback that runs now."""
        with self.lock:
            if self.stopping:
                return
            self.stopping = True
        _sem_post(self.address)
