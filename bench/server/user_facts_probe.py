"""What a user meets and can only learn by trying, asked of the real server on demand (not part of
the test suite): each check prints the facts it found, for both engines where they differ, so that
what the README and the .proto say of them can be held against a running server.

  doubles       the text form FindByProperty compares a double by (no exponent)
  chain         GetEpisodeChain without a start id
  cochange      GetCoChangeContext keeps the first 8 partners a record meets
  bulk          BulkInsert and InsertStream keep no properties
  edges         edge bodies a walk cannot read are stored all the same
  duplicates    a property key given twice; an in-memory VectorBlob updated
  refusals      CreateRecord's property refusals
  accepted      inputs taken without complaint; file-engine record positions
  commit        SIGKILL during CommitTransaction of 50 deletes and 5 creates (--rounds N)
  log           ORVANEL_LOG set to a word that is not a level, and to a value that does not parse
  warnings      the WARN lines of a fresh start and of a start after Ctrl-C

Run with the system python from the source folder, the build in ./build:
  ORVANEL_SOURCE_DIR=$PWD ORVANEL_BUILD_DIR=$PWD/build /usr/bin/python3 bench/server/user_facts_probe.py \
      [--rounds N] [check ...]
"""

import os
import random
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

from server_process import OPEN, Client, Server, code_of, pb  # noqa: E402

NODE, EDGE, VECTOR = 1, 2, 5


def header(kind, valid_at=1, invalid_at=OPEN):
    return pb.RecordHeaderMsg(kind=kind, valid_at=valid_at, invalid_at=invalid_at)


def prop(key, **value):
    return pb.Property(key=key, value=pb.PropertyValue(**value))


def node(c, node_id=None, body=b"", more=()):
    props = ([prop("id", string_value=node_id)] if node_id else []) + list(more)
    return c.call("CreateRecord", pb.CreateRequest(header=header(NODE), body=body, properties=props)).rid


def find(c, key, value):
    return [r.header.rid for r in c.call("FindByProperty", pb.FindByPropertyRequest(
        record_kind=NODE, property_name=key, property_value=value.encode()))]


def rid_text(rid):
    return "#%d:%d" % (rid >> 48, rid & ((1 << 48) - 1))


def engines():
    """(name, data folder or None) of both engines; the folder is removed afterwards."""
    with tempfile.TemporaryDirectory() as tmp:
        yield "file", os.path.join(tmp, "data")
    yield "memory", None


def each_engine(check):
    def run():
        for name, data in engines():
            with Server(data) as server, server.client() as c:
                print("  [%s]" % name)
                check(c, data is not None)
    return run


@each_engine
def doubles(c, _):
    for value in (1e21, 1e-7, 0.5, 3.0):
        node(c, more=[prop("d", double_value=value)])
    for text in ("1000000000000000000000", "1e21", "1e+21", "0.0000001", "1e-07", "1e-7", "0.5", "3", "3.0"):
        print("    FindByProperty d=%-24r finds %d" % (text, len(find(c, "d", text))))


@each_engine
def chain(c, _):
    parent = c.call("RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1)).episode_id
    c.call("RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1, parent_ulid=parent))
    for start in (b"", parent, bytes(16)):
        print("    GetEpisodeChain start_ulid of %2d bytes: %s" % (len(start), code_of(
            lambda: print("      items:", len(c.call("GetEpisodeChain", pb.EpisodeChainRequest(start_ulid=start)))))))


@each_engine
def cochange(c, _):
    symbol = 1000
    early = list(range(1, 9))
    c.call("RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1, subject_rids=[symbol] + early))
    for _ in range(5):
        c.call("RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1, subject_rids=[symbol, 99]))
    partners = c.call("GetCoChangeContext", pb.CoChangeRequest(symbol_rid=symbol, top_n=20)).partners
    print("    partners after rids 1..8 once, then rid 99 five times:",
          [(p.rid, p.co_change_count) for p in partners])


@each_engine
def bulk(c, file_engine):
    props = [prop("id", string_value="bulk-node")]
    c.call("BulkInsert", [pb.CreateRequest(header=header(NODE), properties=props)])
    c.call("InsertStream", [pb.GraphRecord(header=header(NODE), properties=[prop("id", string_value="stream-node")])])
    for key in ("bulk-node", "stream-node"):
        print("    FindByProperty id=%s: %d" % (key, len(find(c, "id", key))))
    made = node(c, "plain")
    print("    CreateRecord with an id: found %d" % len(find(c, "id", "plain")))
    if file_engine:
        reply = c.call("BulkInsert", [pb.CreateRequest(header=header(NODE), properties=props)])
        print("    BulkInsert reply:", reply)
        c.call("CreateRecord", pb.CreateRequest(
            header=header(EDGE), body=b'{"source": "plain", "target": "bulk-node", "kind": "to"}'))
        walk = c.call("Traverse", pb.TraversalRequest(start_rid=made, edge_types=["to"], limit=10)).records
        print("    edge plain -> bulk-node walked to %d records" % len(walk))


@each_engine
def edges(c, file_engine):
    a, _ = node(c, "ea"), node(c, "eb")
    bodies = {
        "not JSON": b"{source: ea}",
        "no kind": b'{"source": "ea", "target": "eb"}',
        "kind twice": b'{"source": "ea", "target": "eb", "kind": "ok", "kind": "ok"}',
        "two objects": b'{"source": "ea", "target": "eb", "kind": "ok"} {}',
        "empty kind": b'{"source": "ea", "target": "eb", "kind": ""}',
        "empty": b"",
        "binary too short": struct.pack("<H", 2) + b"to" + struct.pack("<Q", a),
        "good": b'{"source": "ea", "target": "eb", "kind": "ok"}',
    }
    for what, body in bodies.items():
        status = code_of(lambda: c.call("CreateRecord", pb.CreateRequest(header=header(EDGE), body=body)))
        print("    edge body %-17s: %s" % (what, status))
    for hops in (0, 2):
        reply = c.call("Traverse", pb.TraversalRequest(start_rid=a, edge_types=["ok", "to", "", "ea"], limit=10,
                                                       max_hops=hops, min_hops=1 if hops else 0))
        print("    walk max_hops %d: %s" % (hops, [rid_text(r.header.rid) for r in reply.records]))


def vector(values):
    return struct.pack("<%df" % len(values), *values)


@each_engine
def duplicates(c, file_engine):
    rid = node(c, more=[prop("k", int_value=1), prop("k", int_value=2)])
    got = c.call("LookupByRid", pb.RidRequest(rid=rid)).properties
    print("    properties k=1, k=2 kept as", [(p.key, p.value.int_value) for p in got])
    print("    FindByProperty k=1: %d, k=2: %d" % (len(find(c, "k", "1")), len(find(c, "k", "2"))))
    dims = 64 if file_engine else 4
    old, new = [1.0] + [0.0] * (dims - 1), [0.0, 1.0] + [0.0] * (dims - 2)
    vid = c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
        header=header(VECTOR), body=vector(old), vector_le_f32=vector(old))]).rids[0]
    c.call("UpdateRecord", pb.UpdateRequest(rid=vid, body=vector(new)))
    for name, query in (("old", old), ("new", new)):
        hits = c.call("AnnSearch", pb.AnnRequest(query=query, k=3)).hits
        print("    after UpdateRecord, query = %s vector:" % name, [(rid_text(h.rid), round(h.score, 3)) for h in hits])


@each_engine
def refusals(c, _):
    cases = {
        "empty key": [prop("", int_value=1)],
        "no value": [pb.Property(key="a")],
        "value without a variant": [pb.Property(key="a", value=pb.PropertyValue())],
    }
    for what, props in cases.items():
        print("    %-24s %s" % (what, code_of(lambda: c.call("CreateRecord", pb.CreateRequest(
            header=header(NODE), properties=props)))))


@each_engine
def accepted(c, file_engine):
    backwards = c.call("CreateRecord", pb.CreateRequest(header=header(NODE, valid_at=10, invalid_at=5))).rid
    print("    valid_at 10 after invalid_at 5: created %s; look-ups at 0, 5, 7, 10: %s" % (rid_text(backwards), [
        code_of(lambda: c.call("LookupByRid", pb.RidRequest(rid=backwards, as_of_micros=t)))[0] for t in (0, 5, 7, 10)]))
    for what, request in (
            ("unknown parent", pb.RecordEpisodeRequest(actor="a", intent=1, parent_ulid=b"\x7f" * 16)),
            ("unknown subjects", pb.RecordEpisodeRequest(actor="a", intent=1, subject_rids=[123456789, 987654321])),
            ("empty actor", pb.RecordEpisodeRequest(actor="", intent=1))):
        print("    RecordEpisode, %-16s %s" % (what + ":", code_of(lambda: c.call("RecordEpisode", request))))
    orphan = c.call("RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1, parent_ulid=b"\x7f" * 16))
    print("    chain from an episode whose parent is unknown:", [
        (len(i.episode_id), i.parent_id.hex()) for i in c.call("GetEpisodeChain", pb.EpisodeChainRequest(
            start_ulid=orphan.episode_id))])
    print("    PublishIntent, empty actor and unknown subject:", code_of(lambda: c.call(
        "PublishIntent", pb.Intent(actor="", intent=1, subject_rids=[555555]))))
    rids = [node(c, body=b"x" * n) for n in (0, 0, 10, 100)]
    print("    nodes of bodies 0, 0, 10, 100 bytes:", [rid_text(r) for r in rids])


def commit(rounds):
    partial = 0
    for r in range(rounds):
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "data")
            with Server(data) as server, server.client() as c:
                old = [node(c, more=[prop("set", string_value="old")]) for _ in range(50)]
                c.call("BeginTransaction", pb.EmptyRequest())
                for rid in old:
                    c.call("DeleteRecord", pb.DeleteRequest(rid=rid))
                for _ in range(5):
                    node(c, more=[prop("set", string_value="new")])
                threading.Thread(target=lambda: code_of(lambda: c.call("CommitTransaction", pb.TxHandle())),
                                 daemon=True).start()
                time.sleep(random.uniform(0.0, 0.02))
                server.kill()
            with Server(data) as server, server.client() as c:
                kept, made = len(find(c, "set", "old")), len(find(c, "set", "new"))
        if 0 < kept < 50 or (kept < 50 and made == 0) or (kept == 50 and made):
            partial += 1
        print("    round %2d: %2d of 50 deleted, %d of 5 created" % (r, 50 - kept, made))
    print("    rounds left half done: %d of %d" % (partial, rounds))


def log():
    for value in ("warning", "verbose", "x=verbose", "warn"):
        with Server(None, env={"ORVANEL_LOG": value}) as server:
            with Client(server.address, timeout=15) as c:
                c.wait_ready(timeout=15)
                c.call("Ping", pb.PingRequest(client_protocol_major=1))
            time.sleep(0.5)
            lines = list(server.lines)
        print("    ORVANEL_LOG=%-10s %d lines once it answered, levels %s" % (
            value, len(lines), sorted({line.split('"level":"')[1].split('"')[0] for line in lines})))


def warnings():
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "data")
        for start in ("fresh", "after Ctrl-C", "again"):
            with Server(data) as server, server.client() as c:
                c.call("CreateRecord", pb.CreateRequest(header=header(NODE)))
                if start == "fresh":
                    c.call("CreateDatabase", pb.DatabaseName(name="second"))
                c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
                    header=header(VECTOR), body=vector([1.0] * 64), vector_le_f32=vector([1.0] * 64))])
                server.interrupt()
                for event in server.events_to_end():
                    if event["level"] in ("WARN", "ERROR"):
                        print("    %-13s %s %s" % (start, event["level"], event["fields"]))
    with Server(None) as server, server.client():
        server.interrupt()
        for event in server.events_to_end():
            if event["level"] in ("WARN", "ERROR"):
                print("    in memory     %s %s %s" % (event["level"], event["target"], event["fields"]))


def main(argv):
    rounds = 10
    if "--rounds" in argv:
        at = argv.index("--rounds")
        rounds = int(argv[at + 1])
        del argv[at:at + 2]
    checks = {"doubles": doubles, "chain": chain, "cochange": cochange, "bulk": bulk, "edges": edges,
              "duplicates": duplicates, "refusals": refusals, "accepted": accepted,
              "commit": lambda: commit(rounds), "log": log, "warnings": warnings}
    for name in argv or list(checks):
        print(name)
        checks[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
