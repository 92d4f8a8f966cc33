#!/usr/bin/env python3
"""Tests of tools/frames2png.py on small frames of its own making."""
import os
import pathlib
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "frames2png.py")


def bmp(width, height, rows, colours, entries=256):
    """An 8-bit BMP of top-down rows, with a colour table of entries
    entries, the first of them the RGB triples colours."""
    stride = (width + 3) // 4 * 4
    table = (b"".join(bytes((b, g, r, 0)) for r, g, b in colours) + bytes(4 * (256 - len(colours))))[:4 * entries]
    table += bytes(4 * entries - len(table))
    pixels = b"".join(rows[height - 1 - i] + bytes(stride - width) for i in range(height))
    offset = 54 + len(table)
    return (b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
            + struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, 0, 0, 0, 0, 0) + table + pixels)


def chunks(png):
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    at, found = 8, []
    while at < len(png):
        length, = struct.unpack_from(">I", png, at)
        kind, body = png[at + 4:at + 8], png[at + 8:at + 8 + length]
        crc, = struct.unpack_from(">I", png, at + 8 + length)
        assert crc == zlib.crc32(kind + body), kind
        found.append((kind, body))
        at += 12 + length
    return found


HELP = """\
usage: frames2png.py [-h] [--fps FPS] output frames [frames ...]

Turns vortrace frames into a PNG, animated for several.

positional arguments:
  output      the PNG file to write, named first: a .bmp name or one of the
              frames is refused
  frames      the BMP frames, in the order to show them

options:
  -h, --help  show this help message and exit
  --fps FPS   frames a second of the animation (default 10)

Exit status: 0 the PNG was written; 1 a frame that cannot be read or
converted, or a PNG that cannot be written; 2 a bad argument, or an output
that is a frame.
"""


class FramesToPng(unittest.TestCase):
    def test_help_whole(self):
        result = subprocess.run([sys.executable, str(TOOL), "--help"], capture_output=True, text=True,
                                timeout=120, env={"COLUMNS": "80", "PATH": "/usr/bin:/bin"})
        self.assertEqual((result.returncode, result.stdout), (0, HELP))

    def convert(self, frames, *extra):
        with tempfile.TemporaryDirectory() as folder:
            paths = []
            for k, data in enumerate(frames):
                paths.append(os.path.join(folder, f"f{k:03d}.bmp"))
                with open(paths[-1], "wb") as f:
                    f.write(data)
            out = os.path.join(folder, "out.png")
            run = subprocess.run([sys.executable, TOOL, *extra, out, *paths], capture_output=True, text=True)
            png = pathlib.Path(out).read_bytes() if run.returncode == 0 else b""
            return run, png

    def test_rows_and_colours_survive_and_frames_play_in_order(self):
        colours = [(255, 0, 0), (0, 0, 255)]
        frames = [bmp(5, 3, [bytes([k % 2] * 5), bytes([1] * 5), bytes(5)], colours) for k in range(3)]
        run, png = self.convert(frames, "--fps", "4")
        self.assertEqual(run.returncode, 0, run.stderr)
        found = chunks(png)
        kinds = [kind for kind, _ in found]
        self.assertEqual(kinds, [b"IHDR", b"PLTE", b"acTL", b"fcTL", b"IDAT", b"fcTL", b"fdAT", b"fcTL", b"fdAT", b"IEND"])
        self.assertEqual(struct.unpack(">IIBBBBB", found[0][1]), (5, 3, 8, 3, 0, 0, 0))
        self.assertEqual(found[1][1][:6], bytes((255, 0, 0, 0, 0, 255)))
        self.assertEqual(struct.unpack(">II", found[2][1]), (3, 0))
        # Sequence numbers run 0, 1, 2 ... over fcTL and fdAT alike; 1/4 s a frame.
        sequence = [struct.unpack_from(">I", body)[0] for kind, body in found if kind in (b"fcTL", b"fdAT")]
        self.assertEqual(sequence, list(range(5)))
        self.assertEqual(struct.unpack_from(">HH", found[3][1], 20), (1, 4))
        self.assertEqual(zlib.decompress(found[4][1]), b"\0\0\0\0\0\0" + b"\0\1\1\1\1\1" + b"\0\0\0\0\0\0")
        self.assertEqual(zlib.decompress(found[6][1][4:]), b"\0\1\1\1\1\1" * 2 + b"\0\0\0\0\0\0")
        self.assertEqual(zlib.decompress(found[8][1][4:]), zlib.decompress(found[4][1]))

    def test_frames_a_second_default_to_ten_from_one_to_a_thousand(self):
        frames = [bmp(2, 1, [bytes(2)], [(1, 2, 3)])] * 2
        for extra, delay in (([], (1, 10)), (["--fps", "1"], (1, 1)), (["--fps", "1000"], (1, 1000))):
            with self.subTest(extra=extra):
                run, png = self.convert(frames, *extra)
                self.assertEqual(run.returncode, 0, run.stderr)
                fctl = [body for kind, body in chunks(png) if kind == b"fcTL"]
                self.assertEqual({struct.unpack_from(">HH", body, 20) for body in fctl}, {delay})
        for fps in ("0", "1001", "-1", "ten"):
            with self.subTest(fps=fps):
                run, png = self.convert(frames, "--fps", fps)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertIn("--fps", run.stderr)
                self.assertEqual(png, b"")

    def test_one_frame_gives_a_still_picture(self):
        run, png = self.convert([bmp(4, 2, [bytes(4), bytes(4)], [(1, 2, 3)])])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual([kind for kind, _ in chunks(png)], [b"IHDR", b"PLTE", b"IDAT", b"IEND"])

    def test_bad_frames_are_named(self):
        good = bmp(4, 2, [bytes(4), bytes(4)], [(1, 2, 3)])
        for frames, said in (([b"not a picture"], "is not a BMP file"),
                             ([good[:-3]], "is cut short"),
                             ([good, bmp(8, 2, [bytes(8), bytes(8)], [(1, 2, 3)])], "differ in size"),
                             ([good, bmp(4, 2, [bytes(4), bytes(4)], [(1, 2, 4)])], "differ in size or colours"),
                             ([bmp(4, 2, [bytes(4), bytes(4)], [], entries=0)], "has 0 colours in its table"),
                             ([bmp(4, 2, [bytes(4), bytes(4)], [], entries=300)], "has 300 colours in its table"),
                             ([bmp(512, 513, [bytes(512)] * 513, [(1, 2, 3)])], "is larger than a frame can be"),
                             ([good[:30] + struct.pack("<I", 1) + good[34:]], "compression 1"),  # RLE8
                             ([good[:26] + struct.pack("<H", 2) + good[28:]], "2 planes"),
                             ([good[:14] + struct.pack("<I", 124) + good[18:]], "header of 124 bytes")):
            run, _ = self.convert(frames)
            self.assertEqual(run.returncode, 1)
            self.assertIn(said, run.stderr)
            self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)

    def test_a_frame_of_the_programs_size_converts(self):
        # 512 x 512 with 256 colours: 263222 bytes, as every frame of a run.
        frame = bmp(512, 512, [bytes(512)] * 512, [(1, 2, 3)])
        self.assertEqual(len(frame), 263222)
        run, png = self.convert([frame])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(struct.unpack(">II", chunks(png)[0][1][:8]), (512, 512))

    def test_a_stream_without_end_is_read_no_further_than_a_frame(self):
        with tempfile.TemporaryDirectory() as folder:
            run = subprocess.run([sys.executable, TOOL, os.path.join(folder, "out.png"), "/dev/zero"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 1)
            self.assertIn("/dev/zero is larger than a frame can be", run.stderr)
            self.assertEqual(os.listdir(folder), [])

    def test_a_frame_named_where_the_png_goes_is_refused_and_kept(self):
        good = bmp(4, 2, [bytes(4), bytes(4)], [(1, 2, 3)])
        with tempfile.TemporaryDirectory() as folder:
            frames = [os.path.join(folder, f"f{k:03d}.bmp") for k in range(3)]
            for frame in frames:
                pathlib.Path(frame).write_bytes(good)
            os.symlink(frames[1], os.path.join(folder, "link"))
            # The output forgotten, as in frames2png.py f0*.bmp; a link to a frame; a BMP name.
            for out in (frames[0], os.path.join(folder, "link"), os.path.join(folder, "new.BMP")):
                with self.subTest(out):
                    run = subprocess.run([sys.executable, TOOL, out, *frames[1:]], capture_output=True, text=True)
                    self.assertEqual((run.returncode, run.stdout), (2, ""))
                    self.assertEqual(run.stderr, f"frames2png: the output {out} is a frame, which it would replace: "
                                                 "name the PNG first (frames2png.py out.png frame.bmp ...)\n")
            self.assertEqual([pathlib.Path(f).read_bytes() for f in frames], [good] * 3)
            self.assertFalse(os.path.exists(os.path.join(folder, "new.BMP")))

    def test_says_the_file_it_wrote_and_writes_it_whole_or_not_at_all(self):
        good = bmp(4, 2, [bytes(4), bytes(4)], [(1, 2, 3)])
        with tempfile.TemporaryDirectory() as folder:
            frame = os.path.join(folder, "f.bmp")
            with open(frame, "wb") as f:
                f.write(good)
            out = os.path.join(folder, "anim")
            run = subprocess.run([sys.executable, TOOL, out, frame, frame], capture_output=True, text=True)
            self.assertEqual((run.returncode, run.stdout), (0, f"frames2png: wrote {out} (2 frames)\n"))
            self.assertEqual(pathlib.Path(out).read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
            missing = os.path.join(folder, "gone\x1b[2J.bmp")  # a name from the user reaches the terminal escaped
            run = subprocess.run([sys.executable, TOOL, out, missing], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1)
            self.assertIn("gone\\x1b[2J.bmp", run.stderr)
            self.assertNotIn("\x1b", run.stderr)
            for target in (folder, os.path.join(folder, "none", "x.png")):
                run = subprocess.run([sys.executable, TOOL, target, frame], capture_output=True, text=True)
                self.assertEqual(run.returncode, 1)
                self.assertIn(f"cannot write {target}", run.stderr)
            self.assertEqual(sorted(os.listdir(folder)), ["anim", "f.bmp"])
            # What a link leads to is replaced and the link kept; a device of
            # the test's own (never the machine's) is written, not replaced.
            os.symlink("anim", os.path.join(folder, "link.png"))
            run = subprocess.run([sys.executable, TOOL, os.path.join(folder, "link.png"), frame], capture_output=True,
                                 text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertTrue(os.path.islink(os.path.join(folder, "link.png")))
            node = os.path.join(folder, "null")
            try:
                os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            except PermissionError:
                self.skipTest("making a device node needs root")
            run = subprocess.run([sys.executable, TOOL, node, frame], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertTrue(stat.S_ISCHR(os.lstat(node).st_mode))
            self.assertEqual(sorted(os.listdir(folder)), ["anim", "f.bmp", "link.png", "null"])


if __name__ == "__main__":
    unittest.main()
