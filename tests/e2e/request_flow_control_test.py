"""Request-side back-pressure over raw HTTP/2 against the real server: the server acknowledges
(WINDOW_UPDATE) only request bytes that the handler has taken, so a client whose handler is
held cannot send more than the stream's initial window plus what was acknowledged."""

import select
import struct
import time
import unittest

import h2.events
import h2.settings

from raw_h2 import SERVICE, connect, frame, start_call
from server_process import OPEN, SharedServerCase, pb

ITEM_BODY = 256 * 1024
ITEMS = 100  # 25 MiB: far more than the windows and queues between the client and the handler
REPLY_QUEUE = 16  # InsertStream replies the handler queues before it waits for the caller
# What the server may take from the stream beyond the records created, for a handler that is
# not reading: its request queue (1 MiB and the item that crosses it), the item waiting for room
# in it, the frame arriving and the item whose record is being created when they are counted.
QUEUED_BYTES = (1 << 20) + 4 * (ITEM_BODY + 64)


def replies(data):
    """The BulkInsertResponse messages framed in `data`."""
    out = []
    while data:
        _, length = struct.unpack(">BI", data[:5])
        out.append(pb.BulkInsertResponse.FromString(data[5:5 + length]))
        data = data[5 + length:]
    return out


class RequestFlowControl(SharedServerCase):
    def records(self):
        return self.c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count

    def test_an_insert_stream_whose_replies_are_not_read_holds_the_client_back(self):
        base = self.records()
        item = frame(pb.GraphRecord(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                    body=b"b" * ITEM_BODY).SerializeToString())
        body = item * ITEMS
        # A receive window of 0: no reply data can reach the client until it opens it.
        sock, conn = connect(self.server.address, {h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        sid = start_call(conn, self.server.address, SERVICE + "InsertStream")
        self.addCleanup(sock.close)
        sent = acknowledged = 0
        data, trailers, ended, settled = b"", [], False, False

        def exchange(wait):
            """Sends what is queued, then handles what the server sent within `wait` seconds."""
            nonlocal acknowledged, data, trailers, ended, settled
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
            if not select.select([sock], [], [], wait)[0]:
                return
            chunk = sock.recv(1 << 20)
            self.assertTrue(chunk, "the server closed the connection")
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.RemoteSettingsChanged):
                    settled = True
                elif isinstance(event, h2.events.WindowUpdated) and event.stream_id == sid:
                    acknowledged += event.delta
                elif isinstance(event, h2.events.DataReceived):
                    data += event.data
                elif isinstance(event, h2.events.TrailersReceived):
                    trailers = event.headers
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    ended = True
                self.assertNotIsInstance(event, h2.events.StreamReset)

        def send_what_the_window_allows():
            nonlocal sent
            room = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size, len(body) - sent)
            if room > 0:
                conn.send_data(sid, body[sent:sent + room], end_stream=sent + room == len(body))
                sent += room
            return room > 0

        def until(state, what):
            guard = time.monotonic() + 60  # turns a hang into a failure
            while not state():
                self.assertLess(time.monotonic(), guard, "never reached: " + what)
                exchange(0 if send_what_the_window_allows() else 0.01)

        while not settled:  # the server's SETTINGS: the stream's initial window
            exchange(0.01)
        initial = conn.remote_settings.initial_window_size
        # Held: the client's window is closed and the handler has filled the reply queue, so it
        # takes nothing more until replies are read.
        until(lambda: conn.local_flow_control_window(sid) == 0 and self.records() - base >= REPLY_QUEUE
              or sent == len(body), "the client held")
        self.assertLess(sent, len(body), "the client sent everything to a handler that takes nothing")
        created = self.records() - base  # counted after the window: a bound on what was taken then
        print("held after %d of %d bytes sent, %d acknowledged, %d records" % (sent, len(body), acknowledged, created))
        self.assertEqual(sent, initial + acknowledged)
        self.assertLessEqual(acknowledged, created * len(item) + QUEUED_BYTES)
        self.assertLess(sent, len(body) // 2)
        self.assertEqual(data, b"")

        # Reading the replies lets the handler go on, and the window opens as it takes items.
        conn.increment_flow_control_window(1 << 20, sid)
        until(lambda: ended, "the end of the reply stream")
        self.assertEqual(dict(trailers)["grpc-status"], "0")
        self.assertEqual([r.inserted for r in replies(data)], list(range(1, ITEMS + 1)))
        self.assertEqual(self.records() - base, ITEMS)


if __name__ == "__main__":
    unittest.main()
