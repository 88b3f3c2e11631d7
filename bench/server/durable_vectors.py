"""Durable vector writes end to end, two server binaries in the same run: for each workload and
client count, each binary in turn (alternated over the rounds, so the shared machine's drift
weighs on both alike) serves a fresh data folder while `clients` threads, a channel each, call
it one call in flight for `seconds`. Workloads, each of which makes the vector index's own log
durable before the reply: BulkCreateVectorBlobs of 8 items (BULK_ITEMS) whose body is not their vector
and BulkAttachEmbeddings of one embedding to a node. Beside them, BulkCreateVectorBlobs of 8
items whose body is their vector and UpdateRecord of a VectorBlob to a new vector (the record
gives its vector back by itself), and AnnSearch (k 10) over 500 blobs per client. Prints calls per second (min/median over the rounds) and the
ratio of the medians.

    ORVANEL_SOURCE_DIR=<source> ORVANEL_BUILD_DIR=<build> BASELINE=<other orvanel-server> \\
        /usr/bin/python3 durable_vectors.py [rounds] [seconds] [workload,...]
"""

import os
import random
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from server_process import OPEN, SERVER, Server, pb  # noqa: E402

DIMS = 64
ITEMS = int(os.environ.get("BULK_ITEMS", "8"))  # items per BulkCreateVectorBlobs call


def vector(rng):
    return [rng.gauss(0.0, 1.0) for _ in range(DIMS)]


def bulk(c, rng, _targets):
    c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
        header=pb.RecordHeaderMsg(kind=5, invalid_at=OPEN), body=b"label",
        vector_le_f32=struct.pack("<%df" % DIMS, *vector(rng))) for _ in range(ITEMS)])


def bulk_own(c, rng, _targets):
    blobs = [struct.pack("<%df" % DIMS, *vector(rng)) for _ in range(ITEMS)]
    c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
        header=pb.RecordHeaderMsg(kind=5, invalid_at=OPEN), body=b, vector_le_f32=b) for b in blobs])


def attach(c, rng, targets):
    c.call("BulkAttachEmbeddings", [pb.BulkEmbeddingItem(target_rid=rng.choice(targets), vector=vector(rng))])


def update(c, rng, targets):
    c.call("UpdateRecord", pb.UpdateRequest(rid=rng.choice(targets), body=struct.pack("<%df" % DIMS, *vector(rng))))


def search(c, rng, _targets):
    c.call("AnnSearch", pb.AnnRequest(query=vector(rng), k=10))


def setup(c, workload, index):
    """Per client: 16 nodes to attach to, or 16 blobs to update; 500 blobs (body not their vector)
    for the searches."""
    if workload is search:
        rng = random.Random(index)
        for _ in range(5):
            c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
                header=pb.RecordHeaderMsg(kind=5, invalid_at=OPEN), body=b"label",
                vector_le_f32=struct.pack("<%df" % DIMS, *vector(rng))) for _ in range(100)])
        return []
    kind = 5 if workload is update else 1
    rng = random.Random(7)
    return [c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=kind, invalid_at=OPEN),
                                                    body=struct.pack("<%df" % DIMS, *vector(rng)))).rid
            for _ in range(16)]


def run(binary, workload, clients, seconds):
    with tempfile.TemporaryDirectory(prefix="orvanel-bench-") as tmp:
        with Server(os.path.join(tmp, "data"), binary=binary) as server:
            conns = [server.client() for _ in range(clients)]
            targets = [setup(c, workload, i) for i, c in enumerate(conns)]
            counts = [0] * clients
            stop = time.monotonic() + seconds

            def loop(i):
                rng = random.Random(i)
                while time.monotonic() < stop:
                    workload(conns[i], rng, targets[i])
                    counts[i] += 1

            threads = [threading.Thread(target=loop, args=(i,)) for i in range(clients)]
            started = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - started
            for c in conns:
                c.close()
            return sum(counts) / elapsed


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 4
    binaries = {"ours": SERVER, "baseline": os.environ["BASELINE"]}
    known = {w.__name__: w for w in (bulk, bulk_own, attach, update, search)}
    chosen = sys.argv[3].split(",") if len(sys.argv) > 3 else list(known)
    for workload in (known[name] for name in chosen):
        for clients in (1, 8):
            rates = {name: [] for name in binaries}
            for r in range(rounds):
                order = list(binaries.items()) if r % 2 == 0 else list(reversed(binaries.items()))
                for name, binary in order:
                    rates[name].append(run(binary, workload, clients, seconds))
            ours, base = statistics.median(rates["ours"]), statistics.median(rates["baseline"])
            print("%-7s %d client(s): ours %7.1f/s (min %7.1f)  baseline %7.1f/s (min %7.1f)  ratio %.2f" % (
                workload.__name__, clients, ours, min(rates["ours"]), base, min(rates["baseline"]), ours / base),
                flush=True)


if __name__ == "__main__":
    main()
