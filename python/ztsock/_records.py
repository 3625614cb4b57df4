"""The records and entry types of the module's C boundary, as ctypes sees them.

Laid out field by field as include/ztsock/ztsock.h declares them; the ctypes
layout rules give the same offsets as the C compiler on the same platform,
which the tests check against the header's pinned offsets.
"""

import ctypes
from typing import Any
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int32,
    c_size_t,
    c_uint8,
    c_uint32,
    c_void_p,
)

from .constants import ENTRY_SLOTS

# uintptr_t: the same width as a pointer on every platform Python runs on.
c_uintptr = c_size_t


class InterfaceInfo(Structure):
    _fields_ = [
        ("logical_unit", c_int32),
        ("synname", c_char * 32),
        ("cardname", c_char * 32),
        ("reserved68", c_uint32),
        ("intftype", c_uint32),
        ("location", c_uint32),
        ("busaddr", c_uint32),
        ("hwarg", c_char_p * 16),
        ("tail", c_uint8 * 48),
    ]


LogCallback = CFUNCTYPE(None, c_char_p)


class LogSink(Structure):
    _fields_ = [
        ("word1", c_uintptr),
        ("word2", c_uintptr),
        ("callback", LogCallback),
    ]


SrqHandler = CFUNCTYPE(None, c_uintptr)

OpenFn = CFUNCTYPE(
    c_int32,
    c_uintptr,  # hostArg1
    c_int32,  # primary
    c_int32,  # secondary
    c_uintptr,  # hostArg4
    c_char_p,  # hostText
    c_char_p,  # controlQuery
    POINTER(InterfaceInfo),
    POINTER(c_void_p),  # outSession
)
CloseFn = CFUNCTYPE(c_int32, c_void_p)
# The out-pointers of write and read are plain addresses here: the binding
# passes the addresses of words it keeps, which costs less than a byref per
# call.
WriteFn = CFUNCTYPE(
    c_int32, c_void_p, c_uintptr, c_uint32, c_void_p, c_int32, c_void_p  # countOut
)
ReadFn = CFUNCTYPE(
    c_int32,
    c_void_p,  # session
    c_uint32,  # flags
    c_uint32,  # timeout
    c_uint32,  # termByte
    c_void_p,  # buffer
    c_uint32,  # size
    c_void_p,  # countOut, a uint32_t
    c_void_p,  # reasonOut, a uint32_t
)
DocmdFn = CFUNCTYPE(
    c_int32, c_void_p, c_uintptr, c_uint32, c_uint32, c_int32, c_uintptr, c_void_p
)
InstallSrqFn = CFUNCTYPE(c_int32, c_void_p, SrqHandler, c_uintptr)
SetLogSinkFn = CFUNCTYPE(c_void_p, POINTER(LogSink))
StubFn = CFUNCTYPE(c_int32)

SLOT_NAMES = (
    "open",
    "close",
    "write",
    "read",
    "docmd",
    "unused5",
    "unused6",
    "stub7",
    "stub8",
    "installSrq",
    "stub10",
    "stub11",
    "setLogSink",
    "stub13",
)
assert len(SLOT_NAMES) == ENTRY_SLOTS


class DriverEntryTable(Structure):
    # The slots are kept as plain pointers and turned into typed functions
    # once, after ztsock_getentry has filled them.
    _fields_ = (
        [("hostArea", c_uint8 * 200)]
        + [(name, c_void_p) for name in SLOT_NAMES]
        + [("hostTrailer", c_uint8 * 64)]
    )


class DriverIdentity(Structure):
    _fields_ = [
        ("hostArea", c_uint8 * 36),
        ("driverName", c_char * 36),
        ("interfaceType", c_int32),
        ("hostTrailer", c_uint8 * 52),
    ]


GetEntryFn = CFUNCTYPE(c_int32, POINTER(DriverEntryTable), POINTER(DriverIdentity))

SLOT_TYPES = {
    "open": OpenFn,
    "close": CloseFn,
    "write": WriteFn,
    "read": ReadFn,
    "docmd": DocmdFn,
    "installSrq": InstallSrqFn,
    "setLogSink": SetLogSinkFn,
    "stub7": StubFn,
    "stub8": StubFn,
    "stub10": StubFn,
    "stub11": StubFn,
    "stub13": StubFn,
}


# The data entries once more, untyped: ctypes then converts no argument
# through a prototype's types (a third of a short write's cost); the caller
# passes what the C side takes as it is: c_void_p objects made once for the
# pointer-sized arguments, plain ints for the 32-bit ones (at most 2**31 - 1;
# a larger unsigned value as a c_uint32), a bytes object for its storage.
UntypedFn = CFUNCTYPE(c_int32)


def untyped_slot_function(table: DriverEntryTable, name: str) -> Any:
    """The function in a filled slot without argument types."""
    address = getattr(table, name)
    if not address:
        return None
    function = ctypes.cast(c_void_p(address), UntypedFn)
    function.argtypes = None  # type: ignore[assignment]  # None: no conversion
    return function


def slot_function(table: DriverEntryTable, name: str) -> Any:
    """The typed function in a filled slot, or None for a null slot."""
    address = getattr(table, name)
    if not address:
        return None
    return ctypes.cast(c_void_p(address), SLOT_TYPES[name])
