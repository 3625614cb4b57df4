#!/usr/bin/env python3
"""The project's performance goals, judged on the JSON of `ztsock bench`.

    ztsock bench --json | bench/bench_goals.py
    ztsock bench --sessions 10000 --json > sessions.json
    bench/bench_goals.py sessions.json

`ztsock bench` measures and prints figures for anyone who runs it; what the
driver is held to is ours, and lives here. One line per goal: the figure,
the goal and "met" or "MISSED". The exit status is 0 when every goal is
met, 1 when one is missed, 2 when the input is not a report this script
knows or a goal's figure is missing from it (a renamed row must not pass
unjudged). The idle-sessions figures of the calls bench are judged only
when the report has them: a RESOURCE, --idle-sessions 0 and Windows leave
them out, and the report's notes say so.
"""

import json
import sys
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, TextIO, Tuple


@dataclass(frozen=True)
class Goal:
    name: str  # the row's or figure's "name" in the report
    field: str  # "ratio" (driver / plain), "driver" (absolute) or "value" (a figure)
    at_most: bool  # the figure at most limit; else at least limit
    limit: float
    strict: bool = False  # below (or above) the limit, not equal to it

    def met_by(self, figure: float) -> bool:
        if self.at_most:
            return figure < self.limit if self.strict else figure <= self.limit
        return figure > self.limit if self.strict else figure >= self.limit

    def text(self) -> str:
        sign = ("<" if self.strict else "<=") if self.at_most else (">" if self.strict else ">=")
        return "%s %s %g" % (self.field, sign, self.limit)


# For each bench of the report ("bench" in its JSON), its goals.
GOALS: Dict[str, List[Goal]] = {
    "calls": [
        Goal("query_p50_us", "ratio", True, 1.10),
        Goal("query_p99_us", "ratio", True, 1.10),
        Goal("bulk_mib_per_s", "ratio", False, 0.90),
        Goal("bulk_term_mib_per_s", "ratio", False, 0.70),
        Goal("srq_p99_us", "ratio", True, 1.50),
        Goal("idle_cpu_percent", "value", True, 1.0, strict=True),
    ],
    "sessions": [
        Goal("descriptors_per_session", "driver", True, 1.6),
        Goal("resident_kib_per_session", "driver", True, 64.0),
        Goal("open_first_us", "ratio", True, 2.0),
        Goal("open_last_us", "ratio", True, 2.0),
        # At least the plain client's rate over 1.5.
        Goal("open_close_per_s", "ratio", False, 1 / 1.5),
        Goal("open_close_control_per_s", "ratio", False, 1 / 1.5),
        Goal("idle_cpu_percent", "driver", True, 0.5),
        Goal("close_all_ms", "driver", True, 1000.0),
    ],
}


class BadReport(Exception):
    """The input is not a report these goals can judge."""


@dataclass(frozen=True)
class Verdict:
    goal: Goal
    figure: Optional[float]  # None: not measured in this run
    met: bool
    why: str = ""  # for a goal missed without a figure to judge


def _entries(report: Dict[str, Any], key: str) -> Dict[str, Dict[str, Any]]:
    entries = report.get(key)
    if not isinstance(entries, list):
        raise BadReport('no list "%s" in the report' % key)
    return {str(e.get("name")): e for e in entries if isinstance(e, dict)}


def judge(report: Any) -> List[Verdict]:
    """Each goal of the report's bench with its verdict; BadReport when the
    report is not one, or lacks a figure a goal needs."""
    if not isinstance(report, dict) or report.get("bench") not in GOALS:
        raise BadReport('not a report of `ztsock bench --json` (its "bench" is not one of %s)'
                        % ", ".join(sorted(GOALS)))
    results = _entries(report, "results")
    figures = _entries(report, "figures")
    verdicts = []
    for goal in GOALS[report["bench"]]:
        source = figures if goal.field == "value" else results
        entry = source.get(goal.name)
        if entry is None:
            if source is figures and not figures:
                verdicts.append(Verdict(goal, None, True, "not measured in this run"))
                continue
            raise BadReport('the report has no "%s"' % goal.name)
        figure = entry.get(goal.field)
        if not isinstance(figure, (int, float)) or isinstance(figure, bool):
            verdicts.append(Verdict(goal, None, False, "no figure (%r)" % (figure,)))
        elif goal.field == "ratio" and not entry.get("plain"):
            # A ratio over nothing: the plain side did not run.
            verdicts.append(Verdict(goal, None, False, "no plain figure to compare with"))
        else:
            verdicts.append(Verdict(goal, float(figure), goal.met_by(float(figure))))
    return verdicts


def render(verdicts: List[Verdict]) -> Tuple[str, bool]:
    """The verdicts as lines, and whether every goal was met."""
    lines = []
    for v in verdicts:
        figure = "-" if v.figure is None else "%.3f" % v.figure
        mark = ("met" if v.met else "MISSED") if v.figure is not None or not v.met else "-"
        why = "  (%s)" % v.why if v.why else ""
        lines.append("%-26s %12s  %-18s %s%s" % (v.goal.name, figure, v.goal.text(), mark, why))
    every = all(v.met for v in verdicts)
    lines.append("every goal met" if every else "some goals MISSED")
    return "\n".join(lines) + "\n", every


def main(argv: List[str], stdin: TextIO, stdout: TextIO, stderr: TextIO) -> int:
    if len(argv) > 1 or (argv and argv[0] in ("-h", "--help")):
        stderr.write(__doc__ or "")
        return 2
    try:
        if argv:
            with open(argv[0], encoding="utf-8") as f:
                report = json.load(f)
        else:
            report = json.load(stdin)
        verdicts = judge(report)
    except (OSError, ValueError, BadReport) as e:
        stderr.write("bench_goals: %s\n" % e)
        return 2
    text, every = render(verdicts)
    stdout.write(text)
    return 0 if every else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:], sys.stdin, sys.stdout, sys.stderr))
