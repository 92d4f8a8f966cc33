#!/usr/bin/env python3
"""Compares two vortrace-bench results files row by row, with Google
Benchmark's own comparison (compare.py's gbench.report, from Debian's
libbenchmark-tools) and sets the exit status by its verdicts.

    tools/compare_bench.py [--alpha A] OLD.json NEW.json

For every row in both files (by name, such as
device/workers:15/particles:65536): the old and new median seconds, their
ratio and change, the p-value of the library's Mann-Whitney U test of the
runs' times, and the verdict: faster or slower where p lies below the level
A (default 0.05), the same within the noise where it does not, too few runs
to tell where the runs a side cannot reach the level at all.  Then the
geometric mean of the rows' median ratios.  Runs that failed (the library's
error_occurred or skipped) are left out, with a line saying so.

Exit status: 0 no row got slower; 2 a file that cannot be read or is not
results, no row in both, or a bad argument; 3 some row got slower beyond
the noise; 4 no row got slower, but some row had too few runs to tell (the
message names the -n that would do).
"""
import argparse
import json
import math
import os
import pathlib
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from pictures import printable  # noqa: E402

TOOL = "compare_bench"
LIBRARY = "/usr/share/benchmark"
MAX_BYTES = 1 << 30  # a results file of 30,000 runs a side is some 30 MB
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def fail(message, status=2):
    print(f"{TOOL}: {message}", file=sys.stderr)
    sys.exit(status)


def library():
    """gbench.report, and SciPy's U test for the reach of a number of runs.
    Debian's packages belong to the system's interpreter, which need not be
    the first python3 on the PATH: the tool runs again under it."""
    sys.path.insert(0, LIBRARY)
    try:
        from gbench import report
        from scipy.stats import mannwhitneyu
    except ImportError:
        system = "/usr/bin/python3"
        if os.path.exists(system) and os.path.realpath(sys.executable) != os.path.realpath(system):
            os.execv(system, [system, *sys.argv])
        fail("needs Google Benchmark's compare tool and SciPy (Debian: libbenchmark-tools and "
             "python3-scipy, which tools/setup.sh test installs)")
    return report, mannwhitneyu


def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def load(path):
    """The rows of a results file: {name: [entries]}, in the file's order,
    each entry a run with its times in seconds; and the lines saying which
    runs failed."""
    shown = printable(path)
    if os.path.exists(path) and not os.path.isfile(path):
        fail(f"cannot compare {shown}: not a regular file")
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_BYTES + 1)
    except OSError as e:
        fail(f"cannot compare {shown}: {e.strerror}")
    if len(data) > MAX_BYTES:
        fail(f"cannot compare {shown}: larger than {MAX_BYTES >> 20} MB, no results file")
    try:
        document = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        fail(f"cannot compare {shown}: not JSON")
    if not isinstance(document, dict) or not isinstance(document.get("benchmarks"), list):
        fail(f"cannot compare {shown}: holds no \"benchmarks\" list: not results in Google Benchmark's layout")
    rows, failed = {}, []
    for k, entry in enumerate(document["benchmarks"]):
        if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
            fail(f"cannot compare {shown}: entry {k} of \"benchmarks\" is not an object with a string \"name\"")
        name = entry["name"]
        if entry.get("run_type") == "aggregate":
            continue
        if entry.get("error_occurred") is True or entry.get("skipped") not in (None, False, 0):
            failed.append(f"{TOOL}: a run of {printable(name)} in {shown} failed "
                          f"({printable(entry.get('error_message', 'skipped'))}): left out")
            continue
        unit = UNITS.get(entry.get("time_unit")) if isinstance(entry.get("time_unit"), str) else None
        real, cpu = entry.get("real_time"), entry.get("cpu_time")
        if unit is None or not number(real) or not real > 0 or not number(cpu) or cpu < 0 or \
                not 1e-12 < real * unit < 1e12:
            fail(f"cannot compare {shown}: the run of {printable(name)} (entry {k}) has no real_time and cpu_time "
                 "in ns, us, ms or s that a run can take")
        rows.setdefault(name, []).append({"name": name, "run_type": "iteration", "time_unit": "s",
                                          "real_time": real * unit, "cpu_time": cpu * unit})
    if not rows:
        fail(f"cannot compare {shown}: holds no runs")
    return rows, failed


def main():
    parser = argparse.ArgumentParser(prog=TOOL, description=__doc__.split("\n\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--alpha", default="0.05", help="the level of the test, above 0 and below 1 (default 0.05)")
    arguments = parser.parse_args()
    try:
        alpha = float(arguments.alpha)
    except ValueError:
        alpha = math.nan
    if not 0 < alpha < 1 or not all(c in "0123456789.e-" for c in arguments.alpha):
        fail(f"--alpha {printable(arguments.alpha)}: give a level above 0 and below 1, such as 0.05")
    old, old_failed = load(arguments.old)
    new, new_failed = load(arguments.new)
    report, mannwhitneyu = library()
    for line in old_failed + new_failed:
        print(line, file=sys.stderr)

    def reach(m, n):
        """The smallest p-value the test gives m runs against n: two samples apart."""
        return mannwhitneyu(range(m), range(m, m + n), alternative="two-sided").pvalue if m >= 2 and n >= 2 else 1.0

    shared = [name for name in new if name in old]
    if not shared:
        fail(f"no row is in both {printable(arguments.old)} and {printable(arguments.new)}: nothing was compared")
    width = max(3, *(len(printable(name)) for name in shared))
    print(f"{printable(arguments.new)} against {printable(arguments.old)} (a U test at alpha {alpha:g}):")
    print(f"{'row':<{width}} {'old s':>9} {'new s':>9} {'ratio':>7} {'change':>8} {'p':>7}  verdict")
    log_sum, slower, fewest_kept = 0.0, False, None
    for name in shared:
        # The library's U test of the row's times (its difference report
        # drops a p-value that underflows to 0, and pairs rows in time
        # quadratic in their number).
        times = [[e["real_time"] for e in old[name]], [e["real_time"] for e in new[name]]]
        _, _, p = report.calc_utest([[e["cpu_time"] for e in old[name]], [e["cpu_time"] for e in new[name]]], times)
        before = statistics.median(e["real_time"] for e in old[name])
        after = statistics.median(e["real_time"] for e in new[name])
        ratio = after / before
        log_sum += math.log(ratio)
        if p is None or reach(len(old[name]), len(new[name])) >= alpha:
            verdict = "too few runs to tell"
            fewest_kept = len(old[name]) if fewest_kept is None else min(fewest_kept, len(old[name]))
        elif p < alpha:
            verdict = "slower" if after > before else "faster"
            slower = slower or after > before
        else:
            verdict = "same within the noise"
        p_text = f"{p:7.3f}" if p is not None else f"{'-':>7}"
        print(f"{printable(name):<{width}} {before:9.4g} {after:9.4g} {ratio:7.3f} {(ratio - 1) * 100:+7.1f}% "
              f"{p_text}  {verdict}")
    mean = math.exp(log_sum / len(shared))
    print(f"geometric mean of the median ratios over {len(shared)} row{'s' if len(shared) != 1 else ''}: "
          f"{mean:.3f} ({(mean - 1) * 100:+.1f}%)")
    sys.stdout.flush()
    if fewest_kept is not None:
        needed = next((n for n in range(2, 1001) if reach(fewest_kept, n) < alpha), None)
        can = f"-n {needed} or more in the later run can" if needed else "no number of runs can"
        print(f"{TOOL}: warning: some rows have too few runs for the U test to reach alpha {alpha:g}: "
              f"against their {fewest_kept} kept run{'s' if fewest_kept != 1 else ''}, {can}", file=sys.stderr)
    return 3 if slower else 4 if fewest_kept is not None else 0


if __name__ == "__main__":
    sys.exit(main())
