"""Legitimate clients on slow or busy links are served, one table over the test server with its
whole budget free: messages that come slowly, calls that wait their turn behind their siblings on
one connection, and an upload on a connection whose downloads its client does not read yet. The
rows run side by side, each on a raw HTTP/2 connection that paces what it sends."""

import threading
import time
import unittest
from urllib.parse import unquote

import raw_h2
from server_process import OPEN, TEST_SERVER, Server, pb, temp_data_dir

KIB = 1 << 10
DOWNLOAD_BYTES = 3584 * KIB  # a record below the 4 MiB message limit
SECONDS = 60  # what a row may take before it fails: far beyond its pace


class Row:
    """`calls` CreateRecords of `size` bytes each on one connection, their heads first and then
    their messages one after another, sent at `pace` bytes a second; with `downloads` lookups of
    a large record asked for first and read at `read_pace` bytes a second (0: not until every
    record is stored), each record stored before any download ends."""

    def __init__(self, name, size, pace, calls=1, downloads=0, read_pace=0):
        self.name, self.size, self.pace, self.calls = name, size, pace, calls
        self.downloads, self.read_pace = downloads, read_pace


ROWS = (
    Row("96 KiB at 8 KiB/s", 96 * KIB, 8 * KIB),
    Row("192 KiB at 16 KiB/s", 192 * KIB, 16 * KIB),
    Row("384 KiB at 32 KiB/s", 384 * KIB, 32 * KIB),
    Row("8 calls of 32 KiB at 24 KiB/s on one connection", 32 * KIB, 24 * KIB, calls=8),
    Row("128 KiB at 32 KiB/s beside 4 unread downloads of 3.5 MiB", 128 * KIB, 32 * KIB, downloads=4),
    # Past the call's 1 MiB window: the rest waits for a window update, which must not wait for
    # the downloads.
    Row("1.1 MiB at 512 KiB/s beside 2 downloads of 3.5 MiB read at 512 KiB/s", 1126 * KIB, 512 * KIB,
        downloads=2, read_pace=512 * KIB),
)


def create(tag, size):
    return pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                            body=b"p" * size,
                            properties=[pb.Property(key="tag", value=pb.PropertyValue(string_value=tag))])


def stored(client, tag):
    """How many records carry `tag`, asked on a connection of its own."""
    request = pb.CountRecordsRequest(kind=1, filter=pb.CountFilter(
        property_key="tag", property_value=pb.PropertyValue(string_value=tag)))
    return client.call("CountRecords", request, timeout=30).count


class PacedClientsTest(unittest.TestCase):
    def run_row(self, row, address, download_rid, client, outcomes):
        """Runs `row` and puts what came of it in `outcomes`: None, or why it failed."""
        conn = raw_h2.PacedConnection(address, receive_buffer=64 * KIB)
        start = time.monotonic()
        try:
            downloads = []
            if row.read_pace:
                conn.set_read_pace(row.read_pace)
            elif row.downloads:
                conn.reading = False  # their bytes wait in the socket, and the server's writes with them
            if row.downloads:
                lookup = raw_h2.frame(pb.RidRequest(rid=download_rid).SerializeToString())
                downloads = [conn.open("LookupByRid", lookup) for _ in range(row.downloads)]
            tag = "paced %s" % row.name
            message = raw_h2.frame(create(tag, row.size).SerializeToString())
            calls = [conn.open("CreateRecord", end=False) for _ in range(row.calls)]
            conn.set_pace(row.pace)
            for sid in calls:
                conn.send(sid, message, end=True)
            if row.downloads:
                conn.run(lambda: stored(client, tag) == row.calls or any(conn.done(sid) for sid in downloads),
                         SECONDS)
                if stored(client, tag) != row.calls:
                    raise AssertionError("a download ended before the upload was stored")
                conn.reading = True
            conn.run(lambda: all(conn.done(sid) for sid in calls + downloads), SECONDS)
            replies = [conn.replies[sid] for sid in calls + downloads]
            failed = [(r.fields().get("grpc-status"), unquote(r.fields().get("grpc-message", "")), r.reset)
                      for r in replies if r.fields().get("grpc-status") != "0"]
            if failed:
                outcomes[row.name] = "%d of %d calls failed: %s" % (len(failed), len(replies), failed[:2])
            elif any(len(conn.replies[sid].data) < DOWNLOAD_BYTES for sid in downloads):
                outcomes[row.name] = "a download came short"
            elif stored(client, tag) != row.calls:
                outcomes[row.name] = "%d of %d records stored" % (stored(client, tag), row.calls)
            else:
                outcomes[row.name] = None
        except Exception as e:  # noqa: BLE001 - reported as the row's outcome
            outcomes[row.name] = "%s: %s" % (type(e).__name__, e)
        finally:
            conn.close()
            print("%s: %s after %.1f s" % (row.name, outcomes.get(row.name) or "served", time.monotonic() - start),
                  flush=True)

    def test_paced_clients_are_served(self):
        server = Server(temp_data_dir(self), binary=TEST_SERVER)
        self.addCleanup(server.close)
        with server.client() as client:
            download_rid = client.call("CreateRecord", create("download", DOWNLOAD_BYTES), timeout=30).rid
            outcomes = {}
            runners = [threading.Thread(target=self.run_row, args=(row, server.address, download_rid, client,
                                                                   outcomes)) for row in ROWS]
            for t in runners:
                t.start()
            for t in runners:
                t.join()
        for row in ROWS:
            with self.subTest(row.name):
                self.assertIsNone(outcomes.get(row.name, "did not run"))


if __name__ == "__main__":
    unittest.main()
