"""Exec to the first answered Ping after SIGKILL and after a clean stop, for the server under
test (ORVANEL_SERVER) and a baseline build (ORVANEL_SERVER_BASE) over copies of one data folder,
with resident memory once ready (the clean stop comes once the unclean start's background repair
is done, so that the clean start loads every index):

  plain [records]   records with no ids and no edges, then a tail of 100 more before the kill
  graph [nodes]     nodes with JSON ids (in transactions) and two JSON edges per node (BulkInsert),
                    then the same tail
  loaded [records] [rounds]
                    records with no ids and no edges loaded by BulkInsert into a new folder by each
                    server in turn (the load's records/s), SIGKILL right after the last
                    acknowledgement, then the two starts; base and this alternate, `rounds` times

    ORVANEL_SOURCE_DIR=<tree> ORVANEL_BUILD_DIR=<build> ORVANEL_SERVER=... ORVANEL_SERVER_BASE=... \\
        /usr/bin/python3 unclean_start_probe.py plain 1000000
"""

import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from id_writers import EDGE, NODE, edge_body, header, prop  # noqa: E402
from server_process import Server, pb, resident_kib  # noqa: E402

BATCH = 1000
TAIL = 100


def plain_batch(start, n):
    return [pb.CreateRequest(header=header(NODE)) for _ in range(start, start + n)]


def load_graph_nodes(c, nodes):
    """The nodes with their ids: BulkInsert keeps no properties, so each batch is a transaction
    of CreateRecord calls, written as one commit."""
    for start in range(0, nodes, BATCH):
        tx = c.call("BeginTransaction", pb.EmptyRequest()).rid
        for i in range(start, min(nodes, start + BATCH)):
            c.call("CreateRecord", pb.CreateRequest(header=header(NODE), properties=[prop("id", "n-%d" % i)]))
        c.call("CommitTransaction", pb.TxHandle(tx_id=tx), timeout=120)


def graph_batches(nodes):
    for start in range(0, nodes, BATCH // 2):
        batch = []
        for i in range(start, min(nodes, start + BATCH // 2)):
            for d in (1, 2):
                batch.append(pb.CreateRequest(header=header(EDGE),
                                              body=edge_body("e", "n-%d" % i, "n-%d" % ((i + d) % nodes))))
        yield batch


def timed_start(binary, data):
    t0 = time.monotonic()
    server = Server(data, binary=binary)
    c = server.client()
    took = time.monotonic() - t0
    time.sleep(0.5)
    return server, c, took, resident_kib(server.proc.pid) / 1024


def settle(server):
    """Waits for the background repair that an unclean start may leave: a clean stop in its middle
    keeps that index's manifest back, and the clean start measured next would repair it again
    instead of loading it."""
    if any(e["fields"]["message"].startswith("deferred structural index repair started") for e in server.events()):
        server.wait_event("deferred structural index repair completed", timeout=600)


def run(binary, seed):
    with tempfile.TemporaryDirectory() as data:
        shutil.rmtree(data)
        shutil.copytree(seed, data)
        server = Server(data, binary=binary)
        c = server.client()
        for i in range(TAIL):
            c.call("CreateRecord", pb.CreateRequest(header=header(NODE), properties=[prop("id", "tail-%d" % i)]))
        return kill_and_start(server, binary, data)


def kill_and_start(server, binary, data):
    """SIGKILL, the start after it, a clean stop once settled, and the start after that."""
    server.kill()
    server.close()
    server, c, killed, killed_mib = timed_start(binary, data)
    replayed = tail_bytes(server)
    settle(server)
    server.interrupt(timeout=300, sig=signal.SIGTERM)
    server.close()
    server, c, clean, clean_mib = timed_start(binary, data)
    server.interrupt(timeout=300, sig=signal.SIGTERM)
    server.close()
    return ("after SIGKILL %.2f s (%.0f MiB, record tail %s bytes), after a clean stop %.2f s (%.0f MiB), "
            "ratio %.1fx" % (killed, killed_mib, "all" if replayed is None else replayed, clean, clean_mib,
                             killed / clean))


def tail_bytes(server):
    """The WAL bytes the record store replayed at this start (0 when it replayed none, None for a
    full replay)."""
    for e in server.events():
        f = e["fields"]
        if f["message"] == "record-index snapshot recovered; replaying WAL tail":
            return f["tail_bytes"]
        if f["message"].endswith("replaying full WAL"):
            return None
    return 0


def loaded(binary, n):
    with tempfile.TemporaryDirectory() as data:
        server = Server(data, binary=binary)
        c = server.client()
        t0 = time.monotonic()
        for start in range(0, n, BATCH):
            c.call("BulkInsert", plain_batch(start, min(BATCH, n - start)), timeout=120)
        rate = n / (time.monotonic() - t0)
        return "load %.0f records/s; %s" % (rate, kill_and_start(server, binary, data))


def main():
    mode = sys.argv[1]
    if mode == "loaded":
        n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
        rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
        for _ in range(rounds):
            for name, binary in (("base", os.environ["ORVANEL_SERVER_BASE"]), ("this", os.environ["ORVANEL_SERVER"])):
                print("%s loaded %d: %s" % (name, n, loaded(binary, n)), flush=True)
        return
    n = int(sys.argv[2]) if len(sys.argv) > 2 else {"plain": 1000000, "graph": 200000}[mode]
    batches = (plain_batch(s, min(BATCH, n - s)) for s in range(0, n, BATCH)) if mode == "plain" else graph_batches(n)
    with tempfile.TemporaryDirectory() as seed:
        server = Server(seed, binary=os.environ["ORVANEL_SERVER"])
        c = server.client()
        if mode == "graph":
            load_graph_nodes(c, n)
        for batch in batches:
            c.call("BulkInsert", batch, timeout=120)
        server.interrupt(timeout=300, sig=signal.SIGTERM)
        server.close()
        for name, binary in (("base", os.environ["ORVANEL_SERVER_BASE"]), ("this", os.environ["ORVANEL_SERVER"])):
            print("%s %s %d: %s" % (name, mode, n, run(binary, seed)), flush=True)


if __name__ == "__main__":
    main()
