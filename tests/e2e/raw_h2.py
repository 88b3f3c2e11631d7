"""A raw HTTP/2 client of python3-h2 for the e2e tests: it sends exactly the bytes and frames a
test chooses and reads whatever comes back, also while it is still sending."""

import socket
import struct

import h2.config
import h2.connection
import h2.events

SERVICE = "/orvanel.v1.Orvanel/"
LIMIT = 4194304


def connect(address, settings=None):
    """A socket and a client connection whose preface (with `settings`, {code: value}) is queued."""
    host, port = address.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=20)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    if settings:
        conn.update_settings(settings)
    return sock, conn


def start_call(conn, address, path, headers=(), end=False):
    """Queues the head of a gRPC request on a new stream (ending it there when `end`); its id."""
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", address),
                            ("content-type", "application/grpc"), ("te", "trailers")] + list(headers),
                      end_stream=end)
    return sid


class Connection:
    """A client connection that opens calls and sends what it is told, nothing more; what it
    reads piles up in `events`. Its preface goes out at once."""

    def __init__(self, address, settings=None):
        self.address = address
        self.sock, self.conn = connect(address, settings)
        self.events = []
        self.flush()

    def open(self, method, body=b"", end=False):
        """Opens a call of the service's `method` with `body`, half-closed when `end`; its id."""
        sid = start_call(self.conn, self.address, SERVICE + method, end=end and not body)
        if body:
            self.conn.send_data(sid, body, end_stream=end)
        return sid

    def flush(self):
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def pump(self):
        """Reads once; False when the server closed the connection."""
        data = self.sock.recv(65536)
        if not data:
            return False
        self.events += self.conn.receive_data(data)
        self.flush()
        return True

    def close(self):
        self.sock.close()


def frame(message, flag=0, length=None):
    """A gRPC frame of `message`: its flag byte and its length (or `length` in its place)."""
    return struct.pack(">BI", flag, len(message) if length is None else length) + message


class Reply:
    """What came back on one stream."""

    def __init__(self):
        self.head = []
        self.trailers = []
        self.data = b""
        self.data_frames = []  # the payload length of each DATA frame
        self.reset = None
        self.ended_while_sending = False

    def fields(self):
        """The status fields, from the trailers or from a trailers-only head."""
        return dict(self.trailers or self.head)

    def status(self):
        f = self.fields()
        return int(f["grpc-status"]), f.get("grpc-message")


def raw_call(address, path, body=b"", headers=(), end=True, trailers=None, wait_before_end=False, settings=None):
    """One request on a fresh connection; `end` False keeps the body open (the reply must come
    while it is); `settings` as for connect."""
    sock, conn = connect(address, settings)
    sid = start_call(conn, address, path, headers)
    if body:
        conn.send_data(sid, body, end_stream=end and trailers is None)
    elif end and trailers is None:
        conn.end_stream(sid)
    if trailers is not None:
        conn.send_headers(sid, trailers, end_stream=True)
    sock.sendall(conn.data_to_send())
    reply = Reply()
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return reply
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.ResponseReceived):
                    reply.head = [(k, v) for k, v in event.headers]
                elif isinstance(event, h2.events.TrailersReceived):
                    reply.trailers = [(k, v) for k, v in event.headers]
                elif isinstance(event, h2.events.DataReceived):
                    reply.data += event.data
                    reply.data_frames.append(len(event.data))
                    conn.acknowledge_received_data(event.flow_controlled_length, sid)
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                    reply.ended_while_sending = not end
                    return reply
                elif isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
                    reply.reset = event.error_code
                    return reply
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    finally:
        sock.close()
