"""What edges that wait for their nodes cost the real server, on demand (not part of the test suite).

Each case starts a server over a fresh data folder, writes its records with BulkInsert, and prints
the server's resident growth (VmRSS read from /proc) over an idle server's. Then it ends the server
with SIGKILL, starts it, stops it with Ctrl-C and starts it again; after each start it prints how
long the start took (spawn to "ready") and the resident growth (after SIGKILL, once a deferred
index repair is done). Every edge names a node id that no node carries, so every edge waits.

  json      200,000 Edge records of 114-byte JSON bodies naming two 36-byte ids each
  segment   the same bodies as EdgeSegment records, which no edge reads: the records' own cost
  long-ids  20,000 Edge records naming two 2 KB ids each
  huge-ids  100 Edge records naming one 1 MiB id each (the other end a short id)
  NAME/segment  the bodies of case NAME as EdgeSegment records

Run with the system python from the source folder, the build in ./build:
  ORVANEL_SOURCE_DIR=$PWD ORVANEL_BUILD_DIR=$PWD/build /usr/bin/python3 bench/graph/waiting_edges_probe.py \
      [--count N] [case ...]
(--count scales the first three cases down for quick runs; the default runs every case.)
"""

import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from server_process import OPEN, Server, pb, resident_kib  # noqa: E402

EDGE, SEGMENT = 2, 3
BULK_BYTES = 4 << 20  # bytes of bodies per BulkInsert call
BULK_ITEMS = 2000


def body(source, target, kind="to"):
    return ('{"source": "%s", "target": "%s", "kind": "%s"}' % (source, target, kind)).encode()


def uuid_like(i, salt):
    """A 36-byte id: 8-4-4-4-12 hex digits."""
    h = "%032x" % (i * 0x9E3779B97F4A7C15 + salt & (2**128 - 1))
    return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:32])


def cases(count):
    json_bodies = lambda: (body(uuid_like(i, 1), uuid_like(i, 2)) for i in range(count))  # noqa: E731
    long_id = lambda i, side: ("%s-%08d-" % (side, i)).ljust(2048, "x")  # noqa: E731
    huge_id = lambda i: ("huge-%04d-" % i).ljust(1 << 20, "y")  # noqa: E731
    return {
        "json": (EDGE, count, json_bodies),
        "segment": (SEGMENT, count, json_bodies),
        "long-ids": (EDGE, count // 10, lambda: (body(long_id(i, "s"), long_id(i, "t"))
                                                 for i in range(count // 10))),
        "huge-ids": (EDGE, 100, lambda: (body(huge_id(i), "short-%d" % i) for i in range(100))),
    }


def write(c, kind, bodies):
    batch, size, n = [], 0, 0

    def send():
        c.call("BulkInsert", [pb.CreateRequest(header=pb.RecordHeaderMsg(kind=kind, valid_at=1, invalid_at=OPEN),
                                               body=b) for b in batch], timeout=300)

    for b in bodies:
        batch.append(b)
        size += len(b)
        n += 1
        if len(batch) >= BULK_ITEMS or size >= BULK_BYTES:
            send()
            batch, size = [], 0
    if batch:
        send()
    return n


def settle(pid):
    """The resident KiB once it stops moving (allocator trims and lazy frees)."""
    last = resident_kib(pid)
    for _ in range(20):
        time.sleep(0.25)
        now = resident_kib(pid)
        if abs(now - last) < 256:
            return now
        last = now
    return last


def started(data):
    t0 = time.monotonic()
    server = Server(data)
    server.wait_event("Tavix ready", timeout=600)  # a start over large ids takes longer than a test's wait
    c = server.client()
    c.call("Ping", pb.PingRequest(client_protocol_major=1))
    return server, c, time.monotonic() - t0


def idle_resident():
    """An idle server's resident KiB over an empty data folder."""
    with tempfile.TemporaryDirectory() as data:
        server, c, _ = started(data)
        with server:
            kib = settle(server.proc.pid)
            c.close()
            server.interrupt()
    return kib


def run(name, kind, bodies, idle):
    mib = lambda kib: (kib - idle) / 1024.0  # noqa: E731
    with tempfile.TemporaryDirectory() as data:
        server, c, _ = started(data)
        with server:
            t0 = time.monotonic()
            n = write(c, kind, bodies())
            wrote = time.monotonic() - t0
            grown = mib(settle(server.proc.pid))
            c.close()
            server.kill()
        print("%-16s %7d records written in %5.1f s: resident growth %7.1f MiB (%6.0f B each)"
              % (name, n, wrote, grown, grown * 1048576 / n), flush=True)
        for stop in ("SIGKILL", "Ctrl-C"):
            server, c, took = started(data)
            with server:
                repaired = ""
                if any(e["fields"]["message"].startswith("deferred structural index repair started")
                       for e in server.events()):
                    t0 = time.monotonic()
                    server.wait_event("deferred structural index repair completed", timeout=600)
                    repaired = " (deferred repair done %.1f s after ready)" % (time.monotonic() - t0)
                grown = mib(settle(server.proc.pid))
                c.close()
                print("%-16s   start after %-7s %5.2f s: resident growth %7.1f MiB%s"
                      % (name, stop, took, grown, repaired), flush=True)
                server.interrupt(timeout=120)


def main(argv):
    count = 200000
    if argv[:1] == ["--count"]:
        count, argv = int(argv[1]), argv[2:]
    table = cases(count)
    names = argv or list(table)
    idle = idle_resident()
    print("idle server: %.1f MiB resident" % (idle / 1024.0), flush=True)
    for name in names:
        base, _, segment = name.partition("/")
        kind, n, bodies = table[base]
        run(name, SEGMENT if segment else kind, bodies, idle)


if __name__ == "__main__":
    main(sys.argv[1:])
