"""Durable creates end to end: CreateRecord from separate Python grpcio client processes, one
call in flight each, against a child orvanel-server over a fresh data folder; alternated, in the
same run, with a single writer appending the same bytes to a file in that data folder with an
fdatasync after each append. Prints min/median/max of each rate and of their ratio.

    ORVANEL_SERVER=<build>/orvanel-server /usr/bin/python3 durable_creates.py [clients] [rounds] [seconds]
"""

import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import grpc

SERVER = os.environ["ORVANEL_SERVER"]
PATH = "/orvanel.v1.Orvanel/CreateRecord"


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


def field(number, wire_type, payload):
    return varint(number << 3 | wire_type) + payload


def create_request(i):
    """A Node with a 100-byte body valid from `i` on, as the C++ benchmarks send it."""
    header = field(2, 0, varint(i)) + field(3, 0, varint(2**63 - 1)) + field(6, 0, varint(1))
    return field(1, 2, varint(len(header)) + header) + field(2, 2, varint(100) + bytes([i & 0xFF]) * 100)


def client(address, index, go, stop, counts, request=create_request):
    """One client process: creates `request(i)` one call at a time while `go` is set, then
    reports how many it made."""
    channel = grpc.insecure_channel(address)
    grpc.channel_ready_future(channel).result(timeout=30)
    call = channel.unary_unary(PATH, request_serializer=lambda b: b, response_deserializer=lambda b: b)
    i = index << 32
    while True:
        go.wait()
        if stop.is_set():
            return
        n = 0
        while go.is_set():
            i += 1
            call(request(i), timeout=30)
            n += 1
        counts[index] = n


def bare_appends(path, seconds):
    record = create_request(1)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    n, end = 0, time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            os.write(fd, record)
            os.fdatasync(fd)
            n += 1
    finally:
        os.close(fd)
    return n / seconds


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid, port):
    """Whether process `pid` holds the socket listening on `port`: its socket inodes against the
    listening rows of /proc/net/tcp."""
    try:
        links = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
    except OSError:  # it ended, or a descriptor closed while we looked: look again
        return False
    inodes = {link[8:-1] for link in links if link.startswith("socket:[")}
    with open("/proc/net/tcp") as table:
        next(table)
        for row in table:
            f = row.split()
            if f[3] == "0A" and int(f[1].split(":")[1], 16) == port and f[9] in inodes:
                return True
    return False


def start_server(data, attempts=5, patience=60):
    """The server over `data` on a port of its own, and its address. Another process may take a
    port looked up free before the server binds it; the server then ends (while the port answers
    for the other process), and a fresh one tries another port."""
    env = dict(os.environ, TAVIX_NO_BANNER="1")
    for _ in range(attempts):
        shutil.rmtree(data, ignore_errors=True)
        port = free_port()
        address = "127.0.0.1:%d" % port
        server = subprocess.Popen([SERVER, "--data-dir", data, "--bind", address], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + patience
        while server.poll() is None and time.monotonic() < end:
            if listens_on(server.pid, port):
                return server, address
            time.sleep(0.005)
        if server.poll() is None:
            server.kill()
            server.wait()
            sys.exit("%s never listened on %s" % (SERVER, address))
    sys.exit("%s ended %d times before it listened (last status %d)" % (SERVER, attempts, server.returncode))


def spread(values):
    return "min %.0f / median %.0f / max %.0f" % (min(values), statistics.median(values), max(values))


def main():
    clients = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        server, address = start_server(data)
        try:
            manager = multiprocessing.Manager()
            counts = manager.list([None] * clients)
            go, stop = multiprocessing.Event(), multiprocessing.Event()
            procs = [multiprocessing.Process(target=client, args=(address, c, go, stop, counts))
                     for c in range(clients)]
            for p in procs:
                p.start()
            served, bare, ratio = [], [], []
            for r in range(rounds + 1):  # the first round warms up and is not counted
                for c in range(clients):
                    counts[c] = None
                go.set()
                t0 = time.monotonic()
                time.sleep(seconds)
                go.clear()
                while any(counts[c] is None for c in range(clients)):
                    time.sleep(0.01)
                t1 = time.monotonic()
                rate = sum(counts[c] for c in range(clients)) / (t1 - t0)
                base = bare_appends(os.path.join(data, "bench-append.log"), seconds)
                if r:
                    served.append(rate)
                    bare.append(base)
                    ratio.append(rate / base)
            stop.set()
            go.set()
            for p in procs:
                p.join(30)
            print("clients %d, rounds %d of %.1f s" % (clients, rounds, seconds))
            print("served creates/s:            " + spread(served))
            print("bare append+fdatasync/s:     " + spread(bare))
            print("ratio: min %.2f / median %.2f / max %.2f" % (min(ratio), statistics.median(ratio), max(ratio)))
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
