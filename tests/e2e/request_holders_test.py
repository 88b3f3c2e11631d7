"""No shape of holder keeps the server's request memory from other clients' work, one table over
a test server with a 16 MiB budget (change feed attached). Each row fills the budget from three
connections with one kind of holder, and then:
- another connection's whole CreateRecords, a 1 MiB BulkCreateRecords upload, twelve uploads sent
  at once on one connection (an open one, and new ones whose client sends the heads before it has
  the server's windows), and a FindByProperty whose client reads it are served;
- a third connection's InsertStream, paused between whole messages since before the fill,
  goes on afterwards (where the holders free all they hold when they give it up);
- the server's peak resident growth stays within the bound the budget defines (which also
  keeps the sizes that holders announce without sending from being taken)."""

import collections
import queue
import threading
import unittest
import urllib.parse

import h2.events
import h2.settings

import raw_h2
from server_process import OPEN, TEST_SERVER, Client, Server, pb, peak_resident_kib, temp_data_dir

MIB = 1 << 20
BUDGET = 16 * MIB
# Peak growth allowed: the budget, a quarter more for what the allocator keeps and the
# transport holds, and a fixed allowance for the rest of the process.
GROWTH_BOUND_MIB = 1.25 * BUDGET / MIB + 64
FILLERS = 3  # connections that fill the budget
BATCH = 64  # calls each filler opens before it looks for a refusal
UPLOAD = 64 << 10  # a whole request's message: as 2 MiB to the default budget
NEW_CONNECTIONS = 3  # rounds of uploads, each on a connection opened by its calls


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


FOUND = 32  # records of 64 KiB that every find matches: 2 MiB of replies each
FIND = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"unread")
NOTHING = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"none")


def found_records(worker):
    for i in range(FOUND):
        request = pb.CreateRequest(header=header(), body=bytes([i]) * (64 << 10))
        request.properties.append(pb.Property(key="group", value=pb.PropertyValue(string_value="unread")))
        worker.call("CreateRecord", request, timeout=30)


def unread_finds(conn):
    """A FindByProperty whose replies the client never reads (its stream window is 0)."""
    conn.open("FindByProperty", raw_h2.frame(FIND.SerializeToString()), end=True)


CHAIN = 100  # episodes, each continuing the one before: 7.5 MB read whole
SUBJECTS = 2000
ACTOR = "a" * (60 << 10)
chain_head = [b""]


def episode_chain(worker):
    """A chain of CHAIN episodes of a 60 KiB actor and 2,000 subjects each."""
    parent = b""
    for i in range(CHAIN):
        request = pb.RecordEpisodeRequest(actor=ACTOR, intent=1, parent_ulid=parent,
                                          subject_rids=range(1 + i * SUBJECTS, 1 + (i + 1) * SUBJECTS))
        parent = worker.call("RecordEpisode", request, timeout=30).episode_id
    chain_head[0] = parent


def unread(method, request):
    """A `method` call whose replies the client never reads (its stream window is 0)."""
    return lambda conn: conn.open(method, raw_h2.frame(request().SerializeToString()), end=True)


STALLED_RECORD = raw_h2.frame(pb.GraphRecord(header=header(), body=b"s" * 3000).SerializeToString())


def stalled_insert_streams(conn):
    """An InsertStream of 100 records of 3 KB whose acknowledgements the client never reads: its
    handler stops once its replies wait, with the rest of the records queued for it."""
    sid = conn.open("InsertStream")
    body = STALLED_RECORD * 100
    for at in range(0, len(body), 16384):
        conn.conn.send_data(sid, body[at:at + 16384])


# A client that reads no reply: its streams' window is 0.
NO_WINDOW = {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0}
# `refusal`: the text the first refused call is told, when the row knows it. `paused`: whether the
# paused InsertStream must outlast the holders. A stream between messages is the last to give
# up its room; holders whose replies wait let go of part of what they hold only once their
# handlers or producers see the end, so their fill may reach it.
Holder = collections.namedtuple("Holder", "name open settings most prepare refusal paused")
HOLDERS = (
    Holder("heads only", heads, None, 1000, None, None, True),
    Holder("parts of messages", parts, None, 1000, None, None, True),
    Holder("prefixes only", prefixes, None, 1000, None, None, True),
    # Past their share (an eighth of the budget), not the budget, which has room.
    Holder("silent subscriptions", subscriptions, None, 1000, None,
           "Subscribe: server subscription share of request memory full (%d bytes); retry later" % (BUDGET // 8),
           True),
    # Finds past the room wait for it holding their state alone: the budget fills with them.
    Holder("unread replies", unread_finds, NO_WINDOW, 1000, None, None, False),
    # So do the episode streams, over the chain: the whole chain or list is never read at once.
    Holder("unread replies: QueryEpisodes", unread("QueryEpisodes", pb.QueryEpisodesRequest), NO_WINDOW, 1000,
           episode_chain, None, False),
    Holder("unread replies: StreamEpisodes", unread("StreamEpisodes", pb.EpisodeFilter), NO_WINDOW, 1000,
           episode_chain, None, False),
    Holder("unread replies: GetEpisodeChain",
           unread("GetEpisodeChain", lambda: pb.EpisodeChainRequest(start_ulid=chain_head[0])), NO_WINDOW, 1000,
           episode_chain, None, False),
    # Subscriptions stay within their share, the events their clients do not read shared.
    Holder("unread replies: Subscribe", unread("Subscribe", pb.SubscribeRequest), NO_WINDOW, 1000, None,
           "Subscribe: server subscription share of request memory full (%d bytes); retry later" % (BUDGET // 8),
           True),
    Holder("unread replies: YDocSubscribe", unread("YDocSubscribe", lambda: pb.YDocSubscribeRequest(doc_id=b"d" * 16)),
           NO_WINDOW, 1000, None,
           "YDocSubscribe: server subscription share of request memory full (%d bytes); retry later" % (BUDGET // 8),
           True),
    Holder("stalled client streams", stalled_insert_streams, NO_WINDOW, 128, None, None, False),
)


def refused(events):
    """How the server first refused or reset one of the filler's calls ("reset", or the text it
    was told); None when it did not."""
    for event in events:
        if isinstance(event, h2.events.StreamReset):
            return "reset"
        if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
            fields = dict(event.headers)
            if fields.get("grpc-status", "0") != "0":
                return fields.get("grpc-message", "")
    return None


def settle(conn):
    """Returns once the server has read everything sent so far: its PING answer comes after."""
    conn.conn.ping(b"settled!")
    conn.flush()
    while not any(isinstance(e, h2.events.PingAckReceived) for e in conn.events):
        if not conn.pump():
            raise AssertionError("the server closed a filler connection")
    conn.events = [e for e in conn.events if not isinstance(e, h2.events.PingAckReceived)]


def fill(address, holder, connections=FILLERS, batch=BATCH):
    """Filler connections that open `holder` calls (at most `holder.most` each; a connection's
    streams at once are 1024) until the server refuses or ends one (the budget is full: the lent
    call's room came from the filler itself); the connections, the calls opened and how the
    first was refused."""
    fillers = [raw_h2.Connection(address, holder.settings) for _ in range(connections)]
    for conn in fillers:
        settle(conn)  # the server's settings and connection window are in
    opened = 0
    full = None
    for conn in fillers:
        for _ in range(0, holder.most, batch):
            for _ in range(batch):
                holder.open(conn)
            conn.flush()
            opened += batch
            settle(conn)
            refusal = refused(conn.events)
            if refusal:
                full = full or refusal
                break
    assert full, "%d calls did not fill the budget" % opened
    return fillers, opened, full


def burst_on_new_connection(address, count, message):
    """`count` CreateRecord calls sent at once as a new connection's first bytes, as a client does
    that has not read the server's settings yet: every head, and of the messages what the initial
    windows (64 KiB) take; the rest as the server's windows open. How many calls ended with each
    status ("OK", the text of another, or "reset")."""
    sock, conn = raw_h2.connect(address)
    body = raw_h2.frame(message.SerializeToString())
    backlog = []  # (stream id, bytes, ends the stream), in the order they are sent
    for _ in range(count):
        sid = raw_h2.start_call(conn, address, raw_h2.SERVICE + "CreateRecord")
        backlog += [(sid, body[at:at + 16384], at + 16384 >= len(body)) for at in range(0, len(body), 16384)]
    statuses = {}
    try:
        while len(statuses) < count:
            backlog = [item for item in backlog if item[0] not in statuses]  # answered: sent no further
            while backlog and conn.local_flow_control_window(backlog[0][0]) >= len(backlog[0][1]):
                sid, chunk, end = backlog.pop(0)
                conn.send_data(sid, chunk, end_stream=end)
            sock.sendall(conn.data_to_send())
            data = sock.recv(65536)
            assert data, "the server closed the connection; statuses %s" % statuses
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.DataReceived):
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                    fields = dict(event.headers)
                    if "grpc-status" in fields:
                        statuses[event.stream_id] = urllib.parse.unquote(fields.get("grpc-message", "OK"))
                elif isinstance(event, h2.events.StreamReset):  # after an answer: the rest is not read
                    statuses.setdefault(event.stream_id, "reset")
    finally:
        sock.close()
    return dict(collections.Counter(statuses.values()))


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
    def run_row(self, holder):
        name = holder.name
        server = Server(temp_data_dir(self), ["--request-memory", str(BUDGET)], binary=TEST_SERVER)
        self.addCleanup(server.close)
        with server.client() as worker, server.client() as paused_client:
            # Warm up what every later call uses, so that the growth below is the holders'.
            self.assertTrue(worker.call("CreateRecord", pb.CreateRequest(header=header(), body=b"w")).rid)
            found_records(worker)
            if holder.prepare:
                holder.prepare(worker)
            paused = PausedInsertStream(paused_client)
            pid = server.proc.pid
            resident = peak_resident_kib(pid)
            fillers, opened, refusal = fill(server.address, holder)
            if holder.refusal:
                self.assertEqual(urllib.parse.unquote(refusal), holder.refusal)

            # Sent as a new connection opens, while the holders fill the budget: the client has
            # the window for the first message only, and sends the others' a round trip after
            # their heads.
            burst = pb.CreateRequest(header=header(), body=b"n" * UPLOAD)
            self.assertEqual(burst_on_new_connection(server.address, 12, burst), {"OK": 12}, name)
            # Sent together on a new connection, their heads before their messages: each decode
            # asks for more than the room that may be promised past the budget leaves for the others.
            with server.client() as uploader:
                uploads = [uploader.stub.CreateRecord.future(
                    pb.CreateRequest(header=header(), body=bytes([i]) * UPLOAD), timeout=30) for i in range(12)]
                for upload in uploads:
                    self.assertTrue(upload.result().rid, name)
            # And so by a gRPC client whose calls open its connection.
            for _ in range(NEW_CONNECTIONS):
                with Client(server.address) as fresh:
                    uploads = [fresh.stub.CreateRecord.future(
                        pb.CreateRequest(header=header(), body=bytes([i]) * UPLOAD), timeout=30) for i in range(12)]
                    for upload in uploads:
                        self.assertTrue(upload.result().rid, name)
            found = list(worker.stub.FindByProperty(FIND, timeout=20))
            self.assertEqual(len(found), FOUND, name)
            # Many calls opened at once by one client, their requests behind their heads.
            finds = [worker.stub.FindByProperty(NOTHING, timeout=20) for _ in range(100)]
            self.assertEqual([list(f) for f in finds], [[]] * 100, name)

            for i in range(20):
                created = worker.call("CreateRecord", pb.CreateRequest(header=header(), body=b"x%d" % i),
                                      timeout=30)
                self.assertTrue(created.rid, name)
            items = [pb.RecordCreateRequest(header=header(), body=bytes([i]) * (64 << 10)) for i in range(16)]
            uploaded = worker.stub.BulkCreateRecords(iter(items), timeout=60)
            self.assertEqual(uploaded.created, 16, name)
            if holder.paused:
                inserted, rest = paused.finish()
                self.assertEqual(inserted, 2, name)
                self.assertEqual(rest, [], name)

            grown_mib = (peak_resident_kib(pid) - resident) / 1024
            print("%s: %d calls opened; peak resident growth %.1f MiB" % (name, opened, grown_mib), flush=True)
            self.assertLessEqual(grown_mib, GROWTH_BOUND_MIB, name)
            for conn in fillers:
                conn.close()

    def test_uploads_on_their_way_outlast_the_idle_holders(self):
        """Uploads whose bytes keep coming, paced by their client's link, while holders of a head
        or of part of a message fill the budget from many connections, each holding less than
        the uploads' connection: the holders give their room up first, to the uploads' buffers
        and to another client's whole requests, and every upload is served."""
        uploads = 12
        # Holders a connection: each holds less than the uploads' connection does once its
        # uploads are past their first 32 KiB (12 x 72 KiB).
        for holder, most in ((HOLDERS[0], 32), (HOLDERS[1], 24)):
            with self.subTest(holder.name):
                server = Server(temp_data_dir(self), ["--request-memory", str(BUDGET)], binary=TEST_SERVER)
                self.addCleanup(server.close)
                with server.client() as worker:
                    fillers, _, _ = fill(server.address, holder._replace(most=most), connections=160, batch=most)
                    uploader = raw_h2.PacedConnection(server.address)
                    self.addCleanup(uploader.close)
                    body = [raw_h2.frame(pb.CreateRequest(header=header(), body=bytes([i]) * UPLOAD)
                                         .SerializeToString()) for i in range(uploads)]
                    sids = []
                    for message in body:
                        # Its head with its message's first two frames of 4 KiB right behind, as a
                        # client sends a call's frames.
                        sids.append(uploader.open("CreateRecord", message[:4096], end=False))
                        uploader.send(sids[-1], message[4096:8192])
                        uploader.feed()
                        uploader.run(lambda: not uploader.backlog and not uploader.out, 30)
                    # Then 8 KiB at a time across all of them, each upload's bytes coming twice a
                    # second, so that all are in part at once and none stops coming.
                    for at in range(8192, len(body[0]), 8192):
                        for sid, message in zip(sids, body):
                            uploader.send(sid, message[at:at + 8192], at + 8192 >= len(message))
                    rest = sum(len(message) for message in body) - uploads * 8192
                    uploader.set_pace(uploads * 8192 * 2)
                    uploader.run(lambda: uploader.paced_bytes >= rest // 2, 30)
                    # Whole requests of another client need room while the uploads come on.
                    created = []
                    whole = pb.CreateRequest(header=header(), body=b"w" * UPLOAD)
                    requests = threading.Thread(target=lambda: created.extend(
                        worker.call("CreateRecord", whole, timeout=30).rid for _ in range(8)))
                    requests.start()
                    uploader.run(lambda: not requests.is_alive(), 60)
                    requests.join()
                    self.assertEqual(len(created), 8, holder.name)
                    uploader.set_pace(None)
                    uploader.run(lambda: all(uploader.done(sid) for sid in sids), 60)
                    statuses = [uploader.replies[sid].status() for sid in sids]
                    self.assertEqual(statuses, [(0, None)] * uploads, holder.name)
                    for conn in fillers:
                        conn.close()

    def test_paused_bulk_calls_give_their_buffers_to_whole_requests(self):
        """BulkInserts paused between whole messages hold most of the budget in their bulk
        buffers: another client's whole 1 MiB CreateRecords take that room (the bulk calls give
        it up), each one, rather than being refused."""
        server = Server(temp_data_dir(self), ["--request-memory", str(BUDGET)], binary=TEST_SERVER)
        self.addCleanup(server.close)
        message = raw_h2.frame(pb.CreateRequest(header=header(2), body=b"b" * (192 << 10)).SerializeToString())
        with server.client() as worker:
            bulks = []
            for _ in range(3):
                conn = raw_h2.Connection(server.address)
                self.addCleanup(conn.close)
                settle(conn)
                sid = conn.open("BulkInsert")
                for _ in range(5):  # about 3 MiB of bulk buffer and its copies each
                    for at in range(0, len(message), 16384):
                        conn.conn.send_data(sid, message[at:at + 16384])
                    conn.flush()
                    # Read whole by the server: the stream's window is open again.
                    while conn.conn.local_flow_control_window(sid) < len(message):
                        self.assertTrue(conn.pump())
                settle(conn)
                bulks.append((conn, sid))
            whole = pb.CreateRequest(header=header(), body=b"w" * MIB)
            outcomes = []
            for _ in range(10):
                try:
                    outcomes.append(bool(worker.call("CreateRecord", whole, timeout=30).rid))
                except Exception as error:  # the refusal's text, to show
                    outcomes.append(str(error)[-160:])
            self.assertEqual(outcomes, [True] * 10)

    def test_a_find_past_the_full_budget_waits_for_room(self):
        """A find opened while unread finds fill the budget is not refused: its reply starts and
        waits for room (the client that opened it may not read, and would open it again at once),
        and it is served whole once the unread finds' client goes."""
        server = Server(temp_data_dir(self), ["--request-memory", str(BUDGET)], binary=TEST_SERVER)
        self.addCleanup(server.close)
        with server.client() as worker:
            found_records(worker)
            fillers, _, _ = fill(server.address, HOLDERS[4])
            reader = raw_h2.Connection(server.address)
            self.addCleanup(reader.close)
            sid = reader.open("FindByProperty", raw_h2.frame(FIND.SerializeToString()), end=True)
            reader.flush()
            head = None
            while head is None:
                self.assertTrue(reader.pump())
                head = next((dict(e.headers) for e in reader.events
                             if isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid), None)
            self.assertNotIn("grpc-message", head)  # not a trailers-only refusal
            for conn in fillers:
                conn.close()
            body, trailers = b"", None
            while trailers is None:
                self.assertTrue(reader.pump())
                for event in reader.events:
                    if isinstance(event, h2.events.DataReceived) and event.stream_id == sid:
                        body += event.data
                        reader.conn.acknowledge_received_data(event.flow_controlled_length, sid)
                    elif isinstance(event, h2.events.TrailersReceived) and event.stream_id == sid:
                        trailers = dict(event.headers)
                reader.events = []
                reader.flush()
            self.assertEqual(trailers.get("grpc-status"), "0", trailers)
            found = 0
            while body:
                length = int.from_bytes(body[1:5], "big")
                body = body[5 + length:]
                found += 1
            self.assertEqual(found, FOUND)

    def test_no_holder_keeps_out_whole_requests(self):
        for holder in HOLDERS:
            with self.subTest(holder.name):
                self.run_row(holder)


if __name__ == "__main__":
    unittest.main()
