"""The ctypes binding against the built module and the scripted instrument."""

import ctypes
import logging
import os
import re
import socket
import threading

import pytest

import ztsock
from ztsock import Command, Reason, Status, ZtError, _records, constants
from ztsock import session as session_module
from ztsock.driver import COMMANDER_BIND_VARIABLE, CONNECT_TIMEOUT_VARIABLE

from conftest import (
    HEADER_PATH,
    PATIENCE_S,
    ROOT,
    TrickleServer,
    free_port,
    interrupt_main_when,
    pattern,
    text_pattern,
    thread_named,
    wait_for_more_switches,
    wait_until_blocked_in_poll,
)


@pytest.fixture
def driver():
    with ztsock.Driver() as d:
        yield d


@pytest.fixture
def device(driver, sim):
    with driver.open_device("127.0.0.1", sim.port, timeout_ms=PATIENCE_S * 1000) as session:
        yield session


# ------------------------------------------------------- the header's numbers


def _header_enum(text, enum_name):
    body = re.search(r"enum %s \{(.*?)\};" % enum_name, text, re.S).group(1)
    return {
        name: int(value, 0)
        for name, value in re.findall(r"\b(ZT_\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)", body)
    }


def _header_defines(text):
    return {
        name: value
        for name, value in re.findall(r"#define (ZT_\w+) (\S+)", text)
        if not name.startswith("ZTSOCK_") and name != "ZT_STATIC_ASSERT"
    }


def test_statuses_commands_and_reasons_match_the_header():
    text = open(HEADER_PATH).read()
    cases = [
        ("ZtStatus", "ZT_", ztsock.Status),
        ("ZtReadReason", "ZT_REASON_", ztsock.Reason),
        ("ZtCommand", "ZT_CMD_", ztsock.Command),
    ]
    for enum_name, prefix, python_enum in cases:
        in_header = _header_enum(text, enum_name)
        assert in_header, enum_name
        in_python = {prefix + m.name: int(m) for m in python_enum}
        assert in_python == in_header, enum_name


def test_defines_match_the_header():
    defines = _header_defines(open(HEADER_PATH).read())
    expected = {
        "ZT_READ_FLAG_TERM_BYTE": constants.READ_FLAG_TERM_BYTE,
        "ZT_ATTR_TERM_CHAR": constants.ATTR_TERM_CHAR,
        "ZT_TERM_CHAR_ENABLE": constants.TERM_CHAR_ENABLE,
        "ZT_TERM_CHAR_DISABLE": constants.TERM_CHAR_DISABLE,
        "ZT_SESSION_KIND_DEVICE": constants.SESSION_KIND_DEVICE,
        "ZT_SESSION_KIND_COMMANDER": constants.SESSION_KIND_COMMANDER,
        "ZT_PRIMARY_COMMANDER": constants.PRIMARY_COMMANDER,
        "ZT_PRIMARY_INTERFACE": constants.PRIMARY_INTERFACE,
        "ZT_INTERFACE_TYPE": constants.INTERFACE_TYPE,
        "ZT_ENTRY_SLOTS": constants.ENTRY_SLOTS,
        "ZT_ENTRY_FIRST_SLOT_OFFSET": constants.ENTRY_FIRST_SLOT_OFFSET,
    }
    # Every numeric define of the header has its Python twin.
    numeric = {k for k, v in defines.items() if re.fullmatch(r"\(?-?(0x)?[0-9A-Fa-f]+u?\)?", v)}
    assert numeric == set(expected)
    for name, value in expected.items():
        assert int(defines[name].strip("()").rstrip("u"), 0) == value, name
    assert defines["ZT_DRIVER_NAME"] == '"%s"' % constants.DRIVER_NAME


def test_record_layouts_match_the_header_pins():
    pointer = ctypes.sizeof(ctypes.c_void_p)
    table = _records.DriverEntryTable
    assert table.open.offset == 200
    assert table.stub13.offset == 200 + 13 * pointer
    assert table.hostTrailer.offset == 200 + constants.ENTRY_SLOTS * pointer
    assert _records.DriverIdentity.driverName.offset == 36
    assert _records.DriverIdentity.interfaceType.offset == 72
    assert ctypes.sizeof(_records.LogSink) == 3 * pointer
    info = _records.InterfaceInfo
    assert info.intftype.offset == 72 and info.busaddr.offset == 80
    assert info.tail.offset == info.hwarg.offset + 16 * pointer


# -------------------------------------------------------------------- loading


def test_the_module_fills_the_table_once_and_names_itself():
    first, second = ztsock.Driver(), ztsock.Driver()
    assert first._module is second._module  # one load, one table
    assert (first.name, first.interface_type, first.getentry_result) == ("ztsocket32", 11, 11)
    for slot in (7, 8, 10, 11, 13):
        assert first.call_stub(slot) == Status.NOT_SUPPORTED


def test_a_module_that_is_not_there_is_a_load_error(tmp_path):
    with pytest.raises(ztsock.ModuleLoadError, match="cannot load"):
        ztsock.Driver(tmp_path / "ztsock32.so")


# ------------------------------------------------------------- data transfer


READ_CASES = [
    # command, size, term, expected data, expected reason
    ("*IDN?", 256, b"\n", b"ZT Instruments,SIM-1,0001,1.0\n", Reason.TERM_BYTE),
    ("DATA? 40", 40, None, pattern(40), Reason.SIZE),
    # Without a termination byte, the line feeds of binary data are data.
    ("DATA? 40", 25, None, pattern(25), Reason.SIZE),
    # The termination byte as the size-th byte: both reasons.
    ("DATA?T 9", 10, b"\n", text_pattern(9) + b"\n", Reason.SIZE | Reason.TERM_BYTE),
    # A termination byte ends the read inside binary data (byte 1 is 0x0a).
    ("DATA? 40", 40, 0x0A, pattern(2), Reason.TERM_BYTE),
]


@pytest.mark.parametrize("command,size,term,expected,reason", READ_CASES)
def test_reads_end_at_the_size_or_after_the_termination_byte(
    device, command, size, term, expected, reason
):
    assert device.write(command + "\n") == len(command) + 1
    got = device.read(size, term=term)
    assert got == (expected, reason)


def test_bytes_a_read_left_are_the_next_reads(device):
    device.write(b"DATA? 100\n")
    first = device.read(30)
    buffer = bytearray(70)
    count, reason = device.read_into(buffer)
    assert first.data + bytes(buffer[:count]) == pattern(100)
    assert reason == Reason.SIZE
    # The caller's buffer is free again: a bytearray can be resized.
    buffer.extend(b"x")


def test_a_read_that_times_out_raises_with_what_it_delivered(device):
    device.write(b"DATA? 5\n")
    with pytest.raises(ZtError) as failure:
        device.read(10, timeout_ms=50)
    error = failure.value
    assert (error.status, error.name) == (Status.TIMEOUT, "ZT_TIMEOUT")
    assert (error.count, error.data) == (5, pattern(5))
    assert "ZT_TIMEOUT (15)" in str(error)


def test_a_refused_connection_raises_naming_the_status(driver, refusing_port, caplog):
    with caplog.at_level(logging.INFO, logger="ztsock.driver"):
        with pytest.raises(ZtError) as failure:
            driver.open_device("127.0.0.1", refusing_port)
    error = failure.value
    assert error.status == Status.NO_CONNECTION and error.name == "ZT_NO_CONNECTION"
    assert "ZT_NO_CONNECTION (6)" in str(error)
    # The driver's own report travels with the exception and reaches logging.
    assert any("Data Socket Connection Error" in text for text in error.reports)
    assert any("Data Socket Connection Error" in r.getMessage() for r in caplog.records)


def test_a_connect_that_never_completes_ends_at_its_bound(driver, unanswered_port):
    before = os.environ.get(CONNECT_TIMEOUT_VARIABLE)
    with pytest.raises(ZtError) as failure:
        driver.open_device("127.0.0.1", unanswered_port, connect_timeout_ms=100)
    assert failure.value.status == Status.TIMEOUT
    assert any("Data Socket Connection Error" in text for text in failure.value.reports)
    # The bound was for that open only.
    assert os.environ.get(CONNECT_TIMEOUT_VARIABLE) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.open_device("127.0.0.1", 70000),
        lambda d: d.open_device("127.0.0.1", 1, connect_timeout_ms=0),
        lambda d: d.open_device("127.0.0.1", 1, timeout_ms=0),
        lambda d: d.open_commander(-1),
    ],
    ids=["port out of range", "zero connect bound", "zero timeout", "negative commander port"],
)
def test_bad_arguments_are_refused_before_the_driver_sees_them(driver, call):
    with pytest.raises(ValueError):
        call(driver)


def test_driver_commands_report_the_connection(device):
    assert device.session_kind == constants.SESSION_KIND_DEVICE
    assert device.peer_address == "127.0.0.1"
    ident = device.docmd(Command.IDENTIFICATION, size=4)
    assert (int.from_bytes(ident[:2], "little"), int.from_bytes(ident[2:], "little")) == (14, 0x0580)
    for name in ("keepalive", "nodelay"):
        for value in (True, False):
            setattr(device, name, value)
            assert getattr(device, name) is value
    with pytest.raises(ZtError) as failure:
        device.docmd(Command.DEVICE_10)
    assert failure.value.status == Status.NOT_SUPPORTED


def test_calls_on_a_closed_session_are_refused(device):
    device.close()
    device.close()  # a second close does nothing
    with pytest.raises(ZtError) as failure:
        device.write(b"*IDN?\n")
    assert failure.value.status == Status.BAD_SESSION


# ---------------------------------------------------------- service requests


def test_srq_callbacks_run_and_a_raising_one_is_logged(driver, sim, caplog):
    arrived = threading.Semaphore(0)
    calls = []

    def callback(session):
        calls.append(session)
        arrived.release()
        if len(calls) == 1:
            raise RuntimeError("a callback that fails")

    with driver.open_device("127.0.0.1", sim.port, "*CTRL?\n") as session:
        session.install_srq(callback)
        with caplog.at_level(logging.ERROR, logger="ztsock"):
            for _ in range(2):
                session.write(b"SRQ:RAISE\n")
                assert arrived.acquire(timeout=PATIENCE_S)
        # The first callback's exception was logged, and the driver's thread
        # went on to deliver the second service request.
        assert calls == [session, session]
        assert any(
            "SRQ callback" in r.getMessage() and r.exc_info for r in caplog.records
        )
        session.install_srq(None)


# ----------------------------------------------------------- threads, close


def test_close_from_another_thread_ends_a_blocked_read(driver, sim):
    session = driver.open_device("127.0.0.1", sim.port)
    outcome = {}

    def reader():
        outcome["tid"] = threading.get_native_id()
        started.set()
        try:
            outcome["result"] = session.read(10, timeout_ms=None)
        except ZtError as error:
            outcome["error"] = error

    started = threading.Event()
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    assert started.wait(PATIENCE_S)
    wait_until_blocked_in_poll(outcome["tid"])
    session.close()
    thread.join(PATIENCE_S)
    assert not thread.is_alive(), "the read did not return after close"
    assert "error" in outcome and outcome["error"].count == 0


# ------------------------------------------------------------------ commander


def test_a_commander_session_serves_a_pyvisa_py_peer(driver):
    pyvisa = pytest.importorskip("pyvisa")
    pytest.importorskip("pyvisa_py")
    # The port was free a moment ago; another test may take it meanwhile.
    for attempt in range(5):
        port = free_port()
        try:
            commander = driver.open_commander(port, term_char=b"\n", timeout_ms=PATIENCE_S * 1000)
            break
        except ZtError:
            if attempt == 4:
                raise
    with commander:
        assert commander.session_kind == constants.SESSION_KIND_COMMANDER
        rm = pyvisa.ResourceManager("@py")
        try:
            peer = rm.open_resource(
                "TCPIP0::127.0.0.1::%d::SOCKET" % port,
                read_termination="\n",
                write_termination="\n",
                timeout=PATIENCE_S * 1000,
            )
            # The peer is queued on the listening socket until the read accepts it.
            peer.write("MEAS:VOLT?")
            buffer = bytearray(64)
            count, reason = commander.read_into(buffer)
            assert (bytes(buffer[:count]), reason) == (b"MEAS:VOLT?", Reason.TERM_CHAR)
            # The termination character follows what the commander writes.
            assert commander.write(b"1.25") == 4
            assert peer.read() == "1.25"
            peer.close()
        finally:
            rm.close()


def test_an_srq_callback_may_talk_to_the_instrument(driver, sim):
    # A VISA-style handler asks the instrument why it wants service, from
    # the driver's listener thread.
    replies = []
    done = threading.Event()

    def callback(session):
        replies.append(session.query(b"ECHO from the handler\n", timeout_ms=PATIENCE_S * 1000))
        done.set()

    with driver.open_device("127.0.0.1", sim.port, "*CTRL?\n") as session:
        session.install_srq(callback)
        session.write(b"SRQ:RAISE\n")
        assert done.wait(PATIENCE_S)
        assert replies == [b"from the handler\n"]


_LEFT_OPEN_AT_EXIT = r"""
import sys, threading, ztsock, pyvisa
port = int(sys.argv[1])
driver = ztsock.Driver()
session = driver.open_device("127.0.0.1", port, "*CTRL?\n")
arrived = threading.Event()
session.install_srq(lambda s: arrived.set())
session.write(b"SRQ:RAISE\n")
assert arrived.wait(10)
session.write(b"SRQ:RAISE\n")  # may come while the interpreter ends
rm = pyvisa.ResourceManager("@ztsock")
rm.visalib.configure_resource("TCPIP0::127.0.0.1::%d::SOCKET" % port, control_query="*CTRL?\n")
inst = rm.open_resource("TCPIP0::127.0.0.1::%d::SOCKET" % port)
inst.enable_event(pyvisa.constants.EventType.service_request, pyvisa.constants.EventMechanism.queue)
inst.write("SRQ:RAISE")
print("left open")
"""


def test_sessions_left_open_end_with_the_interpreter(sim):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    finished = subprocess.run(
        [sys.executable, "-c", _LEFT_OPEN_AT_EXIT, str(sim.port)],
        env=env,
        capture_output=True,
        timeout=PATIENCE_S * 3,
    )
    assert finished.returncode == 0, finished.stderr.decode()
    assert finished.stdout == b"left open\n"
    assert b"Traceback" not in finished.stderr and b"Exception ignored" not in finished.stderr


_REPORTS_AT_EXIT = r"""
import os, sys
import ztsock
# Loaded first: the checkout may lie where the unprivileged user cannot read.
driver = ztsock.Driver()
if os.geteuid() == 0:
    # Without the privilege the driver's listener threads cannot raise their
    # priority, and each reports so from its own thread, near the exit.
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
for _ in range(8):
    driver.open_device("127.0.0.1", int(sys.argv[1]), "*CTRL?\n")
"""


def test_reports_from_driver_threads_do_not_hold_up_the_exit(sim):
    import os
    import subprocess
    import sys

    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    runs = [
        subprocess.run(
            [sys.executable, "-c", _REPORTS_AT_EXIT, str(sim.port)],
            env=env,
            capture_output=True,
            timeout=PATIENCE_S,
        )
        # The race is narrow: a regression hangs about one exit in forty.
        for _ in range(20)
    ]
    for run in runs:
        assert run.returncode == 0, run.stderr.decode()
        assert b"Traceback" not in run.stderr
    if not any(b"could not raise my priority" in run.stderr for run in runs):
        pytest.skip("the driver's threads raised their priority: nothing reported near the exit")


# ------------------------------------------------ slices and interruption


@pytest.fixture
def short_slices(monkeypatch):
    # Slices of 1 ms (plus the driver's slack), so that a wait crosses many.
    monkeypatch.setattr(session_module, "SLICE_MS", 1)


def _in_thread(call):
    """Runs call() on a thread; returns (thread, outcome, native id)."""
    outcome = {}
    started = threading.Event()

    def run():
        outcome["tid"] = threading.get_native_id()
        started.set()
        try:
            outcome["result"] = call()
        except ZtError as error:
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    assert started.wait(PATIENCE_S)
    return thread, outcome


SLICED_READS = [
    # first part, second part, read size, term, what the read returns, the next read
    (b"abc", b"def\nrest", 64, b"\n", (b"abcdef\n", Reason.TERM_BYTE), b"rest"),
    (b"abc", b"defgh", 6, None, (b"abcdef", Reason.SIZE), b"gh"),
    (b"abc", b"de\n", 6, b"\n", (b"abcde\n", Reason.SIZE | Reason.TERM_BYTE), None),
    (b"", b"\n", 64, 0x0A, (b"\n", Reason.TERM_BYTE), None),
]


@pytest.mark.parametrize("first,then,size,term,expected,after", SLICED_READS)
def test_a_read_that_waits_across_slices_returns_what_one_call_would(
    driver, short_slices, first, then, size, term, expected, after
):
    server = TrickleServer(first, then)
    try:
        with driver.open_device("127.0.0.1", server.port, timeout_ms=PATIENCE_S * 1000) as s:
            thread, outcome = _in_thread(lambda: s.read(size, term=term))
            wait_for_more_switches(outcome["tid"], 3)  # several slices ran out
            server.release()
            thread.join(PATIENCE_S)
            assert outcome.get("result") == expected, outcome
            if after is not None:
                assert s.read(len(after)).data == after
    finally:
        server.close()


def test_a_sliced_read_still_times_out_at_its_own_deadline(driver, short_slices):
    server = TrickleServer(b"abc")
    try:
        with driver.open_device("127.0.0.1", server.port) as s:
            with pytest.raises(ZtError) as failure:
                s.read(10, timeout_ms=60)
            assert (failure.value.status, failure.value.count, failure.value.data) == (
                Status.TIMEOUT,
                3,
                b"abc",
            )
            assert failure.value.reports == ()  # a timeout reports nothing
    finally:
        server.close()


@pytest.mark.parametrize("kind", [bytes, bytearray], ids=["bytes", "the caller's bytearray"])
def test_a_write_that_waits_across_slices_sends_every_byte_once(driver, short_slices, kind):
    payload = kind(pattern(32 * 1024 * 1024))  # more than the socket buffers hold
    server = TrickleServer(sink=True)
    try:
        with driver.open_device("127.0.0.1", server.port, timeout_ms=PATIENCE_S * 1000) as s:
            thread, outcome = _in_thread(lambda: s.write(payload))
            wait_for_more_switches(outcome["tid"], 3)
            server.release()
            thread.join(PATIENCE_S)
            assert outcome.get("result") == len(payload), outcome
        server.thread.join(PATIENCE_S)
        assert bytes(server.received) == payload
    finally:
        server.close()


def test_ctrl_c_ends_a_blocked_read_and_the_session_goes_on(device):
    main = threading.get_native_id()
    reading = threading.Event()
    signaller = interrupt_main_when(
        lambda: reading.wait(PATIENCE_S) and wait_until_blocked_in_poll(main)
    )
    with pytest.raises(KeyboardInterrupt):
        reading.set()
        device.read(10, timeout_ms=None)  # nothing comes: waits without limit
    signaller.join(PATIENCE_S)
    assert device.query("*IDN?\n") == b"ZT Instruments,SIM-1,0001,1.0\n"


def test_ctrl_c_ends_a_connect_that_never_completes(driver, unanswered_port):
    def connecting():
        wait_until_blocked_in_poll(thread_named("ztsock-open").native_id)

    signaller = interrupt_main_when(connecting)
    with pytest.raises(KeyboardInterrupt):
        # A bound far beyond the test's patience: only Ctrl-C ends it.
        driver.open_device("127.0.0.1", unanswered_port, connect_timeout_ms=PATIENCE_S * 3000)
    signaller.join(PATIENCE_S)


def _listens_on_one_address(driver):
    port = free_port()
    with driver.open_commander(port, bind="127.0.0.2") as commander:
        assert commander.session_kind == constants.SESSION_KIND_COMMANDER
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            return probe.connect_ex(("127.0.0.1", port)) != 0, port
        finally:
            probe.close()


def test_a_commander_listens_on_the_address_it_is_bound_to(driver):
    before = os.environ.get(COMMANDER_BIND_VARIABLE)
    refused_elsewhere, port = _listens_on_one_address(driver)
    assert os.environ.get(COMMANDER_BIND_VARIABLE) == before  # for that open only
    if not refused_elsewhere:
        pytest.skip("this module listens on every address whatever it is told")
    with driver.open_commander(port, bind="127.0.0.2") as commander:
        peer = socket.create_connection(("127.0.0.2", port), timeout=PATIENCE_S)
        with peer:
            peer.sendall(b"hello\n")
            assert commander.read(64, term=b"\n").data == b"hello\n"


def test_a_bind_address_that_is_not_one_is_refused(driver):
    with pytest.raises(ValueError):
        driver.open_commander(free_port(), bind="localhost")
