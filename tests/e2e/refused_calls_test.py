"""A connection whose calls the full request memory refuses is read no faster than its refusals
are refilled: past a burst of 1,000, 100 a second, so over any stretch of time it is refused at
most 1,000 + 100 per second of it, plus the calls of the one read that brought it past the
bucket (at most 1,024, the calls a connection may have open). A call is refused with the budget's
text, or, while the refused calls of the whole server hold more than their part and the
connection's have not all gone, reset as a stream not processed: both pay."""

import select
import time
import unittest

import h2.errors
import h2.events

from raw_h2 import SERVICE, connect, frame, start_call
from server_process import TEST_SERVER, Server, pb

BURST, PER_SECOND, MOST_OPEN = 1000, 100, 1024


class RefusalPace(unittest.TestCase):
    def test_refusals_past_the_burst_follow_the_refill(self):
        # A request memory smaller than one call's state: every call is refused for want of room.
        with Server(None, ["--request-memory", "4096"], binary=TEST_SERVER) as server:
            server.client().close()  # listening
            began = time.monotonic()  # before the connection, so no later than the server's bucket
            sock, conn = connect(server.address)
            sock.setblocking(False)
            out = bytearray(conn.data_to_send())
            body = frame(pb.PingRequest().SerializeToString())
            fields, refused, target = {}, 0, 2500
            give_up = began + 120
            while refused < target:
                self.assertLess(time.monotonic(), give_up, "refused %d calls so far" % refused)
                # New calls 100 per write, as many as the server lets be open at once.
                if not out and conn.open_outbound_streams + 100 <= MOST_OPEN:
                    for _ in range(100):
                        sid = start_call(conn, server.address, SERVICE + "Ping")
                        conn.send_data(sid, body, end_stream=True)
                    out += conn.data_to_send()
                if out:
                    try:
                        del out[:sock.send(out)]
                    except BlockingIOError:
                        pass
                if not select.select([sock], [], [], 0.05)[0]:
                    continue
                data = sock.recv(1 << 20)
                self.assertTrue(data, "the connection stays open")
                for event in conn.receive_data(data):
                    self.assertNotIsInstance(event, h2.events.ConnectionTerminated)
                    if isinstance(event, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                        fields.setdefault(event.stream_id, {}).update(dict(event.headers))
                    elif isinstance(event, h2.events.StreamEnded):
                        status = fields.pop(event.stream_id, {}).get("grpc-status")
                        self.assertEqual(status, "8")
                        refused += 1
                    elif isinstance(event, h2.events.StreamReset):
                        # Refused as a stream not processed, no call made of it, while the
                        # connection's refused calls have not all gone: it pays as they do.
                        self.assertEqual(event.error_code, h2.errors.ErrorCodes.REFUSED_STREAM)
                        refused += 1
                out += conn.data_to_send()
            elapsed = time.monotonic() - began
            sock.close()
            allowed = BURST + PER_SECOND * elapsed + MOST_OPEN
            print("%d refusals in %.2f s; the rule allows %d" % (refused, elapsed, allowed))
            self.assertLessEqual(refused, allowed)


if __name__ == "__main__":
    unittest.main()
