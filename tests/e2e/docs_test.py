"""The commands and figures of README.md and docs/OPERATIONS.md that a user runs as written:
the backup and its restore, stopping a server started in the background by a script, the
liveness check under --require-auth, and what the sign-only vector codec scores."""

import contextlib
import math
import os
import re
import signal
import struct
import subprocess
import tempfile
import unittest

import grpc

from server_process import OPEN, SERVER, Client, Server, code_of, free_port, pb, process_env

SOURCE = os.environ["ORVANEL_SOURCE_DIR"]


def command(doc, word):
    """The one fenced code block of `doc` (a path under the checkout) that holds `word`."""
    with open(os.path.join(SOURCE, doc)) as f:
        found = [b for b in re.findall(r"^```\n(.*?)^```$", f.read(), re.M | re.S) if word in b]
    assert len(found) == 1, "%s: %d code blocks hold %r" % (doc, len(found), word)
    return found[0].strip()


def shell(text, cwd):
    p = subprocess.run(["sh", "-c", text], cwd=cwd, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, "%r ended with %d: %s" % (text, p.returncode, p.stderr)
    return p.stdout


def node(c, name):
    return c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1, invalid_at=OPEN),
                                                    body=name.encode())).rid


def found(c, rid):
    return code_of(lambda: c.call("LookupByRid", pb.RidRequest(rid=rid)))[0] == 0


class BackupAndRestore(unittest.TestCase):
    def test_the_commands_run_as_written_from_the_folder_that_holds_data(self):
        backup, restore = command("README.md", "cp -a ./data"), command("README.md", "data-replaced")
        with tempfile.TemporaryDirectory(prefix="orvanel-e2e-") as folder:
            data = os.path.join(folder, "data")
            with Server(data) as server, server.client() as c:
                kept = node(c, "before the backup")
                self.assertEqual(server.interrupt(sig=signal.SIGTERM), 0)
            shell(backup, folder)  # into a `backups` folder that does not exist yet
            with Server(data) as server, server.client() as c:
                lost = node(c, "after the backup")
                self.assertEqual(server.interrupt(sig=signal.SIGTERM), 0)
            shell(restore, folder)
            with Server(data) as server, server.client() as c:
                self.assertEqual((found(c, kept), found(c, lost)), (True, False))
            replaced = [name for name in os.listdir(folder) if name.startswith("data-replaced-")]
            self.assertEqual(len(replaced), 1, "the replaced folder is kept")


def signal_mask(pid, field):
    """The signals of /proc/<pid>/status `field` (SigIgn, SigCgt)."""
    with open("/proc/%d/status" % pid) as status:
        mask = int(next(line for line in status if line.startswith(field + ":")).split()[1], 16)
    return {s for s in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM) if mask & (1 << (s - 1))}


class StartedInTheBackground(unittest.TestCase):
    # (engine, with a data folder, signals left ignored, status once SIGTERM stopped it: killed by
    # it in memory, the graceful stop on the file engine)
    ROWS = (("in memory", False, {signal.SIGINT, signal.SIGQUIT}, 128 + signal.SIGTERM),
            ("file engine", True, {signal.SIGQUIT}, 0))

    def test_it_ignores_what_the_shell_ignored_and_stops_on_sigterm(self):
        for engine, on_disk, ignored, status in self.ROWS:
            with self.subTest(engine), tempfile.TemporaryDirectory(prefix="orvanel-e2e-") as folder:
                address = "127.0.0.1:%d" % free_port()
                args = ["--bind", address] + (["--data-dir", os.path.join(folder, "data")] if on_disk else [])
                script = '"$@" >/dev/null 2>&1 & echo $!; wait $!; echo "status $?"'
                sh = subprocess.Popen(["sh", "-c", script, "sh", SERVER] + args, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True, env=process_env(None))
                pid = int(sh.stdout.readline())
                try:
                    with Client(address) as c:
                        c.wait_ready(timeout=60)
                        self.assertEqual(signal_mask(pid, "SigIgn"), ignored)
                        # The file engine's graceful stop catches SIGINT and SIGTERM.
                        caught = {signal.SIGINT, signal.SIGTERM} if on_disk else set()
                        self.assertEqual(signal_mask(pid, "SigCgt"), caught)
                        for sig in ignored:
                            os.kill(pid, sig)  # dropped as it is sent
                        c.call("Ping", pb.PingRequest())
                    os.kill(pid, signal.SIGTERM)
                    self.assertEqual(sh.stdout.readline().strip(), "status %d" % status)
                finally:
                    if sh.poll() is None:
                        with contextlib.suppress(ProcessLookupError):  # gone, and its shell ending
                            os.kill(pid, signal.SIGKILL)
                    sh.wait(timeout=30)
                    sh.stdout.close()


class LivenessUnderRequireAuth(unittest.TestCase):
    def test_healthz_answers_where_a_ping_without_token_is_refused(self):
        port = free_port()
        with Server(None, ["--require-auth", "--metrics-bind", "127.0.0.1:%d" % port]) as server, \
                server.client() as c:
            with self.assertRaises(grpc.RpcError) as refused:
                c.call("Ping", pb.PingRequest())
            self.assertEqual((refused.exception.code(), refused.exception.details()),
                             (grpc.StatusCode.UNAUTHENTICATED, "missing bearer token"))
            check = command("docs/OPERATIONS.md", "/healthz").replace("9100", str(port))
            self.assertEqual(shell(check, SOURCE), "ok")


class SignOnlyScores(unittest.TestCase):
    def test_one_non_zero_value_scores_as_an_orthogonal_vector(self):
        with tempfile.TemporaryDirectory(prefix="orvanel-e2e-") as folder:
            with Server(os.path.join(folder, "data"), env={"ORVANEL_HNSW_CODEC": "rabitq"}) as server, \
                    server.client() as c:
                x, y = [1.0] + [0.0] * 63, [0.0, 1.0] + [0.0] * 62
                made = c.call("BulkCreateVectorBlobs", [
                    pb.VectorBlobCreateRequest(header=pb.RecordHeaderMsg(kind=5, valid_at=1, invalid_at=OPEN),
                                               vector_le_f32=struct.pack("<64f", *v)) for v in (x, y)])
                self.assertEqual(len(made.rids), 2)
                hits = c.call("AnnSearch", pb.AnnRequest(query=x, k=2)).hits
                self.assertEqual(len(hits), 2)
                for hit in hits:
                    self.assertAlmostEqual(hit.score, 1 - 1 / math.sqrt(64), places=5)


if __name__ == "__main__":
    unittest.main()
