"""PyVISA's ResourceManager('@ztsock') against the scripted instrument."""

import sys
import threading

import pytest

pyvisa = pytest.importorskip("pyvisa")

from pyvisa import constants  # noqa: E402
from pyvisa.constants import EventMechanism, EventType, StatusCode  # noqa: E402

from conftest import (  # noqa: E402
    PATIENCE_S,
    interrupt_main_when,
    pattern,
    thread_named,
    wait_until_blocked_in_poll,
)
from pyvisa_ztsock import ZtsockVisaIOError, highlevel  # noqa: E402
from ztsock import Status  # noqa: E402
from ztsock.driver import CONNECT_TIMEOUT_VARIABLE  # noqa: E402

SRQ = EventType.service_request


@pytest.fixture
def rm():
    manager = pyvisa.ResourceManager("@ztsock")
    # Listings stay on this machine: no discovery on the network.
    manager.visalib.discovery_timeout_s = None
    try:
        yield manager
    finally:
        del manager.visalib.discovery_timeout_s
        manager.close()


def _open(rm, sim, **options):
    return rm.open_resource(
        sim.resource,
        read_termination="\n",
        write_termination="\n",
        timeout=PATIENCE_S * 1000,
        **options,
    )


@pytest.fixture
def inst(rm, sim):
    resource = _open(rm, sim)
    yield resource
    resource.close()


@pytest.fixture
def srq_inst(rm, sim):
    # The library object outlives the test, and a later instrument may get
    # the same port: the configuration goes with the test.
    rm.visalib.configure_resource(sim.resource, control_query="*CTRL?\n")
    try:
        resource = _open(rm, sim)
        yield resource
        resource.close()
    finally:
        rm.visalib.forget_resource(sim.resource)


def test_open_and_query(inst):
    assert inst.query("*IDN?") == "ZT Instruments,SIM-1,0001,1.0"
    assert inst.query("ECHO hello") == "hello"


def test_list_resources_names_what_is_open_or_configured(rm, sim):
    # No discovery on raw sockets.
    configured = "TCPIP0::192.0.2.1::5025::SOCKET"
    assert sim.resource not in rm.list_resources("?*")
    with _open(rm, sim):
        assert sim.resource in rm.list_resources("?*")
    assert sim.resource not in rm.list_resources("?*")
    rm.visalib.configure_resource(configured)
    try:
        assert configured in rm.list_resources("?*")
        assert rm.list_resources() == ()  # the default query asks for INSTR
    finally:
        rm.visalib.forget_resource(configured)
    assert configured not in rm.list_resources("?*")


class _StandInDiscovery:
    """Takes the place of ztsock.discovery: answers what it is given."""

    def __init__(self, found):
        self.found = found
        self.asked = []

    def discover(self, timeout_s):
        self.asked.append(timeout_s)
        if isinstance(self.found, Exception):
            raise self.found
        return list(self.found)


FOUND = "TCPIP0::192.0.2.9::5025::SOCKET"


@pytest.mark.parametrize(
    "found,query,listed,asked",
    [
        ([FOUND], "?*::SOCKET", (FOUND,), True),
        ([FOUND], "?*", (FOUND,), True),
        # A query no socket resource can match does not wait for discovery.
        ([FOUND], "?*::INSTR", (), False),
        # A discovery that fails leaves the listing to what is known.
        (OSError("no network"), "?*::SOCKET", (), True),
    ],
    ids=["sockets", "everything", "INSTR only", "discovery fails"],
)
def test_listings_hold_what_discovery_finds(rm, monkeypatch, found, query, listed, asked):
    stand_in = _StandInDiscovery(found)
    monkeypatch.setitem(sys.modules, "ztsock.discovery", stand_in)
    monkeypatch.setattr(highlevel, "_discovery_module", False)  # look it up again
    rm.visalib.discovery_timeout_s = 0.25
    assert rm.list_resources(query) == listed
    assert stand_in.asked == ([0.25] if asked else [])


def test_reads_with_and_without_a_termination(inst):
    inst.write("DATA? 300")
    # Without read termination a read ends at the count; line feeds are data.
    assert inst.read_bytes(300) == pattern(300)
    inst.write("ECHO a line")
    assert inst.read_raw() == b"a line\n"
    inst.read_termination = None
    inst.write("DATA? 70")
    assert inst.read_bytes(70, chunk_size=16) == pattern(70)


def test_a_binary_block_with_line_feeds_inside(inst):
    values = inst.query_binary_values("CURV? 5000", datatype="B", container=bytes)
    assert values == pattern(5000)
    assert b"\n" in values


def test_ascii_values(inst):
    assert inst.query_ascii_values("ECHO 1,2.5,-3") == [1.0, 2.5, -3.0]


def test_a_read_that_times_out(inst):
    inst.timeout = 50
    with pytest.raises(pyvisa.VisaIOError) as failure:
        inst.read()
    assert failure.value.error_code == StatusCode.error_timeout
    assert isinstance(failure.value, ZtsockVisaIOError)
    assert failure.value.driver_error.status == Status.TIMEOUT
    assert inst.timeout == 50


def test_a_refused_connection_names_the_driver_status(rm, refusing_port):
    with pytest.raises(pyvisa.VisaIOError) as failure:
        rm.open_resource("TCPIP0::127.0.0.1::%d::SOCKET" % refusing_port)
    assert failure.value.error_code == StatusCode.error_resource_not_found
    assert "ZT_NO_CONNECTION (6)" in str(failure.value)
    assert "Data Socket Connection Error" in str(failure.value)


def test_open_timeout_bounds_the_connect(rm, unanswered_port):
    with pytest.raises(pyvisa.VisaIOError) as failure:
        rm.open_resource("TCPIP0::127.0.0.1::%d::SOCKET" % unanswered_port, open_timeout=100)
    assert failure.value.error_code == StatusCode.error_timeout
    assert "ZT_TIMEOUT (15)" in str(failure.value)


def test_an_open_with_pyvisas_default_open_timeout_is_bounded(rm, unanswered_port, monkeypatch):
    # Without a bound of the process's own, the resource's default timeout.
    monkeypatch.delenv(CONNECT_TIMEOUT_VARIABLE, raising=False)
    with pytest.raises(pyvisa.VisaIOError) as failure:
        rm.open_resource("TCPIP0::127.0.0.1::%d::SOCKET" % unanswered_port)
    assert failure.value.error_code == StatusCode.error_timeout
    assert "ZT_TIMEOUT (15)" in str(failure.value)


def test_ctrl_c_ends_an_open(rm, unanswered_port):
    def connecting():
        wait_until_blocked_in_poll(thread_named("ztsock-open").native_id)

    signaller = interrupt_main_when(connecting)
    with pytest.raises(KeyboardInterrupt):
        rm.open_resource(
            "TCPIP0::127.0.0.1::%d::SOCKET" % unanswered_port, open_timeout=PATIENCE_S * 3000
        )
    signaller.join(PATIENCE_S)
    assert not any(r.endswith("::%d::SOCKET" % unanswered_port) for r in rm.list_resources("?*"))


def test_attribute_defaults_are_visas(inst):
    defaults = {
        constants.VI_ATTR_TMO_VALUE: 2000,
        constants.VI_ATTR_TERMCHAR: 0x0A,
        constants.VI_ATTR_TCPIP_NODELAY: True,
        constants.VI_ATTR_TCPIP_KEEPALIVE: False,
        constants.VI_ATTR_SEND_END_EN: True,
        constants.VI_ATTR_IO_PROT: constants.IOProtocol.normal,
        constants.VI_ATTR_MAX_QUEUE_LENGTH: 50,
        constants.VI_ATTR_RSRC_LOCK_STATE: constants.AccessModes.no_lock,
        constants.VI_ATTR_USER_DATA: 0,
    }
    fresh = inst.visalib.open(inst.visalib.resource_manager.session, inst.resource_name)[0]
    try:
        seen = {a: inst.visalib.get_attribute(fresh, a)[0] for a in defaults}
    finally:
        inst.visalib.close(fresh)
    assert seen == defaults
    # The driver's socket has no-delay on: the attribute reads the socket.
    assert inst.visalib._resources[inst.session].zt.nodelay is True


@pytest.mark.parametrize(
    "attribute,value,code",
    [
        (constants.VI_ATTR_TCPIP_PORT, 1, StatusCode.error_attribute_read_only),
        (constants.VI_ATTR_TMO_VALUE, -1, StatusCode.error_nonsupported_attribute_state),
        (constants.VI_ATTR_TERMCHAR, 256, StatusCode.error_nonsupported_attribute_state),
        (constants.VI_ATTR_SEND_END_EN, False, StatusCode.error_nonsupported_attribute_state),
        (constants.VI_ATTR_DMA_ALLOW_EN, True, StatusCode.error_nonsupported_attribute),
    ],
    ids=["read-only", "negative timeout", "termchar past a byte", "END on write", "unknown"],
)
def test_attributes_refuse_what_they_cannot_be(inst, attribute, value, code):
    with pytest.raises(pyvisa.VisaIOError) as failure:
        inst.set_visa_attribute(attribute, value)
    assert failure.value.error_code == code


def test_every_operation_pyvisa_leaves_open_is_offered_or_refused():
    # A newer PyVISA may add operations: each is either offered or named.
    import inspect

    base = pyvisa.highlevel.VisaLibraryBase
    own = highlevel.ZtsockVisaLibrary
    left_open = [
        name
        for name, member in vars(base).items()
        if inspect.isfunction(member)
        and not name.startswith("_")
        and "NotImplementedError" in member.__code__.co_names
        and vars(own).get(name) is None
    ]
    assert left_open == []


def test_clear_discards_input_nobody_read(inst):
    inst.write("ECHO stale reply")
    assert inst.read_bytes(1) == b"s"  # the reply has come
    inst.clear()
    assert inst.query("*IDN?") == "ZT Instruments,SIM-1,0001,1.0"


@pytest.mark.parametrize(
    "attribute", [constants.VI_ATTR_TCPIP_KEEPALIVE, constants.VI_ATTR_TCPIP_NODELAY]
)
def test_keepalive_and_nodelay_reach_the_socket(inst, attribute):
    for value in (True, False):
        inst.set_visa_attribute(attribute, value)
        assert inst.get_visa_attribute(attribute) == value


def test_connection_attributes(inst, sim):
    assert inst.get_visa_attribute(constants.VI_ATTR_TCPIP_ADDR) == "127.0.0.1"
    assert inst.get_visa_attribute(constants.VI_ATTR_TCPIP_PORT) == sim.port
    assert inst.get_visa_attribute(constants.VI_ATTR_RSRC_CLASS) == "SOCKET"
    assert inst.get_visa_attribute(constants.VI_ATTR_INTF_TYPE) == constants.InterfaceType.tcpip


def test_service_requests_through_wait_on_event(srq_inst):
    srq_inst.enable_event(SRQ, EventMechanism.queue)
    with pytest.raises(pyvisa.VisaIOError) as failure:
        srq_inst.wait_on_event(SRQ, 1)
    assert failure.value.error_code == StatusCode.error_timeout
    srq_inst.write("SRQ:RAISE")
    response = srq_inst.wait_on_event(SRQ, PATIENCE_S * 1000)
    assert response.event.event_type == SRQ
    assert not response.timed_out
    srq_inst.disable_event(SRQ, EventMechanism.queue)


def test_service_requests_through_a_handler(srq_inst):
    arrived = threading.Event()
    seen = []

    def handler(session, event_type, context, user_handle):
        seen.append((session, event_type, user_handle))
        arrived.set()

    user = srq_inst.install_handler(SRQ, handler, 7)
    srq_inst.enable_event(SRQ, EventMechanism.handler)
    srq_inst.write("SRQ:RAISE")
    assert arrived.wait(PATIENCE_S)
    assert seen == [(srq_inst.session, SRQ, 7)]
    srq_inst.disable_event(SRQ, EventMechanism.handler)
    srq_inst.uninstall_handler(SRQ, handler, user)


def test_service_requests_need_a_control_query(inst):
    with pytest.raises(pyvisa.VisaIOError) as failure:
        inst.enable_event(SRQ, EventMechanism.queue)
    assert failure.value.error_code == StatusCode.error_invalid_event


@pytest.mark.parametrize(
    "attempt,code",
    [
        (lambda i: i.read_stb(), StatusCode.error_nonsupported_operation),
        (lambda i: i.assert_trigger(), StatusCode.error_nonsupported_operation),
        (lambda i: i.lock_excl(), StatusCode.error_nonsupported_operation),
        (
            lambda i: i.get_visa_attribute(constants.VI_ATTR_DMA_ALLOW_EN),
            StatusCode.error_nonsupported_attribute,
        ),
        (
            lambda i: i.set_visa_attribute(constants.VI_ATTR_SUPPRESS_END_EN, False),
            StatusCode.error_nonsupported_attribute_state,
        ),
        (lambda i: i.enable_event(EventType.clear, EventMechanism.queue), StatusCode.error_invalid_event),
    ],
    ids=["read_stb", "trigger", "lock", "unknown attribute", "END not suppressed", "other events"],
)
def test_what_sockets_cannot_do_answers_not_supported(inst, attempt, code):
    with pytest.raises(pyvisa.VisaIOError) as failure:
        attempt(inst)
    assert failure.value.error_code == code


def test_instr_resources_are_not_supported(rm, sim):
    with pytest.raises(pyvisa.VisaIOError) as failure:
        rm.open_resource("TCPIP0::127.0.0.1::inst0::INSTR")
    assert failure.value.error_code == StatusCode.error_nonsupported_operation


def test_close_ends_a_wait_on_event_in_another_thread(srq_inst):
    srq_inst.enable_event(SRQ, EventMechanism.queue)
    outcome = {}
    waiting = threading.Event()
    session = srq_inst.session

    def waiter():
        waiting.set()
        try:
            srq_inst.visalib.wait_on_event(session, SRQ, constants.VI_TMO_INFINITE)
        except pyvisa.VisaIOError as error:
            outcome["code"] = error.error_code

    thread = threading.Thread(target=waiter, daemon=True)
    thread.start()
    assert waiting.wait(PATIENCE_S)
    srq_inst.close()
    thread.join(PATIENCE_S)
    assert not thread.is_alive()
    # Either it was already waiting (and woke) or it came after the close.
    assert outcome["code"] == StatusCode.error_invalid_object
