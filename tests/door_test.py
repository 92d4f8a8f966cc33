#!/usr/bin/env python3
"""The door: what each job's configure looks for is installed by that job's
list in tools/setup.sh.

Usage: door_test.py BUILD_DIR OPENCL_TEST

Each thing the configure looks for (a library, a header, a Python module, a
tool) is found as a file: where this build's configure found it (its
CMakeCache.txt), or where Debian puts it.  Debian's own database then says
which package holds that file (dpkg -S), independently of our lists, and
the test asks that the package be in the job's list or among what the
list's packages depend on.  The cmake files are read for what they look
for, so that a new dependency without an entry here fails too.  And the
configure's rule for OpenCL holds: without a platform, the OpenCL tests
fail rather than skip."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
OPENCL_TEST = pathlib.Path(sys.argv[2]) if len(sys.argv) > 2 else BUILD / "bench" / "opencl_test"
del sys.argv[1:]

# What the cmake files look for, by the name they look for it under, and
# which job's configure needs it (None: no job's; the reason beside it).
LOOKED_FOR = {
    "Threads": "run", "PkgConfig": "run", "sleef": "run",
    "GTest": "test", "Python3": "test", "matplotlib": "test", "scipy": "test",
    "/usr/share/benchmark/compare.py": "test", "benchmark": "test", "OpenMP": "test",
    "nlohmann_json": "test", "OpenCL": "test",
    "Git": None,          # QUIET: the bench records the commit where git is there
    "CUDAToolkit": None,  # the build for real GPUs, with a toolkit of the user's
}


def cache():
    entries = {}
    for line in (BUILD / "CMakeCache.txt").read_text().splitlines():
        match = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)", line)
        if match:
            entries[match.group(1)] = match.group(2)
    return entries


def module_file(module):
    """Where Debian's interpreter finds a Python module."""
    return subprocess.run(["/usr/bin/python3", "-c", f"import {module}; print({module}.__file__)"],
                          capture_output=True, text=True, check=True).stdout.strip()


def header(folder, name):
    """A header in folder or in its multiarch subfolder, as the compiler finds it."""
    found = [p for p in [pathlib.Path(folder) / name, *pathlib.Path(folder).glob(f"*-linux-gnu/{name}")] if p.exists()]
    return str(found[0]) if found else f"{folder}/{name}"


def files_needed():
    """(what, job, file) for each file a job's configure or tests look for."""
    c = cache()
    return [
        ("the C++ compiler", "run", c["CMAKE_CXX_COMPILER"]),
        ("the C library's headers and threads", "run", "/usr/include/pthread.h"),
        ("make", "run", c["CMAKE_MAKE_PROGRAM"]),
        ("cmake", "run", c["CMAKE_COMMAND"]),
        ("pkg-config", "run", c["PKG_CONFIG_EXECUTABLE"]),
        ("SLEEF's library", "run", c["pkgcfg_lib_SLEEF_sleef"]),
        ("SLEEF's header", "run", header(c["SLEEF_INCLUDEDIR"], "sleef.h")),
        ("GoogleTest", "test", c["GTest_DIR"] + "/GTestConfig.cmake"),
        ("GoogleTest's header", "test", "/usr/include/gtest/gtest.h"),
        ("Google Benchmark", "test", c["benchmark_DIR"] + "/benchmarkConfig.cmake"),
        ("the JSON library", "test", c["nlohmann_json_DIR"] + "/nlohmann_jsonConfig.cmake"),
        ("OpenMP", "test", c["OpenMP_gomp_LIBRARY"]),
        ("the OpenCL loader", "test", c["OpenCL_LIBRARY"]),
        ("the OpenCL headers", "test", c["OpenCL_INCLUDE_DIR"] + "/CL/cl.h"),
        ("Python 3", "test", "/usr/bin/python3"),
        ("matplotlib", "test", module_file("matplotlib")),
        ("SciPy", "test", module_file("scipy")),
        ("Google Benchmark's compare tool", "test", "/usr/share/benchmark/compare.py"),
    ] + [("an OpenCL platform", "test", str(icd)) for icd in sorted(pathlib.Path("/etc/OpenCL/vendors").glob("*.icd"))]


def owners(path):
    """The Debian packages that hold a file, by dpkg's database."""
    for candidate in dict.fromkeys([os.path.realpath(path), path]):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            names = set()
            for line in result.stdout.splitlines():
                if line.startswith("diversion by"):
                    continue
                for name in line.rsplit(": ", 1)[0].split(", "):
                    names.add(name.split(":")[0])
            return names
    return set()


def installed_relations():
    """Each installed package's dependencies and what each virtual package
    name is provided by.  Of alternatives ("a | b") only the first counts,
    as apt installs the first where none is there."""
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n"],
                         capture_output=True, text=True, check=True).stdout
    depends, provided_by = {}, {}
    names = lambda field: [re.split(r"[\s(:]", part.split("|")[0].strip())[0] for part in field.split(",")
                           if part.strip()]
    for line in out.splitlines():
        package, depends_field, provides = (line.split("\t") + ["", ""])[:3]
        depends[package] = names(depends_field)
        for virtual in names(provides):
            provided_by.setdefault(virtual, []).append(package)
    return depends, provided_by


def closure(packages):
    depends, provided_by = installed_relations()
    seen, todo = set(), list(packages)
    while todo:
        package = todo.pop()
        if package in seen:
            continue
        seen.add(package)
        todo += depends.get(package, []) + provided_by.get(package, [])
    return seen


def listed(job):
    return subprocess.run([str(ROOT / "tools" / "setup.sh"), "--list", job], capture_output=True, text=True,
                          check=True).stdout.split()


@unittest.skipUnless(shutil.which("dpkg-query"), "needs Debian's package database")
class Door(unittest.TestCase):
    def test_the_cmake_files_look_for_nothing_unlisted_here(self):
        text = "\n".join(p.read_text() for p in [ROOT / "CMakeLists.txt", *ROOT.glob("cmake/*.cmake"),
                                                  *ROOT.glob("*/CMakeLists.txt")])
        looked_for = set(re.findall(r"find_package\((\w+)", text))
        looked_for |= set(re.findall(r"pkg_check_modules\(\w+(?:\s+[A-Z_]+)*\s+([\w-]+)\)", text))
        looked_for |= set(re.findall(r'import (\w+)"', text))
        looked_for |= set(re.findall(r"EXISTS (/[\w/.-]+)", text))
        self.assertEqual(looked_for - set(LOOKED_FOR), set(), "looked for, with no job here")
        self.assertEqual(set(LOOKED_FOR) - looked_for, set(), "listed here, looked for nowhere")

    def test_each_jobs_list_installs_what_its_configure_and_tests_look_for(self):
        jobs = {"run": closure(listed("run")), "test": closure(listed("test"))}
        needed = files_needed()
        self.assertTrue(any(what == "an OpenCL platform" for what, _, _ in needed), "no OpenCL platform here")
        for what, job, path in needed:
            with self.subTest(what, job=job):
                holders = owners(path)
                self.assertTrue(holders, f"{path} is in no Debian package")
                self.assertTrue(holders & jobs[job], f"{what} ({path}, in {sorted(holders)}) is not installed "
                                                     f"by the {job} job's list")
        # What the run needs, the tests need too; the run takes nothing of the tests'.
        for what, job, path in needed:
            if job == "test" and what not in ("Python 3",):
                with self.subTest(what, job="run"):
                    self.assertFalse(owners(path) & set(listed("run")), f"the run's list installs {what}")

    def test_without_an_opencl_platform_the_opencl_tests_fail(self):
        self.assertTrue(OPENCL_TEST.exists(), OPENCL_TEST)
        with tempfile.TemporaryDirectory() as no_platforms:
            result = subprocess.run([str(OPENCL_TEST), "--gtest_filter=*OneStep*"], capture_output=True, text=True,
                                    timeout=120, env={**os.environ, "OCL_ICD_VENDORS": no_platforms})
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("no OpenCL platform here", result.stdout)
        self.assertNotIn("[  SKIPPED ]", result.stdout)
        # The bench's own tests are told to fail likewise.
        shown = subprocess.run(["ctest", "--test-dir", str(BUILD), "-R", r"^bench\.cli$", "--show-only=json-v1"],
                               capture_output=True, text=True, check=True).stdout
        self.assertIn("VORTRACE_TESTS_REQUIRED=1", shown)


if __name__ == "__main__":
    unittest.main()
