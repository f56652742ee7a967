#!/usr/bin/env python3
"""Draws the Pelkaris emblem (logo.png): a ring shading from teal to violet
around an amber "P", on a transparent background. Run it again after
changing the drawing; the PNG is what the build embeds."""
import math
import struct
import sys
import zlib

SIZE = 96


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    outer, inner = SIZE * 0.47, SIZE * 0.36
    # Letter P: a stem and a bowl, inside the ring.
    sx0, sx1 = cx - SIZE * 0.16, cx - SIZE * 0.05
    sy0, sy1 = cy - SIZE * 0.22, cy + SIZE * 0.24
    in_stem = sx0 <= x <= sx1 and sy0 <= y <= sy1
    bcx, bcy = cx + SIZE * 0.00, cy - SIZE * 0.08
    br = math.hypot(x - bcx, y - bcy)
    in_bowl = x >= sx0 and SIZE * 0.05 <= br <= SIZE * 0.155 and not (x < bcx and abs(y - bcy) < SIZE * 0.05)
    in_bowl = in_bowl or (sx0 <= x <= bcx and (abs(y - (bcy - SIZE * 0.1)) <= SIZE * 0.05 or abs(y - (bcy + SIZE * 0.1)) <= SIZE * 0.05))
    if in_stem or in_bowl:
        return mix((255, 176, 59), (244, 114, 52), (y - sy0) / (sy1 - sy0)) + (255,)
    if inner <= r <= outer:
        t = (math.atan2(dy, dx) + math.pi) / (2 * math.pi)
        rgb = mix((20, 184, 166), (139, 92, 246), t)
        edge = min(r - inner, outer - r)
        return rgb + (255 if edge >= 1 else int(255 * max(edge, 0)),)
    return (0, 0, 0, 0)


def main(path):
    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)
        for x in range(SIZE):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "logo.png")
