"""ZtsockVisaLibrary: the PyVISA backend '@ztsock', socket resources through
the ztsock32 driver module.

Resources: TCPIP<board>::<host>::<port>::SOCKET only. There is no discovery
on raw sockets: list_resources answers the resources that are open and those
given a configuration with configure_resource, filtered by the query.

Service requests: an instrument's control connection is made when the
resource opens, so the control query is configured before the open:

    rm.visalib.configure_resource("TCPIP0::host::5025::SOCKET",
                                  control_query="*CTRL?\\n")

forget_resource drops a configuration again. A resource opened that way
delivers SRQs to the queue (enable_event with
EventMechanism.queue, then wait_on_event) and to handlers (install_handler,
then enable_event with EventMechanism.handler). Handlers run on the
binding's SRQ thread of the resource, one at a time.

Everything else PyVISA may ask answers PyVISA's own "not supported" status:
error_nonsupported_operation for operations, error_nonsupported_attribute
(or _state) for attributes, error_invalid_event for other event types.
"""

import collections
import itertools
import logging
import threading

from pyvisa import constants, errors, highlevel, rname
from pyvisa.constants import EventMechanism, EventType, ResourceAttribute, StatusCode
from pyvisa.util import LibraryPath

import ztsock
from ztsock import Status, ZtError

logger = logging.getLogger("pyvisa_ztsock")

_EVENT_TYPE_ATTRIBUTE = constants.EventAttribute.event_type
# VISA's default length of an event queue.
_MAX_QUEUE_LENGTH = 50
# One receive's worth: what clear discards per read.
_CLEAR_CHUNK = 4096

# What a driver status means to a VISA caller, by the operation it ended.
_VISA_STATUS = {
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


class ZtsockVisaIOError(errors.VisaIOError):
    """A VisaIOError that a driver status caused; driver_error is the ZtError.

    Its text names the VISA code and then the driver's status and reports.
    """

    def __init__(self, error_code, driver_error):
        super().__init__(error_code)
        self.driver_error = driver_error
        self.args = ("%s; from the driver: %s" % (self.args[0], driver_error),)

    def __reduce__(self):
        return (errors.VisaIOError, (self.error_code,))


def visa_timeout_to_ms(value):
    """A VISA timeout in ms as the binding takes it (None: no limit)."""
    if value is None or value == constants.VI_TMO_INFINITE:
        return None
    # The driver has no "do not wait at all"; its shortest deadline is
    # 1 ms (plus its own 15 ms of slack).
    return max(int(value), 1)


class _Resource:
    """What the backend keeps for one open socket resource."""

    def __init__(self, name, parsed, zt_session, control_query):
        self.name = name
        self.parsed = parsed
        self.zt = zt_session
        self.control_query = control_query
        self.timeout = 2000  # VI_ATTR_TMO_VALUE
        self.termchar = 0x0A
        self.termchar_enabled = False
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        self.queue = collections.deque()
        self.queue_enabled = False
        self.handlers_enabled = False
        self.handlers = []  # (handler, user_handle)


class ZtsockVisaLibrary(highlevel.VisaLibraryBase):
    """PyVISA's library object for '@ztsock'.

    The library path names the driver module: ResourceManager('@ztsock')
    finds it (ZTSOCK_MODULE, then the installed location);
    ResourceManager('/path/to/ztsock32.so@ztsock') names it.
    """

    @staticmethod
    def get_library_paths():
        try:
            return (LibraryPath(ztsock.locate_module(), "ztsock module"),)
        except ztsock.ModuleLoadError as error:
            logger.debug("%s", error)
            return ()

    @staticmethod
    def get_debug_info():
        info = collections.OrderedDict()
        info["Version"] = ztsock.__version__
        try:
            info["Module"] = ztsock.locate_module()
        except ztsock.ModuleLoadError as error:
            info["Module"] = str(error)
        info["Resources"] = "TCPIP::host::port::SOCKET (no discovery on raw sockets)"
        return info

    def _init(self):
        self.driver = ztsock.Driver(str(self.library_path))
        self._ids = itertools.count(1)
        self._sessions = {}  # VISA session -> _Resource or self (the RM)
        self._contexts = {}  # event context -> (session, event type)
        self._configured = {}  # normalised resource name -> options
        self._table_lock = threading.Lock()

    # ------------------------------------------------------------ helpers

    def _new_id(self):
        with self._table_lock:
            return next(self._ids)

    def _resource(self, session):
        resource = self._sessions.get(session)
        if not isinstance(resource, _Resource):
            return None
        return resource

    def _fail(self, session, error, code=None):
        """Records the status of a driver failure and raises it."""
        if code is None:
            code = _VISA_STATUS.get(error.status, StatusCode.error_system_error)
        self._last_status = code
        if session is not None:
            self._last_status_in_session[session] = code
        raise ZtsockVisaIOError(code, error) from error

    def _status(self, session, code):
        return self.handle_return_value(session, code)

    # ---------------------------------------------------- configuration

    def configure_resource(self, resource_name, control_query=None):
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

    def forget_resource(self, resource_name):
        """Drops the configuration of a resource (open sessions keep theirs)."""
        parsed = rname.parse_resource_name(resource_name)
        with self._table_lock:
            self._configured.pop(str(parsed), None)

    # ------------------------------------------------ the resource manager

    def open_default_resource_manager(self):
        session = self._new_id()
        with self._table_lock:
            self._sessions[session] = self
        return session, self._status(None, StatusCode.success)

    def list_resources(self, session, query="?*::INSTR"):
        """Resources configured or open; raw sockets offer no discovery."""
        with self._table_lock:
            names = set(self._configured)
            names.update(r.name for r in self._sessions.values() if isinstance(r, _Resource))
        return rname.filter(sorted(names), query)

    def open(
        self,
        session,
        resource_name,
        access_mode=constants.AccessModes.no_lock,
        open_timeout=constants.VI_TMO_IMMEDIATE,
    ):
        try:
            parsed = rname.parse_resource_name(resource_name)
        except rname.InvalidResourceName:
            return 0, self._status(None, StatusCode.error_invalid_resource_name)
        if not isinstance(parsed, rname.TCPIPSocket):
            return 0, self._status(None, StatusCode.error_nonsupported_operation)
        if access_mode not in (constants.AccessModes.no_lock, 0):
            return 0, self._status(None, StatusCode.error_nonsupported_operation)
        name = str(parsed)
        with self._table_lock:
            options = dict(self._configured.get(name, {}))
        control_query = options.get("control_query")
        # open_timeout bounds the connect, as with pyvisa-py; PyVISA's
        # default (immediate, 0) and infinite leave the bound to
        # ZTSOCK_CONNECT_TIMEOUT_MS, else the system's own limit.
        connect_timeout = None
        if open_timeout and int(open_timeout) != constants.VI_TMO_INFINITE:
            connect_timeout = int(open_timeout)
        try:
            zt_session = self.driver.open_device(
                parsed.host_address,
                int(parsed.port),
                control_query,
                board=int(parsed.board or 0),
                connect_timeout_ms=connect_timeout,
            )
        except ZtError as error:
            code = StatusCode.error_resource_not_found
            if error.status not in (Status.BAD_ADDRESS, Status.NO_CONNECTION):
                code = _VISA_STATUS.get(error.status, StatusCode.error_system_error)
            self._fail(None, error, code)
        resource = _Resource(name, parsed, zt_session, control_query)
        if control_query is not None:
            try:
                zt_session.install_srq(self._make_srq_callback(resource))
            except ZtError as error:
                zt_session.close()
                self._fail(None, error)
        new_session = self._new_id()
        resource.session = new_session
        with self._table_lock:
            self._sessions[new_session] = resource
        return new_session, self._status(new_session, StatusCode.success)

    def close(self, session):
        with self._table_lock:
            if session in self._contexts:
                del self._contexts[session]
                return self._status(None, StatusCode.success)
            target = self._sessions.pop(session, None)
        if target is None:
            return self._status(None, StatusCode.error_invalid_object)
        if target is self:
            return self._status(session, StatusCode.success)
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

    def read(self, session, count):
        resource = self._resource(session)
        if resource is None:
            return b"", self._status(session, StatusCode.error_invalid_object)
        term = resource.termchar if resource.termchar_enabled else None
        try:
            data, reason = resource.zt.read(count, term, visa_timeout_to_ms(resource.timeout))
        except ZtError as error:
            self._fail(session, error)
        return data, self._status(session, _read_status(reason))

    def read_into(self, session, buffer, count=None):
        """Reads straight into a writable buffer (bytearray, memoryview, a
        NumPy array); returns (bytes delivered, status) as read does.

        Not part of PyVISA's library interface: bulk data skips the copies
        that read and PyVISA's read_bytes make. Use as
        inst.visalib.read_into(inst.session, buffer).
        """
        resource = self._resource(session)
        if resource is None:
            return 0, self._status(session, StatusCode.error_invalid_object)
        term = resource.termchar if resource.termchar_enabled else None
        try:
            got, reason = resource.zt.read_into(
                buffer, count, term, visa_timeout_to_ms(resource.timeout)
            )
        except ZtError as error:
            self._fail(session, error)
        return got, self._status(session, _read_status(reason))

    def write(self, session, data):
        resource = self._resource(session)
        if resource is None:
            return 0, self._status(session, StatusCode.error_invalid_object)
        try:
            count = resource.zt.write(data, visa_timeout_to_ms(resource.timeout))
        except ZtError as error:
            self._fail(session, error)
        return count, self._status(session, StatusCode.success)

    def buffer_read(self, session, count):
        return self.read(session, count)

    def buffer_write(self, session, data):
        return self.write(session, data)

    def clear(self, session):
        """Discards what the instrument has sent and nobody read yet.

        A raw socket has no device clear towards the instrument; as VISA's
        socket resources do, this empties the input until the line has been
        quiet for one short read, within the resource's timeout.
        """
        resource = self._resource(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        chunk = bytearray(_CLEAR_CHUNK)
        while True:
            try:
                got, _ = resource.zt.read_into(chunk, _CLEAR_CHUNK, None, 1)
            except ZtError as error:
                if error.status != Status.TIMEOUT:
                    self._fail(session, error)
                got = error.count
                if got == 0:
                    break
        return self._status(session, StatusCode.success)

    # ------------------------------------------------------ attributes

    def get_attribute(self, session, attribute):
        with self._table_lock:
            context = self._contexts.get(session)
        if context is not None:
            if attribute == _EVENT_TYPE_ATTRIBUTE:
                return context[1], self._status(None, StatusCode.success)
            return None, self._status(None, StatusCode.error_nonsupported_attribute)
        if self._sessions.get(session) is self:
            # The resource manager session has no attribute of its own here.
            return None, self._status(session, StatusCode.error_nonsupported_attribute)
        resource = self._resource(session)
        if resource is None:
            return None, self._status(session, StatusCode.error_invalid_object)
        parsed = resource.parsed
        try:
            plain = {
                ResourceAttribute.timeout_value: lambda: resource.timeout,
                ResourceAttribute.termchar: lambda: resource.termchar,
                ResourceAttribute.termchar_enabled: lambda: _visa_bool(resource.termchar_enabled),
                # A raw socket has no END: a read ends at the count or the
                # termination character, never because a message ended.
                ResourceAttribute.suppress_end_enabled: lambda: constants.VisaBoolean.true,
                ResourceAttribute.tcpip_keepalive: lambda: _visa_bool(resource.zt.keepalive),
                ResourceAttribute.tcpip_nodelay: lambda: _visa_bool(resource.zt.nodelay),
                ResourceAttribute.tcpip_address: lambda: resource.zt.peer_address,
                ResourceAttribute.tcpip_hostname: lambda: resource.zt.peer_host_name,
                ResourceAttribute.tcpip_port: lambda: int(parsed.port),
                ResourceAttribute.interface_number: lambda: int(parsed.board or 0),
                ResourceAttribute.interface_type: lambda: constants.InterfaceType.tcpip,
                ResourceAttribute.resource_name: lambda: resource.name,
                ResourceAttribute.resource_class: lambda: "SOCKET",
                ResourceAttribute.max_queue_length: lambda: _MAX_QUEUE_LENGTH,
            }
            getter = plain.get(attribute)
            if getter is None:
                return None, self._status(session, StatusCode.error_nonsupported_attribute)
            value = getter()
        except ZtError as error:
            self._fail(session, error)
        return value, self._status(session, StatusCode.success)

    def set_attribute(self, session, attribute, attribute_state):
        resource = self._resource(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        try:
            if attribute == ResourceAttribute.timeout_value:
                value = int(attribute_state)
                if not 0 <= value <= constants.VI_TMO_INFINITE:
                    return self._status(session, StatusCode.error_nonsupported_attribute_state)
                resource.timeout = value
            elif attribute == ResourceAttribute.termchar:
                value = int(attribute_state)
                if not 0 <= value <= 255:
                    return self._status(session, StatusCode.error_nonsupported_attribute_state)
                resource.termchar = value
            elif attribute == ResourceAttribute.termchar_enabled:
                resource.termchar_enabled = bool(attribute_state)
            elif attribute == ResourceAttribute.suppress_end_enabled:
                if not attribute_state:
                    return self._status(session, StatusCode.error_nonsupported_attribute_state)
            elif attribute == ResourceAttribute.tcpip_keepalive:
                resource.zt.keepalive = bool(attribute_state)
            elif attribute == ResourceAttribute.tcpip_nodelay:
                resource.zt.nodelay = bool(attribute_state)
            elif attribute in (
                ResourceAttribute.tcpip_address,
                ResourceAttribute.tcpip_hostname,
                ResourceAttribute.tcpip_port,
                ResourceAttribute.interface_number,
                ResourceAttribute.interface_type,
                ResourceAttribute.resource_name,
                ResourceAttribute.resource_class,
                ResourceAttribute.max_queue_length,
            ):
                return self._status(session, StatusCode.error_attribute_read_only)
            else:
                return self._status(session, StatusCode.error_nonsupported_attribute)
        except ZtError as error:
            self._fail(session, error)
        return self._status(session, StatusCode.success)

    # ---------------------------------------------------------- events

    def _make_srq_callback(self, resource):
        def on_srq(_zt_session):
            self._deliver(resource, EventType.service_request)

        return on_srq

    def _new_context(self, session, event_type):
        context = self._new_id()
        with self._table_lock:
            self._contexts[context] = (session, event_type)
        return context

    def _deliver(self, resource, event_type):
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
    def _check_event(event_type, allow_all=False):
        if event_type == EventType.service_request:
            return None
        if allow_all and event_type == EventType.all_enabled:
            return None
        return StatusCode.error_invalid_event

    def install_handler(self, session, event_type, handler, user_handle):
        resource = self._resource(session)
        if resource is None:
            return handler, user_handle, handler, self._status(session, StatusCode.error_invalid_object)
        refusal = self._check_event(event_type) or self._srq_refusal(resource)
        if refusal is not None:
            return handler, user_handle, handler, self._status(session, refusal)
        with resource.lock:
            resource.handlers.append((handler, user_handle))
        return handler, user_handle, handler, self._status(session, StatusCode.success)

    def uninstall_handler(self, session, event_type, handler, user_handle=None):
        resource = self._resource(session)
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
    def _srq_refusal(resource):
        # Without a control query no service request can ever come; saying
        # so beats a wait that never ends.
        if resource.control_query is None:
            return StatusCode.error_invalid_event
        return None

    def enable_event(self, session, event_type, mechanism, context=None):
        resource = self._resource(session)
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

    def disable_event(self, session, event_type, mechanism):
        resource = self._resource(session)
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

    def discard_events(self, session, event_type, mechanism):
        resource = self._resource(session)
        if resource is None:
            return self._status(session, StatusCode.error_invalid_object)
        refusal = self._check_event(event_type, allow_all=True)
        if refusal is not None:
            return self._status(session, refusal)
        if int(mechanism) & EventMechanism.queue:
            with resource.lock:
                resource.queue.clear()
        return self._status(session, StatusCode.success)

    def wait_on_event(self, session, in_event_type, timeout):
        resource = self._resource(session)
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
            if not resource.arrived.wait_for(
                lambda: resource.queue or session not in self._sessions, limit
            ):
                return in_event_type, None, self._status(session, StatusCode.error_timeout)
            if not resource.queue:  # closed while waiting
                return in_event_type, None, self._status(session, StatusCode.error_invalid_object)
            event_type = resource.queue.popleft()
        context = self._new_context(session, event_type)
        return event_type, context, self._status(session, StatusCode.success)

    # ------------------------------------------- what raw sockets cannot do

    def read_stb(self, session):
        # A raw socket carries no status byte.
        return 0, self._status(session, StatusCode.error_nonsupported_operation)


_TERM_BYTE = int(ztsock.Reason.TERM_BYTE)
_SIZE = int(ztsock.Reason.SIZE)


def _read_status(reason):
    """The VISA completion code of a read that ended for reason."""
    bits = int(reason)  # plain ints: flag arithmetic costs more than a short read
    if bits & _TERM_BYTE:
        return StatusCode.success_termination_character_read
    if bits & _SIZE:
        return StatusCode.success_max_count_read
    return StatusCode.success


def _visa_bool(value):
    return constants.VisaBoolean.true if value else constants.VisaBoolean.false


def _not_supported(name):
    def operation(self, session=None, *args, **kwargs):
        status = self._status(
            session if session in self._sessions else None,
            StatusCode.error_nonsupported_operation,
        )
        return status

    operation.__name__ = name
    operation.__doc__ = "Not offered on socket resources: VI_ERROR_NSUP_OPER."
    return operation


# Every operation of the library interface that this backend leaves out
# answers "not supported" instead of the base class's NotImplementedError.
for _name, _member in list(vars(highlevel.VisaLibraryBase).items()):
    if (
        not _name.startswith("_")
        and callable(_member)
        and _name not in vars(ZtsockVisaLibrary)
        and getattr(_member, "__code__", None) is not None
        and "NotImplementedError" in _member.__code__.co_names
    ):
        setattr(ZtsockVisaLibrary, _name, _not_supported(_name))
del _name, _member
