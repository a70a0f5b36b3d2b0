#!/usr/bin/env python3
"""Whether a fresh client is still served while a hostile local process
fills every connection place, and what that costs the service host.

Starts the service binary on a free loopback port with a descriptor limit
of NOFILE (default 1,280: 512 connection places) and runs each attack in
turn on a fresh process:

  heads    PLACES partial request heads; each one the service answers or
           closes is reopened at once with another partial head.
  writers  PLACES clients that each pipeline eight GET /image/1/original of
           a 2.2 MB photo and never read (a 4 KiB receive buffer).
  streams  PLACES SubscribeTick streams whose clients never read.

While an attack runs, FRESH fresh clients (default 20), one every
INTERVAL seconds, ask GET /info with a 5 s time-out; the script prints how
many got their answer, and the service's thread count and resident memory
(VmRSS) at the start, the peak during the attack and at the end.

    bench/load/attacks.py [path/to/imgsvc]
    ATTACKS=heads,writers FRESH=20 INTERVAL=1 bench/load/attacks.py
"""

import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from service import free_port, grpc_post, kib, proc_status, read_to_close

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build/release/src/imgsvc")
NOFILE = int(os.environ.get("NOFILE", "1280"))
PLACES = (NOFILE - 256) // 2
FRESH = int(os.environ.get("FRESH", "20"))
INTERVAL = float(os.environ.get("INTERVAL", "1"))
ATTACKS = os.environ.get("ATTACKS", "heads,writers,streams").split(",")
PHOTO = os.path.join(ROOT, "..", "shared", "corpus", "jpeg",
                     "big_canon_5760x3840_22mp_xmp_icc.jpg")
HOST = "127.0.0.1"


def status_of(pid):
    fields = proc_status(pid)
    return int(fields["Threads"]), kib(fields["VmRSS"]) // 1024


def include(port, path):
    """Includes `path` and waits for the stream's end (its trailer)."""
    encoded = path.encode()
    message = b"\x0a" + bytes([len(encoded)]) + encoded
    with socket.create_connection((HOST, port), timeout=30) as s:
        s.sendall(grpc_post("/Service/Include", message))
        got = b""
        while b"grpc-status" not in got:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
    if b"grpc-status:0" not in got.replace(b" ", b""):
        raise SystemExit("include failed: " + got[-200:].decode(errors="replace"))


def fresh_call(port):
    """One GET /info on a new connection; the status, or what went wrong."""
    try:
        with socket.create_connection((HOST, port), timeout=5) as s:
            s.sendall(f"GET /info HTTP/1.1\r\nHost: {HOST}\r\nConnection: close\r\n\r\n".encode())
            got = read_to_close(s)
        return got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/") else "closed"
    except socket.timeout:
        return "time-out"
    except OSError as e:
        return type(e).__name__


class Attack:
    """PLACES attacking sockets, each reopened when the service ends it."""

    def __init__(self, port, opening, small_buffer):
        self.port = port
        self.opening = opening
        self.small_buffer = small_buffer
        self.selector = selectors.DefaultSelector()
        self.stop = False
        self.reopened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self):
        s = socket.socket()
        if self.small_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            s.connect((HOST, self.port))
        except BlockingIOError:
            pass
        self.selector.register(s, selectors.EVENT_WRITE, "connecting")

    def run(self):
        for _ in range(PLACES):
            self.open_one()
        while not self.stop:
            for key, events in self.selector.select(timeout=0.1):
                s = key.fileobj
                if key.data == "connecting":
                    try:
                        s.sendall(self.opening)
                    except OSError:
                        self.reopen(s)
                        continue
                    # Writers never read; the others learn of their end by
                    # reading it.
                    if self.small_buffer:
                        self.selector.unregister(s)
                        self.parked = getattr(self, "parked", [])
                        self.parked.append(s)
                    else:
                        self.selector.modify(s, selectors.EVENT_READ, "sent")
                else:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        data = b""
                    if not data or b"\r\n\r\n" in data:
                        self.reopen(s)
            if self.small_buffer:
                # A writer the service closed is reopened too.
                alive = []
                for s in getattr(self, "parked", []):
                    try:
                        if s.recv(1, socket.MSG_PEEK) == b"":
                            raise ConnectionResetError
                        alive.append(s)
                    except BlockingIOError:
                        alive.append(s)
                    except OSError:
                        s.close()
                        self.reopened += 1
                        self.open_one()
                self.parked = alive
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        for s in getattr(self, "parked", []):
            s.close()

    def reopen(self, s):
        self.selector.unregister(s)
        s.close()
        self.reopened += 1
        self.open_one()


def run_attack(name):
    port = free_port()
    work = tempfile.mkdtemp(prefix="imgsvc-attack-")
    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    proc = subprocess.Popen([BIN, "-port", str(port)], cwd=work,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=limits)
    try:
        for _ in range(200):
            if fresh_call(port) == "200":
                break
            time.sleep(0.05)
        if name == "writers":
            photo = os.path.join(work, "photo.jpg")
            shutil.copyfile(PHOTO, photo)
            include(port, photo)
            one = f"GET /image/1/original HTTP/1.1\r\nHost: {HOST}\r\n\r\n".encode()
            attack = Attack(port, one * 8, small_buffer=True)
        elif name == "heads":
            attack = Attack(port, f"GET /info HTTP/1.1\r\nHost: {HOST}\r\n".encode(),
                            small_buffer=False)
        else:
            attack = Attack(port, grpc_post("/Service/SubscribeTick", b""),
                            small_buffer=True)
        threads0, rss0 = status_of(proc.pid)
        attack.thread.start()
        time.sleep(3)  # every place taken
        peak_threads, peak_rss = status_of(proc.pid)
        answers = {}
        for _ in range(FRESH):
            start = time.monotonic()
            result = fresh_call(port)
            answers[result] = answers.get(result, 0) + 1
            t, r = status_of(proc.pid)
            peak_threads, peak_rss = max(peak_threads, t), max(peak_rss, r)
            time.sleep(max(0, INTERVAL - (time.monotonic() - start)))
        attack.stop = True
        attack.thread.join()
        time.sleep(2)
        threads1, rss1 = status_of(proc.pid)
        served = answers.get("200", 0)
        print(f"{name:8} fresh calls answered {served}/{FRESH} {dict(sorted(answers.items()))}  "
              f"attackers reopened {attack.reopened}  threads {threads0}/{peak_threads}/{threads1}  "
              f"VmRSS MB {rss0}/{peak_rss}/{rss1} (start/peak/end)", flush=True)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    print(f"{BIN}: descriptor limit {NOFILE}, {PLACES} places", flush=True)
    for name in ATTACKS:
        run_attack(name)


if __name__ == "__main__":
    main()
