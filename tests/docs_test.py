#!/usr/bin/env python3
"""Every option the README and docs/ name is one our programs have: each
appears in the help of vortrace-bench, vortrace-micro-bench, tools/setup.sh,
tools/plot_bench.py, tools/compare_bench.py, tools/plot_trace.py or tools/frames2png.py, or in the program's own usage
line; the options of other programs the docs name (cmake, ctest, apt and
the like) are listed here.

Usage: docs_test.py BUILD_DIR"""
import pathlib
import re
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
del sys.argv[1:]

# Options of other programs that the docs name, with the program.
FOREIGN = {
    "-S": "cmake", "-B": "cmake", "--build": "cmake", "--target": "cmake", "-j": "cmake and make",
    "-L": "ctest", "-LE": "ctest", "--test-dir": "ctest", "--output-on-failure": "ctest", "--timeout": "ctest",
    "--no-install-recommends": "apt-get", "-y": "apt-get", "--variant": "debootstrap", "-c": "taskset",
    "-f": "ulimit", "-v": "ulimit", "-u": "ulimit", "-mavx2": "g++", "-mfma": "g++", "-H": "top",
}
OPTION = re.compile(r"(?<![\w/.-])(--?[A-Za-z][A-Za-z0-9_-]*)")


def helps():
    """The help texts of our programs, and the program's usage line."""
    texts = [subprocess.run(command, capture_output=True, text=True, timeout=60).stdout for command in (
        [str(BUILD / "bench" / "vortrace-bench"), "--help"],
        [str(BUILD / "bench" / "vortrace-micro-bench"), "--help"],
        [str(ROOT / "tools" / "setup.sh"), "--help"],
        ["/usr/bin/python3", str(ROOT / "tools" / "plot_bench.py"), "--help"],
        [sys.executable, str(ROOT / "tools" / "compare_bench.py"), "--help"],
        ["/usr/bin/python3", str(ROOT / "tools" / "plot_trace.py"), "--help"],
        [sys.executable, str(ROOT / "tools" / "frames2png.py"), "--help"],
    )]
    usage = re.search(r"^//\s+vortrace-EmuRelease (.*)$", (ROOT / "driver" / "main.cpp").read_text(), re.M)
    texts.append(usage.group(1) if usage else "")
    return "\n".join(texts)


class Docs(unittest.TestCase):
    def test_every_option_the_docs_name_is_in_a_programs_help(self):
        known = set(OPTION.findall(helps()))
        self.assertIn("--json", known, "vortrace-bench --help said nothing")
        for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
            # Options inside code: fenced blocks, and backticks outside them.
            text = page.read_text()
            code = " ".join(re.findall(r"```[a-z]*\n(.*?)```", text, re.S))
            code += " " + " ".join(re.findall(r"`([^`\n]+)`", re.sub(r"```.*?```", "", text, flags=re.S)))
            for option in sorted(set(OPTION.findall(code))):
                name = option.split("=")[0]
                if name.startswith("-D") or name in FOREIGN:
                    continue
                with self.subTest(page=page.name, option=name):
                    self.assertIn(name, known, f"{page.name} names {name}, which no program of ours has")


if __name__ == "__main__":
    unittest.main()
