"""Writes that end or remove records, end to end against the real binary over the file-backed
and the in-memory engine: UpdateRecord, DeleteRecord, TombstoneAt, TombstoneAtBatch,
TombstoneVectorBlob, TruncateKind and DeleteByProperty. Each test runs its rows on a fresh
server per engine; where the engines differ the rows say so."""

import struct
import subprocess
import time
import unittest

import grpc

from metrics_test import get, samples, value
from server_process import OPEN, Server, code_of, free_port, pb, temp_data_dir

ENGINES = ("file", "memory")
NODE, EDGE, SEGMENT, EPISODE, BLOB = 1, 2, 3, 4, 5
VECTOR = struct.pack("<64f", *[(i + 1) / 64 for i in range(64)])


def decode_raw(message):
    """The fields of an encoded message as protoc prints them, without a schema."""
    return subprocess.run(["protoc", "--decode_raw"], input=message, capture_output=True, check=True).stdout.decode()


def rid_text(rid):
    return "Rid(#%d:%d)" % (rid >> 48, rid & (2**48 - 1))


def now_micros():
    return time.time_ns() // 1000


class Writes:
    """One client's view of the records under test."""

    def __init__(self, client):
        self.c = client

    def create(self, kind, valid_at=100, invalid_at=OPEN, body=b"", **props):
        properties = [pb.Property(key=k, value=pb.PropertyValue(**v)) for k, v in props.items()]
        header = pb.RecordHeaderMsg(kind=kind, valid_at=valid_at, invalid_at=invalid_at)
        return self.c.call("CreateRecord", pb.CreateRequest(header=header, body=body, properties=properties)).rid

    def count(self, kind, as_of=0):
        """The maintained count at as-of 0, else a scan of the records visible at as_of."""
        return self.c.call("CountRecords", pb.CountRecordsRequest(kind=kind, as_of_micros=as_of)).count

    def lookup(self, rid, as_of=0):
        """The record's header, or None when the server answers NotFound."""
        try:
            return self.c.call("LookupByRid", pb.RidRequest(rid=rid, as_of_micros=as_of)).header
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.NOT_FOUND:
                raise
            return None

    def raw(self, method, message):
        """The reply's bytes, so that fields left off the wire can be seen."""
        out = self.c.raw_call(method, [message])
        assert out.ok, (out.code, out.details)
        return out.replies[0]

    def tombstone_batch(self, items):
        return self.c.call("TombstoneAtBatch", pb.TombstoneAtBatchRequest(
            items=[pb.TombstoneAtBatchItem(rid=r, invalid_at_micros=t) for r, t in items]))


class EngineTest(unittest.TestCase):
    def on_each_engine(self, body, engines=ENGINES):
        """Runs body(engine, writes) once per engine, each on a fresh server."""
        for engine in engines:
            with self.subTest(engine=engine):
                data = temp_data_dir(self) if engine == "file" else None
                with Server(data) as server, server.client() as c:
                    body(engine, Writes(c))


class TruncateKindTest(EngineTest):
    def test_deletes_every_record_of_the_kind_at_once(self):
        def rows(engine, w):
            nodes = [w.create(NODE), w.create(NODE, invalid_at=500), w.create(NODE, body=b"x")]
            edge = w.create(EDGE)
            # An open transaction holds neither the truncate nor the count.
            w.c.call("BeginTransaction", pb.EmptyRequest())
            self.assertEqual(w.c.call("TruncateKind", pb.TruncateKindRequest(kind=NODE)).rid, 3)
            self.assertEqual(w.count(NODE), 0)
            w.c.call("RollbackTransaction", pb.TxHandle())
            self.assertEqual((w.count(NODE), w.count(EDGE)), (0, 1))
            self.assertEqual([w.lookup(r, as_of=200) for r in nodes], [None] * 3)
            self.assertEqual(w.lookup(edge).rid, edge)
            # deleted 0 and an empty kind: the empty message.
            self.assertEqual(w.raw("TruncateKind", pb.TruncateKindRequest(kind=NODE).SerializeToString()), b"")
            self.assertEqual(w.raw("TruncateKind", pb.TruncateKindRequest(kind=SEGMENT).SerializeToString()), b"")
            for kind in (0, 6):
                self.assertEqual(code_of(lambda: w.c.call("TruncateKind", pb.TruncateKindRequest(kind=kind))),
                                 (3, "bad kind %d" % kind))
            minus_one = w.c.raw_call("TruncateKind", [b"\x08" + b"\xff" * 9 + b"\x01"])
            self.assertEqual((minus_one.code, minus_one.details), (3, "bad kind 4294967295"))

        self.on_each_engine(rows)


class TombstoneAtTest(EngineTest):
    def test_file_engine_ends_validity_and_keeps_the_record_for_truncate(self):
        def rows(engine, w):
            ended = w.create(NODE)
            future = w.create(NODE)
            self.assertEqual(w.count(NODE), 2)
            reply = w.raw("TombstoneAt", pb.TombstoneAtRequest(rid=ended, invalid_at_micros=0).SerializeToString())
            self.assertEqual(decode_raw(reply), "1: 1\n")  # ok only, no message
            for as_of in (0, 1, 100, 101, now_micros(), -1):
                self.assertIsNone(w.lookup(ended, as_of), as_of)
            self.assertEqual(w.count(NODE), 1)
            # Ending it again is still ok, and changes no count.
            self.assertTrue(w.c.call("TombstoneAt", pb.TombstoneAtRequest(rid=ended, invalid_at_micros=50)).ok)
            self.assertEqual(w.count(NODE), 1)

            later = now_micros() + 3_600_000_000
            self.assertTrue(w.c.call("TombstoneAt", pb.TombstoneAtRequest(rid=future, invalid_at_micros=later)).ok)
            self.assertIsNone(w.lookup(future))  # as-of 0 reads as the largest time
            self.assertEqual(w.lookup(future, now_micros()).invalid_at, later)
            # Still visible now, but its validity has an end: the maintained count, which counts
            # what a count at the latest time sees, leaves it out at once.
            self.assertEqual(w.count(NODE), 0)
            self.assertEqual(w.count(NODE, as_of=now_micros()), 1)

            # An ended record is still a record: truncate deletes and counts it.
            self.assertEqual(w.c.call("TruncateKind", pb.TruncateKindRequest(kind=NODE)).rid, 2)
            for rid in (ended, (NODE << 48) | 987654):
                self.assertEqual(code_of(lambda: w.c.call("TombstoneAt", pb.TombstoneAtRequest(rid=rid))),
                                 (5, "record not found: " + rid_text(rid)))

        self.on_each_engine(rows, engines=["file"])

    def test_memory_engine_has_no_tombstones(self):
        def rows(engine, w):
            live = w.create(NODE)
            for rid in (live, 424242, 0):
                self.assertEqual(code_of(lambda: w.c.call("TombstoneAt", pb.TombstoneAtRequest(
                    rid=rid, invalid_at_micros=5))), (12, "not implemented"))
            self.assertEqual(w.lookup(live).rid, live)
            reply = w.tombstone_batch([(live, 0), (live, 1), (7, 2)])
            self.assertEqual((reply.applied, list(reply.rejected_rids)), (0, [live, live, 7]))
            self.assertEqual(w.raw("TombstoneAtBatch", b""), b"")

        self.on_each_engine(rows, engines=["memory"])


class TombstoneAtBatchTest(EngineTest):
    def test_batch_ends_validity_and_refuses_absent_and_deleted_records(self):
        data = temp_data_dir(self)
        past, later = 1_000, now_micros() + 3_600_000_000
        with Server(data) as server, server.client() as c:
            w = Writes(c)
            a, b, gone = w.create(NODE), w.create(NODE), w.create(EDGE)
            c.call("DeleteRecord", pb.DeleteRequest(rid=gone))
            missing = (NODE << 48) | 777777
            self.assertEqual(w.raw("TombstoneAtBatch", b""), b"")  # no items: nothing on the wire
            reply = w.tombstone_batch([(a, past), (missing, past), (a, past + 1), (b, later), (gone, past)])
            self.assertEqual((reply.applied, list(reply.rejected_rids)), (3, [missing, gone]))
            self.assertEqual(w.count(NODE), 0)  # a and b both have an end now
            self.assertEqual(w.count(NODE, as_of=now_micros()), 1)  # b ends later
            self.assertIsNone(w.lookup(a, as_of=past + 1))
            self.assertEqual(w.lookup(a, as_of=past).invalid_at, past + 1)  # the later item won
            self.assertEqual(w.lookup(b, as_of=now_micros()).invalid_at, later)
            self.assertIsNone(w.lookup(gone, as_of=200))


    def test_a_record_named_many_times_is_written_once_at_its_last_time(self):
        metrics = "127.0.0.1:%d" % free_port()
        with Server(temp_data_dir(self), extra_args=["--metrics-bind", metrics]) as server, server.client() as c:
            w = Writes(c)
            record = w.create(NODE, body=b"r" * (1 << 20))
            logged = lambda: value(samples(get(metrics, "/metrics")), "vestrion_wal_bytes_written_total")
            before = logged()
            # The last time given is neither the earliest nor the latest of the batch.
            times = [1000 + (k * 37) % 100 for k in range(100)]
            reply = w.tombstone_batch([(record, t) for t in times])
            self.assertEqual((reply.applied, list(reply.rejected_rids)), (100, []))
            self.assertEqual(w.lookup(record, as_of=times[-1] - 1).invalid_at, times[-1])
            self.assertIsNone(w.lookup(record, as_of=times[-1]))
            # One frame of the record, not one per item.
            self.assertLess(logged() - before, 2 << 20)


class DeleteByPropertyTest(EngineTest):
    def test_matches_by_value_text_over_every_type(self):
        def rows(engine, w):
            matches_42 = [w.create(NODE, v={"int_value": 42}), w.create(NODE, v={"double_value": 42.0}),
                          w.create(NODE, v={"string_value": "42"}),
                          w.create(NODE, invalid_at=150, v={"int_value": 42})]  # ended: matches all the same
            matches_empty = [w.create(NODE, v={"string_value": ""}), w.create(NODE, v={"bytes_value": b""}),
                             w.create(NODE, v={"null_value": pb.PropertyNull()})]
            kept = [w.create(NODE, v={"double_value": 42.5}), w.create(NODE, v={"int_value": -42}),
                    w.create(NODE, v={"string_value": " 42"}), w.create(NODE, w={"int_value": 42}),
                    w.create(EDGE, v={"int_value": 42})]
            delete = lambda kind, name, value: w.c.call("DeleteByProperty", pb.DeleteByPropertyRequest(  # noqa: E731
                kind=kind, property_name=name, property_value=value)).rid
            self.assertEqual(delete(NODE, " v", "42"), 0)  # nothing is trimmed
            self.assertEqual(delete(NODE, "v", "42"), 4)
            self.assertEqual(delete(NODE, "v", ""), 3)
            self.assertEqual(delete(NODE, "v", "-42"), 1)
            self.assertEqual([w.lookup(r, as_of=120) for r in matches_42 + matches_empty], [None] * 7)
            survivors = [kept[0]] + kept[2:]
            self.assertEqual([w.lookup(r).rid for r in survivors], survivors)
            self.assertEqual((w.count(NODE), w.count(EDGE)), (3, 1))
            empty = pb.DeleteByPropertyRequest(kind=NODE, property_name="v", property_value="nothing")
            self.assertEqual(w.raw("DeleteByProperty", empty.SerializeToString()), b"")

            refusals = [
                (pb.DeleteByPropertyRequest(kind=9).SerializeToString(), "bad kind 9"),
                (pb.DeleteByPropertyRequest(kind=0, property_name="v").SerializeToString(), "bad kind 0"),
                (b"\x08" + b"\xff" * 9 + b"\x01\x12\x01v", "bad kind 4294967295"),
                (pb.DeleteByPropertyRequest(kind=NODE, property_value="42").SerializeToString(),
                 "property_name must not be empty"),
            ]
            for message, text in refusals:
                out = w.c.raw_call("DeleteByProperty", [message])
                self.assertEqual((out.code, out.details), (3, text))

        self.on_each_engine(rows)


class TombstoneVectorBlobTest(EngineTest):
    def test_file_engine_deletes_whatever_the_kind(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            w = Writes(c)
            blob, node, other = w.create(BLOB, body=VECTOR), w.create(NODE), w.create(BLOB, body=VECTOR)
            for rid, as_of in ((blob, 0), (node, -5)):
                reply = w.raw("TombstoneVectorBlob", pb.VectorBlobRid(rid=rid, as_of_micros=as_of).SerializeToString())
                self.assertEqual(decode_raw(reply), "1: 1\n")
            self.assertEqual((w.count(BLOB), w.count(NODE)), (1, 0))
            absent = (BLOB << 48) | 31337
            self.assertEqual(code_of(lambda: c.call("TombstoneVectorBlob", pb.VectorBlobRid(rid=absent))),
                             (5, "record not found: " + rid_text(absent)))
            self.assertEqual((w.lookup(blob), w.lookup(node), w.lookup(other).rid), (None, None, other))

    def test_memory_engine_holds_no_vector_for_a_single_create(self):
        def rows(engine, w):
            for rid in (w.create(BLOB, body=VECTOR), w.create(NODE), 99):
                self.assertEqual(code_of(lambda: w.c.call("TombstoneVectorBlob", pb.VectorBlobRid(rid=rid))),
                                 (5, "record not found: " + rid_text(rid)))
            self.assertEqual((w.count(BLOB), w.count(NODE)), (1, 1))

        self.on_each_engine(rows, engines=["memory"])


class UpdateDeleteTest(EngineTest):
    def test_update_and_delete_reach_the_engine_as_sent(self):
        def rows(engine, w):
            rid = w.create(NODE, body=b"first")
            reply = w.raw("UpdateRecord", pb.UpdateRequest(rid=rid).SerializeToString())
            self.assertEqual(decode_raw(reply), "1: 1\n")
            self.assertEqual(w.c.call("LookupByRid", pb.RidRequest(rid=rid)).body, b"")
            self.assertEqual(code_of(lambda: w.c.call("UpdateRecord", pb.UpdateRequest(rid=0, body=b"x"))),
                             (5, "record not found: Rid(#0:0)"))
            never = (NODE << 48) | 555555
            expected = (5, "record not found: " + rid_text(never)) if engine == "file" else (0, "")
            self.assertEqual(code_of(lambda: w.c.call("DeleteRecord", pb.DeleteRequest(rid=never))), expected)
            self.assertTrue(w.c.call("DeleteRecord", pb.DeleteRequest(rid=rid)).ok)
            self.assertIsNone(w.lookup(rid))
            self.assertEqual(code_of(lambda: w.c.call("UpdateRecord", pb.UpdateRequest(rid=rid, body=b"x"))),
                             (5, "record not found: " + rid_text(rid)))

        self.on_each_engine(rows)

    def test_file_engine_transaction_holds_update_and_delete_only(self):
        def rows(engine, w):
            kept, dropped = w.create(NODE, body=b"old"), w.create(NODE)
            ended, by_property, blob = w.create(EDGE), w.create(EPISODE, g={"bool_value": True}), w.create(BLOB)
            w.c.call("BeginTransaction", pb.EmptyRequest())
            self.assertTrue(w.c.call("UpdateRecord", pb.UpdateRequest(rid=kept, body=b"new")).ok)
            self.assertTrue(w.c.call("DeleteRecord", pb.DeleteRequest(rid=dropped)).ok)
            self.assertEqual((w.c.call("LookupByRid", pb.RidRequest(rid=kept)).body, w.count(NODE)), (b"old", 2))
            # The other writes act at once, and a rollback does not undo them.
            self.assertTrue(w.c.call("TombstoneAt", pb.TombstoneAtRequest(rid=ended, invalid_at_micros=1)).ok)
            self.assertEqual(w.tombstone_batch([(ended, 2)]).applied, 1)
            self.assertEqual(w.c.call("DeleteByProperty", pb.DeleteByPropertyRequest(
                kind=EPISODE, property_name="g", property_value="true")).rid, 1)
            self.assertTrue(w.c.call("TombstoneVectorBlob", pb.VectorBlobRid(rid=blob)).ok)
            w.c.call("RollbackTransaction", pb.TxHandle())
            self.assertEqual([w.lookup(r, as_of=100) for r in (ended, by_property, blob)], [None] * 3)
            self.assertEqual((w.count(EDGE), w.count(EPISODE), w.count(BLOB)), (0, 0, 0))
            self.assertEqual((w.c.call("LookupByRid", pb.RidRequest(rid=kept)).body, w.count(NODE)), (b"old", 2))

            w.c.call("BeginTransaction", pb.EmptyRequest())
            self.assertTrue(w.c.call("UpdateRecord", pb.UpdateRequest(rid=kept, body=b"new")).ok)
            self.assertTrue(w.c.call("DeleteRecord", pb.DeleteRequest(rid=dropped)).ok)
            self.assertTrue(w.c.call("CommitTransaction", pb.TxHandle()).ok)
            self.assertEqual((w.c.call("LookupByRid", pb.RidRequest(rid=kept)).body, w.count(NODE)), (b"new", 1))
            self.assertIsNone(w.lookup(dropped))

        self.on_each_engine(rows, engines=["file"])


class CountedTest(unittest.TestCase):
    def test_refusals_are_not_counted_and_engine_failures_are(self):
        metrics = "127.0.0.1:%d" % free_port()
        with Server(temp_data_dir(self), extra_args=["--metrics-bind", metrics]) as server, server.client() as c:
            def requests_counted():
                scrape = samples(get(metrics, "/metrics"))
                return {rpc: value(scrape, "vestrion_grpc_requests_total", rpc=rpc) for rpc in (
                    "UpdateRecord", "DeleteRecord", "TombstoneAt", "TombstoneAtBatch", "TombstoneVectorBlob",
                    "TruncateKind", "DeleteByProperty")}

            before = requests_counted()
            absent = (NODE << 48) | 4040
            refused = [("TruncateKind", pb.TruncateKindRequest(kind=0)),
                       ("DeleteByProperty", pb.DeleteByPropertyRequest(kind=9, property_name="k"))]
            failed = [("UpdateRecord", pb.UpdateRequest(rid=absent)), ("DeleteRecord", pb.DeleteRequest(rid=absent)),
                      ("TombstoneAt", pb.TombstoneAtRequest(rid=absent)),
                      ("TombstoneVectorBlob", pb.VectorBlobRid(rid=absent))]
            served = [("TombstoneAtBatch", pb.TombstoneAtBatchRequest()),
                      ("TruncateKind", pb.TruncateKindRequest(kind=EPISODE)),
                      ("DeleteByProperty", pb.DeleteByPropertyRequest(kind=NODE, property_name="k"))]
            for code, calls in ((3, refused), (5, failed), (0, served)):
                for method, request in calls:
                    self.assertEqual(code_of(lambda: c.call(method, request))[0], code, method)
            after = requests_counted()
            self.assertEqual({rpc: after[rpc] - before[rpc] for rpc in after}, dict.fromkeys(after, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
