"""What the load scripts beside this file share: a free loopback port, the
service's /proc status, a raw gRPC-Web POST and reading an answer to its
end."""

import socket


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    """The fields of /proc/PID/status, by name (values as text)."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def kib(value):
    """A /proc status figure such as "1234 kB" in KiB."""
    return int(value.split()[0])


def grpc_post(path, message, close=False):
    """A raw HTTP/1.1 gRPC-Web POST of `message` in one binary frame."""
    frame = b"\x00" + len(message).to_bytes(4, "big") + message
    return (
        f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/grpc-web+proto\r\n"
        f"Content-Length: {len(frame)}\r\n"
        + ("Connection: close\r\n" if close else "")
        + "\r\n"
    ).encode() + frame


def read_to_close(s):
    """Everything `s` receives until its peer closes it."""
    got = b""
    while True:
        piece = s.recv(65536)
        if not piece:
            return got
        got += piece
