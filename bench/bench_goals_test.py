"""bench_goals.py: each goal judged in its direction, reports it cannot judge
refused, and the real tool's JSON of both benches judged whole.

The tool's own runs need ZTSOCK_TOOL (the ctest bench.goals sets it to the
built `ztsock`); without it those cases are skipped.
"""

import copy
import io
import json
import os
import subprocess
from typing import Any, Dict, List, Optional, Tuple

import pytest

import bench_goals

Report = Dict[str, Any]


def row(name: str, driver: float, plain: float) -> Dict[str, Any]:
    return {"name": name, "label": name, "driver": driver, "plain": plain,
            "ratio": driver / plain if plain > 0 else 0}


def calls_report(**ratios: float) -> Report:
    """A calls report whose rows all have the ratio 1 but those given."""
    names = ["query_p50_us", "query_p99_us", "queries_per_second", "bulk_mib_per_s",
             "bulk_term_mib_per_s", "srq_p50_us", "srq_p99_us"]
    return {"bench": "calls",
            "results": [row(n, 100 * ratios.get(n, 1.0), 100) for n in names],
            "figures": [{"name": "idle_cpu_percent", "label": "", "value": ratios.get("cpu", 0.1)},
                        {"name": "idle_close_ms", "label": "", "value": 50}],
            "notes": []}


def sessions_report(**driver: float) -> Report:
    """A sessions report that meets every goal, but for the driver figures given."""
    plain = {"descriptors_per_session": 1.5, "resident_kib_per_session": 4, "threads_per_session": 0,
             "open_first_us": 50, "open_last_us": 50, "open_control_first_us": 90,
             "open_control_last_us": 90, "open_close_per_s": 9000, "open_close_control_per_s": 4000,
             "idle_cpu_percent": 0, "idle_wakeups_per_s": 0, "close_all_ms": 30}
    good = {"descriptors_per_session": 1.5, "resident_kib_per_session": 20, "threads_per_session": 1,
            "open_first_us": 80, "open_last_us": 80, "open_control_first_us": 200,
            "open_control_last_us": 200, "open_close_per_s": 7000, "open_close_control_per_s": 3000,
            "idle_cpu_percent": 0.1, "idle_wakeups_per_s": 0, "close_all_ms": 300}
    good.update(driver)
    return {"bench": "sessions", "results": [row(n, good[n], plain[n]) for n in plain],
            "figures": [], "notes": []}


def run(report: Any) -> Tuple[int, str, str]:
    out, err = io.StringIO(), io.StringIO()
    text = report if isinstance(report, str) else json.dumps(report)
    code = bench_goals.main([], io.StringIO(text), out, err)
    return code, out.getvalue(), err.getvalue()


def verdict_of(report: Report, name: str) -> Optional[bool]:
    for v in bench_goals.judge(report):
        if v.goal.name == name:
            return v.met
    return None


# (what, report, the goal looked at, met)
JUDGED: List[Tuple[str, Report, str, bool]] = [
    ("latency at its limit", calls_report(query_p50_us=1.10), "query_p50_us", True),
    ("latency past it", calls_report(query_p99_us=1.11), "query_p99_us", False),
    ("throughput at its floor", calls_report(bulk_mib_per_s=0.90), "bulk_mib_per_s", True),
    ("throughput below it", calls_report(bulk_mib_per_s=0.89), "bulk_mib_per_s", False),
    ("term-byte reads at their floor", calls_report(bulk_term_mib_per_s=0.70),
     "bulk_term_mib_per_s", True),
    ("SRQ p99 past its limit", calls_report(srq_p99_us=1.51), "srq_p99_us", False),
    ("idle CPU below 1 %", calls_report(cpu=0.99), "idle_cpu_percent", True),
    ("idle CPU at 1 % is not below it", calls_report(cpu=1.0), "idle_cpu_percent", False),
    ("descriptors at their limit", sessions_report(descriptors_per_session=1.6),
     "descriptors_per_session", True),
    ("descriptors past it", sessions_report(descriptors_per_session=1.61), "descriptors_per_session", False),
    ("memory past 64 KiB", sessions_report(resident_kib_per_session=65), "resident_kib_per_session", False),
    ("open at twice the plain time", sessions_report(open_last_us=100), "open_last_us", True),
    ("open slower than that", sessions_report(open_first_us=101), "open_first_us", False),
    ("open + close at the plain rate over 1.5", sessions_report(open_close_per_s=6000),
     "open_close_per_s", True),
    ("open + close slower", sessions_report(open_close_control_per_s=2600),
     "open_close_control_per_s", False),
    ("idle CPU of the sessions past 0.5 %", sessions_report(idle_cpu_percent=0.51),
     "idle_cpu_percent", False),
    ("close all past a second", sessions_report(close_all_ms=1001), "close_all_ms", False),
]


@pytest.mark.parametrize("what,report,name,met", JUDGED, ids=[c[0] for c in JUDGED])
def test_each_goal_is_judged_in_its_direction(what: str, report: Report, name: str, met: bool) -> None:
    assert verdict_of(report, name) is met
    code, out, _ = run(report)
    assert code == (0 if met else 1), out
    line = next(ln for ln in out.splitlines() if ln.startswith(name + " "))
    assert line.endswith("met") if met else "MISSED" in line
    assert out.splitlines()[-1] == ("every goal met" if met else "some goals MISSED")


def test_a_report_that_meets_every_goal_says_so_once_per_goal() -> None:
    for report in (calls_report(), sessions_report()):
        code, out, _ = run(report)
        assert code == 0, out
        assert len(out.splitlines()) == len(bench_goals.GOALS[report["bench"]]) + 1


def test_idle_figures_left_out_of_the_run_are_not_judged() -> None:
    report = calls_report(bulk_mib_per_s=0.5)
    report["figures"] = []
    verdicts = {v.goal.name: v for v in bench_goals.judge(report)}
    assert verdicts["idle_cpu_percent"].figure is None
    assert verdicts["idle_cpu_percent"].met
    assert not verdicts["bulk_mib_per_s"].met  # the rest still counts
    assert run(report)[0] == 1


def test_a_ratio_without_a_plain_figure_is_missed() -> None:
    report = calls_report()
    report["results"][0] = row("query_p50_us", 50, 0)  # ratio 0: "faster" than anything
    assert verdict_of(report, "query_p50_us") is False
    report["results"][0]["ratio"] = None
    assert verdict_of(report, "query_p50_us") is False


def without(report: Report, list_key: str, name: str) -> Report:
    changed = copy.deepcopy(report)
    changed[list_key] = [e for e in changed[list_key] if e["name"] != name]
    return changed


# (what, input, a word of the message)
REFUSED: List[Tuple[str, Any, str]] = [
    ("not JSON", "query_p50_us 1.07", "Expecting value"),
    ("no bench named", {"results": []}, "not a report"),
    ("an unknown bench", {"bench": "other", "results": [], "figures": []}, "not a report"),
    ("a goal's row renamed", without(calls_report(), "results", "srq_p99_us"), "srq_p99_us"),
    ("a goal's figure renamed beside others", without(calls_report(), "figures", "idle_cpu_percent"),
     "idle_cpu_percent"),
    ("a sessions row gone", without(sessions_report(), "results", "close_all_ms"), "close_all_ms"),
    ("no results list", {"bench": "calls", "figures": []}, "results"),
]


@pytest.mark.parametrize("what,given,word", REFUSED, ids=[c[0] for c in REFUSED])
def test_what_cannot_be_judged_is_refused(what: str, given: Any, word: str) -> None:
    code, out, err = run(given)
    assert code == 2
    assert out == ""
    assert word in err


TOOL = os.environ.get("ZTSOCK_TOOL")


@pytest.mark.skipif(not TOOL, reason="ZTSOCK_TOOL names no built ztsock")
@pytest.mark.parametrize("args", [["bench", "--quick", "--json"],
                                  ["bench", "--sessions", "60", "--quick", "--json"]],
                         ids=["calls", "sessions"])
def test_the_tools_own_json_is_judged_on_every_goal(args: List[str]) -> None:
    assert TOOL
    done = subprocess.run([TOOL] + args, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    verdicts = bench_goals.judge(report)  # no BadReport: every goal finds its figure
    assert [v.goal.name for v in verdicts] == [g.name for g in bench_goals.GOALS[report["bench"]]]
    # The figures depend on the machine; that each was there to judge does not.
    assert all(v.figure is not None for v in verdicts), verdicts
    assert run(done.stdout)[0] in (0, 1)
