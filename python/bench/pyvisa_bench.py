#!/usr/bin/env python3
"""The same bulk read and the same queries through PyVISA's '@ztsock' (this
driver) and '@py' (pyvisa-py), against one scripted instrument, in one run.

    python3 python/bench/pyvisa_bench.py [--bytes N] [--queries N] [--json]

Bulk: "DATA? N" answered by N binary bytes, read four ways: read_bytes(N)
at PyVISA's default chunk size and at 1 MiB chunks (PyVISA's own helper,
whose copies cap it near 1 GB/s whatever the backend), the backend's read
operation once for all N bytes, and (@ztsock only) visalib.read_into into a
preallocated buffer. Every byte is checked.
Queries: "*IDN?" round trips with read_termination "\\n". The instrument is
ztsock-sim (ZTSOCK_SIM, else the default build) on an ephemeral port of
127.0.0.1; the module is ZTSOCK_MODULE, else the default build.
"""

import argparse
import json
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault(
    "ZTSOCK_MODULE", os.path.join(ROOT, "build", "default", "u_sockets", "ztsock32.so")
)

import pyvisa  # noqa: E402

DEFAULT_SIM = os.path.join(ROOT, "build", "default", "tools", "sim", "ztsock-sim")
BACKENDS = ("@ztsock", "@py")
MIB = 1024 * 1024


def pattern(count):
    period = bytes((i * 7 + 3) & 0xFF for i in range(256))
    return (period * (count // 256 + 1))[:count]


class Sim:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else b""
        found = re.search(rb"127\.0\.0\.1:(\d+)", line)
        if not found:
            self.stop()
            raise SystemExit("ztsock-sim did not start: %r" % line)
        self.resource = "TCPIP0::127.0.0.1::%s::SOCKET" % found.group(1).decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def bulk(inst, count, chunk_size, expected):
    inst.read_termination = None
    inst.write("DATA? %d" % count)
    start = time.perf_counter()
    data = inst.read_bytes(count, chunk_size=chunk_size)
    elapsed = time.perf_counter() - start
    if data != expected:
        raise SystemExit("%s: the bulk read delivered wrong bytes" % inst.visalib)
    return count / elapsed


def whole(inst, count, expected):
    """The backend's read operation once for the whole block."""
    inst.read_termination = None
    inst.write("DATA? %d" % count)
    start = time.perf_counter()
    with inst.ignore_warning(pyvisa.constants.StatusCode.success_max_count_read):
        data, _ = inst.visalib.read(inst.session, count)
    elapsed = time.perf_counter() - start
    if data != expected:
        raise SystemExit("%s: the read delivered wrong bytes" % inst.visalib)
    return count / elapsed


def into(inst, count, expected):
    """@ztsock's read_into: straight into the caller's buffer."""
    inst.read_termination = None
    buffer = bytearray(count)
    # Touch every page first, as a buffer that is used again would be.
    buffer[::4096] = bytes(len(range(0, count, 4096)))
    inst.write("DATA? %d" % count)
    start = time.perf_counter()
    with inst.ignore_warning(pyvisa.constants.StatusCode.success_max_count_read):
        got, _ = inst.visalib.read_into(inst.session, buffer)
    elapsed = time.perf_counter() - start
    if got != count or buffer != expected:
        raise SystemExit("read_into delivered wrong bytes")
    return count / elapsed


def queries(inst, count):
    inst.read_termination = "\n"
    for _ in range(min(count, 50)):  # warm the path up
        inst.query("*IDN?")
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        reply = inst.query("*IDN?")
        samples.append(time.perf_counter() - start)
        if not reply.startswith("ZT Instruments"):
            raise SystemExit("unexpected reply %r" % reply)
    samples.sort()
    return {
        "median_us": statistics.median(samples) * 1e6,
        "p99_us": samples[int(len(samples) * 0.99) - 1] * 1e6,
        "per_second": len(samples) / sum(samples),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bytes", type=int, default=64 * MIB, help="bulk read size (64 MiB)")
    parser.add_argument("--queries", type=int, default=2000, help="query round trips (2000)")
    parser.add_argument("--sim", default=os.environ.get("ZTSOCK_SIM", DEFAULT_SIM))
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    args = parser.parse_args()

    expected = pattern(args.bytes)
    sim = Sim(args.sim)
    results = {}
    try:
        for backend in BACKENDS:
            rm = pyvisa.ResourceManager(backend)
            try:
                inst = rm.open_resource(sim.resource, write_termination="\n", timeout=60000)
                default_chunk = inst.chunk_size
                results[backend] = {
                    "bulk_default_chunk_MBps": bulk(inst, args.bytes, None, expected) / 1e6,
                    "bulk_1MiB_chunk_MBps": bulk(inst, args.bytes, MIB, expected) / 1e6,
                    "bulk_one_read_MBps": whole(inst, args.bytes, expected) / 1e6,
                    "query": queries(inst, args.queries),
                }
                if hasattr(inst.visalib, "read_into"):
                    results[backend]["bulk_read_into_MBps"] = into(inst, args.bytes, expected) / 1e6
                inst.close()
            finally:
                rm.close()
    finally:
        sim.stop()

    zt, py = results["@ztsock"], results["@py"]
    best_py = max(py["bulk_default_chunk_MBps"], py["bulk_1MiB_chunk_MBps"], py["bulk_one_read_MBps"])
    ratios = {
        "bulk_default_chunk": zt["bulk_default_chunk_MBps"] / py["bulk_default_chunk_MBps"],
        "bulk_1MiB_chunk": zt["bulk_1MiB_chunk_MBps"] / py["bulk_1MiB_chunk_MBps"],
        "bulk_one_read": zt["bulk_one_read_MBps"] / py["bulk_one_read_MBps"],
        "bulk_read_into_over_best_py": zt["bulk_read_into_MBps"] / best_py,
        "query_rate": zt["query"]["per_second"] / py["query"]["per_second"],
    }
    if args.json:
        print(json.dumps({"bytes": args.bytes, "queries": args.queries,
                          "default_chunk": default_chunk, "results": results,
                          "ratio_ztsock_over_py": ratios}, indent=2))
        return
    print("bulk read of %d bytes (MB/s), queries: %d x *IDN?" % (args.bytes, args.queries))
    head = ("backend", "read_bytes", "read_bytes", "one read", "read_into", "query", "query", "queries")
    unit = ("", "%d B chunk" % default_chunk, "1 MiB chunk", "of it all", "", "median us", "p99 us", "per s")
    row = "%-9s %12s %12s %10s %10s %10s %9s %8s"
    print(row % head)
    print(row % unit)
    for backend in BACKENDS:
        r = results[backend]
        print(row % (
            backend,
            "%.0f" % r["bulk_default_chunk_MBps"],
            "%.0f" % r["bulk_1MiB_chunk_MBps"],
            "%.0f" % r["bulk_one_read_MBps"],
            "%.0f" % r["bulk_read_into_MBps"] if "bulk_read_into_MBps" in r else "-",
            "%.1f" % r["query"]["median_us"],
            "%.1f" % r["query"]["p99_us"],
            "%.0f" % r["query"]["per_second"],
        ))
    print("@ztsock / @py: read_bytes %.1fx (default chunk), %.1fx (1 MiB chunk), one read %.1fx,"
          " read_into over pyvisa-py's best %.1fx; queries %.2fx" % (
              ratios["bulk_default_chunk"], ratios["bulk_1MiB_chunk"], ratios["bulk_one_read"],
              ratios["bulk_read_into_over_best_py"], ratios["query_rate"]))


if __name__ == "__main__":
    main()
