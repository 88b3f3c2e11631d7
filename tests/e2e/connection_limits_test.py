"""Connections when the server runs short: the gRPC listener waits for descriptors without
spinning and keeps serving the connections it has; at its connection limit connections are
shared by client (peer address): a client holding the most gives way to one holding few, whatever
the pace of its connections, and a client's own connection that holds no call with work gives way
to its new one (a reply stream whose client reads has work, its window shut for moments); and a
client whose calls the full request memory refuses is not cut for them."""

import os
import resource
import select
import socket
import threading
import time
import unittest
import urllib.parse

import h2.errors
import h2.events
import h2.exceptions
import h2.settings

import h2.config
import h2.connection

from raw_h2 import SERVICE, Connection, frame, start_call
from server_process import ONE_CORE, OPEN, TEST_SERVER, Server, pb, wait_for
from transport_limits_test import open_fds, settle

SHORT = "gRPC listener cannot accept connections; trying again later"


def cpu_seconds(pid):
    """User and system time the process has used."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def busy_within(pid, window=1.0):
    """CPU seconds the process used over the next `window` seconds."""
    before = cpu_seconds(pid)
    time.sleep(window)
    return cpu_seconds(pid) - before


def ping(conn):
    """A Ping call on `conn`, once it is answered."""
    sid = conn.open("Ping", frame(pb.PingRequest().SerializeToString()), end=True)
    conn.flush()
    while not [e for e in conn.events if isinstance(e, h2.events.StreamEnded) and e.stream_id == sid]:
        assert conn.pump(), "the connection stays open"


def pinging(conn, pid, seconds=3):
    """Pings on `conn` four times a second for `seconds`: the wall time, the server's CPU seconds
    and the pings answered."""
    wall, cpu, pings = time.monotonic(), cpu_seconds(pid), 0
    while time.monotonic() - wall < seconds:
        ping(conn)
        pings += 1
        time.sleep(0.25)
    return time.monotonic() - wall, cpu_seconds(pid) - cpu, pings


def connect(address):
    host, port = address.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=20)


def messages(server, text):
    return [e for e in server.events() if e["fields"]["message"] == text]


def ended(conn):
    """Whether the server has ended `conn` (GOAWAY or closed) by what has come so far."""
    try:
        while select.select([conn.sock], [], [], 0)[0]:
            if not conn.pump():
                return True
    except OSError:
        return True
    return bool([e for e in conn.events if isinstance(e, h2.events.ConnectionTerminated)])


class Descriptors(unittest.TestCase):
    def test_out_of_descriptors_the_listener_waits_logs_once_and_serves_what_it_has(self):
        with Server(None) as server, server.client():
            pid = server.proc.pid
            existing = Connection(server.address)
            ping(existing)
            # What the server uses serving a few pings with descriptors to spare, then out of them.
            base_wall, base_cpu, _ = pinging(existing, pid)
            hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_fds(pid), hard))
            # No descriptor left: the connections that come now wait in the listen queue.
            waiting = [connect(server.address) for _ in range(10)]
            wall, cpu, pings = pinging(existing, pid)
            print("out of descriptors: %.2f s of CPU in %.2f s (%.2f s with descriptors to spare), %d pings "
                  "served on the open connection" % (cpu, wall, base_cpu, pings))
            # A listener retrying at once would take what a core gives it on top, however loaded.
            self.assertLess(cpu, base_cpu + 0.1 * base_wall)
            server.wait_event(SHORT)
            self.assertEqual(len(messages(server, SHORT)), 1)
            self.assertEqual(messages(server, SHORT)[0]["level"], "WARN")
            # Once connections close, their descriptors serve new ones.
            for sock in waiting:
                sock.close()
            existing.close()
            with server.client() as c:
                c.call("Ping", pb.PingRequest())
            self.assertEqual(len(messages(server, SHORT)), 1)


FIND = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"read")


class SlowReader(threading.Thread):
    """A FindByProperty whose client reads all it is sent, a frame's window (16 KiB) at a time,
    opened again a twentieth of a second after each frame: its window is shut most of the time,
    and reply bytes go out several times a second. `trailers` once it has ended, `cut` when the
    connection was ended first."""

    def __init__(self, address):
        super().__init__(daemon=True)
        self.conn = Connection(address, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
        self.sid = self.conn.open("FindByProperty", frame(FIND.SerializeToString()), end=True)
        self.conn.flush()
        self.trailers, self.cut, self.frames = None, False, 0

    def run(self):
        while self.trailers is None and not self.cut:
            try:
                if not self.conn.pump():
                    self.cut = True
            except OSError:
                self.cut = True
            for event in self.conn.events:
                if isinstance(event, h2.events.DataReceived):
                    time.sleep(0.05)  # paces the client; nothing is judged by it
                    self.frames += 1
                    self.conn.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.TrailersReceived):
                    self.trailers = dict(event.headers)
                elif isinstance(event, (h2.events.ConnectionTerminated, h2.events.StreamReset)):
                    self.cut = True
            self.conn.events = []
            self.conn.flush()


class ConnectionLimit(unittest.TestCase):
    def test_at_the_limit_idle_connections_give_way_and_those_with_work_stay(self):
        # 128 open files: a limit far below 200 connections.
        with Server(None, ["--cursor-key", "00" * 32], binary=TEST_SERVER, nofile=128) as server:
            server.client().close()  # listening
            # A connection with work: a subscription, which waits on the server.
            watcher = Connection(server.address)
            sid = watcher.open("Subscribe", frame(pb.SubscribeRequest().SerializeToString()), end=True)
            watcher.flush()
            while not [e for e in watcher.events if isinstance(e, h2.events.ResponseReceived)]:
                self.assertTrue(watcher.pump())
            # A connection with work: a reply stream whose client reads it (about 4 MiB), its
            # window shut for moments all along.
            with server.client() as c:
                for i in range(64):
                    request = pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                               body=bytes([i]) * (64 << 10))
                    request.properties.append(pb.Property(key="group", value=pb.PropertyValue(string_value="read")))
                    c.call("CreateRecord", request)
            reader = SlowReader(server.address)
            reader.start()
            wait_for(lambda: reader.frames > 0 or reader.cut, "the reader's first replies")
            # One client's connections that hold nothing, or a call's head only.
            idle = []
            for i in range(200):
                conn = Connection(server.address)
                if i % 2:
                    conn.open("CreateRecord")
                    conn.flush()
                idle.append(conn)
            # Another client is served.
            with server.client() as c:
                c.call("Ping", pb.PingRequest())
            # The subscription goes on, its connection served.
            settle(watcher, b"watching")
            ping(watcher)
            for event in watcher.events:
                self.assertNotIsInstance(event, (h2.events.ConnectionTerminated, h2.events.StreamReset))
                if isinstance(event, h2.events.StreamEnded):
                    self.assertNotEqual(event.stream_id, sid)
            # The idle connections that gave way were told so and closed.
            gone = []

            def given_way():
                gone.extend([c for c in idle if c not in gone and ended(c)])
                return len(gone) >= 200 - 128
            wait_for(given_way, "the idle connections given way")
            print("%d of 200 idle connections gave way" % len(gone))
            reader.join(120)
            self.assertFalse(reader.cut, "the reader's connection gave way")
            self.assertEqual(reader.trailers.get("grpc-status"), "0", reader.trailers)
            reader.conn.close()
            for conn in idle:
                conn.close()


HOSTILE, OWN = "127.0.0.2", "127.0.0.1"
# The statuses a served client may see under load: answered, or told to retry (the request
# memory full, the server stopping).
SERVED, RETRIABLE = "0", ("8", "14")
# Seconds a served client's call may take before the test fails: a hang, not a judged pace (on one
# core beside a flood and other tests' servers a call takes seconds).
GUARD = 60


def status_of(conn, sid, seconds=GUARD, fields=None):
    """The grpc-status of call `sid` on `conn` once it has ended; None when the server ended the
    connection first (GOAWAY or closed) or reset the call. The status fields go into `fields`
    when given."""
    give_up, seen = time.monotonic() + seconds, 0
    fields = {} if fields is None else fields
    while True:
        for event in conn.events[seen:]:
            if isinstance(event, h2.events.ConnectionTerminated):
                return None
            if getattr(event, "stream_id", None) != sid:
                continue
            if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                fields.update(dict(event.headers))
            elif isinstance(event, h2.events.DataReceived):
                conn.conn.acknowledge_received_data(event.flow_controlled_length, sid)
            elif isinstance(event, h2.events.StreamReset):
                return None
            elif isinstance(event, h2.events.StreamEnded):
                conn.events.clear()
                return fields.get("grpc-status")
        seen = len(conn.events)
        conn.flush()
        left = give_up - time.monotonic()
        assert left > 0, "call %d unanswered after %d s" % (sid, seconds)
        try:
            if select.select([conn.sock], [], [], min(left, 1))[0] and not conn.pump():
                return None
        except OSError:
            return None


def create(conn, i):
    request = pb.CreateRequest(header=pb.RecordHeaderMsg(kind=2, valid_at=1000, invalid_at=OPEN), body=b"%d" % i)
    request.properties.append(pb.Property(key="group", value=pb.PropertyValue(string_value="own")))
    return conn.open("CreateRecord", frame(request.SerializeToString()), end=True)


def find_own(conn, _):
    request = pb.FindByPropertyRequest(record_kind=2, property_name="group", property_value=b"own", limit=8)
    return conn.open("FindByProperty", frame(request.SerializeToString()), end=True)


class ServedClient:
    """A client of a few connections made before the attack, making a call every 50 ms on each
    in turn (CreateRecord and FindByProperty by turns), each answered before the next: what
    became of each call, and how many of its connections the server ended (used no further)."""

    def __init__(self, address, connections=3):
        self.conns = [Connection(address, source=OWN) for _ in range(connections)]
        for conn in self.conns:
            ping(conn)
        self.statuses, self.cut = [], 0

    def run(self, seconds):
        until, i = time.monotonic() + seconds, 0
        while time.monotonic() < until and self.conns:
            conn = self.conns[i % len(self.conns)]
            sid = (create, find_own)[i % 2](conn, i)
            conn.flush()
            status = status_of(conn, sid)
            self.statuses.append(status)
            if status is None:
                self.cut += 1
                self.conns.remove(conn)
                conn.close()
            i += 1
            time.sleep(0.05)

    def report(self):
        return "%d of %d calls served (%s), %d connections cut" % (
            self.statuses.count(SERVED), len(self.statuses), ", ".join(sorted(set(map(str, self.statuses)))),
            self.cut)

    def check(self, test):
        test.assertEqual(self.cut, 0, "connections of the served client were ended")
        test.assertTrue(self.statuses)
        for status in self.statuses:
            test.assertIn(status, (SERVED,) + RETRIABLE)

    def close(self):
        for conn in self.conns:
            conn.close()


class Hostile(threading.Thread):
    """One client at HOSTILE holding `count` connections made by `make` (each an object with
    `tick()`, called once a second, False once the server ended it), opening one in place of
    each the server ends, for as long as it runs."""

    def __init__(self, make, count):
        super().__init__(daemon=True)
        self.make, self.count, self.stopped = make, count, threading.Event()
        self.conns, self.opened = [], 0

    def run(self):
        while not self.stopped.is_set():
            self.conns = [c for c in self.conns if c.tick()]
            while len(self.conns) < self.count and not self.stopped.is_set():
                try:
                    self.conns.append(self.make())
                    self.opened += 1
                except OSError:
                    break
            self.stopped.wait(1)

    def stop(self):
        self.stopped.set()
        self.join(30)
        for conn in self.conns:
            conn.close()


class Paced:
    """A connection of the hostile client, moved on once a second by `step` (what came since the
    last tick in hand), as long as the server keeps it."""

    def __init__(self, address, settings=None):
        self.conn = Connection(address, settings, source=HOSTILE)

    def tick(self):
        try:
            while select.select([self.conn.sock], [], [], 0)[0]:
                if not self.conn.pump():
                    return False
            events, self.conn.events = self.conn.events, []
            if any(isinstance(e, (h2.events.ConnectionTerminated, h2.events.StreamReset)) for e in events):
                return False
            moving = self.step(events)
            self.conn.flush()
            return moving
        except (OSError, h2.exceptions.ProtocolError):
            return False

    def close(self):
        self.conn.close()


class Trickle(Paced):
    """An upload of a 1 MiB CreateRecord message, a frame of 64 bytes a second."""

    def __init__(self, address):
        super().__init__(address)
        self.sid = self.conn.open("CreateRecord", frame(b"x" * 64, length=1 << 20))
        self.conn.flush()

    def step(self, events):
        if any(isinstance(e, h2.events.StreamEnded) for e in events):
            return False
        self.conn.conn.send_data(self.sid, b"x" * 64)
        return True


class SlowFind(Paced):
    """FindByProperty replies read a frame (16 KiB) a second, one find after another."""

    def __init__(self, address):
        super().__init__(address, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16384})
        self.conn.open("FindByProperty", frame(FIND.SerializeToString()), end=True)
        self.conn.flush()

    def step(self, events):
        for event in events:
            if isinstance(event, h2.events.DataReceived):
                self.conn.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.conn.open("FindByProperty", frame(FIND.SerializeToString()), end=True)
        return True


def unacknowledged_heads(address, heads=1024):
    """The bytes of a client that sends `heads` CreateRecord heads at once and never
    acknowledges the server's settings (it reads nothing): the same for every connection."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    for _ in range(heads):
        start_call(conn, address, SERVICE + "CreateRecord")
    return conn.data_to_send()


class Flood(threading.Thread):
    """New connections of unacknowledged heads one after another as fast as they are taken,
    the last `keep` of them kept open, for as long as it runs."""

    def __init__(self, address, keep=400):
        super().__init__(daemon=True)
        self.address, self.keep, self.stopped, self.opened = address, keep, threading.Event(), 0

    def run(self):
        sent, socks = unacknowledged_heads(self.address), []
        host, port = self.address.rsplit(":", 1)
        while not self.stopped.is_set():
            try:
                sock = socket.create_connection((host, int(port)), timeout=5, source_address=(HOSTILE, 0))
            except OSError:
                continue
            socks.append(sock)
            self.opened += 1
            try:
                sock.sendall(sent)
            except OSError:
                pass
            while len(socks) > self.keep:
                socks.pop(0).close()
        for sock in socks:
            sock.close()

    def stop(self):
        self.stopped.set()
        self.join(30)


def new_client_outcome(address, waits=None):
    """What became of a Ping on a new connection of the served client: SERVED, another status,
    or how the server (or the wait) ended it. The seconds it took go into `waits` when given."""
    began = time.monotonic()
    try:
        conn = Connection(address, source=OWN)
    except OSError as err:
        return "not connected (%s)" % err
    try:
        sid = conn.open("Ping", frame(pb.PingRequest().SerializeToString()), end=True)
        conn.flush()
        status = status_of(conn, sid)
        if status is not None:
            return status
        ends = [e for e in conn.events if isinstance(e, (h2.events.ConnectionTerminated, h2.events.StreamReset))]
        return "ended (%s)" % (ends[-1] if ends else "connection closed")
    except (OSError, AssertionError) as err:
        return "failed (%s)" % err
    finally:
        conn.close()
        if waits is not None:
            waits.append(round(time.monotonic() - began, 1))


def big_records(client, count, size):
    """`count` records of `size` bytes that FIND matches."""
    for i in range(count):
        request = pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                   body=bytes([i]) * size)
        request.properties.append(pb.Property(key="group", value=pb.PropertyValue(string_value="read")))
        client.call("CreateRecord", request)


class OneClientCannotDenyAnother(unittest.TestCase):
    """At the connection limit, whatever the pace of one client's connections, another client's
    served connections stay and its new ones get in. The server has 256 open files (a limit of
    about 175 connections) and one core."""

    def run_against(self, shape, count=200):
        with Server(None, nofile=256, cpus=ONE_CORE) as server:
            with server.client() as c:
                big_records(c, 32, 32 << 10)
            own = ServedClient(server.address)
            hostile = Hostile(lambda: shape(server.address), count)
            hostile.start()
            wait_for(lambda: hostile.opened >= count, "the hostile client's connections", guard=300)
            own.run(5)
            newcomer = new_client_outcome(server.address)
            hostile.stop()
            print("%s: %s; a new connection: %s; %d hostile connections opened"
                  % (shape.__name__, own.report(), newcomer, hostile.opened))
            own.close()
            own.check(self)
            self.assertEqual(newcomer, SERVED, "a new connection of the served client was not served")

    def test_uploads_a_frame_a_second_do_not_push_out_another_client(self):
        self.run_against(Trickle)

    def test_replies_read_a_frame_a_second_do_not_push_out_another_client(self):
        self.run_against(SlowFind)

    def test_a_flood_of_unacknowledged_heads_lets_a_new_client_in(self):
        with Server(None, nofile=256, cpus=ONE_CORE) as server:
            server.client().close()  # listening
            own = ServedClient(server.address)
            floods = [Flood(server.address) for _ in range(2)]
            for flood in floods:
                flood.start()
            wait_for(lambda: sum(f.opened for f in floods) >= 250, "the flood's connections", guard=300)
            own.run(5)
            waits = []
            newcomers = [new_client_outcome(server.address, waits) for _ in range(6)]
            for flood in floods:
                flood.stop()
            print("flood: %s; new connections: %s in %s s; %d flood connections opened"
                  % (own.report(), newcomers, waits, sum(f.opened for f in floods)))
            own.close()
            own.check(self)
            self.assertEqual(newcomers, [SERVED] * len(newcomers),
                             "new connections of the served client were not served")

class RefusedCalls(unittest.TestCase):
    def test_a_client_whose_calls_are_refused_for_room_is_slowed_not_cut(self):
        # A request memory smaller than one call's state: every call is refused, by no fault of
        # its client, and the client opens 1,300 of them, past the flood guard's burst of 1,000.
        with Server(None, ["--request-memory", "4096"], binary=TEST_SERVER) as server:
            server.client().close()  # listening
            conn = Connection(server.address)
            sids = []
            for _ in range(13):
                sids += [conn.open("Ping", frame(pb.PingRequest().SerializeToString()), end=True) for _ in range(100)]
                conn.flush()
            # Each refused as the server's state, retriable, none left unanswered: answered with
            # the status, or, while the refused calls' answers have not gone, reset as a stream
            # not processed (a head with no call made of it, which gRPC clients send again).
            refused = set()
            while len(refused) < len(sids):
                self.assertTrue(conn.pump(), "the connection stays open")
                for event in conn.events:
                    self.assertNotIsInstance(event, h2.events.ConnectionTerminated)
                    if isinstance(event, h2.events.StreamReset):
                        self.assertEqual(event.error_code, h2.errors.ErrorCodes.REFUSED_STREAM, event)
                        refused.add(event.stream_id)
                    if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                        fields = dict(event.headers)
                        if "grpc-status" in fields:
                            self.assertEqual(fields["grpc-status"], "8", fields)
                            self.assertIn("retry later", urllib.parse.unquote(fields.get("grpc-message", "")), fields)
                            refused.add(event.stream_id)
                conn.events.clear()
            self.assertEqual(refused, set(sids))
            conn.close()


if __name__ == "__main__":
    unittest.main()
