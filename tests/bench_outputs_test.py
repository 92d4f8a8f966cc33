#!/usr/bin/env python3
"""vortrace-bench's whole outputs, from runs of set times: the bench itself,
its rows' runs taking the times a script gives them (tests/bench_scripted.cpp),
so that every figure of the table, the CSV, the results file, the lines
around them and the exit status is known.  Each expected output below was
worked out by hand once from its script; the header's machine and build
lines are the only ones left out.

    bench_outputs_test.py PATH_TO_BENCH_SCRIPTED"""
import json
import math
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

SCRIPTED = None
ORDERED = "--benchmark_enable_random_interleaving=false"

# Ten rows of every kind at 1280 particles (200 steps of 1280 particles:
# 256000 particle-steps a run).  Hand-worked:
#   host 1.98 2.00 2.02: median 2, 2 / 256000 s = 7812.50 ns a particle-step
#   floor 0.4: the host takes 5.00 times its floor; 1562.50 ns; 5.00x
#   device 1 0.4: 5.00x, 100%, over the bound's 0.4: 1.000
#   device 2 0.25 0.25 0.2: median 0.25, 976.56 ns, 8.00x, 0.4 / (2 x 0.25) = 80%,
#     over the bound's 0.2: 1.250; its deviations 0, 0, 0.05 have the median 0: not noisy
#   bound 1 0.4 and 2 0.2: 5.00x and 10.00x, both 100%
#   step-bound 1 0.44 and 2 0.22: 0.44 / 256000 s = 1718.75 ns and 859.375
#     (859.38), 2 / 0.44 = 4.55x and 2 / 0.22 = 9.09x, both 100%; the
#     device 0.4 / 0.44 = 0.91 and 0.25 / 0.22 = 1.14 times it
#   launch 1 0.001 s over 200 launches: 5.00 us (no fork-join row of 1
#     worker, which has no thread to publish to, is set beside); launch 2 0.0018 0.002 0.0024: 10.00 us (9.00
#     to 12.00), a spread of 0.0002 / 0.002 = 10%: noisy; 10 times the
#     fork-join floor on 2, 0.00015 0.0002 0.00025: 1.00 us (0.75 to 1.25),
#     a spread of 25%: noisy
EVERY_KIND = """\
host/workers:1/particles:1280/manual_time 1.98 2.00 2.02
floor/workers:1/particles:1280/manual_time 0.4 0.4 0.4
device/workers:1/particles:1280/manual_time 0.4 0.4 0.4
device/workers:2/particles:1280/manual_time 0.25 0.25 0.2
bound/workers:1/particles:1280/manual_time 0.4 0.4 0.4
bound/workers:2/particles:1280/manual_time 0.2 0.2 0.2
step-bound/workers:1/particles:1280/manual_time 0.44 0.44 0.44
step-bound/workers:2/particles:1280/manual_time 0.22 0.22 0.22
launch/workers:1/particles:1280/manual_time 0.001 0.001 0.001
launch/workers:2/particles:1280/manual_time 0.0018 0.002 0.0024
fork-join/workers:2/particles:1280/manual_time 0.00015 0.0002 0.00025
"""
EVERY_KIND_OPTIONS = ["-n", "3", "--modes", "host,floor,device,bound,step-bound,launch,fork-join", "--workers", "1,2",
                      "--particles", "1280"]
EVERY_KIND_TABLE = """\
vortrace-bench: 1280 particles, 200 steps, 3 timed runs each
MACHINE
BUILT

row                                                 min s  median s     max s ns/p.step  speed-up  efficiency over bound us/launch
host/workers:1/particles:1280/manual_time            1.98         2      2.02   7812.50     1.00x           -          -         -
floor/workers:1/particles:1280/manual_time            0.4       0.4       0.4   1562.50     5.00x           -          -         -
device/workers:1/particles:1280/manual_time           0.4       0.4       0.4   1562.50     5.00x        100%      1.000         -
device/workers:2/particles:1280/manual_time           0.2      0.25      0.25    976.56     8.00x         80%      1.250         -
bound/workers:1/particles:1280/manual_time            0.4       0.4       0.4   1562.50     5.00x        100%          -         -
bound/workers:2/particles:1280/manual_time            0.2       0.2       0.2    781.25    10.00x        100%          -         -
step-bound/workers:1/particles:1280/manual_time      0.44      0.44      0.44   1718.75     4.55x        100%          -         -
step-bound/workers:2/particles:1280/manual_time      0.22      0.22      0.22    859.38     9.09x        100%          -         -
launch/workers:1/particles:1280/manual_time         0.001     0.001     0.001         -         -           -          -      5.00
launch/workers:2/particles:1280/manual_time        0.0018     0.002    0.0024         -         -           -          -     10.00  ~ noisy
fork-join/workers:2/particles:1280/manual_time    0.00015    0.0002   0.00025         -         -           -          -      1.00  ~ noisy

~ noisy: half of the runs or more lie farther than 5% from the median, or
  other processes left too few processors free: the machine was busy or
  unsteady, and the row is not to be trusted

over bound: a row's time over the bound row's of its workers and size,
  the time the machine gives a perfect split of the step among
  that many cores all busy at once

host on  1 worker takes 5.00 times floor
device on  1 worker takes 1.00 times bound, 0.91 times step-bound
device on  2 workers takes 1.25 times bound, 1.14 times step-bound
launch on  1 worker takes 5.00 us a launch (5.00 to 5.00)
launch on  2 workers takes 10.00 us a launch (9.00 to 12.00), 10.00 times fork-join
fork-join on  2 workers takes 1.00 us a launch (0.75 to 1.25)

check: the host integrator's positions are the same bits for every run
check: the kernel's positions are the same bits for every run, worker count, loop and bound
check: the kernel's positions lie within 0.0e+00 of the host's (at most 0.01), and 0.00% of them farther than 1e-05 (at most 1%)
noisy rows, to be re-run on a quieter machine: --benchmark_filter='^(launch/workers:2/particles:1280/manual_time|fork-join/workers:2/particles:1280/manual_time)$'
"""
NO_FORK_JOIN_OF_ONE = "vortrace-bench: warning: no fork-join row for 1 worker: it takes 2 or more\n"
# The results file's runs of the same script: each run's time in
# milliseconds and our figures on it: a run's own (nanoseconds a
# particle-step, particle-steps a second, microseconds a launch: the 1.98 s
# run 1980 ms / 256000 = 7734.375 ns) and its row's (noisy, speed-up,
# efficiency, over the bound).
F = ("noisy", "ns_per_particle_step", "particle_steps_per_s", "speedup_over_host", "parallel_efficiency",
     "time_over_bound", "us_per_launch")
EVERY_KIND_RUNS = {
    "host/workers:1/particles:1280/manual_time": [(t, 0, t * 1e6 / 256000, 256000 / (t / 1e3), 1, None, None, None)
                                                  for t in (1980, 2000, 2020)],
    "floor/workers:1/particles:1280/manual_time": [(400, 0, 1562.5, 640000, 5, None, None, None)] * 3,
    "device/workers:1/particles:1280/manual_time": [(400, 0, 1562.5, 640000, 5, 1, 1, None)] * 3,
    "device/workers:2/particles:1280/manual_time": [(t, 0, t * 1e6 / 256000, 256000 / (t / 1e3), 8, 0.8, 1.25, None)
                                                    for t in (250, 250, 200)],
    "bound/workers:1/particles:1280/manual_time": [(400, 0, 1562.5, 640000, 5, 1, None, None)] * 3,
    "bound/workers:2/particles:1280/manual_time": [(200, 0, 781.25, 1280000, 10, 1, None, None)] * 3,
    "step-bound/workers:1/particles:1280/manual_time": [(440, 0, 1718.75, 256000 / 0.44, 2 / 0.44, 1, None, None)] * 3,
    "step-bound/workers:2/particles:1280/manual_time": [(220, 0, 859.375, 256000 / 0.22, 2 / 0.22, 1, None, None)] * 3,
    "launch/workers:1/particles:1280/manual_time": [(1, 0, None, None, None, None, None, 5)] * 3,
    "launch/workers:2/particles:1280/manual_time": [(t, 1, None, None, None, None, None, t * 5)
                                                    for t in (1.8, 2, 2.4)],
    "fork-join/workers:2/particles:1280/manual_time": [(t, 1, None, None, None, None, None, t * 5)
                                                       for t in (0.15, 0.2, 0.25)],
}

# Two sizes, a row short of workers whose frames failed, a run that fails,
# and a row whose others kept every processor busy (1000 of them): 2560
# particles are 512000 particle-steps a run.
SIZES = """\
host/workers:1/particles:1280/manual_time 2.0 2.0
device/workers:1/particles:1280/manual_time 0.5 0.5
device/workers:2/particles:1280/manual_time 0.25 0.25 started=1 frames=failed
host/workers:1/particles:2560/manual_time 4.0 4.0
device/workers:1/particles:2560/manual_time 1.0 !lost_the_device
device/workers:2/particles:2560/manual_time 0.5@1000 0.5@1000
"""
SIZES_OPTIONS = ["-n", "2", "--modes", "host,device", "--workers", "1,2", "--particles", "1280,2560", ORDERED]
SIZES_CSV = """\
name,mode,workers,particles,runs,min_s,median_s,mean_s,stddev_s,max_s,noisy,ns_per_particle_step,particle_steps_per_s,speedup_over_host,parallel_efficiency,time_over_bound,time_over_device,us_per_launch,workers_started
host/workers:1/particles:1280/manual_time,host,1,1280,2,2.000000,2.000000,2.000000,0.000000,2.000000,no,7812.500000,128000.000000,1.000000,,,,,1
device/workers:1/particles:1280/manual_time,device,1,1280,2,0.500000,0.500000,0.500000,0.000000,0.500000,no,1953.125000,512000.000000,4.000000,1.000000,,,,1
device/workers:2/particles:1280/manual_time,device,2,1280,2,0.250000,0.250000,0.250000,0.000000,0.250000,no,976.562500,1024000.000000,8.000000,1.000000,,,,1
host/workers:1/particles:2560/manual_time,host,1,2560,2,4.000000,4.000000,4.000000,0.000000,4.000000,no,7812.500000,128000.000000,1.000000,,,,,1
device/workers:1/particles:2560/manual_time,device,1,2560,1,1.000000,1.000000,1.000000,0.000000,1.000000,no,1953.125000,512000.000000,4.000000,1.000000,,,,1
device/workers:2/particles:2560/manual_time,device,2,2560,2,0.500000,0.500000,0.500000,0.000000,0.500000,yes,976.562500,1024000.000000,8.000000,1.000000,,,,2
"""
# The standard error: the header, the progress (the runs in the order of
# the rows, the time left at the pace of the set times so far), the failed
# run's line and the table.
SIZES_ERR = """\
vortrace-bench: 1280, 2560 particles, 200 steps, 2 timed runs each
MACHINE
BUILT

timing host/workers:1/particles:1280/manual_time: warm-up; 0 of 18 runs done
timing host/workers:1/particles:1280/manual_time: run 1 of 2; 1 of 18 runs done, about 0 s left
timing host/workers:1/particles:1280/manual_time: run 2 of 2; 2 of 18 runs done, about 16 s left
timing host/workers:1/particles:2560/manual_time: warm-up; 3 of 18 runs done, about 20 s left
timing host/workers:1/particles:2560/manual_time: run 1 of 2; 4 of 18 runs done, about 14 s left
timing host/workers:1/particles:2560/manual_time: run 2 of 2; 5 of 18 runs done, about 21 s left
timing device/workers:1/particles:1280/manual_time: warm-up; 6 of 18 runs done, about 24 s left
timing device/workers:1/particles:1280/manual_time: run 1 of 2; 7 of 18 runs done, about 19 s left
timing device/workers:1/particles:1280/manual_time: run 2 of 2; 8 of 18 runs done, about 16 s left
timing device/workers:2/particles:1280/manual_time: warm-up; 9 of 18 runs done, about 13 s left
timing device/workers:2/particles:1280/manual_time: run 1 of 2; 10 of 18 runs done, about 10 s left
timing device/workers:2/particles:1280/manual_time: run 2 of 2; 11 of 18 runs done, about 8 s left
timing device/workers:1/particles:2560/manual_time: warm-up; 12 of 18 runs done, about 7 s left
timing device/workers:1/particles:2560/manual_time: run 1 of 2; 13 of 18 runs done, about 5 s left
timing device/workers:1/particles:2560/manual_time: run 2 of 2; 14 of 18 runs done, about 4 s left
vortrace-bench: device/workers:1/particles:2560/manual_time: lost the device
timing device/workers:2/particles:2560/manual_time: warm-up; 15 of 18 runs done, about 3 s left
timing device/workers:2/particles:2560/manual_time: run 1 of 2; 16 of 18 runs done, about 2 s left
timing device/workers:2/particles:2560/manual_time: run 2 of 2; 17 of 18 runs done, about 1 s left
row                                             min s  median s     max s ns/p.step  speed-up  efficiency
host/workers:1/particles:1280/manual_time           2         2         2   7812.50     1.00x           -
device/workers:1/particles:1280/manual_time       0.5       0.5       0.5   1953.12     4.00x        100%
device/workers:2/particles:1280/manual_time      0.25      0.25      0.25    976.56     8.00x        100%  * only 1 worker started
host/workers:1/particles:2560/manual_time           4         4         4   7812.50     1.00x           -
device/workers:1/particles:2560/manual_time         1         1         1   1953.12     4.00x        100%
device/workers:2/particles:2560/manual_time       0.5       0.5       0.5    976.56     8.00x        100%  ~ noisy

~ noisy: half of the runs or more lie farther than 5% from the median, or
  other processes left too few processors free: the machine was busy or
  unsteady, and the row is not to be trusted

* the system would not start every worker asked for: that row measures fewer

check failed: frames of device/workers:2/particles:1280/manual_time not written
check: the host integrator's positions are the same bits for every run (1280 particles)
check: the kernel's positions are the same bits for every run, worker count, loop and bound (1280 particles)
check: the kernel's positions lie within 0.0e+00 of the host's (at most 0.01), and 0.00% of them farther than 1e-05 (at most 1%) (1280 particles)
check: the host integrator's positions are the same bits for every run (2560 particles)
check: the kernel's positions are the same bits for every run, worker count, loop and bound (2560 particles)
check: the kernel's positions lie within 0.0e+00 of the host's (at most 0.01), and 0.00% of them farther than 1e-05 (at most 1%) (2560 particles)
noisy rows, to be re-run on a quieter machine: --benchmark_filter='^(device/workers:2/particles:2560/manual_time)$'
some runs failed: their rows' errors say why
"""

# A mode added to the table by the test (tests/bench_scripted.cpp): "idle",
# which steps nothing (no nanoseconds a particle-step, no speed-up), takes
# workers (an efficiency) and is set beside and over the device's rows:
# 0.1 / 0.4 and 0.05 / 0.2, 0.25 both.  No host row: no speed-up at all.
ADDED = """\
device/workers:1/particles:1280/manual_time 0.4 0.4
device/workers:2/particles:1280/manual_time 0.2 0.2
idle/workers:1/particles:1280/manual_time 0.1 0.1
idle/workers:2/particles:1280/manual_time 0.05 0.05
"""
ADDED_OPTIONS = ["-n", "2", "--modes", "device,idle", "--workers", "1,2", "--particles", "1280"]
ADDED_TABLE = """\
vortrace-bench: 1280 particles, 200 steps, 2 timed runs each
MACHINE
BUILT

row                                             min s  median s     max s ns/p.step  speed-up  efficiency over device
device/workers:1/particles:1280/manual_time       0.4       0.4       0.4   1562.50         -        100%          -
device/workers:2/particles:1280/manual_time       0.2       0.2       0.2    781.25         -        100%          -
idle/workers:1/particles:1280/manual_time         0.1       0.1       0.1         -         -        100%      0.250
idle/workers:2/particles:1280/manual_time        0.05      0.05      0.05         -         -        100%      0.250

over device: a row's time over the device row's of its workers and size

idle on  1 worker takes 0.25 times device
idle on  2 workers takes 0.25 times device

check: the kernel's positions are the same bits for every run, worker count, loop and bound
"""
ADDED_CSV = """\
name,mode,workers,particles,runs,min_s,median_s,mean_s,stddev_s,max_s,noisy,ns_per_particle_step,particle_steps_per_s,speedup_over_host,parallel_efficiency,time_over_bound,time_over_device,us_per_launch,workers_started
device/workers:1/particles:1280/manual_time,device,1,1280,2,0.400000,0.400000,0.400000,0.000000,0.400000,no,1562.500000,640000.000000,,1.000000,,,,1
device/workers:2/particles:1280/manual_time,device,2,1280,2,0.200000,0.200000,0.200000,0.000000,0.200000,no,781.250000,1280000.000000,,1.000000,,,,2
idle/workers:1/particles:1280/manual_time,idle,1,1280,2,0.100000,0.100000,0.100000,0.000000,0.100000,no,,,,1.000000,,0.250000,,1
idle/workers:2/particles:1280/manual_time,idle,2,1280,2,0.050000,0.050000,0.050000,0.000000,0.050000,no,,,,1.000000,,0.250000,,2
"""

# Ctrl-C during the host's second run: it finishes, the rest is skipped.
INTERRUPTED = """\
host/workers:1/particles:1280/manual_time 2.0 ^2.0 2.0
device/workers:1/particles:1280/manual_time 0.5 0.5 0.5
"""
INTERRUPTED_TABLE = """\
vortrace-bench: 1280 particles, 200 steps, 3 timed runs each
MACHINE
BUILT

row                                           min s  median s     max s ns/p.step  speed-up  efficiency
host/workers:1/particles:1280/manual_time         2         2         2   7812.50     1.00x           -

check: the host integrator's positions are the same bits for every run
"""


def normalised(text):
    """The header's lines of this machine and build as MACHINE and BUILT,
    where they have their shape: a count of cores, a load average."""
    text = re.sub(r"(?m)^machine: [^,]+, \d+ cores allowed, .+, load average \d+\.\d\d$", "MACHINE", text)
    return re.sub(r"(?m)^built by: .+, from commit ([0-9a-f]+(-dirty)?|unknown); warps in vector lanes: .+$", "BUILT", text)


class Outputs(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def bench(self, script, *options):
        path = self.dir / "script"
        path.write_text(script)
        return subprocess.run([SCRIPTED, str(path), *options], capture_output=True, text=True, timeout=120)

    def figures_of(self, document):
        runs = {}
        for e in document["benchmarks"]:
            if e["run_type"] == "iteration":
                self.assertEqual(e["time_unit"], "ms")
                self.assertEqual(e["iterations"], 1)
                runs.setdefault(e["name"], []).append((e["real_time"], *(e.get(k) for k in F)))
        return runs

    def assertSameRuns(self, got, expected):
        self.assertEqual(sorted(got), sorted(expected))
        for name, runs in expected.items():
            for have, want in zip(got[name], runs):
                for h, w, what in zip(have, want, ("real_time",) + F):
                    if w is None:
                        self.assertIsNone(h, f"{name} {what}")
                    else:
                        self.assertTrue(h is not None and math.isclose(h, w, rel_tol=1e-9), f"{name} {what}: {h} != {w}")

    def test_every_kind_of_row_gives_its_whole_table_and_results(self):
        results = self.dir / "results.json"
        done = self.bench(EVERY_KIND, *EVERY_KIND_OPTIONS, "--json", str(results))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(normalised(done.stdout), EVERY_KIND_TABLE)
        self.assertEqual("".join(line for line in done.stderr.splitlines(keepends=True) if not line.startswith("timing ")),
                         NO_FORK_JOIN_OF_ONE)
        document = json.loads(results.read_text())
        self.assertSameRuns(self.figures_of(document), EVERY_KIND_RUNS)
        context = document["context"]
        self.assertEqual(context["modes"], "host,floor,device,bound,step-bound,launch,fork-join")
        self.assertEqual(context["particles"], "1280")
        self.assertEqual(context["checks"],
                         "host_same_bits passed: the host integrator's positions are the same bits for every run; "
                         "same_bits passed: the kernel's positions are the same bits for every run, worker count, "
                         "loop and bound; near_host passed: the kernel's positions lie within 0.0e+00 of the host's "
                         "(at most 0.01), and 0.00% of them farther than 1e-05 (at most 1%)")
        self.assertNotIn("incomplete", context)
        # The library's own aggregates, computed once: the medians.
        medians = {e["run_name"]: e["real_time"] for e in document["benchmarks"] if e.get("aggregate_name") == "median"}
        self.assertEqual(medians["device/workers:2/particles:1280/manual_time"], 250)
        self.assertEqual(len(medians), 11)

    def test_the_librarys_json_on_the_standard_output_is_the_results_file(self):
        results = self.dir / "results.json"
        done = self.bench(EVERY_KIND, *EVERY_KIND_OPTIONS, "--benchmark_format=json", "--json", str(results))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(json.loads(done.stdout)["benchmarks"], json.loads(results.read_text())["benchmarks"])
        self.assertIn("checks", json.loads(done.stdout)["context"])
        said = "".join(line for line in done.stderr.splitlines(keepends=True) if not line.startswith("timing "))
        self.assertEqual(normalised(said), NO_FORK_JOIN_OF_ONE + EVERY_KIND_TABLE)

    def test_sizes_workers_short_frames_failed_a_failed_run_and_a_busy_machine(self):
        done = self.bench(SIZES, *SIZES_OPTIONS, "--csv")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, SIZES_CSV)
        self.assertEqual(normalised(done.stderr), SIZES_ERR)

    def test_a_mode_added_as_one_entry_reaches_every_output(self):
        results = self.dir / "results.json"
        done = self.bench(ADDED, *ADDED_OPTIONS, "--json", str(results))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(normalised(done.stdout), ADDED_TABLE)
        csv = self.bench(ADDED, *ADDED_OPTIONS, "--csv")
        self.assertEqual(csv.stdout, ADDED_CSV)
        runs = {}
        for e in json.loads(results.read_text())["benchmarks"]:
            if e["run_type"] == "iteration":
                runs.setdefault(e["name"], []).append(
                    {k: v for k, v in e.items() if k in F or k in ("real_time", "time_over_device")})
        self.assertEqual(runs, {
            "device/workers:1/particles:1280/manual_time": [dict(real_time=400, noisy=0, ns_per_particle_step=1562.5,
                                                                  particle_steps_per_s=640000, parallel_efficiency=1)] * 2,
            "device/workers:2/particles:1280/manual_time": [dict(real_time=200, noisy=0, ns_per_particle_step=781.25,
                                                                  particle_steps_per_s=1280000, parallel_efficiency=1)] * 2,
            "idle/workers:1/particles:1280/manual_time": [dict(real_time=100, noisy=0, parallel_efficiency=1,
                                                                time_over_device=0.25)] * 2,
            "idle/workers:2/particles:1280/manual_time": [dict(real_time=50, noisy=0, parallel_efficiency=1,
                                                                time_over_device=0.25)] * 2})
        # The help gives each entry's own text, the added one's too.
        helped = self.bench("", "--help")
        self.assertIn("\n  idle         a mode of the tests' own: its runs step nothing; set beside\n"
                      "               and over the device's rows\n"
                      "  (opencl, launch, bound, step-bound, fork-join, idle are not among the default modes)\n", helped.stdout)

    def test_the_librarys_csv_of_rows_with_unlike_figures(self):
        # Rows of three kinds carry different figures; the library's CSV
        # reporter takes its columns from the first runs it is given, and
        # aborts on a later run with a figure they lack: every run goes to
        # it at once.  The processor time is the library's own measure of
        # the main thread, left out.
        script = ("host/workers:1/particles:1280/manual_time 2.0\ndevice/workers:1/particles:1280/manual_time 0.5\n"
                  "launch/workers:1/particles:1280/manual_time 0.001\n")
        for flag in ("--benchmark_format=csv", f"--benchmark_out={self.dir}/o.csv"):
            with self.subTest(flag):
                done = self.bench(script, "-n", "1", "--modes", "host,device,launch", "--workers", "1", "--particles",
                                  "1280", flag, "--benchmark_out_format=csv")
                self.assertEqual(done.returncode, 0, done.stderr)
                text = done.stdout if "format" in flag else (self.dir / "o.csv").read_text()
                lines = [line.split(",") for line in text.splitlines()]
                for line in lines:
                    del line[3]
                self.assertEqual(sorted(",".join(line) for line in lines), sorted([
                    'name,iterations,real_time,time_unit,bytes_per_second,items_per_second,label,error_occurred,'
                    'error_message,"allowed_busy_s","noisy","ns_per_particle_step","others_busy",'
                    '"parallel_efficiency","particle_steps_per_s","particles","process_cpu_s","speedup_over_host",'
                    '"steps","us_per_launch","wall_s","workers","workers_started"',
                    '"host/workers:1/particles:1280/manual_time",1,2000,ms,,,,,,2,0,7812.5,0,,128000,1280,2,1,200,,2,1,1',
                    '"device/workers:1/particles:1280/manual_time",1,500,ms,,,,,,0.5,0,1953.12,0,1,512000,1280,0.5,4,'
                    '200,,0.5,1,1',
                    '"launch/workers:1/particles:1280/manual_time",1,1,ms,,,,,,0.001,0,,0,,,1280,0.001,,200,5,0.001,1,1']))

    def test_the_librarys_console_format_in_a_results_file(self):
        script = ("host/workers:1/particles:1280/manual_time 2.0\ndevice/workers:1/particles:1280/manual_time 0.5\n")
        out = self.dir / "o.txt"
        done = self.bench(script, "-n", "1", "--modes", "host,device", "--workers", "1", "--particles", "1280",
                          f"--benchmark_out={out}", "--benchmark_out_format=console")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = out.read_text().splitlines()
        # The name column as wide as the longest name, 43 characters (the
        # library then pads Time to 13); the
        # processor time, the library's own of the main thread, left out.
        rule = "-" * 102
        self.assertEqual(lines[:3], [rule, "Benchmark" + " " * 44 + "Time             CPU   Iterations UserCounters...",
                                     rule])
        self.assertEqual(sorted(re.sub(r" +[0-9.]+ ms +1$", " CPU 1", line.split(" allowed_busy_s")[0]) for line in lines[3:]),
                         ["device/workers:1/particles:1280/manual_time        500 ms CPU 1",
                          "host/workers:1/particles:1280/manual_time         2000 ms CPU 1"])

    def test_the_librarys_flags_act_as_the_library_documents_them(self):
        script = "host/workers:1/particles:1280/manual_time 2.0\n"
        one = ["-n", "1", "--modes", "host", "--workers", "1", "--particles", "1280"]
        # The library reads a flag of one character other than a letter or a
        # digit as no: "." lists nothing, and the row runs.
        dot = self.bench(script, *one, "--benchmark_list_tests=.")
        self.assertEqual(dot.returncode, 0, dot.stderr)
        self.assertTrue(dot.stdout.startswith("vortrace-bench: 1280 particles, 200 steps, 1 timed runs each\n"))
        self.assertIn("\nhost/workers:1/particles:1280/manual_time ", dot.stdout)
        listed = self.bench(script, *one, "--benchmark_list_tests=y")
        self.assertEqual((listed.returncode, listed.stdout), (0, "host/workers:1/particles:1280/manual_time\n"))
        # Colour and a table of counters in the console reporter, as asked.
        for flags, colour, tabular in ((["--benchmark_color=false"], False, False),
                                       (["--benchmark_color=true"], True, False),
                                       (["--benchmark_color=auto"], False, False),  # not a terminal
                                       (["--benchmark_counters_tabular=true"], False, True)):
            with self.subTest(flags):
                shown = self.bench(script, *one, "--benchmark_format=console", *flags)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual("\x1b[" in shown.stdout, colour, shown.stdout)
                self.assertEqual(" process_cpu_s " in shown.stdout, tabular, shown.stdout)  # a column's head
        # The time unit of the results file; the table stays in seconds.
        results = self.dir / "r.json"
        unit = self.bench(script, *one, "--benchmark_time_unit=us", "--json", str(results))
        self.assertEqual(unit.returncode, 0, unit.stderr)
        self.assertIn("\nhost/workers:1/particles:1280/manual_time         2         2         2   7812.50 ", unit.stdout)
        entry = json.loads(results.read_text())["benchmarks"][0]
        self.assertEqual((entry["time_unit"], entry["real_time"]), ("us", 2e6))
        # One file given two formats, by its name or a link that leads to
        # it, not yet made: refused before any run.
        (self.dir / "link.json").symlink_to(self.dir / "r2.json")
        for other in (f"{self.dir}/./r2.json", f"{self.dir}/link.json"):
            with self.subTest(other):
                twice = self.bench(script, *one, "--json", str(self.dir / "r2.json"), f"--benchmark_out={other}",
                                   "--benchmark_out_format=csv")
                self.assertEqual((twice.returncode, twice.stdout, twice.stderr),
                                 (2, "", f"vortrace-bench: --json and --benchmark_out name one file, {other}: give "
                                         "each its own\n"))
                self.assertFalse((self.dir / "r2.json").exists())

    def test_a_bad_value_is_refused_with_its_whole_reason(self):
        for options, said in ((["--particles", "300"], '--particles 300: "300" is not a multiple of 256 from 256 to 67108864'),
                              (["--workers", "1,x"], '--workers 1,x: "x" is not a count from 1 to 1024'),
                              (["-n", "0"], "-n 0: give a whole number from 1 to 1000")):
            with self.subTest(options):
                done = self.bench("", *options)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, "", f"vortrace-bench: {said}\n"))

    def test_options_given_as_option_equals_value(self):
        results = self.dir / "r.json"
        done = self.bench("host/workers:1/particles:1280/manual_time 2.0\n", "-n", "1", "--modes=host", "--workers=1",
                          "--particles=1280", f"--json={results}")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([line.split()[0] for line in done.stdout.splitlines() if "/manual_time " in line],
                         ["host/workers:1/particles:1280/manual_time"])
        self.assertEqual([e["name"] for e in json.loads(results.read_text())["benchmarks"]],
                         ["host/workers:1/particles:1280/manual_time"])

    def test_aggregates_only_keeps_the_run_of_a_row_of_one(self):
        results = self.dir / "r.json"
        for runs, shown in ((1, ["iteration"]), (2, ["aggregate"] * 7)):  # mean, median, stddev, cv, min, max, spread
            with self.subTest(runs=runs):
                done = self.bench("host/workers:1/particles:1280/manual_time 2.0 2.0\n", "-n", str(runs), "--modes",
                                  "host", "--workers", "1", "--particles", "1280", "--json", str(results),
                                  "--benchmark_report_aggregates_only=true", "--benchmark_display_aggregates_only=true",
                                  "--benchmark_format=console")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual([e["run_type"] for e in json.loads(results.read_text())["benchmarks"]], shown)
                self.assertEqual(done.stdout.count("host/workers:1/particles:1280/manual_time"), len(shown))

    def test_ctrl_c_keeps_what_was_timed_marked_incomplete_with_status_130(self):
        results = self.dir / "results.json"
        done = self.bench(INTERRUPTED, "-n", "3", "--modes", "host,device", "--workers", "1", "--particles", "1280",
                          ORDERED, "--json", str(results))
        self.assertEqual(done.returncode, 130, done.stderr)
        self.assertEqual(normalised(done.stdout), INTERRUPTED_TABLE)
        self.assertIn("\nvortrace-bench: interrupted: the run under way finishes, then what was timed is written "
                      "(Ctrl-C again ends it at once)\nvortrace-bench: incomplete: interrupted, 2 runs timed, "
                      "4 not run\n", done.stderr)
        document = json.loads(results.read_text())
        self.assertEqual(document["context"]["incomplete"], "yes: interrupted, 2 runs timed, 4 not run")
        self.assertEqual([e["real_time"] for e in document["benchmarks"] if e["run_type"] == "iteration"],
                         [2000, 2000])

    def test_every_place_the_run_would_write_is_refused_before_any_run(self):
        (self.dir / "file").write_text("")
        for what, options, env, said in (
                ("results", ["--json", f"{self.dir}/missing/r.json"], {},
                 f"vortrace-bench: cannot write {self.dir}/missing/r.json: No such file or directory\n"),
                ("frames", ["--frames", f"{self.dir}/file/frames"], {},
                 f"vortrace-bench: cannot write frames into {self.dir}/file/frames: Not a directory\n"),
                ("trace", [], {"VORTRACE_TRACE": f"{self.dir}/missing/t.json"},
                 f"vortrace-bench: cannot write the trace {self.dir}/missing/t.json: No such file or directory\n")):
            with self.subTest(what):
                path = self.dir / "script"
                path.write_text(EVERY_KIND)
                done = subprocess.run([SCRIPTED, str(path), *EVERY_KIND_OPTIONS, *options], capture_output=True,
                                      text=True, timeout=120, env=dict(os.environ, **env))
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, "", said))

    def test_outputs_that_would_be_one_file_or_a_frame_are_refused_before_any_run(self):
        path = self.dir / "script"
        path.write_text(EVERY_KIND)
        (self.dir / "frames" / "device-1").mkdir(parents=True)
        for options, trace, said in (
                (["--json", f"{self.dir}/r.json"], f"{self.dir}/./r.json",
                 f"the results file {self.dir}/r.json and the trace {self.dir}/./r.json are one file: give each its own"),
                (["--frames", f"{self.dir}/frames"], f"{self.dir}/frames/device-1/f003.bmp",
                 f"the trace {self.dir}/frames/device-1/f003.bmp is one of the files of a row's frames in "
                 f"{self.dir}/frames: give it another name"),
                (["--frames", f"{self.dir}/frames", "--json", f"{self.dir}/frames/device-1/Seismic.pal"], None,
                 f"the results file {self.dir}/frames/device-1/Seismic.pal is one of the files of a row's frames in "
                 f"{self.dir}/frames: give it another name")):
            with self.subTest(said):
                env = dict(os.environ, **({"VORTRACE_TRACE": trace} if trace else {}))
                env.pop("VORTRACE_TRACE", None) if trace is None else None
                done = subprocess.run([SCRIPTED, str(path), *EVERY_KIND_OPTIONS, *options], capture_output=True,
                                      text=True, timeout=120, env=env)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (2, "", f"vortrace-bench: {said}\n"))
        self.assertEqual(list((self.dir / "frames" / "device-1").iterdir()), [])

    def test_a_fifo_with_no_reader_is_waited_for_with_a_word(self):
        path = self.dir / "script"
        path.write_text("host/workers:1/particles:1280/manual_time 2.0\n")
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        bench = subprocess.Popen([SCRIPTED, str(path), "-n", "1", "--modes", "host", "--workers", "1", "--particles",
                                  "1280", "--json", str(fifo)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
        try:
            said = [bench.stderr.readline() for _ in range(3)]  # two lines of progress, then the wait
            # Said under the program's own name.
            self.assertEqual(said[2], f"bench_scripted: waiting for a reader of the FIFO {fifo}\n")
            with open(fifo) as reader:
                document = json.loads(reader.read())
            self.assertEqual(bench.wait(timeout=60), 0)
        finally:
            bench.kill()
            bench.stderr.close()
        self.assertEqual([e["real_time"] for e in document["benchmarks"]], [2000])

    def test_a_name_from_any_output_is_the_librarys_and_works_as_a_filter(self):
        listed = self.bench(EVERY_KIND, *EVERY_KIND_OPTIONS, "--benchmark_list_tests")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        table_names = [line.split()[0] for line in EVERY_KIND_TABLE.splitlines() if "/manual_time " in line]
        self.assertEqual(sorted(listed.stdout.split()), sorted(table_names))
        for name in ("device/workers:2/particles:1280/manual_time", "fork-join/workers:2/particles:1280/manual_time"):
            with self.subTest(name):
                one = self.bench(EVERY_KIND, *EVERY_KIND_OPTIONS, f"--benchmark_filter=^{name}$")
                self.assertEqual(one.returncode, 0, one.stderr)
                self.assertEqual([line.split()[0] for line in one.stdout.splitlines() if "/manual_time " in line],
                                 [name])
                # The progress counts the row's four runs alone.
                self.assertEqual(one.stderr, NO_FORK_JOIN_OF_ONE + f"timing {name}: warm-up; 0 of 4 runs done\n" + "".join(
                    f"timing {name}: run {k} of 3; {k} of 4 runs done, about 0 s left\n" for k in (1, 2, 3)))


if __name__ == "__main__":
    SCRIPTED = sys.argv.pop(1)
    unittest.main()
