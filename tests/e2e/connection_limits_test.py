"""Connections when the server runs short: the gRPC listener waits for descriptors without
spinning and keeps serving the connections it has; at its connection limit a connection that
holds no call with work gives way to a new one (a reply stream whose client reads has work, its
window shut for moments), so one client's idle connections cannot keep others out; and a client whose calls the full request memory refuses is not cut for them."""

import os
import resource
import select
import socket
import threading
import time
import unittest

import h2.events
import h2.settings

from raw_h2 import Connection, frame
from server_process import OPEN, TEST_SERVER, Server, pb, wait_for
from transport_limits_test import open_fds, settle

SHORT = "gRPC listener cannot accept connections; trying again later"


def cpu_seconds(pid):
    """User and system time the process has used."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ping(conn):
    """A Ping call on `conn`, once it is answered."""
    sid = conn.open("Ping", frame(pb.PingRequest().SerializeToString()), end=True)
    conn.flush()
    while not [e for e in conn.events if isinstance(e, h2.events.StreamEnded) and e.stream_id == sid]:
        assert conn.pump(), "the connection stays open"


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
            # No descriptor left: the connections that come now wait in the listen queue.
            hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (open_fds(pid), hard))
            waiting = [connect(server.address) for _ in range(10)]
            wall, cpu, pings = time.monotonic(), cpu_seconds(pid), 0
            while time.monotonic() - wall < 3:
                ping(existing)
                pings += 1
                time.sleep(0.01)  # the server's own work stays small beside what is measured
            wall, cpu = time.monotonic() - wall, cpu_seconds(pid) - cpu
            print("out of descriptors: %.2f s of CPU in %.2f s, %d pings served on the open connection"
                  % (cpu, wall, pings))
            # A listener retrying at once would use a whole core.
            self.assertLess(cpu, wall / 2)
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
            answered = set()
            while len(answered) < len(sids):
                self.assertTrue(conn.pump(), "the connection stays open")
                for event in conn.events:
                    self.assertNotIsInstance(event, h2.events.ConnectionTerminated)
                    if isinstance(event, h2.events.StreamEnded):
                        answered.add(event.stream_id)
                conn.events.clear()
            conn.close()


if __name__ == "__main__":
    unittest.main()
