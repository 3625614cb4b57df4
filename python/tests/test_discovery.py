"""Discovery on a network of the test's own: two network namespaces joined
by a veth pair, the responder of tests/tools (multicast DNS answers, a VXI-11
portmapper, the scripted instrument behind both addresses) in one and the
Python side in the other. Nothing leaves the namespaces, which are removed
when the test ends, passed or failed; without root the tests are skipped.
"""

import os
import subprocess
import sys

import pytest

from conftest import PATIENCE_S, ROOT, SIM_PATH

RESPONDER = os.path.join(ROOT, "tests", "tools", "discovery_responder.py")
ANNOUNCED = "10.221.0.1"
QUIET = "10.221.0.3"
TOOL_SIDE = "10.221.0.2"
EXPECTED = [
    "TCPIP0::%s::5025::SOCKET" % ANNOUNCED,
    "TCPIP0::%s::5025::SOCKET" % QUIET,
]


def _run(*command, check=True):
    return subprocess.run(command, check=check, capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def network():
    """The namespace the Python side runs in; the responder runs in the other."""
    if os.geteuid() != 0:
        pytest.skip("making network namespaces needs root")
    pid = os.getpid()
    responder_ns, tool_ns = "ztp%dr" % pid, "ztp%dt" % pid
    responder = None
    try:
        try:
            _run("ip", "netns", "add", responder_ns)
            _run("ip", "netns", "add", tool_ns)
            _run("ip", "link", "add", responder_ns, "netns", responder_ns, "type", "veth",
                 "peer", "name", tool_ns, "netns", tool_ns)
        except (OSError, subprocess.CalledProcessError) as e:
            pytest.skip("cannot make network namespaces here: %s" % e)
        for ns, dev, address in ((responder_ns, responder_ns, ANNOUNCED),
                                 (responder_ns, responder_ns, QUIET),
                                 (tool_ns, tool_ns, TOOL_SIDE)):
            _run("ip", "-n", ns, "addr", "add", address + "/24", "broadcast", "+", "dev", dev)
        for ns in (responder_ns, tool_ns):
            _run("ip", "-n", ns, "link", "set", "lo", "up")
            _run("ip", "-n", ns, "link", "set", ns, "up")
        responder = subprocess.Popen(
            ["ip", "netns", "exec", responder_ns, sys.executable, RESPONDER,
             "--mdns-address", ANNOUNCED, "--portmap-address", QUIET,
             "--", SIM_PATH, "--port", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert responder.stdout.readline() == "ready\n"
        yield tool_ns
    finally:
        if responder is not None:
            responder.stdin.close()
            responder.wait(timeout=PATIENCE_S)
        # Removing a namespace removes its end of the veth pair, and so both.
        for ns in (responder_ns, tool_ns):
            _run("ip", "netns", "del", ns, check=False)


def _in_namespace(ns, code):
    result = _run("ip", "netns", "exec", ns, sys.executable, "-c", code)
    return result.stdout.strip()


def test_discover_finds_the_announced_and_the_portmapper_instruments(network):
    shown = _in_namespace(network, "from ztsock.discovery import discover; print(discover(1.5))")
    assert shown == repr(EXPECTED)


def test_list_resources_includes_the_discovered_instruments(network):
    shown = _in_namespace(
        network,
        "import pyvisa; rm = pyvisa.ResourceManager('@ztsock'); "
        "print(sorted(rm.list_resources('?*::SOCKET')))")
    assert shown == repr(EXPECTED)
