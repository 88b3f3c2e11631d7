"""The metrics endpoint of the real binary: its first scrape checked by promtool and by the
Prometheus Python parser, the series that served calls move, the query-shape snapshot,
the HTTP behaviour seen by curl, and its place in start-up."""

import json
import os
import socket
import subprocess
import unittest

import grpc
from prometheus_client.parser import text_string_to_metric_families

from server_process import (OPEN, Server, SharedServerCase, free_port, get, pb, run_command, samples,
                            temp_data_dir, value, wait_for)

# Every family of the first scrape, in order: name as the parser gives it (counters lose
# "_total"), type, label names, and the label values of every series start-up creates.
FAMILIES = [
    ("orvanel_create_record_duration_seconds", "histogram", ("durability",), [("async",), ("barrier",), ("strict",)]),
    ("orvanel_grpc_rate_limited", "counter", ("principal", "rpc"), [("init", "init")]),
    ("orvanel_lease_acquired", "counter", ("intent_class",), [("exclusive",), ("shared",)]),
    ("orvanel_lease_expired", "counter", (), [()]),
    ("orvanel_lease_fencing_rejected", "counter", ("path",), [("create_record",), ("record_episode",)]),
    ("orvanel_lease_rejected", "counter", ("reason",),
     [("conflict",), ("session_unknown",), ("state_stale",), ("ttl_out_of_range",)]),
    ("orvanel_lease_released", "counter", ("trigger",), [("expiry",), ("explicit",), ("session_close",)]),
    ("orvanel_query_shape_latency_seconds", "histogram", ("kind", "as_of_bucket", "result_size_bucket"),
     [("lookup_by_rid", "now", "one")]),
    ("orvanel_record_episode_duration_seconds", "histogram", ("durability",), [("async",), ("barrier",), ("strict",)]),
    ("orvanel_subscribe_dropped", "counter", ("reason",), [("channel_full",), ("disconnected",), ("lagged",)]),
    ("orvanel_tenant_quota_denied", "counter", ("db", "quota_kind"), [("_init", "_init")]),
    ("orvanel_tenant_rps_exceeded", "counter", ("db",), [("_init",)]),
    ("orvanel_tenant_rss_bytes", "gauge", ("db",), [("_init",)]),
    ("orvanel_tenant_rss_exceeded", "counter", ("db",), [("_init",)]),
    ("orvanel_touched_properties_mismatch", "counter", ("direction",), [("match",)]),
    ("orvanel_ydoc_uncompacted_bytes", "gauge", ("doc_id",), [("_init",)]),
    ("vestrion_cache_evictions", "counter", (), [()]),
    ("vestrion_cache_hits", "counter", (), [()]),
    ("vestrion_cache_misses", "counter", (), [()]),
    ("vestrion_db_pages_read", "counter", (), [()]),
    ("vestrion_db_pages_written", "counter", (), [()]),
    ("vestrion_episodes_recorded", "counter", ("conflict_class",), [("none",)]),
    ("vestrion_grpc_request_latency_seconds", "histogram", ("rpc",), [("init",)]),
    ("vestrion_grpc_requests", "counter", ("rpc",), [("init",)]),
    ("vestrion_hnsw_search_latency_seconds", "histogram", ("k", "similarity"), [("0", "cosine")]),
    ("vestrion_intents_published", "counter", ("status",), [("pending",)]),
    ("vestrion_lsm_bytes_compacted", "counter", (), [()]),
    ("vestrion_lsm_compactions", "counter", (), [()]),
    ("vestrion_raft_fence_rejections", "counter", ("rpc", "reason"), [("init", "init")]),
    ("vestrion_wal_bytes_written", "counter", (), [()]),
    ("vestrion_wal_tx_commit_latency_seconds", "histogram", ("result",), [("ok",)]),
    ("vestrion_wal_tx_commits", "counter", (), [()]),
]


# The counters of the page and WAL layers.
STORAGE = ("vestrion_cache_evictions", "vestrion_cache_hits", "vestrion_cache_misses", "vestrion_db_pages_read",
           "vestrion_db_pages_written", "vestrion_wal_bytes_written", "vestrion_wal_tx_commits")


def curl(*args):
    p = subprocess.run(["curl", "-s", "--max-time", "10"] + list(args), capture_output=True, timeout=30)
    return p.stdout.decode()


def head_and_body(raw):
    """Status, header lines (lower-case names) and body of one `curl -i` reply."""
    head, _, body = raw.partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = [(k.strip().lower(), v.strip()) for k, v in (line.split(":", 1) for line in lines[1:])]
    return int(lines[0].split()[1]), headers, body


class MetricsEndpointTest(SharedServerCase):
    # The client `c` is ready once gRPC serves, that is after the second metrics_init.
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--metrics-bind", metrics]

    def test_a0_first_scrape_passes_promtool_and_the_parser(self):
        # Named to run first: later tests move counters.
        text = get(self.metrics, "/metrics")
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
        self.assertEqual((lint.returncode, lint.stdout, lint.stderr), (0, "", ""))

        families = list(text_string_to_metric_families(text))
        self.assertEqual([(f.name, f.type) for f in families], [(n, t) for n, t, _, _ in FAMILIES])
        for family, (name, kind, label_names, series) in zip(families, FAMILIES):
            with self.subTest(family=name):
                if kind == "histogram":
                    counts = [s for s in family.samples if s.name.endswith("_count")]
                    got = [tuple(s.labels[n] for n in label_names) for s in counts]
                    self.assertEqual(got, series)
                    for s in family.samples:
                        self.assertEqual(s.value, 0 if s.name.endswith("_sum") else 2, s)
                    infs = [s for s in family.samples if s.labels.get("le") == "+Inf"]
                    self.assertEqual(len(infs), len(series))
                else:
                    self.assertEqual([tuple(s.labels) for s in family.samples], [label_names] * len(series))
                    self.assertEqual([tuple(s.labels.values()) for s in family.samples], series)
                    if name not in STORAGE:  # these already count the open of the default database
                        self.assertEqual({s.value for s in family.samples}, {0})
        self.assertNotIn("shadow_divergence_total", text)

    def test_served_calls_move_their_series(self):
        def scrape():
            return samples(get(self.metrics, "/metrics"))

        before = scrape()
        visible = pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN)
        rid = self.c.call("CreateRecord", pb.CreateRequest(header=visible, durability=7)).rid
        with self.assertRaises(grpc.RpcError):
            self.c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=9)))
        self.c.call("LookupByRid", pb.RidRequest(rid=rid))
        with self.assertRaises(grpc.RpcError):
            self.c.call("LookupByRid", pb.RidRequest(rid=(7 << 48) | 999999))
        self.c.call("CountRecords", pb.CountRecordsRequest(kind=1))
        after = scrape()

        def delta(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        self.assertEqual(delta("vestrion_grpc_requests_total", rpc="CreateRecord"), 1, "the bad kind is not counted")
        self.assertEqual(delta("orvanel_create_record_duration_seconds_count", durability="barrier"), 1)
        self.assertEqual(delta("orvanel_create_record_duration_seconds_count", durability="strict"), 0)
        self.assertEqual(delta("vestrion_grpc_requests_total", rpc="LookupByRid"), 2)
        shape = "orvanel_query_shape_latency_seconds_count"
        self.assertEqual(delta(shape, kind="lookup_by_rid", as_of_bucket="now", result_size_bucket="one"), 1)
        self.assertEqual(delta(shape, kind="lookup_by_rid", as_of_bucket="now", result_size_bucket="zero"), 1)
        self.assertEqual(delta("vestrion_grpc_requests_total", rpc="CountRecords"), 1)
        counted = sum(delta(shape, kind="count", as_of_bucket="now", result_size_bucket=b)
                      for b in ("zero", "one", "le_10", "le_100"))
        self.assertEqual(counted, 1)

        # The snapshot shows the same histogram.
        snapshot = json.loads(get(self.metrics, "/debug/query-shapes"))
        self.assertEqual(snapshot["schema_version"], 1)
        self.assertEqual(snapshot["total_observations"], sum(b["count"] for b in snapshot["buckets"]))
        for b in snapshot["buckets"]:
            labels = dict(kind=b["kind"], as_of_bucket=b["as_of_bucket"], result_size_bucket=b["result_size_bucket"])
            self.assertEqual(b["count"], value(after, shape, **labels))
            self.assertEqual([p[0] for p in b["le_buckets"]],
                             [0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1.0, 5.0, 10.0])

    def test_z_an_engine_error_on_a_read_is_counted_not_observed(self):
        # Named to run last: it drops the default database.
        self.assertTrue(self.c.call("DropDatabase", pb.DatabaseName(name="default")).ok)
        before = samples(get(self.metrics, "/metrics"))
        with self.assertRaises(grpc.RpcError):
            self.c.call("LookupByRid", pb.RidRequest(rid=1))
        after = samples(get(self.metrics, "/metrics"))
        self.assertEqual(value(after, "vestrion_grpc_requests_total", rpc="LookupByRid")
                         - value(before, "vestrion_grpc_requests_total", rpc="LookupByRid"), 1)
        shapes = {k: v for k, v in after.items() if k[0].startswith("orvanel_query_shape")}
        self.assertEqual(shapes, {k: v for k, v in before.items() if k[0].startswith("orvanel_query_shape")})

    def test_http_as_curl_sees_it(self):
        base = "http://" + self.metrics
        cases = [
            ("/metrics", 200, "text/plain; version=0.0.4"),
            ("/debug/query-shapes", 200, "application/json"),
            ("/healthz", 200, "text/plain; charset=utf-8"),
            ("/healthz?x=1", 200, "text/plain; charset=utf-8"),
            ("/healthz/", 404, None),
            ("/", 404, None),
        ]
        for path, status, content_type in cases:
            with self.subTest(path=path):
                got, headers, body = head_and_body(curl("-i", base + path))
                self.assertEqual(got, status)
                self.assertEqual([v for k, v in headers if k == "content-type"], [content_type] if content_type else [])
                self.assertEqual(dict(headers)["content-length"], str(len(body.encode())))
                if path.startswith("/healthz") and status == 200:
                    self.assertEqual(body, "ok")

        # HEAD: GET's status and headers, Content-Length included, and no body.
        for path in ("/healthz", "/metrics", "/nope"):
            with self.subTest(head=path):
                status, headers, body = head_and_body(curl("-I", base + path))
                get_status, get_headers, get_body = head_and_body(curl("-i", base + path))
                self.assertEqual((status, body), (get_status, ""))
                self.assertEqual(dict(headers)["content-length"], str(len(get_body.encode())))
                self.assertEqual(dict(headers).get("content-type"), dict(get_headers).get("content-type"))

        for args in (["--data", "a=1", base + "/metrics"], ["-X", "FOO", base + "/healthz"],
                     ["-X", "DELETE", base + "/debug/query-shapes"]):
            with self.subTest(args=args):
                status, headers, _ = head_and_body(curl("-i", *args))
                self.assertEqual(status, 405)
                self.assertEqual(dict(headers)["allow"], "GET, HEAD")
        self.assertEqual(head_and_body(curl("-i", "-X", "FOO", base + "/elsewhere"))[0], 404)

        # A POST's body is read and dropped: the same connection then serves the next request.
        out = curl("-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n", "--data", "x" * 5000,
                   base + "/healthz", "--next", "-o", "/dev/null", "-w", "%{http_code} %{num_connects}\\n",
                   base + "/healthz")
        self.assertEqual(out.split("\n")[:2], ["405 1", "200 0"])

    def test_malformed_and_over_sized_requests_are_refused_and_closed(self):
        host, port = self.metrics.rsplit(":", 1)
        cases = [
            (b"GARBAGE\r\n\r\n", b"HTTP/1.1 400 "),
            (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", b"HTTP/1.1 431 "),
            (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + b"x" * 70000,
             b"HTTP/1.1 413 "),
        ]
        for request, status in cases:
            with self.subTest(status=status), socket.create_connection((host, int(port)), timeout=10) as s:
                s.sendall(request)
                reply = b""
                while chunk := s.recv(4096):  # the server closes the connection after its reply
                    reply += chunk
                self.assertTrue(reply.startswith(status), reply[:60])


class StorageCountersTest(unittest.TestCase):
    def test_the_storage_counters_count_what_the_server_writes_and_reads(self):
        data = temp_data_dir(self)
        metrics = "127.0.0.1:%d" % free_port()
        header = pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN)
        # A maintenance pass every second writes the dirty pages back.
        env = {"ORVANEL_INDEX_MAINTENANCE_SECS": "1"}
        with Server(data, extra_args=["--metrics-bind", metrics], env=env) as server, server.client() as c:
            before = samples(get(metrics, "/metrics"))
            rids = [c.call("CreateRecord", pb.CreateRequest(header=header, body=b"x" * 100)).rid for _ in range(50)]
            for rid in rids:
                c.call("LookupByRid", pb.RidRequest(rid=rid))
            after = samples(get(metrics, "/metrics"))

            def delta(name):
                return value(after, name) - value(before, name)

            self.assertGreaterEqual(delta("vestrion_wal_tx_commits_total"), 50)
            self.assertGreaterEqual(delta("vestrion_wal_bytes_written_total"), 50 * 100)
            self.assertGreaterEqual(delta("vestrion_cache_hits_total"), 50)
            # Every page the bucket files hold was written into them, before any write-back.
            folder = os.path.join(data, "default", "paged-records")
            pages = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)) // 65536
            self.assertGreater(pages, 0)
            self.assertGreaterEqual(value(after, "vestrion_db_pages_written_total"), pages)
            wait_for(lambda: value(samples(get(metrics, "/metrics")), "vestrion_db_pages_written_total")
                     > value(after, "vestrion_db_pages_written_total"), "a maintenance pass writing pages back")
            self.assertEqual(server.interrupt(), 0)
        metrics = "127.0.0.1:%d" % free_port()
        with Server(data, extra_args=["--metrics-bind", metrics]) as server, server.client() as c:
            for rid in rids:
                c.call("LookupByRid", pb.RidRequest(rid=rid))
            scrape = samples(get(metrics, "/metrics"))
            # A fresh process: the pages it needed came from the files.
            self.assertGreater(value(scrape, "vestrion_cache_misses_total"), 0)
            self.assertEqual(value(scrape, "vestrion_db_pages_read_total"), value(scrape, "vestrion_cache_misses_total"))
            self.assertEqual(value(scrape, "vestrion_cache_evictions_total"), 0, "a 1 GiB cache evicts nothing here")
            self.assertEqual(value(scrape, "vestrion_lsm_compactions_total"), 0)
            self.assertEqual(value(scrape, "vestrion_lsm_bytes_compacted_total"), 0)
            lint = subprocess.run(["promtool", "check", "metrics"], input=get(metrics, "/metrics"),
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual((lint.returncode, lint.stdout, lint.stderr), (0, "", ""))
            self.assertEqual(server.interrupt(), 0)


class MetricsStartupTest(unittest.TestCase):
    def test_bound_before_the_engine_and_logged_as_given(self):
        with Server(temp_data_dir(self), extra_args=["--metrics-bind", "127.0.0.1:0"]) as server:
            server.wait_event("Tavix ready")
            messages = [e["fields"]["message"] for e in server.events()]
            enabled = server.wait_event("metrics endpoint enabled")
            self.assertEqual(enabled["fields"]["addr"], "127.0.0.1:0", "the configured port, not the bound one")
            self.assertLess(messages.index("metrics endpoint enabled"), messages.index("Tavix ready"))

    def test_an_address_in_use_stops_start_up_before_any_database(self):
        data = temp_data_dir(self)
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            status, out, err = run_command(["--data-dir", data, "--bind", "127.0.0.1:0",
                                            "--metrics-bind", "127.0.0.1:%d" % port])
        self.assertEqual(status, 1)
        self.assertEqual(err, 'Error: metrics endpoint 127.0.0.1:%d: Io(Os { code: 98, text: "Address already in use" })\n'
                         % port)
        self.assertNotIn("metrics endpoint enabled", out)
        self.assertFalse(os.path.exists(data), "nothing of the data folder is made, its lock included")


if __name__ == "__main__":
    unittest.main(verbosity=2)
