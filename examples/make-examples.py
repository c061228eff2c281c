#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the sample images beside this script (or into the folder given as
the first argument): one of each PNM variant.

Small, non-square and not symmetric, so that a flipped or transposed
conversion shows at a glance.
"""
import os
import sys

HERE = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
W, H = 24, 16


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def gray(x, y, maxval):
    return (x * 11 + y * 5) * maxval // (23 * 11 + 15 * 5)


def bit(x, y):
    # An arrow pointing right in the upper half: 1 is black.
    return 1 if (y < H // 2 and x >= y and x < W - y) or x == 0 else 0


def main():
    pbm_rows = [[bit(x, y) for x in range(W)] for y in range(H)]
    write("arrow-plain.pbm", ("P1\n# bilevel sample\n%d %d\n" % (W, H) +
          "\n".join("".join(str(b) for b in row) for row in pbm_rows) + "\n").encode())
    raw = bytearray()
    for row in pbm_rows:
        for i in range(0, W, 8):
            byte = 0
            for k in range(8):
                byte = byte << 1 | (row[i + k] if i + k < W else 0)
            raw.append(byte)
    write("arrow-raw.pbm", b"P4\n%d %d\n" % (W, H) + bytes(raw))

    write("gradient-plain.pgm", ("P2\n# gray sample\n%d %d\n255\n" % (W, H) + "\n".join(
        " ".join(str(gray(x, y, 255)) for x in range(W)) for y in range(H)) + "\n").encode())
    write("gradient-raw.pgm", b"P5\n%d %d\n255\n" % (W, H) +
          bytes(gray(x, y, 255) for y in range(H) for x in range(W)))
    write("gradient-16bit.pgm", b"P5\n%d %d\n65535\n" % (W, H) + b"".join(
        gray(x, y, 65535).to_bytes(2, "big") for y in range(H) for x in range(W)))

    def rgb(x, y, m):
        return (x * m // (W - 1), y * m // (H - 1), (W - 1 - x) * m // (W - 1))

    write("colours-plain.ppm", ("P3\n# colour sample\n%d %d\n1000\n" % (W, H) + "\n".join(
        " ".join("%d %d %d" % rgb(x, y, 1000) for x in range(W)) for y in range(H)) + "\n").encode())
    write("colours-raw.ppm", b"P6\n%d %d\n255\n" % (W, H) +
          bytes(v for y in range(H) for x in range(W) for v in rgb(x, y, 255)))


if __name__ == "__main__":
    main()
