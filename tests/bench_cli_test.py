#!/usr/bin/env python3
"""vortrace-bench as a user runs it: its results in Google Benchmark's JSON
layout, --compare and its verdicts, kept files checked before any run,
results written whole, CSV, several sizes in one call, and output that
cannot be written, as real processes.

    bench_cli_test.py PATH_TO_VORTRACE_BENCH PATH_TO_VORTRACE_BENCH_FAULTY

(the second built with its vector loop made wrong on purpose.)

Where VORTRACE_TESTS_REQUIRED is set (the README's test command sets it), a
test that lacks OpenCL or Google Benchmark's compare tool fails instead of
skipping itself."""
import json
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

BENCH = FAULTY = None
SMALL = ["-n", "4", "--workers", "1", "--modes", "device", "--particles", "256"]
COMPARE_TOOL = pathlib.Path("/usr/share/benchmark/compare.py")
REQUIRED = bool(os.environ.get("VORTRACE_TESTS_REQUIRED"))


def run(*args, stdout=subprocess.PIPE, **kwargs):
    # A bench that hangs fails its test in two minutes.
    return subprocess.run([BENCH, *args], stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120, **kwargs)


def key_of(name):
    """(mode, workers, particles) of a row's name, such as device/workers:15/particles:65536."""
    mode, workers, particles = name.split("/")
    return mode, int(workers.split(":")[1]), int(particles.split(":")[1])


def rows_of(document):
    """The median aggregate of each row, by (mode, workers, particles)."""
    return {key_of(e["run_name"]): e for e in document["benchmarks"] if e.get("aggregate_name") == "median"}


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

    def kept(self, name, rows, runs=4):
        """A results file of made-up rows: name -> times in seconds."""
        entries = []
        for row, times in rows.items():
            for k, t in enumerate(times[:runs] if isinstance(times, list) else [times] * runs):
                entries.append({"name": row, "run_name": row, "run_type": "iteration", "repetition_index": k,
                                "real_time": t * 1e3, "cpu_time": t * 1e3, "time_unit": "ms"})
        path = self.dir / name
        path.write_text(json.dumps({"context": {}, "benchmarks": entries}))
        return path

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
        self.assertEqual(device["run_name"], "device/workers:1/particles:512")
        self.assertEqual(device["name"], "device/workers:1/particles:512_median")
        times = runs_of(document, "device/workers:1/particles:512")
        self.assertEqual(len(times), 4)
        self.assertEqual(sorted(times)[1:3], sorted(times)[1:3])
        self.assertAlmostEqual(device["real_time"], (sorted(times)[1] + sorted(times)[2]) / 2)
        aggregates = {e["aggregate_name"] for e in document["benchmarks"]
                      if e["run_type"] == "aggregate" and e["run_name"] == device["run_name"]}
        self.assertEqual(aggregates, {"mean", "median", "stddev", "cv", "min", "max", "spread"})
        # The speed-up is the host's median over the device's, not the other way round.
        host = rows[("host", 1, 512)]
        self.assertAlmostEqual(device["speedup_over_host"], host["real_time"] / device["real_time"])
        self.assertGreater(device["speedup_over_host"], 1)
        self.assertIsNone(host.get("parallel_efficiency"))
        self.assertEqual(checks_of(document), {"same_bits": True, "near_host": True})
        # Each run's processor time: on one thread (one worker, no pool
        # threads) more than none and no more than its wall-clock time,
        # give or take the clocks' grain.
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for e in document["benchmarks"]:
            if e["run_type"] == "iteration":
                wall = e["real_time"] * scale[e["time_unit"]]
                self.assertGreater(e["process_cpu_seconds"], 0, e["name"])
                self.assertLessEqual(e["process_cpu_seconds"], 1.5 * wall + 0.01, e["name"])
        self.assertIn("mode", result.stderr)  # the table went to the standard error

    def test_a_kernel_made_wrong_fails_the_benchmarks_own_checks(self):
        # The rows run in a random order: either may be the one the other is checked against.
        for modes, failed in (("device,vector-loop", "(vector-loop with 1 worker differs from device with 1 worker|"
                                                     "device with 1 worker differs from vector-loop with 1 worker)"),
                              ("host,vector-loop", "check failed: the kernel's positions lie within")):
            with self.subTest(modes=modes):
                result = subprocess.run([FAULTY, "-n", "1", "--workers", "1", "--modes", modes, "--particles", "256"],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertRegex(result.stdout, failed)
        self.assertEqual(run("-n", "1", "--workers", "1", "--modes", "host,device,vector-loop", "--particles", "256")
                         .returncode, 0)

    def test_google_benchmarks_compare_tool_reads_two_of_our_files(self):
        ready = COMPARE_TOOL.exists() and subprocess.run(
            ["/usr/bin/python3", "-c", "import scipy"], capture_output=True).returncode == 0
        self.needs(ready, f"{COMPARE_TOOL} with SciPy (libbenchmark-tools, python3-scipy)")
        files = []
        for k in (1, 2):
            files.append(self.dir / f"r{k}.json")
            self.assertEqual(run(*SMALL, "--json", str(files[-1])).returncode, 0)
        result = subprocess.run(["/usr/bin/python3", str(COMPARE_TOOL), "benchmarks", *map(str, files)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("device/workers:1/particles:256_pvalue", result.stdout)
        self.assertIn("device/workers:1/particles:256_median", result.stdout)

    def test_compare_gives_a_verdict_only_where_the_runs_can_reach_the_level(self):
        name = "device/workers:1/particles:256"
        cases = [  # kept runs, new times, exit status, verdict
            ("four runs, much slower", [0.000001] * 4, ["-n", "4"], 3, "slower"),
            ("four runs, much faster", [1000.0] * 4, ["-n", "4"], 0, "faster"),
            ("three runs a side", [1000.0] * 3, ["-n", "3"], 4, "too few runs to tell"),
            ("six kept, two new", [0.000001] * 6, ["-n", "2"], 4, "too few runs to tell"),
        ]
        for what, times, n, status, verdict in cases:
            with self.subTest(what):
                kept = self.kept("kept.json", {name: times}, runs=len(times))
                result = run(*n, *SMALL[2:], "--compare", str(kept))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertRegex(result.stdout, rf"{name} .* {verdict}\n")
                self.assertIn("geometric mean of the ratios over 1 row", result.stdout)
                if status == 4:
                    self.assertRegex(result.stderr, r"too few runs .*: against their kept runs, -n \d+ or more can")

    def test_two_kept_files_are_compared_without_a_run(self):
        before = self.kept("before.json", {"a": [1.0, 1.01, 1.02, 1.03], "b": [1.0, 1.01, 1.02, 1.03]})
        after = self.kept("after.json", {"a": [2.0, 2.02, 2.04, 2.06], "b": [0.5, 0.505, 0.51, 0.515]})
        result = run("--compare", str(before), "--against", str(after))
        self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"\na +1\.015 +2\.03 +2\.000 +\+100\.0% .* slower\n")
        self.assertRegex(result.stdout, r"\nb .* -50\.0% .* faster\n")
        self.assertIn("geometric mean of the ratios over 2 rows: 1.000 (+0.0%)", result.stdout)
        self.assertNotIn("timing", result.stderr)  # nothing ran
        self.assertEqual(run("--compare", str(after), "--against", str(after)).returncode, 0)

    def test_kept_files_that_are_not_results_stop_everything_before_the_first_run(self):
        (self.dir / "folder.json").mkdir()
        good_row = {"name": "r", "real_time": 1, "time_unit": "ms"}
        shapes = {
            "missing": None, "folder": "folder.json", "not JSON": "{", "a list": [], "a number": 3,
            "the earlier layout": {"results": [{"mode": "device"}]}, "no rows": {"benchmarks": []},
            "benchmarks not a list": {"benchmarks": {}}, "an entry that is a string": {"benchmarks": ["r"]},
            "an entry that is a list": {"benchmarks": [[]]}, "no name": {"benchmarks": [{"real_time": 1}]},
            "a name of null": {"benchmarks": [dict(good_row, name=None)]},
            "no real_time": {"benchmarks": [{"name": "r", "time_unit": "ms"}]},
            "a real_time of null": {"benchmarks": [dict(good_row, real_time=None)]},
            "a real_time that is a string": {"benchmarks": [dict(good_row, real_time="1")]},
            "a real_time that is an object": {"benchmarks": [dict(good_row, real_time={})]},
            "a negative real_time": {"benchmarks": [dict(good_row, real_time=-1)]},
            "a real_time of 1e308": {"benchmarks": [dict(good_row, real_time=1e308)]},
            "no time_unit": {"benchmarks": [{"name": "r", "real_time": 1}]},
            "aggregates only": {"benchmarks": [{"name": "r_mean", "run_name": "r", "run_type": "aggregate"}]},
        }
        results = self.dir / "results.json"
        results.write_text("kept as it is")
        for what, shape in shapes.items():
            with self.subTest(what):
                path = self.dir / (shape if what == "folder" else "kept.json")
                if what == "missing":
                    path = self.dir / "absent.json"
                elif what != "folder":
                    path.write_text(shape if isinstance(shape, str) else json.dumps(shape))
                result = run(*SMALL, "--compare", str(path), "--json", str(results))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, rf"^vortrace-bench: cannot compare with {path}: .+\n$")
                self.assertEqual(result.stdout, "")
                self.assertEqual(results.read_text(), "kept as it is")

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

    def test_a_comparison_with_no_row_in_common_is_an_error(self):
        before = self.kept("before.json", {"a": [1.0, 1.01, 1.02, 1.03]})
        after = self.kept("after.json", {"b": [1.0, 1.01, 1.02, 1.03]})
        result = run("--compare", str(before), "--against", str(after))
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("no row is in both", result.stderr)

    def test_names_from_kept_files_reach_the_terminal_escaped(self):
        name = "device\x1b[2J/workers:1"
        before = self.kept("before.json", {name: [1.0, 1.01, 1.02, 1.03]})
        after = self.kept("after.json", {name: [1.0, 1.01, 1.02, 1.03]})
        result = run("--compare", str(before), "--against", str(after))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertNotIn("\x1b", result.stdout)
        self.assertIn("device\\x1b[2J/workers:1", result.stdout)

    def test_memory_the_system_refuses_ends_in_a_message_and_status_1(self):
        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (400 << 20, 400 << 20))

        result = run("-n", "1", "--workers", "1", "--modes", "host", "--particles", "67108864",
                     preexec_fn=limited)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r"vortrace-bench: (no memory for 67108864 particles|out of memory)")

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
        self.assertIn("vortrace-bench: cannot go on: Resource temporarily unavailable", result.stderr)

    def test_the_bound_takes_no_more_threads_than_cores(self):
        result = subprocess.run(["taskset", "-c", "0", BENCH, "-n", "1", "--workers", "1,2", "--modes", "device,bound",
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
                     "--benchmark_format=json")
        self.assertEqual(result.returncode, 0, result.stderr)
        shown = json.loads(result.stdout)  # the library's reporter on the standard output
        kept = json.loads(out.read_text())
        for document in (shown, kept):
            runs = [e for e in document["benchmarks"] if e["run_type"] == "iteration"]
            self.assertEqual([e["run_name"] for e in runs], ["device/workers:2/particles:256/iterations:1/process_time/manual_time"] * 2)
        self.assertIn("device            2", result.stderr)  # our table, beside
        listed = run("--modes", "device", "--workers", "1,2", "--benchmark_list_tests=true")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout.split(), ["device/workers:1/particles:65536/iterations:1/process_time/manual_time",
                                                 "device/workers:2/particles:65536/iterations:1/process_time/manual_time"])
        nothing = run(*SMALL, "--benchmark_filter=nothing-matches")
        self.assertEqual(nothing.returncode, 2)
        self.assertIn("no row was run", nothing.stderr)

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
        self.assertTrue(headers[0].startswith("mode,workers,particles,runs,min_s,median_s,mean_s,stddev_s,max_s,noisy,"))

    def test_bad_options_are_refused_before_anything_runs(self):
        cases = [(["--csv", "--json", "-"], "would both write the standard output"),
                 (["-n", " 5"], "give a whole number"), (["-n", "+3"], "give a whole number"),
                 (["--workers", "1, 2"], "is not a count"), (["--alpha", "1"], "give a level"),
                 (["--against", "x.json"], "give both"), (["--json", str(self.dir)], "Is a directory"),
                 (["--json", str(self.dir / "no" / "r.json")], "cannot write"),
                 (["--frames", ""], "give a folder for the frames"), (["--json", ""], "give a file name")]
        for args, said in cases:
            with self.subTest(args=args):
                result = run(*SMALL, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(said, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_output_that_cannot_be_written_fails_the_run(self):
        cases = [("table", [], "/dev/full"), ("csv", ["--csv"], "/dev/full"),
                 ("json", ["--json", "/dev/full"], None), ("help", ["--help"], "/dev/full")]
        for name, args, stdout in cases:
            with self.subTest(name):
                with open(stdout or os.devnull, "w") as out:
                    result = run(*(SMALL if name != "help" else []), *args, stdout=out)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("No space left on device", result.stderr)
        with self.subTest("csv to a closed standard output"):
            result = subprocess.run(f"'{BENCH}' {' '.join(SMALL)} --csv >&-", shell=True,
                                    stderr=subprocess.PIPE, text=True)
            self.assertEqual(result.returncode, 1)
            self.assertIn("cannot write the standard output", result.stderr)

    def test_frames_folder_is_made_and_named_once(self):
        folder = self.dir / "new" / "frames"
        result = run("-n", "1", "--workers", "1", "--modes", "device", "--particles", "256",
                     "--frames", str(folder))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count(f"making the folder {folder}"), 1)
        self.assertNotIn("filename=", result.stderr)
        self.assertEqual(len(list((folder / "device-1").glob("f*.bmp"))), 41)

    def test_bound_mode_gives_the_devices_time_over_the_machines_bound(self):
        result = run("-n", "1", "--workers", "1,2", "--modes", "device,bound", "--particles", "2048",
                     "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = rows_of(json.loads(result.stdout))
        self.assertEqual(set(rows), {("device", 1, 2048), ("device", 2, 2048), ("bound", 1, 2048),
                                     ("bound", 2, 2048)})
        for workers in (1, 2):
            device, bound = rows[("device", workers, 2048)], rows[("bound", workers, 2048)]
            self.assertAlmostEqual(device["time_over_bound"], device["real_time"] / bound["real_time"])
            self.assertIsNone(bound.get("time_over_bound"))
        self.assertRegex(result.stderr, r"efficiency over bound\n")
        self.assertRegex(result.stderr, r"\ndevice +2 .* \d\.\d{3}(  ~ noisy)?\n")
        self.assertRegex(result.stderr, r"device on  2 workers takes [0-9.]+ times bound")

    def test_opencl_mode_runs_beside_the_device_and_passes_its_checks(self):
        self.needs(run("--opencl-list").returncode == 0, "an OpenCL platform (PoCL)")
        result = run("-n", "1", "--workers", "1,2", "--modes", "host,device,opencl", "--particles", "256",
                     "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)
        self.assertIn("device", json.loads(document["context"]["opencl"]))
        rows = rows_of(document)
        # Each row ran on a part of the device with that many compute units.
        self.assertEqual([rows[("opencl", w, 256)]["workers_started"] for w in (1, 2)], [1, 2])
        self.assertEqual(checks_of(document), {"same_bits": True, "near_host": True, "opencl_same_bits": True,
                                               "opencl_near_host": True})
        self.assertRegex(result.stderr, r"device on  2 workers takes [0-9.]+ times opencl")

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
        self.assertIn("unavailable", json.loads(document["context"]["opencl"]))
        self.assertEqual({m for m, _, _ in rows_of(document)}, {"device"})
        alone = run("-n", "1", "--modes", "opencl", env=environment)
        self.assertEqual(alone.returncode, 1)
        self.assertIn("nothing to measure", alone.stderr)

    def test_launch_mode_reports_microseconds_a_launch_beside_the_fork_join_floor(self):
        result = run("-n", "2", "--workers", "1,2", "--modes", "launch,fork-join", "--particles", "512", "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = rows_of(json.loads(result.stdout))
        self.assertEqual(set(rows), {("launch", 1, 512), ("launch", 2, 512), ("fork-join", 1, 512), ("fork-join", 2, 512)})
        for r in rows.values():
            self.assertAlmostEqual(r["us_per_launch"], r["real_time"] * 1e3 / 200)
            self.assertIsNone(r.get("speedup_over_host"))
        self.assertRegex(result.stderr, r"us/launch\n")
        self.assertRegex(result.stderr, r"an empty launch over 512 particles on  2 workers takes [0-9.]+ us "
                                        r"\([0-9.]+ to [0-9.]+\), [0-9.]+ times the fork-join floor\n")
        self.assertRegex(result.stderr, r"the machine's fork-join floor on  2 workers takes [0-9.]+ us")
        one_core = subprocess.run(["taskset", "-c", "0", BENCH, "-n", "1", "--workers", "1,2", "--modes", "fork-join",
                                   "--particles", "256"], capture_output=True, text=True, timeout=120)
        self.assertEqual(one_core.returncode, 0, one_core.stderr)
        self.assertIn("no fork-join row for 2 workers", one_core.stderr)
        self.assertNotRegex(one_core.stdout, r"\nfork-join +2 ")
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


if __name__ == "__main__":
    BENCH, FAULTY = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
