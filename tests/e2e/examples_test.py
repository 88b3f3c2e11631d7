"""The examples in examples/ run as a user runs them, against the real server on each engine,
and say what the README says they show."""

import os
import re
import subprocess
import unittest

import grpc

from server_process import Client, SharedServerCase, pb

SOURCE = os.environ["ORVANEL_SOURCE_DIR"]
PYTHON_EXAMPLE = os.path.join(SOURCE, "examples", "python", "agent_memory.py")
FIRST_HOUR = os.path.join(SOURCE, "examples", "python", "first_hour.py")
ACCESS = os.path.join(SOURCE, "examples", "access")
NODE_EXAMPLE = os.path.join(SOURCE, "examples", "node", "client.js")
NODE = os.environ.get("ORVANEL_NODE")
NODE_PATH = os.environ.get("ORVANEL_GRPC_JS_NODE_PATH")
REFUSED_TOKEN = ('the server does not know this token (UNAUTHENTICATED "invalid bearer token"). '
                 "Started without --auth-token-store it knows none:")


def run(args, env=None, status=0):
    """Runs an example to its end; its output lines (with standard error's when it is to fail)."""
    p = subprocess.run(args, capture_output=True, text=True, timeout=60, env=dict(os.environ, **(env or {})))
    if p.returncode != status:
        raise AssertionError("%s ended with %d:\n%s%s" % (args[-2], p.returncode, p.stdout, p.stderr))
    return (p.stdout + (p.stderr if status else "")).splitlines()


def python_env():
    return {"PYTHONPATH": os.path.join(os.environ["ORVANEL_BUILD_DIR"], "python")}


class ExampleRuns:
    """Each engine answers the examples as the README says; `lines` are what differs."""

    lines = ()

    def python_example(self):
        return run(["/usr/bin/python3", PYTHON_EXAMPLE, self.server.address], env=python_env())

    def test_python_agent_memory(self):
        out = self.python_example()
        for line in ("find language=C: ['lexer.c', 'parser.c']",
                     "find language=C before the run: []",
                     "episodes listed: 2 second found by its hex id: True",
                     "chain from the second episode: [2, 1]",
                     "vector blobs created: 3") + tuple(self.lines):
            self.assertIn(line, out)
        # A second run on the same server finds only its own records.
        self.assertIn("find language=C: ['lexer.c', 'parser.c']", self.python_example())

    @unittest.skipUnless(NODE and NODE_PATH, "node or the grpc-js packages are missing")
    def test_node_client(self):
        out = run([NODE, NODE_EXAMPLE, self.server.address], env={"NODE_PATH": NODE_PATH})
        created = out[0].split()[1]
        self.assertEqual(out[1:3], ["looked up %s body hello from node visits 3" % created, "found " + created])
        self.assertEqual(out[3], "missing record: NOT_FOUND rid 999999999")


class FileEngineExamples(ExampleRuns, SharedServerCase):
    lines = ("note just before its tombstone: todo: split the lexer out | valid until the tombstone: True",
             "GetTimeline: UNIMPLEMENTED not implemented",
             "nearest to x: x 0.000, x+y 0.293, y 1.000 (distance)",
             "walk from ana: [('parser.c', 1), ('lexer.c', 2)]")

    def test_tombstoned_record_is_gone_at_the_end_of_time(self):
        gone = [line for line in self.python_example() if line.startswith("note at the end of time:")]
        self.assertEqual(len(gone), 1)
        self.assertRegex(gone[0], r"^note at the end of time: NOT_FOUND rid \d+$")


class MemoryEngineExamples(ExampleRuns, SharedServerCase):
    in_memory = True
    lines = ("TombstoneAt: UNIMPLEMENTED not implemented",
             "timeline of ana: 1 version(s), first valid_at True",
             "nearest to x: x 1.000, x+y 0.707, y 0.000 (similarity)",
             "walk from ana: []")


class FirstHour:
    """The README's first hour as written: the token file and policy of examples/access behind
    --require-auth, and first_hour.py's four facts with a token of that file."""

    server_args = ("--auth-token-store", os.path.join(ACCESS, "tokens.toml"),
                   "--policy", os.path.join(ACCESS, "policy.toml"), "--require-auth")
    bucket = None  # the bucket of the first node's id: the kind on the file engine, 0 in memory

    def first_hour(self, token, status=0):
        return run(["/usr/bin/python3", FIRST_HOUR, self.server.address, token], env=python_env(), status=status)

    def test_the_example_tokens_hash_as_the_readme_says(self):
        with open(os.path.join(ACCESS, "tokens.toml")) as f:
            hashes = re.findall(r'^hash = "([0-9a-f]{64})"$', f.read(), re.M)
        made = [subprocess.run(["sh", "-c", 'printf %s "$TOKEN" | b3sum --no-names'], env={"TOKEN": token},
                               capture_output=True, text=True, check=True).stdout.strip()
                for token in ("ana-example-token", "reader-example-token")]
        self.assertEqual(hashes, made)

    def test_the_four_facts_with_a_token_that_may_write(self):
        out = self.first_hour("ana-example-token")
        self.assertRegex(out[0], r"^created #%d:\d+ and #%d:\d+$" % (self.bucket, self.bucket))
        self.assertEqual(out[1:], ["as_of 0 (the end of time) sees today: True from tomorrow: True",
                                   "as_of now sees today: True from tomorrow: False"])

    def test_a_reader_a_stranger_and_no_token(self):
        self.assertIn('\tdetails = "principal \'reader\' lacks permission for this operation"',
                      self.first_hour("reader-example-token", status=1))
        self.assertIn(REFUSED_TOKEN, self.first_hour("not-a-token", status=1))
        with self.assertRaises(grpc.RpcError) as refused:
            self.c.call("CountRecords", pb.CountRecordsRequest(kind=1))
        self.assertEqual((refused.exception.code(), refused.exception.details()),
                         (grpc.StatusCode.UNAUTHENTICATED, "missing bearer token"))
        with Client(self.server.address, token="reader-example-token") as reader:
            reader.call("CountRecords", pb.CountRecordsRequest(kind=1))  # a reader reads


class FirstHourWithoutTokenFile(SharedServerCase):
    """first_hour.py against the first command of "The first hour" (no token file): it says how to
    start the server, not a traceback."""

    def test_the_example_says_which_command_to_start_the_server_with(self):
        out = run(["/usr/bin/python3", FIRST_HOUR, self.server.address, "ana-example-token"], env=python_env(),
                  status=1)
        with open(os.path.join(SOURCE, "README.md")) as f:
            start = re.search(r"^build/orvanel-server .*--require-auth \\\n.*--auth-token-store.*$", f.read(), re.M)
        self.assertEqual(out, [REFUSED_TOKEN,
                               "start it with the example token file and policy (from the checkout's folder):"]
                         + start.group(0).splitlines())


class FileEngineFirstHour(FirstHour, SharedServerCase):
    bucket = 1


class MemoryEngineFirstHour(FirstHour, SharedServerCase):
    in_memory = True
    bucket = 0


if __name__ == "__main__":
    unittest.main()
