"""Legitimate grpcio clients behind paced links against the real test server, on demand (not part
of the test suite). Each link is a loopback proxy that forwards each way at a pace of its own.
All cases run at once, each on its own channel and link, against one server per binary given
(the build's test server when none is):

  slow uploads   a CreateRecord of 1 MiB over links of 8, 16, 32 and 48 KiB/s up, and of 4 MiB
                 (less 1 KiB, within the message limit) over 48 KiB/s: outcome and time.
  queued calls   24 CreateRecords of 4 MiB (less 1 KiB) at once on one channel over a 1 MiB/s link: how many
                 stored, the outcomes, the time.
  upload beside  a 1 MiB CreateRecord over an 80 KiB/s link (both ways), alone, and on a channel
  downloads      that reads two 3.9 MiB records meanwhile: when the record is stored (seen from
                 another connection) and when its reply comes.

Run with the system python from the source folder, the build in ./build:
  ORVANEL_SOURCE_DIR=$PWD ORVANEL_BUILD_DIR=$PWD/build /usr/bin/python3 bench/rpc/paced_clients_probe.py \\
      [test server binaries...]
"""

import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

import grpc  # noqa: E402
from server_process import OPEN, TEST_SERVER, Server, pb  # noqa: E402
from orvanel.v1 import orvanel_pb2_grpc as pb_grpc  # noqa: E402 - on the path once server_process is in

KIB = 1 << 10
MIB = 1 << 20
BUFFER = 64 * KIB  # each proxy socket's buffers: the link's pace shows at once


class PacedLink:
    """A loopback proxy to `target` that forwards `up` bytes a second towards it and `down` back
    (None: unpaced); every connection accepted gets a link of its own."""

    def __init__(self, target, up, down):
        self.target, self.up, self.down = target, up, down
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket()
            for s in (client, server):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, BUFFER)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, BUFFER)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            host, port = self.target.rsplit(":", 1)
            server.connect((host, int(port)))
            threading.Thread(target=forward, args=(client, server, self.up), daemon=True).start()
            threading.Thread(target=forward, args=(server, client, self.down), daemon=True).start()

    def close(self):
        self.listener.close()


def forward(source, sink, pace):
    start, sent = time.monotonic(), 0
    slice_bytes = max(1, pace // 50) if pace else 64 * KIB
    try:
        while True:
            data = source.recv(slice_bytes)
            if not data:
                break
            sink.sendall(data)
            sent += len(data)
            if pace:
                time.sleep(max(0.0, start + sent / pace - time.monotonic()))
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def channel(address):
    return grpc.insecure_channel(address, options=[("grpc.max_send_message_length", 8 * MIB),
                                                   ("grpc.max_receive_message_length", 8 * MIB)])


def create(tag, size):
    return pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN), body=b"u" * size,
                            properties=[pb.Property(key="tag", value=pb.PropertyValue(string_value=tag))])


def count(stub, tag):
    return stub.CountRecords(pb.CountRecordsRequest(kind=1, filter=pb.CountFilter(
        property_key="tag", property_value=pb.PropertyValue(string_value=tag))), timeout=30).count


def outcome(call):
    """(text, seconds) of one call."""
    t = time.monotonic()
    try:
        call()
        return "ok", time.monotonic() - t
    except grpc.RpcError as e:
        return "%s \"%s\"" % (e.code().name, e.details()), time.monotonic() - t


def slow_upload(target, size, pace):
    link = PacedLink(target, pace, None)
    stub = pb_grpc.OrvanelStub(channel(link.address))
    text, seconds = outcome(lambda: stub.CreateRecord(create("slow", size), timeout=900))
    link.close()
    return "%d KiB at %d KiB/s: %s after %.1f s" % (size // KIB, pace // KIB, text, seconds)


def queued_calls(target, direct, calls=24, size=4 * MIB - KIB, pace=MIB):
    link = PacedLink(target, pace, None)
    stub = pb_grpc.OrvanelStub(channel(link.address))
    tag = "queued"
    start = time.monotonic()
    futures = [stub.CreateRecord.future(create(tag, size), timeout=900) for _ in range(calls)]
    texts = {}
    for f in futures:
        try:
            f.result()
            texts["ok"] = texts.get("ok", 0) + 1
        except grpc.RpcError as e:
            text = "%s \"%s\"" % (e.code().name, e.details())
            texts[text] = texts.get(text, 0) + 1
    seconds = time.monotonic() - start
    link.close()
    return "%d x %.0f MiB on one channel at %d KiB/s: %d stored, %s, after %.1f s" % (
        calls, size / MIB, pace // KIB, count(direct, tag), texts, seconds)


def upload_beside(target, direct, downloads, download_rid, pace=80 * KIB, size=MIB):
    link = PacedLink(target, pace, pace)
    stub = pb_grpc.OrvanelStub(channel(link.address))
    stub.Ping(pb.PingRequest(), timeout=30)
    tag = "beside %d" % downloads
    reads = [stub.LookupByRid.future(pb.RidRequest(rid=download_rid), timeout=900) for _ in range(downloads)]
    time.sleep(1 if downloads else 0)  # the downloads are on their way
    start = time.monotonic()
    upload = stub.CreateRecord.future(create(tag, size), timeout=900)
    while count(direct, tag) == 0 and time.monotonic() - start < 150:
        time.sleep(0.2)
    stored_at = time.monotonic() - start
    text, _ = outcome(upload.result)
    replied_at = time.monotonic() - start
    for r in reads:
        r.result()
    link.close()
    return "1 MiB upload at %d KiB/s beside %d downloads: stored after %.1f s, reply %s after %.1f s" % (
        pace // KIB, downloads, stored_at, text, replied_at)


def run_on(binary):
    with tempfile.TemporaryDirectory() as data, Server(data, binary=binary) as server, server.client():
        direct = pb_grpc.OrvanelStub(channel(server.address))
        download_rid = direct.CreateRecord(create("download", 4000 * KIB), timeout=60).rid
        jobs = [lambda p=p: slow_upload(server.address, MIB, p * KIB) for p in (8, 16, 32, 48)]
        jobs.append(lambda: slow_upload(server.address, 4 * MIB - KIB, 48 * KIB))
        jobs.append(lambda: queued_calls(server.address, direct))
        jobs.append(lambda: upload_beside(server.address, direct, 0, download_rid))
        jobs.append(lambda: upload_beside(server.address, direct, 2, download_rid))
        results = [None] * len(jobs)
        runners = [threading.Thread(target=lambda i=i, job=job: results.__setitem__(i, job()))
                   for i, job in enumerate(jobs)]
        for t in runners:
            t.start()
        for t in runners:
            t.join()
        print("%s:" % binary, flush=True)
        for line in results:
            print("  " + str(line), flush=True)


if __name__ == "__main__":
    for binary in sys.argv[1:] or [TEST_SERVER]:
        run_on(binary)
