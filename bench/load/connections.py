#!/usr/bin/env python3
"""What many open connections cost the service host, and whether a fresh
client is still served while they are open.

Starts the service binary on a free loopback port and measures, one step
after another on the same process:

  1. its resident memory (VmRSS) and thread count with no client;
  2. the same with IDLE idle connections open (default 1,000 and 5,000:
     connected, nothing sent);
  3. with the largest idle count still open, SLOW slow-header connections
     (default 1,000) that each send the start of a request head and then
     one more byte every SLOW_INTERVAL seconds;
  4. the time a fresh client takes for GET /info (connect, send, read the
     whole answer), ROUNDS times, while all of the above stay open.

    bench/load/connections.py [path/to/imgsvc]
    IDLE=1000,5000 SLOW=1000 ROUNDS=20 bench/load/connections.py

The client side needs IDLE + SLOW descriptors: the script raises its own
soft limit to the hard limit. The service gets the shell's limits as they
are, or SERVICE_NOFILE=soft[:hard] (e.g. 1024, the usual soft default, or
1024:1024 for a system where it cannot be raised).
"""

import os
import resource
import selectors
import socket
import statistics
import subprocess
import sys
import threading
import time

from service import free_port, kib, proc_status

HEAD = b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


def status_of(pid):
    fields = proc_status(pid)
    return kib(fields["VmRSS"]) // 1024, int(fields["Threads"])


def connect(port):
    s = socket.socket()
    s.setblocking(True)
    s.connect(("127.0.0.1", port))
    return s


def fresh_info(port, timeout=10.0):
    """Milliseconds for one GET /info on a new connection, or None."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            got = b""
            while not got.endswith(b'{"ack":true}'):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
    except OSError:
        return None
    if b'{"ack":true}' not in got:
        return None
    return (time.perf_counter() - start) * 1000


def open_until(port, n, opened):
    failures = 0
    while len(opened) < n:
        try:
            opened.append(connect(port))
        except OSError:
            failures += 1
            if failures > 100:
                break
            time.sleep(0.01)
    return failures


def alive(socks):
    """Connections the service has neither answered nor closed."""
    count = 0
    for s in socks:
        s.setblocking(False)
        try:
            s.recv(1, socket.MSG_PEEK)  # an answer, or the end of the stream
        except BlockingIOError:
            count += 1
        except OSError:
            pass
        s.setblocking(True)
    return count


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/src/imgsvc"
    idle_counts = [int(x) for x in os.environ.get("IDLE", "1000,5000").split(",")]
    slow_count = int(os.environ.get("SLOW", "1000"))
    slow_interval = float(os.environ.get("SLOW_INTERVAL", "1"))
    rounds = int(os.environ.get("ROUNDS", "20"))
    port = free_port()
    nofile = os.environ.get("SERVICE_NOFILE")

    def limit_service():
        if nofile:
            soft_limit, _, hard_limit = nofile.partition(":")
            resource.setrlimit(resource.RLIMIT_NOFILE,
                               (int(soft_limit), int(hard_limit or hard)))

    proc = subprocess.Popen([binary, "-port", str(port)], preexec_fn=limit_service,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if fresh_info(port, 1) is not None:
                break
            time.sleep(0.05)
        time.sleep(0.5)
        print(f"load: {open('/proc/loadavg').read().split()[:3]} on {os.cpu_count()} cores")
        rss, threads = status_of(proc.pid)
        print(f"no client:            VmRSS {rss:5d} MB  threads {threads}")
        idle = []
        for n in idle_counts:
            failures = open_until(port, n, idle)
            time.sleep(1.0)
            rss, threads = status_of(proc.pid)
            print(f"{n:5d} idle:           VmRSS {rss:5d} MB  threads {threads:5d}"
                  f"  connect failures {failures}")

        slow = []
        open_until(port, slow_count, slow)
        for s in slow:
            try:
                s.sendall(HEAD)
            except OSError:
                pass
        stop = threading.Event()

        def drip():
            while not stop.wait(slow_interval):
                for s in slow:
                    try:
                        s.send(b"a", socket.MSG_DONTWAIT)
                    except OSError:
                        pass

        dripper = threading.Thread(target=drip, daemon=True)
        dripper.start()
        time.sleep(1.0)
        rss, threads = status_of(proc.pid)
        print(f"+{len(slow):4d} slow-header:    VmRSS {rss:5d} MB  threads {threads:5d}")

        times = []
        misses = 0
        for _ in range(rounds):
            t = fresh_info(port)
            if t is None:
                misses += 1
            else:
                times.append(t)
            time.sleep(0.1)
        if times:
            print(f"fresh GET /info:      median {statistics.median(times):7.2f} ms"
                  f"  max {max(times):7.2f} ms  unanswered {misses}/{rounds}")
        else:
            print(f"fresh GET /info:      unanswered {misses}/{rounds}")
        rss, threads = status_of(proc.pid)
        print(f"after:                VmRSS {rss:5d} MB  threads {threads:5d}")
        print(f"still open: idle {alive(idle)}/{len(idle)}, slow {alive(slow)}/{len(slow)}")
        stop.set()
        for s in idle + slow:
            s.close()
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
