"""What hostile clients can make the server hold, one table over the real server: each pattern
runs against a fresh server, whose peak resident growth (VmHWM) must stay within the request
memory budget the server defines, and which must still serve afterwards. Every call of a
pattern either succeeds or is refused with ResourceExhausted and one of the budget's texts (or,
where its reply waits for its client when a whole request needs the room, reset), and a refused
call writes nothing."""

import select
import socket
import struct
import threading
import time
import unittest

import grpc

import raw_h2
from connection_limits_test import busy_within
from server_process import OPEN, Server, pb, peak_resident_kib, temp_data_dir, wait_for

MIB = 1 << 20
BUDGET = 512 * MIB  # the server's request memory budget
TX_LIMIT = 64 * MIB  # what one open transaction may hold
# Peak growth allowed: the budget, a quarter more for what the allocator keeps and the
# transport holds, and a fixed allowance for the rest of the process.
GROWTH_BOUND_MIB = 1.25 * BUDGET / MIB + 64
# The file engine's page cache, bounded on its own: no more of the records a pattern writes stays.
PAGE_CACHE_MIB = 1024

BUDGET_FULL = "%s: server request memory budget full (536870912 bytes); retry later"
# The transport's refusal, when a call's request bytes find no room before the call sees them.
BUFFERS_FULL = "server request buffers are full; try again later"
BULK_FULL = "%s: server bulk buffer full (536870912 bytes); retry later"
# A call that gives its room up to a whole request while its reply waits for its client's window is
# reset (RST_STREAM CANCEL), which the client reports as Cancelled with this text.
RESET = "Received RST_STREAM with error code 8"
RESET_CODE = grpc.StatusCode.CANCELLED.value[0]
TX_FULL = "transaction buffer full (67108864 bytes); commit or roll back the open transaction"


def header(kind):
    return pb.RecordHeaderMsg(kind=kind, valid_at=1000, invalid_at=OPEN)


def concurrently(n, call):
    """Runs call(i) for i in 0..n-1 at once; their results in order."""
    start = threading.Barrier(n)
    results = [None] * n

    def run(i):
        start.wait()
        results[i] = call(i)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def count(c, kind):
    return c.call("CountRecords", pb.CountRecordsRequest(kind=kind)).count


# --- the patterns: each prepares what it needs and returns the run that is measured, which
# gives [(code, details)] of its calls and the texts a refusal may carry, and checks what was
# written; a run that writes large records gives as well the MiB they put in the page cache, which
# is bounded on its own and left out of the bound --------------------------------------------------

# 2-byte items (rid 0, time 0): 4 MiB of them decode to 32 MiB, within the decoder's own budget.
TOMBSTONE_FRAME = b"\x0a\x00" * (2 * MIB)


def tombstone_batches(n):
    def prepare(test, c):
        def run():
            outcomes = concurrently(n, lambda i: c.raw_call("TombstoneAtBatch", [TOMBSTONE_FRAME], timeout=120))
            for out in outcomes:
                if out.code == 0:
                    reply = pb.BatchResponse.FromString(out.replies[0])
                    test.assertEqual((reply.applied, len(reply.rejected_rids)), (0, 2 * MIB))
            # Each reply is 2 MiB, and its client reads it only once its thread gets a core: a call whose
            # reply has filled the client's first window (64 KiB) waits for its client, and gives its
            # room up first to a whole request, by a reset. On a loaded machine the client's thread may
            # take longer than the next request takes to come. Its items name no record: nothing is
            # written however the call ends.
            return [(out.code, out.details) for out in outcomes], {BUDGET_FULL % "TombstoneAtBatch", BUFFERS_FULL, RESET}
        return run
    return prepare


def tombstone_rewrites(n, records, repeats, record_mib=3):
    """n concurrent batches over the same `records` records of `record_mib` MiB, each naming
    every record `repeats` times; batch i ends them at its own time, so what is left shows
    which batches wrote."""
    def prepare(test, c):
        body = b"\x77" * (record_mib * MIB - 256)
        rids = [c.call("CreateRecord", pb.CreateRequest(header=header(1), body=body), timeout=60).rid
                for _ in range(records)]
        ends = [1_000_000 + 1000 * i for i in range(n)]

        def batch(i):
            # Every record is named with earlier times first: the last one given is the batch's.
            items = [pb.TombstoneAtBatchItem(rid=rid, invalid_at_micros=ends[i] - k)
                     for k in reversed(range(repeats)) for rid in rids]
            return pb.TombstoneAtBatchRequest(items=items).SerializeToString()

        requests = [batch(i) for i in range(n)]

        def run():
            outcomes = concurrently(n, lambda i: c.raw_call("TombstoneAtBatch", [requests[i]], timeout=120))
            written = {ends[i] for i, out in enumerate(outcomes) if out.code == 0}
            for out in outcomes:
                if out.code == 0:
                    reply = pb.BatchResponse.FromString(out.replies[0])
                    test.assertEqual((reply.applied, list(reply.rejected_rids)), (records * repeats, []))
            # Each batch rewrites all its records in one go: they all end at the time of the
            # batch that wrote last, and a refused batch's time is nowhere.
            left = {c.call("LookupByRid", pb.RidRequest(rid=rid, as_of_micros=2000)).header.invalid_at for rid in rids}
            test.assertEqual(len(left), 1)
            test.assertIn(left.pop(), written or {OPEN})
            return [(out.code, out.details) for out in outcomes], {BUDGET_FULL % "TombstoneAtBatch"}
        return run
    return prepare


def concurrent_bulk_calls(test, c, method, kind, message, n, call_mib):
    """n calls of call_mib copies of `message` at once; a run that returns their outcomes."""
    def run():
        before = count(c, kind)
        outcomes = concurrently(n, lambda i: c.raw_call(method, [message] * call_mib,
                                                        kind="client_stream", timeout=300))
        # Nothing of a refused call was written.
        written = count(c, kind) - before
        test.assertEqual(written, call_mib * sum(out.code == 0 for out in outcomes))
        # A call whose request bytes find no room while they wait for promised room past their
        # share is refused with the buffers' text, as the README's table gives for a full budget.
        return ([(out.code, out.details) for out in outcomes], {BULK_FULL % method, BUDGET_FULL % method, BUFFERS_FULL},
                written * len(message) / MIB)
    return run


def bulk_inserts(n, call_mib):
    def prepare(test, c):
        message = pb.CreateRequest(header=header(2), body=b"\x5a" * (MIB - 64)).SerializeToString()
        return concurrent_bulk_calls(test, c, "BulkInsert", 2, message, n, call_mib)
    return prepare


def bulk_create_records(n, call_mib):
    """Messages of 1 MiB made of 10-byte properties, which decode to about 8 MiB each."""
    def prepare(test, c):
        value = pb.PropertyValue(int_value=1)
        properties = [pb.Property(key="k%d" % (i % 10), value=value) for i in range(MIB // 10 - 8)]
        message = pb.RecordCreateRequest(header=header(1), properties=properties).SerializeToString()
        test.assertLessEqual(len(message), MIB)
        return concurrent_bulk_calls(test, c, "BulkCreateRecords", 1, message, n, call_mib)
    return prepare


def transaction_creates(n, body_mib):
    def prepare(test, c):
        body = b"\x33" * (body_mib * MIB - 256)

        def run():
            test.assertEqual(c.call("BeginTransaction", pb.EmptyRequest()).rid, 1)  # the transaction id
            outcomes = [c.raw_call("CreateRecord",
                                   [pb.CreateRequest(header=header(3), body=body).SerializeToString()],
                                   timeout=60) for _ in range(n)]
            held = sum(out.code == 0 for out in outcomes)
            # The transaction stays open with what it held: the commit writes exactly those.
            before = count(c, 3)
            c.call("CommitTransaction", pb.TxHandle(tx_id=1), timeout=120)
            test.assertEqual(count(c, 3) - before, held)
            # What fits in the transaction's limit is held, in order; every later create is refused.
            test.assertEqual([out.code for out in outcomes], [0] * held + [8] * (n - held))
            test.assertEqual(held, TX_LIMIT // (len(body) + 256))
            return [(out.code, out.details) for out in outcomes], {TX_FULL}
        return run
    return prepare


# (name, pattern): a further pattern is one more line.
PATTERNS = [
    ("8 concurrent 4 MiB TombstoneAtBatch of 2-byte items", tombstone_batches(8)),
    ("32 concurrent 4 MiB TombstoneAtBatch of 2-byte items", tombstone_batches(32)),
    ("8 concurrent TombstoneAtBatch naming one 3 MiB record 100 times", tombstone_rewrites(8, 1, 100)),
    ("4 concurrent TombstoneAtBatch of 60 records of 3 MiB", tombstone_rewrites(4, 60, 1)),
    ("8 concurrent 60 MiB BulkInserts", bulk_inserts(8, 60)),
    ("6 concurrent 40 MiB BulkCreateRecords of small properties", bulk_create_records(6, 40)),
    ("an open transaction fed 60 creates of 4 MiB", transaction_creates(60, 4)),
]


# --- unread finds from raw connections: HTTP/2 frames made by hand, many thousands of calls ----

def h2_frame(kind, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def find_head(sid, address):
    """A FindByProperty head, its fields HPACK literals without indexing."""
    def literal(index, value):
        return bytes([index, len(value)]) + value.encode()
    # :method POST, :scheme http, :path, :authority, content-type (static index 31), te.
    block = (b"\x83\x86" + literal(4, raw_h2.SERVICE + "FindByProperty") + literal(1, address)
             + b"\x0f\x10" + literal(16, "application/grpc")[1:] + b"\x00\x02te\x08trailers")
    return h2_frame(1, 0x4, sid, block)


class UnreadFinds:
    """A connection announcing a stream window of 0 that opens `calls` finds of `request` at once
    and reads no reply; it counts the calls the server has answered (a reply head, a refusal or
    a reset)."""

    def __init__(self, address, calls, request):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        message = raw_h2.frame(request.SerializeToString())
        frames = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", h2_frame(4, 0, 0, struct.pack(">HI", 4, 0))]
        for sid in range(1, 2 * calls, 2):
            frames += [find_head(sid, address), h2_frame(0, 1, sid, message)]
        self.sock.sendall(b"".join(frames))
        self.pending = b""
        self.answered = set()
        self.acked = False

    def read(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise AssertionError("the server closed a finds connection")
        if not self.acked:
            self.sock.sendall(h2_frame(4, 1, 0, b""))
            self.acked = True
        self.pending += data
        while len(self.pending) >= 9 and len(self.pending) >= 9 + int.from_bytes(self.pending[:3], "big"):
            length, kind = int.from_bytes(self.pending[:3], "big"), self.pending[3]
            sid = int.from_bytes(self.pending[5:9], "big") & 0x7FFFFFFF
            if kind in (1, 3) and sid:
                self.answered.add(sid)
            self.pending = self.pending[9 + length:]


def all_answered(conns, calls):
    """Reads what has come: True once every call of every connection is answered."""
    for sock in select.select([c.sock for c in conns], [], [], 0.1)[0]:
        next(c for c in conns if c.sock is sock).read()
    return all(len(c.answered) == calls for c in conns)


class RequestBudgetTest(unittest.TestCase):
    def test_unread_finds_over_small_records_stay_within_the_budget(self):
        """Finds whose clients read nothing, by the ten thousand, over small records: each holds
        a chunk of 64 small replies, charged what they hold, so the calls that fill the budget
        keep the growth within its bound; once their client leaves the server goes idle (no
        chunk is read for a call whose client has gone), and serves."""
        connections, calls, records = 64, 1024, 10000
        with Server(temp_data_dir(self)) as server, server.client() as c:
            prop = pb.Property(key="group", value=pb.PropertyValue(string_value="small"))
            for _ in range(records // 1000):
                items = [pb.RecordCreateRequest(header=header(1), body=b"s", properties=[prop]) for _ in range(1000)]
                self.assertEqual(c.stub.BulkCreateRecords(iter(items), timeout=120).created, 1000)
            find = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"small")
            pid = server.proc.pid
            before = peak_resident_kib(pid)
            conns = []
            for _ in range(connections):
                conns.append(UnreadFinds(server.address, calls, find))
                all_answered(conns, calls)
            wait_for(lambda: all_answered(conns, calls), "every find answered or begun", guard=300)
            grown_mib = (peak_resident_kib(pid) - before) / 1024
            print("%d x %d unread finds over %d small records: peak resident growth %.1f MiB"
                  % (connections, calls, records, grown_mib), flush=True)
            self.assertLessEqual(grown_mib, GROWTH_BOUND_MIB)
            for conn in conns:
                conn.sock.close()
            # Nothing is left to do for them: the server's CPU settles (freed pages go back to
            # the system meanwhile).
            wait_for(lambda: busy_within(pid) < 0.1, "the server idle after the finds' client left", guard=120)
            self.assertTrue(c.call("CreateRecord", pb.CreateRequest(header=header(1), body=b"after")).rid)
            self.assertEqual(len(list(c.stub.FindByProperty(pb.FindByPropertyRequest(
                record_kind=1, property_name="group", property_value=b"small", limit=5), timeout=30))), 5)

    def test_each_pattern_stays_within_the_budget(self):
        for name, pattern in PATTERNS:
            with self.subTest(name), Server(temp_data_dir(self)) as server, server.client() as c:
                run = pattern(self, c)
                before = peak_resident_kib(server.proc.pid)
                outcomes, refusals, *cached = run()
                cached_mib = min(cached[0], PAGE_CACHE_MIB) if cached else 0
                grown_mib = (peak_resident_kib(server.proc.pid) - before) / 1024
                refused = [o for o in outcomes if o[0] != 0]
                print("%s: peak resident growth %.1f MiB, %.1f MiB of it records written to the page cache, "
                      "%d of %d calls refused" % (name, grown_mib, cached_mib, len(refused), len(outcomes)), flush=True)
                for code, details in refused:
                    self.assertIn(details, refusals)
                    self.assertEqual(code, RESET_CODE if details == RESET else 8, details)
                self.assertLessEqual(grown_mib - cached_mib, GROWTH_BOUND_MIB)
                # Still serving, and the budget was given back: an ordinary write goes through.
                self.assertTrue(c.call("Ping", pb.PingRequest()).server_version)
                self.assertTrue(c.call("CreateRecord", pb.CreateRequest(header=header(1), body=b"after")).rid)


if __name__ == "__main__":
    unittest.main()
