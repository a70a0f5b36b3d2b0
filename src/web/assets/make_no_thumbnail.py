#!/usr/bin/env python3
"""Draws no-thumbnail.png, the picture served when a thumbnail cannot be made.

A 205 x 205 light grey square with a white outline icon of a framed landscape
(mountains and a sun) above the caption "NO THUMBNAIL". The picture is
8-bit indexed colour with a palette of 17 greys running from the background
to white; edges are anti-aliased by 4 x 4 supersampling and rounded to the
nearest palette entry. The file carries gAMA and sRGB chunks.

Standard library only. Usage:
    make_no_thumbnail.py [OUT]      (default: no-thumbnail.png beside this file)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 205
SUPER = 4  # samples per pixel along each axis
BACKGROUND = 200  # grey level of the square
SHADES = 17  # palette entries, background .. white
STROKE = 5.0  # outline width in pixels

# The icon: a rounded frame, a sun and two mountains, in pixel coordinates.
FRAME = (57.0, 34.0, 148.0, 114.0)  # left, top, right, bottom (stroke centre)
FRAME_RADIUS = 9.0
SUN = (120.0, 58.0, 9.0)  # centre x, centre y, radius
MOUNTAINS = [(57.0, 108.0), (84.0, 70.0), (103.0, 94.0), (116.0, 80.0),
             (148.0, 112.0)]

CAPTION = "NO THUMBNAIL"
CAPTION_TOP = 138
CAPTION_SCALE = 2  # font pixels are drawn as 2 x 2 squares

# A 5 x 7 bitmap font for the caption's letters; "#" marks ink.
FONT = {
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "B": ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "I": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "#####"],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "M": ["#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"],
    "N": ["#   #", "##  #", "# # #", "#  ##", "#   #", "#   #", "#   #"],
    "O": [" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    "T": ["#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "],
    "U": ["#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "],
    " ": ["     "] * 7,
}
GLYPH_ADVANCE = 6  # font columns per letter, spacing included


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_rect_distance(px, py):
    """Distance from the outline of the rounded frame."""
    left, top, right, bottom = FRAME
    cx, cy = (left + right) / 2, (top + bottom) / 2
    hx = (right - left) / 2 - FRAME_RADIUS
    hy = (bottom - top) / 2 - FRAME_RADIUS
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return abs(outside + inside - FRAME_RADIUS)


def caption_cells():
    """The set of ink cells of the caption, in font pixels."""
    cells = set()
    for i, letter in enumerate(CAPTION):
        for row, line in enumerate(FONT[letter]):
            for col, mark in enumerate(line):
                if mark == "#":
                    cells.add((i * GLYPH_ADVANCE + col, row))
    return cells


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "no-thumbnail.png")
    cells = caption_cells()
    caption_width = (len(CAPTION) * GLYPH_ADVANCE - 1) * CAPTION_SCALE
    caption_left = (SIZE - caption_width) // 2
    half = STROKE / 2
    segments = list(zip(MOUNTAINS, MOUNTAINS[1:]))

    def ink(x, y):
        if abs(math.hypot(x - SUN[0], y - SUN[1]) - SUN[2]) <= half:
            return True
        if rounded_rect_distance(x, y) <= half:
            return True
        if FRAME[0] <= x <= FRAME[2] and FRAME[1] <= y <= FRAME[3]:
            for (ax, ay), (bx, by) in segments:
                if segment_distance(x, y, ax, ay, bx, by) <= half:
                    return True
        fx = math.floor((x - caption_left) / CAPTION_SCALE)
        fy = math.floor((y - CAPTION_TOP) / CAPTION_SCALE)
        return (fx, fy) in cells

    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type None
        for px in range(SIZE):
            hits = 0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    if ink(px + (sx + 0.5) / SUPER, py + (sy + 0.5) / SUPER):
                        hits += 1
            row.append(round(hits * (SHADES - 1) / (SUPER * SUPER)))
        rows.append(bytes(row))

    palette = bytearray()
    for i in range(SHADES):
        level = round(BACKGROUND + (255 - BACKGROUND) * i / (SHADES - 1))
        palette += bytes([level, level, level])

    def chunk(kind, data):
        body = kind + data
        return (struct.pack(">I", len(data)) + body +
                struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
    png += chunk(b"gAMA", struct.pack(">I", 45455))
    png += chunk(b"sRGB", bytes([0]))
    png += chunk(b"PLTE", bytes(palette))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
