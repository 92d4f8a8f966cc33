"""The frames survive a crash of the machine: each frame's data is on the
disk before the frame takes its name, and the folder, which holds the
names, is synced before the program ends with status 0.  Seen through the
system calls the program makes (strace), since no test can crash the
machine.

    durable_frames_test.py PROGRAM PALETTE"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = PALETTE = None


def calls(log):
    """The traced calls in the order they began, each as (pid, name, the
    whole call, the index at which it ended), a call split by another
    thread's (unfinished ... resumed) put together."""
    begun, whole = {}, []
    for index, line in enumerate(log.splitlines()):
        pid, _, text = line.partition(" ")
        text = text.strip()
        resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)", text)
        if resumed:
            start, name, head = begun.pop(pid)
            whole.append((start, pid, name, head + resumed.group(2), index))
        elif text.endswith("<unfinished ...>"):
            begun[pid] = (index, text.split("(")[0], text[:-len("<unfinished ...>")])
        elif "(" in text:
            whole.append((index, pid, text.split("(")[0], text, index))
    return [c[1:] for c in sorted(whole)]


class DurableFrames(unittest.TestCase):
    def test_each_frame_is_on_the_disk_before_its_name_and_the_folder_before_the_end(self):
        if shutil.which("strace") is None:
            self.fail("strace is not installed (tools/setup.sh test installs it)")
        folder = pathlib.Path(tempfile.mkdtemp())
        subprocess.run([PALETTE, str(folder / "Seismic.pal")], check=True, capture_output=True)
        for k in range(41):
            (folder / f"f{k:03d}.bmp").write_bytes(b"old")  # old frames, exchanged for the new ones
        log = folder / "calls.txt"
        result = subprocess.run(["strace", "-f", "-y", "-qq", "-e", "trace=fdatasync,fsync,renameat2,rename",
                                 "-o", str(log), PROGRAM], cwd=folder, capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        traced = calls(log.read_text())
        synced = {}  # temporary file -> the index at which its fdatasync ended
        named = []
        for pid, name, call, ended in traced:
            if name == "fdatasync" and call.endswith("= 0"):
                synced[re.search(r"<([^>]*)>", call).group(1)] = ended
            elif name in ("renameat2", "rename"):
                temporary, frame = re.findall(r'"([^"]*)"', call)[:2]
                whole = str(folder / temporary)
                self.assertIn(whole, synced, f"{frame} took its name before its data was synced")
                named.append((frame, ended))
        self.assertEqual(sorted(f for f, _ in named), [f"f{k:03d}.bmp" for k in range(41)])
        last_name = max(ended for _, ended in named)
        folder_syncs = [ended for pid, name, call, ended in traced
                        if name == "fsync" and call.startswith(f"fsync(") and f"<{folder}>" in call and
                        call.endswith("= 0")]
        self.assertTrue(folder_syncs and max(folder_syncs) > last_name, "the folder is not synced after the last name")
        for k in range(41):
            self.assertEqual((folder / f"f{k:03d}.bmp").read_bytes()[:2], b"BM")
        shutil.rmtree(folder)


if __name__ == "__main__":
    PROGRAM, PALETTE = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main()
