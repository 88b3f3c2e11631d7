"""Leases, sessions, fleet status, published intents and node state end to end: the test server
attaches the lease manager and the session registry, the stock server attaches neither."""

import subprocess
import unittest

from server_process import (TEST_SERVER, Server, SharedServerCase, code_of, free_port, get, pb, samples,
                            value, wait_for)

NO_TERM = (9, "orvanel.fence_rejection.no_term: no caller-term observed")
PARENT = bytes(range(16))


def raw(c, method, message):
    """The reply's bytes of a unary call."""
    return c.raw_unary(method, message.SerializeToString())


def handshake(c, **fields):
    fields.setdefault("client_protocol_major", 2)
    return pb.SessionHandshakeResponse.FromString(raw(c, "SessionHandshake", pb.SessionHandshakeRequest(**fields)))


def acquire(c, session, rid=42, kind=3, ttl=10_000_000, **fields):
    return c.call("AcquireLease", pb.AcquireLeaseRequest(
        subject_rid=rid, intent_kind=pb.Intent(intent=kind), ttl_micros=ttl, session_id=session, **fields))


def scrape(address):
    """The metrics page, checked by promtool, as parsed samples."""
    text = get(address, "/metrics")
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert lint.returncode == 0, lint.stdout + lint.stderr
    return samples(text)


class LeaseLifeTest(SharedServerCase):
    binary = TEST_SERVER
    in_memory = True

    def test_a0_two_sessions_take_turns_on_one_record(self):
        # Named to run first: its handshakes are the process's first two.
        c = self.c
        a, b = handshake(c).session_id, handshake(c, agent_name="b").session_id
        # Minted in order: the process's sequence number in bytes 8 to 15.
        self.assertEqual((a[8:], b[8:]), (b"\x01" + bytes(7), b"\x02" + bytes(7)))

        first = acquire(c, a, renewable=True, parent_intent_ulid=PARENT)
        self.assertEqual(first.WhichOneof("outcome"), "granted")
        self.assertEqual(first.granted.fencing_token, 1)

        # The conflict on the wire: no reason field, the holder, then detail 2.
        blocked = raw(c, "AcquireLease", pb.AcquireLeaseRequest(
            subject_rid=42, intent_kind=pb.Intent(intent=3), ttl_micros=10_000_000, session_id=b))
        self.assertEqual(blocked[0], 0x12)
        inner = pb.LeaseRejected.FromString(pb.LeaseResponse.FromString(blocked).rejected.SerializeToString())
        self.assertEqual(blocked[2], 0x12)  # the first field of the refusal is the holder
        self.assertTrue(blocked.endswith(b"\x18\x02"))
        holder = inner.holder
        self.assertEqual((holder.session_id, holder.subject_rid, holder.intent_kind, holder.fencing_token),
                         (a, 42, 3, 1))
        self.assertEqual(holder.parent_intent_ulid, PARENT)
        self.assertTrue(holder.renewable)
        self.assertEqual(holder.expires_at_micros, first.granted.expires_at_micros)
        self.assertEqual(holder.expires_at_micros - holder.acquired_at_micros, 10_000_000)

        renewed = c.call("RenewLease", pb.RenewLeaseRequest(
            subject_rid=42, intent_kind=pb.Intent(intent=3), fencing_token=1, extend_micros=60_000_000, session_id=a))
        self.assertEqual(renewed.granted.fencing_token, 1)
        self.assertGreater(renewed.granted.expires_at_micros, first.granted.expires_at_micros)

        ack = c.call("ReleaseLease", pb.ReleaseLeaseRequest(subject_rid=42, intent_kind=pb.Intent(intent=3),
                                                            fencing_token=1))
        self.assertTrue(ack.ok)
        self.assertEqual(acquire(c, b).granted.fencing_token, 2)

        self.assertEqual(raw(c, "FleetStatus", pb.EmptyRequest()), b"\x0a\x00\x0a\x00\x10\x01")
        beat = c.call("Heartbeat", pb.HeartbeatRequest(session_id=a))
        self.assertEqual((beat.heartbeat_interval_micros, beat.session_ttl_micros), (30_000_000, 90_000_000))

    def test_handshake_caps_and_unknown_heartbeats(self):
        c = self.c
        full = raw(c, "SessionHandshake", pb.SessionHandshakeRequest(client_protocol_major=2))
        self.assertIn(bytes.fromhex("1206080110011801"), full)
        none = raw(c, "SessionHandshake", pb.SessionHandshakeRequest(
            client_protocol_major=2, requested_caps=pb.SessionCaps()))
        self.assertEqual(none[18:20], b"\x12\x00")
        self.assertEqual(code_of(lambda: c.call("SessionHandshake", pb.SessionHandshakeRequest(
            client_protocol_major=3))), (9, "protocol major mismatch: client=3 server=2"))
        never = bytes([1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0])
        self.assertEqual(code_of(lambda: c.call("Heartbeat", pb.HeartbeatRequest(session_id=never))),
                         (5, "heartbeat: session SessionId([1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0]) "
                             "not registered (or already swept)"))
        self.assertEqual(code_of(lambda: c.call("Heartbeat", pb.HeartbeatRequest(session_id=b"x"))),
                         (3, "session_id must be 16 bytes"))


class LeaseRefusalsTest(SharedServerCase):
    binary = TEST_SERVER
    in_memory = True
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--metrics-bind", metrics]

    def test_refusals_with_what_they_count(self):
        c = self.c
        known = handshake(c).session_id
        acquire(c, known, rid=7, kind=1)
        unknown = b"\xee" * 16
        intent = pb.Intent(intent=1)

        def acq(**fields):
            fields.setdefault("ttl_micros", 5_000_000)
            return ("AcquireLease", pb.AcquireLeaseRequest(subject_rid=8, **fields))

        def renew(**fields):
            fields.setdefault("extend_micros", 5_000_000)
            return ("RenewLease", pb.RenewLeaseRequest(subject_rid=7, **fields))

        rejected = {"session_unknown": 2, "ttl_out_of_range": 1, "state_stale": 3}
        # (name, call, (code, text) of a status, or the refusal reason of an OK reply, reason counted)
        cases = [
            ("short session", acq(session_id=b"1" * 15, intent_kind=intent), (3, "session_id must be 16 bytes"), None),
            ("unknown session, no intent", acq(session_id=unknown), "session_unknown", "session_unknown"),
            ("no intent", acq(session_id=known), (3, "intent_kind required"), None),
            ("intent number absent", acq(session_id=known, intent_kind=pb.Intent()),
             (3, "unknown intent discriminant 0"), None),
            ("intent 10", acq(session_id=known, intent_kind=pb.Intent(intent=10)),
             (3, "unknown intent discriminant 10"), None),
            ("parent of 15 bytes", acq(session_id=known, intent_kind=intent, parent_intent_ulid=b"p" * 15),
             (3, "parent_intent_ulid must be 16 bytes"), None),
            ("ttl 0", ("AcquireLease", pb.AcquireLeaseRequest(subject_rid=8, session_id=known, intent_kind=intent)),
             "ttl_out_of_range", "ttl_out_of_range"),
            ("generation", acq(session_id=known, intent_kind=intent, expected_node_state_generation=5),
             "state_stale", "state_stale"),
            ("renew, unknown session", renew(session_id=unknown), "session_unknown", "session_unknown"),
            ("renew, extension too short", renew(session_id=known, intent_kind=intent, fencing_token=1,
                                                 extend_micros=999_999), "ttl_out_of_range", None),
            ("renew, wrong token", renew(session_id=known, intent_kind=intent, fencing_token=2),
             (9, "stale fencing token or session mismatch on renew"), None),
            ("renew, no lease", ("RenewLease", pb.RenewLeaseRequest(
                subject_rid=9, extend_micros=5_000_000, session_id=known, intent_kind=intent, fencing_token=1)),
             (5, "no active lease to renew"), None),
            ("release, no intent", ("ReleaseLease", pb.ReleaseLeaseRequest(subject_rid=7)),
             (3, "intent_kind required"), None),
        ]
        for name, (method, request), expected, counted in cases:
            with self.subTest(name):
                before = scrape(self.metrics)
                if isinstance(expected, tuple):
                    self.assertEqual(code_of(lambda: c.call(method, request)), expected)
                else:
                    reply = c.call(method, request)
                    self.assertEqual(reply.WhichOneof("outcome"), "rejected")
                    self.assertEqual(reply.rejected.reason, rejected[expected])
                    self.assertFalse(reply.rejected.HasField("holder"))
                after = scrape(self.metrics)
                self.assertEqual(value(after, "vestrion_grpc_requests_total", rpc=method)
                                 - value(before, "vestrion_grpc_requests_total", rpc=method), 1)
                for reason in rejected:
                    moved = (value(after, "orvanel_lease_rejected_total", reason=reason)
                             - value(before, "orvanel_lease_rejected_total", reason=reason))
                    self.assertEqual(moved, 1 if reason == counted else 0, reason)
        last = scrape(self.metrics)
        self.assertEqual(value(last, "orvanel_lease_fencing_rejected_total", path="renew_lease"), 1)
        self.assertEqual(value(last, "orvanel_lease_acquired_total", intent_class="exclusive"), 1)


class SweepTest(unittest.TestCase):
    def test_silent_sessions_and_expired_leases_leave_the_fleet(self):
        server = Server(None, ["--lease-sweep-tick-ms", "20", "--lease-expiry-grace-ms", "50",
                               "--session-timeout-ms", "300", "--session-sweep-period-ms", "20"], binary=TEST_SERVER)
        self.addCleanup(server.close)
        c = server.client()
        self.addCleanup(c.close)

        def fleet():
            f = c.call("FleetStatus", pb.EmptyRequest())
            return len(f.sessions), f.lease_count

        # The session lives 300 ms unheard and its lease a second: a stalled machine may sweep
        # them before the fleet is read, and then the pair is made again on an empty fleet.
        sessions = []

        def made_and_seen():
            wait_for(lambda: fleet() == (0, 0), "an empty fleet")
            sessions.append(handshake(c).session_id)
            granted = acquire(c, sessions[-1], ttl=1_000_000).WhichOneof("outcome") == "granted"
            return granted and fleet() == (1, 1)
        wait_for(made_and_seen, "a session and its lease in the fleet")
        session = sessions[-1]
        wait_for(lambda: fleet() == (0, 0), "the session and the lease swept")
        self.assertEqual(code_of(lambda: c.call("Heartbeat", pb.HeartbeatRequest(session_id=session)))[0], 5)
        self.assertEqual(acquire(c, session).rejected.reason, 2)


class StockServerCases:
    """The stock server attaches no lease manager and no session registry."""

    def test_missing_components(self):
        c = self.c
        cases = [
            ("AcquireLease", pb.AcquireLeaseRequest(session_id=b"x"), "acquire_lease: lease_manager not configured"),
            ("RenewLease", pb.RenewLeaseRequest(), "renew_lease: lease_manager not configured"),
            ("ReleaseLease", pb.ReleaseLeaseRequest(), "release_lease: lease_manager not configured"),
            ("SessionHandshake", pb.SessionHandshakeRequest(client_protocol_major=2),
             "session_handshake: session_registry not configured"),
            ("Heartbeat", pb.HeartbeatRequest(), "heartbeat: session_registry not configured"),
        ]
        for method, request, text in cases:
            with self.subTest(method):
                self.assertEqual(code_of(lambda: c.call(method, request)), (12, text))
        self.assertEqual(raw(c, "FleetStatus", pb.EmptyRequest()), b"")

    def test_node_state_of_any_node_is_empty_and_observed(self):
        before = scrape(self.metrics)
        for rid in (0, 5, 2**63):
            self.assertEqual(raw(self.c, "GetNodeState", pb.NodeStateRequest(rid=rid, include_blast_radius_summary=True)),
                             b"\x0a\x00\x1a\x00")
        after = scrape(self.metrics)
        shape = dict(kind="get_node_state", as_of_bucket="now", result_size_bucket="zero")
        name = "orvanel_query_shape_latency_seconds_count"
        self.assertEqual(value(after, name, **shape) - value(before, name, **shape), 3)
        self.assertEqual(value(after, "vestrion_grpc_requests_total", rpc="GetNodeState")
                         - value(before, "vestrion_grpc_requests_total", rpc="GetNodeState"), 3)


class FileEngineStockTest(StockServerCases, SharedServerCase):
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--metrics-bind", metrics]

    def test_intents_on_one_node_overlap_and_log_in_their_span(self):
        c = self.c
        before = scrape(self.metrics)
        first = c.call("PublishIntent", pb.Intent(actor="bot", intent=4, subject_rids=[5]))
        second = c.call("PublishIntent", pb.Intent(actor="bot", intent=2, subject_rids=[5]))
        self.assertEqual(first.conflict_class, 1)
        self.assertIn(second.conflict_class, (2, 3))
        self.assertEqual(second.intent_id, first.intent_id + 1)
        self.assertEqual(code_of(lambda: c.call("PublishIntent", pb.Intent(actor="bot", intent=10))),
                         (3, "bad intent 10"))
        after = scrape(self.metrics)

        def moved(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)
        self.assertEqual(moved("vestrion_grpc_requests_total", rpc="PublishIntent"), 2)
        self.assertEqual(moved("vestrion_intents_published_total", status="pending"), 2)
        self.assertEqual(moved("vestrion_episodes_recorded_total", conflict_class="A"), 1)
        self.assertEqual(moved("vestrion_episodes_recorded_total", conflict_class="B")
                         + moved("vestrion_episodes_recorded_total", conflict_class="C"), 1)

        events = [e for e in self.server.events() if e["fields"]["message"] == "intent_published"]
        self.assertEqual(len(events), 2)
        event = events[0]
        self.assertEqual(list(event), ["timestamp", "level", "fields", "target", "span", "spans"])
        self.assertEqual((event["level"], event["target"]), ("INFO", "orvanel::episode"))
        span = {"name": "episode", "actor": "bot", "intent": 4}
        self.assertEqual(list(event["span"].items()), list(span.items()))
        self.assertEqual(event["spans"], [span])


class InMemoryStockTest(StockServerCases, SharedServerCase):
    in_memory = True
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--metrics-bind", metrics]


class FencedPublishTest(SharedServerCase):
    binary = TEST_SERVER
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--fence-term", "7", "--metrics-bind", metrics]

    def test_a_fenced_node_refuses_intents_uncounted(self):
        before = scrape(self.metrics)
        self.assertEqual(code_of(lambda: self.c.call("PublishIntent", pb.Intent(actor="a", intent=1))), NO_TERM)
        published = self.c.call("PublishIntent", pb.Intent(actor="a", intent=1),
                                metadata=[("x-orvanel-leader-term", "7")])
        self.assertEqual(published.conflict_class, 1)
        after = scrape(self.metrics)
        self.assertEqual(value(after, "vestrion_grpc_requests_total", rpc="PublishIntent")
                         - value(before, "vestrion_grpc_requests_total", rpc="PublishIntent"), 1)
        self.assertEqual(value(after, "vestrion_intents_published_total", status="pending")
                         - value(before, "vestrion_intents_published_total", status="pending"), 1)
        self.assertEqual(value(after, "vestrion_raft_fence_rejections_total", rpc="PublishIntent", reason="no_term"), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
