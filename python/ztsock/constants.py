"""The numbers of the module's C boundary (include/ztsock/ztsock.h).

This file is the only place in the Python packages that spells them; a test
parses the header and checks that both say the same.
"""

import enum

__all__ = [
    "Status",
    "Reason",
    "Command",
    "READ_FLAG_TERM_BYTE",
    "ATTR_TERM_CHAR",
    "TERM_CHAR_ENABLE",
    "TERM_CHAR_DISABLE",
    "PRIMARY_COMMANDER",
    "PRIMARY_INTERFACE",
    "INTERFACE_TYPE",
    "DRIVER_NAME",
    "ENTRY_SLOTS",
    "ENTRY_FIRST_SLOT_OFFSET",
    "SESSION_KIND_DEVICE",
    "SESSION_KIND_COMMANDER",
]


class Status(enum.IntEnum):
    """What every entry returns (the header's ZtStatus, without ZT_)."""

    OK = 0
    BAD_ADDRESS = 3
    BAD_SESSION = 4
    BAD_PARAMETER = 5
    NO_CONNECTION = 6
    NOT_SUPPORTED = 8
    NO_RESOURCES = 9
    TIMEOUT = 15
    OVERFLOW = 16
    IO_ERROR = 17
    NOT_IMPLEMENTED = 22
    IN_PROGRESS = 28

    @property
    def c_name(self) -> str:
        """The name as the header spells it, e.g. "ZT_TIMEOUT"."""
        return "ZT_" + self.name

    @property
    def meaning(self) -> str:
        return _STATUS_MEANINGS[self]


_STATUS_MEANINGS = {
    Status.OK: "success",
    Status.BAD_ADDRESS: "network unreachable, host not found, no interface",
    Status.BAD_SESSION: "no tree yet, or a handle that is not a live session",
    Status.BAD_PARAMETER: "an argument out of range",
    Status.NO_CONNECTION: "refused, reset, aborted, not connected",
    Status.NOT_SUPPORTED: "command or operation not supported here",
    Status.NO_RESOURCES: "out of memory, events or threads",
    Status.TIMEOUT: "the call's deadline passed",
    Status.OVERFLOW: "a write too long to send",
    Status.IO_ERROR: "any other socket error",
    Status.NOT_IMPLEMENTED: "device commands 0, 1 and 3",
    Status.IN_PROGRESS: "a blocking socket operation was in progress",
}


class Reason(enum.IntFlag):
    """Why a read ended (the header's ZtReadReason, without ZT_REASON_)."""

    SIZE = 0x1
    TERM_BYTE = 0x2
    TERM_CHAR = 0x4


class Command(enum.IntEnum):
    """Driver command codes for docmd (the header's ZtCommand, without ZT_CMD_)."""

    DEVICE_0 = 0
    DEVICE_1 = 1
    DEVICE_3 = 3
    INTERFACE_TYPE = 6
    SESSION_KIND = 7
    ADDRESSES = 8
    LOGICAL_UNIT = 9
    DEVICE_10 = 10
    DEVICE_11 = 11
    NOOP = 12
    ZERO = 13
    RESOURCE_14 = 14
    IDENTIFICATION = 15
    SET_ATTRIBUTE = 0x40000
    PEER_ADDRESS = 0x60003
    PEER_HOST_NAME = 0x60004
    SET_KEEPALIVE = 0x70000
    GET_KEEPALIVE = 0x70001
    SET_NODELAY = 0x70002
    GET_NODELAY = 0x70003


# Read flag: end the read after a byte equal to the termination byte.
READ_FLAG_TERM_BYTE = 0x80
# Command SET_ATTRIBUTE: the attribute that holds the termination character,
# the value bit that enables it (character in bits 16..23), the value that
# disables it.
ATTR_TERM_CHAR = 10
TERM_CHAR_ENABLE = 0x100
TERM_CHAR_DISABLE = 0x200
# Primary addresses with a meaning of their own.
PRIMARY_COMMANDER = -2
PRIMARY_INTERFACE = -1
# What the identity record and command 6 report.
INTERFACE_TYPE = 11
DRIVER_NAME = "ztsocket32"
# The entry table's slots.
ENTRY_SLOTS = 14
ENTRY_FIRST_SLOT_OFFSET = 200
# Answers of command SESSION_KIND.
SESSION_KIND_DEVICE = 2
SESSION_KIND_COMMANDER = 3
