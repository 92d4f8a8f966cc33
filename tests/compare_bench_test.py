#!/usr/bin/env python3
"""tools/compare_bench.py on results files made up with known answers: its
verdicts and exit statuses, the runs that would do, the geometric mean of
the median ratios, failed runs left out, names shown escaped, and every
file that is not results refused in one line."""
import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "compare_bench.py"


HELP = """\
usage: compare_bench [options] OLD.json NEW.json
       compare_bench [options] --run OLD_BENCH NEW_BENCH [-- BENCH_OPTIONS]

Compares two builds of vortrace-bench row by row, judged by Google
Benchmark's own U test (compare.py's gbench.report, from Debian's
libbenchmark-tools) and by the smallest change worth reporting; sets the
exit status by its verdicts.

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

positional arguments:
  OLD            the results file (or with --run the bench) before the change
  NEW            the results file (or with --run the bench) after it

options:
  -h, --help     show this help message and exit
  --alpha ALPHA  the level of the U test, above 0 and below 1 (default 0.05)
  --threshold T  the smallest change worth reporting, in per cent, above 0 and
                 below 100 (default 3)
  --run          OLD and NEW are two builds of vortrace-bench, run here in
                 alternating rounds with BENCH_OPTIONS (after --)
  --rounds R     rounds of --run, an even number from 2 to 100, so that each
                 program goes first as often (default 6)
  --keep DIR     the folder that keeps the results files of --run

Exit status: 0 no row got slower; 1 a run of OLD_BENCH or NEW_BENCH
failed (its message is shown), or the standard output could not be
written; 2 a file that cannot be read or is not results, no row in both,
or a bad argument; 3 some row got slower; 4 no row got slower, but some
row had too few runs to tell (the message names the -n that would do);
130 interrupted.
"""


class CompareBench(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def kept(self, name, rows, extra=(), context=None, noisy=()):
        """A results file of made-up rows, name -> times in seconds, as the
        bench writes them (in milliseconds, with an aggregate the tool
        passes over), the rows named in noisy marked so."""
        entries = []
        for row, times in rows.items():
            for k, t in enumerate(times):
                entries.append({"name": row, "run_name": row, "run_type": "iteration", "repetition_index": k,
                                "real_time": t * 1e3, "cpu_time": t * 1e3, "time_unit": "ms",
                                "noisy": 1 if row in noisy else 0})
            entries.append({"name": row + "_median", "run_name": row, "run_type": "aggregate",
                            "aggregate_name": "median", "real_time": 1e9, "cpu_time": 1e9, "time_unit": "ms"})
        path = self.dir / name
        path.write_text(json.dumps({"context": context or {}, "benchmarks": entries + list(extra)}))
        return path

    def compare(self, *args):
        return subprocess.run([sys.executable, str(TOOL), *map(str, args)], capture_output=True, text=True,
                              timeout=120)

    def test_verdicts_and_statuses_as_the_runs_can_reach_the_level(self):
        # Apart samples: the exact two-sided p of 4 against 4 is 2/70, of 3
        # against 3 is 2/20 = 0.1, of 6 against 2 is 2/28 (0.071).
        name = "device/workers:1/particles:256"
        slow, quick = [1.0, 1.01, 1.02, 1.03], [2.0, 2.01, 2.02, 2.03]
        cases = [  # old times, new times, extra arguments, exit status, verdict, p
            ("four runs, much slower", slow, quick, [], 3, "slower", 2 / 70),
            ("four runs, much faster", quick, slow, [], 0, "faster", 2 / 70),
            ("the same runs", slow, slow, [], 0, "same within the noise", 1.0),
            ("three runs a side", slow[:3], quick[:3], [], 4, "too few runs to tell", 0.1),
            ("three a side at a level of 0.2", slow[:3], quick[:3], ["--alpha", "0.2"], 3, "slower", 0.1),
            ("six kept, two new", [1, 1.01, 1.02, 1.03, 1.04, 1.05], [2, 2.01], [], 4, "too few runs to tell", 2 / 28),
            ("one run a side", [1.0], [2.0], [], 4, "too few runs to tell", None),
        ]
        for what, old, new, extra, status, verdict, p in cases:
            with self.subTest(what):
                result = self.compare(*extra, self.kept("old.json", {name: old}), self.kept("new.json", {name: new}))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                p_text = f"{p:7.3f}" if p is not None else "      -"
                self.assertRegex(result.stdout, rf"\n{name} .* {p_text}  {verdict}\n")
                self.assertIn("geometric mean of the median ratios over 1 row:", result.stdout)
                if status == 4:
                    self.assertRegex(result.stderr, r"too few runs .*: against their \d+ kept runs?, ")
        three = self.compare(self.kept("old.json", {name: slow[:3]}), self.kept("new.json", {name: quick[:3]}))
        # Against 3 kept runs, 5 new ones can reach 0.05 (2/56), 4 cannot (2/35).
        self.assertIn("against their 3 kept runs, -n 5 or more in the later run can", three.stderr)
        one = self.compare(self.kept("old.json", {name: [1.0]}), self.kept("new.json", {name: [1.0, 1.1]}))
        self.assertIn("against their 1 kept run, no number of runs can", one.stderr)

    def test_the_table_of_two_rows_and_their_geometric_mean(self):
        before = self.kept("before.json", {"a": [1.0, 1.01, 1.02, 1.03], "b": [1.0, 1.01, 1.02, 1.03]})
        after = self.kept("after.json", {"a": [2.0, 2.02, 2.04, 2.06], "b": [0.5, 0.505, 0.51, 0.515]})
        result = self.compare(before, after)
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        # Medians 1.015 and 2.03 (b: 0.5075): ratios 2 and 0.5, whose
        # geometric mean is 1.
        self.assertRegex(result.stdout, r"\na +1\.015 +2\.03 +2\.000 +\+100\.0% +0\.029  slower\n")
        self.assertRegex(result.stdout, r"\nb +1\.015 +0\.5075 +0\.500 +-50\.0% +0\.029  faster\n")
        self.assertIn("geometric mean of the median ratios over 2 rows: 1.000 (+0.0%)", result.stdout)
        self.assertEqual(self.compare(after, after).returncode, 0)

    def test_rows_in_one_file_only_and_failed_runs_are_left_out(self):
        failed = {"name": "b", "run_name": "b", "run_type": "iteration", "error_occurred": True,
                  "error_message": "the opencl mode failed: \x1b[2J", "real_time": 0, "cpu_time": 0, "time_unit": "ms"}
        # A later library marks a skipped run so, with no error_occurred.
        skipped = {"name": "a", "run_name": "a", "run_type": "iteration", "skipped": True, "real_time": 99000,
                   "cpu_time": 0, "time_unit": "ms"}
        before = self.kept("before.json", {"a": [1.0, 1.01, 1.02, 1.03], "c": [1.0] * 4}, extra=[failed])
        after = self.kept("after.json", {"a": [1.0, 1.01, 1.02, 1.03], "b": [1.0] * 4}, extra=[skipped])
        result = self.compare(before, after)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("over 1 row:", result.stdout)
        self.assertIn("\na       1.015     1.015   1.000    +0.0%   1.000  same within the noise\n", result.stdout)
        self.assertIn("a run of b in", result.stderr)
        self.assertIn("failed (the opencl mode failed: \\x1b[2J): left out", result.stderr)
        self.assertIn(f"compare_bench: a run of a in {after} failed (skipped): left out\n", result.stderr)
        self.assertNotIn("\x1b", result.stderr)
        elsewhere = self.compare(before, self.kept("other.json", {"d": [1.0] * 4}))
        self.assertEqual(elsewhere.returncode, 2)
        self.assertIn("no row is in both", elsewhere.stderr)

    def test_names_reach_the_terminal_escaped(self):
        name = "device\x1b[2J/workers:1\\"
        kept = self.kept("kept\x1b[1m.json", {name: [1.0, 1.01, 1.02, 1.03]})
        result = self.compare(kept, kept)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("\x1b", result.stdout)
        self.assertIn("device\\x1b[2J/workers:1\\x5c", result.stdout)
        self.assertIn("kept\\x1b[1m.json", result.stdout)

    def test_what_is_not_results_is_refused_in_one_line(self):
        (self.dir / "folder.json").mkdir()
        good = {"name": "r", "run_type": "iteration", "real_time": 1, "cpu_time": 1, "time_unit": "ms"}
        shapes = {
            "missing": None, "folder": "folder.json", "not JSON": "{", "not UTF-8": b"\xff\xfe",
            "a list": [], "a number": 3, "no rows": {"benchmarks": []},
            "benchmarks not a list": {"benchmarks": {}}, "an entry that is a string": {"benchmarks": ["r"]},
            "no name": {"benchmarks": [{"real_time": 1}]}, "a name of null": {"benchmarks": [dict(good, name=None)]},
            "no real_time": {"benchmarks": [{k: v for k, v in good.items() if k != "real_time"}]},
            "a real_time that is a string": {"benchmarks": [dict(good, real_time="1")]},
            "a real_time that is true": {"benchmarks": [dict(good, real_time=True)]},
            "a negative real_time": {"benchmarks": [dict(good, real_time=-1)]},
            "a real_time of NaN": '{"benchmarks": [{"name": "r", "real_time": NaN, "cpu_time": 1, "time_unit": "ms"}]}',
            "a real_time of 1e308": {"benchmarks": [dict(good, real_time=1e308)]},
            "a real_time of 300 digits": '{"benchmarks": [{"name": "r", "real_time": 1' + "0" * 300 +
                                         ', "cpu_time": 1, "time_unit": "ms"}]}',
            "a real_time below a picosecond": {"benchmarks": [dict(good, real_time=1e-10)]},
            "no cpu_time": {"benchmarks": [{k: v for k, v in good.items() if k != "cpu_time"}]},
            "an unknown time_unit": {"benchmarks": [dict(good, time_unit="h")]},
            "aggregates only": {"benchmarks": [dict(good, name="r_mean", run_type="aggregate")]},
            "nested deeper than the parser goes": "[" * 100000 + "]" * 100000,
            "nested 5,000 deep": '{"benchmarks": ' + "[" * 5000 + "]" * 5000 + "}",
            "50,000 blanks after a colon": '{"benchmarks":' + " " * 50000 + "[]}",
        }
        kept = self.kept("kept.json", {"r": [1.0, 1.01]})
        for what, shape in shapes.items():
            with self.subTest(what):
                path = self.dir / (shape if what == "folder" else "bad.json")
                if what == "missing":
                    path = self.dir / "absent.json"
                elif isinstance(shape, bytes):
                    path.write_bytes(shape)
                elif what != "folder":
                    path.write_text(shape if isinstance(shape, str) else json.dumps(shape))
                for args in ((path, kept), (kept, path)):
                    result = self.compare(*args)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertRegex(result.stderr, rf"^compare_bench: cannot compare {path}: [^\n]+\n$")
                    self.assertEqual(result.stdout, "")
        for level in ("0", "1", "abc", "-0.5", "nan"):
            with self.subTest(alpha=level):
                result = self.compare("--alpha", level, kept, kept)
                self.assertEqual(result.returncode, 2)
                self.assertIn("give a number above 0 and below 1", result.stderr)

    def test_a_whole_comparison_in_the_tables_order_with_its_warnings(self):
        # Three rows in both files, written in another order than the
        # table's (the context's modes and sizes), one row a side alone, a
        # noisy row and contexts made on other machines.  Four runs a side:
        # apart samples give p = 2/70 = 0.029.
        old_context = {"modes": "host,device", "particles": "256", "host_name": "a", "cores_allowed": "4",
                       "commit": "abc", "load_avg": [1.5, 1, 1]}
        new_context = dict(old_context, host_name="b", commit="def", load_avg=[3.25, 1, 1])
        quick, steady = [1.0, 1.01, 1.02, 1.03], [1.0, 1.002, 1.004, 1.006]
        old = self.kept("old.json", {"device/workers:2/particles:256/manual_time": quick,
                                     "host/workers:1/particles:256/manual_time": quick,
                                     "device/workers:1/particles:256/manual_time": steady,
                                     "device/workers:4/particles:256/manual_time": quick}, context=old_context)
        new = self.kept("new.json", {"device/workers:1/particles:256/manual_time": [t * 1.02 for t in steady],
                                     "host/workers:1/particles:256/manual_time": [t + 1 for t in quick],
                                     "device/workers:2/particles:256/manual_time": [t / 2 for t in quick],
                                     "device/workers:8/particles:256/manual_time": quick},
                        context=new_context, noisy={"device/workers:2/particles:256/manual_time"})
        result = self.compare(old, new)
        self.assertEqual(result.returncode, 3)
        # Medians 1.015 and 2.015 (+98.5%); 1.003 and 1.02306 (a change of
        # 2%, below the threshold); 1.015 and 0.5075 (-50%).  The
        # geometric mean of 1.98522, 1.02 and 0.5: 1.0041.
        self.assertEqual(result.stdout, f"""\
NEW against OLD, {new} against {old} (a U test at alpha 0.05, a threshold of 3%):
OLD built from commit abc, NEW from commit def
row                                            old s     new s   ratio   change       p  verdict
host/workers:1/particles:256/manual_time       1.015     2.015   1.985   +98.5%   0.029  slower
device/workers:1/particles:256/manual_time     1.003     1.023   1.020    +2.0%   0.029  same: a change below 3%
device/workers:2/particles:256/manual_time     1.015    0.5075   0.500   -50.0%   0.029  faster  ~ noisy
geometric mean of the median ratios over 3 rows: 1.004 (+0.4%)
~ noisy: the bench marked most of the row's runs on one side noisy (their times spread, or other processes kept its processors busy; load average 1.50 to 3.25): its verdict is not to be trusted
""")
        self.assertEqual(result.stderr, """\
compare_bench: warning: 1 row only in OLD, not compared: device/workers:4/particles:256/manual_time
compare_bench: warning: 1 row only in NEW, not compared: device/workers:8/particles:256/manual_time
compare_bench: warning: the two sides were not made alike: host_name a against b
""")
        same = self.compare(old, old)
        self.assertEqual(same.returncode, 0)
        self.assertEqual(same.stderr, "compare_bench: warning: OLD and NEW are the same file: every row is the same\n")
        self.assertEqual(same.stdout.count("same within the noise"), 4)

    def test_two_builds_run_in_alternating_rounds(self):
        # Two stand-ins for the bench: each writes its results file (its
        # row 1.0 or 1.1 s a run, plus 0.001 s for each run of either
        # before it) and logs its turn.
        log = self.dir / "turns"
        for name, base in (("old", 1.0), ("new", 1.1)):
            (self.dir / name).write_text(f"""#!{sys.executable}
import json, sys
log = open({str(log)!r}, "a+"); log.seek(0); before = len(log.read().split()); log.write("{name} ")
args = sys.argv[1:]
out = args[args.index("--json") + 1]
n = int(args[args.index("-n") + 1])
times = [({base} + 0.001 * (before + k)) * 1e3 for k in range(n)]
entries = [dict(name="device/workers:1/particles:256/manual_time", run_type="iteration", real_time=t,
                cpu_time=t, time_unit="ms", noisy=0) for t in times]
json.dump(dict(context=dict(modes="device", particles="256", args=" ".join(args)), benchmarks=entries),
          open(out, "w"))
""")
            (self.dir / name).chmod(0o755)
        kept = self.dir / "kept"
        result = self.compare("--run", "--rounds", "4", "--keep", kept, self.dir / "old", self.dir / "new",
                              "--", "--modes", "device")
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(log.read_text(), "old new new old old new new old ")
        self.assertEqual(sorted(p.name for p in kept.iterdir()),
                         [f"{side}-{r}.json" for side in ("new", "old") for r in (1, 2, 3, 4)])
        self.assertEqual(json.loads((kept / "old-1.json").read_text())["context"]["args"],
                         f"-n 2 --modes device --json {kept}/old-1.json")
        # Turns 0, 3, 4, 7 give OLD 1.000 1.001 | 1.003 1.004 | 1.004 1.005 |
        # 1.007 1.008, turns 1, 2, 5, 6 NEW 1.101 1.102 | 1.102 1.103 |
        # 1.105 1.106 | 1.106 1.107: medians 1.004 and 1.104 (+10.0%);
        # apart, but with ties, for which the U test's p is its normal
        # approximation, 0.001.
        self.assertEqual(result.stdout, f"""\
NEW against OLD, 4 alternating rounds of {self.dir}/new and {self.dir}/old (a U test at alpha 0.05, a threshold of 3%):
row                                            old s     new s   ratio   change       p  verdict
device/workers:1/particles:256/manual_time     1.004     1.104   1.100   +10.0%   0.001  slower
geometric mean of the median ratios over 1 row: 1.100 (+10.0%)
""")
        self.assertEqual(result.stderr, "".join(
            f"compare_bench: round {r} of 4: {side} ({self.dir}/{side.lower()})\n"
            for r, sides in ((1, ("OLD", "NEW")), (2, ("NEW", "OLD")), (3, ("OLD", "NEW")), (4, ("NEW", "OLD")))
            for side in sides))

    def test_a_build_that_fails_in_a_round_ends_the_comparison(self):
        failing = self.dir / "failing"
        failing.write_text(f"#!{sys.executable}\nimport sys\nprint('timing ...', file=sys.stderr)\n"
                           "print('vortrace-bench: check failed: \\x1b[2J', file=sys.stderr)\nsys.exit(1)\n")
        failing.chmod(0o755)
        result = self.compare("--run", failing, failing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr, f"compare_bench: round 1 of 6: OLD ({failing})\n"
                                        "compare_bench: OLD: vortrace-bench: check failed: \\x1b[2J\n"
                                        f"compare_bench: {failing} ended with status 1 in round 1\n")
        for args, said in ((["--run", self.dir / "absent", failing], "not an executable file"),
                           (["--run", failing, failing, "--", "--json", "x"], "leave --json and --benchmark_out out"),
                           (["--run", "--rounds", "1", failing, failing], "--rounds 1: give an even number from 2"),
                           (["--run", "--rounds", "5", failing, failing], "--rounds 5: give an even number from 2"),
                           (["a.json", "b.json", "--", "-n", "3"], "BENCH_OPTIONS after -- are for --run"),
                           (["--threshold", "0", "a.json", "b.json"], "--threshold 0: give a number above 0"),
                           (["--threshold", "100", "a.json", "b.json"], "--threshold 100: give a number above 0 "
                                                                        "and below 100"),
                           (["--run", "--rounds", "102", failing, failing], "--rounds 102: give an even number from 2 "
                                                                            "to 100")):
            with self.subTest(args):
                refused = self.compare(*args)
                self.assertEqual(refused.returncode, 2)
                self.assertIn(said, refused.stderr)
                self.assertEqual(len(refused.stderr.splitlines()), 1, refused.stderr)

    def test_a_file_of_aggregates_only_compares_its_medians(self):
        name = "device/workers:1/particles:256/manual_time"
        full = self.kept("full.json", {name: [1.0, 1.01, 1.02, 1.03]})
        medians = self.dir / "medians.json"
        medians.write_text(json.dumps({"context": {}, "benchmarks": [
            {"name": name + "_median", "run_name": name, "run_type": "aggregate", "aggregate_name": "median",
             "real_time": 2030.0, "cpu_time": 2030.0, "time_unit": "ms"},
            {"name": name + "_mean", "run_name": name, "run_type": "aggregate", "aggregate_name": "mean",
             "real_time": 1.0, "cpu_time": 1.0, "time_unit": "ms"}]}))
        result = self.compare(full, medians)
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertIn(f"\n{name}     1.015      2.03   2.000  +100.0%       -  too few runs to tell\n", result.stdout)
        self.assertIn("compare_bench: warning: NEW holds only the aggregates of 1 row "
                      "(--benchmark_report_aggregates_only): their medians are compared, with no test\n", result.stderr)

    def test_a_pipe_a_sparse_file_and_long_names(self):
        kept = self.kept("kept.json", {"r": [1.0, 1.01, 1.02, 1.03]})
        # A file given as a pipe, as <(cat kept.json) gives it.
        result = subprocess.run(f"{sys.executable} {TOOL} <(cat {kept}) {kept}", shell=True, executable="/bin/bash",
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        sparse = self.dir / "sparse.json"
        with open(sparse, "wb") as f:
            f.truncate(2 << 30)
        result = self.compare(sparse, kept)
        self.assertEqual((result.returncode, result.stderr),
                         (2, f"compare_bench: cannot compare {sparse}: larger than 256 MB, no results file\n"))
        # A row column no wider than 60: a longer name runs past it, the
        # others keep their width.
        name = "n" * 5000
        long = self.kept("long.json", {name: [1.0, 1.01, 1.02, 1.03], "r": [1.0, 1.01, 1.02, 1.03]})
        result = self.compare(long, long)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("\nr" + " " * 64 + "1.015     1.015   1.000    +0.0%   1.000  same within the noise\n",
                      result.stdout)
        self.assertLess(len(result.stdout), 6000)

    def test_an_output_that_cannot_be_written_is_status_1_without_a_traceback(self):
        kept = self.kept("kept.json", {"r": [1.0, 1.01, 1.02, 1.03]})
        with open("/dev/full", "w") as full:
            result = subprocess.run([sys.executable, str(TOOL), str(kept), str(kept)], stdout=full,
                                    stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines()[-1], "compare_bench: cannot write the standard output: "
                                                         "No space left on device")
        self.assertNotIn("Traceback", result.stderr)
        closed = subprocess.run(f"{sys.executable} {TOOL} {kept} {kept} >&-", shell=True, executable="/bin/bash",
                                capture_output=True, text=True, timeout=120)
        self.assertEqual((closed.returncode, closed.stderr),
                         (1, "compare_bench: cannot write the standard output: it is closed\n"))
        piped = subprocess.run(f"{sys.executable} {TOOL} {kept} {kept} | true; exit ${{PIPESTATUS[0]}}", shell=True,
                               executable="/bin/bash", capture_output=True, text=True, timeout=120)
        self.assertNotIn("Traceback", piped.stderr)
        self.assertIn(piped.returncode, (0, 1))  # 0 where all went out before the reader left

    def test_help_says_which_file_is_which_every_option_and_every_status(self):
        result = subprocess.run([sys.executable, str(TOOL), "--help"], capture_output=True, text=True, timeout=120,
                                env={"COLUMNS": "80", "PATH": "/usr/bin:/bin"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, HELP)

    def test_thirty_thousand_runs_a_side(self):
        runs = 30000
        old = [1.0 + 1e-6 * ((k * 7919) % runs) for k in range(runs)]
        new = [1.05 + 1e-6 * ((k * 104729) % runs) for k in range(runs)]
        result = self.compare(self.kept("old.json", {"r": old}), self.kept("new.json", {"r": new}))
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertRegex(result.stdout, r"\nr .* slower\n")


if __name__ == "__main__":
    unittest.main()
