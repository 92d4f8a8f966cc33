#!/usr/bin/env python3
"""Compares two builds of vortrace-bench row by row, judged by Google
Benchmark's own U test (compare.py's gbench.report, from Debian's
libbenchmark-tools) and by the smallest change worth reporting; sets the
exit status by its verdicts.

    tools/compare_bench.py [options] OLD.json NEW.json
    tools/compare_bench.py [options] --run OLD_BENCH NEW_BENCH [-- BENCH_OPTIONS]

The first form compares two results files kept from earlier runs (--json
or --benchmark_out): OLD is the one before the change, NEW the one after.
Two runs made one after the other on a machine whose speed drifts differ
by the drift too, so the second form is the one to trust: it runs the two
programs OLD_BENCH and NEW_BENCH itself, in an even number of rounds,
each round both programs in turn (OLD then NEW, then NEW then OLD, and so
on, so that each goes first as often), each with
BENCH_OPTIONS and -n 2 unless they give -n, so that a slow spell of the
machine falls on both alike; then it compares all their runs.

For every row (by name, such as device/workers:15/particles:65536/manual_time),
in the order of the bench's own table: the old and new median seconds,
their ratio and change, the p-value of the library's Mann-Whitney U test of
the runs' times, and the verdict: slower or faster where p lies below the
level A and the change is at least the threshold T; the same where p does
not reach A (within the noise) or the change is smaller than T (a change
too small to report: one build against itself in alternating rounds
differed by up to 1.3% here); too few runs to tell where the runs a side
cannot reach A at all.  A row that the bench marked noisy in most of its runs on either side
(its runs spread, or other processes kept its processors busy) is marked
"~ noisy" with the machine's load average: its verdict is not to be
trusted.  Then the geometric mean of the rows' median ratios.  Rows that
one side alone holds are named; files made unlike (other modes, sizes,
machine, build type) get a warning; runs that failed are left out, with a
line saying so.

Exit status: 0 no row got slower; 1 a run of OLD_BENCH or NEW_BENCH
failed (its message is shown), or the standard output could not be
written; 2 a file that cannot be read or is not results, no row in both,
or a bad argument; 3 some row got slower; 4 no row got slower, but some
row had too few runs to tell (the message names the -n that would do);
130 interrupted.
"""
import argparse
import functools
import json
import math
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from pictures import printable, run_tool  # noqa: E402

TOOL = "compare_bench"
LIBRARY = "/usr/share/benchmark"
MAX_BYTES = 1 << 28  # a results file of 30,000 runs a side is some 30 MB
NAME_WIDTH = 60  # the row column's widest: a longer name runs past it
UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
# What two results files must share to be compared alike, from their
# contexts: the library's and the bench's own.
ALIKE = ("modes", "particles", "host_name", "cpu", "cores_allowed", "build_type", "vector_path")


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


def seconds(value, unit):
    """A time in seconds, or None where it is no time a run can take."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or unit is None:
        return None
    try:
        s = float(value) * unit
    except OverflowError:
        return None
    return s if math.isfinite(s) and 1e-12 < s < 1e12 else None


class Side:
    """One side of a comparison: its rows {name: [runs]}, each run its
    real and CPU seconds and whether the bench marked its row noisy; the
    rows in the order first seen; the contexts of its files."""

    def __init__(self, label):
        self.label, self.rows, self.contexts, self.failed = label, {}, [], []
        self.aggregated = []  # rows of a file of aggregates only: their median alone

    def add(self, path):
        shown = printable(path)
        if os.path.isdir(path):
            fail(f"cannot compare {shown}: a folder")
        too_large = f"cannot compare {shown}: larger than {MAX_BYTES >> 20} MB, no results file"
        try:
            with open(path, "rb") as f:
                # Told by its size where it has one (a sparse file reads as
                # zeros); a pipe is read a part at a time, up to the bound.
                if os.fstat(f.fileno()).st_size > MAX_BYTES:
                    fail(too_large)
                parts, size = [], 0
                while size <= MAX_BYTES and (part := f.read(1 << 20)):
                    parts.append(part)
                    size += len(part)
        except OSError as e:
            fail(f"cannot compare {shown}: {e.strerror}")
        if size > MAX_BYTES:
            fail(too_large)
        try:
            document = json.loads(b"".join(parts).decode("utf-8"))
        except RecursionError:
            fail(f"cannot compare {shown}: nested deeper than a results file is")
        except (UnicodeDecodeError, ValueError):
            fail(f"cannot compare {shown}: not JSON")
        if not isinstance(document, dict) or not isinstance(document.get("benchmarks"), list):
            fail(f"cannot compare {shown}: holds no \"benchmarks\" list: not results in Google Benchmark's layout")
        context = document.get("context")
        self.contexts.append(context if isinstance(context, dict) else {})
        runs, medians = 0, {}
        for k, entry in enumerate(document["benchmarks"]):
            if not isinstance(entry, dict) or not isinstance(entry.get("name"), str):
                fail(f"cannot compare {shown}: entry {k} of \"benchmarks\" is not an object with a string \"name\"")
            name = entry["name"]
            if entry.get("run_type") == "aggregate":
                # A file of aggregates only: a row's median stands for its runs.
                if entry.get("aggregate_name") == "median" and isinstance(entry.get("run_name"), str):
                    medians[entry["run_name"]] = entry
                continue
            if entry.get("error_occurred") is True or entry.get("skipped") not in (None, False, 0):
                self.failed.append(f"{TOOL}: a run of {printable(name)} in {shown} failed "
                                   f"({printable(entry.get('error_message', 'skipped'))}): left out")
                continue
            unit = UNITS.get(entry.get("time_unit")) if isinstance(entry.get("time_unit"), str) else None
            real, cpu = seconds(entry.get("real_time"), unit), entry.get("cpu_time")
            try:
                cpu = float(cpu) * unit if unit and not isinstance(cpu, bool) and isinstance(cpu, (int, float)) else None
            except OverflowError:
                cpu = None
            if real is None or cpu is None or not 0 <= cpu < 1e12:
                fail(f"cannot compare {shown}: the run of {printable(name)} (entry {k}) has no real_time and cpu_time "
                     "in ns, us, ms or s that a run can take")
            self.rows.setdefault(name, []).append({"real": real, "cpu": cpu, "noisy": entry.get("noisy") == 1})
            runs += 1
        for name, entry in medians.items():
            if name in self.rows:
                continue
            unit = UNITS.get(entry.get("time_unit")) if isinstance(entry.get("time_unit"), str) else None
            real = seconds(entry.get("real_time"), unit)
            if real is not None:
                self.rows[name] = [{"real": real, "cpu": 0.0, "noisy": entry.get("noisy") == 1}]
                self.aggregated.append(name)
                runs += 1
        if runs == 0:
            fail(f"cannot compare {shown}: holds no runs" + (" that did not fail" if self.failed else ""))

    def context(self, key):
        """The context's value of key, its files' values joined where they differ."""
        values = []
        for c in self.contexts:
            v = c.get(key)
            v = "" if v is None else printable(v if isinstance(v, str) else json.dumps(v))
            if v not in values:
                values.append(v)
        return " or ".join(values)

    def loads(self):
        """The 1-minute load averages its files were made at."""
        found = []
        for c in self.contexts:
            load = c.get("load_avg")
            if isinstance(load, list) and load and isinstance(load[0], (int, float)) and math.isfinite(load[0]):
                found.append(float(load[0]))
        return found


def row_order(names, contexts):
    """The rows as the bench's table orders them: by size, then mode (in
    the order the context's "modes" and "particles" give, the order of the
    bench's options), then workers; names of another shape after them."""
    def listed(key):
        for c in contexts:
            if isinstance(c.get(key), str):
                return c[key].split(",")
        return []
    modes, sizes = listed("modes"), listed("particles")

    def key(name):
        parts = name.split("/")
        fields = dict(p.split(":", 1) for p in parts[1:] if ":" in p)
        try:
            workers, particles = int(fields["workers"]), int(fields["particles"])
        except (KeyError, ValueError):
            return (1, name)
        size = sizes.index(str(particles)) if str(particles) in sizes else len(sizes) + particles
        mode = modes.index(parts[0]) if parts[0] in modes else len(modes)
        return (0, size, mode, parts[0], workers, name)
    return sorted(names, key=key)


def has_runs_option(options):
    return any(o == "-n" or o.startswith("-n=") or o.startswith("--benchmark_repetitions") for o in options)


def run_rounds(programs, options, rounds, keep):
    """Runs the two programs in alternation, round after round, each run's
    results file kept in the folder keep; the two sides."""
    for program in programs:
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            fail(f"cannot run {printable(program)}: not an executable file")
    if any(o == "--json" or o.startswith("--json=") or o.startswith("--benchmark_out") for o in options):
        fail("the bench's results files are this tool's: leave --json and --benchmark_out out of BENCH_OPTIONS "
             "(--keep DIR keeps them)")
    if not has_runs_option(options):
        options = ["-n", "2", *options]
    sides = [Side("OLD"), Side("NEW")]
    for r in range(rounds):
        order = (0, 1) if r % 2 == 0 else (1, 0)
        for s in order:
            print(f"{TOOL}: round {r + 1} of {rounds}: {sides[s].label} ({printable(programs[s])})",
                  file=sys.stderr, flush=True)
            out = os.path.join(keep, f"{sides[s].label.lower()}-{r + 1}.json")
            done = subprocess.run([programs[s], *options, "--json", out], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
            if done.returncode != 0:
                said = [line for line in done.stderr.splitlines() if not line.startswith("timing ")][-5:]
                for line in said:
                    print(f"{TOOL}: {sides[s].label}: {printable(line)}", file=sys.stderr)
                fail(f"{printable(programs[s])} ended with status {done.returncode} in round {r + 1}", 1)
            sides[s].add(out)
    return sides


def reach_of(mannwhitneyu):
    @functools.lru_cache(maxsize=None)  # rows have few distinct counts of runs
    def reach(m, n):
        """The smallest p-value the test gives m runs against n: two samples apart."""
        return mannwhitneyu(range(m), range(m, m + n), alternative="two-sided").pvalue if m >= 2 and n >= 2 else 1.0
    return reach


def compare(old, new, alpha, threshold, source, report, mannwhitneyu):
    """Prints the comparison of the two sides; the exit status."""
    reach = reach_of(mannwhitneyu)
    for line in old.failed + new.failed:
        print(line, file=sys.stderr)
    shared = row_order([name for name in new.rows if name in old.rows], old.contexts + new.contexts)
    if not shared:
        fail(f"no row is in both {source}: nothing was compared")
    for side, other in ((old, new), (new, old)):
        alone = row_order([name for name in side.rows if name not in other.rows], side.contexts)
        if alone:
            print(f"{TOOL}: warning: {len(alone)} row{'s' if len(alone) != 1 else ''} only in {side.label}, not "
                  f"compared: {', '.join(printable(n) for n in alone)}", file=sys.stderr)
    for side in (old, new):
        if side.aggregated:
            print(f"{TOOL}: warning: {side.label} holds only the aggregates of {len(side.aggregated)} "
                  f"row{'s' if len(side.aggregated) != 1 else ''} (--benchmark_report_aggregates_only): their "
                  "medians are compared, with no test", file=sys.stderr)
    unlike = [f"{key} {old.context(key) or 'unknown'} against {new.context(key) or 'unknown'}"
              for key in ALIKE if old.context(key) != new.context(key)]
    if unlike:
        print(f"{TOOL}: warning: the two sides were not made alike: {'; '.join(unlike)}", file=sys.stderr)

    print(f"NEW against OLD, {source} (a U test at alpha {alpha:g}, a threshold of {threshold:g}%):")
    if old.context("commit") or new.context("commit"):
        print(f"OLD built from commit {old.context('commit') or 'unknown'}, "
              f"NEW from commit {new.context('commit') or 'unknown'}")
    width = min(NAME_WIDTH, max(3, *(len(printable(name)) for name in shared)))
    print(f"{'row':<{width}} {'old s':>9} {'new s':>9} {'ratio':>7} {'change':>8} {'p':>7}  verdict")
    log_sum, slower, fewest_kept, noisy = 0.0, False, None, []
    for name in shared:
        a, b = old.rows[name], new.rows[name]
        # The library's U test of the row's times (its difference report
        # drops a p-value that underflows to 0, and pairs rows in time
        # quadratic in their number).
        _, _, p = report.calc_utest([[e["cpu"] for e in a], [e["cpu"] for e in b]],
                                    [[e["real"] for e in a], [e["real"] for e in b]])
        before, after = statistics.median(e["real"] for e in a), statistics.median(e["real"] for e in b)
        ratio = after / before
        log_sum += math.log(ratio)
        if p is None or reach(len(a), len(b)) >= alpha:
            verdict = "too few runs to tell"
            fewest_kept = len(a) if fewest_kept is None else min(fewest_kept, len(a))
        elif p >= alpha:
            verdict = "same within the noise"
        elif abs(ratio - 1) * 100 < threshold:
            verdict = f"same: a change below {threshold:g}%"
        else:
            verdict = "slower" if after > before else "faster"
            slower = slower or after > before
        if any(2 * sum(e["noisy"] for e in runs) > len(runs) for runs in (a, b)):
            verdict += "  ~ noisy"
            noisy.append(name)
        p_text = f"{p:7.3f}" if p is not None else f"{'-':>7}"
        print(f"{printable(name):<{width}} {before:9.4g} {after:9.4g} {ratio:7.3f} {(ratio - 1) * 100:+7.1f}% "
              f"{p_text}  {verdict}")
    mean = math.exp(log_sum / len(shared))
    print(f"geometric mean of the median ratios over {len(shared)} row{'s' if len(shared) != 1 else ''}: "
          f"{mean:.3f} ({(mean - 1) * 100:+.1f}%)")
    if noisy:
        loads = old.loads() + new.loads()
        load = f"{min(loads):.2f} to {max(loads):.2f}" if loads else "unknown"
        print(f"~ noisy: the bench marked most of the row's runs on one side noisy (their times spread, or other "
              f"processes kept its processors busy; load average {load}): its verdict is not to be trusted")
    sys.stdout.flush()
    if fewest_kept is not None:
        needed = next((n for n in range(2, 1001) if reach(fewest_kept, n) < alpha), None)
        can = f"-n {needed} or more in the later run can" if needed else "no number of runs can"
        print(f"{TOOL}: warning: some rows have too few runs for the U test to reach alpha {alpha:g}: "
              f"against their {fewest_kept} kept run{'s' if fewest_kept != 1 else ''}, {can}", file=sys.stderr)
    return 3 if slower else 4 if fewest_kept is not None else 0


def level(text, low, high, what):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not low < value < high or not all(c in "0123456789.e-" for c in text):
        fail(f"{what} {printable(text)}: give a number above {low:g} and below {high:g}")
    return value


def main():
    argv = sys.argv[1:]
    bench_options = []
    if "--" in argv:
        at = argv.index("--")
        argv, bench_options = argv[:at], argv[at + 1:]
    parser = argparse.ArgumentParser(
        prog=TOOL, usage="%(prog)s [options] OLD.json NEW.json\n       %(prog)s [options] --run OLD_BENCH NEW_BENCH "
                         "[-- BENCH_OPTIONS]",
        description=__doc__[:__doc__.index("Exit status")].split("\n\n", 2)[0] + "\n\n" +
        __doc__[:__doc__.index("Exit status")].split("\n\n", 2)[2].rstrip(),
        epilog=__doc__[__doc__.index("Exit status"):], formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", metavar="OLD", help="the results file (or with --run the bench) before the change")
    parser.add_argument("new", metavar="NEW", help="the results file (or with --run the bench) after it")
    parser.add_argument("--alpha", default="0.05", help="the level of the U test, above 0 and below 1 (default 0.05)")
    parser.add_argument("--threshold", default="3", metavar="T",
                        help="the smallest change worth reporting, in per cent, above 0 and below 100 (default 3)")
    parser.add_argument("--run", action="store_true",
                        help="OLD and NEW are two builds of vortrace-bench, run here in alternating rounds with "
                             "BENCH_OPTIONS (after --)")
    parser.add_argument("--rounds", default="6", metavar="R",
                        help="rounds of --run, an even number from 2 to 100, so that each program goes first as "
                             "often (default 6)")
    parser.add_argument("--keep", metavar="DIR", help="the folder that keeps the results files of --run")
    arguments = parser.parse_args(argv)
    alpha = level(arguments.alpha, 0, 1, "--alpha")
    threshold = level(arguments.threshold, 0, 100, "--threshold")
    if bench_options and not arguments.run:
        fail("BENCH_OPTIONS after -- are for --run")
    # First, as it may run the tool again under the system's interpreter.
    tests = library()
    if not arguments.run:
        old, new = Side("OLD"), Side("NEW")
        old.add(arguments.old)
        new.add(arguments.new)
        if os.path.samefile(arguments.old, arguments.new):  # both were read
            print(f"{TOOL}: warning: OLD and NEW are the same file: every row is the same", file=sys.stderr)
        source = f"{printable(arguments.new)} against {printable(arguments.old)}"
        return compare(old, new, alpha, threshold, source, *tests)
    if not arguments.rounds.isdigit() or not 2 <= int(arguments.rounds) <= 100 or int(arguments.rounds) % 2:
        fail(f"--rounds {printable(arguments.rounds)}: give an even number from 2 to 100")
    rounds = int(arguments.rounds)
    if arguments.keep:
        os.makedirs(arguments.keep, exist_ok=True)
        old, new = run_rounds([arguments.old, arguments.new], bench_options, rounds, arguments.keep)
    else:
        with tempfile.TemporaryDirectory(prefix="compare_bench-") as keep:
            old, new = run_rounds([arguments.old, arguments.new], bench_options, rounds, keep)
    source = f"{rounds} alternating rounds of {printable(arguments.new)} and {printable(arguments.old)}"
    return compare(old, new, alpha, threshold, source, *tests)


if __name__ == "__main__":
    run_tool(TOOL, main)
