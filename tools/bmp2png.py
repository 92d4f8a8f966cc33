#!/usr/bin/env python3
"""Converts an 8-bit paletted BMP frame of vortrace to PNG: bmp2png.py in.bmp out.png"""
import struct
import sys
import zlib


def convert(source, target):
    data = open(source, "rb").read()
    if data[:2] != b"BM":
        sys.exit(f"bmp2png: {source} is not a BMP file")
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    bits, = struct.unpack_from("<H", data, 28)
    if bits != 8:
        sys.exit(f"bmp2png: {source} has {bits} bits per pixel, not 8")
    table = data[54:offset]
    palette = b"".join(table[4 * k + 2:4 * k + 3] + table[4 * k + 1:4 * k + 2] + table[4 * k:4 * k + 1]
                       for k in range(len(table) // 4))
    stride = (width + 3) // 4 * 4
    rows = b"".join(b"\0" + data[offset + (height - 1 - r) * stride:][:width] for r in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0))
           + chunk(b"PLTE", palette) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
    open(target, "wb").write(png)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: bmp2png.py in.bmp out.png")
    convert(sys.argv[1], sys.argv[2])
