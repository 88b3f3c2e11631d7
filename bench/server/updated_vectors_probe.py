"""Updated vector blobs end to end: each of `clients` clients (threads, a channel each) creates
`per_client` VectorBlobs of 64 dimensions and gives every second one a new vector by
UpdateRecord right after its create, all at once. Prints, while running, after Ctrl-C and after
SIGKILL: how many of the records a search with k = their number returns, and how many are their
own top hit.

    ORVANEL_SOURCE_DIR=<source> ORVANEL_BUILD_DIR=<build> ORVANEL_SERVER=<build>/orvanel-server \\
        /usr/bin/python3 updated_vectors_probe.py [clients] [per_client]
"""

import os
import random
import struct
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from server_process import OPEN, Server, pb  # noqa: E402

DIMS = 64


def vector(rng):
    return [rng.gauss(0.0, 1.0) for _ in range(DIMS)]


def packed(v):
    return struct.pack("<%df" % DIMS, *v)


def write(server, index, per_client, current, lock):
    rng = random.Random(index)
    with server.client() as c:
        for i in range(per_client):
            v = vector(rng)
            rid = c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=5, invalid_at=OPEN),
                                                          body=packed(v))).rid
            if i % 2:
                v = vector(rng)
                c.call("UpdateRecord", pb.UpdateRequest(rid=rid, body=packed(v)))
            with lock:
                current[rid] = v


def measure(c, current):
    every = {h.rid for h in c.call("AnnSearch", pb.AnnRequest(query=[1.0] * DIMS, k=len(current) + 10)).hits}
    reachable = sum(rid in every for rid in current)
    own = sum(c.call("AnnSearch", pb.AnnRequest(query=v, k=1)).hits[0].rid == rid for rid, v in current.items())
    return reachable, own


def main():
    clients = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    per_client = int(sys.argv[2]) if len(sys.argv) > 2 else 250
    with tempfile.TemporaryDirectory(prefix="orvanel-probe-") as tmp:
        data = os.path.join(tmp, "data")
        current, lock = {}, threading.Lock()
        rows = []
        with Server(data) as server:
            threads = [threading.Thread(target=write, args=(server, i, per_client, current, lock))
                       for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            with server.client() as c:
                rows.append(("running",) + measure(c, current))
            server.interrupt()
        with Server(data) as server, server.client() as c:
            rows.append(("after Ctrl-C",) + measure(c, current))
            server.kill()
        with Server(data) as server, server.client() as c:
            rows.append(("after SIGKILL",) + measure(c, current))
            server.kill()
    n = len(current)
    print("%d clients, %d records (half updated)" % (clients, n))
    for when, reachable, own in rows:
        print("  %-14s reachable %4d/%d  own top-1 %4d/%d" % (when, reachable, n, own, n))


if __name__ == "__main__":
    main()
