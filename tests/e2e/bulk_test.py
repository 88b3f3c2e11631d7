"""The bulk and stream writers end to end against the real binary, over a data folder and in
memory: a refused or cancelled bulk call writes nothing, a call past its buffer limit is
refused without the server's memory following the client, an InsertStream client that stops
reading holds the server back, each engine judges the items its own way, and a bulk insert
survives SIGKILL."""

import struct
import threading
import unittest

import grpc

from server_process import OPEN, Client, Server, SharedServerCase, pb, peak_resident_kib, temp_data_dir, wait_for

MIB = 1 << 20


def header(kind, valid_at=1000):
    return pb.RecordHeaderMsg(kind=kind, valid_at=valid_at, invalid_at=OPEN)


class BulkCases:
    """The cases both engines answer alike."""

    def count(self, kind=1):
        return self.c.call("CountRecords", pb.CountRecordsRequest(kind=kind)).count

    def counts(self):
        return [self.count(k) for k in range(1, 6)]

    def test_a_refused_stream_writes_nothing(self):
        good = [pb.CreateRequest(header=header(1), body=b"x")] * 2
        cases = [
            ("BulkInsert", good + [pb.CreateRequest(body=b"no header")], "header required"),
            ("BulkCreateNodes", [pb.NodeCreateRequest(header=header(1))] * 2 + [pb.NodeCreateRequest()],
             "header required"),
            ("BulkCreateRecords", [pb.RecordCreateRequest(header=header(2))] * 2
             + [pb.RecordCreateRequest(header=pb.RecordHeaderMsg(kind=4294967295))], "bad kind 4294967295"),
            ("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=b"\0" * 8),
                                       pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=b"\0" * 6)],
             "vector_le_f32 length must be a multiple of 4"),
        ]
        for method, messages, text in cases:
            before = self.counts()
            out = self.c.raw_call(method, [m.SerializeToString() for m in messages], kind="client_stream")
            self.assertEqual((out.code, out.details), (3, text), method)
            self.assertEqual(self.counts(), before, method)

    def test_a_header_rid_that_names_a_record_still_makes_a_new_one(self):
        existing = self.c.call("CreateRecord", pb.CreateRequest(header=header(3), body=b"old")).rid
        before = self.count(3)
        named = pb.RecordHeaderMsg(rid=existing, kind=3, valid_at=1000, invalid_at=OPEN)
        reply = self.c.call("BulkInsert", [pb.CreateRequest(header=named, body=b"new")])
        self.assertEqual((reply.inserted, reply.acknowledged), (1, 1))
        self.assertEqual(self.count(3), before + 1)
        self.assertEqual(self.c.call("LookupByRid", pb.RidRequest(rid=existing)).body, b"old")

    def test_a_cancelled_stream_writes_nothing(self):
        for method, message in [("BulkInsert", pb.CreateRequest(header=header(1), body=b"x")),
                                ("BulkCreateNodes", pb.NodeCreateRequest(header=header(1)))]:
            before = self.count()
            out = self.c.cancel_after(method, [message.SerializeToString()] * 3, 0.3)
            self.assertEqual(out.code, grpc.StatusCode.CANCELLED.value[0], method)
            # The server's call is over once a later call on the same connection answers.
            self.assertEqual(self.count(), before, method)

    def test_a_stream_past_its_buffer_limit_is_refused_and_its_memory_let_go(self):
        body = b"\xab" * (64 * 1024)
        # 256 MiB offered: a server that followed the client would grow by all of it. One that
        # stops at its 64 MiB budget grows by the budget plus what the transport holds and the
        # allocator keeps, which on a loaded machine varies by 20 MiB and more from run to run:
        # twice the budget is its bound.
        messages = [pb.CreateRequest(header=header(3), body=body).SerializeToString()] * 4096
        before_count = self.count(3)
        before = peak_resident_kib(self.server.proc.pid)
        out = self.c.raw_call("BulkInsert", messages, kind="client_stream", timeout=120)
        grown_mib = (peak_resident_kib(self.server.proc.pid) - before) / 1024
        print("peak resident growth of a refused 256 MiB BulkInsert: %.1f MiB" % grown_mib, flush=True)
        self.assertEqual((out.code, out.details),
                         (8, "BulkInsert: request stream exceeds 67108864 bytes; send smaller calls"))
        self.assertEqual(self.count(3), before_count)
        self.assertLess(grown_mib, 128)
        # The budget was given back: a call of half the limit goes through.
        ok = self.c.raw_call("BulkInsert", messages[:500], kind="client_stream", timeout=120)
        self.assertEqual(ok.code, 0)
        self.assertEqual(self.count(3), before_count + 500)

    def test_an_insert_stream_client_that_reads_nothing_holds_the_server_back(self):
        total = 12000
        sent = [0]

        def messages():
            for i in range(total):
                sent[0] += 1
                yield pb.GraphRecord(header=header(4, valid_at=i + 1), body=b"e")

        before = self.count(4)
        # Without bandwidth probing the client's window stays at its initial size, so the
        # replies it does not read fill it instead of its receive buffers.
        reader = Client(self.server.address, options=[("grpc.http2.bdp_probe", 0)])
        self.addCleanup(reader.close)
        call = reader.stub.InsertStream(messages(), timeout=300)
        # Wait until the count stands still: nothing is read while no reply is.
        seen = [before - 1, 0]

        def plateaued():
            now = self.count(4)
            seen[1] = seen[1] + 1 if now == seen[0] else 0
            seen[0] = now
            return seen[1] >= 10 and now > before

        wait_for(plateaued, "the record count to stand still", guard=60.0)
        held = seen[0] - before
        print("InsertStream creates while no reply was read: %d of %d" % (held, total), flush=True)
        self.assertLess(held, total)
        # Reading replies lets it go on: past every reply the client has now taken.
        replies = [next(call) for _ in range(held + 100)]
        self.assertEqual([r.inserted for r in replies[:3]], [1, 2, 3])
        wait_for(lambda: self.count(4) > before + held + 100, "the creates to resume", guard=60.0)
        call.cancel()


class FileEngineBulkTest(BulkCases, SharedServerCase):
    def test_the_file_engine_judges_each_item(self):
        vector = struct.pack("<64f", *range(64))
        blobs = self.c.call("BulkCreateVectorBlobs", [
            pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=vector),
            pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=b""),
            pb.VectorBlobCreateRequest(header=header(1), vector_le_f32=vector),
            pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=vector[:12]),
        ])
        self.assertEqual(blobs.created, 2)
        self.assertEqual([(f.index, f.error) for f in blobs.failures],
                         [(1, "vector payload must be non-empty"),
                          (2, "BulkCreateVectorBlobs requires RecordKind::VectorBlob, got Node")])
        for rid in blobs.rids:  # the short vector's record is stored too (only not indexed)
            self.assertEqual(self.c.call("LookupByRid", pb.RidRequest(rid=rid)).header.kind, 5)

        prop = pb.Property(key="k", value=pb.PropertyValue(string_value="v"))
        made = self.c.call("BulkCreateRecords", [
            pb.RecordCreateRequest(header=header(1), body=b"n", properties=[prop]),
            pb.RecordCreateRequest(header=header(5), body=b"v", properties=[prop]),
            pb.RecordCreateRequest(header=header(2), body=b"e", properties=[prop], stream_index=9),
        ])
        self.assertEqual(made.created, 2)
        self.assertEqual([(f.index, f.error) for f in made.failures],
                         [(1, "codec: typed properties are only supported on Node, Edge, and Episode records; "
                              "got VectorBlob")])
        stored = self.c.call("LookupByRid", pb.RidRequest(rid=made.rids[1]))
        self.assertEqual((stored.header.kind, list(stored.properties)), (2, [prop]))

        attached = self.c.call("BulkAttachEmbeddings", [
            pb.BulkEmbeddingItem(target_rid=made.rids[0], vector=list(map(float, range(64)))),
            pb.BulkEmbeddingItem(target_rid=made.rids[0], vector=[]),
            pb.BulkEmbeddingItem(target_rid=made.rids[0] + 999999, vector=list(map(float, range(64)))),
        ])
        self.assertEqual((attached.applied, list(attached.rejected_rids)), (1, [made.rids[0], made.rids[0] + 999999]))


class InMemoryBulkTest(BulkCases, SharedServerCase):
    in_memory = True

    def test_the_in_memory_engine_creates_every_item_it_is_given(self):
        vector = struct.pack("<3f", 1, 2, 3)
        blobs = self.c.call("BulkCreateVectorBlobs", [
            pb.VectorBlobCreateRequest(header=header(1), vector_le_f32=vector),  # no kind check
            pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=b""),
        ])
        self.assertEqual((blobs.created, [(f.index, f.error) for f in blobs.failures]),
                         (1, [(1, "vector payload must be non-empty")]))
        prop = pb.Property(key="k", value=pb.PropertyValue(string_value="v"))
        made = self.c.call("BulkCreateRecords", [pb.RecordCreateRequest(header=header(5), properties=[prop])])
        self.assertEqual((made.created, len(made.failures)), (1, 0))
        nodes = self.c.call("BulkCreateNodes", [pb.NodeCreateRequest(header=header(2))] * 3)
        self.assertEqual([r >> 48 for r in nodes.rids], [0, 0, 0])
        self.assertEqual([r - nodes.rids[0] for r in nodes.rids], [0, 1, 2])
        self.assertEqual(self.c.call("LookupByRid", pb.RidRequest(rid=nodes.rids[0])).header.kind, 2)


class BulkDurabilityTest(unittest.TestCase):
    def test_records_of_an_answered_bulk_insert_survive_sigkill(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            reply = c.call("BulkInsert", [pb.CreateRequest(header=header(1), body=b"%d" % i) for i in range(500)])
            self.assertEqual((reply.inserted, reply.acknowledged), (500, 500))
            server.kill()
        with Server(data) as server, server.client() as c:
            self.assertEqual(c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 500)


if __name__ == "__main__":
    unittest.main()
