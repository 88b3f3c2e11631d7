"""Episodes and conflicts end to end: QueryEpisodes paged over 25,001 episodes, its cursor's
binding to the predicates, StreamEpisodes, GetEpisodeChain's
items on the wire, RecordEpisode's refusals, GetCoChangeContext, and ResolveConflict on the
stock server and on the test server with conflicts opened from a file, watched by a Subscribe
stream."""

import concurrent.futures
import json
import os
import tempfile
import threading
import unittest

from server_process import (SINGLE_THREADED_STREAMS, TEST_SERVER, Server, SharedServerCase, code_of, free_port, get,
                            pb, samples, temp_data_dir, value)

TERM = [("x-orvanel-leader-term", "1")]
DIGEST_MISMATCH = (3, "cursor predicate digest does not match current query")


def record_many(c, requests, metadata=()):
    """RecordEpisode for every request, many in flight at once; the replies in request order."""
    replies = []
    batch = 512
    for start in range(0, len(requests), batch):
        futures = [c.stub.RecordEpisode.future(r, metadata=list(metadata), timeout=60)
                   for r in requests[start:start + batch]]
        replies.extend(f.result() for f in futures)
    return replies


def episode(actor="agent", intent=1, subjects=(), parent=b"", payload=b""):
    return pb.RecordEpisodeRequest(actor=actor, intent=intent, subject_rids=list(subjects), parent_ulid=parent,
                                   payload=payload)


def query(c, **fields):
    return c.call("QueryEpisodes", pb.QueryEpisodesRequest(**fields))


def scrape_of(address):
    return samples(get(address, "/metrics"))


class EpisodePagingTest(SharedServerCase):
    """25,001 episodes on the in-memory engine: ids 1 to 25,001."""

    in_memory = True
    client_options = SINGLE_THREADED_STREAMS
    count = 25001

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        actors = ["alice", "bob", "carol"]
        requests = [episode(actors[i % 3], 1 + i % 9, [1000 + i % 50]) for i in range(cls.count)]
        replies = record_many(cls.c, requests)
        # Calls in flight together are numbered in the order they reach the engine: each id with
        # what it was recorded from, in id order.
        cls.recorded = sorted((int.from_bytes(reply.episode_id, "little"), request)
                              for reply, request in zip(replies, requests))

    def ids_where(self, keep):
        return [i for i, r in self.recorded if keep(r)]

    def test_pages_of_ten_thousand_with_the_cursor_on_the_last_item_only(self):
        seen, cursor, pages = [], b"", []
        while True:
            items = query(self.c, cursor=cursor)
            pages.append(len(items))
            self.assertTrue(all(not i.next_cursor for i in items[:-1]))
            seen.extend(int(i.episode_id, 16) for i in items)
            cursor = items[-1].next_cursor
            if not cursor:
                break
            self.assertEqual(len(cursor), 33)
            self.assertEqual(cursor[0], 1)
            self.assertEqual(int.from_bytes(cursor[1:17], "little"), int(items[-1].episode_id, 16))
        self.assertEqual(pages, [10000, 10000, 5001])
        self.assertEqual(seen, list(range(1, self.count + 1)))

    def test_a_cursor_continues_only_its_own_predicates(self):
        first = query(self.c, actor_globs=["a*", "b?b"], touched_rids=[1001, 1002], limit=3)
        cursor = first[-1].next_cursor
        self.assertEqual(len(cursor), 33)
        # The same predicates in another order, with another page size: the next page.
        more = query(self.c, actor_globs=["b?b", "a*"], touched_rids=[1002, 1001], limit=2, cursor=cursor)
        matching = self.ids_where(lambda r: r.actor in ("alice", "bob") and r.subject_rids[0] in (1001, 1002))
        self.assertEqual([int(i.episode_id, 16) for i in first + more], matching[:5])
        # One more rid: another query.
        self.assertEqual(code_of(lambda: query(self.c, actor_globs=["a*", "b?b"], touched_rids=[1001, 1002, 7],
                                               cursor=cursor)), DIGEST_MISMATCH)

    def test_a_page_that_ends_at_the_last_match_has_no_cursor(self):
        bob = self.ids_where(lambda r: r.actor == "bob" and r.subject_rids[0] == 1001)
        items = query(self.c, actor_globs=["bob"], touched_rids=[1001], limit=len(bob))
        self.assertEqual([int(i.episode_id, 16) for i in items], bob)
        self.assertFalse(items[-1].next_cursor)

    def test_stream_lists_every_episode_in_recording_order(self):
        items = self.c.call("StreamEpisodes", pb.EpisodeFilter())
        self.assertEqual(sorted(int(i.episode_id, 16) for i in items), [i for i, _ in self.recorded])
        self.assertEqual(sorted(i.sequence for i in items), list(range(1, self.count + 1)))
        self.assertFalse(any(i.next_cursor for i in items))
        carol = self.c.call("StreamEpisodes", pb.EpisodeFilter(actor="carol", intents=[4], subject_rid=9,
                                                                repo_id="r"))
        self.assertEqual(sorted(int(i.episode_id, 16) for i in carol), self.ids_where(lambda r: r.actor == "carol"))

    def test_readers_that_cancel_leave_the_server_serving(self):
        for method, request in (("QueryEpisodes", pb.QueryEpisodesRequest()),
                                ("StreamEpisodes", pb.EpisodeFilter())):
            stream = getattr(self.c.stub, method)(request, timeout=60)
            self.assertEqual([next(stream).episode_id for _ in range(2)], ["1", "2"])
            stream.cancel()
        self.assertEqual(len(query(self.c, limit=5)), 5)


class FileEngineEpisodeTest(unittest.TestCase):
    """RecordEpisode, the chain, co-change and the refusals on the file engine. (Episodes across a
    restart are a case of the engine conformance table.)"""

    def setUp(self):
        self.data = temp_data_dir(self)
        self.metrics = "127.0.0.1:%d" % free_port()

    def server(self):
        return Server(self.data, extra_args=["--metrics-bind", self.metrics])

    def test_concurrent_episodes_are_listed_with_rising_ids_and_start_times(self):
        with self.server() as server:
            clients = [server.client() for _ in range(8)]
            with concurrent.futures.ThreadPoolExecutor(len(clients)) as pool:
                list(pool.map(lambda c: [c.call("RecordEpisode", episode("a", 1, [7])) for _ in range(50)], clients))
            streamed = list(clients[0].call("StreamEpisodes", pb.EpisodeFilter()))
            for c in clients:
                c.close()
        self.assertEqual(len(streamed), 400)
        ids = [int(i.episode_id, 16) for i in streamed]
        times = [i.valid_from for i in streamed]
        self.assertEqual(sum(b < a for a, b in zip(ids, ids[1:])), 0, "id inversions in list order")
        self.assertEqual(sum(b < a for a, b in zip(times, times[1:])), 0, "start time inversions in list order")

    def test_chain_items_on_the_wire(self):
        with self.server() as server, server.client() as c:
            root = c.call("RecordEpisode", episode("r", 3, [5, 300]))
            child = c.call("RecordEpisode", episode("c", 1, parent=root.episode_id, payload=b"p"))
            raw = c.raw_server_stream("GetEpisodeChain", pb.EpisodeChainRequest(start_ulid=child.episode_id)
                                      .SerializeToString())
            self.assertEqual(len(raw), 2)
            self.assertIn(bytes([0x12, 0x10]) + root.episode_id, raw[0])
            # A root still carries its parent: sixteen zero bytes; its rids are one packed field.
            self.assertTrue(raw[1].startswith(bytes([0x0A, 0x10]) + root.episode_id + bytes([0x12, 0x10]) +
                                              bytes(16)), raw[1].hex())
            self.assertIn(bytes([0x32, 0x03, 0x05, 0xAC, 0x02]), raw[1])
            limited = c.call("GetEpisodeChain", pb.EpisodeChainRequest(start_ulid=child.episode_id, limit=1))
            self.assertEqual([i.episode_id for i in limited], [child.episode_id])
            self.assertEqual(c.call("GetEpisodeChain", pb.EpisodeChainRequest()), [])

            co = c.call("GetCoChangeContext", pb.CoChangeRequest(symbol_rid=5, top_n=8))
            self.assertEqual([(p.rid, p.co_change_count) for p in co.partners], [(300, 1)])
            self.assertEqual(co.symbol_event_count, 1)
            self.assertEqual(list(c.call("GetCoChangeContext", pb.CoChangeRequest(symbol_rid=5)).partners), [])

    def test_refusals_and_whether_they_count(self):
        with self.server() as server, server.client() as c:
            cases = [
                ("QueryEpisodes", pb.QueryEpisodesRequest(cursor=bytes(32)),
                 (3, "cursor length mismatch: expected 33 bytes, got 32"), True),
                ("QueryEpisodes", pb.QueryEpisodesRequest(cursor=bytes([2]) + bytes(32)),
                 (3, "cursor version mismatch: expected 1, got 2"), True),
                ("QueryEpisodes", pb.QueryEpisodesRequest(intents=[pb.Intent(intent=0)], conflict_classes=[4]),
                 (3, "unknown intent discriminant 0"), True),
                ("QueryEpisodes", pb.QueryEpisodesRequest(conflict_classes=[-2]),
                 (3, "unknown conflict class -2"), True),
                ("QueryEpisodes", pb.QueryEpisodesRequest(time_range=pb.TimeRange(from_micros=4, to_micros=4)),
                 (3, "time_range.to_micros must be strictly greater than from_micros"), True),
                ("GetEpisodeChain", pb.EpisodeChainRequest(start_ulid=bytes(15)),
                 (3, "ulid must be 16 bytes, got 15"), False),
                ("GetEpisodeChain", pb.EpisodeChainRequest(end_ulid=bytes(17)),
                 (3, "ulid must be 16 bytes, got 17"), False),
                ("RecordEpisode", episode(intent=10, parent=bytes(15)), (3, "bad intent 10"), False),
                ("RecordEpisode", episode(parent=bytes(15)), (3, "ulid must be 16 bytes, got 15"), False),
                ("RecordEpisode", episode(actor="x" * 70000), (13, "episode: actor exceeds 65535 bytes"), True),
                ("ResolveConflict", pb.ResolveConflictRequest(session_id=bytes(3), action=9),
                 (12, "resolve_conflict: ConflictRegistry not attached (call Handler::with_conflict_registry "
                      "on boot)"), True),
            ]
            timed_before = value(scrape_of(self.metrics), "orvanel_record_episode_duration_seconds_count",
                                 durability="barrier")
            for method, request, expected, counted in cases:
                with self.subTest(method=method, expected=expected):
                    before = value(scrape_of(self.metrics), "vestrion_grpc_requests_total", rpc=method)
                    self.assertEqual(code_of(lambda: c.call(method, request)), expected)
                    after = value(scrape_of(self.metrics), "vestrion_grpc_requests_total", rpc=method)
                    self.assertEqual(after - before, 1 if counted else 0)
            # Of the refusals, only the engine's was timed.
            self.assertEqual(value(scrape_of(self.metrics), "orvanel_record_episode_duration_seconds_count",
                                   durability="barrier") - timed_before, 1)


class ConflictTest(unittest.TestCase):
    """ResolveConflict on the test server, whose registry opens the conflicts of a file."""

    # (subject, class, opened_at); ids follow from 1.
    conflicts = [(10, "B", 5), (11, "A", 5), (12, "C", 5), (13, "A", 5), (14, "A", 1), (14, "C", 2),
                 (15, "B", 5)] + [(100 + i, "B", 5) for i in range(10)]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="orvanel-e2e-")
        path = os.path.join(cls.tmp.name, "conflicts.json")
        with open(path, "w") as f:
            json.dump([{"subject": s, "class": k, "opened_at": t, "parties": ["00" * 16]}
                       for s, k, t in cls.conflicts], f)
        cls.server = Server(None, extra_args=["--open-conflicts", path], binary=TEST_SERVER)
        cls.c = cls.server.client()

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.server.close()
        cls.tmp.cleanup()

    def resolve(self, subject, action, session=b""):
        return self.c.call("ResolveConflict", pb.ResolveConflictRequest(session_id=session, subject_rid=subject,
                                                                        action=action))

    def test_actions_replies_and_refusals(self):
        session = bytes(range(1, 17))
        merged = self.resolve(10, pb.AUTO_MERGE, session)
        self.assertEqual(merged.WhichOneof("outcome"), "auto_merged")
        self.assertEqual(len(merged.auto_merged.merge_episode), 16)
        self.assertEqual(list(merged.auto_merged.merged_properties), [])
        self.assertEqual(code_of(lambda: self.resolve(11, pb.AUTO_MERGE)),
                         (9, "auto-merge not applicable: class is A"))
        self.assertEqual(self.resolve(11, pb.YIELD).WhichOneof("outcome"), "yielded")
        escalated = self.resolve(12, pb.ESCALATE_TO_HUMAN)
        self.assertEqual(escalated.escalated.reason, "ESCALATE_TO_HUMAN requested by caller")
        self.assertEqual(code_of(lambda: self.resolve(12, pb.YIELD)), (5, "no open conflict for subject_rid 12"))
        # The search comes before the action's check.
        self.assertEqual(code_of(lambda: self.resolve(999, 7)), (5, "no open conflict for subject_rid 999"))
        self.assertEqual(code_of(lambda: self.resolve(13, 7)), (3, "unknown ResolutionAction discriminant 7"))
        self.assertEqual(code_of(lambda: self.resolve(13, -1)), (3, "unknown ResolutionAction discriminant -1"))
        self.assertEqual(code_of(lambda: self.resolve(13, 0, bytes(8))),
                         (3, "session_id must be 16 bytes when present"))
        # Two conflicts of one subject: the newer first, and the subject's count grows.
        self.assertEqual([self.resolve(14, pb.ESCALATE_TO_REBASE).rebase.rebase_count for _ in range(2)],
                         [1, 2])
        self.assertEqual(code_of(lambda: self.resolve(14, pb.ESCALATE_TO_REBASE)),
                         (5, "no open conflict for subject_rid 14"))

    def test_racing_calls_on_one_conflict_let_one_win(self):
        for subject in range(100, 110):
            barrier = threading.Barrier(2)

            def race():
                barrier.wait()
                return code_of(lambda: self.resolve(subject, pb.YIELD))

            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                codes = [f.result() for f in [pool.submit(race) for _ in range(2)]]
            self.assertEqual(sorted(code for code, _ in codes)[0], 0, codes)
            loser = max(codes)
            self.assertIn(loser[0], (5, 9), codes)  # found decided, or decided while it looked

    def test_a_subscriber_sees_episodes_and_resolutions_with_their_keys(self):
        stream = self.c.stub.Subscribe(pb.SubscribeRequest(), timeout=60)
        events = []
        got = threading.Condition()

        def read():
            try:
                for e in stream:
                    with got:
                        events.append(e)
                        got.notify_all()
            except Exception:  # the stream is cancelled at the end
                pass

        threading.Thread(target=read, daemon=True).start()

        def wait_for(pred):
            with got:
                self.assertTrue(got.wait_for(lambda: pred(events), timeout=20), events)

        # Recorded until the subscription is open, which the first event shows.
        recorded = []
        while True:
            recorded.append(self.c.call("RecordEpisode", episode("s", 2, [77], payload=b"pp"), metadata=TERM))
            with got:
                if got.wait_for(lambda: events, timeout=0.05):
                    break
        first = events[0]
        self.assertEqual(first.WhichOneof("event"), "episode_recorded")
        self.assertIn(first.episode_recorded.episode_id, [r.episode_id for r in recorded])
        self.assertEqual(first.cursor, first.episode_recorded.episode_id)
        self.assertEqual((first.episode_recorded.actor, list(first.episode_recorded.subject_rids),
                          first.episode_recorded.payload), ("s", [77], b"pp"))

        yielded = self.resolve(15, pb.YIELD, bytes(range(16)))
        wait_for(lambda ev: any(e.WhichOneof("event") == "conflict_resolved" for e in ev))
        resolved = [e for e in events if e.WhichOneof("event") == "conflict_resolved"]
        self.assertEqual(len(resolved), 1)
        body = resolved[0].conflict_resolved
        self.assertEqual((body.session_id, body.subject_rid, body.action, body.outcome_ulid),
                         (bytes(range(16)), 15, pb.YIELD, yielded.yielded.outcome_id))
        self.assertEqual(resolved[0].cursor, yielded.yielded.outcome_id)
        stream.cancel()

    def test_a_stale_fencing_token_wins_over_a_bad_intent(self):
        request = episode(intent=0, subjects=[42])
        request.fencing_token = 3
        self.assertEqual(code_of(lambda: self.c.call("RecordEpisode", request, metadata=TERM)),
                         (9, "no active lease on rid 42 but caller presented fencing token 3"))
        request.fencing_token = 0
        self.assertEqual(code_of(lambda: self.c.call("RecordEpisode", request, metadata=TERM)),
                         (3, "bad intent 0"))

    def test_a_bad_conflicts_file_stops_the_server(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump([{"subject": 1, "class": "D"}], f)
            f.flush()
            with Server(None, extra_args=["--open-conflicts", f.name], binary=TEST_SERVER) as server:
                self.assertEqual(server.proc.wait(timeout=20), 2)


if __name__ == "__main__":
    unittest.main()
