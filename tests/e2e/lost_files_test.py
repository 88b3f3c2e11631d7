"""Each durable file of the indexes (docs/FORMATS.md, "The durable files") deleted, emptied, cut
by one byte, cut to half, zeroed from a record boundary in its middle, or put back as an older
copy, after a graceful and after an unclean stop: the start pays what the table says (a rebuild,
a refill from the records) and never answers short or stale. One fixture store per stop: 1,500
Nodes written in one transaction, JSON edges between them, vector blobs, embeddings attached to
nodes (vectors that only the vector node log holds), an index maintenance tick that moves the
manifests on (the older copies are taken there), then more of each; every row starts over a
copy of it with one file damaged and checks the finds, a walk, each vector's nearest hit and the
counts against what was acknowledged, once served and again after a graceful restart. The
property files are damaged after a kill on a store the open leaves to the background repair as
well, checked once it has run. Rows run side by side, each server on its own port."""

import concurrent.futures
import multiprocessing
import os
import random
import shutil
import signal
import struct
import sys
import time
import unittest
import zlib

from server_process import OPEN, SINGLE_THREADED_STREAMS, DataDir, Server, pb, ready_and_settled, wait_for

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
DAMAGES = ("deleted", "emptied", "cut by one byte", "cut to half", "zeroed from a record boundary",
           "an older copy")
PAGE = 65536


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


# Bucket file prefix -> (record magic, length of the record at an offset), per docs/FORMATS.md.
RECORDS = {
    "data.9101.": (b"LDIP", lambda data, at: u32(data, at + 4) + 4),
    "data.9002.": (b"UDIR", lambda data, at: u32(data, at + 4) + 4),
    "data.9201.": (b"JDAE", lambda data, at: 37),
    "data.9001.": (b"LDON", lambda data, at: u32(data, at + 4) + 4),
    # A WAL record's length lies in its header; a journal frame is its length, then its bytes.
    "000001.wal": (None, lambda data, at: u32(data, at + 52) if at + 56 <= len(data) else 0),
    "episodes.journal": (None, lambda data, at: u32(data, at) + 4 if u32(data, at) else 0),
}
# The record store's durable files (lost_record_files_test.py damages them): their older copies
# are taken with the others'.
STORE_FILES = [
    ("WAL segment", "wal", "000001.wal"),
    ("record index", "wal", "record_index.snapshot"),
    ("episode journal", "episodes", "episodes.journal"),
    ("record pages", "paged-records", "data.1."),
]


def record_starts(data, prefix):
    """Offsets of the records of a bucket file's log, up to the first that is not one; zeros up
    to a page's end are padding."""
    magic, length_of = RECORDS[prefix]
    starts, at = [], 0
    while at + 8 <= len(data):
        if (magic is None or data[at:at + 4] == magic) and 0 < length_of(data, at) and \
                at + length_of(data, at) <= len(data):
            starts.append(at)
            at += length_of(data, at)
            continue
        page_end = (at // PAGE + 1) * PAGE
        if any(data[at:page_end]):
            break
        at = page_end
    return starts


def sync_mark(data, at):
    """Whether the bytes at `at` are a whole sync mark that vouches (True), one withdrawn (False),
    or none (None)."""
    mark = data[at:at + 16]
    if len(mark) < 16 or mark[:4] != b"SYNK" or u32(mark, 4) != 12 or u32(mark, 12) != zlib.crc32(mark[:12]):
        return None
    return {0: False, 1: True}.get(mark[8])


def vectors_in_node_log(data, manifest_end):
    """The node ids whose last record that a replay takes carries a vector: whole records (damage
    is stepped over to the next whole item) that end within `manifest_end` or lie before a sync
    mark that vouches; every whole record when neither bounds the log."""
    vouched, waiting, marked, at = {}, {}, False, 0
    while at + 12 <= len(data):
        vouches = sync_mark(data, at)
        if vouches is not None:
            if vouches:
                marked = True
                vouched.update(waiting)
                waiting = {}
            at += 16
            continue
        length = u32(data, at + 4) + 4 if data[at:at + 4] == b"LDON" else 0
        record = data[at:at + length]
        if length >= 58 and len(record) == length and u32(record, length - 4) == zlib.crc32(record[:-4]):
            at += length
            taken = vouched if manifest_end is not None and at <= manifest_end else waiting
            taken[struct.unpack_from("<Q", record, 8)[0]] = u32(record, 50) > 0
            continue
        page_end = (at // PAGE + 1) * PAGE
        if not any(data[at:page_end]):
            at = page_end
            continue
        found = [f for f in (data.find(b"LDON", at + 1), data.find(b"SYNK", at + 1)) if f >= 0]
        if not found:
            break
        at = min(found)
    if manifest_end is None and not marked:
        vouched.update(waiting)
    return {node for node, has_vector in vouched.items() if has_vector}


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
    """The fixture's acknowledged writes and the answers they call for. Each record write notes
    the WAL's end once it was acknowledged, so that the answers of a log cut short can be told."""

    def __init__(self, db):
        self.db = db
        self.at = {}      # rid (or "batch") -> the WAL's end after the write that made it
        self.ids = {}     # node id -> rid
        self.batch = []   # rids of the transaction's nodes
        self.late = []    # rids of the nodes written after the tick
        self.walk = []    # (rid a walk along "next" from n-0 reaches, the WAL's end after its edge)
        self.blobs = {}   # rid -> vector
        self.attached = {}  # node rid -> the vector attached to it, which no record body holds
        self.episodes = []  # sequences of the recorded episodes, in order

    def written(self, rid):
        self.at[rid] = wal_high_water(self.db)
        return rid

    def node(self, c, node_id, extra):
        rid = c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=NODE, valid_at=1, invalid_at=OPEN),
                                                      properties=[text("id", node_id), extra])).rid
        self.ids[node_id] = self.written(rid)
        return rid

    def edge(self, c, source, target):
        body = ('{"source": "%s", "target": "%s", "kind": "next"}' % (source, target)).encode()
        c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=EDGE, valid_at=1, invalid_at=OPEN),
                                                body=body, properties=[text("id", source + ">" + target)]))
        self.walk.append((self.ids[target], wal_high_water(self.db)))

    def blob(self, c, seed):
        v = vector(seed)
        body = struct.pack("<%df" % DIMS, *v)
        rid = c.call("CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=BLOB, valid_at=1, invalid_at=OPEN),
                                                      body=body)).rid
        self.blobs[self.written(rid)] = v

    def attach(self, c, node_ids, seed):
        items = [pb.BulkEmbeddingItem(target_rid=self.ids[n], vector=vector(seed + i)) for i, n in enumerate(node_ids)]
        assert c.call("BulkAttachEmbeddings", items).applied == len(items)
        self.attached.update({item.target_rid: list(item.vector) for item in items})

    def episode(self, c, seed):
        self.episodes.append(c.call("RecordEpisode", pb.RecordEpisodeRequest(
            actor="a-%d" % seed, intent=1 + seed % 9, subject_rids=[self.ids["n-%d" % seed]])).sequence)

    def acknowledged(self, wal_end=None):
        """The answers in the form of `answers`: to every write, or to those the WAL held up to
        `wal_end`."""
        def kept(rids):
            return [rid for rid in rids if wal_end is None or self.at[rid] <= wal_end]

        walk = [rid for rid, at in self.walk if wal_end is None or at <= wal_end]  # every edge is on it
        nodes, blobs = kept(self.ids.values()), kept(self.blobs)
        return {"batch=b1": kept(self.batch), "id=n-7": kept([self.ids["n-7"]]), "pn=late": kept(self.late),
                "id=late-19": kept([self.ids["late-19"]]), "walk from n-0": walk, "own nearest hit": blobs,
                "attached nearest hit": kept(self.attached), "episodes": list(self.episodes),
                "counts": [len(nodes), len(walk), len(blobs)]}


def answers(c, store):
    """What the server answers to each query of `acknowledged`."""
    def find(name, value):
        return [r.header.rid for r in c.stub.FindByProperty(pb.FindByPropertyRequest(
            record_kind=NODE, property_name=name, property_value=value.encode()), timeout=30)]

    def nearest_is_itself(rid, v):
        hits = c.call("AnnSearch", pb.AnnRequest(query=v, k=1)).hits
        return bool(hits) and hits[0].rid == rid

    return {"batch=b1": find("batch", "b1"), "id=n-7": find("id", "n-7"), "pn=late": find("pn", "late"),
            "id=late-19": find("id", "late-19"),
            "walk from n-0": [r.header.rid for r in c.call("Traverse", pb.TraversalRequest(
                start_rid=store.ids["n-0"], edge_types=["next"], limit=1000, min_hops=1, max_hops=100)).records],
            "own nearest hit": [rid for rid, v in store.blobs.items() if nearest_is_itself(rid, v)],
            "attached nearest hit": [rid for rid, v in store.attached.items() if nearest_is_itself(rid, v)],
            "episodes": [item.sequence for item in c.call("StreamEpisodes", pb.EpisodeFilter())],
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


def matching(where, file_name):
    """The file of `where` named `file_name` (or, for a bucket file, starting with it); None."""
    matched = [f for f in os.listdir(where) if f == file_name or (file_name.endswith(".") and f.startswith(file_name))]
    assert len(matched) <= 1, (file_name, sorted(os.listdir(where)))
    return matched[0] if matched else None


def write_fixture(root, stop):
    """The fixture store in `root`/data, ended by `stop` ("SIGTERM" or "SIGKILL"), with a copy of
    each file of FILES as it was at the maintenance tick in `root`/older (none of a file that did
    not exist then)."""
    db_dir = os.path.join(root, "data")
    db = os.path.join(db_dir, "default")
    store = Store(db)
    with Server(db_dir, env=MAINTENANCE) as server, server.client(SINGLE_THREADED_STREAMS) as c:
        c.call("BeginTransaction", pb.EmptyRequest())
        for i in range(1500):
            store.node(c, "n-%d" % i, text("batch", "b1"))
        c.call("CommitTransaction", pb.TxHandle(tx_id=0))
        # A create in a transaction answers no record id: the commit gives them.
        committed = list(c.stub.FindByProperty(pb.FindByPropertyRequest(
            record_kind=NODE, property_name="batch", property_value=b"b1"), timeout=30))
        store.ids.update({p.value.string_value: r.header.rid for r in committed for p in r.properties if p.key == "id"})
        store.batch = [r.header.rid for r in committed]
        store.at.update({rid: wal_high_water(db) for rid in store.batch})
        assert len(store.batch) == len(store.ids) == 1500, (len(store.batch), len(store.ids))
        for i in range(10):
            store.edge(c, "n-%d" % i, "n-%d" % (i + 1))
        for seed in range(6):
            store.blob(c, seed)
        store.attach(c, ["n-%d" % i for i in range(100, 110)], 1000)
        for seed in range(4):
            store.episode(c, seed)
        # A maintenance tick writes the index logs' manifests: what follows is the tail an
        # unclean start reads again. The property index's is written last in a tick, after a
        # page flush, so it always comes to the WAL's end; the others may stay a write behind.
        wait_for(lambda: property_manifest_position(db) == wal_high_water(db),
                 "a maintenance tick to write the manifests", guard=60)
        for _, folder, file_name in FILES + STORE_FILES:
            name = matching(os.path.join(db, folder), file_name)
            if name:
                os.makedirs(os.path.join(root, "older", folder), exist_ok=True)
                shutil.copyfile(os.path.join(db, folder, name), os.path.join(root, "older", folder, name))
        store.late = [store.node(c, "late-%d" % i, text("pn", "late")) for i in range(20)]
        store.edge(c, "n-10", "late-0")
        store.edge(c, "late-0", "late-1")
        for seed in range(6, 8):
            store.blob(c, seed)
        store.attach(c, ["late-%d" % i for i in range(5)], 2000)
        for seed in range(4, 7):
            store.episode(c, seed)
        if stop == "SIGTERM":
            server.interrupt(sig=signal.SIGTERM)
        else:
            server.kill()
    return store


def damage(root, data, folder, file_name, how):
    """Damages the one file of the database's `folder` named `file_name` (or, for a bucket file,
    starting with it) in the copy `data` of the fixture in `root`. Returns the file's bytes after."""
    where = os.path.join(data, "default", folder)
    name = matching(where, file_name)
    assert name, (file_name, sorted(os.listdir(where)))
    path = os.path.join(where, name)
    older = os.path.join(root, "older", folder, name)
    size = os.path.getsize(path)
    if how == "deleted" or (how == "an older copy" and not os.path.exists(older)):
        os.remove(path)
        return b""
    if how == "an older copy":
        shutil.copyfile(older, path)
    elif how in ("emptied", "cut by one byte", "cut to half"):
        os.truncate(path, {"emptied": 0, "cut by one byte": max(size - 1, 0), "cut to half": size // 2}[how])
    else:
        with open(path, "r+b") as f:
            data_bytes = f.read()
            starts = record_starts(data_bytes, file_name) if file_name in RECORDS else []
            at = starts[len(starts) // 2] if starts else size // 2
            f.seek(at)
            f.write(bytes(size - at))
    with open(path, "rb") as f:
        return f.read()


def wanted(store, data, file_name, how, after):
    """What the server must answer once `file_name` is damaged as `how` (its bytes now `after`):
    what was acknowledged, less the documented cost. The vectors attached to nodes live only in
    the vector node log: a lost log loses them, a damaged one keeps those it still holds whole.
    The vector manifest costs nothing, whatever its damage: the log's sync marks bound it."""
    out = store.acknowledged()
    if file_name == "data.9001.":
        kept = vectors_in_node_log(after, manifest_end(data))
        out["attached nearest hit"] = [rid for rid in store.attached if rid in kept]
    return out


def manifest_end(data):
    """The node-log end hnsw.manifest records (the whole log when it records none or is unreadable)."""
    try:
        with open(os.path.join(data, "default", "indexes", "hnsw.manifest"), "rb") as f:
            m = f.read()
        node_count, end = struct.unpack_from("<QQ", m, 24)
        return end if node_count and end else None
    except (FileNotFoundError, struct.error):
        return None


class FailedStart:
    """An outcome: the start ends with status 1 and an error that names `path`."""

    def __init__(self, path):
        self.path = path

    def __eq__(self, other):
        return isinstance(other, tuple) and other[0] == 1 and self.path in other[1]

    def __repr__(self):
        return "a failed start naming %s" % self.path


def served(copy, store, settings):
    """The tally of what the server over `copy` answers, then stops gracefully; (status, standard
    error) when the start fails."""
    with Server(copy, env={**DEBUG, **settings}) as server:
        try:
            c = ready_and_settled(server, SINGLE_THREADED_STREAMS)
        except AssertionError:
            status = server.proc.wait(timeout=30)  # it closed its output: it is ending
            server._stderr_reader.join(10)
            return status, server.stderr
        with c:
            got = tally(answers(c, store), store.acknowledged())
        assert server.interrupt() == 0, copy
        return got


def run_row(case, root, store, stop, name, folder, file_name, how, settings):
    """One row, in a worker process: None when it passes, else what went wrong. `case` is the
    test class, whose `wanted` says what the row may answer."""
    row = "%s %s after %s%s" % (name, how, stop, " (large store)" if settings else "")
    copy = DataDir()
    try:
        shutil.copytree(os.path.join(root, "data"), copy.path)
        after = damage(root, copy.path, folder, file_name, how)
        expected = [w if isinstance(w, FailedStart) else tally(w, store.acknowledged())
                    for w in case.wanted(store, copy.path, stop, file_name, how, after)]
        for when in ("at the start", "after a graceful restart"):
            got = served(copy.path, store, settings)
            if got not in expected:
                return "%s, %s: %s (wanted %s)" % (row, when, got, " or ".join(map(str, expected)))
            if isinstance(got, tuple):
                return None  # a failed start changes nothing to try again
        return None
    finally:
        copy.cleanup()


class LostFilesTest(unittest.TestCase):
    # Rows run in worker processes, not threads: one process's threads, each with a gRPC channel
    # and a server's log readers, spend more CPU handing the interpreter lock around than on
    # the rows. A worker is started afresh (spawned), since gRPC's state does not survive a fork.
    WORKERS = 4

    @classmethod
    def wanted(cls, store, data, stop, file_name, how, after):
        """The answers that may follow (see `wanted`)."""
        return [wanted(store, data, file_name, how, after)]

    def damages(self, file_name):
        return DAMAGES

    def rows(self):
        """(stop, files, settings): every file after either stop on a store the open rebuilds
        whole; the property files after a kill on a store it leaves to the background repair."""
        return [("SIGTERM", FILES, {}), ("SIGKILL", FILES, {}),
                ("SIGKILL", [f for f in FILES if f[0].startswith("property")], LARGE_STORE)]

    def test_a_lost_or_damaged_index_file_costs_a_rebuild_never_an_answer(self):
        started = time.monotonic()
        roots = {}
        for stop in ("SIGTERM", "SIGKILL"):
            fixture = DataDir()
            self.addCleanup(fixture.cleanup)
            roots[stop] = os.path.dirname(fixture.path)
        with concurrent.futures.ProcessPoolExecutor(max_workers=self.WORKERS,
                                                    mp_context=multiprocessing.get_context("spawn")) as pool:
            stores = dict(zip(roots, pool.map(write_fixture, roots.values(), roots)))
            rows = [pool.submit(run_row, type(self), roots[stop], stores[stop], stop, name, folder, file_name, how,
                                settings)
                    for stop, files, settings in self.rows()
                    for name, folder, file_name in files for how in self.damages(file_name)]
            failures = [f for f in (r.result() for r in rows) if f]
        print("%d rows, %.1f s" % (len(rows), time.monotonic() - started), file=sys.stderr)
        self.assertEqual(failures, [], "\n".join(failures))


if __name__ == "__main__":
    unittest.main(verbosity=2)
