#!/usr/bin/env python3
"""Draws the page's logo, src/assets/img/ZelvoConverter.png: a dark rounded
tile with a film strip border and an amber play triangle. Standard library
only (zlib + struct), supersampled for smooth edges."""
import struct
import sys
import zlib

SIZE = 128
SS = 4  # supersampling factor per axis

DARK = (33, 37, 41)
AMBER = (255, 193, 7)
HOLE = (248, 249, 250)


def inside_rounded(x, y, r):
    lo, hi = r, SIZE - r
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_triangle(x, y):
    # Play triangle pointing right, centred in the tile.
    ax, ay = 48.0, 38.0
    bx, by = 48.0, 90.0
    cx, cy = 92.0, 64.0

    def side(px, py, qx, qy):
        return (x - qx) * (py - qy) - (px - qx) * (y - qy)

    d1 = side(ax, ay, bx, by)
    d2 = side(bx, by, cx, cy)
    d3 = side(cx, cy, ax, ay)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def inside_hole(x, y):
    # Film-strip perforations along the top and bottom edges.
    for band in (6.0, SIZE - 16.0):
        if band <= y <= band + 10:
            for i in range(7):
                left = 9.0 + i * 16.0
                if left <= x <= left + 10:
                    return True
    return False


def colour_at(x, y):
    if not inside_rounded(x, y, 18):
        return None
    if inside_hole(x, y):
        return HOLE
    if inside_triangle(x, y):
        return AMBER
    return DARK


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    c = colour_at(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = SS * SS
            covered = acc[3] // 255
            if covered:
                row += bytes([acc[0] // covered, acc[1] // covered, acc[2] // covered, acc[3] // n])
            else:
                row += bytes([0, 0, 0, 0])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main(out):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "src/assets/img/ZelvoConverter.png")
