"""The process as an operator meets it: command line, banner, log lines, start-up refusals
and failures, and their exit statuses."""

import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import unittest

from server_process import (OPEN, SERVER, TEST_SERVER, Client, Server, free_port, pb, process_env, run_command,
                            temp_data_dir)


@contextlib.contextmanager
def address_in_use(family=socket.AF_INET, host="127.0.0.1"):
    """An address that a listening socket holds: a server bound to it ends after "ready"."""
    with socket.socket(family) as held:
        held.bind((host, 0))
        held.listen()
        port = held.getsockname()[1]
        yield ("[%s]:%d" if family == socket.AF_INET6 else "%s:%d") % (host, port)


class CommandLineTest(unittest.TestCase):
    def test_bad_command_lines_exit_2_before_anything_runs(self):
        cases = [
            (["--bind", "localhost:50051"], "--bind"),
            (["--bind", "127.0.0.1"], "--bind"),
            (["--bind"], "--bind"),
            (["--metrics-bind", "host:9100"], "--metrics-bind"),
            (["--rate-limit-rps", "4294967296"], "--rate-limit-rps"),
            (["--rate-limit-rps", "-1"], "--rate-limit-rps"),
            (["--rate-limit-burst", "x"], "--rate-limit-burst"),
            (["--vector-dims", "65536"], "--vector-dims"),
            (["--wal-segment-bytes", "18446744073709551616"], "--wal-segment-bytes"),
            (["--data-dir", ""], "--data-dir"),
            (["--policy", ""], "--policy"),
            (["--audit", "--audit"], "--audit"),
            (["--audit=yes"], "--audit"),
            (["--no-such-option"], "--no-such-option"),
            (["positional"], "positional"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                status, out, err = run_command(args, env={"TAVIX_NO_BANNER": "0"})
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertIn(named, err)
                self.assertIn("--help", err)
                self.assertNotIn("Logs follow on stdout", err)

    def test_help_and_version_exit_0(self):
        for flag in ("--help", "-h"):
            status, out, err = run_command([flag])
            self.assertEqual((status, err), (0, ""))
            self.assertIn("Orvanel gRPC server", out)
            self.assertIn("Usage: orvanel-server [OPTIONS]", out)
            for option in ("--bind <BIND>", "--data-dir <DATA_DIR>", "--vector-dims <VECTOR_DIMS>",
                           "--follower-reads", "[default: 0.0.0.0:50051]"):
                self.assertIn(option, out)
        for flag in ("--version", "-V"):
            self.assertEqual(run_command([flag]), (0, "orvanel-server 0.1.0\n", ""))
        # The test server's help is the stock one followed by what it attaches and its own switches.
        status, out, err = run_command(["--help"], binary=TEST_SERVER)
        self.assertEqual((status, err), (0, ""))
        stock = run_command(["--help"])[1].replace("orvanel-server [OPTIONS]", "orvanel-test-server [OPTIONS]")
        self.assertTrue(out.startswith(stock), out)
        for text in ("every optional component attached: a lease manager", "--fence-term <N>",
                     "--open-conflicts <FILE>"):
            self.assertIn(text, out[len(stock):])

    def test_without_data_dir_the_in_memory_engine_serves(self):
        with address_in_use() as bind:
            status, out, err = run_command(["--bind", bind], env={"TAVIX_NO_BANNER": "01"})
        self.assertEqual(status, 1)  # after "ready", at the bind
        self.assertIn("Logs follow on stdout (JSON).", err)  # only exactly "1" hides the banner
        self.assertIn("mock (in-memory)", err)
        events = [json.loads(line) for line in out.splitlines() if json.loads(line)["target"] == "orvanel_server"]
        self.assertEqual([e["fields"]["message"] for e in events], ["Tavix starting", "Tavix ready"])
        self.assertEqual(events[0]["fields"]["engine"], "mock")

    def test_ctrl_c_ends_the_in_memory_server_by_the_signals_default(self):
        with Server(None) as server, server.client() as c:
            self.assertEqual(c.call("GetServerInfo", pb.EmptyRequest()).engine, "mock")
            self.assertEqual(server.interrupt(), -signal.SIGINT)
            messages = [e["fields"]["message"] for e in server.events_to_end()]
        self.assertNotIn("graceful shutdown: index manifests + WAL committed", messages)

    def test_log_lines_and_filter(self):
        with address_in_use(socket.AF_INET6, "::1") as bind:
            status, out, err = run_command(["--bind", bind, "--follower-reads"], env={"NO_COLOR": "1"})
        self.assertEqual(status, 1)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("Logs follow", err)
        events = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(list(events[0]), ["timestamp", "level", "fields", "target"])
        self.assertRegex(events[0]["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        self.assertEqual(events[0]["level"], "INFO")
        self.assertEqual(events[0]["target"], "orvanel_server")
        self.assertEqual(events[0]["fields"], {"message": "Tavix starting", "version": "0.1.0", "git_sha": "unknown",
                                               "bind": bind, "engine": "mock", "require_auth": False})
        self.assertEqual(events[1]["fields"], {"message": "follower reads enabled"})
        for value, shown in (("orvanel_server=warn", False), ("not a filter ===", True), ("debug", True)):
            with self.subTest(filter=value), address_in_use() as bind:
                _, out, _ = run_command(["--bind", bind], env={"ORVANEL_LOG": value})
                self.assertEqual("Tavix starting" in out, shown)

    def test_engine_log_lines_name_their_database_and_warn_once(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            c.call("CreateDatabase", pb.DatabaseName(name="second"))
            c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1, invalid_at=2**63 - 1),
                                                    properties=[pb.Property(key="k", value=pb.PropertyValue(int_value=1))]))
            self.assertEqual(server.interrupt(), 0)
        wal = os.path.join(data, "default", "wal")
        with open(os.path.join(wal, max(f for f in os.listdir(wal) if f.endswith(".wal"))), "ab") as segment:
            segment.write(b"\x01" * 100)  # a torn record after the last one
        with Server(data, env={"ORVANEL_HNSW_CODEC": "bogus"}) as server:
            server.wait_event("Tavix ready")
            events = server.events()

            def fields(message):
                return [e["fields"] for e in events if e["fields"]["message"] == message]

            # Once per opened database, although the background jobs read their settings too.
            self.assertEqual(fields("unknown ORVANEL_HNSW_CODEC value; falling back to int8"), [{
                "message": "unknown ORVANEL_HNSW_CODEC value; falling back to int8", "value": "bogus"}] * 2)
            self.assertEqual([f["db"] for f in fields("wal: cut damaged segment tail")], ["default"])
            self.assertEqual(sorted(f["db"] for f in fields("property index snapshot recovered; replaying log tail")),
                             ["default", "second"])
            self.assertEqual(server.interrupt(), 0)

    def test_the_server_outlives_the_reader_of_its_log(self):
        # `orvanel-server | reader`, and the reader ends once the server is ready: the lines
        # written after that (the new database's open logs one before its reply, the stop
        # another) are dropped and counted, and the server serves on.
        address = "127.0.0.1:%d" % free_port()
        read_end, write_end = os.pipe()
        proc = subprocess.Popen([SERVER, "--data-dir", temp_data_dir(self), "--bind", address], stdout=write_end,
                                stderr=subprocess.PIPE, text=True, env=process_env({"ORVANEL_LOG": "debug"}))
        os.close(write_end)
        try:
            with os.fdopen(read_end) as log:
                for line in log:
                    if json.loads(line)["fields"]["message"] == "Tavix ready":
                        break
                else:
                    self.fail("the server ended before it was ready")
            with Client(address, timeout=15) as c:
                c.wait_ready(timeout=15)
                c.call("CreateDatabase", pb.DatabaseName(name="second"))
                for i in range(10):
                    rid = c.call("CreateRecord", pb.CreateRequest(
                        header=pb.RecordHeaderMsg(kind=1, valid_at=i, invalid_at=OPEN), body=b"b%d" % i)).rid
                    self.assertEqual(c.call("LookupByRid", pb.RidRequest(rid=rid)).body, b"b%d" % i)
            self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
            self.assertEqual(proc.returncode, 0, err)
            dropped = re.search(r"^log: (\d+) lines could not be written to standard output and were dropped$", err,
                                re.MULTILINE)
            self.assertIsNotNone(dropped, err)
            self.assertGreaterEqual(int(dropped.group(1)), 2)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=10)

    def test_an_address_in_use_fails_after_ready(self):
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0))
            held.listen()
            port = held.getsockname()[1]
            with Server(temp_data_dir(self), port=port) as server:
                server.wait_event("Tavix ready")
                self.assertEqual(server.proc.wait(timeout=30), 1)
                server.proc.stderr.close()
        # The one line on standard error is the error itself, naming the address and the cause.
        self.assertRegex(server.stderr, r"^Error: Io\(.*127\.0\.0\.1:%d.*Address already in use.*\)\n$" % port)

    def test_ctrl_c_as_soon_as_ready_is_graceful(self):
        # Ctrl-C is watched from before the databases open: no window after "ready" kills.
        with Server(temp_data_dir(self)) as server:
            server.wait_event("Tavix ready")
            self.assertEqual(server.interrupt(), 0)
            messages = [e["fields"]["message"] for e in server.events_to_end()]
        self.assertEqual(messages[-1], "graceful shutdown: index manifests + WAL committed")

    def test_default_database_from_the_environment(self):
        with Server(temp_data_dir(self), env={"ORVANEL_DEFAULT_DB": "  side \t"}) as server, server.client() as c:
            self.assertIn("side", c.call("ListDatabases", pb.EmptyRequest()).names)
            self.assertEqual(server.interrupt(), 0)


if __name__ == "__main__":
    assert os.path.exists(SERVER), SERVER
    unittest.main(verbosity=2)
