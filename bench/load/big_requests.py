#!/usr/bin/env python3
"""What requests that are small on the wire and large once decoded cost the
service host: resident memory at the peak and a while after, and what the
request dumps print.

Starts the service binary on a free loopback port (in an empty working
folder, so relative paths name nothing) and sends CALLS gRPC-Web calls at
once (or one every INTERVAL seconds), each on its own connection as a raw
HTTP/1.1 POST of one binary frame:

  include  IncludeRequest of 4,194,288 bytes: 1,398,096 one-byte paths
  restore  IdsRequest of 4,194,304 bytes: 4,194,299 ids as packed one-byte
           varints

ELEMENTS=n sends n paths or ids instead (smaller calls, which the budget
may let through). It samples VmRSS every 10 ms while the calls run, and prints the baseline,
the peak above it (sampled, and from VmHWM), the resident memory SETTLE
seconds after the last answer, the answers' gRPC status codes and the
bytes the service wrote to standard output.

    bench/load/big_requests.py [path/to/imgsvc]
    ATTACK=restore CALLS=8 bench/load/big_requests.py
    ATTACK=include CALLS=40 INTERVAL=0.25 bench/load/big_requests.py
    ATTACK=restore ELEMENTS=1000000 bench/load/big_requests.py

Run it on the processors the service may use (taskset -c 2-14 ...): the
service inherits them.
"""

import collections
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from service import free_port, grpc_post, kib, proc_status, read_to_close

MAX_MESSAGE = 4194304


def status_kb(pid, key):
    value = proc_status(pid).get(key)
    return kib(value) if value else -1


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def include_message(count):
    # Field 1 (paths), length 1, "a": three bytes a path.
    count = count or 1398096
    return b"\x0a\x01a" * count, "/Service/Include"


def restore_message(count):
    # Field 1 (ids), packed: tag, length, then one byte an id (1..127).
    count = count or MAX_MESSAGE - 1 - len(varint(MAX_MESSAGE))
    ids = bytes((i % 127) + 1 for i in range(count))
    return b"\x0a" + varint(count) + ids, "/Service/Restore"


def post(path, message):
    return grpc_post(path, message, close=True)


def call(port, request, results):
    """Sends one request; records its gRPC status (or what went wrong)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
            s.sendall(request)
            got = read_to_close(s)
    except OSError as e:
        results.append(f"error {e.__class__.__name__}")
        return
    m = re.search(rb"grpc-status: (\d+)\r\ngrpc-message: ([^\r]*)", got)
    if m:
        results.append(f"status {m.group(1).decode()}: {m.group(2).decode()[:90]}")
    elif got.startswith(b"HTTP/1.1 "):
        results.append(got.split(b"\r\n", 1)[0].decode())
    else:
        results.append("no answer")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/src/imgsvc"
    binary = os.path.abspath(binary)
    attack = os.environ.get("ATTACK", "include")
    calls = int(os.environ.get("CALLS", "16"))
    interval = float(os.environ.get("INTERVAL", "0"))
    settle = float(os.environ.get("SETTLE", "5"))
    elements = int(os.environ.get("ELEMENTS", "0"))
    message, path = {"include": include_message, "restore": restore_message}[attack](elements)
    request = post(path, message)

    work = tempfile.mkdtemp(prefix="big-requests-")
    out_path = os.path.join(work, "stdout")
    port = free_port()
    env = dict(os.environ, HOME=work)
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([binary, "-port", str(port)], cwd=work, env=env,
                                stdout=out, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                    s.sendall(b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    s.recv(4096)
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.5)
        base = status_kb(proc.pid, "VmRSS")
        printed_before = os.path.getsize(out_path)

        peak = [base]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                rss = status_kb(proc.pid, "VmRSS")
                if rss > peak[0]:
                    peak[0] = rss
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        results = []
        threads = []
        start = time.monotonic()
        for i in range(calls):
            t = threading.Thread(target=call, args=(port, request, results))
            t.start()
            threads.append(t)
            if interval > 0:
                time.sleep(interval)
        for t in threads:
            t.join()
        took = time.monotonic() - start
        time.sleep(settle)
        sampling.set()
        sampler.join()
        after = status_kb(proc.pid, "VmRSS")
        hwm = status_kb(proc.pid, "VmHWM")
        printed = os.path.getsize(out_path) - printed_before
        alive = proc.poll() is None

        mib = lambda kb: kb / 1024
        print(f"{attack}: {calls} calls of {len(message):,} bytes"
              + (f", one every {interval} s" if interval > 0 else " at once")
              + f", answered in {took:.1f} s")
        print(f"  baseline VmRSS {mib(base):.1f} MiB")
        print(f"  peak above baseline: sampled {mib(peak[0] - base):.1f} MiB, "
              f"VmHWM {mib(hwm - base):.1f} MiB")
        print(f"  {settle:g} s after the last answer: {mib(after - base):.1f} MiB above baseline")
        print(f"  printed to standard output: {printed:,} bytes "
              f"({printed / max(calls, 1):,.0f} a call)")
        for answer, n in collections.Counter(results).most_common():
            print(f"  {n:3d} x {answer}")
        print(f"  service still running: {alive}")
        print(f"RESULT {attack} calls={calls} peak_mib={mib(peak[0] - base):.1f} "
              f"hwm_mib={mib(hwm - base):.1f} after_mib={mib(after - base):.1f} "
              f"printed={printed}")
    finally:
        proc.terminate()
        proc.wait()
        try:
            os.remove(out_path)
        except OSError:
            pass


if __name__ == "__main__":
    main()
