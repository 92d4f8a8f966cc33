#!/usr/bin/env python3
"""tools/plot_bench.py on a small results file: a PNG picture, and clear
refusals of what is not a results file."""
import importlib.util
import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = pathlib.Path(__file__).resolve().parent.parent / "tools" / "plot_bench.py"

# matplotlib from the system's interpreter, as the tools take it (this
# test runs again under it where the first python3 has none).
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tools"))
import pictures  # noqa: E402

pictures.matplotlib_pyplot("plot_bench_test")
import matplotlib.colors  # noqa: E402


def row(mode, workers, particles, times, noisy=False, efficiency=None):
    """The entries vortrace-bench writes for a row: one a run, the row's
    figures on each, and an aggregate of the library's, which is not drawn."""
    name = f"{mode}/workers:{workers}/particles:{particles}/manual_time"
    ordered = sorted(times)
    median = ordered[len(ordered) // 2]
    base = {"run_name": name, "time_unit": "ms", "noisy": 1 if noisy else 0, "parallel_efficiency": efficiency,
            "ns_per_particle_step": median / (200 * particles) * 1e9}
    entries = [dict(base, name=name, run_type="iteration", real_time=t * 1e3, cpu_time=t * 1e3) for t in times]
    entries.append(dict(base, name=f"{name}_mean", run_type="aggregate", aggregate_name="mean",
                        real_time=1e6, cpu_time=1e6))
    return entries


HELP = """\
usage: plot_bench.py [-h] [-o OUTPUT] [--title TITLE] results [results ...]

Turns vortrace-bench results (--json FILE) into one picture.

positional arguments:
  results               JSON files written by vortrace-bench --json

options:
  -h, --help            show this help message and exit
  -o OUTPUT, --output OUTPUT
                        the picture, in the format its extension names (.png,
                        .svg, .pdf, .jpg, ...; PNG for none) (default
                        scaling.png)
  --title TITLE         the picture's title (default: the machine and commit)

Exit status: 0 the picture was written; 1 an input that cannot be read or
drawn, or a picture that cannot be written; 2 a bad argument.
"""


class PlotBench(unittest.TestCase):
    def test_help_whole(self):
        result = subprocess.run([sys.executable, str(TOOL), "--help"], capture_output=True, text=True,
                                timeout=120, env={"COLUMNS": "80", "PATH": "/usr/bin:/bin"})
        self.assertEqual((result.returncode, result.stdout), (0, HELP))

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())

    def run_tool(self, *args):
        return subprocess.run([sys.executable, str(TOOL), *args], capture_output=True, text=True)

    def document(self, name, rows):
        source = self.dir / name
        source.write_text(json.dumps({"context": {"cpu": "test CPU", "cores_allowed": 4},
                                      "benchmarks": [e for r in rows for e in r]}))
        return source

    def test_results_of_one_and_of_several_sizes_give_a_picture(self):
        one = self.document("one.json", [row(mode, w, 65536, [t / w * f for f in (1.0, 1.1, 0.95)],
                                             noisy=w == 4, efficiency=1.0 if w == 1 else 0.9)
                                         for mode, t in (("device", 0.4), ("vector-loop", 0.4))
                                         for w in (1, 2, 4)] + [row("host", 1, 65536, [2.2, 2.3, 2.25])])
        several = self.document("several.json", [row("device", w, n, [0.4 / w * n / 65536] * 3)
                                                 for w in (1, 2) for n in (65536, 262144)])
        for files in ([one], [one, several]):
            with self.subTest(files=len(files)):
                picture = self.dir / "plot.png"
                result = self.run_tool("-o", str(picture), *map(str, files))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(picture.read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
                picture.unlink()

    def test_the_picture_shows_the_figures_of_the_file(self):
        """The drawn points against values worked out by hand: medians,
        bars, hollow noisy rows, the ideal line, efficiencies in per cent."""
        spec = importlib.util.spec_from_file_location("plot_bench", TOOL)
        tool = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tool)
        source = self.document("known.json", [
            row("device", 1, 65536, [0.40, 0.44, 0.38], efficiency=1.0),
            row("device", 2, 65536, [0.25, 0.26, 0.24], efficiency=0.8),
            row("device", 4, 65536, [0.125, 0.2, 0.1], noisy=True, efficiency=0.8)])
        tool.plot([str(source)], str(self.dir / "known.png"), None)
        scaling, efficiency = tool.plt.gcf().axes[:2]
        markers = [line for line in scaling.get_lines() if line.get_marker() == "o"]
        self.assertEqual([round(float(line.get_xdata()[0])) for line in markers], [1, 2, 4])
        self.assertEqual([float(line.get_ydata()[0]) for line in markers], [0.40, 0.25, 0.125])
        hollow = [matplotlib.colors.to_rgba(line.get_markerfacecolor()) == (1, 1, 1, 1) for line in markers]
        self.assertEqual(hollow, [False, False, True])
        ideal = [line for line in scaling.get_lines() if line.get_linestyle() == ":"]
        self.assertEqual([list(map(float, line.get_ydata())) for line in ideal], [[0.40, 0.20, 0.10]])
        bars = [c for c in scaling.collections if len(c.get_segments()) == 3]
        self.assertEqual([[tuple(map(float, segment[:, 1])) for segment in c.get_segments()] for c in bars],
                         [[(0.38, 0.44), (0.24, 0.26), (0.1, 0.2)]])
        self.assertEqual(list(scaling.get_xticks()), [1, 2, 4])
        self.assertEqual((scaling.get_xscale(), scaling.get_yscale()), ("log", "log"))
        drawn = [line for line in efficiency.get_lines() if line.get_marker() == "o"]
        self.assertEqual([list(map(float, line.get_ydata())) for line in drawn], [[100.0, 80.0, 80.0]])
        self.assertIn([100.0, 100.0], [list(map(float, line.get_ydata())) for line in efficiency.get_lines()])
        self.assertIn("per cent", efficiency.get_ylabel().replace("%", "per cent"))

    def test_the_sizes_panel_ticks_span_its_figures(self):
        spec = importlib.util.spec_from_file_location("plot_bench", TOOL)
        tool = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tool)
        # 1 worker at 65536 and 262144 particles: ns a particle-step by hand,
        # 0.4 s / (200 x 65536) = 30.5 ns and 32 s / (200 x 262144) = 610.4
        # ns; ticks at 1, 2 and 5 times powers of ten from 30.5 / 1.3 to
        # 610.4 x 1.3.
        source = self.document("sizes.json", [row("device", 1, 65536, [0.4, 0.4, 0.4]),
                                              row("device", 1, 262144, [32.0, 32.0, 32.0])])
        tool.plot([str(source)], str(self.dir / "s.png"), None)
        sizes = tool.plt.gcf().axes[-1]
        drawn = [line for line in sizes.get_lines() if line.get_marker() == "o"]
        self.assertEqual([[round(float(v), 1) for v in line.get_ydata()] for line in drawn], [[30.5, 610.4]])
        self.assertEqual([float(t) for t in sizes.get_yticks()], [50.0, 100.0, 200.0, 500.0])

    def test_a_file_of_aggregates_only_draws_its_medians_and_ranges(self):
        spec = importlib.util.spec_from_file_location("plot_bench", TOOL)
        tool = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tool)

        def aggregates(workers, median, low, high, efficiency):
            name = f"device/workers:{workers}/particles:65536/manual_time"
            return [{"name": f"{name}_{what}", "run_name": name, "run_type": "aggregate", "aggregate_name": what,
                     "real_time": t * 1e3, "cpu_time": t * 1e3, "time_unit": "ms", "noisy": 0,
                     "parallel_efficiency": efficiency}
                    for what, t in (("median", median), ("min", low), ("max", high), ("mean", 9.0))]
        source = self.document("aggregates.json", [aggregates(1, 0.4, 0.38, 0.44, 1.0), aggregates(2, 0.25, 0.24, 0.3, 0.8)])
        tool.plot([str(source)], str(self.dir / "a.png"), None)
        scaling, efficiency = tool.plt.gcf().axes[:2]
        markers = [line for line in scaling.get_lines() if line.get_marker() == "o"]
        self.assertEqual([float(line.get_ydata()[0]) for line in markers], [0.40, 0.25])
        bars = [c for c in scaling.collections if len(c.get_segments()) == 2]
        self.assertEqual([[tuple(map(float, segment[:, 1])) for segment in c.get_segments()] for c in bars],
                         [[(0.38, 0.44), (0.24, 0.3)]])
        drawn = [line for line in efficiency.get_lines() if line.get_marker() == "o"]
        self.assertEqual([list(map(float, line.get_ydata())) for line in drawn], [[100.0, 80.0]])

    def test_titles_and_labels_say_what_the_files_hold(self):
        spec = importlib.util.spec_from_file_location("plot_bench", TOOL)
        tool = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(tool)
        first = self.document("a.json", [row("device", 1, 4096, [0.4]), row("host", 1, 4096, [2.0])])
        tool.plot([str(first)], str(self.dir / "a.png"), None)
        figure = tool.plt.gcf()
        scaling = figure.axes[0]
        self.assertEqual(figure._suptitle.get_text(), "vortrace-bench on test CPU, 4 cores allowed, commit ?")
        self.assertEqual(scaling.get_title(), "Time of 4096 particles (dotted: ideal scaling; hollow: noisy)")
        self.assertEqual(figure.legends[0].get_title().get_text(), "mode")
        self.assertEqual([t.get_text() for t in figure.legends[0].get_texts()], ["host", "device"])
        # Two files: each mode's label names its file; a title given is the title.
        second = self.document("b.json", [row("device", 1, 4096, [0.3])])
        tool.plot([str(first), str(second)], str(self.dir / "b.png"), "mine")
        figure = tool.plt.gcf()
        self.assertEqual(figure._suptitle.get_text(), "mine")
        self.assertEqual([t.get_text() for t in figure.legends[0].get_texts()],
                         ["host (a)", "device (a)", "device (b)"])
        # Without -o the picture is scaling.png in the folder the tool runs in.
        result = subprocess.run([sys.executable, str(TOOL), str(first)], capture_output=True, text=True,
                                cwd=self.dir)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual((self.dir / "scaling.png").read_bytes()[:8], b"\x89PNG\r\n\x1a\n")

    def test_the_picture_goes_whole_under_the_name_given(self):
        source = self.document("one.json", [row("device", 1, 65536, [0.4, 0.41, 0.39])])
        for name in ("scaling", "picture.png"):
            with self.subTest(name):
                result = self.run_tool("-o", str(self.dir / name), str(source))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, f"plot_bench: wrote {self.dir / name}\n")
                self.assertEqual((self.dir / name).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
        before = sorted(p.name for p in self.dir.iterdir())
        for target, said in ((self.dir, "it is a folder"), (self.dir / "none" / "x.png", "No such file")):
            with self.subTest(str(target)):
                result = self.run_tool("-o", str(target), str(source))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, f"plot_bench: cannot write {target}: {said}"
                                 + (" or directory" if said == "No such file" else "") + "\n")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), before)
        node = self.dir / "null"  # a device of the test's own, never the machine's
        try:
            os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        except PermissionError:
            self.skipTest("making a device node needs root")
        result = self.run_tool("-o", str(node), str(source))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode), "the device was replaced")

    def test_a_pictures_format_mode_and_labels_as_a_user_expects(self):
        source = self.document("one.json", [row("device", 1, 65536, [0.4, 0.41, 0.39])])
        # The format the name's extension says; an extension of no picture
        # format refused, nothing written.
        for name, magic in (("p.svg", b"<?xml"), ("p.pdf", b"%PDF"), ("p.jpg", b"\xff\xd8\xff"), ("P.PNG", b"\x89PNG")):
            with self.subTest(name):
                result = self.run_tool("-o", str(self.dir / name), str(source))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual((self.dir / name).read_bytes()[:len(magic)], magic)
        refused = self.run_tool("-o", str(self.dir / "p.txt"), str(source))
        self.assertEqual(refused.returncode, 1)
        self.assertRegex(refused.stderr, rf"^plot_bench: cannot write {self.dir}/p.txt: .txt is no picture format "
                                         r"here \(give [^\n]*\.png[^\n]*\)\n$")
        self.assertFalse((self.dir / "p.txt").exists())
        # A new picture has the mode the umask gives; a picture replaced
        # keeps its own.
        for umask, mode in ((0o022, 0o644), (0o002, 0o664)):
            with self.subTest(umask=oct(umask)):
                target = self.dir / f"u{umask:o}.png"
                result = subprocess.run(["sh", "-c", f'umask {umask:o}; exec "$0" "$@"', sys.executable, str(TOOL),
                                         "-o", str(target), str(source)], capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), mode)
        kept = self.dir / "kept.png"
        kept.write_bytes(b"")
        kept.chmod(0o640)
        self.assertEqual(self.run_tool("-o", str(kept), str(source)).returncode, 0)
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o640)
        # The standard output into a pipe gets the picture.
        piped = subprocess.run([sys.executable, str(TOOL), "-o", "/dev/stdout", str(source)], capture_output=True,
                               timeout=120)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertTrue(piped.stdout.startswith(b"\x89PNG\r\n\x1a\n"))
        # A FIFO with no reader yet: the wait is said, then the picture goes.
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        tool = subprocess.Popen([sys.executable, str(TOOL), "-o", str(fifo), str(source)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(tool.stderr.readline(), f"plot_bench: waiting for a reader of the FIFO {fifo}\n")
            with open(fifo, "rb") as reader:
                self.assertTrue(reader.read().startswith(b"\x89PNG\r\n\x1a\n"))
            self.assertEqual(tool.wait(timeout=60), 0)
        finally:
            tool.kill()
            tool.stderr.close()
        # A mode's name with dollar signs is drawn as it is, not typeset.
        dollars = self.document("d.json", [row("dev$\\nosuchcommand$ice", 1, 65536, [0.4, 0.41, 0.39])])
        result = self.run_tool("-o", str(self.dir / "d.png"), str(dollars))
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_entries_it_cannot_draw_are_refused_in_one_line(self):
        good = row("device", 1, 65536, [0.4, 0.41, 0.39])
        cases = [(f"time {t}", [dict(good[0], real_time=t)] + good[1:], "not a positive number")
                 for t in (float("nan"), float("inf"), 0, -1.0, 1e300, 1e-300)]
        cases += [("an unknown time unit", [dict(e, time_unit="h") for e in good], "an entry of another shape"),
                  ("a boolean time", [dict(good[0], real_time=True)] + good[1:], "an entry of another shape"),
                  ("a dictionary efficiency", [dict(good[0], parallel_efficiency={})] + good[1:],
                   "an entry of another shape"),
                  ("a string figure", [dict(good[0], ns_per_particle_step="fast")] + good[1:],
                   "an entry of another shape")]
        for name, entries, said in cases:
            with self.subTest(name):
                source = self.document("bad.json", [entries])
                result = self.run_tool("-o", str(self.dir / "x.png"), str(source))
                self.assertEqual(result.returncode, 1)
                self.assertIn(said, result.stderr)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertFalse((self.dir / "x.png").exists())
        listed = self.dir / "list.json"
        listed.write_text(json.dumps({"context": [], "benchmarks": good}))
        result = self.run_tool("-o", str(self.dir / "x.png"), str(listed))
        self.assertEqual((result.returncode, result.stderr.strip()),
                         (1, f'plot_bench: {listed}: its "context" is not an object'))

    def test_what_is_not_a_results_file_is_refused(self):
        (self.dir / "broken.json").write_text("{")
        (self.dir / "other.json").write_text('{"benchmarks": []}')
        (self.dir / "old.json").write_text('{"results": []}')
        (self.dir / "junk.json").write_text('{"benchmarks": [3, "x", null, []]}')
        (self.dir / "deep.json").write_text("[" * 100000 + "]" * 100000)
        zero = [dict(e, run_name=e["run_name"].replace("workers:1", "workers:0")) for e in row("device", 1, 256, [0.1])]
        size = [dict(e, run_name=e["run_name"].replace("particles:256", "particles:many")) for e in row("device", 1, 256, [0.1])]
        (self.dir / "zero.json").write_text(json.dumps({"benchmarks": zero}))
        (self.dir / "size.json").write_text(json.dumps({"benchmarks": size}))
        for name, said in (("broken.json", "cannot read"), ("other.json", "holds no vortrace-bench rows"),
                           ("gone\x1b[2J.json", "gone\\x1b[2J.json"), ("deep.json", "nested deeper"),
                           ("zero.json", "holds no vortrace-bench rows"), ("size.json", "holds no vortrace-bench rows"),
                           ("/dev/zero", "larger than 1024 MB"),
                           ("junk.json", "holds no vortrace-bench rows"),
                           ("old.json", "is not vortrace-bench results"), ("missing.json", "cannot read")):
            with self.subTest(name):
                result = self.run_tool("-o", str(self.dir / "x.png"), name if name.startswith("/") else str(self.dir / name))
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(said, result.stderr)
                self.assertNotIn("\x1b", result.stderr)
                self.assertFalse((self.dir / "x.png").exists())


if __name__ == "__main__":
    unittest.main()
