"""The frames are on the disk before the program ends with status 0: each
frame's data is synced after it took its name, and then the folder,
which holds the names.  Seen through the system calls the program makes
(strace), since no test can crash the machine.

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
    def test_each_frame_then_the_folder_is_synced_after_the_last_name(self):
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
        named, synced, folder_synced = {}, {}, []
        for pid, name, call, ended in calls(log.read_text()):
            if name in ("renameat2", "rename"):
                frame = re.findall(r'"([^"]*)"', call)[1]
                named[frame] = ended
            elif name == "fdatasync" and call.endswith("= 0"):
                synced[pathlib.Path(re.search(r"<([^>]*)>", call).group(1)).name] = ended
            elif name == "fsync" and f"<{folder}>" in call and call.endswith("= 0"):
                folder_synced.append(ended)
        frames = [f"f{k:03d}.bmp" for k in range(41)]
        self.assertEqual(sorted(named), frames)
        for frame in frames:
            self.assertIn(frame, synced, f"{frame} is not synced")
            self.assertGreater(synced[frame], named[frame], f"{frame} synced before it took its name")
        self.assertTrue(folder_synced and max(folder_synced) > max(synced[f] for f in frames),
                        "the folder is not synced after the frames")
        for frame in frames:
            self.assertEqual((folder / frame).read_bytes()[:2], b"BM")
        shutil.rmtree(folder)


if __name__ == "__main__":
    PROGRAM, PALETTE = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main()
