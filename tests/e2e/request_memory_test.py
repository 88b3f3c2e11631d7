"""What a request that decodes into far more than it weighs costs the server: eight
concurrent 4 MiB CreateRecord frames of empty properties are refused by the decoder's budget,
and the growth of the server's peak resident size (VmHWM) is reported. A FindByProperty call
or QueryEpisodes call that is not read holds one chunk of its result and its reply channel, not
the whole result."""

import threading
import unittest

import h2.events
import h2.settings

import raw_h2
from server_process import OPEN, Server, pb, peak_resident_kib, temp_data_dir

FRAME = b"\x22\x00" * (1 << 21)  # 2,097,152 empty `properties` entries: exactly 4 MiB
REFUSED = ("failed to decode Protobuf message: CreateRequest.properties: "
           "decoded size exceeds 34603008 bytes")
CONCURRENT = 8
BUDGET_MIB = 512  # the server's request memory budget
# Peak growth allowed: the budget, a quarter more for what the allocator keeps and the
# transport holds, and a fixed allowance for the rest of the process.
GROWTH_BOUND_MIB = 1.25 * BUDGET_MIB + 64


def unread_growth_mib(server, open_call, unread=10):
    """The peak resident growth while `unread` calls opened with `open_call()` are not read
    beyond their first item (by then each has run: a whole result would have been built)."""
    before = peak_resident_kib(server.proc.pid)
    streams = [open_call() for _ in range(unread)]
    for stream in streams:
        next(stream)
    grown_mib = (peak_resident_kib(server.proc.pid) - before) / 1024
    for stream in streams:
        stream.cancel()
    return grown_mib


class RequestMemoryTest(unittest.TestCase):
    def test_amplified_frames_are_refused_within_the_decode_budget(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            before = peak_resident_kib(server.proc.pid)
            start = threading.Barrier(CONCURRENT)
            outcomes = [None] * CONCURRENT

            def send(i):
                start.wait()
                outcomes[i] = c.raw_call("CreateRecord", [FRAME], timeout=120)

            threads = [threading.Thread(target=send, args=(i,)) for i in range(CONCURRENT)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            grown_mib = (peak_resident_kib(server.proc.pid) - before) / 1024
            print("peak resident growth under %d concurrent amplified frames: %.1f MiB"
                  % (CONCURRENT, grown_mib), flush=True)
            for out in outcomes:
                self.assertEqual((out.code, out.details), (13, REFUSED))
            # The budget itself is asserted by the decoder's unit tests; here only a bound
            # that no scheduling can break: each request holds at most its frame, its copy
            # and its budget, far below the ~170 MB that each took when decoded in full. (The
            # decoder refuses these before allocating any element: ~40-50 MiB in all.)
            self.assertLess(grown_mib, CONCURRENT * (4 + 4 + 33))
            self.assertTrue(c.call("Ping", pb.PingRequest()).server_version)


    def test_unread_finds_hold_one_chunk_each(self):
        body = b"b" * (64 << 10)
        records, unread = 768, 10  # a 48 MiB result
        with Server(temp_data_dir(self)) as server, server.client() as c:
            prop = pb.Property(key="grp", value=pb.PropertyValue(string_value="big"))
            for start in range(0, records, 96):
                items = [pb.RecordCreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN), body=body,
                                                properties=[prop]) for _ in range(96)]
                self.assertEqual(c.stub.BulkCreateRecords(iter(items), timeout=120).created, 96)
            find = pb.FindByPropertyRequest(record_kind=1, property_name="grp", property_value=b"big")
            # One whole read first: the pages of the records are then part of the baseline.
            self.assertEqual(len(list(c.stub.FindByProperty(find, timeout=120))), records)
            grown_mib = unread_growth_mib(server, lambda: c.stub.FindByProperty(find, timeout=120), unread)
            print("peak resident growth under %d unread finds of a %d MiB result: %.1f MiB"
                  % (unread, records * len(body) >> 20, grown_mib), flush=True)
            self.assertLessEqual(grown_mib, 64)
            self.assertTrue(c.call("Ping", pb.PingRequest()).server_version)

    def test_unread_episode_queries_hold_one_chunk_each(self):
        episodes, unread = 10000, 10  # a full page of 8 KiB actors: 78 MiB
        actor = "a" * (8 << 10)
        with Server(temp_data_dir(self)) as server, server.client() as c:
            for start in range(0, episodes, 500):
                futures = [c.stub.RecordEpisode.future(pb.RecordEpisodeRequest(actor=actor, intent=1), timeout=120)
                           for _ in range(500)]
                for f in futures:
                    f.result()
            query = pb.QueryEpisodesRequest()
            # One whole read first: what the index holds is then part of the baseline.
            self.assertEqual(len(list(c.stub.QueryEpisodes(query, timeout=120))), episodes)
            grown_mib = unread_growth_mib(server, lambda: c.stub.QueryEpisodes(query, timeout=120), unread)
            print("peak resident growth under %d unread episode queries of a %d MiB page: %.1f MiB"
                  % (unread, episodes * len(actor) >> 20, grown_mib), flush=True)
            self.assertLessEqual(grown_mib, 64)
            self.assertTrue(c.call("Ping", pb.PingRequest()).server_version)

    def test_unread_finds_over_many_candidates_hold_no_list_of_them(self):
        """16 connections that read nothing open 1,024 finds each, over 10,000 small records:
        what they make the server hold stays within the budget's bound (a find that gathered
        its candidates at once held 80 KB of them, 1.3 GB in all), and another client is
        served meanwhile."""
        candidates, connections, calls = 10000, 16, 1024
        with Server(temp_data_dir(self)) as server, server.client() as c:
            prop = pb.Property(key="group", value=pb.PropertyValue(string_value="many"))
            for _ in range(0, candidates, 1000):
                items = [pb.RecordCreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                                body=b"m", properties=[prop]) for _ in range(1000)]
                self.assertEqual(c.stub.BulkCreateRecords(iter(items), timeout=120).created, 1000)
            find = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"many")
            self.assertEqual(len(list(c.stub.FindByProperty(find, timeout=60))), candidates)
            before = peak_resident_kib(server.proc.pid)
            message = raw_h2.frame(find.SerializeToString())
            unread = []
            for _ in range(connections):
                conn = raw_h2.Connection(server.address, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
                self.addCleanup(conn.close)
                while not any(isinstance(e, h2.events.RemoteSettingsChanged) for e in conn.events):
                    self.assertTrue(conn.pump())
                for _ in range(calls):
                    conn.open("FindByProperty", message, end=True)
                conn.flush()
                unread.append(conn)
            # Every find has begun: its reply head (or its refusal) has come.
            for conn in unread:
                begun = set()
                while len(begun) < calls:
                    self.assertTrue(conn.pump())
                    begun |= {e.stream_id for e in conn.events
                              if isinstance(e, (h2.events.ResponseReceived, h2.events.StreamReset))}
                    conn.events = []
            created = c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(
                kind=2, valid_at=1000, invalid_at=OPEN), body=b"served"), timeout=30)
            self.assertTrue(created.rid)
            find.limit = 100
            self.assertEqual(len(list(c.stub.FindByProperty(find, timeout=30))), 100)
            grown_mib = (peak_resident_kib(server.proc.pid) - before) / 1024
            print("peak resident growth under %d x %d unread finds over %d candidates: %.1f MiB"
                  % (connections, calls, candidates, grown_mib), flush=True)
            self.assertLessEqual(grown_mib, GROWTH_BOUND_MIB)


if __name__ == "__main__":
    unittest.main()
