"""What the binding raises and what a read returns."""

from typing import Iterable, NamedTuple

from .constants import Reason, Status

__all__ = ["ZtError", "ModuleLoadError", "ReadResult"]


class ReadResult(NamedTuple):
    """What a read delivered (bytes) and why it ended (Reason)."""

    data: bytes
    reason: Reason


class ModuleLoadError(OSError):
    """The module could not be found or loaded, or is not this driver."""


class ZtError(Exception):
    """A driver entry answered a status other than 0.

    status is the number, name its name in the header ("ZT_TIMEOUT"),
    reports the texts the driver reported during the call, count the bytes
    moved before the failure and data the bytes a failed read delivered.
    """

    def __init__(
        self,
        status: int,
        operation: str,
        reports: Iterable[str] = (),
        count: int = 0,
        data: bytes = b"",
    ) -> None:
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
