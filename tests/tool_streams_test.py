"""The tools' standard output as users meet it: closed, full, or a pipe
whose reader has gone.  Each tool then ends with status 1 and one line
that says so, never a traceback."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frames2png_test import bmp  # noqa: E402
from plot_bench_test import row  # noqa: E402

TOOLS = pathlib.Path(__file__).resolve().parent.parent / "tools"


class StandardOutput(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp())
        frame = self.dir / "f000.bmp"
        frame.write_bytes(bmp(2, 1, [b"\x00\x01"], [(0, 0, 0), (255, 255, 255)]))
        results, later = self.dir / "r.json", self.dir / "s.json"
        runs = [0.1, 0.11, 0.09, 0.1, 0.105, 0.095, 0.1, 0.102]
        results.write_text(json.dumps({"context": {}, "benchmarks": row("device", 1, 256, runs)}))
        later.write_text(json.dumps({"context": {}, "benchmarks": row("device", 1, 256, runs)}))
        trace = self.dir / "t.json"
        trace.write_text(json.dumps({"traceEvents": [
            {"name": "thread_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "vortrace-main"}},
            {"name": "launch", "ph": "X", "pid": 1, "tid": 1, "ts": 1.0, "dur": 5.0, "args": {}}]}))
        self.tools = {"frames2png": ["frames2png.py", str(self.dir / "a.png"), str(frame)],
                      "plot_bench": ["plot_bench.py", str(results), "-o", str(self.dir / "b.png")],
                      "plot_trace": ["plot_trace.py", str(trace), "-o", str(self.dir / "c.png")],
                      "compare_bench": ["compare_bench.py", str(results), str(later)]}

    def run_tool(self, arguments, **streams):
        return subprocess.run([sys.executable, str(TOOLS / arguments[0]), *arguments[1:]], stderr=subprocess.PIPE,
                              text=True, timeout=120, **streams)

    def test_each_tool_works_with_an_output_to_write_to(self):
        for tool, arguments in self.tools.items():
            with self.subTest(tool):
                result = self.run_tool(arguments, stdout=subprocess.PIPE)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertTrue(result.stdout)

    def test_a_closed_full_or_broken_output_fails_with_one_line(self):
        for tool, arguments in self.tools.items():
            with self.subTest(tool, output="closed"):
                result = self.run_tool(arguments, stdout=subprocess.DEVNULL,
                                       preexec_fn=lambda: os.close(1))
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"{tool}: cannot write the standard output: it is closed\n"))
            with self.subTest(tool, output="full"):
                with open("/dev/full", "w") as full:
                    result = self.run_tool(arguments, stdout=full)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"{tool}: cannot write the standard output: No space left on device\n"))
            with self.subTest(tool, output="a pipe closed early"):
                reading, writing = os.pipe()
                os.close(reading)
                result = self.run_tool(arguments, stdout=writing)
                os.close(writing)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, f"{tool}: cannot write the standard output: Broken pipe\n"))


class Interrupt(unittest.TestCase):
    def test_an_interrupt_ends_the_run_with_status_130_and_one_line(self):
        folder = pathlib.Path(tempfile.mkdtemp())
        started = folder / "started"
        bench = folder / "bench"
        bench.write_text(f"#!/bin/sh\ntouch {started}\nexec sleep 60\n")
        bench.chmod(0o755)
        tool = subprocess.Popen([sys.executable, str(TOOLS / "compare_bench.py"), "--run", str(bench), str(bench)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        for _ in range(6000):  # until the first round's bench runs, at most a minute
            if started.exists() or tool.poll() is not None:
                break
            time.sleep(0.01)
        tool.send_signal(signal.SIGINT)
        out, err = tool.communicate(timeout=60)
        try:
            os.killpg(tool.pid, signal.SIGKILL)  # a bench it left running
        except ProcessLookupError:
            pass
        self.assertEqual((tool.returncode, err),
                         (130, f"compare_bench: round 1 of 6: OLD ({bench})\n\ncompare_bench: interrupted\n"))



class Printable(unittest.TestCase):
    def test_a_name_for_the_terminal_escaped_character_by_character(self):
        sys.path.insert(0, str(TOOLS))
        import pictures
        # Worked out by hand: printable ASCII as it is, the backslash and
        # the rest as \xHH within a byte and \uHHHH beyond it.
        cases = {"a b~": "a b~", "\\": "\\x5c", "\x1b[2J": "\\x1b[2J", "\x7f": "\\x7f", "\u00e9": "\\xe9",
                 "\u00ff": "\\xff", "\u0100": "\\u0100", "x\u2028y": "x\\u2028y"}
        for text, shown in cases.items():
            self.assertEqual(pictures.printable(text), shown, repr(text))

if __name__ == "__main__":
    unittest.main()
