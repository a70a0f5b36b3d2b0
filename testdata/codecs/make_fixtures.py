#!/usr/bin/env python3
"""Regenerates the generated fixtures of this folder from the shared corpus.

Run from anywhere: python3 make_fixtures.py [CORPUS_DIR] [CJPEG]
CJPEG is mozjpeg's cjpeg (tools/setup_mozjpeg.sh builds it); it makes the
greyscale JPEG.
"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../../shared/corpus")
CJPEG = sys.argv[2] if len(sys.argv) > 2 else "/var/cache/imgsvc/mozjpeg-8.0.0/cjpeg"


def out(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def segments(d):
    """(marker, start, end) of each segment up to SOS."""
    p, res = 2, []
    while p < len(d) and d[p] == 0xFF:
        m = d[p + 1]
        n = struct.unpack(">H", d[p + 2:p + 4])[0]
        res.append((m, p, p + 2 + n))
        if m == 0xDA:
            break
        p += 2 + n
    return res


canon = open(os.path.join(CORPUS, "jpeg/tiny_canon_40d_100x68.jpg"), "rb").read()

# EXIF (with an IFD1 thumbnail and Orientation set to 6), an ICC profile and
# an XMP packet: what the JPEG post-processing must keep and remove.
exif_start = next(s for m, s, e in segments(canon) if m == 0xE1)
tiff = exif_start + 10
ifd0 = tiff + struct.unpack("<I", canon[tiff + 4:tiff + 8])[0]
count = struct.unpack("<H", canon[ifd0:ifd0 + 2])[0]
patched = bytearray(canon)
for i in range(count):
    entry = ifd0 + 2 + 12 * i
    if struct.unpack("<H", patched[entry:entry + 2])[0] == 0x0112:
        patched[entry + 8:entry + 10] = struct.pack("<H", 6)
xmp_payload = (b"http://ns.adobe.com/xap/1.0/\x00"
               b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF '
               b'xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
               b'<rdf:Description rdf:about="" xmlns:dc="http://purl.org/dc/elements/1.1/">'
               b"<dc:creator>codecs fixture</dc:creator></rdf:Description>"
               b"</rdf:RDF></x:xmpmeta>")
xmp = b"\xff\xe1" + struct.pack(">H", len(xmp_payload) + 2) + xmp_payload
exif_end = next(e for m, s, e in segments(patched) if m == 0xE1)
fixture = bytes(patched[:exif_end]) + xmp + bytes(patched[exif_end:])
out("exif_icc_xmp_thumb.jpg", fixture)

# Damaged JPEGs: junk before EOI (a forgiven "Corrupt JPEG data" warning) and
# a cut-off file ("Premature end of JPEG file", not forgiven).
out("corrupt_junk_before_eoi.jpg", canon[:-2] + b"\x01\x02\x03\x04" + canon[-2:])
out("truncated_60pct.jpg", canon[:len(canon) * 6 // 10])

# Greyscale JPEG with the same EXIF.
grey = subprocess.run([CJPEG, "-grayscale", "-quality", "90",
                       os.path.join(HERE, "exif_icc_xmp_thumb.jpg")],
                      check=True, stdout=subprocess.PIPE).stdout
out("grey.jpg", grey)


def png_chunk(typ, data):
    return (struct.pack(">I", len(data)) + typ + data +
            struct.pack(">I", zlib.crc32(typ + data) & 0xFFFFFFFF))


# Seeded RGBA noise: no palette reaches the quantiser's minimum quality.
rng = random.Random(20261215)
w = h = 48
rows = b"".join(b"\x00" + bytes(rng.randrange(256) for _ in range(w * 4))
                for _ in range(h))
out("noise_rgba.png", b"\x89PNG\r\n\x1a\n" +
    png_chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
    png_chunk(b"IDAT", zlib.compress(rows, 9)) + png_chunk(b"IEND", b""))

# Plain copies.
for src, dst in [("png/pngsuite/z00n2c08.png", "rgb_nochunks.png"),
                 ("png/pngsuite/basn6a16.png", "rgba16_gama.png"),
                 ("edge/small_50x50.gif", "small_50x50.gif"),
                 ("broken/gif_missing_pixels_5f.gif", "missing_pixels_5f.gif")]:
    shutil.copyfile(os.path.join(CORPUS, src), os.path.join(HERE, dst))
