"""BulkCreateVectorBlobs killed midway, for each of two server binaries in the same run: `clients`
clients (threads, a channel each) send calls of `items` blobs whose body is not their vector
over one data folder while another client searches and looks each hit up; after `wait` seconds
the server gets SIGKILL, starts again and is asked how many VectorBlob records it counts, how
many of them searches for more hits than that return (a record counted and not returned has no
vector: its id was never told to the client), how many hits the look-ups missed while the calls
ran, and how many ids that a search ever answered are missing after the kills.

    ORVANEL_SOURCE_DIR=<source> ORVANEL_BUILD_DIR=<build> BASELINE=<other orvanel-server> \\
        /usr/bin/python3 bulk_vector_kills.py [kills] [clients] [items] [wait]
"""

import os
import random
import struct
import sys
import tempfile
import threading
import time

import grpc

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from server_process import OPEN, SERVER, Server, pb  # noqa: E402

DIMS = 64


def write(server, index, items, stop):
    rng = random.Random(index)
    try:
        with server.client() as c:
            while not stop.is_set():
                c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
                    header=pb.RecordHeaderMsg(kind=5, invalid_at=OPEN), body=b"label",
                    vector_le_f32=struct.pack("<%df" % DIMS, *[rng.gauss(0, 1) for _ in range(DIMS)]))
                    for _ in range(items)])
    except grpc.RpcError:
        pass  # the kill


def found(c, rid):
    try:
        c.call("LookupByRid", pb.RidRequest(rid=rid))
        return True
    except grpc.RpcError as e:
        if e.code() == grpc.StatusCode.NOT_FOUND:
            return False
        raise


def search(server, stop, seen):
    """Searches while the calls run: every hit is looked up at once."""
    rng = random.Random(99)
    try:
        with server.client() as c:
            while not stop.is_set():
                query = [rng.gauss(0, 1) for _ in range(DIMS)]
                for h in c.call("AnnSearch", pb.AnnRequest(query=query, k=50)).hits:
                    seen["hits"] += 1
                    seen["answered"].add(h.rid)
                    if not found(c, h.rid):
                        seen["missed"] += 1
    except grpc.RpcError:
        pass  # the kill


def run(binary, kills, clients, items, wait):
    seen = {"hits": 0, "missed": 0, "answered": set()}
    with tempfile.TemporaryDirectory(prefix="orvanel-kills-") as tmp:
        data = os.path.join(tmp, "data")
        for _ in range(kills):
            server = Server(data, binary=binary)
            server.client().close()
            stop = threading.Event()
            threads = [threading.Thread(target=write, args=(server, i, items, stop)) for i in range(clients)]
            threads.append(threading.Thread(target=search, args=(server, stop, seen)))
            for t in threads:
                t.start()
            time.sleep(wait)
            server.kill()
            stop.set()
            for t in threads:
                t.join()
            server.close()
        with Server(data, binary=binary) as server, server.client() as c:
            count = c.call("CountRecords", pb.CountRecordsRequest(kind=5)).count
            # The search is approximate: what several queries from other sides find together.
            rng, reached = random.Random(0), set()
            for _ in range(6):
                query = [rng.gauss(0, 1) for _ in range(DIMS)]
                reached |= {h.rid for h in c.call("AnnSearch", pb.AnnRequest(query=query, k=count + 10)).hits}
            lost = sum(not found(c, rid) for rid in seen["answered"])
            return count, len(reached), seen, lost


def main():
    kills = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    items = int(sys.argv[3]) if len(sys.argv) > 3 else 500
    wait = float(sys.argv[4]) if len(sys.argv) > 4 else 1.5
    for name, binary in (("ours", SERVER), ("baseline", os.environ["BASELINE"])):
        count, reached, seen, lost = run(binary, kills, clients, items, wait)
        print("%-8s %d kills: %6d vector blobs counted, %6d without their vector; while running %6d of %6d "
              "hits missed by LookupByRid; after the kills %4d of %6d answered ids missing" % (
                  name, kills, count, count - reached, seen["missed"], seen["hits"], lost,
                  len(seen["answered"])), flush=True)


if __name__ == "__main__":
    main()
