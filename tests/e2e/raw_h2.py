"""A raw HTTP/2 client of python3-h2 for the e2e tests: it sends exactly the bytes and frames a
test chooses and reads whatever comes back, also while it is still sending."""

import select
import socket
import struct
import time

import h2.config
import h2.connection
import h2.events
import h2.settings

SERVICE = "/orvanel.v1.Orvanel/"
LIMIT = 4194304


def connect(address, settings=None, source=None):
    """A socket (from the address `source` when given) and a client connection whose preface (with
    `settings`, {code: value}) is queued."""
    host, port = address.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)), timeout=20, source_address=(source, 0) if source else None)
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

    def __init__(self, address, settings=None, source=None):
        self.address = address
        self.sock, self.conn = connect(address, settings, source)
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
        self.ended = False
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


class PacedConnection:
    """A client connection as over a slow link: once a pace is set, its bytes leave at that many
    a second at most, in slices of a twentieth of a second, while it reads what comes (at the
    read pace, once set, in slices alike), unless `reading` is off: the server's bytes then wait in the socket,
    whose receive buffer is `receive_buffer` when given. It announces windows large enough that
    the server's replies wait only for the socket. Its preface and the server's settings are
    through when it returns."""

    def __init__(self, address, receive_buffer=None):
        host, port = address.rsplit(":", 1)
        self.address = address
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect((host.strip("[]"), int(port)))
        self.sock.setblocking(False)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 2**31 - 1})
        self.conn.increment_flow_control_window(2**31 - 1 - 65535)
        self.replies = {}  # stream id: Reply
        self.out = bytearray()
        self.backlog = []  # (stream id, bytes, ends the stream) waiting for window
        self.pace = None
        self.read_pace = None
        self.reading = True
        self.conn.ping(b"settled!")
        self.settled = False
        self.run(lambda: self.settled, 20)

    def set_pace(self, pace):
        """From now on at most `pace` bytes a second leave (None: as many as the socket takes)."""
        self.pace, self.paced_since, self.paced_bytes = pace, time.monotonic(), 0

    def set_read_pace(self, pace):
        """From now on it reads at most `pace` bytes a second."""
        self.read_pace, self.read_since, self.read_bytes = pace, time.monotonic(), 0

    def open(self, method, body=b"", end=True):
        """Queues a call of the service's `method` with `body` (half-closed when `end`); its id."""
        sid = start_call(self.conn, self.address, SERVICE + method, end=end and not body)
        self.replies[sid] = Reply()
        self.send(sid, body, end)
        return sid

    def send(self, sid, body, end=False):
        """Queues `body` on stream `sid`, in frames of 16 KiB, after what is queued already; what
        the stream's window does not take yet waits for it."""
        for at in range(0, len(body), 16384):
            self.backlog.append((sid, body[at:at + 16384], end and at + 16384 >= len(body)))

    def feed(self):
        # What is queued for a stream the server has answered is sent no further.
        self.backlog = [item for item in self.backlog if item[0] not in self.replies or not self.done(item[0])]
        while self.backlog and self.conn.local_flow_control_window(self.backlog[0][0]) >= len(self.backlog[0][1]):
            sid, chunk, end = self.backlog.pop(0)
            self.conn.send_data(sid, chunk, end_stream=end)

    def done(self, sid):
        reply = self.replies[sid]
        return reply.ended or reply.reset is not None

    def run(self, until, seconds):
        """Sends and reads until `until()` holds; AssertionError after `seconds`."""
        give_up = time.monotonic() + seconds
        while not until():
            now = time.monotonic()
            if now > give_up:
                raise AssertionError("still waiting after %d s" % seconds)
            self.feed()
            self.out += self.conn.data_to_send()
            allowed = len(self.out)
            if self.pace is not None:
                allowed = min(allowed, int(self.pace * (now - self.paced_since)) - self.paced_bytes)
            if allowed > 0:
                try:
                    n = self.sock.send(self.out[:allowed])
                except BlockingIOError:
                    n = 0
                del self.out[:n]
                if self.pace is not None:
                    self.paced_bytes += n
            wait = 0.05 if self.out else 0.2
            may_read = 1 << 20
            if self.read_pace is not None:
                # Read in slices of a twentieth of a second too: taking the few bytes the pace
                # allows at every turn would spin the loop on them.
                may_read = int(self.read_pace * (now - self.read_since)) - self.read_bytes
                slice_bytes = max(self.read_pace // 20, 1)
                wait = 0.05
                if may_read < slice_bytes:
                    wait = min(wait, (slice_bytes - may_read) / self.read_pace)
                    may_read = 0
            readable = select.select([self.sock] if self.reading and may_read > 0 else [], [], [], wait)[0]
            if readable:
                data = self.sock.recv(min(may_read, 1 << 20))
                if self.read_pace is not None:
                    self.read_bytes += len(data)
                if not data:
                    raise AssertionError("the server closed the connection")
                for event in self.conn.receive_data(data):
                    self.take(event)

    def take(self, event):
        if isinstance(event, h2.events.PingAckReceived):
            self.settled = True
            return
        reply = self.replies.get(getattr(event, "stream_id", None))
        if reply is None:
            return
        if isinstance(event, h2.events.ResponseReceived):
            reply.head = list(event.headers)
        elif isinstance(event, h2.events.TrailersReceived):
            reply.trailers = list(event.headers)
        elif isinstance(event, h2.events.DataReceived):
            reply.data += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            reply.ended = True
        elif isinstance(event, h2.events.StreamReset):
            reply.reset = event.error_code

    def close(self):
        self.sock.close()
