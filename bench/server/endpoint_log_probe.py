"""What the endpoint log (indexes/edge_endpoints.log) costs and keeps, end to end, against the
server under test (ORVANEL_SERVER) and a baseline build (ORVANEL_SERVER_BASE) in the same run:

  kills [rounds]        writers over ids that name several nodes, stopped in turn with SIGKILL
                        and SIGTERM while their calls are in flight; each restart checks every
                        acknowledged edge between live nodes where the running server placed it
                        (a call in flight at the stop is adopted when the server shows it landed)
                        and each live node's one-hop walk against the model. Prints edges moved
                        and walk answers that differ.
  churn [cycles]        create a node with a contested id, an edge through it, delete both;
                        prints the endpoint log's bytes after the cycles.
  waiting [edges]       that many edges waiting for a node that never comes, then deleted;
                        prints resident memory before and after the deletes.

    ORVANEL_SOURCE_DIR=<tree> ORVANEL_BUILD_DIR=<build> ORVANEL_SERVER=... ORVANEL_SERVER_BASE=... \\
        /usr/bin/python3 endpoint_log_probe.py kills 8
"""

import glob
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from id_writers import EDGE, NODE, edge_body, header, kill_rounds, prop  # noqa: E402
from server_process import Server, pb, resident_kib  # noqa: E402

def kills(binary, rounds):
    walks = {}
    with tempfile.TemporaryDirectory() as data:
        moved, checked, _, _ = kill_rounds(data, rounds, stops=("kill", "term"), walks=walks, binary=binary)
    return "%d of %d acknowledged edges moved, %d of %d walk answers differ, over %d stops" % (
        moved, checked, walks.get("differing", 0), walks.get("checked", 0), rounds - 1)


def churn(binary, cycles):
    with tempfile.TemporaryDirectory() as data:
        server = Server(data, binary=binary)
        try:
            c = server.client()
            node = lambda: c.call("CreateRecord", pb.CreateRequest(header=header(NODE), properties=[prop("id", "x")])).rid
            c.call("CreateRecord", pb.CreateRequest(header=header(NODE), properties=[prop("id", "y")]))
            node()
            node()
            before = sum(os.path.getsize(p) for p in glob.glob(os.path.join(data, "**", "edge_endpoints.log"),
                                                             recursive=True))
            for _ in range(cycles):
                n = node()
                e = c.call("CreateRecord", pb.CreateRequest(header=header(EDGE), body=edge_body("t", "y", "x"))).rid
                c.call("DeleteRecord", pb.DeleteRequest(rid=e))
                c.call("DeleteRecord", pb.DeleteRequest(rid=n))
            after = sum(os.path.getsize(p) for p in glob.glob(os.path.join(data, "**", "edge_endpoints.log"),
                                                            recursive=True))
        finally:
            server.close()
    return "endpoint log %d bytes before, %d after %d cycles" % (before, after, cycles)


def waiting(binary, edges):
    with tempfile.TemporaryDirectory() as data:
        server = Server(data, binary=binary)
        try:
            c = server.client()
            for start in range(0, edges, 1000):
                batch = [pb.CreateRequest(header=header(EDGE), body=edge_body("w", "a-%08d" % i, "b-%08d" % i))
                         for i in range(start, min(edges, start + 1000))]
                c.call("BulkInsert", batch)
            time.sleep(1)
            before = resident_kib(server.proc.pid)
            c.call("TruncateKind", pb.TruncateKindRequest(kind=EDGE), timeout=600)
            time.sleep(1)
            after = resident_kib(server.proc.pid)
        finally:
            server.close()
    return "resident %.0f MiB with %d waiting edges, %.0f MiB after deleting them" % (before / 1024, edges,
                                                                                   after / 1024)


def main():
    mode = sys.argv[1]
    n = int(sys.argv[2]) if len(sys.argv) > 2 else {"kills": 9, "churn": 20000, "waiting": 200000}[mode]
    run = {"kills": kills, "churn": churn, "waiting": waiting}[mode]
    for name, binary in (("base", os.environ["ORVANEL_SERVER_BASE"]), ("ours", os.environ["ORVANEL_SERVER"])):
        print("%s: %s" % (name, run(binary, n)), flush=True)


if __name__ == "__main__":
    main()
