"""Hostile clients against the real server, on demand (not part of the test suite):

  rapid-reset   a client opens CreateRecord calls and resets each at once (HEADERS, DATA, RST_STREAM),
                reconnecting whenever its connection is closed, while another client makes
                CreateRecord calls one after another: that client's p99 without and with the
                attack, in one run, the creates stored of those reset, and the server's threads.
  open-calls    connections that each open calls with a request head and nothing more: the
                server's resident growth, and what becomes of the calls.
  unread-finds  ten FindByProperty calls over large records whose replies are not read: the
                server's peak resident growth.
  many-candidates  unread finds over many candidates: FIND_CANDIDATES small records (10,000) that one
                FindByProperty matches, then FIND_CONNECTIONS connections (64) announcing a stream window
                of 0 each open FIND_CALLS such calls (1,024), while another client makes a CreateRecord
                every 50 ms for 10 s: the server's peak resident growth and CPU seconds, that client's
                calls served, and, once the connections are closed, the CPU seconds of the next 5 s.
                Against each server binary given after the mode in turn (the build's when none is given).
  read-finds   the cost side of unread-finds: FindByProperty calls over 2,000 records of 4 KiB read
                as fast as 1 and 8 clients (processes) take them, rows/s, against each server
                binary given after the mode in turn (the build's orvanel-server when none is
                given), in one run.
  unread-episodes  the shape of a client that reads no reply over episodes: a chain of 200 episodes of
                a 60 KiB actor and 2,000 subjects each (EPISODE_CHAIN sets the count), then one
                connection announcing a stream window of 0 opens 120 GetEpisodeChain calls
                (EPISODE_CALLS sets the count), and in a second run as many StreamEpisodes calls,
                while another client makes a CreateRecord every 50 ms for 10 s: the server's peak
                resident growth and CPU seconds, that client's calls served, and, once the
                connection is closed, the CPU seconds of the next 5 s and how long resident
                memory takes to come back within 64 MiB of where it was. Against each server
                binary given after the mode in turn (the build's orvanel-server when none is given).
  read-episodes the cost side of unread-episodes: GetEpisodeChain and StreamEpisodes over a chain of
                2,000 episodes (an actor of 16 bytes and 4 subjects each) read as fast as 1 and 8
                clients (processes) take them, rows/s and the server's CPU time per row, against
                each server binary given after the mode in turn.
  idle-hoard    200 connections that each keep 1,024 CreateRecord calls open with a request head
                only, replacing every call the server ends and reconnecting when cut, for 60 s,
                while another client makes a CreateRecord every 50 ms: that client's calls served
                and p99 without and with the attack, in one run, and the server's resident
                growth. Give server binaries after the mode to run it against each in turn (the
                build's orvanel-server when none is given); HOLDERS_RUNS and HOLDERS_CPU as for
                holders.
  holders       one shape of holder of the request memory at a time, then all of them together,
                each against a fresh test server (change feed attached): heads only (200
                connections x 1,024 BulkInsert heads), parts of messages (33 x 1,024 BulkInsert
                calls with 16 KiB of a 4 MiB message, a byte more on each call every 10 s),
                prefixes only (63 x 1,024 BulkInsert calls with a 4 MiB message's prefix), silent
                subscriptions (70 x 915 Subscribe streams), unread finds (FindByProperty calls
                matching 400 records of 64 KiB, from clients that announce a stream window of 0
                and open it a byte every 10 s: 1 x 1,024 calls, and 40 x 100), stalled insert
                streams (8 x 72 InsertStream calls of 300 records of 3 KB each, never reading
                an acknowledgement, window as for the finds); ended calls are replaced and cut
                connections opened again; and unread finds over a small property (64 records of a
                byte), 200 x 1,024 calls, whose clients open the window a byte a second
                ("small-finds") or never ("small-finds-shut"). Beside them a CreateRecord every
                50 ms, a 1 MiB BulkCreateRecords every second and a 1 MB CreateRecord every second,
                each on its own connection, and an InsertStream paused between messages since
                before the attack: served and p99 in a quiet phase and during the attack (after
                the fill), whether the paused stream goes on, and the peak resident growth. Give test server binaries after the
                mode (the build's when none is given); HOLDERS_SECONDS sets the attack phase
                (30 s), HOLDERS_QUIET the quiet phase before it (10 s), HOLDERS_SHAPES the runs
                (shapes joined by "+" run together, runs separated by ","; the last batch's four
                alone and together when not given),
                HOLDERS_RUNS how many times each runs (1), the binaries taking turns within each
                round; HOLDERS_CPU, a CPU the server is held to (all when not given);
                HOLDERS_APART=N, each shape's holders in N processes of their own, each one epoll
                loop writing the calls from frames made once (fast enough to keep the server's core
                busy), on the CPUs of HOLDERS_APART_CPUS (joined by ","; by default those this
                process may use but the server's and the first two, which this process and the
                victims keep). Beside the victims: the calls the holders opened and the server
                ended, the server's CPU seconds during the attack (and per call it ended, and how
                long its threads waited runnable for a CPU: a server that wanted more of its core
                than it got), the holders' own CPU, and the server's CPU in the 5 s after the
                holders left; at the end one table per shape and binary over its runs (with
                HOLDERS_QUIET=0 no quiet phase). HOLDERS_EXTRA adds victims by name (joined by ","):
                "new-uploads", the twelve 2 MiB CreateRecords on a connection opened for them,
                and "hundred-finds", 100 finds begun at once on one channel and read one after
                another every 3 s. A victim's batch counts each of its refused calls.
                HOLDERS_SOURCE: the address the holders connect from (127.0.0.2, say: a client of
                their own to the server's rules by client); by default the victims' (127.0.0.1),
                so that holders and victims are one client.

  idle-connections  one client opens 4,096 connections, half of them silent, half holding one
                CreateRecord call whose message comes a byte a second, while a client connected
                before makes 60 Pings and 60 new clients connect at once and make one Ping each
                (10 s deadline): calls served of each, and the server's CPU meanwhile, under an
                open-file limit of 1,024 (IDLE_NOFILE) and with the process's own, against each
                server binary given after the mode in turn (the build's when none is given).

Run with the system python from the source folder, the build in ./build:
  ORVANEL_SOURCE_DIR=$PWD ORVANEL_BUILD_DIR=$PWD/build /usr/bin/python3 bench/rpc/hostile_clients_probe.py rapid-reset
"""

import multiprocessing
import os
import select
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from raw_h2 import frame  # noqa: E402
import grpc  # noqa: E402
from server_process import OPEN, TEST_SERVER, Server, pb, peak_resident_kib, process_status, resident_kib, threads  # noqa: E402
from orvanel.v1 import orvanel_pb2_grpc as pb_grpc  # noqa: E402 - on the path once server_process is in

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def literal(index, value):
    """An HPACK literal without indexing, its name from the static table."""
    value = value.encode()
    return bytes([index]) + bytes([len(value)]) + value


def request_head(sid, address, method, end_stream=False):
    block = (b"\x83\x86" + literal(4, "/orvanel.v1.Orvanel/" + method) + literal(1, address)
             + b"\x0f\x10" + bytes([16]) + b"application/grpc" + b"\x00\x02te\x08trailers")
    return h2_frame(1, 0x4 | (0x1 if end_stream else 0), sid, block)


def create_request(body=b"x"):
    return pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN), body=body)


class RawConnection:
    """A connection that writes frames made by hand and throws away what comes back; `window`,
    when given, is the stream window it announces; `source`, the address it connects from."""

    def __init__(self, address, window=None, source=None):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), source_address=(source, 0) if source else None)
        settings = b"" if window is None else struct.pack(">HI", 4, window)
        self.sock.sendall(PREFACE + h2_frame(4, 0, 0, settings))
        self.acked = False
        self.next_sid = 1

    def drain(self):
        """Reads what has come; False once the server closed the connection."""
        while select.select([self.sock], [], [], 0)[0]:
            data = self.sock.recv(1 << 20)
            if not data:
                return False
            if not self.acked:
                self.sock.sendall(h2_frame(4, 1, 0, b""))
                self.acked = True
        return True


def attacker(address, seconds, sent):
    message = frame(create_request().SerializeToString())
    end = time.monotonic() + seconds
    conn = RawConnection(address)
    while time.monotonic() < end:
        try:
            batch = []
            for _ in range(50):
                sid = conn.next_sid
                conn.next_sid += 2
                batch.append(request_head(sid, address, "CreateRecord"))
                batch.append(h2_frame(0, 1, sid, message))
                batch.append(h2_frame(3, 0, sid, struct.pack(">I", 8)))
            conn.sock.sendall(b"".join(batch))
            with sent.get_lock():
                sent.value += 50
            if not conn.drain():
                raise ConnectionResetError
        except (ConnectionResetError, BrokenPipeError, OSError):
            conn.sock.close()
            conn = RawConnection(address)


def victim_latencies(client, seconds):
    out = []
    end = time.monotonic() + seconds
    request = create_request()
    while time.monotonic() < end:
        t = time.monotonic()
        client.call("CreateRecord", request, timeout=30)
        out.append(time.monotonic() - t)
    return out


def p99(latencies):
    s = sorted(latencies)
    return s[min(len(s) - 1, int(len(s) * 0.99))] * 1000


def rapid_reset(attackers=2, seconds=10):
    with tempfile.TemporaryDirectory() as data, Server(data) as server, server.client() as c:
        pid = server.proc.pid
        warm = len(victim_latencies(c, 1))
        quiet = victim_latencies(c, seconds)
        threads_before = threads(pid)
        sent = multiprocessing.Value("q", 0)
        procs = [multiprocessing.Process(target=attacker, args=(server.address, seconds, sent))
                 for _ in range(attackers)]
        most_threads = [threads_before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                most_threads[0] = max(most_threads[0], threads(pid))
                time.sleep(0.05)
        watcher = threading.Thread(target=watch)
        watcher.start()
        for p in procs:
            p.start()
        attacked = victim_latencies(c, seconds)
        for p in procs:
            p.join()
        done.set()
        watcher.join()
        stored = c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count - warm - len(quiet) - len(attacked)
        print("victim: %d calls, p99 %.2f ms without the attack; %d calls, p99 %.2f ms (max %.1f ms) during it"
              % (len(quiet), p99(quiet), len(attacked), p99(attacked), max(attacked) * 1000))
        print("attack: %d creates sent and reset; records stored of them: %d"
              % (sent.value, stored))
        print("server threads: %d before the attack, at most %d during it" % (threads_before, most_threads[0]))


def open_calls(connections=200, per_connection=1024):
    with Server(None) as server, server.client() as c:
        pid = server.proc.pid
        c.call("Ping", pb.PingRequest())
        before = resident_kib(pid)
        conns = []
        for _ in range(connections):
            conn = RawConnection(server.address)
            frames = []
            for _ in range(per_connection):
                frames.append(request_head(conn.next_sid, server.address, "CreateRecord"))
                conn.next_sid += 2
            conn.sock.sendall(b"".join(frames))
            conn.drain()
            conns.append(conn)
        for conn in conns:
            conn.drain()
        time.sleep(2)
        for conn in conns:
            conn.drain()
        print("%d connections of %d calls with a head only: resident growth %d MiB, peak growth %d MiB"
              % (connections, per_connection, (resident_kib(pid) - before) // 1024,
                 (peak_resident_kib(pid) - before) // 1024))
        try:
            c.call("Ping", pb.PingRequest(), timeout=10)
            print("another client's Ping is answered")
        except Exception as e:  # noqa: BLE001 - the probe reports whatever the server answered
            print("another client's Ping: %s %s" % (e.code(), e.details()))
        for conn in conns:
            conn.sock.close()


def unread_finds(records=250, record_bytes=512 * 1024, calls=10, wait=15):
    with tempfile.TemporaryDirectory() as data, Server(data) as server, server.client() as c:
        pid = server.proc.pid
        prop = pb.Property(key="group", value=pb.PropertyValue(string_value="big"))
        for i in range(records):
            request = create_request(bytes([i % 251]) * record_bytes)
            request.properties.append(prop)
            c.call("CreateRecord", request, timeout=60)
        find = pb.FindByPropertyRequest(record_kind=1, property_name="group",
                                        property_value=b"big")
        c.call("Ping", pb.PingRequest())
        before = peak_resident_kib(pid)
        now_before = resident_kib(pid)
        streams = [c.stub.FindByProperty(find, timeout=120) for _ in range(calls)]
        first = [next(s) for s in streams]  # each stream has begun, then is not read
        time.sleep(wait)
        print("%d unread finds over %d records of %d KiB: peak resident growth %d MiB (resident %d MiB)"
              % (calls, records, record_bytes // 1024, (peak_resident_kib(pid) - max(before, now_before)) // 1024,
                 (resident_kib(pid) - now_before) // 1024))
        for s in streams:
            s.cancel()
        del first


def find_reader(address, seconds, rows):
    channel = grpc.insecure_channel(address)
    stub = pb_grpc.OrvanelStub(channel)
    find = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"read")
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        for _ in stub.FindByProperty(find, timeout=60):
            n += 1
    with rows.get_lock():
        rows.value += n
    channel.close()


def read_finds(records=2000, record_bytes=4096, seconds=10):
    for binary in sys.argv[2:] or [None]:
        env_binary = {"binary": binary} if binary else {}
        with tempfile.TemporaryDirectory() as data, Server(data, **env_binary) as server, server.client() as c:
            prop = pb.Property(key="group", value=pb.PropertyValue(string_value="read"))
            for i in range(records):
                request = create_request(bytes([i % 251]) * record_bytes)
                request.properties.append(prop)
                c.call("CreateRecord", request, timeout=60)
            for clients in (1, 8):
                rows = multiprocessing.Value("q", 0)
                procs = [multiprocessing.Process(target=find_reader, args=(server.address, seconds, rows))
                         for _ in range(clients)]
                start = time.monotonic()
                for p in procs:
                    p.start()
                for p in procs:
                    p.join()
                print("%s: %d client(s): %.0f rows/s" % (binary or "the build's server", clients,
                                                         rows.value / (time.monotonic() - start)), flush=True)


def episode_chain(client, episodes, subjects, actor):
    """A chain of `episodes` episodes, each continuing the one before; the last one's id."""
    parent = b""
    for i in range(episodes):
        request = pb.RecordEpisodeRequest(actor=actor, intent=1, parent_ulid=parent,
                                          subject_rids=range(1 + i * subjects, 1 + (i + 1) * subjects))
        parent = client.call("RecordEpisode", request, timeout=60).episode_id
    return parent


def episode_request(method, head):
    return pb.EpisodeChainRequest(start_ulid=head) if method == "GetEpisodeChain" else pb.EpisodeFilter()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def unread_episodes():
    episodes = int(os.environ.get("EPISODE_CHAIN", "200"))
    calls = int(os.environ.get("EPISODE_CALLS", "120"))
    for binary in sys.argv[2:] or [None]:
        env_binary = {"binary": binary} if binary else {}
        for method in ("GetEpisodeChain", "StreamEpisodes"):
            with tempfile.TemporaryDirectory() as data, Server(data, **env_binary) as server, server.client() as c:
                pid = server.proc.pid
                head = episode_chain(c, episodes, 2000, "a" * (60 << 10))
                c.call("Ping", pb.PingRequest())
                resident_before, peak_before, cpu_before = resident_kib(pid), peak_resident_kib(pid), cpu_seconds(pid)
                conn = RawConnection(server.address, window=0)
                message = frame(episode_request(method, head).SerializeToString())
                frames = []
                for _ in range(calls):
                    frames.append(request_head(conn.next_sid, server.address, method))
                    frames.append(data_frame(conn.next_sid, message, True))
                    conn.next_sid += 2
                conn.sock.sendall(b"".join(frames))
                victim = Victim(server.address, "CreateRecord every 50 ms", 0.05,
                                stores(lambda stub: stub.CreateRecord(create_request(), timeout=5), 1))
                made, served, refused, _ = victim.run(10)
                conn.drain()
                grown = (peak_resident_kib(pid) - peak_before) // 1024
                cpu_attack = cpu_seconds(pid) - cpu_before
                resident_then = (resident_kib(pid) - resident_before) // 1024
                conn.sock.close()
                left, cpu_left = time.monotonic(), cpu_seconds(pid)
                back = None
                while time.monotonic() - left < 30:
                    if back is None and resident_kib(pid) - resident_before <= 64 * 1024:
                        back = time.monotonic() - left
                    if back is not None and time.monotonic() - left >= 5:
                        break
                    time.sleep(0.05)
                print("%s, %d unread %s calls over %d episodes: peak resident growth %d MiB (resident %+d MiB), "
                      "%.1f CPU s in 10 s; CreateRecord %d/%d served%s; after the client left: %.1f CPU s in 5 s, "
                      "resident back within 64 MiB %s"
                      % (binary or "the build's server", calls, method, episodes, grown, resident_then, cpu_attack,
                         len(served), made,
                         "".join("; refused %dx: %s" % (n, t[:80]) for t, n in refused.items()),
                         cpu_seconds(pid) - cpu_left,
                         "after %.1f s" % back if back is not None else "not within 30 s"), flush=True)


def many_candidates_on(binary, candidates, connections, calls):
    env_binary = {"binary": binary} if binary else {}
    if os.environ.get("HOLDERS_CPU"):
        env_binary["cpus"] = {int(os.environ["HOLDERS_CPU"])}
    with tempfile.TemporaryDirectory() as data, Server(data, **env_binary) as server, server.client() as c:
        pid = server.proc.pid
        prop = pb.Property(key="group", value=pb.PropertyValue(string_value="many"))
        for start in range(0, candidates, 1000):
            items = [pb.RecordCreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                            body=b"m", properties=[prop])
                     for _ in range(min(1000, candidates - start))]
            c.stub.BulkCreateRecords(iter(items), timeout=120)
        find = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"many")
        message = frame(find.SerializeToString())
        c.call("Ping", pb.PingRequest())
        peak_before, cpu_before = peak_resident_kib(pid), cpu_seconds(pid)
        conns = []
        victim = Victim(server.address, "CreateRecord every 50 ms", 0.05,
                        stores(lambda stub: stub.CreateRecord(create_request(), timeout=5), 1))
        outcome = [None]
        runner = threading.Thread(target=lambda: outcome.__setitem__(0, victim.run(10)))
        runner.start()
        for _ in range(connections):
            try:
                conn = RawConnection(server.address, window=0)
                frames = []
                for _ in range(calls):
                    frames.append(request_head(conn.next_sid, server.address, "FindByProperty"))
                    frames.append(data_frame(conn.next_sid, message, True))
                    conn.next_sid += 2
                conn.sock.sendall(b"".join(frames))
                conns.append(conn)
            except OSError:
                break
            for open_conn in conns:
                open_conn.drain()
        while runner.is_alive():
            for conn in conns:
                try:
                    conn.drain()
                except OSError:
                    pass
            runner.join(0.1)
        made, served, refused, _ = outcome[0]
        grown = (peak_resident_kib(pid) - peak_before) // 1024
        cpu_attack = cpu_seconds(pid) - cpu_before
        for conn in conns:
            conn.sock.close()
        left = cpu_seconds(pid)
        time.sleep(5)
        print("%s, %d x %d unread finds over %d candidates (%d connections opened): peak resident growth %d MiB, "
              "%.1f CPU s while attacked; CreateRecord %d/%d served%s; after the client left: %.1f CPU s in 5 s"
              % (binary or "the build's server", connections, calls, candidates, len(conns), grown, cpu_attack,
                 len(served), made, "".join("; refused %dx: %s" % (n, t[:80]) for t, n in refused.items()),
                 cpu_seconds(pid) - left), flush=True)


def many_candidates():
    candidates = int(os.environ.get("FIND_CANDIDATES", "10000"))
    connections = int(os.environ.get("FIND_CONNECTIONS", "64"))
    calls = int(os.environ.get("FIND_CALLS", "1024"))
    for binary in sys.argv[2:] or [None]:
        many_candidates_on(binary, candidates, connections, calls)


def episode_reader(address, method, head, seconds, rows):
    channel = grpc.insecure_channel(address)
    stub = pb_grpc.OrvanelStub(channel)
    request = episode_request(method, head)
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        for _ in getattr(stub, method)(request, timeout=60):
            n += 1
    with rows.get_lock():
        rows.value += n
    channel.close()


def read_episodes(episodes=2000, seconds=10):
    for binary in sys.argv[2:] or [None]:
        env_binary = {"binary": binary} if binary else {}
        with tempfile.TemporaryDirectory() as data, Server(data, **env_binary) as server, server.client() as c:
            head = episode_chain(c, episodes, 4, "agent-0123456789")
            for method in ("GetEpisodeChain", "StreamEpisodes"):
                for clients in (1, 8):
                    rows = multiprocessing.Value("q", 0)
                    procs = [multiprocessing.Process(target=episode_reader,
                                                     args=(server.address, method, head, seconds, rows))
                             for _ in range(clients)]
                    start, cpu = time.monotonic(), cpu_seconds(server.proc.pid)
                    for p in procs:
                        p.start()
                    for p in procs:
                        p.join()
                    print("%s: %s, %d client(s): %.0f rows/s, server CPU %.1f us per row"
                          % (binary or "the build's server", method, clients, rows.value / (time.monotonic() - start),
                             (cpu_seconds(server.proc.pid) - cpu) * 1e6 / max(rows.value, 1)), flush=True)


class HoardingConnection:
    """A connection that keeps `calls` CreateRecord calls open with their head only, opening a
    new one for each the server ends."""

    def __init__(self, address, calls, window=None, source=None):
        self.address = address
        self.calls = calls
        self.conn = RawConnection(address, window, source)
        self.pending = b""
        self.open = set()
        self.ended = 0
        self.opened = 0

    def fill(self):
        heads = []
        while len(self.open) < self.calls:
            sid = self.conn.next_sid
            self.conn.next_sid += 2
            self.open.add(sid)
            heads.append(request_head(sid, self.address, "CreateRecord"))
        if heads:
            self.conn.sock.sendall(b"".join(heads))

    def read(self):
        """Takes what the server sent: False once the connection is over (closed or GOAWAY)."""
        data = self.conn.sock.recv(1 << 20)
        if not data:
            return False
        if not self.conn.acked:
            self.conn.sock.sendall(h2_frame(4, 1, 0, b""))
            self.conn.acked = True
        self.pending += data
        alive = True
        while len(self.pending) >= 9:
            length = int.from_bytes(self.pending[:3], "big")
            if len(self.pending) < 9 + length:
                break
            kind, flags = self.pending[3], self.pending[4]
            sid = int.from_bytes(self.pending[5:9], "big") & 0x7FFFFFFF
            self.pending = self.pending[9 + length:]
            if (kind == 1 and flags & 1) or kind == 3:  # a trailers-only answer, or a reset
                if sid in self.open:
                    self.open.discard(sid)
                    self.ended += 1
            elif kind == 7:
                alive = False
        return alive


def hoarder(address, connections, calls, seconds, ended, reconnects, opened=None):
    holder(address, "create-heads", connections, calls, seconds, ended, reconnects, opened)


def paced_creates(client, seconds, every=0.05):
    """A CreateRecord every `every` seconds: (latencies of those served, refusals by their text)."""
    latencies, refused = [], {}
    request = create_request()
    start = time.monotonic()
    n = 0
    while True:
        due = start + n * every
        if due >= start + seconds:
            break
        time.sleep(max(0.0, due - time.monotonic()))
        n += 1
        t = time.monotonic()
        try:
            client.call("CreateRecord", request, timeout=5)
            latencies.append(time.monotonic() - t)
        except grpc.RpcError as e:
            text = "%s %s" % (e.code().name, e.details())
            refused[text] = refused.get(text, 0) + 1
    return n, latencies, refused


def idle_hoard_on(binary, processes=4, connections=200, calls=1024, seconds=60, quiet_seconds=10):
    env_binary = {"binary": binary} if binary else {}
    if os.environ.get("HOLDERS_CPU"):
        env_binary["cpus"] = {int(os.environ["HOLDERS_CPU"])}
    with tempfile.TemporaryDirectory() as data, Server(data, **env_binary) as server, server.client() as c:
        pid = server.proc.pid
        paced_creates(c, 1)
        quiet_n, quiet, _ = paced_creates(c, quiet_seconds)
        before = resident_kib(pid)
        peak_before = peak_resident_kib(pid)
        parts_before = ResidentSampler(pid).stop()
        sampler = ResidentSampler(pid)
        ended = multiprocessing.Value("q", 0)
        reconnects = multiprocessing.Value("q", 0)
        opened = multiprocessing.Value("q", 0)
        procs = [multiprocessing.Process(target=hoarder, args=(server.address, connections // processes, calls,
                                                               seconds + 5, ended, reconnects, opened))
                 for _ in range(processes)]
        cpu_start = cpu_seconds(pid)
        for p in procs:
            p.start()
        most = [before]
        done = threading.Event()

        def watch():
            while not done.is_set():
                most[0] = max(most[0], resident_kib(pid))
                time.sleep(0.2)
        watcher = threading.Thread(target=watch)
        watcher.start()
        time.sleep(5)  # the hoard fills the budget first
        cpu_fill = cpu_seconds(pid)
        opened_fill, ended_fill = opened.value, ended.value
        n, attacked, refused = paced_creates(c, seconds)
        cpu_attack = cpu_seconds(pid) - cpu_fill
        for p in procs:
            p.join()
        done.set()
        watcher.join()
        sampler.stop()  # before the server goes
        print("server %s" % (binary or "of the build"))
        print("  victim without the attack: %d of %d served, p99 %.2f ms" % (len(quiet), quiet_n, p99(quiet)))
        print("  victim during the attack:  %d of %d served (%.2f%%), p99 %.2f ms, max %.1f ms"
              % (len(attacked), n, 100.0 * len(attacked) / n, p99(attacked) if attacked else 0,
                 max(attacked) * 1000 if attacked else 0))
        for text, count in sorted(refused.items(), key=lambda kv: -kv[1])[:3]:
            print("    refused %dx: %s" % (count, text[:160]))
        print("  attack: %d calls opened, %d ended by the server (%d/%d in the first 5 s), %d reconnects"
              % (opened.value, ended.value, opened_fill, ended_fill, reconnects.value))
        print("  server CPU: %.1f s in the first 5 s, %.1f s in the %d s after" % (cpu_fill - cpu_start, cpu_attack, seconds))
        print("  resident growth: %d MiB at most (sampled), peak growth %d MiB; bound 1.25 x 512 + 64 = 704 MiB"
              % ((most[0] - before) // 1024, (peak_resident_kib(pid) - peak_before) // 1024))


def idle_hoard():
    for _ in range(int(os.environ.get("HOLDERS_RUNS", "1"))):
        for binary in sys.argv[2:] or [None]:
            idle_hoard_on(binary)


# --- holders of every shape -----------------------------------------------------------------

LIMIT = 4194304


def data_frame(sid, payload, end_stream=False):
    return h2_frame(0, 1 if end_stream else 0, sid, payload)


FIND = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"big")
SMALL_FIND = pb.FindByPropertyRequest(record_kind=1, property_name="group", property_value=b"small")
STALLED_STREAM = frame(pb.GraphRecord(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                      body=b"s" * 3000).SerializeToString()) * 300

# What each shape sends on a call after its head: (method, bytes, ends the request, trickles a
# byte of request, trickles a byte of stream window; a shape of NO_REPLY_WINDOW announces a
# stream window of 0).
SHAPES = {
    "heads": ("BulkInsert", b"", False, False, False),
    "parts": ("BulkInsert", b"\x00" + struct.pack(">I", LIMIT) + b"\x12" * ((16 << 10) - 5), False, True, False),
    "prefixes": ("BulkInsert", b"\x00" + struct.pack(">I", LIMIT), False, False, False),
    "subscriptions": ("Subscribe", frame(b""), True, False, False),
    "create-heads": ("CreateRecord", b"", False, False, False),  # idle-hoard's
    "finds": ("FindByProperty", frame(FIND.SerializeToString()), True, False, True),
    "finds-1024": ("FindByProperty", frame(FIND.SerializeToString()), True, False, True),
    "insert-streams": ("InsertStream", STALLED_STREAM, False, False, True),
    "small-finds": ("FindByProperty", frame(SMALL_FIND.SerializeToString()), True, False, True),
    "small-finds-shut": ("FindByProperty", frame(SMALL_FIND.SerializeToString()), True, False, False),
}
SHAPE_SCALE = {"heads": (200, 1024), "create-heads": (200, 1024), "parts": (33, 1024), "prefixes": (63, 1024),
               "subscriptions": (70, 915), "finds-1024": (1, 1024), "finds": (40, 100), "insert-streams": (8, 72),
               "small-finds": (200, 1024), "small-finds-shut": (200, 1024)}
# The address the holders connect from (HOLDERS_SOURCE, such as 127.0.0.2: a client of their own
# beside the victims, who connect from 127.0.0.1); the victims' when not given.
HOLDERS_SOURCE = os.environ.get("HOLDERS_SOURCE")
# Seconds between a shape's trickles (10 where not named).
SHAPE_TRICKLE = {"small-finds": 1}
# Shapes whose clients read no reply: a stream window of 0.
NO_REPLY_WINDOW = {"finds", "finds-1024", "insert-streams", "small-finds", "small-finds-shut"}
# Run by default: the shapes of the last batch, alone and together.
BATCH_SHAPES = ["heads", "parts", "prefixes", "subscriptions"]


def found_records(client, records=400, record_bytes=64 << 10, group="big"):
    prop = pb.Property(key="group", value=pb.PropertyValue(string_value=group))
    for i in range(records):
        request = create_request(bytes([i % 251]) * record_bytes)
        request.properties.append(prop)
        client.call("CreateRecord", request, timeout=60)


def trickle_frames(shape, sids):
    """What a shape sends on its open calls at each trickle: a byte of request, a byte of stream
    window, or nothing."""
    _, _, _, request, window = SHAPES[shape]
    frames = [data_frame(sid, b"\x12") for sid in sorted(sids)] if request else []
    if window:
        frames += [h2_frame(8, 0, sid, struct.pack(">I", 1)) for sid in sorted(sids)]
    return b"".join(frames)


class HolderConnection(HoardingConnection):
    """A connection that keeps `calls` calls of one shape open, replacing those the server ends."""

    def __init__(self, address, calls, shape):
        self.shape = shape
        HoardingConnection.__init__(self, address, calls, window=0 if shape in NO_REPLY_WINDOW else None,
                                    source=HOLDERS_SOURCE)
        # The server's SETTINGS and window come before any body is sent.
        self.read()

    def fill(self):
        method, body, end, _, _ = SHAPES[self.shape]
        frames = []
        while len(self.open) < self.calls:
            sid = self.conn.next_sid
            self.conn.next_sid += 2
            self.open.add(sid)
            self.opened += 1
            frames.append(request_head(sid, self.address, method, end_stream=end and not body))
            for at in range(0, len(body), 16384):  # the frame size every peer takes
                frames.append(data_frame(sid, body[at:at + 16384], end and at + 16384 >= len(body)))
        if frames:
            self.conn.sock.sendall(b"".join(frames))

    def trickle(self):
        frames = trickle_frames(self.shape, self.open)
        if frames:
            self.conn.sock.sendall(frames)


def holder(address, shape, connections, calls, seconds, ended, reconnects, opened=None):
    conns = [None] * connections
    end = time.monotonic() + seconds
    every = SHAPE_TRICKLE.get(shape, 10)
    next_trickle = time.monotonic() + every
    while time.monotonic() < end:
        for i, conn in enumerate(conns):
            if conn is None:
                try:
                    conns[i] = HolderConnection(address, calls, shape)
                    conns[i].fill()
                except OSError:
                    conns[i] = None
        live = [c for c in conns if c is not None]
        if time.monotonic() >= next_trickle:
            next_trickle += every
            for conn in live:
                try:
                    conn.trickle()
                except OSError:
                    pass
        readable = select.select([c.conn.sock for c in live], [], [], 0.2)[0]
        for i, conn in enumerate(conns):
            if conn is None or conn.conn.sock not in readable:
                continue
            try:
                alive = conn.read()
                if alive:
                    conn.fill()
            except OSError:
                alive = False
            with ended.get_lock():
                ended.value += conn.ended
            conn.ended = 0
            if opened is not None:
                with opened.get_lock():
                    opened.value += conn.opened
                conn.opened = 0
            if not alive:
                conn.conn.sock.close()
                with reconnects.get_lock():
                    reconnects.value += 1
                conns[i] = None
    for conn in conns:
        if conn is not None:
            conn.conn.sock.close()


# --- holders apart: the same shapes from processes of their own, fast enough to keep a core busy

def call_maker(address, shape):
    """A shape's call as bytes for a stream id: its head and what follows it, from frames made once
    with only the stream id left to fill in."""
    method, body, end, _, _ = SHAPES[shape]
    head = request_head(0, address, method, end_stream=end and not body)
    pieces = [(head[:5], head[9:])]
    for at in range(0, len(body), 16384):
        piece = data_frame(0, body[at:at + 16384], end and at + 16384 >= len(body))
        pieces.append((piece[:5], piece[9:]))

    def make(sid):
        s = sid.to_bytes(4, "big")
        return b"".join(before + s + after for before, after in pieces)
    return make


SETTINGS_ACK = h2_frame(4, 1, 0, b"")


class ApartConnection:
    """A non-blocking connection holding `calls` calls of one shape: its calls are opened once the
    server's settings are in, and each one the server ends is opened again in the same write."""

    def __init__(self, address, calls, shape, make):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)),
                                             source_address=(HOLDERS_SOURCE, 0) if HOLDERS_SOURCE else None)
        self.sock.setblocking(False)
        self.calls, self.make, self.shape = calls, make, shape
        settings = struct.pack(">HI", 4, 0) if shape in NO_REPLY_WINDOW else b""
        self.out = bytearray(PREFACE + h2_frame(4, 0, 0, settings))
        self.pending = b""
        self.open = set()
        self.next_sid = 1
        self.started = False
        self.ended = self.opened = 0

    def refill(self, count):
        frames = []
        for _ in range(count):
            sid = self.next_sid
            self.next_sid += 2
            self.open.add(sid)
            frames.append(self.make(sid))
        self.opened += count
        self.out += b"".join(frames)

    def read(self):
        """Takes what came: False once the connection is over (closed or GOAWAY)."""
        try:
            data = self.sock.recv(1 << 18)
        except BlockingIOError:
            return True
        if not data:
            return False
        data = self.pending + data if self.pending else data
        at, size, alive, ended = 0, len(data), True, 0
        while size - at >= 9:
            end = at + 9 + int.from_bytes(data[at:at + 3], "big")
            if end > size:
                break
            kind, flags = data[at + 3], data[at + 4]
            if kind == 1 and flags & 1 or kind == 3:  # a trailers-only answer, or a reset
                sid = int.from_bytes(data[at + 5:at + 9], "big") & 0x7FFFFFFF
                if sid in self.open:
                    self.open.discard(sid)
                    ended += 1
            elif kind == 4 and not flags & 1:
                self.out += SETTINGS_ACK
                self.started = True
            elif kind == 7:
                alive = False
            at = end
        self.pending = data[at:]
        self.ended += ended
        if self.started:
            self.refill(self.calls - len(self.open))
        return alive

    def write(self):
        """Sends what it can of what is queued: True while some is left."""
        if self.out:
            try:
                sent = self.sock.send(self.out)
                del self.out[:sent]
            except BlockingIOError:
                pass
        return bool(self.out)

    def trickle(self):
        self.out += trickle_frames(self.shape, self.open)


def holder_apart(address, shape, connections, calls, seconds, ended, reconnects, opened, cpus):
    """`holder` in a process of its own on `cpus`, one epoll loop over non-blocking connections."""
    import selectors
    os.sched_setaffinity(0, cpus)
    make = call_maker(address, shape)
    poll = selectors.DefaultSelector()
    conns = {}
    end = time.monotonic() + seconds
    every = SHAPE_TRICKLE.get(shape, 10)
    next_trickle = time.monotonic() + every
    next_count = time.monotonic() + 0.2
    counts = [0, 0, 0]  # ended, opened, reconnects not yet added to the shared counts

    def connect():
        try:
            conn = ApartConnection(address, calls, shape, make)
        except OSError:
            return False
        conns[conn.sock.fileno()] = conn
        poll.register(conn.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)
        return True

    def close(conn):
        poll.unregister(conn.sock)
        del conns[conn.sock.fileno()]
        conn.sock.close()
        counts[2] += 1

    missing = connections
    while time.monotonic() < end:
        while missing and connect():
            missing -= 1
        now = time.monotonic()
        if now >= next_trickle:
            next_trickle += every
            for conn in conns.values():
                conn.trickle()
                poll.modify(conn.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, conn)
        for key, events in poll.select(0.2):
            conn = key.data
            try:
                alive = conn.read() if events & selectors.EVENT_READ else True
                waiting = conn.write()
            except OSError:
                alive = False
            counts[0] += conn.ended
            counts[1] += conn.opened
            conn.ended = conn.opened = 0
            if not alive:
                close(conn)
                missing += 1
            else:
                poll.modify(conn.sock, selectors.EVENT_READ | (selectors.EVENT_WRITE if waiting else 0), conn)
        if now >= next_count:
            next_count = now + 0.2
            for value, count in zip((ended, opened, reconnects), counts):
                with value.get_lock():
                    value.value += count
            counts = [0, 0, 0]
    for value, count in zip((ended, opened, reconnects), counts):
        with value.get_lock():
            value.value += count
    for conn in list(conns.values()):
        conn.sock.close()


class Victim:
    """Calls of one kind made at a steady pace on a connection of their own."""

    def __init__(self, address, name, every, call):
        self.address, self.name, self.every, self.call = address, name, every, call

    def run(self, seconds):
        """(calls made, latencies of those served, refusals by their text, record bytes stored)."""
        channel = grpc.insecure_channel(self.address, options=[("grpc.max_send_message_length", 8 << 20)])
        stub = pb_grpc.OrvanelStub(channel)
        latencies, refused = [], {}
        stored = [0]
        start = time.monotonic()
        n = 0
        while start + n * self.every < start + seconds:
            time.sleep(max(0.0, start + n * self.every - time.monotonic()))
            n += 1
            t = time.monotonic()
            try:
                self.call(stub, stored)
                latencies.append(time.monotonic() - t)
            except Refusals as r:
                for e in r.errors:
                    text = "%s %s" % (e.code().name, e.details())
                    refused[text] = refused.get(text, 0) + 1
            except grpc.RpcError as e:
                text = "%s %s" % (e.code().name, e.details())
                refused[text] = refused.get(text, 0) + 1
        channel.close()
        return n, latencies, refused, stored[0]


class Refusals(Exception):
    """The calls of a batch that failed, each counted as a refusal of its own."""

    def __init__(self, errors):
        Exception.__init__(self, "%d calls failed" % len(errors))
        self.errors = errors


def stores(call, body_bytes):
    """`call` on a stub, adding `body_bytes` to what was stored once it is served."""
    def made(stub, stored):
        call(stub)
        stored[0] += body_bytes
    return made


def victims(address):
    small = create_request()
    large = create_request(b"L" * 1000000)
    items = [pb.RecordCreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                    body=bytes([i]) * (64 << 10)) for i in range(16)]
    return [Victim(address, "CreateRecord every 50 ms", 0.05, stores(lambda s: s.CreateRecord(small, timeout=5), 1)),
            Victim(address, "1 MiB BulkCreateRecords every 1 s", 1.0,
                   stores(lambda s: s.BulkCreateRecords(iter(items), timeout=10), 16 << 16)),
            Victim(address, "1 MB CreateRecord every 1 s", 1.0,
                   stores(lambda s: s.CreateRecord(large, timeout=10), 1000000)),
            Victim(address, "12 x 2 MiB CreateRecord at once / 2 s", 2.0, twelve_uploads),
            Victim(address, "1 MiB FindByProperty read every 1 s", 1.0, lambda s, _: read_find(s))] + [
                EXTRA_VICTIMS[name](address) for name in os.environ.get("HOLDERS_EXTRA", "").split(",") if name]


# Victims a run adds by name in HOLDERS_EXTRA (joined by ","): each refused call of a batch counts.
EXTRA_VICTIMS = {
    "new-uploads": lambda address: Victim(address, "12 x 2 MiB CreateRecord, new conn / 2 s", 2.0,
                                          lambda _, stored: twelve_uploads_new(address, stored)),
    "hundred-finds": lambda address: Victim(address, "100 finds read on one channel / 3 s", 3.0, hundred_finds),
}


UPLOAD = create_request(b"U" * (2 << 20))
VICTIM_FIND = pb.FindByPropertyRequest(record_kind=1, property_name="victim", property_value=b"read")


def twelve_uploads(stub, stored):
    """Twelve whole 2 MiB requests sent at once on one connection: the first refusal, if any."""
    calls = [stub.CreateRecord.future(UPLOAD, timeout=10) for _ in range(12)]
    errors = [c.exception() for c in calls]
    failed = [e for e in errors if e is not None]
    stored[0] += (len(errors) - len(failed)) * len(UPLOAD.body)
    if failed:
        raise Refusals(failed)


def twelve_uploads_new(address, stored):
    """twelve_uploads on a connection opened for them."""
    channel = grpc.insecure_channel(address, options=[("grpc.max_send_message_length", 8 << 20)])
    try:
        twelve_uploads(pb_grpc.OrvanelStub(channel), stored)
    finally:
        channel.close()


def hundred_finds(stub, _):
    """A hundred finds over 16 records of 64 KiB begun at once on one channel and read one after
    another: those still waiting have their windows shut meanwhile."""
    calls = [stub.FindByProperty(VICTIM_FIND, timeout=30) for _ in range(100)]
    failed = []
    for call in calls:
        try:
            list(call)
        except grpc.RpcError as e:
            failed.append(e)
    if failed:
        raise Refusals(failed)


def read_find(stub):
    """A find over 16 records of 64 KiB, read as it comes."""
    list(stub.FindByProperty(VICTIM_FIND, timeout=10))


def victim_records(client):
    prop = pb.Property(key="victim", value=pb.PropertyValue(string_value="read"))
    for i in range(16):
        request = create_request(bytes([i]) * (64 << 10))
        request.properties.append(prop)
        client.call("CreateRecord", request, timeout=60)


def run_victims(address, seconds):
    results = [None] * len(victims(address))
    runners = [threading.Thread(target=lambda i=i, v=v: results.__setitem__(i, v.run(seconds)))
               for i, v in enumerate(victims(address))]
    for t in runners:
        t.start()
    for t in runners:
        t.join()
    return results


class PausedInsertStream:
    """An InsertStream on a connection of its own that sends one record, has its reply, and pauses."""

    def __init__(self, address):
        import queue
        self.channel = grpc.insecure_channel(address)
        self.items = queue.Queue()
        self.replies = pb_grpc.OrvanelStub(self.channel).InsertStream(iter(self.items.get, None), timeout=600)
        self.items.put(pb.GraphRecord(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN), body=b"p"))
        next(self.replies)

    def finish(self):
        """"went on" once a second record and the end are taken, else how it ended."""
        try:
            self.items.put(pb.GraphRecord(header=pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN),
                                          body=b"q"))
            next(self.replies)
            self.items.put(None)
            list(self.replies)
            return "went on"
        except grpc.RpcError as e:
            return "ended: %s %s" % (e.code().name, e.details())
        finally:
            self.channel.close()


RESIDENT_FIELDS = ("VmRSS", "RssAnon", "RssFile", "RssShmem")


class ResidentSampler:
    """Samples the server's resident memory and its parts (/proc status, KiB) every 50 ms until
    stopped: the parts at the highest resident figure seen."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = self.sample()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def sample(self):
        return {field: process_status(self.pid, field) for field in RESIDENT_FIELDS}

    def watch(self):
        while not self.done.wait(0.05):
            now = self.sample()
            if now["VmRSS"] > self.peak["VmRSS"]:
                self.peak = now

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def run_and_wait(pid):
    """Seconds the process's threads have run and have waited runnable for a CPU (their schedstat,
    summed over the threads alive now): a server whose threads' waits add up to its own run time
    or more wanted more of its core than it got."""
    ran = waited = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                fields = f.read().split()
        except OSError:
            continue  # a thread that ended meanwhile
        ran += int(fields[0])
        waited += int(fields[1])
    return ran / 1e9, waited / 1e9


def holders_apart(server_cpus):
    """With HOLDERS_APART=N, each shape's holders in N processes of their own (holder_apart) on the
    CPUs of HOLDERS_APART_CPUS (joined by ","; by default those this process may use but the
    server's and the first two, where this process and the victims stay): (N, those CPUs), else
    (0, None)."""
    apart = int(os.environ.get("HOLDERS_APART", "0"))
    if not apart:
        return 0, None
    if not HOLDER_CPUS:  # once: this process keeps the rest from then on
        mine = sorted(os.sched_getaffinity(0) - (server_cpus or set()))
        given = os.environ.get("HOLDERS_APART_CPUS")
        HOLDER_CPUS.update({int(c) for c in given.split(",")} if given else mine[2:])
        if set(mine) - HOLDER_CPUS:
            os.sched_setaffinity(0, set(mine) - HOLDER_CPUS)
    return apart, set(HOLDER_CPUS)


HOLDER_CPUS = set()


def holders_on(binary, shapes, seconds, quiet_seconds=10, fill_seconds=10):
    cpus = {int(os.environ["HOLDERS_CPU"])} if os.environ.get("HOLDERS_CPU") else None
    with tempfile.TemporaryDirectory() as data, Server(data, binary=binary, cpus=cpus) as server, \
            server.client() as c:
        pid = server.proc.pid
        if any(shape.startswith("finds") for shape in shapes):
            found_records(c)
        if any(shape.startswith("small-finds") for shape in shapes):
            found_records(c, 64, 1, "small")
        victim_records(c)
        run_victims(server.address, 2)  # warm-up
        quiet = run_victims(server.address, quiet_seconds)
        paused = PausedInsertStream(server.address)
        peak_before = peak_resident_kib(pid)
        parts_before = ResidentSampler(pid).stop()
        sampler = ResidentSampler(pid)
        ended = multiprocessing.Value("q", 0)
        reconnects = multiprocessing.Value("q", 0)
        opened = multiprocessing.Value("q", 0)
        procs = []
        apart, holder_cpus = holders_apart(cpus)
        for shape in shapes:
            connections, calls = SHAPE_SCALE[shape]
            per_process = -(-connections // apart) if apart else max(1, connections // 4)
            for first in range(0, connections, per_process):
                args = (server.address, shape, min(per_process, connections - first), calls, fill_seconds + seconds + 2,
                        ended, reconnects, opened)
                procs.append(multiprocessing.Process(target=holder_apart if apart else holder,
                                                     args=args + ((holder_cpus,) if apart else ())))
        cpu_start = cpu_seconds(pid)
        holders_start = os.times()
        for p in procs:
            p.start()
        time.sleep(fill_seconds)
        cpu_fill = cpu_seconds(pid)
        sched_fill = run_and_wait(pid)
        opened_fill, ended_fill = opened.value, ended.value
        attack_start = time.monotonic()
        attacked = run_victims(server.address, seconds)
        cpu_attack = cpu_seconds(pid) - cpu_fill
        attack_wall = time.monotonic() - attack_start
        ran, waited = (b - a for a, b in zip(sched_fill, run_and_wait(pid)))
        opened_attack, ended_attack = opened.value - opened_fill, ended.value - ended_fill
        for p in procs:
            p.join()
        cpu_left = cpu_seconds(pid)
        holders_cpu = sum(os.times()[2:4]) - sum(holders_start[2:4])
        time.sleep(5)  # the holders gone: what the server still spends
        cpu_after = cpu_seconds(pid) - cpu_left
        grown = (peak_resident_kib(pid) - peak_before) // 1024
        at_peak = sampler.stop()
        print("%s, %s:" % (binary, "+".join(shapes)), flush=True)
        for v, (qn, ql, _, _), (an, al, refused, _) in zip(victims(server.address), quiet, attacked):
            print("  %-34s quiet %d/%d p99 %.1f ms | attack %d/%d served (%.1f%%) p99 %.1f ms"
                  % (v.name, len(ql), qn, p99(ql) if ql else 0, len(al), an, 100.0 * len(al) / max(an, 1),
                     p99(al) if al else 0), flush=True)
            for text, count in sorted(refused.items(), key=lambda kv: -kv[1])[:3]:
                print("      refused %dx: %s" % (count, text[:150]), flush=True)
        went_on = paused.finish()
        print("  paused InsertStream: %s" % went_on, flush=True)
        stored = sum(a[3] for a in attacked) / float(1 << 20)
        print("  holders: %d calls opened, %d ended by the server, %d reconnects; peak resident growth %d MiB; "
              "victims stored %.0f MiB, allowed 704 + 1.25 x %.0f = %.0f MiB"
              % (opened.value, ended.value, reconnects.value, grown, stored, stored, 704 + 1.25 * stored), flush=True)
        print("  server CPU: %.1f s in the fill (%d s), %.1f s in the attack (%.0f s); calls opened/ended in the "
              "fill %d/%d, after it %d/%d; in the attack %d/%d, %.3f ms of CPU per call ended; %.1f s in the 5 s "
              "after the holders left" % (cpu_fill - cpu_start, fill_seconds, cpu_attack, attack_wall, opened_fill,
                                          ended_fill, opened.value - opened_fill, ended.value - ended_fill,
                                          opened_attack, ended_attack, 1000 * cpu_attack / max(ended_attack, 1),
                                          cpu_after), flush=True)
        print("  holders' own CPU: %.1f s in %d processes over the fill, the attack and their leaving; in the attack "
              "the server's threads ran %.1f s and waited runnable for a CPU %.1f s"
              % (holders_cpu, len(procs), ran, waited), flush=True)
        print("  at the sampled peak: resident %+d MiB = anonymous %+d, file %+d, shared %+d"
              % tuple((at_peak[f] - parts_before[f]) // 1024 for f in RESIDENT_FIELDS), flush=True)
        del c
        return {"victims": [(v.name, an, len(al), p99(al) if al else 0, refused)
                            for v, (an, al, refused, _) in zip(victims(server.address), attacked)],
                "paused": went_on, "grown": grown, "allowed": 704 + 1.25 * stored, "cpu": cpu_attack,
                "ended": ended_attack, "cpu_after": cpu_after,
                "wall": attack_wall, "waited": waited}


def spread(values, form="%d"):
    """min-median-max of a run's figures."""
    s = sorted(values)
    return "-".join(form % v for v in (s[0], s[len(s) // 2], s[-1]))


def summarise(shapes, binary, runs):
    """One build's runs of one shape: per victim, served of offered, p99 and refusals by text
    (each run's count); then growth against the allowance, CPU and calls ended."""
    print("%s, %s, %d runs (min-median-max; refusals per run):" % (binary, "+".join(shapes), len(runs)), flush=True)
    for i, (name, _, _, _, _) in enumerate(runs[0]["victims"]):
        rows = [r["victims"][i] for r in runs]
        print("  %-38s served %s of %s, p99 %s ms" % (name, spread([r[2] for r in rows]), spread([r[1] for r in rows]),
                                                     spread([r[3] for r in rows], "%.0f")))
        for text in sorted({t for r in rows for t in r[4]}):
            print("      %-24s %s" % (",".join(str(r[4].get(text, 0)) for r in rows), text[:110]))
    went = sum(r["paused"] == "went on" for r in runs)
    print("  paused InsertStream went on in %d of %d" % (went, len(runs)))
    print("  peak growth %s MiB, allowed %s MiB (%s)" % (spread([r["grown"] for r in runs]),
                                                         spread([r["allowed"] for r in runs]),
                                                         ", ".join("%d/%d" % (r["grown"], r["allowed"]) for r in runs)))
    print("  server CPU in the attack %s s of %s s (its threads waited for a CPU %s s), calls ended %s, ms per "
          "call ended %s; CPU in the 5 s after %s s"
          % (spread([r["cpu"] for r in runs], "%.1f"), spread([r["wall"] for r in runs], "%.0f"),
             spread([r["waited"] for r in runs], "%.1f"), spread([r["ended"] for r in runs]),
             spread([1000 * r["cpu"] / max(r["ended"], 1) for r in runs], "%.2f"),
             spread([r["cpu_after"] for r in runs], "%.1f")), flush=True)


def holders():
    seconds = int(os.environ.get("HOLDERS_SECONDS", "30"))
    quiet_seconds = int(os.environ.get("HOLDERS_QUIET", "10"))
    only = os.environ.get("HOLDERS_SHAPES")
    runs = [[shape] for shape in BATCH_SHAPES] + [BATCH_SHAPES]
    if only:
        runs = [shape.split("+") for shape in only.split(",")]
    binaries = sys.argv[2:] or [TEST_SERVER]
    results = {}
    for _ in range(int(os.environ.get("HOLDERS_RUNS", "1"))):
        for shapes in runs:
            for binary in binaries:
                run = holders_on(binary, shapes, seconds, quiet_seconds)
                results.setdefault(("+".join(shapes), binary), []).append(run)
    for shapes in runs:
        for binary in binaries:
            summarise(shapes, binary, results[("+".join(shapes), binary)])


def idle_connections_on(binary, nofile, count=4096, new_clients=60):
    from connection_limits_test import cpu_seconds
    from python_client import Client
    env_binary = {"binary": binary} if binary else {}
    with Server(None, nofile=nofile, **env_binary) as server, server.client() as existing:
        pid = server.proc.pid
        existing.call("Ping", pb.PingRequest())
        message = frame(create_request(b"x" * 200).SerializeToString())
        host, port = server.address.rsplit(":", 1)
        hoard = []
        for i in range(count):
            try:
                sock = socket.create_connection((host, int(port)), timeout=2)
                sock.sendall(PREFACE + h2_frame(4, 0, 0, b""))
                if i % 2:
                    sock.sendall(request_head(1, server.address, "CreateRecord") + data_frame(1, message[:6]))
            except OSError:
                break  # the listen queue is full
            hoard.append(sock)
        stop = threading.Event()

        def trickle():
            at = 6
            while not stop.wait(1.0) and at < len(message):
                for sock in hoard[1::2]:
                    try:
                        sock.send(data_frame(1, message[at:at + 1]))
                    except OSError:
                        pass
                at += 1
        trickler = threading.Thread(target=trickle)
        trickler.start()
        cpu, wall = cpu_seconds(pid), time.monotonic()
        served = []

        def new_client():
            try:
                with Client(server.address, timeout=10) as c:
                    c.call("Ping", pb.PingRequest(), timeout=10)
                served.append(1)
            except grpc.RpcError:
                pass
        clients = [threading.Thread(target=new_client) for _ in range(new_clients)]
        for t in clients:
            t.start()
        existing_served = 0
        for _ in range(new_clients):
            try:
                existing.call("Ping", pb.PingRequest(), timeout=10)
                existing_served += 1
            except grpc.RpcError:
                pass
            time.sleep(0.05)
        for t in clients:
            t.join()
        cpu, wall = cpu_seconds(pid) - cpu, time.monotonic() - wall
        stop.set()
        trickler.join()
        print("%s, open-file limit %s: %d connections opened; new clients served %d of %d, the existing "
              "client's calls %d of %d; server CPU %.0f%% of a core over %.1f s"
              % (binary or "the build's server", nofile or "the process's", len(hoard), len(served), new_clients,
                 existing_served, new_clients, 100 * cpu / wall, wall), flush=True)
        for sock in hoard:
            sock.close()


def idle_connections():
    nofile = int(os.environ.get("IDLE_NOFILE", "1024"))
    for binary in sys.argv[2:] or [None]:
        for limit in (nofile, None):
            idle_connections_on(binary, limit)


if __name__ == "__main__":
    {"rapid-reset": rapid_reset, "open-calls": open_calls, "unread-finds": unread_finds, "read-finds": read_finds,
     "idle-hoard": idle_hoard, "holders": holders, "idle-connections": idle_connections,
     "unread-episodes": unread_episodes, "read-episodes": read_episodes,
     "many-candidates": many_candidates}[sys.argv[1]]()
