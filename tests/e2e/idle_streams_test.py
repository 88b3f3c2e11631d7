"""Calls that wait for their clients hold no thread: 2,000 client-streaming and bidirectional
calls opened and left idle over the real server, and a CreateRecord of another client still
completes (its latency is reported); the server's blocking threads do not grow with the idle
calls, and each idle call then ends as usual once its client half-closes.

The idle calls are raw HTTP/2 streams (a request head, then nothing): grpcio's asyncio client,
which held them before, could hang in its own shutdown after this many calls."""

import os
import time
import unittest

import h2.events

import raw_h2
from server_process import Server, pb, temp_data_dir

IDLE = 2000
CHANNELS = 8
METHODS = ["BulkInsert", "BulkCreateNodes", "BulkCreateRecords", "BulkAttachEmbeddings", "InsertStream"]


def blocking_threads(pid):
    """The server's threads of the blocking lane, by their name."""
    count = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                count += f.read().strip() == "orvanel-block"
        except FileNotFoundError:
            pass  # the thread left meanwhile
    return count


class Connection:
    """One client connection carrying its share of the idle calls."""

    def __init__(self, address):
        self.address = address
        self.sock, self.conn = raw_h2.connect(address)
        self.status = {}  # stream id -> grpc-status, once the stream ended

    def open(self, method):
        return raw_h2.start_call(self.conn, self.address, raw_h2.SERVICE + method)

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def pump(self, done):
        """Reads until `done(events)` says the awaited event came."""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the server closed the connection")
            events = self.conn.receive_data(chunk)
            for event in events:
                if isinstance(event, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                    fields = dict(event.headers)
                    if "grpc-status" in fields:
                        self.status[event.stream_id] = int(fields["grpc-status"])
                elif isinstance(event, h2.events.StreamReset):
                    self.status[event.stream_id] = "reset %d" % event.error_code
            self.flush()
            if done(events):
                return

    def settle(self):
        """Returns once the server has read everything sent so far: its PING answer comes after."""
        self.conn.ping(b"settled!")
        self.flush()
        self.pump(lambda events: any(isinstance(e, h2.events.PingAckReceived) for e in events))

    def close(self):
        self.sock.close()


class IdleStreamsTest(unittest.TestCase):
    def test_idle_streaming_calls_hold_no_thread(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            before = blocking_threads(server.proc.pid)
            connections = [Connection(server.address) for _ in range(CHANNELS)]
            streams = []  # (connection, stream id)
            for i in range(IDLE):
                connection = connections[i % CHANNELS]
                streams.append((connection, connection.open(METHODS[i % len(METHODS)])))
            # Each connection has carried every call it opened once its PING is answered.
            for connection in connections:
                connection.flush()
                connection.settle()

            started = time.monotonic()
            created = c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1)),
                             timeout=60)
            latency_ms = (time.monotonic() - started) * 1000
            during = blocking_threads(server.proc.pid)
            print("CreateRecord beside %d idle streaming calls: %.1f ms; blocking threads %d before, %d with the "
                  "idle calls" % (IDLE, latency_ms, before, during), flush=True)
            self.assertTrue(created.rid)
            # A bound no scheduling can break: each idle call used to hold one of up to 512.
            self.assertLess(during, before + 32)

            for connection, sid in streams:
                connection.conn.end_stream(sid)
            for connection in connections:
                connection.flush()
                mine = {sid for owner, sid in streams if owner is connection}
                connection.pump(lambda events: mine <= connection.status.keys())
                connection.close()
            self.assertEqual([connection.status[sid] for connection, sid in streams], [0] * IDLE)
            self.assertTrue(c.call("Ping", pb.PingRequest()).server_version)


if __name__ == "__main__":
    unittest.main()
