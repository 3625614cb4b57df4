"""ZtsockVisaLibrary: the PyVISA backend '@ztsock', socket resources through
the ztsock32 driver module.

Resources: TCPIP<board>::<host>::<port>::SOCKET only. list_resources
answers the resources that are open, those given a configuration with
configure_resource, and the instruments that network discovery finds
(ztsock.discovery, where it is installed), filtered by the query.

Service requests: an instrument's control connection is made when the
resource opens, so the control query is configured before the open:

    rm.visalib.configure_resource("TCPIP0::host::5025::SOCKET",
                                  control_query="*CTRL?\\n")

forget_resource drops a configuration again. A resource opened that way
delivers SRQs to the queue (enable_event with
EventMechanism.queue, then wait_on_event) and to handlers (install_handler,
then enable_event with EventMechanism.handler). Handlers run on the
binding's SRQ thread of the resource, one at a time.

Opens: PyVISA's default open_timeout (immediate) bounds the connect by
ZTSOCK_CONNECT_TIMEOUT_MS where the process sets it, else by the
resource's default timeout (DEFAULT_OPEN_TIMEOUT_MS); an explicit
open_timeout is the bound, VI_TMO_INFINITE leaves the system's own limit.
Ctrl-C during an open or a blocking read or write raises KeyboardInterrupt
within a fraction of a second (see ztsock.session).

Everything else PyVISA may ask answers PyVISA's own "not supported" status:
error_nonsupported_operation for the operations of UNSUPPORTED_OPERATIONS,
error_nonsupported_attribute (or _state) for attributes outside ATTRIBUTES,
error_invalid_event for other event types.
"""

import collections
import importlib
import itertools
import logging
import os
import threading
import warnings
from typing import Any, Callable, Dict, List, Optional, Set, Tuple, Union

from pyvisa import constants, errors, highlevel, rname
from pyvisa.constants import EventMechanism, EventType, ResourceAttribute, StatusCode
from pyvisa.typing import VISAEventContext, VISARMSession, VISASession
from pyvisa.util import LibraryPath

import ztsock
from ztsock import Status, ZtError
from ztsock.driver import CONNECT_TIMEOUT_VARIABLE
from ztsock.session import read_flags, timeout_word


def _discovery() -> Any:
    """The binding's network discovery module, or None where it is not
    installed; imported at the first listing, not with the backend."""
    global _discovery_module
    if _discovery_module is False:
        try:
            _discovery_module = importlib.import_module("ztsock.discovery")
        except ImportError:
            _discovery_module = None
    return _discovery_module


_discovery_module: Any = False  # not looked for yet

__all__ = ["ZtsockVisaLibrary", "ZtsockVisaIOError", "ATTRIBUTES", "UNSUPPORTED_OPERATIONS"]

logger = logging.getLogger("pyvisa_ztsock")

_EVENT_TYPE_ATTRIBUTE = constants.EventAttribute.event_type
# VISA's default length of an event queue.
_MAX_QUEUE_LENGTH = 50
# One receive's worth: what clear discards per read.
_CLEAR_CHUNK = 4096
# VISA's default of VI_ATTR_TMO_VALUE, and the connect bound of an open that
# names none (and finds none in the environment).
DEFAULT_TIMEOUT_MS = 2000
DEFAULT_OPEN_TIMEOUT_MS = DEFAULT_TIMEOUT_MS
# How long list_resources listens for instruments on the network: short, as
# a listing is expected to answer at once.
DEFAULT_DISCOVERY_TIMEOUT_S = 0.5
# The name of a socket resource, to ask whether a query can match one.
_SOCKET_PROBE = ("TCPIP0::0.0.0.0::0::SOCKET",)

# Any of PyVISA's session numbers: a resource's, a resource manager's, an
# event context's.
AnySession = Union[VISASession, VISARMSession, VISAEventContext]

# What a driver status means to a VISA caller, by the operation it ended.
_VISA_STATUS: Dict[int, StatusCode] = {
    Status.BAD_ADDRESS: StatusCode.error_resource_not_found,
    Status.BAD_SESSION: StatusCode.error_invalid_object,
    Status.BAD_PARAMETER: StatusCode.error_invalid_parameter,
    Status.NO_CONNECTION: StatusCode.error_connection_lost,
    Status.NOT_SUPPORTED: StatusCode.error_nonsupported_operation,
    Status.NO_RESOURCES: StatusCode.error_allocation,
    Status.TIMEOUT: StatusCode.error_timeout,
    Status.OVERFLOW: StatusCode.error_io,
    Status.IO_ERROR: StatusCode.error_io,
    Status.NOT_IMPLEMENTED: StatusCode.error_nonsupported_operation,
    Status.IN_PROGRESS: StatusCode.error_resource_busy,
}

_SUCCESS = StatusCode.success
# The completion code of a read by its reason bits (size 0x1, termination
# byte 0x2, a commander's termination character 0x4).
_READ_STATUS = tuple(
    StatusCode.success_termination_character_read
    if bits & 0x6
    else StatusCode.success_max_count_read
    if bits & 0x1
    else StatusCode.success
    for bits in range(8)
)


class ZtsockVisaIOError(errors.VisaIOError):
    """A VisaIOError that a driver status caused; driver_error is the ZtError.

    Its text names the VISA code and then the driver's status and reports.
    """

    def __init__(self, error_code: int, driver_error: ZtError) -> None:
        super().__init__(error_code)
        self.driver_error = driver_error
        self.args = ("%s; from the driver: %s" % (self.args[0], driver_error),)

    def __reduce__(self) -> Any:
        return (errors.VisaIOError, (self.error_code,))


def visa_timeout_to_ms(value: Optional[float]) -> Optional[int]:
    """A VISA timeout in ms as the binding takes it (None: no limit)."""
    if value is None or value == constants.VI_TMO_INFINITE:
        return None
    # The driver has no "do not wait at all"; its shortest deadline is
    # 1 ms (plus its own 15 ms of slack).
    return max(int(value), 1)


class _Resource:
    """What the backend keeps for one open socket resource.

    The read's flags, termination byte and the timeout word are those of
    the binding's read entry, made when an attribute changes, not per call.
    """

    def __init__(self, name: str, parsed: Any, zt_session: ztsock.Session, control_query: Any) -> None:
        self.name = name
        self.parsed = parsed
        self.zt = zt_session
        # The data calls, bound once: a short write pays for every look-up.
        self.read_prepared = zt_session.read_prepared
        self.write_prepared = zt_session.write_prepared
        self.control_query = control_query
        self.session = VISASession(0)
        self.timeout = DEFAULT_TIMEOUT_MS  # VI_ATTR_TMO_VALUE
        self.termchar = 0x0A
        self.termchar_enabled = False
        self.user_data = 0
        self.word = 0
        self.flags = 0
        self.term = 0
        self.prepare()
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.queue: "collections.deque[Any]" = collections.deque()
        self.queue_enabled = False
        self.handlers_enabled = False
        self.handlers: List[Tuple[Any, Any]] = []  # (handler, user_handle)

    def prepare(self) -> None:
        self.word = timeout_word(visa_timeout_to_ms(self.timeout))
        self.flags, self.term = read_flags(self.termchar if self.termchar_enabled else None)


def _visa_bool(value: Any) -> constants.VisaBoolean:
    return constants.VisaBoolean.true if value else constants.VisaBoolean.false


# ------------------------------------------------------------ attributes
#
# One table for get and set: attribute -> (get(resource), set(resource,
# value) or None for read-only). A setter answers a refusal's status code,
# or None when it took the value.

Getter = Callable[[_Resource], Any]
Setter = Optional[Callable[[_Resource, Any], Optional[StatusCode]]]


def _set_timeout(resource: _Resource, value: Any) -> Optional[StatusCode]:
    value = int(value)
    if not 0 <= value <= constants.VI_TMO_INFINITE:
        return StatusCode.error_nonsupported_attribute_state
    resource.timeout = value
    resource.prepare()
    return None


def _set_termchar(resource: _Resource, value: Any) -> Optional[StatusCode]:
    value = int(value)
    if not 0 <= value <= 255:
        return StatusCode.error_nonsupported_attribute_state
    resource.termchar = value
    resource.prepare()
    return None


def _set_termchar_enabled(resource: _Resource, value: Any) -> Optional[StatusCode]:
    resource.termchar_enabled = bool(value)
    resource.prepare()
    return None


def _only(allowed: Any) -> Setter:
    """A setter that takes the one value the resource has."""

    def setter(resource: _Resource, value: Any) -> Optional[StatusCode]:
        return None if value == allowed else StatusCode.error_nonsupported_attribute_state

    return setter


def _set_keepalive(resource: _Resource, value: Any) -> Optional[StatusCode]:
    resource.zt.keepalive = bool(value)
    return None


def _set_nodelay(resource: _Resource, value: Any) -> Optional[StatusCode]:
    resource.zt.nodelay = bool(value)
    return None


def _set_user_data(resource: _Resource, value: Any) -> Optional[StatusCode]:
    resource.user_data = int(value)
    return None


_TRUE = constants.VisaBoolean.true
_FALSE = constants.VisaBoolean.false

ATTRIBUTES: Dict[int, Tuple[Getter, Setter]] = {
    ResourceAttribute.timeout_value: (lambda r: r.timeout, _set_timeout),
    ResourceAttribute.termchar: (lambda r: r.termchar, _set_termchar),
    ResourceAttribute.termchar_enabled: (lambda r: _visa_bool(r.termchar_enabled), _set_termchar_enabled),
    # A raw socket has no END: a read ends at the count or the termination
    # character, never because a message ended.
    ResourceAttribute.suppress_end_enabled: (lambda r: _TRUE, _only(True)),
    # Nor does a write send one: what a write sends is the caller's bytes.
    ResourceAttribute.send_end_enabled: (lambda r: _TRUE, _only(True)),
    ResourceAttribute.io_prot: (lambda r: constants.IOProtocol.normal, _only(constants.IOProtocol.normal)),
    ResourceAttribute.tcpip_keepalive: (lambda r: _visa_bool(r.zt.keepalive), _set_keepalive),
    ResourceAttribute.tcpip_nodelay: (lambda r: _visa_bool(r.zt.nodelay), _set_nodelay),
    ResourceAttribute.tcpip_address: (lambda r: r.zt.peer_address, None),
    ResourceAttribute.tcpip_hostname: (lambda r: r.zt.peer_host_name, None),
    ResourceAttribute.tcpip_port: (lambda r: int(r.parsed.port), None),
    ResourceAttribute.interface_number: (lambda r: int(r.parsed.board or 0), None),
    ResourceAttribute.interface_type: (lambda r: constants.InterfaceType.tcpip, None),
    ResourceAttribute.resource_name: (lambda r: r.name, None),
    ResourceAttribute.resource_class: (lambda r: "SOCKET", None),
    ResourceAttribute.resource_lock_state: (lambda r: constants.AccessModes.no_lock, None),
    ResourceAttribute.resource_manufacturer_name: (lambda r: "ztsock32 developers", None),
    ResourceAttribute.user_data: (lambda r: r.user_data, _set_user_data),
    # Fixed: the queue is VISA's default length.
    ResourceAttribute.max_queue_length: (lambda r: _MAX_QUEUE_LENGTH, None),
}

# The operations of PyVISA's library interface that raw sockets do not
# offer: each answers VI_ERROR_NSUP_OPER.
UNSUPPORTED_OPERATIONS = (
    "assert_interrupt_signal",
    "assert_trigger",
    "assert_utility_signal",
    "flush",
    "get_buffer_from_id",
    "gpib_command",
    "gpib_control_atn",
    "gpib_control_ren",
    "gpib_pass_control",
    "gpib_send_ifc",
    "in_8",
    "in_16",
    "in_32",
    "in_64",
    "lock",
    "map_address",
    "map_trigger",
    "memory_allocation",
    "memory_free",
    "move",
    "move_asynchronously",
    "move_in_8",
    "move_in_16",
    "move_in_32",
    "move_in_64",
    "move_out_8",
    "move_out_16",
    "move_out_32",
    "move_out_64",
    "out_8",
    "out_16",
    "out_32",
    "out_64",
    "peek_8",
    "peek_16",
    "peek_32",
    "peek_64",
    "poke_8",
    "poke_16",
    "poke_32",
    "poke_64",
    "read_asynchronously",
    "read_to_file",
    "set_buffer",
    "status_description",
    "terminate",
    "unlock",
    "unmap_address",
    "unmap_trigger",
    "usb_control_in",
    "usb_control_out",
    "vxi_command_query",
    "write_asynchronously",
    "write_from_file",
)


class ZtsockVisaLibrary(highlevel.VisaLibraryBase):
    """PyVISA's library object for '@ztsock'.

    The library path names the driver module: ResourceManager('@ztsock')
    finds it (ZTSOCK_MODULE, then the installed location);
    ResourceManager('/path/to/ztsock32.so@ztsock') names it.
    """

    #: How long list_resources listens for instruments on the network
    #: (seconds; None or 0: it does not).
    discovery_timeout_s: Optional[float] = DEFAULT_DISCOVERY_TIMEOUT_S

    @staticmethod
    def get_library_paths() -> Tuple[LibraryPath, ...]:
        try:
            return (LibraryPath(ztsock.locate_module(), "ztsock module"),)
        except ztsock.ModuleLoadError as error:
            logger.debug("%s", error)
            return ()

    @staticmethod
    def get_debug_info() -> Dict[str, Any]:
        info: Dict[str, Any] = collections.OrderedDict()
        info["Version"] = ztsock.__version__
        try:
            info["Module"] = ztsock.locate_module()
        except ztsock.ModuleLoadError as error:
            info["Module"] = str(error)
        info["Resources"] = "TCPIP::host::port::SOCKET"
        info["Discovery"] = "yes" if _discovery() is not None else "not installed"
        return info

    def _init(self) -> None:
        self.driver = ztsock.Driver(str(self.library_path))
        self._ids = itertools.count(1)
        self._managers: Set[AnySession] = set()  # resource manager sessions
        self._resources: Dict[AnySession, _Resource] = {}
        # event context -> (session, event type)
        self._contexts: Dict[AnySession, Tuple[VISASession, Any]] = {}
        self._configured: Dict[str, Dict[str, Any]] = {}  # normalised resource name -> options
        self._table_lock = threading.Lock()

    # ------------------------------------------------------------ helpers

    def _new_id(self) -> int:
        with self._table_lock:
            return next(self._ids)

    def _fail(self, session: Optional[AnySession], error: ZtError, code: Optional[StatusCode] = None) -> Any:
        """Records the status of a driver failure and raises it."""
        if code is None:
            code = _VISA_STATUS.get(error.status, StatusCode.error_system_error)
        self._last_status = code
        if session is not None:
            self._last_status_in_session[session] = code
        raise ZtsockVisaIOError(code, error) from error

    def _status(self, session: Optional[AnySession], code: StatusCode) -> StatusCode:
        return self.handle_return_value(session, code)

    def _done(self, session: VISASession, code: StatusCode) -> StatusCode:
        """handle_return_value for a success code of a live session: the
        same records and warnings, without its conversions."""
        self._last_status = code
        self._last_status_in_session[session] = code
        if code in self.issue_warning_on and code not in self._ignore_warning_in_session[session]:
            warnings.warn(errors.VisaIOWarning(code), stacklevel=3)
        return code

    # ---------------------------------------------------- configuration

    def configure_resource(self, resource_name: str, control_query: Union[None, str, bytes] = None) -> None:
        """Options for the next opens of a socket resource.

        control_query (text or bytes, sent as given) makes the open connect
        the instrument's control connection, for service requests. The
        resource is listed by list_resources from now on.
        """
        parsed = rname.parse_resource_name(resource_name)
        if not isinstance(parsed, rname.TCPIPSocket):
            raise ValueError("only TCPIP::host::port::SOCKET resources: %r" % resource_name)
        with self._table_lock:
            self._configured[str(parsed)] = {"control_query": control_query}

    def forget_resource(self, resource_name: str) -> None:
        """Drops the configuration of a resource (open sessions keep theirs)."""
        parsed = rname.parse_resource_name(resource_name)
        with self._table_lock:
            self._configured.pop(str(parsed), None)

    # ------------------------------------------------ the resource manager

    def open_default_resource_manager(self) -> Tuple[VISARMSession, StatusCode]:
        session = VISARMSession(self._new_id())
        with self._table_lock:
            self._managers.add(session)
        return session, self._status(None, StatusCode.success)

    def list_resources(self, session: VISARMSession, query: str = "?*::INSTR") -> Tuple[str, ...]:
        """Resources configured, open, or found on the network."""
        with self._table_lock:
            names = set(self._configured)
            names.update(r.name for r in self._resources.values())
        timeout = self.discovery_timeout_s
        discovery = _discovery() if timeout and rname.filter(_SOCKET_PROBE, query) else None
        if discovery is not None:
            try:
                names.update(discovery.discover(timeout))
            except Exception:
                logger.exception("network discovery failed; listing what is known")
        return tuple(rname.filter(sorted(names), query))

    def open(
        self,
        session: VISARMSession,
        resource_name: str,
        access_mode: constants.AccessModes = constants.AccessModes.no_lock,
        open_timeout: Optional[int] = constants.VI_TMO_IMMEDIATE,
    ) -> Tuple[VISASession, StatusCode]:
        try:
            parsed = rname.parse_resource_name(resource_name)
        except rname.InvalidResourceName:
            return VISASession(0), self._status(None, StatusCode.error_invalid_resource_name)
        if not isinstance(parsed, rname.TCPIPSocket):
            return VISASession(0), self._status(None, StatusCode.error_nonsupported_operation)
        if access_mode not in (constants.AccessModes.no_lock, 0):
            return VISASession(0), self._status(None, StatusCode.error_nonsupported_operation)
        name = str(parsed)
        with self._table_lock:
            options = dict(self._configured.get(name, {}))
        control_query = options.get("control_query")
        try:
            zt_session = self.driver.open_device(
                parsed.host_address,
                int(parsed.port),
                control_query,
                board=int(parsed.board or 0),
                timeout_ms=DEFAULT_TIMEOUT_MS,
                connect_timeout_ms=_connect_bound(open_timeout),
            )
        except ZtError as error:
            code = StatusCode.error_resource_not_found
            if error.status not in (Status.BAD_ADDRESS, Status.NO_CONNECTION):
                code = _VISA_STATUS.get(error.status, StatusCode.error_system_error)
            self._fail(None, error, code)
        try:
            # VISA's default for VI_ATTR_TCPIP_NODELAY: a command is sent at
            # once, not held back until the previous one is acknowledged.
            zt_session.nodelay = True
            resource = _Resource(name, parsed, zt_session, control_query)
            if control_query is not None:
                zt_session.install_srq(self._make_srq_callback(resource))
        except ZtError as error:
            zt_session.close()
            self._fail(None, error)
        new_session = VISASession(self._new_id())
        resource.session = new_session
        with self._table_lock:
            self._resources[new_session] = resource
        return new_session, self._status(new_session, StatusCode.success)

    def close(self, session: AnySession) -> StatusCode:
        with self._table_lock:
            if session in self._contexts:
                del self._contexts[session]
                return self._status(None, StatusCode.success)
            if session in self._managers:
                self._managers.discard(session)
                return self._status(session, StatusCode.success)
            target = self._resources.pop(session, None)
        if target is None:
            return self._status(None, StatusCode.error_invalid_object)
        with target.lock:
            target.queue.clear()
            target.handlers.clear()
            target.arrived.notify_all()
        try:
            target.zt.close()
        except ZtError as error:
            self._fail(session, error, StatusCode.error_closing_failed)
        return self._status(session, StatusCode.success)

    # ----------------------------------------------------------- data

    def read(self, session: VISASession, count: int) -> Tuple[bytes, StatusCode]:
        resource = self._resources.get(session)
        if resource is None:
            return b"", self._status(session, StatusCode.error_invalid_object)
        try:
            data, bits = resource.read_prepared(count, resource.flags, resource.term, resource.word)
        except ZtError as error:
            self._fail(session, error)
        return data, self._done(session, _READ_STATUS[bits & 7])

    def read_into(
        self,
        session: VISASession,
        buffer: Any,
        count: Optional[int] = None,
    ) -> Tuple[int, StatusCode]:
        """Reads straight into a writable buffer (bytearray, memoryview, a
        NumPy array); returns (bytes delivered, status) as read does.

        Not part of PyVISA's library interface: bulk data skips the copies
        that read and PyVISA's read_bytes make. Use as
        inst.visalib.read_into(inst.session, buffer).
        """
        resource = self._resources.get(session)
        if resource is None:
            return 0, self._status(session, StatusCode.error_invalid_object)
        term = resource.term if resource.flags else None
        try:
            got, reason = resource.zt.read_into(buffer, count, term, visa_timeout_to_ms(resource.timeout))
        except ZtError as error:
            self._fail(session, error)
        return got, self._done(session, _READ_STATUS[int(reason) & 7])

    def write(self, session: VISASession, data: bytes) -> Tuple[int, StatusCode]:
        resource = self._resources.get(session)
        if resource is None:
            return 0, self._status(session, StatusCode.error_invalid_object)
        try:
            count = resource.write_prepared(data, resource.word)
        except ZtError as error:
            self._fail(session, error)
        return count, self._done(session, _SUCCESS)

    def buffer_read(self, session: VISASession, count: int) -> Tuple[bytes, StatusCode]:
        return self.read(session, count)

    def buffer_write(self, session: VISASession, data: bytes) -> Tuple[int, StatusCode]:
        return self.write(session, data)

    def clear(self, session: VISASession) -> StatusCode:
        """Discards what the instrument has sent and nobody read yet.

        A raw socket has no device clear towards the instrument; as VISA's
        socket resources do, this empties the input until the line has been
        quiet for one short read, within the resource's timeout.
        """
        resource = self._resources.get(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        chunk = bytearray(_CLEAR_CHUNK)
        while True:
            try:
                resource.zt.read_into(chunk, _CLEAR_CHUNK, None, 1)
            except ZtError as error:
                if error.status != Status.TIMEOUT:
                    self._fail(session, error)
                if error.count == 0:
                    break
        return self._status(session, StatusCode.success)

    # ------------------------------------------------------ attributes

    def get_attribute(self, session: AnySession, attribute: int) -> Tuple[Any, StatusCode]:
        with self._table_lock:
            context = self._contexts.get(session)
        if context is not None:
            if attribute == _EVENT_TYPE_ATTRIBUTE:
                return context[1], self._status(None, StatusCode.success)
            return None, self._status(None, StatusCode.error_nonsupported_attribute)
        if session in self._managers:
            # The resource manager session has no attribute of its own here.
            return None, self._status(session, StatusCode.error_nonsupported_attribute)
        resource = self._resources.get(session)
        if resource is None:
            return None, self._status(session, StatusCode.error_invalid_object)
        entry = ATTRIBUTES.get(attribute)
        if entry is None:
            return None, self._status(session, StatusCode.error_nonsupported_attribute)
        try:
            value = entry[0](resource)
        except ZtError as error:
            self._fail(session, error)
        return value, self._status(session, StatusCode.success)

    def set_attribute(self, session: VISASession, attribute: int, attribute_state: Any) -> StatusCode:
        resource = self._resources.get(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        entry = ATTRIBUTES.get(attribute)
        if entry is None:
            return self._status(session, StatusCode.error_nonsupported_attribute)
        setter = entry[1]
        if setter is None:
            return self._status(session, StatusCode.error_attribute_read_only)
        try:
            refusal = setter(resource, attribute_state)
        except ZtError as error:
            self._fail(session, error)
        return self._status(session, StatusCode.success if refusal is None else refusal)

    # ---------------------------------------------------------- events

    def _make_srq_callback(self, resource: _Resource) -> Callable[[Any], None]:
        def on_srq(_zt_session: Any) -> None:
            self._deliver(resource, EventType.service_request)

        return on_srq

    def _new_context(self, session: VISASession, event_type: Any) -> VISAEventContext:
        context = VISAEventContext(self._new_id())
        with self._table_lock:
            self._contexts[context] = (session, event_type)
        return context

    def _deliver(self, resource: _Resource, event_type: Any) -> None:
        """One event, on the binding's SRQ thread of the resource."""
        with resource.lock:
            queue_it = resource.queue_enabled
            handlers = list(resource.handlers) if resource.handlers_enabled else []
            if queue_it:
                if len(resource.queue) < _MAX_QUEUE_LENGTH:
                    resource.queue.append(event_type)
                    resource.arrived.notify_all()
                else:
                    logger.warning("%s: event queue full, service request dropped", resource.name)
        for handler, user_handle in handlers:
            context = self._new_context(resource.session, event_type)
            try:
                handler(resource.session, event_type, context, user_handle)
            except Exception:
                logger.exception("%s: service request handler %r raised", resource.name, handler)
            finally:
                with self._table_lock:
                    self._contexts.pop(context, None)

    @staticmethod
    def _check_event(event_type: Any, allow_all: bool = False) -> Optional[StatusCode]:
        if event_type == EventType.service_request:
            return None
        if allow_all and event_type == EventType.all_enabled:
            return None
        return StatusCode.error_invalid_event

    def install_handler(
        self,
        session: VISASession,
        event_type: Any,
        handler: Any,
        user_handle: Any,
    ) -> Tuple[Any, Any, Any, StatusCode]:
        resource = self._resources.get(session)
        if resource is None:
            return handler, user_handle, handler, self._status(session, StatusCode.error_invalid_object)
        refusal = self._check_event(event_type) or self._srq_refusal(resource)
        if refusal is not None:
            return handler, user_handle, handler, self._status(session, refusal)
        with resource.lock:
            resource.handlers.append((handler, user_handle))
        return handler, user_handle, handler, self._status(session, StatusCode.success)

    def uninstall_handler(
        self,
        session: VISASession,
        event_type: Any,
        handler: Any,
        user_handle: Any = None,
    ) -> StatusCode:
        resource = self._resources.get(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        with resource.lock:
            for index, (known, known_handle) in enumerate(resource.handlers):
                if known == handler and known_handle is user_handle:
                    del resource.handlers[index]
                    break
            else:
                return self._status(session, StatusCode.error_invalid_handler_reference)
        return self._status(session, StatusCode.success)

    @staticmethod
    def _srq_refusal(resource: _Resource) -> Optional[StatusCode]:
        # Without a control query no service request can ever come; saying
        # so beats a wait that never ends.
        if resource.control_query is None:
            return StatusCode.error_invalid_event
        return None

    def enable_event(
        self,
        session: VISASession,
        event_type: Any,
        mechanism: Any,
        context: Any = None,
    ) -> StatusCode:
        resource = self._resources.get(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        refusal = self._check_event(event_type) or self._srq_refusal(resource)
        if refusal is not None:
            return self._status(session, refusal)
        mechanism = int(mechanism)
        if mechanism not in (EventMechanism.queue, EventMechanism.handler):
            return self._status(session, StatusCode.error_invalid_mechanism)
        with resource.lock:
            if mechanism == EventMechanism.queue:
                already = resource.queue_enabled
                resource.queue_enabled = True
            else:
                already = resource.handlers_enabled
                resource.handlers_enabled = True
        code = StatusCode.success_event_already_enabled if already else StatusCode.success
        return self._status(session, code)

    def disable_event(self, session: VISASession, event_type: Any, mechanism: Any) -> StatusCode:
        resource = self._resources.get(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        refusal = self._check_event(event_type, allow_all=True)
        if refusal is not None:
            return self._status(session, refusal)
        mechanism = int(mechanism)
        with resource.lock:
            was = False
            if mechanism & EventMechanism.queue:
                was = was or resource.queue_enabled
                resource.queue_enabled = False
            if mechanism & EventMechanism.handler:
                was = was or resource.handlers_enabled
                resource.handlers_enabled = False
        code = StatusCode.success if was else StatusCode.success_event_already_disabled
        return self._status(session, code)

    def discard_events(self, session: VISASession, event_type: Any, mechanism: Any) -> StatusCode:
        resource = self._resources.get(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        refusal = self._check_event(event_type, allow_all=True)
        if refusal is not None:
            return self._status(session, refusal)
        if int(mechanism) & EventMechanism.queue:
            with resource.lock:
                resource.queue.clear()
        return self._status(session, StatusCode.success)

    def wait_on_event(  # type: ignore[override]  # no context after a failure
        self,
        session: VISASession,
        in_event_type: Any,
        timeout: Optional[int],
    ) -> Tuple[Any, Optional[VISAEventContext], StatusCode]:
        resource = self._resources.get(session)
        if resource is None:
            return in_event_type, None, self._status(session, StatusCode.error_invalid_object)
        refusal = self._check_event(in_event_type, allow_all=True)
        if refusal is not None:
            return in_event_type, None, self._status(session, refusal)
        limit = None
        if timeout is not None and timeout != constants.VI_TMO_INFINITE:
            limit = max(int(timeout), 0) / 1000.0
        with resource.lock:
            if not resource.queue_enabled:
                return in_event_type, None, self._status(session, StatusCode.error_not_enabled)
            queue = resource.queue
            if not resource.arrived.wait_for(
                lambda: queue or session not in self._resources, limit
            ):
                return in_event_type, None, self._status(session, StatusCode.error_timeout)
            if not resource.queue:  # closed while waiting
                return in_event_type, None, self._status(session, StatusCode.error_invalid_object)
            event_type = resource.queue.popleft()
        context = self._new_context(session, event_type)
        return event_type, context, self._status(session, StatusCode.success)

    # ------------------------------------------- what raw sockets cannot do

    def read_stb(self, session: VISASession) -> Tuple[int, StatusCode]:
        # A raw socket carries no status byte.
        return 0, self._status(session, StatusCode.error_nonsupported_operation)

    def _not_supported(self, session: Optional[AnySession] = None, *args: Any, **kwargs: Any) -> StatusCode:
        known = session in self._resources or session in self._managers
        return self._status(session if known else None, StatusCode.error_nonsupported_operation)


def _connect_bound(open_timeout: Optional[int]) -> Optional[int]:
    """The connect bound of an open (None: the system's own limit)."""
    if open_timeout is None or int(open_timeout) == constants.VI_TMO_IMMEDIATE:
        # PyVISA's default: the process's own setting, else the default.
        if os.environ.get(CONNECT_TIMEOUT_VARIABLE):
            return None
        return DEFAULT_OPEN_TIMEOUT_MS
    if int(open_timeout) == constants.VI_TMO_INFINITE:
        return None
    return int(open_timeout)


def _unsupported(name: str) -> Callable[..., StatusCode]:
    def operation(
        self: ZtsockVisaLibrary,
        session: Optional[AnySession] = None,
        *args: Any,
        **kwargs: Any,
    ) -> StatusCode:
        return self._not_supported(session)

    operation.__name__ = name
    operation.__doc__ = "Not offered on socket resources: VI_ERROR_NSUP_OPER."
    return operation


for _name in UNSUPPORTED_OPERATIONS:
    setattr(ZtsockVisaLibrary, _name, _unsupported(_name))
del _name
