#!/usr/bin/env python3
"""Turns vortrace frames into one PNG: a single frame into a picture, several
into an animated PNG that plays them in turn and loops.

    frames2png.py [--fps N] out.png frame.bmp [frame.bmp ...]
    frames2png.py --fps 10 run.png build/frames/f*.bmp

The PNG is named first; a name ending in .bmp, or one of the frames,
is refused (exit status 2), so that a forgotten name replaces no frame.
Only the standard library: the frames are 8-bit paletted BMP files of one
size and colour table, which the PNG keeps as they are (colour type 3)."""
import argparse
import pathlib
import struct
import sys
import zlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import pictures  # noqa: E402

# The largest frame there is: a 512 x 512 picture of 256 colours.
LARGEST_FRAME = 54 + 4 * 256 + 512 * 512


class FrameError(Exception):
    pass


def read_bmp(path):
    """The width, height, palette (RGB bytes) and top-down rows of an 8-bit BMP."""
    try:
        with open(path, "rb") as f:
            data = f.read(LARGEST_FRAME + 1)
    except OSError as e:
        raise FrameError(f"cannot read {path}: {e.strerror}")
    if len(data) > LARGEST_FRAME:
        raise FrameError(f"{path} is larger than a frame can be ({LARGEST_FRAME} bytes)")
    if len(data) < 54 or data[:2] != b"BM":
        raise FrameError(f"{path} is not a BMP file")
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    header, = struct.unpack_from("<I", data, 14)
    planes, bits, compression = struct.unpack_from("<HHI", data, 26)
    if bits != 8 or width <= 0 or height <= 0:
        raise FrameError(f"{path} is not an 8-bit bottom-up BMP ({bits} bits, {width} x {height})")
    if header != 40 or planes != 1 or compression != 0:
        raise FrameError(f"{path} is not a frame's BMP layout (an uncompressed 40-byte header, one plane): "
                         f"header of {header} bytes, {planes} planes, compression {compression}")
    stride = (width + 3) // 4 * 4
    if offset < 54 or len(data) < offset + stride * height:
        raise FrameError(f"{path} is cut short")
    table = data[54:offset]
    if not 1 <= len(table) // 4 <= 256:
        raise FrameError(f"{path} has {len(table) // 4} colours in its table; a frame has 1 to 256")
    palette = b"".join(bytes((table[4 * k + 2], table[4 * k + 1], table[4 * k]))
                       for k in range(len(table) // 4))
    rows = [data[offset + (height - 1 - r) * stride:][:width] for r in range(height)]
    return width, height, palette, rows


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(frames, fps):
    """PNG bytes of the frames (each as read_bmp gives it); animated when more than one."""
    width, height, palette, _ = frames[0]
    for w, h, p, _ in frames[1:]:
        if (w, h, p) != (width, height, palette):
            raise FrameError("the frames differ in size or colours")
    out = [b"\x89PNG\r\n\x1a\n", chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0)),
           chunk(b"PLTE", palette)]
    animated = len(frames) > 1
    if animated:
        out.append(chunk(b"acTL", struct.pack(">II", len(frames), 0)))  # frames, loop for ever
    sequence = 0
    for index, (_, _, _, rows) in enumerate(frames):
        data = zlib.compress(b"".join(b"\0" + row for row in rows), 9)
        if animated:
            # The whole picture each time, shown for 1/fps s, replacing the last.
            out.append(chunk(b"fcTL", struct.pack(">IIIIIHHBB", sequence, width, height, 0, 0, 1, fps, 0, 0)))
            sequence += 1
        if index == 0:
            out.append(chunk(b"IDAT", data))
        else:
            out.append(chunk(b"fdAT", struct.pack(">I", sequence) + data))
            sequence += 1
    out.append(chunk(b"IEND", b""))
    return b"".join(out)


def main(argv):
    parser = argparse.ArgumentParser(description="Turns vortrace frames into a PNG, animated for several.",
                                     epilog="Exit status: 0 the PNG was written; 1 a frame that cannot be read or "
                                            "converted, or a PNG that cannot be written; 2 a bad argument, or an "
                                            "output that is a frame.")
    parser.add_argument("--fps", type=int, default=10, help="frames a second of the animation (default 10)")
    parser.add_argument("output", help="the PNG file to write, named first: a .bmp name or one of the frames is "
                                       "refused")
    parser.add_argument("frames", nargs="+", help="the BMP frames, in the order to show them")
    args = parser.parse_args(argv)
    if not 1 <= args.fps <= 1000:
        parser.error("--fps takes a whole number from 1 to 1000")
    # The PNG is named first: a frame there (the name forgotten, as in
    # frames2png.py build/frames/f0*.bmp) would be replaced by the others.
    output = pathlib.Path(args.output)
    if output.suffix.lower() == ".bmp" or any(output.exists() and pathlib.Path(f).exists() and
                                              output.samefile(f) for f in args.frames):
        print(f"frames2png: the output {pictures.printable(args.output)} is a frame, which it would replace: name "
              "the PNG first (frames2png.py out.png frame.bmp ...)", file=sys.stderr)
        return 2
    try:
        data = png([read_bmp(path) for path in args.frames], args.fps)
    except FrameError as e:
        print(f"frames2png: {pictures.printable(e)}", file=sys.stderr)
        return 1
    # Written whole under its name, or not at all.
    try:
        pictures.write_whole("frames2png", args.output, data)
    except OSError as e:
        print(f"frames2png: cannot write {pictures.printable(args.output)}: {e.strerror}", file=sys.stderr)
        return 1
    print(f"frames2png: wrote {pictures.printable(args.output)} ({len(args.frames)} frame{'s' if len(args.frames) > 1 else ''})")
    return 0


if __name__ == "__main__":
    pictures.run_tool("frames2png", lambda: main(sys.argv[1:]))
