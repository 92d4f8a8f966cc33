#!/usr/bin/env python3
"""Tests of tools/setup.sh against stand-ins for dpkg-query, apt-get, sudo
and id on a PATH of their own, so that nothing is ever installed; and of
the configure the README's commands make, with a library hidden."""
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "tools" / "setup.sh"
ROOT = SCRIPT.parent.parent


def listed(*jobs):
    return subprocess.run([str(SCRIPT), "--list", *jobs], capture_output=True, text=True,
                          check=True).stdout.split()


PACKAGES = listed("run")


class Setup(unittest.TestCase):
    def machine(self, installed, root=True, sudo=True, dpkg=True, apt_status=0, states=None):
        """A PATH holding the tools the script uses; installed is the set of
        packages the stand-in dpkg-query reports as installed, states maps
        other packages to the state it reports for them (such as "rc",
        removed but not purged).  Returns the run's result and the commands
        that apt-get was given."""
        bin_dir = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, bin_dir)
        for tool in ("sed", "tr", "env", "cat"):
            os.symlink(shutil.which(tool), bin_dir / tool)
        log = bin_dir / "apt.log"

        def stand_in(name, body):
            path = bin_dir / name
            path.write_text("#!/bin/bash\n" + body + "\n")
            path.chmod(0o755)

        if dpkg:
            # Prints "name=ii " for each installed package it is asked of.
            known = {**{p: "ii" for p in installed}, **(states or {})}
            table = " ".join(f"{p}={state}" for p, state in sorted(known.items()))
            stand_in("dpkg-query", f'for p in "${{@:3}}"; do for k in {table}; do [[ $k == "$p="* ]] && '
                                   'echo "$k "; done; done; exit 0')
        stand_in("apt-get", f'echo "$@" >> {log}; exit {apt_status}')
        stand_in("id", f"echo {0 if root else 1000}")
        if sudo:
            stand_in("sudo", f'echo sudo >> {log}; exec "$@"')
        result = subprocess.run(["/bin/bash", str(SCRIPT), *self.arguments], capture_output=True,
                                text=True, env={"PATH": str(bin_dir)})
        return result, log.read_text().splitlines() if log.exists() else []

    arguments = []

    def test_nothing_missing_says_so_and_installs_nothing(self):
        result, apt = self.machine(set(PACKAGES))
        self.assertEqual((result.returncode, result.stdout),
                         (0, f"setup: all {len(PACKAGES)} packages for run present\n"))
        self.assertEqual(apt, [])

    def test_each_job_has_its_own_list(self):
        run, test, opencl = listed("run"), listed("test"), listed("opencl")
        self.assertIn("libsleef-dev", run)
        for package in ("libgtest-dev", "libbenchmark-dev", "nlohmann-json3-dev", "python3-matplotlib",
                        "pocl-opencl-icd"):
            self.assertNotIn(package, run)
            self.assertIn(package, test)
        self.assertLessEqual(set(run) | set(opencl), set(test))  # the tests build and run both
        self.assertEqual(listed(), run)
        self.assertEqual(listed("run", "opencl"), run + opencl)
        self.assertEqual(len(set(listed("test", "run"))), len(test))  # each package once

    def test_dry_run_names_what_is_missing_and_changes_nothing(self):
        # As a user without sudo, too: a dry run needs no powers.
        for machine in (dict(), dict(root=False, sudo=False)):
            with self.subTest(**machine):
                self.arguments = ["--dry-run", "test"]
                result, apt = self.machine(set(listed("test")) - {"libsleef-dev", "cmake"}, **machine)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "setup: would install for test: cmake libsleef-dev\n")
                self.assertEqual(apt, [])

    def test_installs_only_the_missing_packages_once_without_recommends(self):
        for root, expected in ((True, []), (False, ["sudo", "sudo"])):
            with self.subTest(root=root):
                result, apt = self.machine(set(PACKAGES) - {"libsleef-dev"}, root=root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([line for line in apt if line == "sudo"], expected)
                self.assertEqual([line for line in apt if line != "sudo"],
                                 ["update -q", "install -y -q --no-upgrade --no-install-recommends libsleef-dev"])
                self.assertEqual("through sudo" in result.stdout, not root)

    def test_what_dpkg_knows_but_is_not_installed_counts_as_missing(self):
        # Removed but not purged ("rc"), and missing beside an installed
        # package whose name holds its name (make in cmake).
        self.arguments = ["--dry-run"]
        result, _ = self.machine(set(PACKAGES) - {"libsleef-dev", "make"}, states={"libsleef-dev": "rc"})
        self.assertEqual(result.stdout, "setup: would install for run: make libsleef-dev\n")

    def test_failures_name_the_missing_packages(self):
        cases = [("install fails", dict(apt_status=100), "could not install libsleef-dev"),
                 ("no sudo", dict(root=False, sudo=False), "missing for run: libsleef-dev; not root"),
                 ("no dpkg", dict(dpkg=False), "needs the equivalents of these Debian packages: g++")]
        for name, machine, said in cases:
            with self.subTest(name):
                result, _ = self.machine(set(PACKAGES) - {"libsleef-dev"}, **machine)
                self.assertEqual(result.returncode, 1)
                self.assertIn(said, result.stderr)

    def test_unknown_argument_is_refused(self):
        self.arguments = ["tests"]
        result, apt = self.machine(set())
        self.assertEqual(result.returncode, 2)
        self.assertIn("unknown argument 'tests'", result.stderr)
        self.arguments = ["--yes"]
        result, apt = self.machine(set())
        self.assertEqual(result.returncode, 2)
        self.assertIn("unknown argument '--yes'", result.stderr)
        self.assertEqual(apt, [])


class Configure(unittest.TestCase):
    """The configure of the README's commands, in scratch folders: the run's
    needs no test library; the test command's names each one it lacks."""

    def configure(self, *options):
        build = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, build)
        return subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *options],
                              capture_output=True, text=True)

    hidden = {"GTest": "libgtest-dev", "benchmark": "libbenchmark-dev",
              "nlohmann_json": "nlohmann-json3-dev", "OpenCL": "ocl-icd-opencl-dev"}

    def test_the_run_configures_without_any_test_library(self):
        result = self.configure(*[f"-DCMAKE_DISABLE_FIND_PACKAGE_{p}=ON" for p in self.hidden])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the tests not built: GoogleTest (libgtest-dev) not found", result.stdout)

    def test_the_test_command_fails_naming_a_missing_library(self):
        for package, debian in self.hidden.items():
            with self.subTest(package):
                result = self.configure("-DVORTRACE_TESTS=ON", f"-DCMAKE_DISABLE_FIND_PACKAGE_{package}=ON")
                self.assertNotEqual(result.returncode, 0)
                said = " ".join(result.stderr.split())  # cmake folds its messages
                self.assertIn(f"this machine lacks what the tests and benchmarks need: ", said)
                self.assertIn(f"({debian}", said)


    def test_every_compile_keeps_the_arithmetic_exact(self):
        # The results are pinned to the bit: every C++ source of every
        # flavour compiles without contraction into fused multiply-adds and
        # without any fast-math licence, whatever CMake adds by default.
        build = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, build)
        result = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DVORTRACE_TESTS=ON",
                                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        commands = json.loads((build / "compile_commands.json").read_text())
        sources = {pathlib.Path(c["file"]).name for c in commands}
        for name in ("kernels_warp.cpp", "integrators.cpp", "plot.cpp", "pool.cpp", "vortrace_bench.cpp"):
            self.assertIn(name, sources)
        for c in commands:
            flags = c["command"].split()
            with self.subTest(c["file"]):
                contraction = [f for f in flags if f.startswith("-ffp-contract=")]
                self.assertEqual(contraction[-1:], ["-ffp-contract=off"], c["command"])
                self.assertFalse({"-ffast-math", "-Ofast", "-funsafe-math-optimizations", "-ffinite-math-only",
                                  "-fassociative-math", "-freciprocal-math"} & set(flags), c["command"])


if __name__ == "__main__":
    unittest.main()
