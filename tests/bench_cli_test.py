#!/usr/bin/env python3
"""vortrace-bench as a user runs it: its JSON document, --compare, several
sizes in one call, and output that cannot be written, as real processes.

    bench_cli_test.py PATH_TO_VORTRACE_BENCH
"""
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

BENCH = None
SMALL = ["-n", "4", "--workers", "1", "--modes", "device", "--particles", "256"]


def run(*args, stdout=subprocess.PIPE, **kwargs):
    return subprocess.run([BENCH, *args], stdout=stdout, stderr=subprocess.PIPE, text=True, **kwargs)


class Results(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.dir)], check=True)

    def test_json_document_holds_context_rows_and_checks(self):
        result = run(*SMALL[:4], "--modes", "host,device", "--particles", "256,512", "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)  # nothing else on the standard output
        for key in ("date", "host_name", "cpu", "cores_allowed", "compiler", "build_type", "commit",
                    "vector_path", "load_average"):
            self.assertIn(key, document["context"])
        rows = {(r["mode"], r["workers"], r["particles"]): r for r in document["results"]}
        self.assertEqual(set(rows), {("host", 1, 256), ("device", 1, 256), ("host", 1, 512),
                                     ("device", 1, 512)})
        device = rows[("device", 1, 512)]
        self.assertEqual(len(device["times_s"]), 4)
        self.assertEqual(device["min_s"], min(device["times_s"]))
        self.assertIsNotNone(device["speedup_over_host"])
        self.assertEqual([c["passed"] for c in document["checks"]], [True] * 4)
        self.assertIn("mode", result.stderr)  # the table went to the standard error

    def test_compare_says_whether_a_row_got_slower(self):
        baseline = self.dir / "baseline.json"
        self.assertEqual(run(*SMALL, "--json", str(baseline)).returncode, 0)
        document = json.loads(baseline.read_text())
        for factor, status, verdict in ((0.001, 3, "slower"), (1000, 0, "faster")):
            with self.subTest(factor=factor):
                for row in document["results"]:
                    row["times_s"] = [t * factor for t in row["times_s"]]
                scaled = self.dir / f"scaled-{factor}.json"
                scaled.write_text(json.dumps(document))
                for row in document["results"]:
                    row["times_s"] = [t / factor for t in row["times_s"]]
                result = run(*SMALL, "--compare", str(scaled))
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                self.assertRegex(result.stdout, rf"device\s+1\s+256 .* {verdict}\n")

    def test_unreadable_inputs_and_unwritable_results_are_refused_at_once(self):
        (self.dir / "not.json").write_text("{")
        cases = [(["--compare", str(self.dir / "missing.json")], "cannot read"),
                 (["--compare", str(self.dir / "not.json")], "is not a vortrace-bench JSON document"),
                 (["--json", str(self.dir / "no" / "r.json")], "cannot write"),
                 (["--frames", ""], "give a folder for the frames"),
                 (["--json", ""], "give a file name")]
        for args, said in cases:
            with self.subTest(args=args):
                result = run(*SMALL, *args)
                self.assertEqual(result.returncode, 2)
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

    def test_opencl_mode_runs_beside_the_device_and_passes_its_checks(self):
        if run("--opencl-list").returncode != 0:
            # The README's test command asks for every test: there a missing
            # platform fails, so that the test is not lost without a word.
            if os.environ.get("VORTRACE_REQUIRE_OPENCL_PLATFORM"):
                self.fail("no OpenCL platform, or built without OpenCL: tools/setup.sh test installs PoCL")
            self.skipTest("no OpenCL platform, or built without OpenCL")
        result = run("-n", "1", "--workers", "1,2", "--modes", "host,device,opencl", "--particles", "256",
                     "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)
        self.assertIn("device", document["context"]["opencl"])
        opencl = [r for r in document["results"] if r["mode"] == "opencl"]
        self.assertEqual([(r["workers"], r["workers_started"]) for r in opencl], [(1, 1), (2, 2)])
        checks = {c["name"]: c["passed"] for c in document["checks"]}
        self.assertEqual(checks, {"same_bits": True, "near_host": True, "opencl_same_bits": True,
                                  "opencl_near_host": True})
        self.assertRegex(result.stderr, r"device on  2 workers takes [0-9.]+ times opencl")

    def test_opencl_mode_without_a_platform_is_reported_and_the_rest_runs(self):
        no_vendors = self.dir / "vendors"
        no_vendors.mkdir()
        environment = dict(os.environ, OCL_ICD_VENDORS=str(no_vendors))
        result = run("-n", "1", "--workers", "1", "--modes", "device,opencl", "--particles", "256",
                     "--json", "-", env=environment)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the opencl mode is unavailable: ", result.stderr)
        document = json.loads(result.stdout)
        self.assertIn("unavailable", document["context"]["opencl"])
        self.assertEqual([r["mode"] for r in document["results"]], ["device"])
        alone = run("-n", "1", "--modes", "opencl", env=environment)
        self.assertEqual(alone.returncode, 1)
        self.assertIn("nothing to measure", alone.stderr)

    def test_launch_mode_reports_microseconds_a_launch(self):
        result = run("-n", "2", "--workers", "1,2", "--modes", "launch", "--particles", "512", "--json", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = json.loads(result.stdout)["results"]
        self.assertEqual([(r["mode"], r["workers"]) for r in rows], [("launch", 1), ("launch", 2)])
        for r in rows:
            latency = r["us_per_launch"]
            self.assertEqual(set(latency), {"min", "median", "mean", "stddev", "max"})
            self.assertAlmostEqual(latency["median"], r["median_s"] / 200 * 1e6)
            self.assertIsNone(r["speedup_over_host"])
        self.assertRegex(result.stderr, r"an empty launch over 512 particles on  2 workers takes [0-9.]+ us")

    def test_more_workers_than_allowed_cores_give_a_warning(self):
        workers = len(os.sched_getaffinity(0)) + 1
        result = run("-n", "1", "--workers", str(workers), "--modes", "device", "--particles", "256")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"warning: {workers} workers asked for", result.stderr)


if __name__ == "__main__":
    BENCH = sys.argv.pop(1)
    unittest.main()
