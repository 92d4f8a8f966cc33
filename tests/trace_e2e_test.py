#!/usr/bin/env python3
"""The timeline of a whole run (VORTRACE_TRACE=FILE) as a user gets it, from
the program and the bench as real processes, and tools/plot_trace.py on it
and on a small trace whose bars are known.

    trace_e2e_test.py PROGRAM PALETTE_PROGRAM [BENCH]

No verdict depends on how long anything took: the checks are of what ran
where, once."""
import collections
import importlib.util
import json
import os
import pathlib
import re
import resource
import stat
import subprocess
import sys
import tempfile
import unittest

PROGRAM = PALETTE = BENCH = None
WORKERS = 4
CORES = len(os.sched_getaffinity(0))


def frames_thread(workers):
    """Whether a run on that many workers writes its frames on a thread of
    their own: when a core is left for it."""
    return workers < CORES
TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "plot_trace.py"

# matplotlib from the system's interpreter, as the tools take it (this
# test runs again under it where the first python3 has none).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import pictures  # noqa: E402

pictures.matplotlib_pyplot("trace_e2e_test")


def run_in(folder, *args, env=None, program=None, limit=None):
    environment = {k: v for k, v in os.environ.items() if k != "VORTRACE_TRACE"}
    environment["VORTRACE_THREADS"] = str(WORKERS)
    environment.update(env or {})
    preexec = (lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))) if limit else None
    return subprocess.run([program or PROGRAM, *args], cwd=folder, env=environment, capture_output=True,
                          text=True, timeout=120, preexec_fn=preexec)


def nested_properly(spans):
    """Whether the complete events of one thread nest: none overlaps another
    in part."""
    ends = []
    for start, end in sorted(spans, key=lambda s: (s[0], -s[1])):
        while ends and ends[-1] <= start:
            ends.pop()
        if ends and end > ends[-1]:
            return False
        ends.append(end)
    return True


class ProgramTrace(unittest.TestCase):
    """One traced run of the program on the device, and one plain run to
    hold it against, made once for the checks below."""

    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp())
        cls.traced, cls.plain = cls.dir / "traced", cls.dir / "plain"
        for folder in (cls.traced, cls.plain):
            folder.mkdir()
            subprocess.run([PALETTE, str(folder / "Seismic.pal")], check=True, capture_output=True)
        cls.run_traced = run_in(cls.traced, env={"VORTRACE_TRACE": "run.json"})
        cls.run_plain = run_in(cls.plain)
        with open(cls.traced / "run.json", encoding="utf-8") as f:
            cls.document = json.load(f)
        cls.events = cls.document["traceEvents"]
        # The times in whole nanoseconds, as recorded: sums of the file's
        # decimal microseconds in floating point would round.
        for e in cls.events:
            if e["ph"] == "X":
                e["start"] = round(e["ts"] * 1000)
                e["end"] = e["start"] + round(e["dur"] * 1000)
        cls.names = {e["tid"]: e["args"]["name"] for e in cls.events if e["name"] == "thread_name"}
        cls.main = next(t for t, n in cls.names.items() if n == "vortrace-main")

    def complete(self, name=None, tid=None):
        return [e for e in self.events if e["ph"] == "X" and (name is None or e["name"] == name)
                and (tid is None or e["tid"] == tid)]

    def test_the_run_is_the_same_with_its_timeline(self):
        self.assertEqual(self.run_traced.returncode, 0, self.run_traced.stderr)
        self.assertEqual(self.run_traced.stderr, self.run_plain.stderr)
        self.assertEqual(self.run_traced.stdout.splitlines()[:-1], self.run_plain.stdout.splitlines()[:-1])
        for k in range(41):
            frame = f"f{k:03d}.bmp"
            self.assertEqual((self.traced / frame).read_bytes(), (self.plain / frame).read_bytes(), frame)
        self.assertEqual(sorted(p.name for p in self.traced.iterdir()),
                         sorted(["run.json", "Seismic.pal"] + [f"f{k:03d}.bmp" for k in range(41)]))

    def test_the_file_is_a_trace_that_viewers_open(self):
        self.assertEqual(self.document["displayTimeUnit"], "ns")
        pid = os.getpid()
        pids = set()
        for e in self.events:
            self.assertIn(e["ph"], ("X", "i", "M"), e)
            self.assertIsInstance(e["name"], str)
            self.assertIsInstance(e["tid"], int)
            pids.add(e["pid"])
            if e["ph"] == "X":
                self.assertGreaterEqual(e["ts"], 0, e)
                self.assertGreaterEqual(e["dur"], 0, e)
            if e["ph"] == "i":
                self.assertEqual(e["s"], "t", e)
        self.assertEqual(len(pids), 1)
        self.assertNotIn(pid, pids)  # the program's, not ours
        # Every thread with events has its name.
        self.assertEqual({e["tid"] for e in self.events} - set(self.names), set())

    def test_the_threads_are_named_and_each_device_thread_waits_on_the_timeline(self):
        # With a core to spare the frames have a thread of their own;
        # otherwise the workers take their work.
        self.assertEqual(sorted(self.names.values()),
                         sorted(["vortrace-main"] + [f"vortrace-worker-{k}" for k in range(1, WORKERS)] +
                                (["vortrace-frames"] if frames_thread(WORKERS) else [])))
        for tid, name in self.names.items():
            if name != "vortrace-frames":
                self.assertTrue(self.complete("spin", tid), name)

    def test_each_thread_s_events_nest(self):
        for tid, name in self.names.items():
            spans = [(e["start"], e["end"]) for e in self.complete(tid=tid)]
            self.assertTrue(nested_properly(spans), name)
        # Every chunk lies inside a job of its thread, every job of the
        # launching thread inside a launch or a copy.
        for tid, name in self.names.items():
            jobs = self.complete("job", tid)
            for chunk in [e for e in self.complete(tid=tid) if e["name"].endswith(" chunk")]:
                inside = [j for j in jobs if j["start"] <= chunk["start"] and chunk["end"] <= j["end"]
                          and j["args"]["job"] == chunk["args"]["job"]]
                self.assertEqual(len(inside), 1, (name, chunk))
        outer = self.complete("launch", self.main) + self.complete("copy", self.main)
        for j in self.complete("job", self.main):
            self.assertEqual(len([o for o in outer if o["start"] <= j["start"] and j["end"] <= o["end"]]), 1, j)

    def test_every_chunk_of_every_launch_ran_once_and_covered_each_item_once(self):
        launches = self.complete("launch", self.main)
        self.assertEqual(len(launches), 200)
        self.assertEqual({(l["args"]["threads"], l["args"]["by warps"]) for l in launches}, {(65536, 1)})
        jobs = {j["args"]["job"]: j for j in self.complete("job", self.main)}
        chunks = collections.defaultdict(list)
        for e in self.events:
            if e["ph"] == "X" and e["name"] in ("own chunk", "taken chunk"):
                chunks[e["args"]["job"]].append(e)
        self.assertEqual(set(chunks), set(jobs))
        threads_of_launches = set()
        for number, job in jobs.items():
            pieces = chunks[number]
            shares = collections.defaultdict(list)
            for c in pieces:
                shares[c["args"]["share"]].append(c["args"]["chunk"])
                # Its own share's chunk on a worker's own row; the launching
                # thread's share is share 0.
                tid = c["tid"]
                own = (tid == self.main and c["args"]["share"] == 0) or \
                      self.names[tid] == f"vortrace-worker-{c['args']['share']}"
                self.assertEqual(c["name"], "own chunk" if own else "taken chunk", c)
            for share, indices in shares.items():
                self.assertEqual(sorted(indices), list(range(len(indices))), (number, share))
            covered = sorted((c["args"]["first"], c["args"]["last"]) for c in pieces)
            self.assertEqual(covered[0][0], 0)
            self.assertEqual(covered[-1][1], job["args"]["items"], number)
            for (_, last), (first, _) in zip(covered, covered[1:]):
                self.assertEqual(last, first, number)
            if any(l["start"] <= job["start"] <= l["end"] for l in launches):
                threads_of_launches |= {c["tid"] for c in pieces}
        # The device's steps ran on every worker: 2048 warps in 16 chunks a share.
        self.assertEqual(threads_of_launches, {t for t, n in self.names.items() if n != "vortrace-frames"})

    def test_each_frame_is_copied_drawn_in_slices_then_written(self):
        copies = sorted(self.complete("frame copy", self.main), key=lambda e: e["start"])
        self.assertEqual([c["args"] for c in copies], [{"frame": k} for k in range(41)])
        frames = sorted(self.complete("frame"), key=lambda e: e["args"]["frame"])
        self.assertEqual([f["args"]["frame"] for f in frames], list(range(41)))
        draws = collections.defaultdict(list)
        for d in self.complete("draw"):
            draws[d["args"]["frame"]].append(d)
        for frame, copy in zip(frames, copies):
            number = frame["args"]["frame"]
            # 65536 particles in 16 slices, each drawn once, after the copy
            # and before the file.
            slices = draws[number]
            self.assertEqual(sorted(d["args"]["slice"] for d in slices), list(range(16)), number)
            for d in slices:
                self.assertLessEqual(copy["end"], d["start"], number)
                self.assertLessEqual(d["end"], frame["start"], number)
            inside = [e["name"] for e in sorted(self.complete(tid=frame["tid"]), key=lambda e: e["start"])
                      if frame["start"] <= e["start"] and e["end"] <= frame["end"] and e is not frame]
            self.assertEqual(inside, ["pixels", "palette", "encode", "file"], frame)
        # The frames' work went to other threads than the launching one.
        self.assertTrue({d["tid"] for d in self.complete("draw")} - {self.main})
        # Each frame's two copies to the host, x and y (65536 floats each,
        # cudaMemcpyDeviceToHost), are inside its copy.
        for copy in copies:
            self.assertEqual([e["args"] for e in self.complete("copy", self.main)
                              if copy["start"] <= e["start"] and e["end"] <= copy["end"]],
                             [{"bytes": 262144, "kind": 2}] * 2)

    def test_the_picture_of_a_launch_and_of_a_frame(self):
        for args in (["--launch", "100", "--launches", "2"], ["--frame", "20"], []):
            picture = self.dir / "picture.png"
            result = subprocess.run([sys.executable, str(TOOL), str(self.traced / "run.json"), "-o", str(picture),
                                     *args], capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, f"plot_trace: wrote {picture}\n")
            self.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
            picture.unlink()


class Refusals(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        subprocess.run([PALETTE, str(self.dir / "Seismic.pal")], check=True, capture_output=True)

    def test_a_path_where_no_trace_can_go_is_said_once_and_the_run_goes_on(self):
        (self.dir / "a-file").write_text("")
        for path, reason in ((str(self.dir / "missing" / "t.json"), "No such file or directory"),
                             (str(self.dir), "Is a directory"),
                             (str(self.dir / "a-file" / "t.json"), "Not a directory"),
                             (str(self.dir / ("t" * 300)), "File name too long")):
            result = run_in(self.dir, env={"VORTRACE_TRACE": path})
            self.assertEqual(result.returncode, 1, result.stderr)
            lines = result.stderr.splitlines()
            self.assertEqual(lines[0], f"vortrace: cannot write the trace {path}: {reason}; the run goes on without it")
            self.assertEqual(sum("trace" in line for line in lines), 1, result.stderr)
            self.assertEqual(lines[1:], [f"filename=f{k:03d}.bmp" for k in range(41)])
            self.assertIn("Elapsed Time=", result.stdout)

    def test_a_spool_that_cannot_be_made_is_named_not_the_device(self):
        result = run_in(self.dir, env={"VORTRACE_TRACE": "/dev/null", "TMPDIR": str(self.dir / "nonexistent")})
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(lines[0], f"vortrace: cannot write the trace /dev/null, its spool in the temporary folder "
                                   f"{self.dir}/nonexistent: No such file or directory; the run goes on without it")
        self.assertEqual(lines[1:], [f"filename=f{k:03d}.bmp" for k in range(41)])

    def test_a_trace_named_as_one_of_the_runs_own_files_is_refused(self):
        palette = (self.dir / "Seismic.pal").read_bytes()
        (self.dir / "f005.bmp").write_bytes(b"old frame")
        (self.dir / "link").symlink_to(self.dir / "f040.bmp")
        for name, what in (("f005.bmp", "frame f005.bmp"), (f"{self.dir}/./f000.bmp", "frame f000.bmp"),
                           ("Seismic.pal", "palette Seismic.pal"), ("link", "frame f040.bmp")):
            with self.subTest(name):
                result = run_in(self.dir, env={"VORTRACE_TRACE": name})
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (2, "", f"vortrace: VORTRACE_TRACE={name} names the run's {what}: give the trace "
                                         "another name\n"))
        self.assertEqual((self.dir / "f005.bmp").read_bytes(), b"old frame")
        self.assertEqual((self.dir / "Seismic.pal").read_bytes(), palette)
        self.assertFalse((self.dir / "f040.bmp").exists())

    def test_a_device_named_is_written_and_never_replaced(self):
        # A device node of the test's own, in a private folder: never the machine's.
        private = pathlib.Path(tempfile.mkdtemp())
        private.chmod(0o700)
        node = private / "null"
        try:
            os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            self.skipTest("making a device node needs root")
        for what, command, env in (("the timeline", [PROGRAM], {"VORTRACE_TRACE": str(node)}),
                                   ("the palette", [PALETTE, str(node)], {})):
            with self.subTest(what):
                result = run_in(self.dir, *command[1:], program=command[0], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode), f"{what} replaced the device")
                self.assertEqual(sorted(p.name for p in private.iterdir()), ["null"])
        subprocess.run(["rm", "-rf", str(private)], check=True)

    def test_the_palette_program_answers_help_and_refuses_other_options(self):
        for flag in ("--help", "-h"):
            result = subprocess.run([PALETTE, flag], cwd=self.dir, capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.startswith("usage: vortrace-palette <palette file>\n"))
            self.assertFalse((self.dir / flag).exists())
        for args in (["--frobnicate\x1b[2J"], [], ["a.pal", "b.pal"]):
            result = subprocess.run([PALETTE, *args], cwd=self.dir, capture_output=True, text=True)
            self.assertEqual(result.returncode, 2, args)
            self.assertIn("usage: vortrace-palette", result.stderr)
            self.assertNotIn("\x1b", result.stderr)
            self.assertFalse((self.dir / "a.pal").exists())

    def test_a_trace_past_the_file_size_limit_is_said_and_every_frame_is_written(self):
        result = run_in(self.dir, env={"VORTRACE_TRACE": "t.json"}, limit=300000)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.splitlines()[-1], "vortrace: cannot write the trace t.json: File too large")
        self.assertFalse((self.dir / "t.json").exists())
        self.assertEqual(len(list(self.dir.glob("f*.bmp"))), 41)

    def test_with_a_worker_on_every_core_the_workers_draw_the_frames(self):
        result = run_in(self.dir, env={"VORTRACE_TRACE": "t.json", "VORTRACE_THREADS": str(CORES)})
        self.assertEqual(result.returncode, 0, result.stderr)
        events = json.loads((self.dir / "t.json").read_text())["traceEvents"]
        names = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
        self.assertNotIn("vortrace-frames", names.values())
        drawers = {names[e["tid"]] for e in events if e["name"] == "draw"}
        self.assertTrue(any(n.startswith("vortrace-worker-") for n in drawers), drawers)

    def test_on_one_worker_each_launch_is_one_chunk_on_the_launching_thread(self):
        result = run_in(self.dir, env={"VORTRACE_TRACE": "t.json", "VORTRACE_THREADS": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        events = json.loads((self.dir / "t.json").read_text())["traceEvents"]
        names = {e["args"]["name"] for e in events if e["name"] == "thread_name"}
        self.assertEqual(names, {"vortrace-main"} | ({"vortrace-frames"} if frames_thread(1) else set()))
        jobs = [e for e in events if e["name"] == "job"]
        chunks = {e["args"]["job"]: e["args"] for e in events if e["name"] == "own chunk"}
        self.assertGreaterEqual(len(jobs), 200)
        for job in jobs:
            self.assertEqual(chunks[job["args"]["job"]], {"job": job["args"]["job"], "share": 0, "chunk": 0, "first": 0,
                                                          "last": job["args"]["items"]})

    def test_the_host_path_s_trace_has_its_frames_and_no_launch(self):
        result = run_in(self.dir, "-cpu", env={"VORTRACE_TRACE": "t.json"})
        self.assertEqual(result.returncode, 0, result.stderr)
        events = json.loads((self.dir / "t.json").read_text())["traceEvents"]
        self.assertEqual(len([e for e in events if e["name"] == "frame"]), 41)
        self.assertEqual([e for e in events if e["name"] == "launch"], [])
        picture = subprocess.run([sys.executable, str(TOOL), str(self.dir / "t.json"), "-o", str(self.dir / "p.png")],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(picture.returncode, 1)
        self.assertEqual(picture.stderr, "plot_trace: no launch in the trace (a run on the host has none)\n")

    @unittest.skipUnless(len(sys.argv) > 3, "no bench built")
    def test_the_bench_traces_its_runs(self):
        result = run_in(self.dir, "--modes", "launch", "--workers", "2", "-n", "1", "--particles", "256",
                        env={"VORTRACE_TRACE": "bench.json"}, program=BENCH)
        self.assertEqual(result.returncode, 0, result.stderr)
        events = json.loads((self.dir / "bench.json").read_text())["traceEvents"]
        names = {e["args"]["name"] for e in events if e["name"] == "thread_name"}
        # Its one worker is named even if it took no job on a busy machine.
        self.assertEqual(names, {"vortrace-main", "vortrace-worker-1"})
        self.assertTrue(any(e["name"] == "launch" for e in events))
        # A device run steps its seeded positions 17 times before its clock,
        # on the whole grid: the warm-up run and the timed one, 217 launches each.
        result = run_in(self.dir, "--modes", "device", "--workers", "2", "-n", "1", "--particles", "256",
                        env={"VORTRACE_TRACE": "device.json"}, program=BENCH)
        self.assertEqual(result.returncode, 0, result.stderr)
        events = json.loads((self.dir / "device.json").read_text())["traceEvents"]
        launches = [e for e in events if e["name"] == "launch" and e["ph"] == "X"]
        self.assertEqual(len(launches), 2 * (17 + 200))
        self.assertEqual({e["args"]["threads"] for e in launches}, {256})
        # Two rows: each pool's workers named apart from every other's, and
        # each run of a row (0 the untimed one) a stretch of the main
        # thread under the row's name, holding its launches.
        result = run_in(self.dir, "--modes", "device", "--workers", "2,3", "-n", "2", "--particles", "256",
                        env={"VORTRACE_TRACE": "rows.json"}, program=BENCH)
        self.assertEqual(result.returncode, 0, result.stderr)
        events = json.loads((self.dir / "rows.json").read_text())["traceEvents"]
        named = [e["args"]["name"] for e in events if e["name"] == "thread_name"]
        self.assertEqual(len(named), len(set(named)), named)
        # The library interleaves the runs of the rows at random, so the
        # bench starts a pool at each change of row: pools 1, 2 ... each
        # with one worker (a row of 2) or two (a row of 3), every one named.
        pools = {}
        for name in named:
            if name != "vortrace-main":
                found = re.fullmatch(r"vortrace-worker-(\d+)(?: \(pool (\d+)\))?", name)
                self.assertIsNotNone(found, name)
                self.assertNotEqual(found[2], "1", name)
                pools.setdefault(int(found[2] or 1), []).append(int(found[1]))
        self.assertIn("vortrace-main", named)
        self.assertGreaterEqual(len(pools), 2, named)
        self.assertEqual(sorted(pools), list(range(1, len(pools) + 1)), named)
        sizes = [sorted(pools[p]) for p in sorted(pools)]
        self.assertTrue(all(w in ([1], [1, 2]) for w in sizes), named)
        self.assertTrue(all(a != b for a, b in zip(sizes, sizes[1:])), named)
        main = next(e["tid"] for e in events if e["name"] == "thread_name" and e["args"]["name"] == "vortrace-main")
        rows = [e for e in events if e["tid"] == main and e["name"].startswith("device/")]
        self.assertEqual(sorted((e["name"], e["args"]["run"]) for e in rows),
                         [(f"device/workers:{w}/particles:256/manual_time", k) for w in (2, 3) for k in (0, 1, 2)])
        for launch in (e for e in events if e["tid"] == main and e["name"] == "launch"):
            self.assertTrue(any(r["ts"] <= launch["ts"] and launch["ts"] + launch["dur"] <= r["ts"] + r["dur"]
                                for r in rows), launch)
        bad = run_in(self.dir, "--modes", "launch", "--workers", "2", "-n", "1", "--particles", "256",
                     env={"VORTRACE_TRACE": str(self.dir / "missing" / "t.json")}, program=BENCH)
        # Refused before any run, as a results file is.
        self.assertEqual(bad.returncode, 2)
        self.assertEqual(bad.stderr, f"vortrace-bench: cannot write the trace {self.dir}/missing/t.json: "
                                     "No such file or directory\n")


def load_tool():
    spec = importlib.util.spec_from_file_location("plot_trace", TOOL)
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    return tool


PLOT_TRACE_HELP = """\
usage: plot_trace.py [-h] [-o OUTPUT] [--launch LAUNCH] [--launches LAUNCHES]
                     [--frame FRAME]
                     trace

Draws a few launches, or one frame, of a vortrace timeline
(VORTRACE_TRACE=FILE) as a picture: one row a thread, one bar an event.

positional arguments:
  trace                 a file written with VORTRACE_TRACE=FILE

options:
  -h, --help            show this help message and exit
  -o OUTPUT, --output OUTPUT
                        the picture, in the format its extension names (.png,
                        .svg, .pdf, .jpg, ...; PNG for none) (default
                        trace.png)
  --launch LAUNCH       the first launch drawn, from 1 (default: the 100th)
  --launches LAUNCHES   how many launches (default 3)
  --frame FRAME         draw frame K (from 0) instead of launches

Exit status: 0 the picture was written; 1 an input that cannot be read or
drawn, or a picture that cannot be written; 2 a bad argument.
"""


class PlotTrace(unittest.TestCase):
    def test_help_whole(self):
        result = subprocess.run([sys.executable, str(TOOL), "--help"], capture_output=True, text=True, timeout=120,
                                env={"COLUMNS": "80", "PATH": "/usr/bin:/bin"})
        self.assertEqual((result.returncode, result.stdout), (0, PLOT_TRACE_HELP))

    """The tool on a trace made by hand: its window, its rows and its bars."""

    TRACE = {"traceEvents": [
        {"name": "thread_name", "ph": "M", "pid": 1, "tid": 7, "args": {"name": "vortrace-worker-1"}},
        {"name": "thread_sort_index", "ph": "M", "pid": 1, "tid": 7, "args": {"sort_index": 1}},
        {"name": "thread_name", "ph": "M", "pid": 1, "tid": 5, "args": {"name": "vortrace-main"}},
        {"name": "thread_sort_index", "ph": "M", "pid": 1, "tid": 5, "args": {"sort_index": 0}},
        {"name": "launch", "ph": "X", "pid": 1, "tid": 5, "ts": 100.0, "dur": 50.0, "args": {}},
        {"name": "own chunk", "ph": "X", "pid": 1, "tid": 5, "ts": 110.0, "dur": 20.0, "args": {}},
        {"name": "launch", "ph": "X", "pid": 1, "tid": 5, "ts": 200.0, "dur": 40.0, "args": {}},
        {"name": "taken chunk", "ph": "X", "pid": 1, "tid": 7, "ts": 205.0, "dur": 30.0, "args": {}},
        {"name": "sit out", "ph": "i", "s": "t", "pid": 1, "tid": 7, "ts": 120.0, "args": {}},
    ]}

    def setUp(self):
        self.tool = load_tool()
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.path = self.dir / "t.json"
        self.path.write_text(json.dumps(self.TRACE))

    def test_the_launches_drawn_by_default_and_at_the_edges(self):
        # 150 launches, the k-th from 10 k to 10 k + 5 microseconds.
        events = [{"name": "launch", "instant": False, "start": 10.0 * k, "end": 10.0 * k + 5, "args": {}}
                  for k in range(1, 151)]
        cases = [({}, (1000.0, 1025.0, "launches 100 to 102")),  # the 100th and the two after it
                 ({"launches": 1}, (1000.0, 1005.0, "launch 100")),
                 ({"launch": 1, "launches": 1}, (10.0, 15.0, "launch 1")),
                 ({"launch": 150}, (1500.0, 1505.0, "launch 150")),  # the last, alone
                 ({"launches": 500}, (10.0, 1505.0, "launches 1 to 150"))]  # more than there are: all
        for kwargs, expected in cases:
            with self.subTest(kwargs=kwargs):
                self.assertEqual(self.tool.window(events, **kwargs), expected)
        # Fewer launches than the 100th: the last ones that fit.
        self.assertEqual(self.tool.window(events[:4]), (20.0, 45.0, "launches 2 to 4"))
        for kwargs, said in (({"launch": 0}, "no launch 0 in the trace (150 launches, from 1)"),
                             ({"launch": 151}, "no launch 151 in the trace (150 launches, from 1)"),
                             ({"frame": -1}, "no frame -1 in the trace (0 frames, from 0)")):
            with self.subTest(kwargs=kwargs):
                with self.assertRaises(self.tool.TraceError) as caught:
                    self.tool.window(events, **kwargs)
                self.assertEqual(str(caught.exception), said)

    def test_the_count_of_launches_takes_one_and_more_and_the_picture_defaults_to_trace_png(self):
        for launches, status in (("0", 2), ("-1", 2), ("1", 0)):
            with self.subTest(launches=launches):
                result = subprocess.run([sys.executable, str(TOOL), str(self.path), "--launches", launches],
                                        capture_output=True, text=True, timeout=120, cwd=self.dir)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual((self.dir / "trace.png").exists(), status == 0)
                if status:
                    self.assertIn("--launches must be at least 1", result.stderr)

    def test_rows_follow_the_sort_index_and_bars_nest_on_top(self):
        threads, events = self.tool.load(self.path)
        self.assertEqual(threads, [(5, "vortrace-main"), (7, "vortrace-worker-1")])
        start, end, title = self.tool.window(events, launch=1, launches=2)
        self.assertEqual((start, end, title), (100.0, 240.0, "launches 1 to 2"))
        self.assertEqual(self.tool.window(events, launch=2, launches=5), (200.0, 240.0, "launch 2"))
        figure = self.tool.draw(threads, events, start, end, title)
        axes = figure.axes[0]
        bars = {}
        for collection in axes.collections:
            for path in collection.get_paths():
                (x0, y0), (x1, y1) = path.vertices.min(axis=0), path.vertices.max(axis=0)
                bars.setdefault(collection.get_label(), []).append(
                    (round(x0, 6), round(x1 - x0, 6), round((y0 + y1) / 2, 6), round(y1 - y0, 6)))
        # (from the window's start, length, row, height): the chunk inside
        # the first launch is thinner, on row 0; the worker's on row 1.
        self.assertEqual(bars["launch"], [(0.0, 50.0, 0.0, 0.8), (100.0, 40.0, 0.0, 0.8)])
        self.assertEqual(bars["own chunk"], [(10.0, 20.0, 0.0, 0.55)])
        self.assertEqual(bars["taken chunk"], [(105.0, 30.0, 1.0, 0.8)])
        marker = [line for line in axes.lines if line.get_label() == "sit out"][0]
        self.assertEqual((list(marker.get_xdata()), list(marker.get_ydata())), ([20.0], [1]))
        self.assertEqual([t.get_text() for t in axes.get_yticklabels()], ["vortrace-main", "vortrace-worker-1"])

    def test_the_legend_lies_whole_inside_the_picture_of_few_rows(self):
        # Every kind of bar and instant of the legend, on one and on two rows.
        kinds = [*self.tool.COLOURS, *self.tool.MARKERS]
        for rows in (1, 2):
            events = [{"name": name, "ph": "i" if name in self.tool.MARKERS else "X", "s": "t", "pid": 1,
                       "tid": 1 + k % rows, "ts": 10.0 + k, "dur": 1.0, "args": {}}
                      for k, name in enumerate(kinds) if name != "launch"]
            events.append({"name": "launch", "ph": "X", "pid": 1, "tid": 1, "ts": 0.0, "dur": 50.0, "args": {}})
            self.path.write_text(json.dumps({"traceEvents": events}))
            threads, loaded = self.tool.load(self.path)
            start, end, title = self.tool.window(loaded, launch=1, launches=1)
            figure = self.tool.draw(threads, loaded, start, end, title)
            figure.canvas.draw()
            legend = figure.axes[0].get_legend()
            self.assertEqual(len(legend.get_texts()), len(kinds))
            box, whole = legend.get_window_extent(), figure.bbox
            self.assertTrue(box.y0 >= whole.y0 and box.y1 <= whole.y1 and box.x1 <= whole.x1,
                            f"{rows} rows: the legend {box} outside the picture {whole}")

    def test_thousands_of_threads_are_drawn_as_their_first_rows_with_a_line(self):
        many = {"traceEvents": [{"name": "launch", "ph": "X", "pid": 1, "tid": 1, "ts": 0.0, "dur": 50.0, "args": {}}] +
                [{"name": "own chunk", "ph": "X", "pid": 1, "tid": 1000 + k, "ts": 1.0, "dur": 10.0, "args": {}}
                 for k in range(3000)]}
        self.path.write_text(json.dumps(many))
        result = subprocess.run([sys.executable, str(TOOL), str(self.path), "-o", str(self.dir / "p.png")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, f"{self.tool.TOOL}: 3001 threads: the first 64 are drawn\n")
        threads, events = self.tool.load(self.path)
        figure = self.tool.draw(threads, events, 0.0, 50.0, "launch 1")
        self.assertEqual(len(figure.axes[0].get_yticklabels()), 64)

    def test_events_nested_deeper_than_the_bar_heights_go_are_drawn_at_the_thinnest(self):
        deep = {"traceEvents": [{"name": f"level {k}", "ph": "X", "pid": 1, "tid": 1, "ts": float(k),
                                 "dur": 20.0 - 2 * k, "args": {}} for k in range(6)] +
                [{"name": "launch", "ph": "X", "pid": 1, "tid": 1, "ts": 0.0, "dur": 30.0, "args": {}}]}
        self.path.write_text(json.dumps(deep))
        threads, events = self.tool.load(self.path)
        figure = self.tool.draw(threads, events, *self.tool.window(events, launch=1, launches=1))
        heights = {c.get_label(): round(float(p.vertices[:, 1].max() - p.vertices[:, 1].min()), 6)
                   for c in figure.axes[0].collections for p in c.get_paths()}
        self.assertEqual(heights, {"launch": 0.8, "level 0": 0.55, "level 1": 0.35, "level 2": 0.2, "level 3": 0.2,
                                   "level 4": 0.2, "level 5": 0.2})

    def test_what_is_no_trace_is_refused_in_one_line(self):
        cases = [("[1, 2]", "event 0 is not an object with a name"),
                 ('{"traceEvents": 3}', "is not a trace: no list of traceEvents"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": 1, "ts": "soon", "dur": 1}]}',
                  "event 0 (a) has no finite ts"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": 1, "ts": 1, "dur": -1}]}',
                  "event 0 (a) has a negative duration"),
                 ('{"traceEvents": []}', "holds no events"),
                 ("{", "is not JSON"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": 1, "ts": 1e400, "dur": 1}]}', "has no finite ts"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": 1, "ts": 1' + "0" * 400 + ', "dur": 1}]}',
                  "has no finite ts"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": 1, "ts": 1, "dur": true}]}', "has no finite dur"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": [1], "ts": 1, "dur": 1}]}', "tid that is no number"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": {}, "ts": 1, "dur": 1}]}', "tid that is no number"),
                 ('{"traceEvents": [{"name": "thread_sort_index", "ph": "M", "tid": 1, "args": {"sort_index": "1"}}]}',
                  "sort_index that is no whole number"),
                 ('{"traceEvents": [{"name": "a", "ph": "X", "tid": 1, "ts": 1, "dur": 1, "args": [1]}]}',
                  "args that are not an object"),
                 ("[" * 100000 + "]" * 100000, "nested deeper than a trace is")]
        for text, reason in cases:
            self.path.write_text(text)
            result = subprocess.run([sys.executable, str(TOOL), str(self.path), "-o", str(self.dir / "p.png")],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 1, text)
            self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
            self.assertIn(reason, result.stderr)
            self.assertFalse((self.dir / "p.png").exists())
        # A file past the bound, told by its size before a byte is read (a
        # sparse one: a gigabyte and a byte of nothing), whole.
        sparse = self.dir / "sparse.json"
        with open(sparse, "wb") as f:
            f.truncate((1 << 30) + 1)
        result = subprocess.run([sys.executable, str(TOOL), str(sparse), "-o", str(self.dir / "p.png")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual((result.returncode, result.stderr),
                         (1, f"plot_trace: {sparse} is larger than 1024 MB, no trace of ours\n"))
        # A name from the user reaches the terminal escaped.
        result = subprocess.run([sys.executable, str(TOOL), str(self.dir / "gone\x1b[2J.json"), "-o",
                                 str(self.dir / "p.png")], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn("gone\\x1b[2J.json", result.stderr)
        self.assertNotIn("\x1b", result.stderr)
        self.path.write_text(json.dumps(self.TRACE))
        for args, said in ((["--launch", "3"], "no launch 3 in the trace (2 launches, from 1)"),
                           (["--frame", "0"], "no frame 0 in the trace (0 frames, from 0)"),
                           (["-o", str(self.dir)], f"cannot write {self.dir}: it is a folder")):
            result = subprocess.run([sys.executable, str(TOOL), str(self.path), *args], capture_output=True,
                                    text=True, timeout=120, cwd=self.dir)
            self.assertEqual((result.returncode, result.stderr), (1, f"plot_trace: {said}\n"))


if __name__ == "__main__":
    PROGRAM, PALETTE = sys.argv[1], sys.argv[2]
    BENCH = sys.argv[3] if len(sys.argv) > 3 else None
    unittest.main(argv=[sys.argv[0]])
