"""Mixes of hostile shapes from one client beside legitimate clients, for the e2e suite and the
probe: a seed picks which shapes the hostile client (every connection from HOSTILE) runs, how many
connections of each and how many calls on each; legitimate clients (every connection from OWN)
make their calls meanwhile. What a mix checks: the server's peak resident growth within the
bound its request memory defines, every legitimate call served (none refused, none reset, no
connection of theirs ended), a new connection of a legitimate client served while the mix runs,
and the server's CPU back to idle once the hostile client has gone."""

import collections
import random
import threading
import time
import urllib.parse

import h2.events
import h2.exceptions

import connection_limits_test as limits
import request_holders_test as holders
import raw_h2
from server_process import OPEN, pb, peak_resident_kib, wait_for

HOSTILE, OWN = limits.HOSTILE, limits.OWN
MIB = 1 << 20
DEFAULT_BUDGET = 512 * MIB  # the stock server's request memory
GUARD = limits.GUARD  # seconds a legitimate call may take before the mix fails
IDLE_TICKS = 0.1  # CPU seconds in a 1 s window that count as idle


def growth_bound_mib(budget):
    """Peak growth allowed: the budget, a quarter more for what the allocator keeps and the
    transport holds, and a fixed allowance for the rest of the process."""
    return 1.25 * budget / MIB + 64


# --- the hostile shapes: connections the hostile client keeps, ticked once a second by limits.Hostile

class Holding(limits.Paced):
    """A connection holding `calls` calls of a holder (request_holders_test's), one opened in
    place of each the server ends."""

    def __init__(self, address, holder, calls):
        super().__init__(address, holder.settings)
        holders.settle(self.conn)  # the server's windows are in before any message is sent
        self.opener = holder.open
        for _ in range(calls):
            self.opener(self.conn)
        self.conn.flush()

    def step(self, events):
        for event in events:
            if isinstance(event, h2.events.StreamEnded):
                self.opener(self.conn)
        return True


BULK_MESSAGE = raw_h2.frame(pb.CreateRequest(header=holders.header(2), body=b"b" * (192 << 10)).SerializeToString())


class PausedBulk(limits.Paced):
    """A BulkInsert that sends `calls` whole messages of 192 KiB as its windows take them, then
    pauses for good: what it sent sits in its bulk buffer."""

    def __init__(self, address, calls):
        super().__init__(address)
        holders.settle(self.conn)
        self.sid = self.conn.open("BulkInsert")
        self.rest = BULK_MESSAGE * calls
        self.step([])
        self.conn.flush()

    def step(self, events):
        while self.rest:
            n = min(16384, len(self.rest), self.conn.conn.local_flow_control_window(self.sid))
            if n <= 0:
                break
            self.conn.conn.send_data(self.sid, self.rest[:n])
            self.rest = self.rest[n:]
        return True


class Silent(limits.Paced):
    """A connection that says nothing after its preface."""

    def step(self, events):
        return True


class FloodShape:
    """limits.Flood under the interface of limits.Hostile: the last `connections` connections of
    1,024 unacknowledged heads each kept open, new ones as fast as they are taken."""

    def __init__(self, address, connections):
        self.flood = limits.Flood(address, keep=connections)
        self.count = connections

    @property
    def opened(self):
        return self.flood.opened

    def start(self):
        self.flood.start()

    def stop(self):
        self.flood.stop()


MANY = pb.FindByPropertyRequest(record_kind=3, property_name="group", property_value=b"many")
MANY_CANDIDATES = 5000


def many_candidates(worker):
    """Small records that one find matches, MANY_CANDIDATES of them."""
    prop = pb.Property(key="group", value=pb.PropertyValue(string_value="many"))
    for start in range(0, MANY_CANDIDATES, 1000):
        items = [pb.RecordCreateRequest(header=holders.header(3), body=b"m", properties=[prop])
                 for _ in range(min(1000, MANY_CANDIDATES - start))]
        worker.stub.BulkCreateRecords(iter(items), timeout=120)


def slow_find_records(worker):
    limits.big_records(worker, 32, 32 << 10)


def holding(holder):
    return lambda address, calls: Holding(address, holder, calls)


def by_name(name):
    return next(h for h in holders.HOLDERS if h.name == name)


# `make(address, calls)`: one connection of the shape, None for a flood (its own thread);
# `prepare(worker)`: records its calls need, or None; `connections` and `calls`: the ranges a seed
# picks from at full scale; `test_server`: the shape needs the test server's components.
Shape = collections.namedtuple("Shape", "name make prepare connections calls test_server")
SHAPES = (
    Shape("heads only", holding(by_name("heads only")), None, (20, 200), (64, 1024), False),
    Shape("parts of messages", holding(by_name("parts of messages")), None, (4, 33), (64, 1000), False),
    Shape("prefixes only", holding(by_name("prefixes only")), None, (4, 63), (64, 1000), False),
    Shape("unread finds", holding(by_name("unread replies")), holders.found_records, (1, 40), (16, 1000), False),
    Shape("unread finds over many candidates",
          holding(holders.Holder("", holders.unread("FindByProperty", lambda: MANY), holders.NO_WINDOW,
                                 0, None, None, False)),
          many_candidates, (1, 64), (16, 1024), False),
    Shape("unread episode chains", holding(by_name("unread replies: GetEpisodeChain")), holders.episode_chain,
          (1, 8), (8, 120), False),
    Shape("unread episode streams", holding(by_name("unread replies: StreamEpisodes")), holders.episode_chain,
          (1, 8), (8, 120), False),
    Shape("unread subscriptions", holding(by_name("unread replies: Subscribe")), None, (1, 70), (16, 915), True),
    Shape("stalled insert streams", holding(by_name("stalled client streams")), None, (1, 8), (8, 72), False),
    Shape("paused bulk streams", PausedBulk, None, (1, 16), (1, 16), False),
    Shape("trickled uploads", lambda address, _: limits.Trickle(address), None, (20, 200), (1, 1), False),
    Shape("slowly read finds", lambda address, _: limits.SlowFind(address), slow_find_records, (20, 200), (1, 1),
          False),
    Shape("silent connections", lambda address, _: Silent(address), None, (50, 400), (1, 1), False),
    Shape("never-acknowledged settings", None, None, (100, 400), (1024, 1024), False),
)
FLOOD = "never-acknowledged settings"


def shape(name):
    return next(s for s in SHAPES if s.name == name)


Part = collections.namedtuple("Part", "shape connections calls")


# The hostile client's connections at most: its own descriptors stay below select's 1,024.
MOST_CONNECTIONS = 800


def mix(seed, scale=1.0, shapes=SHAPES, most=6):
    """The mix seed `seed` picks: 2 to `most` of `shapes`, each with its connections and calls a
    connection picked in its ranges, then scaled by `scale` (at least one of each), the
    connections scaled down further to MOST_CONNECTIONS in all."""
    rng = random.Random(seed)
    picked = rng.sample(list(shapes), rng.randint(2, min(most, len(shapes))))
    counts = [(rng.randint(*s.connections) * scale, rng.randint(*s.calls) * scale) for s in picked]
    fewer = min(1.0, MOST_CONNECTIONS / sum(c for c, _ in counts))
    return [Part(s, max(1, round(c * fewer)), max(1, round(k))) for s, (c, k) in zip(picked, counts)]


def describe(parts):
    return ", ".join("%s %d x %d" % (p.shape.name, p.connections, p.calls) for p in parts)


class Attack:
    """The hostile client running `parts`: one limits.Hostile (or flood) per part."""

    def __init__(self, address, parts):
        self.runners = []
        for part in parts:
            if part.shape.make is None:
                self.runners.append(FloodShape(address, part.connections))
            else:
                make = part.shape.make
                self.runners.append(limits.Hostile(lambda make=make, calls=part.calls: opened(make, address, calls),
                                                   part.connections))

    def start(self):
        for runner in self.runners:
            runner.start()

    def opened(self):
        return all(runner.opened >= runner.count for runner in self.runners)

    def stop(self):
        for runner in self.runners:
            runner.stop()

    def connections_opened(self):
        return sum(runner.opened for runner in self.runners)


def opened(make, address, calls):
    """A connection of `make`; any way the server turns it away is an OSError to limits.Hostile,
    which tries again a second later."""
    try:
        return make(address, calls)
    except (h2.exceptions.ProtocolError, AssertionError) as error:
        raise OSError(str(error)) from error


# --- the legitimate clients ------------------------------------------------------------------

def small_calls(conn, i, fields):
    """A CreateRecord and a FindByProperty read whole, by turns."""
    sid = (limits.create, limits.find_own)[i % 2](conn, i)
    conn.flush()
    return limits.status_of(conn, sid, GUARD, fields)


def send_message(conn, sid, body, end):
    """Sends `body` on `sid` as the windows open, reading meanwhile; stops early when the call
    ends first (its status then tells)."""
    while body:
        n = min(16384, len(body), conn.conn.local_flow_control_window(sid))
        if n > 0:
            conn.conn.send_data(sid, body[:n], end_stream=end and n == len(body))
            body = body[n:]
            continue
        conn.flush()
        if any(getattr(e, "stream_id", None) == sid and isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset))
               for e in conn.events) or any(isinstance(e, h2.events.ConnectionTerminated) for e in conn.events):
            return
        assert conn.pump(), "the connection stays open"
    conn.flush()


BIG = raw_h2.frame(pb.CreateRequest(header=holders.header(4), body=b"L" * 1000000).SerializeToString())


def big_create(conn, i, fields):
    """A 1 MB CreateRecord."""
    sid = raw_h2.start_call(conn.conn, conn.address, raw_h2.SERVICE + "CreateRecord")
    send_message(conn, sid, BIG, True)
    return limits.status_of(conn, sid, GUARD, fields)


STREAMED = raw_h2.frame(pb.GraphRecord(header=holders.header(5), body=b"i" * 2000).SerializeToString())


def insert_stream(conn, i, fields, records=4):
    """An InsertStream of `records` records, each sent once the one before is acknowledged."""
    sid = conn.open("InsertStream")
    for _ in range(records):
        send_message(conn, sid, STREAMED, False)
        while True:
            replies = [e for e in conn.events if isinstance(e, h2.events.DataReceived) and e.stream_id == sid]
            if replies or any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset, h2.events.ConnectionTerminated))
                              and getattr(e, "stream_id", sid) == sid for e in conn.events):
                break
            assert conn.pump(), "the connection stays open"
        if not replies:
            return limits.status_of(conn, sid, GUARD, fields)  # ended early: its status tells why
        for reply in replies:
            conn.conn.acknowledge_received_data(reply.flow_controlled_length, sid)
            conn.events.remove(reply)
    conn.conn.end_stream(sid)
    conn.flush()
    return limits.status_of(conn, sid, GUARD, fields)


class Legit(threading.Thread):
    """A legitimate client's connection from OWN, made before the attack, making `call` every
    `every` seconds (each answered before the next) until stopped: what each call ended with
    ("0", the status and message of another, "cut" when the call was reset or the connection
    ended, "failed" when it went unanswered or the connection broke; it stops after those two)
    and how long those served took."""

    def __init__(self, address, name, call, every):
        super().__init__(daemon=True)
        self.name, self.call, self.every = name, call, every
        self.conn = raw_h2.Connection(address, source=OWN)
        limits.ping(self.conn)
        self.outcomes, self.latencies = collections.Counter(), []
        self.stopped = threading.Event()

    def run(self):
        i, cut = 0, False
        while not self.stopped.is_set() and not cut:
            fields, began = {}, time.monotonic()
            try:
                status = self.call(self.conn, i, fields)
            except (OSError, AssertionError, h2.exceptions.ProtocolError) as error:
                status = "failed"  # unanswered within the guard, or the connection broke
                fields["grpc-message"] = str(error)[-160:]
            if status == "0":
                self.latencies.append(time.monotonic() - began)
                self.outcomes["0"] += 1
            else:
                cut = status in (None, "failed")
                self.outcomes["%s %s" % (status or "cut", urllib.parse.unquote(fields.get("grpc-message", "")))] += 1
            i += 1
            self.stopped.wait(self.every)

    def stop(self):
        self.stopped.set()
        self.join(GUARD + 30)
        self.conn.close()

    def report(self, seconds):
        served = self.latencies
        p99 = sorted(served)[min(len(served) - 1, int(len(served) * 0.99))] * 1000 if served else 0
        return "%s: %s, %.1f served/s, p99 %.0f ms" % (self.name, dict(self.outcomes), len(served) / seconds, p99)


LEGIT = {
    "calls every 50 ms": (small_calls, 0.05),
    "1 MB CreateRecord every 1 s": (big_create, 1.0),
    "InsertStream read as it comes": (insert_stream, 0.2),
}


def legit_clients(address, names=tuple(LEGIT)):
    return [Legit(address, name, *LEGIT[name]) for name in names]


# --- a run -----------------------------------------------------------------------------------

Outcome = collections.namedtuple("Outcome", "legits seconds grown_mib bound_mib newcomer_served hostile_opened "
                                              "cpu_seconds idle_after")


def run_mix(server, parts, seconds, budget=DEFAULT_BUDGET, legit_names=tuple(LEGIT), attack_of=Attack):
    """Runs `parts` against `server` for `seconds` beside the legitimate clients `legit_names`,
    then waits for the server's CPU to come back to idle (within a guard). `attack_of(address,
    parts)` makes the hostile client (in this process by default)."""
    pid = server.proc.pid
    with server.client() as worker:
        worker.call("CreateRecord", pb.CreateRequest(header=holders.header(), body=b"w"))
        for prepare in {p.shape.prepare for p in parts} - {None}:
            prepare(worker)
    legits = legit_clients(server.address, legit_names)
    resident = peak_resident_kib(pid)
    attack = attack_of(server.address, parts)
    attack.start()
    try:
        wait_for(attack.opened, "the hostile connections opened", guard=120)
        cpu, began = limits.cpu_seconds(pid), time.monotonic()
        for legit in legits:
            legit.start()
        end = began + seconds
        newcomer = False
        while time.monotonic() < end or not newcomer:
            newcomer = newcomer or limits.new_client_outcome(server.address) == limits.SERVED
            if time.monotonic() > end + GUARD:
                break
            time.sleep(0.2)
        for legit in legits:
            legit.stop()
        cpu, ran = limits.cpu_seconds(pid) - cpu, time.monotonic() - began
    finally:
        attack.stop()
    grown = (peak_resident_kib(pid) - resident) / 1024
    left = time.monotonic()
    idle_after = None
    while time.monotonic() - left < 30:
        if limits.busy_within(pid) < IDLE_TICKS:
            idle_after = time.monotonic() - left
            break
    return Outcome(legits, ran, grown, growth_bound_mib(budget), newcomer, attack.connections_opened(), cpu,
                   idle_after)


def report(parts, outcome):
    return "%s\n  %s\n  peak resident growth %.1f MiB (bound %.0f); a new connection served: %s; %d hostile " \
           "connections opened; server CPU %.1f s in %.1f s; CPU idle %s after the hostile client left" % (
               describe(parts), "\n  ".join(legit.report(outcome.seconds) for legit in outcome.legits),
               outcome.grown_mib, outcome.bound_mib, outcome.newcomer_served, outcome.hostile_opened,
               outcome.cpu_seconds, outcome.seconds,
               "not within 30 s" if outcome.idle_after is None else "%.1f s" % outcome.idle_after)


def check(test, parts, outcome):
    """The mix's assertions on `test`, each naming the mix."""
    name = describe(parts)
    for legit in outcome.legits:
        test.assertEqual(set(legit.outcomes), {"0"}, "%s; %s" % (name, legit.report(outcome.seconds)))
    test.assertTrue(outcome.newcomer_served, "a new connection of a legitimate client: " + name)
    test.assertLessEqual(outcome.grown_mib, outcome.bound_mib, name)
    test.assertIsNotNone(outcome.idle_after, "the server's CPU back to idle: " + name)
