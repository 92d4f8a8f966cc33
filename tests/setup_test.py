#!/usr/bin/env python3
"""Tests of tools/setup.sh against stand-ins for dpkg-query, apt-get, sudo
and id on a PATH of their own, so that nothing is ever installed."""
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "tools" / "setup.sh"
PACKAGES = subprocess.run([str(SCRIPT), "--list"], capture_output=True, text=True,
                          check=True).stdout.split()


class Setup(unittest.TestCase):
    def machine(self, installed, root=True, sudo=True, dpkg=True, apt_status=0):
        """A PATH holding the tools the script uses; installed is the set of
        packages the stand-in dpkg-query reports.  Returns the run's result
        and the commands that apt-get was given."""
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
            listed = " ".join(sorted(installed))
            stand_in("dpkg-query", f'for p in "${{@:3}}"; do [[ " {listed} " == *" $p "* ]] && '
                                   'echo "$p=ii "; done; exit 0')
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
        self.assertEqual((result.returncode, result.stdout), (0, f"setup: all {len(PACKAGES)} packages present\n"))
        self.assertEqual(apt, [])

    def test_dry_run_names_what_is_missing_and_changes_nothing(self):
        self.arguments = ["--dry-run"]
        result, apt = self.machine(set(PACKAGES) - {"libsleef-dev", "cmake"})
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "setup: would install: cmake libsleef-dev\n")
        self.assertEqual(apt, [])

    def test_installs_only_the_missing_packages_once(self):
        for root, expected in ((True, []), (False, ["sudo", "sudo"])):
            with self.subTest(root=root):
                result, apt = self.machine(set(PACKAGES) - {"libsleef-dev"}, root=root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([line for line in apt if line == "sudo"], expected)
                self.assertEqual([line for line in apt if line != "sudo"],
                                 ["update -q", "install -y -q --no-upgrade libsleef-dev"])
                self.assertEqual("through sudo" in result.stdout, not root)

    def test_failures_name_the_missing_packages(self):
        cases = [("install fails", dict(apt_status=100), "could not install libsleef-dev"),
                 ("no sudo", dict(root=False, sudo=False), "missing: libsleef-dev; not root"),
                 ("no dpkg", dict(dpkg=False), "needs the equivalents of these Debian packages: g++")]
        for name, machine, said in cases:
            with self.subTest(name):
                result, _ = self.machine(set(PACKAGES) - {"libsleef-dev"}, **machine)
                self.assertEqual(result.returncode, 1)
                self.assertIn(said, result.stderr)

    def test_unknown_argument_is_refused(self):
        self.arguments = ["--yes"]
        result, apt = self.machine(set())
        self.assertEqual(result.returncode, 2)
        self.assertIn("unknown argument '--yes'", result.stderr)
        self.assertEqual(apt, [])


if __name__ == "__main__":
    unittest.main()
