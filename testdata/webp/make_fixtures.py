#!/usr/bin/env python3
"""Writes graphic_orient6_generic_rgb.jpg: a flat-coloured 120x90 picture
(a red block at the top left, a blue band along the bottom) encoded at
quality 100 by mozjpeg's cjpeg, with the ICC profile (APP2) and the EXIF
(APP1, orientation 6) of portrait_orient6_generic_rgb.jpg put in after SOI.
Its lossless WebP is smaller than it, so a task may convert it in place.

    python3 make_fixtures.py [CJPEG]   (default: build/release/tools/bin/cjpeg-mod)
"""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
cjpeg = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    here, "../../build/release/tools/bin/cjpeg-mod")

W, H = 120, 90
pix = bytearray()
for y in range(H):
    for x in range(W):
        if x < 30 and y < 20:
            pix += bytes((220, 30, 30))
        elif y >= H - 15:
            pix += bytes((30, 40, 200))
        else:
            pix += bytes((235, 235, 225))

with tempfile.NamedTemporaryFile(suffix=".ppm", delete=False) as f:
    f.write(b"P6\n%d %d\n255\n" % (W, H) + bytes(pix))
    ppm = f.name
jpeg = subprocess.run([cjpeg, "-quality", "100", "-sample", "1x1", "-baseline", ppm],
                      check=True, capture_output=True).stdout
os.unlink(ppm)

src = open(os.path.join(here, "portrait_orient6_generic_rgb.jpg"), "rb").read()
keep = b""
at = 2
while src[at] == 0xFF and src[at + 1] != 0xDA:
    n = int.from_bytes(src[at + 2:at + 4], "big")
    if src[at + 1] in (0xE1, 0xE2):
        keep += src[at:at + 2 + n]
    at += 2 + n
assert jpeg[:2] == b"\xff\xd8"
out = jpeg[:2] + keep + jpeg[2:]
open(os.path.join(here, "graphic_orient6_generic_rgb.jpg"), "wb").write(out)
print(len(out), "bytes")
