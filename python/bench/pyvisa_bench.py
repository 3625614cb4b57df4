#!/usr/bin/env python3
"""PyVISA's '@ztsock' (this driver) beside '@py' (pyvisa-py) on one scripted
instrument, in one run, with PyVISA's own ceiling for bulk reads.

    python3 python/bench/pyvisa_bench.py [--bytes N] [--block N] [--calls N]
                                         [--queries N] [--json]

The two backends take turns, round by round, so that both meet the same
load of the machine. Per call (microseconds, the median of the rounds):
  read     visalib.read(session, 256) with the termination character on, on
           a binary payload with line feeds inside ("DATA? N": byte i is
           i*7+3 mod 256, so one line feed every 256 bytes): each read ends
           at a line feed or at 256 bytes.
  write    visalib.write of a 6-byte command. pyvisa-py cannot set
           VI_ATTR_TCPIP_NODELAY and leaves Nagle's algorithm on, so @ztsock
           is measured with no-delay off as well (the like-for-like figure,
           "write") and on, its default ("write, no-delay").
  *IDN?    inst.query("*IDN?"), a whole round trip, in batches of 20
           taking turns; the median of all.
Blocks and bulk:
  query_binary_values  a 10 MB definite block ("CURV? N") with line feeds
           inside, datatype "B", container bytes: PyVISA's reads stop at
           each line feed, so the cost of one call decides its time.
  read_raw    N bytes of text and a line feed ("DATA?T"), 4 MiB chunks.
  read_bytes  N binary bytes ("DATA? N"), 4 MiB chunks, termination off.
  read_into   (@ztsock) visalib.read_into into a buffer used again.
  (the block: the median of three; bulk: the best of three)
  ceiling  the same read_raw and read_bytes over a backend whose read hands
           back a chunk it has ready at once: what PyVISA itself costs.

The goals printed beside the figures: per call at most 0.7 x @py, the block
at most 0.8 x @py, bulk at least 0.8 x the ceiling. Every byte is checked.
The instrument is ztsock-sim (ZTSOCK_SIM, else the default build) on an
ephemeral port of 127.0.0.1; the module is ZTSOCK_MODULE, else the default
build.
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
from typing import Any, Callable, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault(
    "ZTSOCK_MODULE", os.path.join(ROOT, "build", "default", "u_sockets", "ztsock32.so")
)

import pyvisa  # noqa: E402
from pyvisa.constants import VI_ATTR_TCPIP_NODELAY, StatusCode  # noqa: E402

from pyvisa_ztsock import ZtsockVisaLibrary  # noqa: E402

DEFAULT_SIM = os.path.join(ROOT, "build", "default", "tools", "sim", "ztsock-sim")
BACKENDS = ("@ztsock", "@py")
MIB = 1024 * 1024
CHUNK = 4 * MIB
ROUNDS = 5


def pattern(count: int) -> bytes:
    period = bytes((i * 7 + 3) & 0xFF for i in range(256))
    return (period * (count // 256 + 1))[:count]


def text_pattern(count: int) -> bytes:
    period = bytes(ord("A") + i % 26 for i in range(26))
    return (period * (count // 26 + 1))[:count]


class Sim:
    def __init__(self, path: str) -> None:
        self.process = subprocess.Popen([path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        assert self.process.stdout is not None
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline() if ready else b""
        found = re.search(rb"127\.0\.0\.1:(\d+)", line)
        if not found:
            self.stop()
            raise SystemExit("ztsock-sim did not start: %r" % line)
        self.resource = "TCPIP0::127.0.0.1::%s::SOCKET" % found.group(1).decode()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class CeilingLibrary(ZtsockVisaLibrary):
    """'@ztsock' with a read that costs nothing: it hands back a chunk it
    holds ready, so that read_raw and read_bytes measure PyVISA alone."""

    ready = b""
    left = 0

    def load(self, payload: bytes) -> None:
        self.ready = payload[:CHUNK]
        self.left = len(payload)

    def read(self, session: Any, count: int) -> Tuple[bytes, StatusCode]:
        left = self.left
        chunk = self.ready if count == len(self.ready) else self.ready[:count]
        if left <= count:
            self.left = 0
            return chunk[:left], self._done(session, StatusCode.success_termination_character_read)
        self.left = left - count
        return chunk, self._done(session, StatusCode.success_max_count_read)


def timed(function: Callable[[], Any]) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def per_call_read(inst: Any, calls: int) -> float:
    """Microseconds of one visalib.read(session, 256) on a line-feed-rich
    payload, in one round."""
    inst.read_termination = "\n"
    lib, session = inst.visalib, inst.session
    with inst.ignore_warning(StatusCode.success_max_count_read):
        inst.write("DATA? %d" % (calls * 256 + 2))
        lib.read(session, 256)  # ends at the first line feed, byte 1
        read = lib.read
        start = time.perf_counter()
        for _ in range(calls):
            read(session, 256)
        return (time.perf_counter() - start) / calls * 1e6


def per_call_write(inst: Any, calls: int) -> float:
    inst.read_termination = "\n"
    lib, session = inst.visalib, inst.session
    write = lib.write
    start = time.perf_counter()
    for _ in range(calls):
        write(session, b"*CLS\r\n")
    elapsed = time.perf_counter() - start
    inst.query("*IDN?")  # the instrument has read them all
    return elapsed / calls * 1e6


def queries(inst: Any, count: int) -> List[float]:
    """Microseconds of each of count *IDN? round trips."""
    inst.read_termination = "\n"
    samples = []
    for _ in range(count):
        start = time.perf_counter()
        reply = inst.query("*IDN?")
        samples.append((time.perf_counter() - start) * 1e6)
        if not reply.startswith("ZT Instruments"):
            raise SystemExit("unexpected reply %r" % reply)
    return samples


def binary_block(inst: Any, size: int, expected: bytes) -> float:
    """Seconds for query_binary_values of a size-byte block."""
    inst.read_termination = "\n"
    start = time.perf_counter()
    values = inst.query_binary_values("CURV? %d" % size, datatype="B", container=bytes)
    elapsed = time.perf_counter() - start
    if values != expected:
        raise SystemExit("%s: the block came back wrong" % inst.visalib)
    return elapsed


def bulk_read_raw(inst: Any, count: int, expected: bytes) -> float:
    """MB/s of read_raw over count text bytes and a line feed."""
    inst.read_termination = "\n"
    inst.write("DATA?T %d" % (count - 1))
    start = time.perf_counter()
    data = inst.read_raw(CHUNK)
    elapsed = time.perf_counter() - start
    if data != expected:
        raise SystemExit("%s: read_raw delivered wrong bytes" % inst.visalib)
    return count / elapsed / 1e6


def bulk_read_bytes(inst: Any, count: int, expected: bytes) -> float:
    inst.read_termination = None
    inst.write("DATA? %d" % count)
    start = time.perf_counter()
    data = inst.read_bytes(count, chunk_size=CHUNK)
    elapsed = time.perf_counter() - start
    if data != expected:
        raise SystemExit("%s: read_bytes delivered wrong bytes" % inst.visalib)
    return count / elapsed / 1e6


def bulk_read_into(inst: Any, count: int, expected: bytes, buffer: bytearray) -> float:
    inst.read_termination = None
    inst.write("DATA? %d" % count)
    start = time.perf_counter()
    with inst.ignore_warning(StatusCode.success_max_count_read):
        got, _ = inst.visalib.read_into(inst.session, buffer)
    elapsed = time.perf_counter() - start
    if got != count or buffer != expected:
        raise SystemExit("read_into delivered wrong bytes")
    return count / elapsed / 1e6


def best_of(rounds: int, measure: Callable[[], float]) -> float:
    return max(measure() for _ in range(rounds))


class Ceiling:
    """PyVISA's read_raw and read_bytes over CeilingLibrary."""

    def __init__(self, resource: str, count: int, raw: bytes, binary: bytes) -> None:
        self.library = CeilingLibrary(os.environ["ZTSOCK_MODULE"])
        self.rm = pyvisa.ResourceManager(self.library)
        self.inst: Any = self.rm.open_resource(resource, write_termination="\n", timeout=60000)
        self.count, self.raw, self.binary = count, raw, binary

    def read_raw(self) -> float:
        self.inst.read_termination = "\n"
        self.library.load(self.raw)
        return self.count / timed(lambda: self.inst.read_raw(CHUNK)) / 1e6

    def read_bytes(self) -> float:
        self.inst.read_termination = None
        self.library.load(self.binary)
        return self.count / timed(lambda: self.inst.read_bytes(self.count, chunk_size=CHUNK)) / 1e6

    def close(self) -> None:
        self.inst.close()
        self.rm.close()


def run_backends(sim: Sim, args: argparse.Namespace, data: Dict[str, bytes]) -> Dict[str, Dict[str, float]]:
    """Every figure of both backends. The two take turns, round by round,
    so that both meet the same load of the machine; per-call figures are
    medians of the rounds, bulk figures the best round."""
    managers = {backend: pyvisa.ResourceManager(backend) for backend in BACKENDS}
    try:
        insts: Dict[str, Any] = {
            backend: rm.open_resource(sim.resource, write_termination="\n", timeout=60000)
            for backend, rm in managers.items()
        }
        zt = insts["@ztsock"]
        samples: Dict[str, Dict[str, List[float]]] = {b: {} for b in BACKENDS}

        def sample(backend: str, key: str, value: float) -> None:
            samples[backend].setdefault(key, []).append(value)

        for _ in range(ROUNDS):
            for backend, inst in insts.items():
                if backend == "@ztsock":
                    # Like @py's socket, which pyvisa-py leaves with Nagle's
                    # algorithm on; then as @ztsock opens it, no-delay on.
                    inst.set_visa_attribute(VI_ATTR_TCPIP_NODELAY, False)
                    sample(backend, "write_us", per_call_write(inst, args.calls))
                    inst.set_visa_attribute(VI_ATTR_TCPIP_NODELAY, True)
                    sample(backend, "write_nodelay_us", per_call_write(inst, args.calls))
                else:
                    sample(backend, "write_us", per_call_write(inst, args.calls))
                sample(backend, "read_us", per_call_read(inst, args.calls))
        for inst in insts.values():
            queries(inst, min(args.queries, 50))  # warm the path up
        batch = 20
        for _ in range(max(1, args.queries // batch)):
            for backend, inst in insts.items():
                samples[backend].setdefault("query_us", []).extend(queries(inst, batch))
        ceiling = Ceiling(sim.resource, args.bytes, data["raw"], data["binary"])
        samples["ceiling"] = {}
        for _ in range(3):
            for backend, inst in insts.items():
                sample(backend, "block_s", binary_block(inst, args.block, data["block"]))
                sample(backend, "read_raw_MBps", bulk_read_raw(inst, args.bytes, data["raw"]))
                sample(backend, "read_bytes_MBps", bulk_read_bytes(inst, args.bytes, data["binary"]))
            sample("ceiling", "read_raw", ceiling.read_raw())
            sample("ceiling", "read_bytes", ceiling.read_bytes())
        ceiling.close()
        buffer = bytearray(args.bytes)
        for _ in range(3):
            sample("@ztsock", "read_into_MBps", bulk_read_into(zt, args.bytes, data["binary"], buffer))
        for inst in insts.values():
            inst.close()
    finally:
        for rm in managers.values():
            rm.close()
    results: Dict[str, Dict[str, float]] = {}
    for backend, figures in samples.items():
        results[backend] = {
            key: (max(values) if backend == "ceiling" or key.endswith("MBps") else statistics.median(values))
            for key, values in figures.items()
        }
    return results


# (label, figure, unit, what it is held against, goal, lower is better)
GOALS: List[Tuple[str, str, str, str, float, bool]] = [
    ("read 256 B, line feeds inside", "read_us", "us", "@py", 0.7, True),
    ("write 6 B", "write_us", "us", "@py", 0.7, True),
    ("write 6 B, no-delay (default)", "write_nodelay_us", "us", "@py:write_us", 0.0, True),
    ("*IDN? query", "query_us", "us", "@py", 0.7, True),
    ("query_binary_values block", "block_s", "s", "@py", 0.8, True),
    ("read_raw, 4 MiB chunks", "read_raw_MBps", "MB/s", "ceiling:read_raw", 0.8, False),
    ("read_bytes, 4 MiB chunks", "read_bytes_MBps", "MB/s", "ceiling:read_bytes", 0.8, False),
    ("read_into", "read_into_MBps", "MB/s", "ceiling:read_bytes", 0.0, False),
]


def compare(results: Dict[str, Dict[str, float]]) -> List[Dict[str, Any]]:
    rows = []
    zt = results["@ztsock"]
    for label, key, unit, against, goal, lower in GOALS:
        if key not in zt:
            continue
        source, _, other_key = against.partition(":")
        other = results[source].get(other_key or key)
        ratio = zt[key] / other if other else None
        met: Optional[bool] = None
        if goal and ratio is not None:
            met = ratio <= goal if lower else ratio >= goal
        rows.append({
            "figure": label, "unit": unit, "ztsock": zt[key],
            "py": results["@py"].get(key), "against": against.replace(":", " "),
            "other": other, "ratio": ratio, "goal": goal, "lower_is_better": lower, "met": met,
        })
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--bytes", type=int, default=64 * MIB, help="bulk read size (64 MiB)")
    parser.add_argument("--block", type=int, default=10_000_000, help="binary block size (10 MB)")
    parser.add_argument("--calls", type=int, default=20000, help="calls per round of the per-call figures")
    parser.add_argument("--queries", type=int, default=2000, help="query round trips (2000)")
    parser.add_argument("--sim", default=os.environ.get("ZTSOCK_SIM", DEFAULT_SIM))
    parser.add_argument("--json", action="store_true", help="print one JSON object")
    args = parser.parse_args()

    data = {
        "block": pattern(args.block),
        "binary": pattern(args.bytes),
        "raw": text_pattern(args.bytes - 1) + b"\n",
    }
    sim = Sim(args.sim)
    results: Dict[str, Dict[str, float]] = {}
    try:
        results.update(run_backends(sim, args, data))
    finally:
        sim.stop()
    rows = compare(results)
    if args.json:
        print(json.dumps({"bytes": args.bytes, "block": args.block, "calls": args.calls,
                          "queries": args.queries, "results": results, "comparison": rows}, indent=2))
        return
    print("PyVISA %s; bulk %d bytes, block %d bytes, %d calls a round, %d queries"
          % (pyvisa.__version__, args.bytes, args.block, args.calls, args.queries))
    print("ceiling: read_raw %.0f MB/s, read_bytes %.0f MB/s (PyVISA over a read that costs nothing)"
          % (results["ceiling"]["read_raw"], results["ceiling"]["read_bytes"]))
    line = "%-32s %6s %10s %10s  %-18s %6s  %s"
    print(line % ("figure", "unit", "@ztsock", "@py", "held against", "ratio", "goal"))
    for row in rows:
        goal = "-"
        if row["goal"]:
            goal = "%s %.1f: %s" % ("<=" if row["lower_is_better"] else ">=", row["goal"],
                                    "met" if row["met"] else "NOT met")
        print(line % (
            row["figure"], row["unit"], "%.2f" % row["ztsock"],
            "-" if row["py"] is None else "%.2f" % row["py"], row["against"],
            "-" if row["ratio"] is None else "%.2f" % row["ratio"], goal,
        ))


if __name__ == "__main__":
    main()
