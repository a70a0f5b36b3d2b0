#!/usr/bin/env python3
"""The pipeline's overhead: CompressSync of a set of corpus JPEG, PNG and GIF
files through the running service, against the same codec command lines run
from one shell script.

Both sides do the same work on fresh copies of the same files: the service's
side is one gRPC-Web CompressSync call per file (output into a folder), the
shell's side runs the codec programs of the tool folder with the command
lines the service uses, from the tool folder. The service is started once,
before timing; the shell is started once per round on its side. The sides
alternate (A B, B A, ...) and the ratio is taken per round from one run.

    bench/pipeline/run.py                # build/release, 5 rounds
    ROUNDS=9 IMGSVC=... TOOLS=... bench/pipeline/run.py
"""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CORPUS = os.path.abspath(os.path.join(ROOT, "..", "shared", "corpus"))
FILES = [
    "jpeg/small_canon_ixus_640x480.jpg",
    "jpeg/small_kodak_dc210_640x480_mm_nothumb.jpg",
    "jpeg/small_orient6_450x600_mm.jpg",
    "png/chart_744x397_palette_trns_srgb.png",
    "png/logo_306x275_rgba_nochunks.png",
    "edge/wide_300x100.png",
    "gif/still_500x375_photo.gif",
    "gif/anim_48x22_23f_invalid_xmp.gif",
]


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, data):
    return varint(num << 3 | 2) + varint(len(data)) + data


def compress_sync_body(path, output_dir):
    options = field(1, output_dir.encode())
    msg = field(1, path.encode()) + field(2, options)
    return b"\0" + len(msg).to_bytes(4, "big") + msg


def call(port, path, output_dir):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/Service/CompressSync", compress_sync_body(path, output_dir),
                 {"Content-Type": "application/grpc-web+proto", "X-Grpc-Web": "1"})
    body = conn.getresponse().read()
    conn.close()
    if b"grpc-status:0" not in body.replace(b" ", b""):
        raise SystemExit(f"CompressSync {path} failed: {body!r}")


def has_colour_profile(data):
    # The chunks that make the service pick advdef over advpng.
    return any(tag in data for tag in (b"iCCP", b"sRGB", b"gAMA"))


def shell_script(files, out):
    lines = ["set -e"]
    for f in files:
        dst = os.path.join(out, os.path.basename(f))
        if f.endswith(".jpg"):
            lines.append(f"./cjpeg-mod -optimize -quant-baseline -quality 67 -sample 1x1 "
                         f"-quant-table 3 '{f}' > '{dst}'")
        elif f.endswith(".png"):
            lines.append(f"./pngquant-mod '{f}' --output='{dst}' --quality=10-98 -f --strip "
                         f"|| [ $? -eq 99 ]")
            with open(f, "rb") as fh:
                tool = "advdef" if has_colour_profile(fh.read()) else "advpng"
            lines.append(f"./{tool} -z -3 '{dst}' >/dev/null")
        else:
            lines.append(f"./gifsicle -O5 --lossy=30 -o '{dst}' '{f}' 2>/dev/null || true")
    return "\n".join(lines) + "\n"


def fresh(work, files, name):
    src = os.path.join(work, name + "_src")
    out = os.path.join(work, name + "_out")
    for d in (src, out):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    copies = []
    for f in files:
        copies.append(os.path.join(src, os.path.basename(f)))
        shutil.copyfile(f, copies[-1])
    return copies, out


def main():
    binary = os.environ.get("IMGSVC", os.path.join(ROOT, "build/release/src/imgsvc"))
    tools = os.environ.get("TOOLS", os.path.join(ROOT, "build/release/tools/bin"))
    rounds = int(os.environ.get("ROUNDS", "5"))
    files = [os.path.join(CORPUS, f) for f in FILES]
    work = tempfile.mkdtemp(prefix="pipeline-bench-")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    svc = subprocess.Popen([binary, "-port", str(port), "-binDir", tools,
                            "-cacheDir", os.path.join(work, "cache")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port)
                c.request("GET", "/info")
                if c.getresponse().status == 200:
                    break
            except OSError:
                time.sleep(0.05)
        def service_side():
            copies, out = fresh(work, files, "svc")
            t = time.perf_counter()
            for f in copies:
                call(port, f, out)
            return time.perf_counter() - t

        def shell_side():
            copies, out = fresh(work, files, "sh")
            script = shell_script(copies, out)
            t = time.perf_counter()
            subprocess.run(["bash", "-c", script], cwd=tools, check=True)
            return time.perf_counter() - t

        service_side(), shell_side()  # warm the page cache
        print(f"load: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} cores; "
              f"{len(files)} files")
        ratios, svc_times, sh_times = [], [], []
        for r in range(rounds):
            if r % 2 == 0:
                a, b = service_side(), shell_side()
            else:
                b, a = shell_side(), service_side()
            svc_times.append(a)
            sh_times.append(b)
            ratios.append(a / b)
            print(f"round {r}: service {a * 1000:8.1f} ms  shell {b * 1000:8.1f} ms  ratio {a / b:.3f}")
        print(f"median: service {statistics.median(svc_times) * 1000:.1f} ms, "
              f"shell {statistics.median(sh_times) * 1000:.1f} ms, "
              f"ratio {statistics.median(ratios):.3f} (target <= 1.03)")
    finally:
        svc.kill()
        svc.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
