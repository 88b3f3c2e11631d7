"""Subscribe streams end to end: the stock server answers Unimplemented; the test server's
change feed streams published events, checks resume cursors (minted here with the b3sum
tool under the server's fixed key), replays from its fixture, and ends a client that reads
nothing with DataLoss once its feed ring laps it."""

import json
import os
import re
import subprocess
import tempfile
import unittest

import grpc

from server_process import TEST_SERVER, Server, pb, temp_data_dir

KEY = bytes(range(32))
SUBSCRIBE = "/orvanel.v1.Orvanel/Subscribe"


def mint(payload, key=KEY):
    """A 40-byte resume cursor: payload and the first 16 bytes of its keyed BLAKE3 tag."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(payload)
        f.flush()
        out = subprocess.run(["b3sum", "--keyed", "--no-names", "-l", "16", f.name], input=key,
                             capture_output=True, check=True).stdout
    return payload + bytes.fromhex(out.decode().strip())


def record_created(rid, kind=1, valid_at=0, intent=0):
    return {"record_created": {"rid": rid, "kind": kind, "valid_at": valid_at, "intent": intent}}


def event_hex(event):
    return {"hex": event.SerializeToString().hex()}


class FeedServer:
    """A test server with the feed switches; `publish` and `replay` are written as files."""

    def __init__(self, test, publish=None, replay=None, capacity=None):
        folder = tempfile.mkdtemp(prefix="orvanel-feed-")
        test.addCleanup(lambda: subprocess.run(["rm", "-rf", folder]))
        args = ["--cursor-key", KEY.hex()]
        for name, content in (("publish", publish), ("replay", replay)):
            if content is not None:
                path = os.path.join(folder, name + ".json")
                with open(path, "w") as f:
                    json.dump(content, f)
                args += ["--" + name, path]
        if capacity is not None:
            args += ["--feed-capacity", str(capacity)]
        self.server = Server(temp_data_dir(test), args, binary=TEST_SERVER)
        test.addCleanup(self.server.close)
        self.client = self.server.client()
        test.addCleanup(self.client.close)

    def open(self, request=None):
        """A raw Subscribe stream: an iterator of reply bytes."""
        fn = self.client.channel.unary_stream(SUBSCRIBE, request_serializer=lambda b: b,
                                              response_deserializer=lambda b: b)
        return fn((request or pb.SubscribeRequest()).SerializeToString(), timeout=60)


def take(stream, n):
    return [next(stream) for _ in range(n)]


def status_of(stream):
    """Reads to the end: (replies, code, details)."""
    replies = []
    try:
        for r in stream:
            replies.append(r)
    except grpc.RpcError as e:
        return replies, e.code().value[0], e.details()
    return replies, 0, ""


class StockServerTest(unittest.TestCase):
    def test_subscribe_without_a_feed_is_unimplemented(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            with self.assertRaises(grpc.RpcError) as caught:
                c.call("Subscribe", pb.SubscribeRequest())
            self.assertEqual(caught.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
            self.assertEqual(caught.exception.details(), "subscribe: change_feed not configured (legacy boot)")


class FeedTest(unittest.TestCase):
    def test_published_events_reach_a_filterless_stream_with_their_keys(self):
        resolved = pb.SubscribeEvent(conflict_resolved=pb.ConflictResolvedEvent(
            session_id=b"s" * 16, subject_rid=7, action=2, outcome_ulid=b"\x09" * 16), cursor=b"\x09" * 16)
        publish = [
            record_created(5),
            {"doc_update": {"doc_id": "01" * 16, "client_id": 3, "update_seq": 1, "update": "0000",
                            "published_at_micros": 11}},
            {"episode": {"ulid": "02" * 16, "episode_id": 4, "actor": "ada", "intent": 2,
                         "subject_rids": [7, 9], "recorded_at_micros": 12, "conflict_class": 1,
                         "payload": "abcd"}},
            event_hex(resolved),
        ]
        feed = FeedServer(self, publish=publish)
        stream = feed.open(pb.SubscribeRequest(type_ids=[3], channel_capacity=1000))
        raw = take(stream, 4)
        stream.cancel()
        self.assertEqual(raw[0].hex(), "5a0e080510012a080500000000000000" + "52080500000000000000",
                         "the member, then the key")
        events = [pb.SubscribeEvent.FromString(r) for r in raw]
        self.assertEqual([e.WhichOneof("event") for e in events],
                         ["record_created", "doc_updated", "episode_recorded", "conflict_resolved"])
        self.assertEqual(events[1].cursor, (1).to_bytes(8, "little"))
        self.assertEqual(events[1].doc_updated.update, b"\x00\x00")
        self.assertEqual(events[2].cursor, b"\x02" * 16)
        self.assertEqual(list(events[2].episode_recorded.subject_rids), [7, 9])
        self.assertEqual(events[2].episode_recorded.payload, b"\xab\xcd")
        self.assertEqual(events[3], resolved)

    def test_bad_cursors_are_refused(self):
        feed = FeedServer(self)
        cases = [
            (b"\x00" * 12, "invalid resume_cursor: cursor length mismatch: expected 40, got 12"),
            (mint(b"\x01" * 24, key=b"\x07" * 32),
             "invalid resume_cursor: cursor digest mismatch: tampered, truncated, or minted by a prior process"),
        ]
        for cursor, text in cases:
            _, code, details = status_of(feed.open(pb.SubscribeRequest(resume_cursor=cursor)))
            self.assertEqual((code, details), (3, text))

    def test_resume_replays_from_the_source_then_goes_live_or_ends_with_its_error(self):
        replayed = pb.SubscribeEvent(record_created=pb.RecordCreatedEvent(rid=2), cursor=b"r")
        skipped = pb.SubscribeEvent(record_created=pb.RecordCreatedEvent(rid=3))
        good, bad = b"\x01" * 24, b"\x02" * 24
        replay = {good.hex(): {"events": [event_hex(replayed), event_hex(skipped), event_hex(replayed)]},
                  bad.hex(): {"error": {"code": 5, "message": "cursor too old"}}}
        feed = FeedServer(self, replay=replay, publish=[record_created(4), record_created(2)])
        stream = feed.open(pb.SubscribeRequest(rids=[2], resume_cursor=mint(good)))
        got = [pb.SubscribeEvent.FromString(r) for r in take(stream, 3)]
        stream.cancel()
        self.assertEqual(got[:2], [replayed, replayed], "replayed events pass the filter, duplicates stay")
        self.assertEqual(got[2].record_created.rid, 2, "then the live events that pass")

        replies, code, details = status_of(feed.open(pb.SubscribeRequest(resume_cursor=mint(bad))))
        self.assertEqual((replies, code, details), ([], 5, "cursor too old"))

    def test_resume_without_a_replay_source_is_refused_as_the_only_item(self):
        feed = FeedServer(self)
        replies, code, details = status_of(feed.open(pb.SubscribeRequest(resume_cursor=mint(b"\x05" * 24))))
        self.assertEqual((replies, code, details),
                         ([], 9, "subscribe: resume is not available: no replay source"))

    def test_a_client_that_reads_nothing_is_lapped_and_ends_with_data_loss(self):
        update = {"doc_update": {"doc_id": "01" * 16, "client_id": 1, "update_seq": 1, "update": "ab" * 4096},
                  "repeat": 3000}
        feed = FeedServer(self, publish=[update], capacity=4)
        stream = feed.open()
        feed.server.wait_event("published events", timeout=60)
        replies, code, details = status_of(stream)
        # The ring laps the subscription at once or after it buffered some: either way what
        # was buffered arrives before the status, and nothing is counted twice.
        self.assertEqual(code, 15)
        self.assertRegex(details, r"^subscribe: receiver lagged by \d+ events; reconnect with a cursor$")
        missed = int(re.search(r"\d+", details).group())
        self.assertLessEqual(len(replies) + missed, 3000)
        self.assertTrue(all(pb.SubscribeEvent.FromString(r).doc_updated.client_id == 1 for r in replies))


if __name__ == "__main__":
    unittest.main()
