"""The examples in examples/ run as a user runs them, against the real server on each engine,
and say what the README says they show."""

import os
import subprocess
import unittest

from server_process import SharedServerCase

SOURCE = os.environ["ORVANEL_SOURCE_DIR"]
PYTHON_EXAMPLE = os.path.join(SOURCE, "examples", "python", "agent_memory.py")
NODE_EXAMPLE = os.path.join(SOURCE, "examples", "node", "client.js")
NODE = os.environ.get("ORVANEL_NODE")
NODE_PATH = os.environ.get("ORVANEL_GRPC_JS_NODE_PATH")


def run(args, env=None):
    """Runs an example to its end; its output lines."""
    p = subprocess.run(args, capture_output=True, text=True, timeout=60, env=dict(os.environ, **(env or {})))
    if p.returncode != 0:
        raise AssertionError("%s ended with %d:\n%s%s" % (args[-2], p.returncode, p.stdout, p.stderr))
    return p.stdout.splitlines()


class ExampleRuns:
    """Each engine answers the examples as the README says; `lines` are what differs."""

    lines = ()

    def python_example(self):
        return run(["/usr/bin/python3", PYTHON_EXAMPLE, self.server.address],
                   env={"PYTHONPATH": os.path.join(os.environ["ORVANEL_BUILD_DIR"], "python")})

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


if __name__ == "__main__":
    unittest.main()
