"""No shape of holder keeps the server's request memory from other clients' work, one table over
a test server with a 16 MiB budget (change feed attached). Each row fills the budget from two
connections with one kind of holder, and then:
- another connection's whole CreateRecords and a 1 MiB BulkCreateRecords upload are served;
- a third connection's InsertStream, paused between whole messages since before the fill,
  goes on afterwards;
- the server's peak resident growth stays within the bound the budget defines, and its address
  space does not follow the sizes that holders announce without sending."""

import queue
import unittest

import h2.events

import raw_h2
from server_process import OPEN, TEST_SERVER, Server, pb, peak_resident_kib, process_status, temp_data_dir

MIB = 1 << 20
BUDGET = 16 * MIB
# Peak growth allowed: the budget, a quarter more for what the allocator keeps and the
# transport holds, and a fixed allowance for the rest of the process.
GROWTH_BOUND_MIB = 1.25 * BUDGET / MIB + 64
# Address space allowed to grow: what the resident bound allows, and the threads' stacks and
# allocator arenas that serving subscriptions may add (up to ~800 MiB seen). Reserving what
# prefixes announce took 8 GiB here.
VIRTUAL_BOUND_MIB = GROWTH_BOUND_MIB + 2048
FILLERS = 3  # connections that fill the budget
BATCH = 64  # calls each filler opens before it looks for a refusal
MOST_CALLS = 1000  # per filler connection: its streams at once are 1024


def header(kind=1):
    return pb.RecordHeaderMsg(kind=kind, valid_at=1000, invalid_at=OPEN)


# --- the holders: each opens one call on a raw connection and sends what it holds with --------

def heads(conn):
    conn.open("BulkInsert")


def parts(conn):
    """16 KiB (one DATA frame) of a message announced as 4 MiB: nothing more comes."""
    conn.open("BulkInsert", raw_h2.frame(b"\x12" * ((16 << 10) - 5), length=raw_h2.LIMIT))


def prefixes(conn):
    """The prefix of a 4 MiB message and nothing of it."""
    conn.open("BulkInsert", raw_h2.frame(b"", length=raw_h2.LIMIT))


def subscriptions(conn):
    """A Subscribe stream (from now on) that has nothing to say."""
    conn.open("Subscribe", raw_h2.frame(pb.SubscribeRequest().SerializeToString()), end=True)


def refused(events):
    """Whether the server refused or reset one of the filler's calls."""
    for event in events:
        if isinstance(event, h2.events.StreamReset):
            return True
        if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
            status = dict(event.headers).get("grpc-status")
            if status is not None and status != "0":
                return True
    return False


def settle(conn):
    """Returns once the server has read everything sent so far: its PING answer comes after."""
    conn.conn.ping(b"settled!")
    conn.flush()
    while not any(isinstance(e, h2.events.PingAckReceived) for e in conn.events):
        if not conn.pump():
            raise AssertionError("the server closed a filler connection")
    conn.events = [e for e in conn.events if not isinstance(e, h2.events.PingAckReceived)]


def fill(address, holder):
    """Filler connections that open `holder` calls until the server refuses one (the budget is
    full: the lent call's room came from the filler itself); the connections and calls opened."""
    fillers = [raw_h2.Connection(address) for _ in range(FILLERS)]
    for conn in fillers:
        settle(conn)  # the server's settings and connection window are in
    opened = 0
    full = False
    for conn in fillers:
        for _ in range(0, MOST_CALLS, BATCH):
            for _ in range(BATCH):
                holder(conn)
            conn.flush()
            opened += BATCH
            settle(conn)
            if refused(conn.events):
                full = True
                break
    assert full, "%d calls did not fill the budget" % opened
    return fillers, opened


class PausedInsertStream:
    """An InsertStream that has sent one whole message and had its reply, then pauses."""

    def __init__(self, client):
        self.items = queue.Queue()
        self.replies = client.stub.InsertStream(iter(self.items.get, None), timeout=120)
        self.send()

    def send(self):
        self.items.put(pb.GraphRecord(header=header(), body=b"paused"))
        return next(self.replies).inserted

    def finish(self):
        """The records created by the end, and the replies after the last one."""
        inserted = self.send()
        self.items.put(None)
        rest = list(self.replies)
        return inserted, rest


class RequestHoldersTest(unittest.TestCase):
    def run_row(self, name, holder):
        server = Server(temp_data_dir(self), ["--request-memory", str(BUDGET)], binary=TEST_SERVER)
        self.addCleanup(server.close)
        with server.client() as worker, server.client() as paused_client:
            # Warm up what every later call uses, so that the growth below is the holders'.
            self.assertTrue(worker.call("CreateRecord", pb.CreateRequest(header=header(), body=b"w")).rid)
            paused = PausedInsertStream(paused_client)
            pid = server.proc.pid
            resident, virtual = peak_resident_kib(pid), process_status(pid, "VmPeak")
            fillers, opened = fill(server.address, holder)

            for i in range(20):
                created = worker.call("CreateRecord", pb.CreateRequest(header=header(), body=b"x%d" % i),
                                      timeout=30)
                self.assertTrue(created.rid, name)
            items = [pb.RecordCreateRequest(header=header(), body=bytes([i]) * (64 << 10)) for i in range(16)]
            uploaded = worker.stub.BulkCreateRecords(iter(items), timeout=60)
            self.assertEqual(uploaded.created, 16, name)
            inserted, rest = paused.finish()
            self.assertEqual(inserted, 2, name)
            self.assertEqual(rest, [], name)

            grown_mib = (peak_resident_kib(pid) - resident) / 1024
            virtual_mib = (process_status(pid, "VmPeak") - virtual) / 1024
            print("%s: %d calls opened; peak resident growth %.1f MiB, address space %.1f MiB"
                  % (name, opened, grown_mib, virtual_mib), flush=True)
            self.assertLessEqual(grown_mib, GROWTH_BOUND_MIB, name)
            self.assertLessEqual(virtual_mib, VIRTUAL_BOUND_MIB, name)
            for conn in fillers:
                conn.close()

    def test_no_holder_keeps_out_whole_requests(self):
        for name, holder in (("heads only", heads), ("parts of messages", parts), ("prefixes only", prefixes),
                             ("silent subscriptions", subscriptions)):
            with self.subTest(name):
                self.run_row(name, holder)


if __name__ == "__main__":
    unittest.main()
