"""The Node @grpc/grpc-js client (the examples' pinned packages) against the real server: each
case of grpc_js_client.cjs must report ok, and the server serves on after them."""

import os
import subprocess
import unittest

from server_process import SharedServerCase, pb

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "grpc_js_client.cjs")
NODE = os.environ.get("ORVANEL_NODE")
NODE_PATH = os.environ.get("ORVANEL_GRPC_JS_NODE_PATH")
CASES = ("unary", "client_streaming", "server_streaming", "bidirectional", "messages_at_and_over_the_limit", "cancel",
         "deadline", "many_calls_on_one_connection")


@unittest.skipUnless(NODE and NODE_PATH, "node or the grpc-js packages are missing")
class GrpcJsClient(SharedServerCase):
    def test_every_kind_of_call(self):
        p = subprocess.run([NODE, CLIENT, self.server.address], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, NODE_PATH=NODE_PATH))
        results = {}  # case: "ok", or why it failed
        for line in p.stdout.splitlines():
            if line.startswith("ok "):
                results[line[3:]] = "ok"
            elif line.startswith("not ok "):
                case, why = line[7:].split(": ", 1)
                results[case] = why
        for case in CASES:
            with self.subTest(case=case):
                self.assertEqual(results.get(case), "ok", p.stdout + p.stderr)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.c.call("Ping", pb.PingRequest()).server_protocol_major, 1)


if __name__ == "__main__":
    unittest.main()
