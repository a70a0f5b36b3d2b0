#!/usr/bin/env python3
"""The pipeline's overhead: CompressSync of a set of corpus JPEG, PNG and GIF
files through the running service, against the same codec command lines run
from one shell script; or, with AGAINST, against a second service (another
build, or the Windows build under Wine against the Linux one).

Both sides do the same work on fresh copies of the same files: the service's
side is one gRPC-Web CompressSync call per file (output into a folder), the
shell's side runs the codec programs of the tool folder with the command
lines the service uses, from the tool folder. Each service is started once,
before timing; the shell is started once per round on its side. The sides
alternate (A B, B A, ...) and the ratio is taken per round from one run.

    bench/pipeline/run.py                # build/release, 5 rounds
    ROUNDS=9 IMGSVC=... TOOLS=... bench/pipeline/run.py
    # the Windows build under Wine against the Linux build:
    IMGSVC=build/win64/src/imgsvc.exe TOOLS=build/win64/tools/bin \
      AGAINST=build/release/src/imgsvc AGAINST_TOOLS=build/release/tools/bin \
      bench/pipeline/run.py

A Windows service (a ".exe") runs under Wine through scripts/wine-run; its
paths are spelled under drive Z: (Z:\\tmp\\x for /tmp/x). The shell side
runs Linux programs, so a Windows service is compared with another service.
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
    """The compressed size CompressSync reports."""
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("POST", "/Service/CompressSync", compress_sync_body(path, output_dir),
                 {"Content-Type": "application/grpc-web+proto", "X-Grpc-Web": "1"})
    body = conn.getresponse().read()
    conn.close()
    if b"grpc-status:0" not in body.replace(b" ", b""):
        raise SystemExit(f"CompressSync {path} failed: {body!r}")
    # CompressSyncResponse: field 2 status (absent: SUCCESS), 3 size.
    size, at, end = 0, 5, 5 + int.from_bytes(body[1:5], "big")
    while at < end:
        key, at = read_varint(body, at)
        if key & 7 == 0:
            value, at = read_varint(body, at)
            if key >> 3 == 2 and value != 0:
                raise SystemExit(f"CompressSync {path} failed: {body!r}")
            if key >> 3 == 3:
                size = value
        else:
            length, at = read_varint(body, at)
            at += length
    return size


def read_varint(buf, at):
    n = shift = 0
    while True:
        b = buf[at]
        at += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, at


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


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Service:
    """A running service; a Windows build runs under Wine."""

    def __init__(self, binary, tools, cache):
        self.windows = binary.lower().endswith(".exe")
        self.name = "wine" if self.windows else "linux"
        self.port = free_port()
        args = ["-port", str(self.port), "-binDir", self.path(tools), "-cacheDir", self.path(cache)]
        cmd = [os.path.join(ROOT, "scripts/wine-run"), binary] if self.windows else [binary]
        # wine-run ends by executing Wine's loader, which becomes the
        # Windows program: killing the child ends the service.
        self.proc = subprocess.Popen(cmd + args, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + (90 if self.windows else 15)
        while True:
            if self.proc.poll() is not None:
                raise SystemExit(f"{binary} exited with {self.proc.returncode}")
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port)
                c.request("GET", "/info")
                if c.getresponse().status == 200:
                    return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise SystemExit(f"{binary} did not answer GET /info")
            time.sleep(0.05)

    def path(self, p):
        return "Z:" + os.path.abspath(p).replace("/", "\\") if self.windows else p

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def main():
    binary = os.environ.get("IMGSVC", os.path.join(ROOT, "build/release/src/imgsvc"))
    tools = os.environ.get("TOOLS", os.path.join(ROOT, "build/release/tools/bin"))
    against = os.environ.get("AGAINST")
    against_tools = os.environ.get("AGAINST_TOOLS", tools)
    rounds = int(os.environ.get("ROUNDS", "5"))
    if binary.lower().endswith(".exe") and not against:
        raise SystemExit("the shell side runs Linux programs: compare a Windows service "
                         "with another service (AGAINST=..., AGAINST_TOOLS=...)")
    files = [os.path.join(CORPUS, f) for f in FILES]
    work = tempfile.mkdtemp(prefix="pipeline-bench-")
    services = []
    try:
        svc = Service(binary, tools, os.path.join(work, "cache_a"))
        services.append(svc)
        other = Service(against, against_tools, os.path.join(work, "cache_b")) if against else None
        if other:
            services.append(other)
        sizes = {}

        def service_side(s, name):
            copies, out = fresh(work, files, name)
            t = time.perf_counter()
            total = sum(call(s.port, s.path(f), s.path(out)) for f in copies)
            elapsed = time.perf_counter() - t
            sizes[name] = total
            return elapsed

        def shell_side():
            copies, out = fresh(work, files, "sh")
            script = shell_script(copies, out)
            t = time.perf_counter()
            subprocess.run(["bash", "-c", script], cwd=tools, check=True)
            return time.perf_counter() - t

        a_name = svc.name if not other or svc.name != other.name else "A"
        b_name = (other.name if svc.name != other.name else "B") if other else "shell"
        side_a = lambda: service_side(svc, "a")
        side_b = (lambda: service_side(other, "b")) if other else shell_side
        side_a(), side_b()  # warm the page cache and the programs
        print(f"load: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} cores; "
              f"{len(files)} files; {a_name}: {binary}"
              + (f"; {b_name}: {against}" if other else ""))
        if other and sizes["a"] != sizes["b"]:
            print(f"note: the two services' results differ in size ({sizes['a']} and "
                  f"{sizes['b']} bytes in all)")
        ratios, a_times, b_times = [], [], []
        for r in range(rounds):
            if r % 2 == 0:
                a, b = side_a(), side_b()
            else:
                b, a = side_b(), side_a()
            a_times.append(a)
            b_times.append(b)
            ratios.append(a / b)
            print(f"round {r}: {a_name} {a * 1000:8.1f} ms  {b_name} {b * 1000:8.1f} ms  "
                  f"ratio {a / b:.3f}")
        target = "" if other else " (target <= 1.03)"
        print(f"median: {a_name} {statistics.median(a_times) * 1000:.1f} ms, "
              f"{b_name} {statistics.median(b_times) * 1000:.1f} ms, "
              f"{a_name}/{b_name} ratio {statistics.median(ratios):.3f}{target}")
    finally:
        for s in services:
            s.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
