"""Vectors across unclean ends of the real process: updated blobs stay found by themselves and
within reach of a search for all of them after Ctrl-C and SIGKILL, an update of the entry node
that the manifest names included; and the data folder stays within a few times its size after a
graceful stop when calls keep being killed in the middle. (That every acknowledged vector is
found by itself after a kill or a clean restart, and an updated blob by its current body, are
cases of the engine conformance table.)"""

import os
import random
import struct
import sys
import threading
import unittest

import grpc

from server_process import OPEN, Server, pb, ready_and_settled, temp_data_dir, wait_for

DIMS = 64


def vectors(seed, n):
    rng = random.Random(seed)
    return [[rng.gauss(0.0, 1.0) for _ in range(DIMS)] for _ in range(n)]


def packed(v):
    return struct.pack("<%df" % DIMS, *v)


def blob_header():
    return pb.RecordHeaderMsg(kind=5, invalid_at=OPEN)


# A bulk create of thousands of vectors takes seconds alone and minutes on a busy machine: its
# deadline only ends a hung call.
BULK_GUARD = 300


def blobs_whose_body_is_the_vector(c, vs):
    return list(c.call("BulkCreateVectorBlobs", [
        pb.VectorBlobCreateRequest(header=blob_header(), body=packed(v), vector_le_f32=packed(v)) for v in vs],
        timeout=BULK_GUARD).rids)


def manifest_entry(data):
    """The entry node's id that the vector index's manifest names."""
    with open(os.path.join(data, "default", "indexes", "hnsw.manifest"), "rb") as f:
        return struct.unpack_from("<Q", f.read(), 8)[0]


class UpdatedVectorsStayReachableTest(unittest.TestCase):
    """Half of the blobs get a new vector by UpdateRecord right after their create: every blob,
    updated or not, stays its own nearest hit and within reach of a search for all of them,
    while running, after Ctrl-C and after SIGKILL; and so does an update of the entry node."""

    N = 1000

    def check(self, c, current, when):
        every = c.call("AnnSearch", pb.AnnRequest(query=vectors(5, 1)[0], k=len(current) + 10)).hits
        self.assertEqual(sorted(h.rid for h in every), sorted(current), when)
        own = sum(c.call("AnnSearch", pb.AnnRequest(query=v, k=1)).hits[0].rid == rid for rid, v in current.items())
        self.assertGreaterEqual(own * 100, 99 * len(current), when)

    def test_half_updated_blobs_stay_found_running_and_after_both_stops(self):
        data = temp_data_dir(self)
        olds, news = vectors(201, self.N), vectors(202, self.N)
        current = {}
        with Server(data) as server, server.client() as c:
            for i, (old, new) in enumerate(zip(olds, news)):
                rid = c.call("CreateRecord", pb.CreateRequest(header=blob_header(), body=packed(old))).rid
                current[rid] = old
                if i % 2:
                    c.call("UpdateRecord", pb.UpdateRequest(rid=rid, body=packed(new)))
                    current[rid] = new
            self.check(c, current, "running")
            self.assertEqual(server.interrupt(), 0)
        with Server(data) as server, server.client() as c:
            self.check(c, current, "after Ctrl-C")
            server.kill()
        with Server(data) as server, server.client() as c:
            self.check(c, current, "after SIGKILL")
            self.assertEqual(server.interrupt(), 0)

        # The node that the manifest names as the entry gets a new vector, then more blobs come.
        entry = manifest_entry(data)
        self.assertIn(entry, current)
        with Server(data) as server, server.client() as c:
            current[entry] = vectors(203, 1)[0]
            c.call("UpdateRecord", pb.UpdateRequest(rid=entry, body=packed(current[entry])))
            for v in vectors(204, 300):
                current[c.call("CreateRecord", pb.CreateRequest(header=blob_header(), body=packed(v))).rid] = v
            self.check(c, current, "entry updated after a clean stop, then 300 creates")


def folder_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(root, f))
    return total


def node_log_bytes(data):
    folder = os.path.join(data, "default", "paged-records")
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder) if f.startswith("data.9001."))


class UncleanRestartGrowthTest(unittest.TestCase):
    ROUNDS = 5
    PER_CALL = 1500
    DEBUG = {"ORVANEL_LOG": "debug"}

    def test_kills_in_the_middle_of_bulk_creates_keep_the_folder_bounded(self):
        data = temp_data_dir(self)
        acked = {}  # rid -> vector
        for round in range(self.ROUNDS):
            with Server(data, env=self.DEBUG) as server, ready_and_settled(server) as c:
                vs = vectors(round, self.PER_CALL)
                rids = blobs_whose_body_is_the_vector(c, vs)
                acked.update(zip(rids, map(tuple, vs)))
                before = node_log_bytes(data)
                call = threading.Thread(target=self.killed_call, args=(c, vectors(100 + round, self.PER_CALL)))
                call.start()
                # Killed while the engine inserts: the node log has grown past its size before the call.
                wait_for(lambda: node_log_bytes(data) > before, "the killed call to reach the vector index", guard=60)
                server.kill()
                call.join(30)
        with Server(data, env=self.DEBUG) as server, ready_and_settled(server) as c:
            for rid in random.Random(1).sample(sorted(acked), 100):
                hits = c.call("AnnSearch", pb.AnnRequest(query=list(acked[rid]), k=1)).hits
                self.assertEqual([h.rid for h in hits], [rid])
            unclean = folder_bytes(data)
            self.assertEqual(server.interrupt(), 0)
        with Server(data) as server, server.client():
            self.assertEqual(server.interrupt(), 0)
        graceful = folder_bytes(data)
        self.assertLessEqual(unclean, 4 * graceful, (unclean, graceful))

    @staticmethod
    def killed_call(c, vs):
        try:
            blobs_whose_body_is_the_vector(c, vs)
        except grpc.RpcError:
            pass  # the server is gone


class KilledBulkCreatesTest(unittest.TestCase):
    """Bulk creates killed half-way through their vector inserts, each followed by a restart that
    inserts the vectors the node log lacks, with no acknowledged vector write in between to
    compact the log: the data folder stays within a budget of the raw vectors it holds."""
    ROUNDS = 3
    PER_CALL = 6000

    @staticmethod
    def budget(vector_count):
        return 16 * vector_count * 4 * DIMS + (16 << 20)

    def test_the_node_log_stays_bounded_across_kills_and_restarts(self):
        data = temp_data_dir(self)
        acked = vectors(1, 200)
        with Server(data) as server, server.client() as c:
            acked_rids = blobs_whose_body_is_the_vector(c, acked)
        sizes = []
        for round in range(self.ROUNDS):
            with Server(data) as server, ready_and_settled(server) as c:
                vs = vectors(100 + round, self.PER_CALL)
                call = threading.Thread(target=UncleanRestartGrowthTest.killed_call, args=(c, vs))
                call.start()
                # Killed once half of the call's vectors are in the graph (the inserts run in
                # input order): the rest are inserted by the next open.
                probe = vs[self.PER_CALL // 2]
                wait_for(lambda: self.found_as_itself(c, probe), "the killed call's inserts to get half-way", guard=120)
                server.kill()
                call.join(30)
            sizes.append(folder_bytes(data))
        with Server(data) as server, ready_and_settled(server) as c:
            sizes.append(folder_bytes(data))
            blobs = c.call("CountRecords", pb.CountRecordsRequest(kind=5)).count
            for rid, v in zip(acked_rids, acked):
                hits = c.call("AnnSearch", pb.AnnRequest(query=v, k=1)).hits
                self.assertEqual([h.rid for h in hits], [rid])
        print("folder bytes per round:", sizes, "vector blobs:", blobs, file=sys.stderr)
        self.assertEqual(blobs, len(acked) + self.ROUNDS * self.PER_CALL)
        self.assertLessEqual(sizes[-1], self.budget(blobs), sizes)

    @staticmethod
    def found_as_itself(c, v):
        hits = c.call("AnnSearch", pb.AnnRequest(query=v, k=1)).hits
        return bool(hits) and hits[0].score < 1e-5


if __name__ == "__main__":
    unittest.main(verbosity=2)
