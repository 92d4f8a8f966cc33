#!/usr/bin/env python3
"""tools/plot_bench.py on a small results file: a PNG picture, and clear
refusals of what is not a results file."""
import json
import pathlib
import subprocess
import sys
import tempfile
import unittest

TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "plot_bench.py"


def row(mode, workers, particles, times, noisy=False):
    median = sorted(times)[len(times) // 2]
    return {"mode": mode, "workers": workers, "particles": particles, "runs": len(times),
            "times_s": times, "min_s": min(times), "median_s": median, "max_s": max(times),
            "ns_per_particle_step": median / (200 * particles) * 1e9, "noisy": noisy}


class PlotBench(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())

    def run_tool(self, *args):
        return subprocess.run([sys.executable, str(TOOL), *args], capture_output=True, text=True)

    def test_results_of_several_sizes_give_a_picture(self):
        results = [row(mode, w, n, [t / w * n / 65536 * f for f in (1.0, 1.1, 0.95)], noisy=w == 4)
                   for mode, t in (("device", 0.4), ("vector-loop", 0.38))
                   for w in (1, 2, 4) for n in (65536, 262144)]
        results.append(row("host", 1, 65536, [2.2, 2.3, 2.25]))
        source = self.dir / "r.json"
        source.write_text(json.dumps({"context": {"cpu": "test CPU", "cores_allowed": 4},
                                      "results": results}))
        picture = self.dir / "plot.png"
        result = self.run_tool("-o", str(picture), str(source), str(source))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_what_is_not_a_results_file_is_refused(self):
        (self.dir / "broken.json").write_text("{")
        (self.dir / "other.json").write_text('{"benchmarks": []}')
        for name, said in (("broken.json", "cannot read"), ("other.json", "is not a vortrace-bench"),
                           ("missing.json", "cannot read")):
            with self.subTest(name):
                result = self.run_tool("-o", str(self.dir / "x.png"), str(self.dir / name))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(said, result.stderr)
                self.assertFalse((self.dir / "x.png").exists())


if __name__ == "__main__":
    unittest.main()
