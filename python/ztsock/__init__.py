"""Python binding of the ztsock32 socket interface driver (pure ctypes).

    import ztsock
    with ztsock.Driver() as driver:                  # ZTSOCK_MODULE or installed
        with driver.open_device("127.0.0.1", 5025) as session:
            session.write(b"*IDN?\\n")
            print(session.read(256, term=b"\\n").data)

Every entry status other than 0 raises ZtError (status number, its name in
the header, and what the driver reported). The driver's reports also go to
the "ztsock.driver" logger.
"""

from .constants import (
    ATTR_TERM_CHAR,
    DRIVER_NAME,
    INTERFACE_TYPE,
    PRIMARY_COMMANDER,
    PRIMARY_INTERFACE,
    READ_FLAG_TERM_BYTE,
    TERM_CHAR_DISABLE,
    TERM_CHAR_ENABLE,
    Command,
    Reason,
    Status,
)
from .driver import Driver
from .errors import ModuleLoadError, ReadResult, ZtError
from .module import MODULE_FILE_NAME, locate_module
from .session import DEFAULT_TIMEOUT_MS, Session

__version__ = "0.1.0"

__all__ = [
    "Driver",
    "Session",
    "ReadResult",
    "ZtError",
    "ModuleLoadError",
    "locate_module",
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
    "DEFAULT_TIMEOUT_MS",
    "MODULE_FILE_NAME",
]
