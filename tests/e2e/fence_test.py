"""The leader-term fence, the fencing-token check and the split-brain audit end to end: the
stock server attaches none of them, the test server attaches them all."""

import json
import os
import subprocess
import unittest

from server_process import (OPEN, TEST_SERVER, Server, SharedServerCase, code_of, free_port, get, pb, samples,
                            temp_data_dir, value, wait_for)

NO_TERM = (9, "orvanel.fence_rejection.no_term: no caller-term observed")
TERM = "x-orvanel-leader-term"


def create(c, rid=0, token=0, metadata=()):
    header = pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN, rid=rid)
    return code_of(lambda: c.call("CreateRecord", pb.CreateRequest(header=header, fencing_token=token),
                                  metadata=metadata))


class StockServerTest(unittest.TestCase):
    def test_every_term_and_token_passes(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            self.assertEqual(create(c), (0, ""))
            self.assertEqual(create(c, rid=5, token=3, metadata=[(TERM, "junk")]), (0, ""))
            self.assertEqual(code_of(lambda: c.call("CreateDatabase", pb.DatabaseName(name="x"))), (0, ""))


class TermFenceTest(SharedServerCase):
    binary = TEST_SERVER
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--fence-term", "7", "--metrics-bind", metrics]

    def test_caller_terms(self):
        stale6 = (9, "orvanel.fence_rejection.term_stale: caller_term=6, current_term=7")
        cases = [
            ([], NO_TERM),
            ([(TERM, "")], NO_TERM),
            ([(TERM, "0")], NO_TERM),
            ([(TERM, "-7")], NO_TERM),
            ([(TERM, " 7")], NO_TERM),
            ([(TERM, "0x7")], NO_TERM),
            ([(TERM, "18446744073709551616")], NO_TERM),
            ([(TERM, "6")], stale6),
            ([(TERM, "5"), (TERM, "9")], (9, "orvanel.fence_rejection.term_stale: caller_term=5, current_term=7")),
            ([(TERM, "7")], (0, "")),
            ([(TERM, "+7")], (0, "")),
            ([(TERM, "0007")], (0, "")),
            ([(TERM, "9")], (0, "")),
        ]
        for metadata, expected in cases:
            with self.subTest(metadata=metadata):
                self.assertEqual(create(self.c, metadata=metadata), expected)

    def test_gated_and_ungated_calls(self):
        self.assertEqual(code_of(lambda: self.c.call("CreateDatabase", pb.DatabaseName(name="y"))), NO_TERM)
        self.assertEqual(code_of(lambda: self.c.call("BeginTransaction", pb.EmptyRequest())), NO_TERM)
        # Reads and rollback are not gated.
        self.assertEqual(code_of(lambda: self.c.call("CountRecords", pb.CountRecordsRequest(kind=1))), (0, ""))
        self.assertEqual(code_of(lambda: self.c.call("RollbackTransaction", pb.TxHandle())), (0, ""))

    def test_fencing_token_needs_a_lease(self):
        term = [(TERM, "7")]
        self.assertEqual(create(self.c, rid=42, token=3, metadata=term),
                         (9, "no active lease on rid 42 but caller presented fencing token 3"))
        self.assertEqual(create(self.c, rid=42, token=0, metadata=term), (0, ""))

    def test_refusals_are_counted(self):
        def scrape():
            text = get(self.metrics, "/metrics")
            lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
            return samples(text)

        fence = "vestrion_raft_fence_rejections_total"
        fencing = "orvanel_lease_fencing_rejected_total"
        requests = "vestrion_grpc_requests_total"
        before = scrape()
        self.assertEqual(create(self.c), NO_TERM)
        self.assertEqual(create(self.c, metadata=[(TERM, "6")])[0], 9)
        self.assertEqual(code_of(lambda: self.c.call("DropDatabase", pb.DatabaseName(name="x"))), NO_TERM)
        self.assertEqual(create(self.c, rid=42, token=3, metadata=[(TERM, "7")])[0], 9)
        after = scrape()
        moved = {
            (fence, "CreateRecord", "no_term"): 1,
            (fence, "CreateRecord", "term_stale"): 1,
            (fence, "DropDatabase", "no_term"): 1,
        }
        for (name, rpc, reason), by in moved.items():
            self.assertEqual(value(after, name, rpc=rpc, reason=reason) - value(before, name, rpc=rpc, reason=reason),
                             by, (rpc, reason))
        self.assertEqual(value(after, fencing, path="create_record") - value(before, fencing, path="create_record"), 1)
        # Refused writes are not counted as requests.
        self.assertEqual(value(after, requests, rpc="CreateRecord"), value(before, requests, rpc="CreateRecord"))


class TermFenceInMemoryTest(TermFenceTest):
    in_memory = True
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--fence-term", "7", "--metrics-bind", metrics]


def write_claims(path, claims):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump([dict(zip(("node_id", "term", "leader_id", "standing"), c)) for c in claims], f)
    os.replace(tmp, path)


class SplitBrainTest(unittest.TestCase):
    SPLIT = [(1, 5, 1, 10), (2, 5, 2, 12)]  # node 1 stands lower

    def start(self, node_id, claims):
        data_dir = temp_data_dir(self)
        path = os.path.join(os.path.dirname(data_dir), "claims.json")
        write_claims(path, claims)
        server = Server(data_dir, ["--fence-node-id", str(node_id), "--leader-claims", path,
                                   "--split-brain-audit-period-ms", "20"], binary=TEST_SERVER)
        self.addCleanup(server.close)
        return server, path

    def test_losing_node_is_suspended(self):
        server, _ = self.start(1, self.SPLIT)
        c = server.client()
        self.addCleanup(c.close)
        event = server.wait_event("split brain detected")
        self.assertEqual(event["level"], "WARN")
        self.assertEqual(event["target"], "orvanel_raft::fencing")
        self.assertEqual(event["fields"]["term"], 5)
        self.assertEqual(event["fields"]["leaders"], "[1, 2]")
        suspended = (9, "orvanel.fence_rejection.suspended: local node_id=1 term=0 suspended by split-brain audit")
        wait_for(lambda: create(c, metadata=[(TERM, "100")]) == suspended, "writes refused as suspended")
        self.assertEqual(code_of(lambda: c.call("CountRecords", pb.CountRecordsRequest(kind=1))), (0, ""))
        self.assertEqual(code_of(lambda: c.call("RollbackTransaction", pb.TxHandle())), (0, ""))

    def test_winning_node_keeps_writing_and_claims_are_reread(self):
        server, path = self.start(2, [])
        c = server.client()
        self.addCleanup(c.close)
        write_claims(path, self.SPLIT)
        wait_for(lambda: len([e for e in server.events() if e["fields"]["message"] == "split brain detected"]) >= 2,
                 "a split logged in two cycles")
        self.assertEqual(create(c), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
