"""Invariants that every write keeps, end to end against the real binary: no acknowledged write
vanishes under mixed load while another client begins and commits transactions; a find agrees
with a filtered count after the maintenance prune; the empty edge-type name survives restarts,
a forced index rebuild among them. The in-memory engine holds no transaction, tombstone, prune or
adjacency of its own, so only the mixed load runs on it as well. (Counts and walks across a kill
and a clean restart are cases of the engine conformance table.)"""

import random
import struct
import threading
import time
import unittest

import grpc

from server_process import OPEN, Server, pb, temp_data_dir

NODE, EDGE = 1, 2
SECOND = 1_000_000
DAY = 86_400 * SECOND


def now_micros():
    return time.time_ns() // 1000


def edge_body(type_name, source, target):
    name = type_name.encode()
    return struct.pack("<H", len(name)) + name + struct.pack("<QQ", source, target)


def text_prop(key, text):
    return pb.Property(key=key, value=pb.PropertyValue(string_value=text))


class Calls:
    def __init__(self, client):
        self.c = client

    def create(self, kind=NODE, body=b"", properties=(), invalid_at=OPEN):
        header = pb.RecordHeaderMsg(kind=kind, valid_at=1000, invalid_at=invalid_at)
        return self.c.call("CreateRecord", pb.CreateRequest(header=header, body=body,
                                                            properties=list(properties))).rid

    def count(self, kind=NODE, as_of=0, **filter_fields):
        request = pb.CountRecordsRequest(kind=kind, as_of_micros=as_of)
        if filter_fields:
            request.filter.CopyFrom(pb.CountFilter(**filter_fields))
        return self.c.call("CountRecords", request).count

    def counts(self):
        """(plain count, scan at the latest time) of the Nodes."""
        return self.count(), self.count(as_of=OPEN)

    def tombstone(self, rid, t):
        self.c.call("TombstoneAt", pb.TombstoneAtRequest(rid=rid, invalid_at_micros=t))


def restarted(test, data, how, env=None):
    """The server over `data` after the running one ended by `how` ("interrupt" or "kill")."""
    if how == "interrupt":
        test.assertEqual(test.server.interrupt(), 0)
    else:
        test.server.kill()
    test.server.close()
    return test.serve(data, env)


class WriteInvariantsTest(unittest.TestCase):
    def serve(self, data, env=None):
        self.server = Server(data, env=env)
        self.addCleanup(self.server.close)
        return Calls(self.server.client())

    def test_no_acknowledged_write_vanishes_under_a_transaction_thread(self):
        for engine in ("file", "memory"):
            with self.subTest(engine=engine):
                self.mixed_load(temp_data_dir(self) if engine == "file" else None)

    def mixed_load(self, data):
        calls = self.serve(data)
        writers, ops_each = 4, 120
        done = threading.Event()
        progress = [0]
        lock = threading.Lock()
        acked = {"creates": 0, "deletes": 0}
        errors = []
        failed_commits = []

        def writer(seed):
            rng = random.Random(seed)
            mine = []
            try:
                for _ in range(ops_each):
                    roll = rng.random()
                    if mine and roll < 0.3:
                        # Often the id just handed out: a provisional one while a transaction is open.
                        rid = mine.pop() if rng.random() < 0.7 else mine.pop(rng.randrange(len(mine)))
                        try:
                            calls.c.call("DeleteRecord", pb.DeleteRequest(rid=rid))
                            with lock:
                                acked["deletes"] += 1
                        except grpc.RpcError as e:
                            # A provisional id whose transaction has been committed names nothing.
                            if e.code() != grpc.StatusCode.NOT_FOUND:
                                raise
                    elif mine and roll < 0.45:
                        try:
                            calls.c.call("UpdateRecord", pb.UpdateRequest(rid=rng.choice(mine), body=b"u"))
                        except grpc.RpcError as e:
                            if e.code() != grpc.StatusCode.NOT_FOUND:
                                raise
                    else:
                        mine.append(calls.create(body=b"n"))
                        with lock:
                            acked["creates"] += 1
                    with lock:
                        progress[0] += 1
            except Exception as e:  # reported by the main thread
                errors.append(e)

        def transactions():
            try:
                while not done.is_set():
                    calls.c.call("BeginTransaction", pb.EmptyRequest())
                    # Hold the transaction open while the writers make a few more calls.
                    with lock:
                        target = progress[0] + 8
                    while not done.is_set():
                        with lock:
                            if progress[0] >= target:
                                break
                        time.sleep(0.001)
                    try:
                        calls.c.call("CommitTransaction", pb.TxHandle(tx_id=0))
                    except grpc.RpcError as e:
                        failed_commits.append(e.details())
            except Exception as e:
                errors.append(e)

        threads = [threading.Thread(target=writer, args=(seed,)) for seed in range(writers)]
        tx = threading.Thread(target=transactions)
        for t in threads + [tx]:
            t.start()
        for t in threads:
            t.join()
        done.set()
        tx.join()
        self.assertEqual(errors, [])
        calls.c.call("CommitTransaction", pb.TxHandle(tx_id=0))
        expected = acked["creates"] - acked["deletes"]
        self.assertEqual(calls.counts(), (expected, expected), (acked, failed_commits[:3]))
        self.assertEqual(failed_commits, [])

    def test_a_find_agrees_with_a_filtered_count_after_the_prune(self):
        data = temp_data_dir(self)
        env = {"ORVANEL_INDEX_MAINTENANCE_SECS": "1"}
        calls = self.serve(data, env)
        red = [text_prop("colour", "red")]
        calls.create(properties=red)
        revived = calls.create(properties=red)
        calls.tombstone(revived, now_micros() - 20 * DAY)
        self.server.wait_event("index maintenance: pruned dead/cold rids from prop_index")
        calls.tombstone(revived, OPEN)

        def check(calls, when):
            found = list(calls.c.stub.FindByProperty(pb.FindByPropertyRequest(
                record_kind=NODE, property_name="colour", property_value=b"red"), timeout=15))
            counted = calls.count(as_of=OPEN, property_key="colour",
                                  property_value=pb.PropertyValue(string_value="red"))
            self.assertEqual((len(found), counted), (2, 2), when)

        check(calls, "at once")
        check(restarted(self, data, "interrupt", env), "after a clean restart")

    def test_the_empty_edge_type_survives_every_restart(self):
        data = temp_data_dir(self)
        calls = self.serve(data)
        a, b, c = calls.create(), calls.create(), calls.create()
        calls.create(EDGE, edge_body("", a, b))
        calls.create(EDGE, edge_body("named", a, c))
        expected = ([(b, 1, 0)], [(c, 1, 0)])

        def one_hop(calls):
            return tuple(sorted((r.header.rid, r.depth, r.via_edge_rid) for r in calls.c.call(
                "Traverse", pb.TraversalRequest(start_rid=a, edge_types=[t], limit=10)).records)
                for t in ("", "named"))

        self.assertEqual(one_hop(calls), expected)
        self.assertEqual(one_hop(restarted(self, data, "interrupt")), expected, "fast-path restart")
        self.assertEqual(one_hop(restarted(self, data, "kill")), expected, "after a kill")
        forced = restarted(self, data, "interrupt", {"PENDRAKE_FORCE_INDEX_REBUILD": "1"})
        self.assertEqual(one_hop(forced), expected, "forced rebuild")


if __name__ == "__main__":
    unittest.main()
