#!/usr/bin/env python3
"""Writes small synthetic JPEG files with EXIF blocks (used as fuzz seeds):
exif_ii_thumb.jpg (little-endian, IFD0 -> IFD1 with a thumbnail),
exif_mm_thumb.jpg (the same, big-endian) and xmp_then_exif.jpg (an XMP APP1
before the EXIF APP1). The picture data is a stub: these files exercise the
segment and EXIF parsers, not the decoders."""
import struct
import sys


def tiff_block(order):
    e = "<" if order == "II" else ">"
    thumb = b"\xff\xd8\xff\xd9"
    # IFD0 at 8 with one entry (Orientation), IFD1 right after it with the
    # two thumbnail tags, thumbnail after IFD1.
    ifd0_off = 8
    ifd0_len = 2 + 12 * 1 + 4
    ifd1_off = ifd0_off + ifd0_len
    ifd1_len = 2 + 12 * 2 + 4
    thumb_off = ifd1_off + ifd1_len
    out = order.encode() + struct.pack(e + "HI", 42, ifd0_off)
    out += struct.pack(e + "H", 1)
    out += struct.pack(e + "HHI", 0x0112, 3, 1) + struct.pack(e + "HH", 1, 0)
    out += struct.pack(e + "I", ifd1_off)
    out += struct.pack(e + "H", 2)
    out += struct.pack(e + "HHII", 0x0201, 4, 1, thumb_off)
    out += struct.pack(e + "HHII", 0x0202, 4, 1, len(thumb))
    out += struct.pack(e + "I", 0)
    return out + thumb


def segment(marker, payload):
    return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload


def jpeg(*segments):
    sos = segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    return b"\xff\xd8" + b"".join(segments) + sos + b"\x12\x34\xff\x00\x56" + b"\xff\xd9"


def main(folder):
    xmp = segment(0xE1, b"http://ns.adobe.com/xap/1.0/\x00<x:xmpmeta/>")
    files = {
        "exif_ii_thumb.jpg": jpeg(segment(0xE1, b"Exif\x00\x00" + tiff_block("II"))),
        "exif_mm_thumb.jpg": jpeg(segment(0xE1, b"Exif\x00\x00" + tiff_block("MM"))),
        "xmp_then_exif.jpg": jpeg(xmp, segment(0xE1, b"Exif\x00\x00" + tiff_block("II"))),
    }
    for name, data in files.items():
        with open(f"{folder}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
