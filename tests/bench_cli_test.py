#!/usr/bin/env python3
"""vortrace-bench as a user runs it: its results in Google Benchmark's JSON
layout, the library's flags, failed runs, results written whole, CSV,
several sizes in one call, and output that cannot be written, as real
processes.

    bench_cli_test.py PATH_TO_VORTRACE_BENCH PATH_TO_VORTRACE_BENCH_FAULTY

(the second built with its vector loop made wrong on purpose.)

Where VORTRACE_TESTS_REQUIRED is set (the README's test command sets it), a
test that lacks OpenCL or Google Benchmark's compare tool fails instead of
skipping itself."""
import json
import os
import re
import pathlib
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import unittest

BENCH = FAULTY = None
SMALL = ["-n", "4", "--workers", "1", "--modes", "device", "--particles", "256"]
COMPARE_TOOL = pathlib.Path("/usr/share/benchmark/compare.py")
tools = pathlib.Path(__file__).resolve().parent.parent / "tools"
REQUIRED = bool(os.environ.get("VORTRACE_TESTS_REQUIRED"))


# The whole usage text of a bench built with the opencl mode.
OPENCL_BUILT = re.compile(r"\n  opencl       the kernel as an OpenCL C kernel, one work-item per particle,\n")
HELP = """\
usage: vortrace-bench [options] [Google Benchmark's flags]

Times the 200 steps of vortrace in each mode, after one warm-up run per mode
and worker count, and prints min, median and max seconds, the nanoseconds per
particle and step, the speed-up over the host path and the parallel efficiency
(the time on one worker over the time on n workers, divided by n).  Each row
is a benchmark of Google Benchmark's, named like
device/workers:15/particles:65536/manual_time in every output (the table, CSV,
the results files, the listing, the checks), one iteration a repetition, its
time the steps' own; the library runs the repetitions of all rows in a random
order, so that a slow spell of the machine falls on all of them alike.  The
progress, with the runs done of all and the time left, goes to the standard
error stream; Ctrl-C lets the run under way finish, then writes what was
timed, marked incomplete, with exit status 130.  It checks the positions of
every run: the kernel's are the same bits for every run, worker count, loop
and bound, and lie near the host's (all within 0.01, all but 1% within 1e-05);
a failed check, or a run that fails, gives exit status 1.

A row is marked noisy (~) when half of its runs or more lie farther than 5%
from its median (its median absolute deviation), or when other processes kept
busy, on average over its runs, more of the processors this process may use
than its workers left free (more than half a processor when the workers take
them all; steal time counts): its median is not to be trusted, and the run
ends by naming the rows to re-run.  More workers than the cores this process
may use give a warning.

modes:
  host         the host integrator, one particle after the other
  floor        the C library calls the host path must make (8 sine-cosine
               pairs per particle and step) and nothing else: its floor
  device       the kernel on the emulated device
  loop         the kernel as a plain OpenMP loop, one particle at a time
  vector-loop  the kernel as a plain OpenMP loop, a warp of 32 particles at a
               time in vector lanes (AVX2 with FMA; elsewhere as loop): the
               yardstick for the emulation's own overhead
  opencl       the kernel as an OpenCL C kernel, one work-item per particle,
               on the machine's OpenCL platform (PoCL on a CPU): an enqueue
               and a finish a step; N workers are a part of the device with N
               compute units.  Never writes frames.  Where no platform is
               found it is reported as unavailable and the other modes run
  launch       an empty kernel over the step's grid on the emulated device,
               200 launches: a launch's own cost, in microseconds a launch
  bound        the machine's bound: N threads, each on a core of its own with
               a slice of its own, step their slices in vector lanes all at
               once with no launch and no sharing; the row's time is what a
               split of the particles by each thread's measured rate would
               take.  The device rows then show their time over it.
               No row of more threads than the cores this process may use
  step-bound   the machine's bound for a split that waits at every step, as a
               launch a step does: the bound's threads, their slices sized by
               their rates, and a spinning barrier after each step; the row's
               time is the wall-clock's.  Over the bound: what the machine's
               step-to-step noise costs; the device over it: the runtime's own.
               No row of more threads than the cores this process may use
  fork-join    the machine's floor under a launch: 200 times, a number
               published to N-1 spinning threads, each bound to a core of
               its own, and a store of each seen; in microseconds a round;
               no row of 1 worker, which has no other thread to publish to.
               No row of more threads than the cores this process may use
  (opencl, launch, bound, step-bound, fork-join are not among the default modes)

options (--option=value works too; numbers are decimal digits only):
  -n N              timed runs per mode and worker count, 1 to 1000 (default 5);
                    the library's --benchmark_repetitions=N is the same
  --workers LIST    worker counts, such as 1,2,8 (default 1, 2, 4 ... and all
                    the cores this process may use)
  --modes LIST      modes to run, such as host,device
  --particles LIST  particle counts, such as 65536,1048576: multiples of 256
                    up to 67108864 (default 65536); the rows of all sizes take
                    turns
  --csv             print only the table, as CSV with a header row, on the
                    standard output; everything else on the standard error.
                    The columns are the same whatever the options
  --json FILE       also write the results to FILE (- for the standard output,
                    which then holds nothing else): the library's own JSON,
                    as --benchmark_out=FILE writes it, with our context
                    (compiler, commit, cores allowed, vector path, OpenCL
                    device, the checks), an entry a run (a failed run with its
                    error) and the library's aggregates of each row, our figures
                    as counters on every entry of the row.  A regular FILE, or
                    the one a link leads to, is replaced whole at the end or not
                    at all; anything else (a FIFO, a device) is written directly
  --opencl-list     list the OpenCL platforms' devices, numbered, and exit
  --opencl-device N the device the opencl mode runs on (default 0); one that
                    does not exist is an error
  --opencl-local N  work-items a work-group in the opencl mode, a power of two
                    from 1 to 256 (default 64)
  --frames DIR      also write every run's 41 frames, into DIR/<mode>-<workers>
                    (DIR/<mode>-<workers>-<particles> for several sizes), for
                    the rows that run; a missing DIR is made, and named once
  --help            print this and exit

Google Benchmark's own flags work as the library documents them:
--benchmark_filter=REGEX runs the rows whose names match (none: exit status
2), --benchmark_list_tests lists them, --benchmark_out=FILE with
--benchmark_out_format=json|console|csv writes FILE as --json does,
--benchmark_format=console|json|csv shows the library's reporter on the
standard output (our table then goes to the standard error stream), in
colour and with a table of counters where --benchmark_color and
--benchmark_counters_tabular ask, --benchmark_time_unit=ns|us|ms|s sets the
unit of the results files and the library's reporters (the table is in
seconds),
--benchmark_enable_random_interleaving=false runs each row's repetitions in a
row, and --benchmark_display_aggregates_only and
--benchmark_report_aggregates_only leave the runs out of what the library's
reporter shows and of the results files (a row of one run, which has no
aggregates, keeps it).  --json and --benchmark_out must
name two files.  --benchmark_min_warmup_time and
--benchmark_min_time are refused: every row has one untimed warm-up run of
its own, and a run is one run of the steps.
Compare two builds with tools/compare_bench.py --run OLD_BENCH NEW_BENCH,
which runs them in alternating rounds, or two results files with
tools/compare_bench.py OLD.json NEW.json.

VORTRACE_TRACE=FILE writes a timeline of the runs' threads (every launch,
chunk, wait, copy and frame) as FILE in the Trace Event Format, for
Perfetto, chrome://tracing or tools/plot_trace.py; a FILE that cannot be
written is refused before any run, as a results file is (exit status 2).

exit status: 0 all went well; 1 a check failed, a run failed, the results
could not be written, or the system refused memory or threads; 2 a bad
option or flag, a results file, trace or frames folder that cannot be
written, no row that --benchmark_filter matched, or an OpenCL device that
does not exist; 130 interrupted (what was timed is written).
"""


def run(*args, stdout=subprocess.PIPE, **kwargs):
    # A bench that hangs fails its test in two minutes.
    return subprocess.run([BENCH, *args], stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120, **kwargs)


def key_of(name):
    """(mode, workers, particles) of a row's name, such as
    device/workers:15/particles:65536/manual_time."""
    mode, workers, particles, _ = name.split("/")
    return mode, int(workers.split(":")[1]), int(particles.split(":")[1])


def rows_of(document):
    """The first run of each row that did not fail, by (mode, workers,
    particles), with "median" the median of its runs' times."""
    rows = {}
    for e in document["benchmarks"]:
        if e["run_type"] == "iteration" and not e.get("error_occurred"):
            rows.setdefault(key_of(e["run_name"]), dict(e, times=[]))["times"].append(e["real_time"])
    for r in rows.values():
        r["median"] = statistics.median(r["times"])
    return rows


def checks_of(document):
    """The checks the context names: name -> passed."""
    said = document["context"]["checks"]
    return {part.split(" ")[0]: part.split(" ")[1].startswith("passed") for part in said.split("; ")}


def runs_of(document, name):
    return [e["real_time"] for e in document["benchmarks"] if e["name"] == name and e["run_type"] == "iteration"]


class Bench(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def needs(self, ready, what):
        if not ready:
            if REQUIRED:
                self.fail(f"{what} is missing: tools/setup.sh test installs it")
            self.skipTest(f"{what} is missing")

    def test_json_is_google_benchmarks_layout_with_our_figures(self):
        result = run(*SMALL[:4], "--modes", "host,device", "--particles", "256,512", "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        # Nothing else on the standard output, and no number JSON lacks (NaN).
        document = json.loads(result.stdout, parse_constant=lambda c: self.fail(f"{c} in the results"))
        for key in ("date", "host_name", "executable", "num_cpus", "mhz_per_cpu", "caches", "load_avg",
                    "library_build_type", "cpu", "cores_allowed", "compiler", "commit", "vector_path", "checks"):
            self.assertIn(key, document["context"])
        rows = rows_of(document)
        self.assertEqual(set(rows), {("host", 1, 256), ("device", 1, 256), ("host", 1, 512), ("device", 1, 512)})
        device = rows[("device", 1, 512)]
        self.assertEqual(device["run_name"], "device/workers:1/particles:512/manual_time")
        self.assertEqual(device["name"], "device/workers:1/particles:512/manual_time")
        times = runs_of(document, "device/workers:1/particles:512/manual_time")
        self.assertEqual(len(times), 4)
        median = [e for e in document["benchmarks"] if e["name"] == "device/workers:1/particles:512/manual_time_median"]
        self.assertAlmostEqual(median[0]["real_time"], (sorted(times)[1] + sorted(times)[2]) / 2)
        aggregates = {e["aggregate_name"] for e in document["benchmarks"]
                      if e["run_type"] == "aggregate" and e["run_name"] == device["run_name"]}
        self.assertEqual(aggregates, {"mean", "median", "stddev", "cv", "min", "max", "spread"})
        # The speed-up is the host's median over the device's, not the other way round.
        host = rows[("host", 1, 512)]
        self.assertAlmostEqual(device["speedup_over_host"], host["median"] / device["median"])
        self.assertGreater(device["speedup_over_host"], 1)
        self.assertIsNone(host.get("parallel_efficiency"))
        self.assertEqual(checks_of(document), {"host_same_bits": True, "same_bits": True, "near_host": True})
        # Each run's processor time: on one thread (one worker, no pool
        # threads) more than none and no more than its wall-clock time,
        # give or take the clocks' grain.
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for e in document["benchmarks"]:
            if e["run_type"] == "iteration":
                wall = e["real_time"] * scale[e["time_unit"]]
                cpu = e["cpu_time"] * scale[e["time_unit"]]
                self.assertGreater(cpu, 0, e["name"])
                self.assertLessEqual(cpu, 1.5 * wall + 0.01, e["name"])
        self.assertIn("\nrow ", result.stderr)  # the table went to the standard error

    def test_each_run_counts_the_allowed_processors_busy_time_its_own_included(self):
        # A host run of a third of a second keeps its processor busy for as
        # long: the busy time the noise rule reads holds at least most of it
        # (the system counts it in ticks of 10 ms).
        result = run("-n", "1", "--workers", "1", "--modes", "host", "--particles", "8192", "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        entry = next(e for e in json.loads(result.stdout)["benchmarks"] if e["run_type"] == "iteration")
        self.assertGreater(entry["cpu_time"], 100)  # milliseconds
        self.assertGreaterEqual(entry["allowed_busy_s"], 0.5 * entry["cpu_time"] / 1e3)
        # The wall-clock time around the run holds the run's own time, and
        # little more: seconds, not another unit.
        self.assertGreaterEqual(entry["wall_s"], entry["real_time"] / 1e3)
        self.assertLess(entry["wall_s"], entry["real_time"] / 1e3 + 1.0)
        # The process's processor time over the run holds its main thread's
        # (the library's cpu_time), and is held in the allowed processors'
        # busy time, whatever else runs: that is counted in ticks of 10 ms,
        # each processor's count short by up to a tick.
        self.assertGreaterEqual(entry["process_cpu_s"], entry["cpu_time"] / 1e3 - 1e-3)
        self.assertLessEqual(entry["process_cpu_s"], entry["allowed_busy_s"] + 0.01 * (len(os.sched_getaffinity(0)) + 1))

    def test_a_device_run_carries_what_the_pools_threads_did(self):
        # Over 2 workers, two shares (sized by the cores' speeds) of at most
        # 16 chunks each, and at least one, in each of the 200 launches, by
        # whichever thread; a host run launches nothing.  The device's
        # launches are of the program's 65536 particles, long enough (a
        # millisecond or more) that the worker takes part in some even on
        # a busy machine, where it may wake later than a short launch ends.
        device = run("-n", "2", "--workers", "2", "--modes", "device", "--json", "-")
        host = run("-n", "2", "--modes", "host", "--particles", "2048", "--json", "-")
        for result in (device, host):
            self.assertEqual(result.returncode, 0, result.stderr)
        for e in json.loads(device.stdout)["benchmarks"] + json.loads(host.stdout)["benchmarks"]:
            if e["run_type"] != "iteration":
                continue
            pool = {k: v for k, v in e.items() if k.startswith("pool_")}
            if e["run_name"].startswith("host/"):
                self.assertEqual(pool, {}, e["name"])
                continue
            self.assertEqual(pool["pool_launches"], 200, e["name"])
            chunks = pool["pool_own_chunks"] + pool["pool_helped_chunks"] + pool["pool_worker_chunks"]
            self.assertGreaterEqual(chunks, 200 * 2, e["name"])
            self.assertLessEqual(chunks, 200 * 2 * 16, e["name"])
            self.assertGreater(pool["pool_worker_chunks"], 0, e["name"])
            # The one worker sits out, and wakes from sleep for, at most
            # each of the 200 launches once.
            for key in ("pool_sat_out", "pool_wakeups"):
                self.assertIn(pool[key], range(0, 201), (e["name"], key))

    def test_a_kernel_made_wrong_fails_the_benchmarks_own_checks(self):
        # The rows run in a random order: either may be the one the other is checked against.
        for modes, failed in (("device,vector-loop", "(vector-loop/workers:1/particles:256/manual_time differs from device/workers:1/particles:256/manual_time|"
                                                     "device/workers:1/particles:256/manual_time differs from vector-loop/workers:1/particles:256/manual_time)"),
                              ("host,vector-loop", "check failed: the kernel's positions lie within")):
            with self.subTest(modes=modes):
                result = subprocess.run([FAULTY, "-n", "1", "--workers", "1", "--modes", modes, "--particles", "256"],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stdout, failed)
        self.assertEqual(run("-n", "1", "--workers", "1", "--modes", "host,device,vector-loop", "--particles", "256")
                         .returncode, 0)

    def test_google_benchmarks_compare_tool_compares_every_row_of_two_runs(self):
        ready = COMPARE_TOOL.exists() and subprocess.run(
            ["/usr/bin/python3", "-c", "import scipy"], capture_output=True).returncode == 0
        self.needs(ready, f"{COMPARE_TOOL} with SciPy (libbenchmark-tools, python3-scipy)")
        # One file by --json, the other by the library's own flag: the same rows.
        files = [self.dir / "json.json", self.dir / "out.json"]
        common = ["-n", "2", "--workers", "1,2", "--modes", "device,host", "--particles", "256"]
        self.assertEqual(run(*common, "--json", str(files[0])).returncode, 0)
        self.assertEqual(run(*common, f"--benchmark_out={files[1]}").returncode, 0)
        result = subprocess.run(["/usr/bin/python3", str(COMPARE_TOOL), "--no-color", "benchmarks", *map(str, files)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        for row in ("device/workers:1/particles:256/manual_time", "device/workers:2/particles:256/manual_time", "host/workers:1/particles:256/manual_time"):
            self.assertRegex(result.stdout, rf"\n\S*{row}\S* +[-+]\d")
            self.assertIn(f"{row}_median", result.stdout)
        ours = tools / "compare_bench.py"
        verdict = subprocess.run([sys.executable, str(ours), *map(str, files)], capture_output=True, text=True)
        self.assertIn(verdict.returncode, (0, 3, 4), verdict.stderr)
        self.assertEqual(len(re.findall(r"\n(device|host)/workers", verdict.stdout)), 3, verdict.stdout)

    def test_results_are_written_whole_or_not_at_all(self):
        results = self.dir / "results.json"
        results.write_text('{"kept": true}')

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # as a shell's ulimit -f leaves it

        result = run(*SMALL, "--json", str(results), preexec_fn=limited)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(f"cannot write {results}: File too large", result.stderr)
        self.assertEqual(results.read_text(), '{"kept": true}')
        self.assertEqual([p.name for p in self.dir.iterdir()], ["results.json"])  # no part left beside it
        self.assertEqual(run(*SMALL, "--json", str(results)).returncode, 0)
        self.assertIn("benchmarks", json.loads(results.read_text()))

    def test_results_into_the_standard_output_hold_nothing_else(self):
        out = self.dir / "out.json"
        with open(out, "w") as f:
            result = run(*SMALL, "--json", "/dev/stdout", stdout=f)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("benchmarks", json.loads(out.read_text()))  # the table went elsewhere
        self.assertIn("median s", result.stderr)
        piped = run(*SMALL, "--json", "/dev/stdout")  # into a pipe
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertIn("benchmarks", json.loads(piped.stdout))
        self.assertIn("median s", piped.stderr)

    def test_what_a_link_leads_to_is_written_whole_and_the_link_kept(self):
        (self.dir / "kept").mkdir()
        target, link = self.dir / "kept" / "target.json", self.dir / "link.json"
        target.write_text('{"kept": true}')
        link.symlink_to(target)

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)

        result = run(*SMALL, "--json", str(link), preexec_fn=limited)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(target.read_text(), '{"kept": true}', "the results were cut short")
        self.assertEqual(sorted(p.name for p in (self.dir / "kept").iterdir()), ["target.json"])
        result = run(*SMALL, "--json", str(link))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(link.is_symlink())
        self.assertIn("benchmarks", json.loads(target.read_text()))
        # A link to what does not exist yet makes it, and is kept.
        dangling, made = self.dir / "dangling.json", self.dir / "kept" / "new.json"
        dangling.symlink_to(made)
        result = run(*SMALL, "--json", str(dangling))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(dangling.is_symlink())
        self.assertIn("benchmarks", json.loads(made.read_text()))

    def test_a_linked_palette_under_frames_is_replaced_and_its_target_kept(self):
        folder = self.dir / "frames" / "device-1"
        folder.mkdir(parents=True)
        target = self.dir / "precious"
        target.write_bytes(b"not a palette")
        (folder / "Seismic.pal").symlink_to(target)
        result = run("-n", "1", "--workers", "1", "--modes", "device", "--particles", "256",
                     "--frames", str(self.dir / "frames"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(target.read_bytes(), b"not a palette")
        self.assertFalse((folder / "Seismic.pal").is_symlink())
        self.assertEqual((folder / "Seismic.pal").stat().st_size, 768)

    def test_a_run_that_fails_is_its_rows_error_and_the_rest_is_kept(self):
        # The larger size cannot have its memory: its runs fail, the smaller
        # one's are timed, checked and written, and so is the timeline.
        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (600 << 20, 600 << 20))

        trace = self.dir / "trace.json"
        result = run("-n", "2", "--workers", "1", "--modes", "host,device", "--particles", "256,67108864",
                     "--json", "-", preexec_fn=limited, env=dict(os.environ, VORTRACE_TRACE=str(trace)))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"vortrace-bench: (host|device)/workers:1/particles:67108864/manual_time: "
                                        r"(no memory for 67108864 particles|out of memory)")
        document = json.loads(result.stdout)
        failed = {e["name"] for e in document["benchmarks"] if e.get("error_occurred")}
        self.assertEqual(failed, {"host/workers:1/particles:67108864/manual_time", "device/workers:1/particles:67108864/manual_time"})
        self.assertEqual(set(rows_of(document)), {("host", 1, 256), ("device", 1, 256)})
        self.assertEqual(checks_of(document), {"host_same_bits": True, "same_bits": True, "near_host": True})
        self.assertRegex(result.stderr, r"\ndevice/workers:1/particles:256/manual_time ")
        self.assertIn("some runs failed", result.stderr)
        self.assertIn("traceEvents", trace.read_text())

    def test_threads_the_system_refuses_end_in_a_message_and_status_1(self):
        # The limit counts every process of the user: a user id of this
        # test's own, which no other process (another test's run as nobody)
        # shares.
        uid = 60000 + os.getpid() % 5000

        def limited():
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
            if os.geteuid() == 0:  # the limit binds no one with root's powers
                os.setgid(uid)
                os.setuid(uid)

        # A run as nobody may not reach a build inside a private folder: a copy
        # of the bench in a folder open to all.
        bench = self.dir / "vortrace-bench"
        shutil.copy(BENCH, bench)
        self.dir.chmod(0o755)
        result = subprocess.run([str(bench), "-n", "1", "--workers", "2", "--modes", "bound", "--particles", "2048"],
                                preexec_fn=limited, capture_output=True, text=True, timeout=120, cwd="/")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("vortrace-bench: bound/workers:2/particles:2048/manual_time: cannot go on: Resource temporarily unavailable",
                      result.stderr)

    def test_the_bound_takes_no_more_threads_than_cores(self):
        # On one of the cores this test was given.
        core = str(min(os.sched_getaffinity(0)))
        result = subprocess.run(["taskset", "-c", core, BENCH, "-n", "1", "--workers", "1,2", "--modes", "device,bound",
                                 "--particles", "2048", "--json", "-"], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = rows_of(json.loads(result.stdout))
        self.assertEqual(set(rows), {("device", 1, 2048), ("device", 2, 2048), ("bound", 1, 2048)})
        self.assertIsNone(rows[("device", 2, 2048)].get("time_over_bound"))
        self.assertIn("no bound row for 2 workers", result.stderr)

    def test_the_librarys_own_flags_work(self):
        out = self.dir / "library.json"
        result = run("-n", "1", "--workers", "1,2", "--modes", "device", "--particles", "256",
                     "--benchmark_filter=workers:2", "--benchmark_repetitions=2", f"--benchmark_out={out}",
                     "--benchmark_format=json", "--v=0")
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = json.loads(result.stdout)  # the library's reporter on the standard output
        runs = [e["run_name"] for e in shown["benchmarks"] if e["run_type"] == "iteration"]
        self.assertEqual(runs, ["device/workers:2/particles:256/manual_time"] * 2)
        kept = json.loads(out.read_text())  # our results file, named as our rows
        self.assertEqual(runs_of(kept, "device/workers:2/particles:256/manual_time"), [e["real_time"] for e in kept["benchmarks"]
                                                                           if e["run_type"] == "iteration"])
        self.assertEqual(len(runs_of(kept, "device/workers:2/particles:256/manual_time")), 2)
        self.assertIn("checks", kept["context"])
        self.assertIn("\ndevice/workers:2/particles:256/manual_time ", result.stderr)  # our table, beside
        self.assertNotIn("run 3 of", result.stderr)
        for listing in ("--benchmark_list_tests", "--benchmark_list_tests=true", "--benchmark_list_tests=1",
                        "--benchmark_list_tests=yes"):
            with self.subTest(listing):
                listed = run("--modes", "device", "--workers", "1,2", "-n", "3", listing)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual(listed.stdout.split(),
                                 ["device/workers:1/particles:65536/manual_time",
                                  "device/workers:2/particles:65536/manual_time"])
                self.assertNotIn("timing", listed.stderr)
        with open("/dev/full", "w") as full:  # a listing that cannot be written fails as any output does
            listed = run("--modes", "device", "--benchmark_list_tests", stdout=full)
        self.assertEqual(listed.returncode, 1, listed.stderr)
        self.assertIn("cannot write the standard output: No space left on device", listed.stderr)
        nothing = run(*SMALL, "--benchmark_filter=nothing-matches", "--frames", str(self.dir / "frames"))
        self.assertEqual(nothing.returncode, 2)
        self.assertIn("--benchmark_filter=nothing-matches matched no row", nothing.stderr)
        self.assertFalse((self.dir / "frames").exists())  # no frames for rows that do not run

    def test_the_repetitions_and_the_checks_are_one_whatever_the_flags(self):
        # -n and the library's flag set one count, the last given; every run
        # is checked, so a kernel made wrong fails with any of them.
        for flags, runs in ((["--benchmark_repetitions=2", "-n", "3"], 3), (["-n", "3", "--benchmark_repetitions=2"], 2)):
            with self.subTest(flags=flags):
                result = subprocess.run([FAULTY, *flags, "--workers", "1", "--modes", "device,vector-loop",
                                         "--particles", "256", "--json", "-"], capture_output=True, text=True,
                                        timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("check failed: ", result.stderr)
                document = json.loads(result.stdout)
                self.assertEqual(len(runs_of(document, "device/workers:1/particles:256/manual_time")), runs)
                self.assertIn(f"run {runs} of {runs}", result.stderr)
                self.assertNotIn(f"run {runs + 1} of", result.stderr)

    def test_the_librarys_aggregates_only_flags_leave_our_table_whole(self):
        out = self.dir / "aggregates.json"
        result = run("-n", "2", "--workers", "1", "--modes", "device", "--particles", "256",
                     "--benchmark_display_aggregates_only=true", "--benchmark_report_aggregates_only",
                     "--benchmark_format=json", f"--benchmark_out={out}")
        self.assertEqual(result.returncode, 0, result.stderr)
        for document in (json.loads(result.stdout), json.loads(out.read_text())):
            self.assertEqual({e["run_type"] for e in document["benchmarks"]}, {"aggregate"})
        self.assertRegex(result.stderr, r"\ndevice/workers:1/particles:256/manual_time ")
        self.assertIn("check: the kernel's positions", result.stderr)

    def test_the_results_of_one_run_a_row_make_a_picture(self):
        ready = subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"], capture_output=True).returncode == 0
        self.needs(ready, "matplotlib (python3-matplotlib)")
        results, picture = self.dir / "one.json", self.dir / "one.png"
        self.assertEqual(run("-n", "1", "--workers", "1,2", "--modes", "host,device", "--particles", "256",
                             "--json", str(results)).returncode, 0)
        drawn = subprocess.run(["/usr/bin/python3", str(tools / "plot_bench.py"), "-o", str(picture), str(results)],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(drawn.returncode, 0, drawn.stderr)
        self.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_help_lists_every_mode_with_the_whole_of_its_text(self):
        result = run("--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.needs(OPENCL_BUILT.search(result.stdout), "the opencl mode")
        self.assertEqual(result.stdout, HELP)

    def test_modes_that_step_no_particles_pass_without_a_check(self):
        result = run("-n", "1", "--workers", "1", "--modes", "launch", "--particles", "256")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("no check applies", result.stdout)
        self.assertNotIn("check:", result.stdout)
        mixed = run("-n", "1", "--workers", "1", "--modes", "host,launch", "--particles", "256")
        self.assertEqual(mixed.returncode, 0, mixed.stderr)
        self.assertIn("check: the host integrator's positions", mixed.stdout)
        self.assertNotIn("no check applies", mixed.stdout)

    def test_micro_benchmarks_write_in_folders_of_their_own(self):
        micro = pathlib.Path(BENCH).parent / "vortrace-micro-bench"
        temporary, elsewhere = self.dir / "tmp", self.dir / "elsewhere"
        temporary.mkdir()
        elsewhere.mkdir()
        # Names a run of another time, or another user, might have left.
        for name in ("vortrace-bench-frame", "vortrace-bench-write", "vortrace-bench-file"):
            (temporary / name).symlink_to(elsewhere)
        result = subprocess.run([str(micro), "--benchmark_min_time=0.001", "--benchmark_filter=frame"],
                                capture_output=True, text=True, timeout=120, env=dict(os.environ, TMPDIR=str(temporary)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(list(elsewhere.iterdir()), [])
        self.assertEqual(sorted(p.name for p in temporary.iterdir()),
                         ["vortrace-bench-file", "vortrace-bench-frame", "vortrace-bench-write"])

    def test_a_fifo_is_written_at_the_end_and_not_opened_before(self):
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        bench = subprocess.Popen([BENCH, *SMALL, "--json", str(fifo)], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        # The runs start with no reader at the FIFO: nothing opens it before them.
        first = []
        progress = threading.Thread(target=lambda: first.append(bench.stderr.readline()), daemon=True)
        progress.start()
        progress.join(60)
        ran_before_any_reader = bool(first) and first[0].startswith("timing")
        received = []

        def read_it():
            with open(fifo) as reader:
                received.append(reader.read())

        reader = threading.Thread(target=read_it, daemon=True)
        reader.start()
        try:
            status = bench.wait(timeout=90)
        except subprocess.TimeoutExpired:
            bench.kill()
            status = bench.wait()
        if reader.is_alive():
            # The bench ended without opening the FIFO: let the reader go.
            os.close(os.open(fifo, os.O_WRONLY))
        reader.join(60)
        bench.stderr.close()
        self.assertTrue(ran_before_any_reader, "the bench waited for a reader before its runs")
        self.assertEqual(status, 0)
        self.assertIn("benchmarks", json.loads(received[0] or "{}"))

    def test_csv_has_the_same_columns_whatever_the_options(self):
        headers = []
        for sizes in ("256", "256,512"):
            result = run(*SMALL[:6], "--particles", sizes, "--csv")
            self.assertEqual(result.returncode, 0, result.stderr)
            lines = result.stdout.splitlines()
            headers.append(lines[0])
            self.assertEqual(len(lines), 1 + len(sizes.split(",")))
            self.assertTrue(all(len(line.split(",")) == len(lines[0].split(",")) for line in lines))
        self.assertEqual(headers[0], headers[1])
        self.assertTrue(headers[0].startswith("name,mode,workers,particles,runs,min_s,median_s,mean_s,stddev_s,max_s,noisy,"))

    def test_bad_options_are_refused_before_anything_runs(self):
        (self.dir / "nowhere").symlink_to(self.dir / "no" / "r.json")
        cases = [(["--csv", "--json", "-"], "only one of"), (["--csv", "--benchmark_format=json"], "only one of"),
                 (["--json", "-", "--benchmark_out=/dev/stdout"], "only one of"),
                 (["-n", " 5"], "give a whole number"), (["-n", "+3"], "give a whole number"),
                 (["-n", "0"], "from 1 to 1000"), (["-n", "1001"], "from 1 to 1000"),
                 (["--benchmark_repetitions=0"], "from 1 to 1000"), (["--benchmark_repetitions=1001"], "from 1 to 1000"),
                 (["--workers", "1, 2"], "is not a count"), (["--workers", "0"], "from 1 to 1024"),
                 (["--workers", "1025"], "from 1 to 1024"),
                 (["--particles", "255"], "multiple of 256"), (["--particles", "67109120"], "multiple of 256"),
                 (["--particles", "300"], "multiple of 256"), (["--opencl-local", "3"], "power of two"),
                 (["--opencl-local", "512"], "power of two"), (["--opencl-device", "1001"], "device number"), (["--opencl-device", "-0"], "device number"),
                 (["--modes", "gpu"], "unknown mode \"gpu\" (the modes: host, floor"),
                 (["--json", str(self.dir)], "Is a directory"),
                 (["--json", str(self.dir / "no" / "r.json")], "No such file or directory"),
                 (["--json", str(self.dir / "nowhere")], "No such file or directory"),
                 (["--json", str(self.dir / ("x" * 300))], "File name too long"),
                 (["--json", "/dev/null/r.json"], "Not a directory"),
                 ([f"--benchmark_out={self.dir}"], "Is a directory"), (["--benchmark_out="], "give a file name"),
                 (["--benchmark_out_format=bogus"], "give console, json or csv"),
                 (["--benchmark_format=bogus"], "give console, json or csv"),
                 (["--benchmark_time_unit=bogus"], "give ns, us, ms or s"), (["--benchmark_color="], "give auto"),
                 (["--benchmark_min_warmup_time=1"], "warm-up run of its own"),
                 (["--benchmark_min_time=1"], "one run of its 200 steps; -n sets how many"),
                 (["--csv=yes"], "--csv takes no value"), (["--help=1"], "--help takes no value"),
                 (["--workers"], "--workers needs a value"),
                 (["--benchmark_frobnicate=1"], "unrecognized command-line flag"),
                 (["--frames", ""], "give a folder for the frames"), (["--json", ""], "give a file name"),
                 (["--frobnicate\x1b[2J"], "unknown option --frobnicate\\x1b[2J")]
        for args, said in cases:
            with self.subTest(args=args):
                result = run(*SMALL, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertNotIn("timing", result.stderr)
                self.assertNotIn("\x1b", result.stderr)
                self.assertEqual(result.stdout, "")
        # The edges that are allowed.
        for args in (["-n", "1", "--particles", "256"], ["-n", "001", "--workers", "0001"]):
            with self.subTest(args=args):
                self.assertEqual(run(*SMALL, *args).returncode, 0)

    def test_output_that_cannot_be_written_fails_the_run(self):
        cases = [("table", [], "/dev/full"), ("csv", ["--csv"], "/dev/full"),
                 ("json", ["--json", "/dev/full"], None), ("library's file", ["--benchmark_out=/dev/full"], None),
                 ("library's reporter", ["--benchmark_format=json"], "/dev/full"), ("help", ["--help"], "/dev/full")]
        for name, args, stdout in cases:
            with self.subTest(name):
                with open(stdout or os.devnull, "w") as out:
                    result = run(*(SMALL if name != "help" else []), *args, stdout=out)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.count("No space left on device"), 1, result.stderr)
        for name, args in (("csv", ["--csv"]), ("library's reporter", ["--benchmark_format=json"]), ("table", [])):
            with self.subTest(f"{name} into a closed pipe"):
                result = subprocess.run(f"'{BENCH}' {' '.join(SMALL)} {' '.join(args)} | true", shell=True,
                                        stderr=subprocess.PIPE, text=True, executable="/bin/bash")
                self.assertIn("cannot write the standard output: Broken pipe", result.stderr)
                self.assertEqual(subprocess.run(f"set -o pipefail; '{BENCH}' {' '.join(SMALL)} {' '.join(args)} | true",
                                                shell=True, capture_output=True, executable="/bin/bash").returncode, 1)

    def test_frames_folder_is_made_and_named_once(self):
        folder = self.dir / "new" / "frames"
        result = run("-n", "1", "--workers", "1", "--modes", "device", "--particles", "256",
                     "--frames", str(folder))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count(f"making the folder {folder}"), 1)
        self.assertNotIn("filename=", result.stderr)
        self.assertEqual(len(list((folder / "device-1").glob("f*.bmp"))), 41)

    def test_bound_modes_give_the_devices_time_over_the_machines_bounds(self):
        result = run("-n", "1", "--workers", "1,2", "--modes", "device,bound,step-bound", "--particles", "2048",
                     "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)
        rows = rows_of(document)
        self.assertEqual(set(rows), {(m, w, 2048) for m in ("device", "bound", "step-bound") for w in (1, 2)})
        for workers in (1, 2):
            device, bound = rows[("device", workers, 2048)], rows[("bound", workers, 2048)]
            self.assertAlmostEqual(device["time_over_bound"], device["median"] / bound["median"])
            self.assertIsNone(bound.get("time_over_bound"))
        # Both bounds step every particle as the device does, to the bit.
        self.assertEqual(checks_of(document)["same_bits"], True)
        # A bound's time lies within the wall-clock time around its run, which
        # also holds its threads' start and the seeding.
        for e in document["benchmarks"]:
            if e["run_type"] == "iteration" and e["run_name"].split("/")[0] in ("bound", "step-bound"):
                self.assertLessEqual(e["real_time"] / 1e3, e["wall_s"], e["name"])
        self.assertRegex(result.stderr, r"efficiency over bound\n")
        self.assertRegex(result.stderr, r"\ndevice/workers:2/particles:2048/manual_time .* \d\.\d{3}(  ~ noisy)?\n")
        device, step = rows[("device", 2, 2048)], rows[("step-bound", 2, 2048)]
        self.assertRegex(result.stderr, r"device on  2 workers takes [0-9.]+ times bound, "
                                        f"{device['median'] / step['median']:.2f} times step-bound\n")

    def test_opencl_mode_runs_beside_the_device_and_passes_its_checks(self):
        self.needs(run("--opencl-list").returncode == 0, "an OpenCL platform (PoCL)")
        result = run("-n", "1", "--workers", "1,2", "--modes", "host,device,opencl", "--particles", "256",
                     "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)
        self.assertRegex(document["context"]["opencl"], r"^device 0, .* compute units, 64 work-items a group$")
        rows = rows_of(document)
        # Each row ran on a part of the device with that many compute units.
        self.assertEqual([rows[("opencl", w, 256)]["workers_started"] for w in (1, 2)], [1, 2])
        self.assertEqual(checks_of(document), {"host_same_bits": True, "same_bits": True, "near_host": True,
                                               "opencl_same_bits": True, "opencl_near_host": True})
        self.assertRegex(result.stderr, r"device on  2 workers takes [0-9.]+ times opencl")

    def test_opencl_list_that_cannot_be_written_fails(self):
        listed = run("--opencl-list")
        self.needs(listed.returncode == 0, "an OpenCL platform (PoCL)")
        self.assertRegex(listed.stdout, r"^0: [^,\n]+, [^,\n]+, OpenCL [^\n]*, \d+ compute units\n")
        with open("/dev/full", "w") as full:
            result = run("--opencl-list", stdout=full)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("cannot write the standard output", result.stderr)

    def test_opencl_device_that_does_not_exist_is_an_error_whatever_the_modes(self):
        for modes in ("device", "device,opencl"):
            with self.subTest(modes=modes):
                result = run("-n", "1", "--modes", modes, "--opencl-device", "999")
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("--opencl-device 999: ", result.stderr)
                self.assertEqual(result.stdout, "")

    def test_opencl_mode_without_a_platform_is_reported_and_the_rest_runs(self):
        no_vendors = self.dir / "vendors"
        no_vendors.mkdir()
        environment = dict(os.environ, OCL_ICD_VENDORS=str(no_vendors))
        result = run("-n", "1", "--workers", "1", "--modes", "device,opencl", "--particles", "256",
                     "--json", "-", env=environment)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the opencl mode is unavailable: ", result.stderr)
        document = json.loads(result.stdout)
        self.assertTrue(document["context"]["opencl"].startswith("unavailable: "))
        self.assertEqual({m for m, _, _ in rows_of(document)}, {"device"})
        alone = run("-n", "1", "--modes", "opencl", env=environment)
        self.assertEqual(alone.returncode, 1)
        self.assertIn("nothing to measure", alone.stderr)

    def test_launch_mode_reports_microseconds_a_launch_beside_the_fork_join_floor(self):
        result = run("-n", "2", "--workers", "1,2", "--modes", "launch,fork-join", "--particles", "512", "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = rows_of(json.loads(result.stdout))
        self.assertEqual(set(rows), {("launch", 1, 512), ("launch", 2, 512), ("fork-join", 2, 512)})
        self.assertIn("vortrace-bench: warning: no fork-join row for 1 worker: it takes 2 or more\n", result.stderr)
        for r in rows.values():
            self.assertAlmostEqual(r["us_per_launch"], r["real_time"] * 1e3 / 200)
            self.assertIsNone(r.get("speedup_over_host"))
        self.assertRegex(result.stderr, r"us/launch\n")
        self.assertRegex(result.stderr, r"\nlaunch on  2 workers takes [0-9.]+ us a launch "
                                        r"\([0-9.]+ to [0-9.]+\), [0-9.]+ times fork-join\n")
        self.assertRegex(result.stderr, r"\nlaunch on  1 worker takes [0-9.]+ us a launch \([0-9.]+ to [0-9.]+\)\n")
        self.assertRegex(result.stderr, r"\nfork-join on  2 workers takes [0-9.]+ us a launch")
        # On one of the cores this test was given: no fork-join row at all.
        core = str(min(os.sched_getaffinity(0)))
        one_core = subprocess.run(["taskset", "-c", core, BENCH, "-n", "1", "--workers", "1,2", "--modes",
                                   "fork-join,launch", "--particles", "256"], capture_output=True, text=True, timeout=120)
        self.assertEqual(one_core.returncode, 0, one_core.stderr)
        self.assertIn("no fork-join row for 2 workers: this process may use 1 cores", one_core.stderr)
        self.assertNotRegex(one_core.stdout, r"\nfork-join/")
        alone = subprocess.run(["taskset", "-c", core, BENCH, "-n", "1", "--workers", "1,2", "--modes", "fork-join",
                                "--particles", "256"], capture_output=True, text=True, timeout=120)
        self.assertEqual(alone.returncode, 2)
        self.assertTrue(alone.stderr.endswith("vortrace-bench: no row to run: see the warnings above\n"), alone.stderr)
        # The fork-join floor publishes a number, whatever the particles: its
        # rows at 256 and at 1024 times as many take alike (a runner that
        # stepped the particles took 1028 times as long).  Each row's
        # quickest run: a spinning thread that loses its core for a time
        # slice makes a slow one, however many particles.
        sizes = run("-n", "5", "--workers", "2", "--modes", "fork-join", "--particles", "256,262144", "--json", "-")
        self.assertEqual(sizes.returncode, 0, sizes.stderr)
        by_size = rows_of(json.loads(sizes.stdout))
        ratio = min(by_size[("fork-join", 2, 262144)]["times"]) / min(by_size[("fork-join", 2, 256)]["times"])
        self.assertLess(ratio, 100, by_size)
        # Every one of more than one other thread answers each round.
        if len(os.sched_getaffinity(0)) >= 3:
            three = run("-n", "1", "--workers", "3", "--modes", "fork-join", "--particles", "256", "--json", "-")
            self.assertEqual(three.returncode, 0, three.stderr)
            self.assertGreater(rows_of(json.loads(three.stdout))[("fork-join", 3, 256)]["us_per_launch"], 0)

    def test_more_workers_than_allowed_cores_give_a_warning(self):
        workers = len(os.sched_getaffinity(0)) + 1
        result = run("-n", "1", "--workers", str(workers), "--modes", "device", "--particles", "256")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"warning: {workers} workers asked for", result.stderr)
        every = run("-n", "1", "--workers", str(workers - 1), "--modes", "device", "--particles", "256")
        self.assertEqual(every.returncode, 0, every.stderr)
        self.assertNotIn("warning", every.stderr)


if __name__ == "__main__":
    BENCH, FAULTY = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
