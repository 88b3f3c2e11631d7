"""Documents end to end: a two-client history made by the Y-CRDT package goes in through
YDocApplyUpdate and comes back through YDocGet, or through a live YDocSubscribe stream, into a
fresh document with the same content; the journal's byte cap refuses without spending a
sequence number; the stock server's answers without a journal or feed; and document updates and
bulk-created records reach a filterless Subscribe stream."""

import json
import os
import queue
import re
import shutil
import subprocess
import threading
import time
import unittest

import grpc

from server_process import TEST_SERVER, Server, pb, temp_data_dir

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ydoc_peer.cjs")
NODE_MODULES = os.path.join(os.environ["ORVANEL_BUILD_DIR"], "tests", "ydoc", "oracle", "node_modules")
NODE = shutil.which("node")
DOC = bytes(range(16))
ACK = re.compile(r"^ydoc_apply_update: blob_ulid=[0-9a-f]{32} update_seq=(\d+) state_vector_bytes=(\d+)$")
OPEN = 2**63 - 1


def peer(mode, stdin=None):
    env = dict(os.environ, NODE_PATH=NODE_MODULES)
    out = subprocess.run([NODE, PEER, mode], input=stdin, capture_output=True, text=True, env=env, check=True)
    return json.loads(out.stdout)


def apply(client, update, client_id, doc=DOC):
    ack = client.call("YDocApplyUpdate", pb.YDocApplyUpdateRequest(doc_id=doc, client_id=client_id, update=update))
    m = ACK.match(ack.message)
    if not (ack.ok and m):
        raise AssertionError("unexpected acknowledgement: " + ack.message)
    return int(m.group(1))


def refusal(call):
    try:
        call()
    except grpc.RpcError as e:
        return e.code(), e.details()
    raise AssertionError("the call was not refused")


class Reader:
    """Reads a server stream on a thread of its own, so the test can wait for its items."""

    def __init__(self, test, stream):
        self.items = queue.Queue()
        self.stream = stream
        test.addCleanup(stream.cancel)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            for item in self.stream:
                self.items.put(item)
        except grpc.RpcError:
            pass

    def next(self, bound=60.0):
        return self.items.get(timeout=bound)

    def first_while(self, poke, bound=60.0):
        """Pokes until the first item arrives (the server takes its receiver only once it
        handles the call); the bound only guards against a hang."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            poke()
            try:
                return self.items.get(timeout=0.2)
            except queue.Empty:
                pass
        raise AssertionError("the stream never delivered")


@unittest.skipUnless(NODE and os.path.isdir(NODE_MODULES), "node with the pinned Y-CRDT package is needed")
class DocumentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.history = peer("history")

    def setUp(self):
        self.server = Server(temp_data_dir(self), binary=TEST_SERVER)
        self.addCleanup(self.server.close)
        self.c = self.server.client()
        self.addCleanup(self.c.close)

    def updates(self):
        return [(u["client"], bytes.fromhex(u["hex"])) for u in self.history["updates"]]

    def test_updates_applied_come_back_merged_with_the_same_content(self):
        seqs = {}
        for client_id, update in self.updates():
            seqs[client_id] = seqs.get(client_id, 0) + 1
            self.assertEqual(apply(self.c, update, client_id), seqs[client_id])
        got = self.c.call("YDocGet", pb.YDocGetRequest(doc_id=DOC))
        self.assertEqual(got.doc_id, DOC)
        self.assertEqual(got.update_count, len(self.history["updates"]))
        self.assertGreater(got.latest_blob_time_micros, 0)
        content = peer("read", json.dumps([got.state_update.hex()]))
        self.assertEqual(content, self.history["content"])

        empty = self.c.call("YDocGet", pb.YDocGetRequest(doc_id=b"\x01" * 16))
        self.assertEqual((empty.state_update, empty.update_count, empty.latest_blob_time_micros), (b"\x00\x00", 0, 0))

    def test_a_document_fed_only_by_its_stream_converges(self):
        stream = self.c.channel.unary_stream("/orvanel.v1.Orvanel/YDocSubscribe",
                                             request_serializer=lambda m: m.SerializeToString(),
                                             response_deserializer=pb.YDocUpdateEvent.FromString)
        reader = Reader(self, stream(pb.YDocSubscribeRequest(doc_id=DOC), timeout=120))
        updates = self.updates()
        # Applying an update again changes nothing in a document, so the first one is repeated
        # until the stream is live.
        received = [reader.first_while(lambda: apply(self.c, updates[0][1], updates[0][0]))]
        apply(self.c, b"\x00\x00", 7, doc=b"\x02" * 16)  # another document's update is not streamed
        last = None
        for client_id, update in updates[1:]:
            last = (client_id, apply(self.c, update, client_id))
        while (received[-1].client_id, received[-1].update_seq) != last:
            received.append(reader.next())
        self.assertTrue(all(e.doc_id == DOC for e in received))
        content = peer("read", json.dumps([e.update.hex() for e in received]))
        self.assertEqual(content, self.history["content"])

    def test_refusals_name_the_fault(self):
        cases = [
            (pb.YDocApplyUpdateRequest(doc_id=b"x" * 15, client_id=0), grpc.StatusCode.INVALID_ARGUMENT,
             "doc_id must be exactly 16 bytes (u128 LE)"),
            (pb.YDocApplyUpdateRequest(doc_id=DOC, client_id=0, update=b"\x00\x00"), grpc.StatusCode.INVALID_ARGUMENT,
             "client_id must be non-zero"),
            (pb.YDocApplyUpdateRequest(doc_id=DOC, client_id=1, update=b"\x01\x01"), grpc.StatusCode.INVALID_ARGUMENT,
             "ydoc_apply_update: invalid Y-CRDT v1 update: "),
        ]
        for request, code, text in cases:
            got_code, details = refusal(lambda: self.c.call("YDocApplyUpdate", request))
            self.assertEqual(got_code, code, text)
            self.assertTrue(details.startswith(text), details)
        self.assertEqual(apply(self.c, b"\x00\x00", 1), 1, "refusals spend no sequence number")


class JournalCapTest(unittest.TestCase):
    def test_a_full_journal_refuses_without_spending_a_sequence_number(self):
        with Server(temp_data_dir(self), ["--doc-journal-cap", "120"], binary=TEST_SERVER) as server, \
                server.client() as c:
            self.assertEqual(apply(c, b"\x00\x00", 5), 1)  # 56 + 2 bytes
            self.assertEqual(apply(c, b"\x00\x00", 6), 1)
            code, details = refusal(lambda: apply(c, b"\x00\x00", 5))
            self.assertEqual((code, details),
                             (grpc.StatusCode.RESOURCE_EXHAUSTED, "ydoc_apply_update: document journal full (120 bytes)"))
            got = c.call("YDocGet", pb.YDocGetRequest(doc_id=DOC))
            self.assertEqual(got.update_count, 2)


class StockServerTest(unittest.TestCase):
    def test_without_journal_or_feed(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            cases = [
                (lambda: c.call("YDocApplyUpdate", pb.YDocApplyUpdateRequest(doc_id=b"x", client_id=0)),
                 grpc.StatusCode.INTERNAL, "ydoc_apply_update: doc_journal not configured"),
                (lambda: c.call("YDocGet", pb.YDocGetRequest(doc_id=DOC)),
                 grpc.StatusCode.UNIMPLEMENTED, "ydoc_get: doc_journal not configured"),
                (lambda: c.call("YDocSubscribe", pb.YDocSubscribeRequest(doc_id=b"x")),
                 grpc.StatusCode.INVALID_ARGUMENT, "doc_id must be exactly 16 bytes (u128 LE)"),
                (lambda: c.call("YDocSubscribe", pb.YDocSubscribeRequest(doc_id=DOC)),
                 grpc.StatusCode.UNIMPLEMENTED, "ydoc_subscribe: change_feed not configured"),
            ]
            for call, code, text in cases:
                self.assertEqual(refusal(call), (code, text))


class FilterlessSubscribeTest(unittest.TestCase):
    def test_bulk_created_records_and_document_updates_reach_the_stream(self):
        folder = temp_data_dir(self)
        marker = os.path.join(folder + "-publish.json")
        with open(marker, "w") as f:
            json.dump([{"record_created": {"rid": 999999, "kind": 1, "valid_at": 0, "intent": 0}}], f)
        self.addCleanup(os.remove, marker)
        with Server(folder, ["--publish", marker], binary=TEST_SERVER) as server, server.client() as c:
            subscribe = c.channel.unary_stream("/orvanel.v1.Orvanel/Subscribe",
                                               request_serializer=lambda m: m.SerializeToString(),
                                               response_deserializer=pb.SubscribeEvent.FromString)
            reader = Reader(self, subscribe(pb.SubscribeRequest(), timeout=120))
            # The marker is published once the stream is registered: from then on it sees all.
            self.assertEqual(reader.next().record_created.rid, 999999)

            header = pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN)
            created = c.call("BulkCreateNodes", [pb.NodeCreateRequest(header=header)])
            event = reader.next()
            self.assertEqual(event.WhichOneof("event"), "record_created")
            self.assertEqual(event.record_created.rid, created.rids[0])

            seq = apply(c, b"\x00\x00", 4)
            event = reader.next()
            self.assertEqual(event.WhichOneof("event"), "doc_updated")
            self.assertEqual((event.doc_updated.doc_id, event.doc_updated.client_id, event.doc_updated.update_seq,
                              event.doc_updated.update), (DOC, 4, seq, b"\x00\x00"))


if __name__ == "__main__":
    unittest.main()
