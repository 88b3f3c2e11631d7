"""The request layers of the real binary, for both engines: bearer tokens and require-auth, the
permission table over token and policy files, the rate limiter, the audit files, and that no
token byte reaches a scrape, a log line or an audit file."""

import glob
import json
import os
import re
import subprocess
import tempfile
import unittest

from metrics_test import get, samples, value
from command_line_test import address_in_use as socket_in_use
from server_process import Server, code_of, free_port, pb, run_command, temp_data_dir

PING = pb.PingRequest(client_protocol_major=1)
PREFIX = "/orvanel.v1.Orvanel/"


def b3sum(text):
    out = subprocess.run(["b3sum", "--no-names"], input=text.encode(), capture_output=True, check=True)
    return out.stdout.decode().strip()


def write_tokens(folder, tokens):
    """tokens: {token: (principal, roles)} as a token file; its path."""
    path = os.path.join(folder, "tokens.toml")
    with open(path, "w") as f:
        for token, (principal, roles) in tokens.items():
            f.write('[[token]]\nhash = "%s"\nprincipal = "%s"\nroles = %s\n\n'
                    % (b3sum(token), principal, json.dumps(roles)))
    return path


def write_policy(folder, rules):
    """rules: [(principal, database, [actions])] as a policy file; its path."""
    path = os.path.join(folder, "policy.toml")
    with open(path, "w") as f:
        for principal, database, actions in rules:
            f.write('[[rule]]\nprincipal = "%s"\ndatabase = "%s"\nactions = %s\n\n'
                    % (principal, database, json.dumps(actions)))
    return path


def outcome(client, path, authorization):
    """(code, message, retry-after-ms) of a Ping-shaped call on `path`."""
    md = [] if authorization is None else [("authorization", authorization)]
    out = client.raw_call(path, [PING.SerializeToString()], metadata=md)
    return out.code, out.details, out.metadata_value("retry-after-ms")


def request_path(scrape):
    """The samples that calls move: request counts and timings, query shapes, rate limits."""
    return {k: v for k, v in scrape.items() if re.search("grpc|create_record|query_shape", k[0])}


def audit_lines(folder):
    lines = []
    for name in sorted(glob.glob(os.path.join(folder, "audit-*.jsonl"))):
        with open(name) as f:
            lines += [json.loads(line) for line in f]
    return lines


class Folder:
    """A temporary folder for the files of one test."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="orvanel-layers-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def start(self, args, in_memory=False, data_dir=None, **kw):
        data = None if in_memory else data_dir or temp_data_dir(self)
        server = Server(data, extra_args=args, **kw)
        self.addCleanup(server.close)
        client = server.client()
        self.addCleanup(client.close)
        return server, client


class AuthenticationTest(Folder, unittest.TestCase):
    """Every authorization value under both require-auth settings, on both engines: the
    in-memory service runs with the same layers as the file-backed one."""

    OK, MISSING, INVALID, UNIMPLEMENTED = (0, ""), (16, "missing bearer token"), (16, "invalid bearer token"), (12, "")

    def test_authorization_table(self):
        tokens = write_tokens(self.tmp, {"good-token": ("alice", [])})
        ping, unknown, outside = PREFIX + "Ping", PREFIX + "NoSuchMethod", "/other.Service/Ping"
        cases = [  # (path, authorization, without require-auth, with it)
            (ping, None, self.OK, self.MISSING),
            (ping, "Bearer good-token", self.OK, self.OK),
            (ping, "Bearer unknown", self.INVALID, self.INVALID),
            (ping, "Bearer ", self.INVALID, self.INVALID),
            (ping, "bearer good-token", self.OK, self.MISSING),
            (ping, "Basic dXNlcjpwYXNz", self.OK, self.MISSING),
            (unknown, "Bearer good-token", self.UNIMPLEMENTED, self.UNIMPLEMENTED),
            (unknown, "Bearer unknown", self.INVALID, self.INVALID),
            (unknown, None, self.UNIMPLEMENTED, self.MISSING),
            (outside, None, self.UNIMPLEMENTED, self.UNIMPLEMENTED),
            (outside, "Bearer unknown", self.UNIMPLEMENTED, self.UNIMPLEMENTED),
            (PREFIX, None, self.UNIMPLEMENTED, self.UNIMPLEMENTED),
        ]
        for in_memory in (False, True):
            for require in (False, True):
                args = ["--auth-token-store", tokens] + (["--require-auth"] if require else [])
                _, c = self.start(args, in_memory=in_memory)
                for path, authorization, without, with_ in cases:
                    with self.subTest(in_memory=in_memory, require_auth=require, path=path, auth=authorization):
                        self.assertEqual(outcome(c, path, authorization)[:2], with_ if require else without)


class PermissionTest(Folder, unittest.TestCase):
    """The permission table end to end: one method per action, each principal with the rules
    of the policy file; refused calls are not counted."""

    def test_permission_table(self):
        tokens = write_tokens(self.tmp, {"t-reader": ("reader", []), "t-writer": ("writer", []),
                                         "t-admin": ("boss", ["admin"]), "t-none": ("nobody", [])})
        policy = write_policy(self.tmp, [("reader", "*", ["read"]), ("writer", "*", ["write"]),
                                         ("nobody", "other", ["read", "write", "admin"])])
        calls = {  # method: request
            "CountRecords": pb.CountRecordsRequest(kind=1),
            "CreateRecord": pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1, invalid_at=2**63 - 1)),
            "CreateDatabase": pb.DatabaseName(name="made"),
            "Ping": PING,
        }
        allowed = {"reader": {"CountRecords", "Ping"}, "writer": {"CreateRecord", "Ping"},
                   "boss": set(calls), "nobody": {"Ping"}, "anonymous": {"Ping"}}
        for in_memory in (False, True):
            metrics = "127.0.0.1:%d" % free_port()
            _, c = self.start(["--auth-token-store", tokens, "--policy", policy, "--metrics-bind", metrics],
                              in_memory=in_memory)
            for token, principal in (("t-reader", "reader"), ("t-writer", "writer"), ("t-admin", "boss"),
                                     ("t-none", "nobody"), (None, "anonymous")):
                md = [] if token is None else [("authorization", "Bearer " + token)]
                for method, request in calls.items():
                    with self.subTest(in_memory=in_memory, principal=principal, method=method):
                        before = samples(get(metrics, "/metrics"))
                        out = c.raw_call(method, [request.SerializeToString()], metadata=md)
                        after = samples(get(metrics, "/metrics"))
                        counted = value(after, "vestrion_grpc_requests_total", rpc=method) \
                            - value(before, "vestrion_grpc_requests_total", rpc=method)
                        if method in allowed[principal]:
                            self.assertEqual((out.code, counted), (0, 1), out.details)
                        else:
                            self.assertEqual((out.code, out.details), (
                                7, "principal '%s' lacks permission for this operation" % principal))
                            self.assertEqual(request_path(after), request_path(before), "a refusal moves no metric")


class RateLimitTest(Folder, unittest.TestCase):
    def test_refusal_text_and_metadata_agree(self):
        # Rate 1 with the default burst of 0 refuses every call with the longest wait.
        _, c = self.start(["--rate-limit-rps", "1"], in_memory=True)
        self.assertEqual(outcome(c, PREFIX + "Ping", None), (8, "rate limit exceeded; retry after 1000ms", "1000"))
        out = c.raw_call("Ping", [PING.SerializeToString()])
        self.assertIn(("retry-after-ms", "1000"), out.trailing_metadata)
        self.assertEqual(out.initial_metadata, [], "a refusal is all trailers")

        _, c = self.start(["--rate-limit-rps", "10", "--rate-limit-burst", "5"])
        refused = None
        for _ in range(50):
            code, message, wait = outcome(c, PREFIX + "Ping", "Basic x")
            if code:
                refused = (code, message, wait)
                break
        self.assertIsNotNone(refused, "a burst of 5 at 10 per second cannot pass 50 calls in a row")
        self.assertEqual(refused[0], 8)
        self.assertEqual(refused[1], "rate limit exceeded; retry after %sms" % refused[2])
        self.assertTrue(1 <= int(refused[2]) <= 100, refused)

    # The limit comes before authentication, and under the prefix only: an unknown token
    # spends, a path outside the prefix spends nothing and leaves no audit line.
    def test_limit_before_authentication_and_only_under_the_prefix(self):
        tokens = write_tokens(self.tmp, {"good-token": ("alice", [])})
        for in_memory in (False, True):
            with self.subTest(in_memory=in_memory):
                cwd = tempfile.mkdtemp(dir=self.tmp)
                server, c = self.start(["--rate-limit-rps", "1", "--rate-limit-burst", "1", "--audit",
                                        "--auth-token-store", tokens], in_memory=in_memory, cwd=cwd)
                for _ in range(3):
                    self.assertEqual(outcome(c, "/other.Service/Ping", "Bearer good-token")[0], 12)
                self.assertEqual(outcome(c, PREFIX + "Ping", "Bearer good-token")[0], 0)
                self.assertEqual(outcome(c, PREFIX + "Ping", "Bearer good-token")[0], 8)
                self.assertEqual(outcome(c, PREFIX + "Ping", "Bearer unknown-tok")[:2], (16, "invalid bearer token"))
                self.assertEqual(outcome(c, PREFIX + "Ping", "Bearer unknown-tok")[0], 8, "the unknown token spent")
                folder = os.path.join(server.data_dir or cwd, "audit")
                self.assertEqual([line["principal"] for line in audit_lines(folder)], ["alice"])


class AuditTest(Folder, unittest.TestCase):
    KEYS = ["ts_micros", "principal", "db", "rpc", "rid", "outcome", "duration_us"]

    def test_audit_files_for_both_engines(self):
        tokens = write_tokens(self.tmp, {"good-token": ("alice", [])})
        for in_memory in (False, True):
            with self.subTest(in_memory=in_memory):
                cwd = tempfile.mkdtemp(dir=self.tmp)
                server, c = self.start(["--audit", "--auth-token-store", tokens], in_memory=in_memory, cwd=cwd)
                folder = os.path.join(server.data_dir or cwd, "audit")
                self.assertEqual(server.wait_event("audit log enabled")["fields"]["dir"],
                                 folder if server.data_dir else "audit")
                before = len(audit_lines(folder)) if os.path.exists(folder) else 0  # the readiness probe's
                outcome(c, PREFIX + "Ping", "Bearer good-token")
                outcome(c, PREFIX + "NoSuchMethod", None)
                outcome(c, PREFIX + "Ping", "Bearer unknown")  # refused: no line
                names = os.listdir(folder)
                self.assertEqual(len(names), 1)
                self.assertRegex(names[0], r"^audit-\d{4}-\d\d-\d\d\.jsonl$")
                with open(os.path.join(folder, names[0])) as f:
                    raw = f.read().splitlines()
                self.assertEqual(len(raw), before + 2)
                for text in raw:
                    pairs = json.loads(text, object_pairs_hook=lambda p: p)
                    self.assertEqual([k for k, _ in pairs], self.KEYS)
                    self.assertNotIn(" ", text)
                last = [json.loads(text) for text in raw[-2:]]
                self.assertEqual([line["principal"] for line in last], ["alice", "anonymous"])
                self.assertGreater(last[1]["ts_micros"], 0)
                del last[1]["ts_micros"]
                self.assertEqual(last[1], {"principal": "anonymous", "db": "", "rpc": "", "rid": 0, "outcome": "ok",
                                           "duration_us": 0})

    # The audit log's folder is `audit` in the data folder: no database may take that name, with
    # the flag or without it (a later start may add it), and a database of that name that an
    # older server made still opens but is not dropped with the audit files it holds.
    def test_no_database_shares_the_audit_folder(self):
        reserved = (3, "codec: database name `audit` is reserved for the audit log's folder")
        shared = (3, "codec: database `audit` shares its folder with the audit log's files; move them out, "
                     "then drop it from a server started without --audit")
        for audit in (True, False):
            with self.subTest(audit=audit):
                server, c = self.start(["--audit"] if audit else [])
                folder = os.path.join(server.data_dir, "audit")
                self.assertEqual(code_of(lambda: c.call("CreateDatabase", pb.DatabaseName(name="audit"))), reserved)
                self.assertNotIn("audit", c.call("ListDatabases", pb.EmptyRequest()).names)
                self.assertEqual(code_of(lambda: c.call("DropDatabase", pb.DatabaseName(name="audit"))),
                                 (3, "codec: database `audit` not found"))
                before = len(audit_lines(folder))
                for _ in range(3):
                    c.call("Ping", PING)
                self.assertEqual(len(audit_lines(folder)), before + 3 if audit else 0)
                self.assertEqual(os.path.exists(folder), audit)
        # A data folder whose `audit` folder is a database, as an older server could leave it.
        data = temp_data_dir(self)
        with Server(data) as first, first.client() as first_client:
            first_client.call("CreateDatabase", pb.DatabaseName(name="legacy"))
            self.assertEqual(first.interrupt(), 0)
        os.rename(os.path.join(data, "legacy"), os.path.join(data, "audit"))
        server, c = self.start(["--audit"], data_dir=data)
        self.assertIn("audit", c.call("ListDatabases", pb.EmptyRequest()).names)
        self.assertEqual(code_of(lambda: c.call("DropDatabase", pb.DatabaseName(name="audit"))), shared)
        before = len(audit_lines(os.path.join(data, "audit")))
        c.call("Ping", PING)
        self.assertEqual(len(audit_lines(os.path.join(data, "audit"))), before + 1)
        server.kill()
        for name in os.listdir(os.path.join(data, "audit")):
            if name.startswith("audit-"):
                os.remove(os.path.join(data, "audit", name))
        server, c = self.start([], data_dir=data)
        self.assertEqual(code_of(lambda: c.call("DropDatabase", pb.DatabaseName(name="audit"))), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(data, "audit")))
        # A default database of that name is not made either; one that is there opens.
        status, _, err = run_command(["--data-dir", temp_data_dir(self), "--bind", "127.0.0.1:0",
                                      "--default-db", "audit"])
        self.assertEqual(status, 1)
        self.assertIn("reserved for the audit log", err)

    def test_without_the_flag_no_file_is_made(self):
        cwd = tempfile.mkdtemp(dir=self.tmp)
        _, c = self.start([], in_memory=True, cwd=cwd)
        outcome(c, PREFIX + "Ping", None)
        self.assertEqual(os.listdir(cwd), [])


class SecretsTest(Folder, unittest.TestCase):
    """With every layer on and the debug log, neither a known nor an unknown token appears in a
    scrape, a log line or an audit file, not even their first bytes."""

    def test_tokens_leave_no_trace(self):
        known, unknown = "known-secret-AAAA", "unknown-secret-BBBB"
        tokens = write_tokens(self.tmp, {known: ("alice", [])})
        metrics = "127.0.0.1:%d" % free_port()
        server, c = self.start(["--auth-token-store", tokens, "--audit", "--metrics-bind", metrics,
                                "--rate-limit-rps", "1", "--rate-limit-burst", "1"], env={"ORVANEL_LOG": "debug"})
        codes = [outcome(c, PREFIX + "Ping", "Bearer " + t)[0] for t in (known, known, unknown, unknown)]
        outcome(c, PREFIX + "Ping", "Basic " + unknown)
        self.assertEqual(codes, [0, 8, 16, 8])
        scrape = get(metrics, "/metrics")
        limited = [line for line in scrape.splitlines() if line.startswith("orvanel_grpc_rate_limited_total{")]
        labels = [re.search(r'principal="([^"]*)"', line).group(1) for line in limited]
        self.assertEqual(len(labels), 3, limited)  # start-up's "init" and one label per refused token
        for label in labels:
            self.assertRegex(label, r"^(init|[0-9a-f]{16})$")
        server.kill()
        log = "\n".join(server.lines)
        self.assertIn('"authorization":"Bearer <redacted>"', log)
        self.assertIn('"authorization":"Basic <redacted>"', log)
        audit = json.dumps(audit_lines(os.path.join(server.data_dir, "audit")))
        self.assertIn("alice", audit)
        for secret in (known, unknown):
            for text, where in ((scrape, "scrape"), (log, "log"), (server.stderr, "stderr"), (audit, "audit")):
                self.assertNotIn(secret[:12], text, where)


class StartupTest(Folder, unittest.TestCase):
    def test_start_up_events_in_order(self):
        tokens = write_tokens(self.tmp, {"t": ("alice", [])})
        policy = write_policy(self.tmp, [])
        for in_memory in (False, True):
            with self.subTest(in_memory=in_memory):
                server, _ = self.start(["--auth-token-store", tokens, "--policy", policy, "--audit",
                                        "--rate-limit-rps", "5", "--metrics-bind", "127.0.0.1:0",
                                        "--follower-reads"], in_memory=in_memory, cwd=self.tmp)
                events = [e for e in server.events() if e["target"] == "orvanel_server"]
                self.assertEqual([e["fields"]["message"] for e in events], [
                    "Tavix starting", "loading token store", "loading RBAC policy", "audit log enabled",
                    "metrics endpoint enabled", "follower reads enabled", "Tavix ready"])
                self.assertEqual(events[1]["fields"]["path"], tokens)
                self.assertEqual(events[2]["fields"]["path"], policy)
                self.assertEqual(events[4]["fields"]["addr"], "127.0.0.1:0")

    def test_start_up_failures_exit_1(self):
        bad_toml = os.path.join(self.tmp, "bad.toml")
        with open(bad_toml, "w") as f:
            f.write("[[token]\n")
        not_utf8 = os.path.join(self.tmp, "latin1.toml")
        with open(not_utf8, "wb") as f:
            f.write(b"# caf\xe9\n")
        with socket_in_use() as taken:
            cases = [
                # Each names the file or the address it failed on.
                (["--auth-token-store", bad_toml],
                 r'^Error: file %s: Io\(Custom \{ text: "tokens\.toml: .*" \}\)\n$' % re.escape(bad_toml), False),
                (["--policy", bad_toml],
                 r'^Error: file %s: Io\(Custom \{ text: "policy\.toml: .*" \}\)\n$' % re.escape(bad_toml), False),
                (["--auth-token-store", not_utf8],
                 r'^Error: file %s: Io\(Custom \{ text: "stream did not contain valid UTF-8" \}\)\n$'
                 % re.escape(not_utf8), False),
                (["--metrics-bind", taken],
                 r"^Error: metrics endpoint %s: Io\(Os \{ code: 98, .*\}\)\n$" % re.escape(taken), False),
            ]
            for args, error, ready in cases:
                for in_memory in (False, True):
                    with self.subTest(args=args, in_memory=in_memory):
                        data = os.path.join(tempfile.mkdtemp(dir=self.tmp), "data")
                        engine = [] if in_memory else ["--data-dir", data]
                        status, out, err = run_command(engine + ["--bind", "127.0.0.1:0"] + args)
                        self.assertEqual(status, 1)
                        self.assertRegex(err, error)
                        self.assertEqual("Tavix ready" in out, ready)
                        self.assertFalse(os.path.exists(data), "nothing may be made in the data folder")

    def test_metrics_on_the_grpc_address_fails_after_ready(self):
        address = "127.0.0.1:%d" % free_port()
        for in_memory in (False, True):
            with self.subTest(in_memory=in_memory):
                engine = [] if in_memory else ["--data-dir", temp_data_dir(self)]
                status, out, err = run_command(engine + ["--bind", address, "--metrics-bind", address])
                self.assertEqual(status, 1)
                self.assertTrue(err.startswith("Error: "), err)
                messages = [json.loads(line)["fields"]["message"] for line in out.splitlines()
                            if json.loads(line)["target"] == "orvanel_server"]
                self.assertEqual(messages[-2:], ["metrics endpoint enabled", "Tavix ready"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
