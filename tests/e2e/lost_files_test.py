"""Each durable file of the indexes (docs/FORMATS.md, "The durable files") lost, deleted or cut
to nothing, after a graceful and after an unclean stop: the start pays what the table says (a
rebuild, a refill from the records) and never answers short or stale. One fixture store: 1,500
Nodes written in one transaction, JSON edges between them, vector blobs, an index maintenance
tick that moves the manifests on, then more of each; every row starts over a copy of it with one
file gone and checks the finds, a walk, each blob's nearest hit and the counts against what was
acknowledged, once served and again after a graceful restart. The property files are lost after
a kill on a store the open leaves to the background repair as well, checked once it has run."""

import itertools
import os
import random
import shutil
import signal
import struct
import sys
import time
import unittest

from server_process import OPEN, DataDir, Server, pb, ready_and_settled, wait_for

NODE, EDGE, BLOB = 1, 2, 5
DIMS = 64
MAINTENANCE = {"ORVANEL_INDEX_MAINTENANCE_SECS": "1"}
DEBUG = {"ORVANEL_LOG": "debug"}  # ready_and_settled sees the deferred vector refill start
# A store the open does not rebuild: the property index's rebuild is left to the background repair.
LARGE_STORE = {"ORVANEL_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN": "0"}

# (name, folder of the database, file name or prefix of a bucket file)
FILES = [
    ("property log", "paged-records", "data.9101."),
    ("node-id log", "paged-records", "data.9002."),
    ("edge log", "paged-records", "data.9201."),
    ("vector node log", "paged-records", "data.9001."),
    ("endpoint log", "indexes", "edge_endpoints.log"),
    ("counters", "indexes", "count_store.snapshot"),
    ("property manifest", "indexes", "property_idx.manifest"),
    ("property snapshot", "indexes", "property_idx.snapshot"),
    ("node-id manifest", "indexes", "rid_uuid.manifest"),
    ("edge manifest", "indexes", "edge_adj.manifest"),
    ("vector manifest", "indexes", "hnsw.manifest"),
]


def text(key, value):
    return pb.Property(key=key, value=pb.PropertyValue(string_value=value))


def vector(seed):
    rng = random.Random(seed)
    return [rng.gauss(0.0, 1.0) for _ in range(DIMS)]


def wal_high_water(db):
    folder = os.path.join(db, "wal")
    return sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
               if f.endswith(".wal") and f[:-4].isdigit())


def property_manifest_position(db):
    """The WAL position the property index's manifest names, None without one."""
    try:
        with open(os.path.join(db, "indexes", "property_idx.manifest"), "rb") as f:
            return struct.unpack_from("<Q", f.read(), 12)[0]
    except (FileNotFoundError, struct.error):
        return None


class Store:
    """The fixture's acknowledged writes and the answers they call for."""

    def __init__(self):
        self.ids = {}     # node id -> rid
        self.batch = []   # rids of the transaction's nodes
        self.late = []    # rids of the nodes written after the tick
        self.walk = []    # rids a walk along "next" from n-0 reaches
        self.blobs = {}   # rid -> vector
        self.counts = {NODE: 0, EDGE: 0, BLOB: 0}

    def node(self, c, node_id, extra):
        rid = c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=NODE, valid_at=1, invalid_at=OPEN),
                                                      properties=[text("id", node_id), extra])).rid
        self.ids[node_id] = rid
        self.counts[NODE] += 1
        return rid

    def edge(self, c, source, target):
        body = ('{"source": "%s", "target": "%s", "kind": "next"}' % (source, target)).encode()
        c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=EDGE, valid_at=1, invalid_at=OPEN),
                                                body=body, properties=[text("id", source + ">" + target)]))
        self.walk.append(self.ids[target])
        self.counts[EDGE] += 1

    def blob(self, c, seed):
        v = vector(seed)
        body = struct.pack("<%df" % DIMS, *v)
        rid = c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=BLOB, valid_at=1, invalid_at=OPEN),
                                                      body=body)).rid
        self.blobs[rid] = v
        self.counts[BLOB] += 1

    def acknowledged(self):
        """The answers in the form of `answers`."""
        return {"batch=b1": self.batch, "id=n-7": [self.ids["n-7"]], "pn=late": self.late,
                "walk from n-0": self.walk, "own nearest hit": list(self.blobs),
                "counts": [self.counts[k] for k in (NODE, EDGE, BLOB)]}


def answers(c, store):
    """What the server answers to each query of `acknowledged`."""
    def find(name, value):
        return [r.header.rid for r in c.stub.FindByProperty(pb.FindByPropertyRequest(
            record_kind=NODE, property_name=name, property_value=value.encode()), timeout=30)]

    def nearest_is_itself(rid):
        hits = c.call("AnnSearch", pb.AnnRequest(query=store.blobs[rid], k=1)).hits
        return bool(hits) and hits[0].rid == rid

    return {"batch=b1": find("batch", "b1"), "id=n-7": find("id", "n-7"), "pn=late": find("pn", "late"),
            "walk from n-0": [r.header.rid for r in c.call("Traverse", pb.TraversalRequest(
                start_rid=store.ids["n-0"], edge_types=["next"], limit=1000, min_hops=1, max_hops=100)).records],
            "own nearest hit": [rid for rid in store.blobs if nearest_is_itself(rid)],
            "counts": [c.call("CountRecords", pb.CountRecordsRequest(kind=k)).count for k in (NODE, EDGE, BLOB)]}


def tally(got, acknowledged):
    """"found of acknowledged" for each list of ids; the counts as they are."""
    out = {}
    for query, ids in acknowledged.items():
        if query == "counts":
            out[query] = got[query]
            continue
        found, wanted = set(got[query]), set(ids)
        extra = len(found - wanted)
        out[query] = "%d of %d" % (len(found & wanted), len(wanted)) + (", %d more" % extra if extra else "")
    return out


def write_fixture(db_dir, stop):
    """The fixture store in `db_dir`'s data folder, ended by `stop` ("SIGTERM" or "SIGKILL")."""
    store = Store()
    with Server(db_dir, env=MAINTENANCE) as server, server.client() as c:
        c.call("BeginTransaction", pb.EmptyRequest())
        for i in range(1500):
            store.node(c, "n-%d" % i, text("batch", "b1"))
        c.call("CommitTransaction", pb.TxHandle(tx_id=0))
        # A create in a transaction answers no record id: the commit gives them.
        committed = list(c.stub.FindByProperty(pb.FindByPropertyRequest(
            record_kind=NODE, property_name="batch", property_value=b"b1"), timeout=30))
        store.ids.update({p.value.string_value: r.header.rid for r in committed for p in r.properties if p.key == "id"})
        store.batch = [r.header.rid for r in committed]
        assert len(store.batch) == len(store.ids) == 1500, (len(store.batch), len(store.ids))
        for i in range(10):
            store.edge(c, "n-%d" % i, "n-%d" % (i + 1))
        for seed in range(6):
            store.blob(c, seed)
        # A maintenance tick writes the index logs' manifests: what follows is the tail an
        # unclean start reads again. The property index's is written last in a tick, after a
        # page flush, so it always comes to the WAL's end; the others may stay a write behind.
        db = os.path.join(db_dir, "default")
        wait_for(lambda: property_manifest_position(db) == wal_high_water(db),
                 "a maintenance tick to write the manifests", guard=60)
        store.late = [store.node(c, "late-%d" % i, text("pn", "late")) for i in range(20)]
        store.edge(c, "n-10", "late-0")
        store.edge(c, "late-0", "late-1")
        for seed in range(6, 8):
            store.blob(c, seed)
        if stop == "SIGTERM":
            server.interrupt(sig=signal.SIGTERM)
        else:
            server.kill()
    return store


def lose(data, folder, file_name, how):
    """Deletes or empties the one file of the database's `folder` named `file_name` (or, for a
    bucket file, starting with it)."""
    where = os.path.join(data, "default", folder)
    matched = [f for f in os.listdir(where) if f == file_name or (file_name.endswith(".") and f.startswith(file_name))]
    assert len(matched) == 1, (file_name, sorted(os.listdir(where)))
    path = os.path.join(where, matched[0])
    if how == "deleted":
        os.remove(path)
    else:
        os.truncate(path, 0)


class LostFilesTest(unittest.TestCase):
    def test_a_lost_index_file_costs_a_rebuild_never_an_answer(self):
        # (stop, files, settings): every file after either stop on a store the open rebuilds
        # whole; the property files after a kill on a store it leaves to the background repair.
        cases = [("SIGTERM", FILES, {}), ("SIGKILL", FILES, {}),
                 ("SIGKILL", [f for f in FILES if f[0].startswith("property")], LARGE_STORE)]
        fixtures = {}
        failures = []
        started = time.monotonic()
        for stop, files, settings in cases:
            if stop not in fixtures:
                fixture = DataDir()
                self.addCleanup(fixture.cleanup)
                fixtures[stop] = (fixture.path, write_fixture(fixture.path, stop))
            data, store = fixtures[stop]
            expected = tally(store.acknowledged(), store.acknowledged())
            for (name, folder, file_name), how in itertools.product(files, ("deleted", "emptied")):
                row = "%s %s after %s%s" % (name, how, stop, " (large store)" if settings else "")
                copy = DataDir()
                try:
                    shutil.copytree(data, copy.path)
                    lose(copy.path, folder, file_name, how)
                    for when in ("at the start", "after a graceful restart"):
                        with Server(copy.path, env={**DEBUG, **settings}) as server, ready_and_settled(server) as c:
                            got = tally(answers(c, store), store.acknowledged())
                            self.assertEqual(server.interrupt(), 0, row)
                        if got != expected:
                            failures.append("%s, %s: %s" % (row, when, got))
                            break
                finally:
                    copy.cleanup()
        print("%.1f s" % (time.monotonic() - started), file=sys.stderr)
        self.assertEqual(failures, [], "answers acknowledged: %s\n%s" % (expected, "\n".join(failures)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
