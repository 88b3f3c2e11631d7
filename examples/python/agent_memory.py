"""An agent's memory in Orvanel: facts as nodes and edges with properties, what was true when,
what the agent did (episodes), and what is similar (vectors).

Run it against a server started with `make run` (the file-backed engine) or without --data-dir
(the in-memory engine); it says where the two engines answer differently:

    PYTHONPATH=build/python /usr/bin/python3 examples/python/agent_memory.py [127.0.0.1:50051]

Each run adds its records beside those of earlier runs; the node ids carry a run tag so that
edges name this run's nodes.
"""

import json
import os
import struct
import sys
import time

import grpc
from orvanel.v1 import orvanel_pb2 as pb
from orvanel.v1 import orvanel_pb2_grpc as pb_grpc

OPEN = 2**63 - 1  # invalid_at of a record that is still valid; also as_of "end of time"
NODE, EDGE, VECTOR_BLOB = 1, 2, 5
DIMS = 64  # the file engine's vector dimensions (--vector-dims, default 64)


def now_micros():
    return time.time_ns() // 1000


def text(value):
    return pb.PropertyValue(string_value=value)


def props(record):
    """A record's properties as a dict of their values."""
    return {p.key: getattr(p.value, p.value.WhichOneof("v")) for p in record.properties}


def rid_text(rid):
    """A record id as the server writes it: #bucket:position."""
    return "#%d:%d" % (rid >> 48, rid & (2**48 - 1))


def main(address):
    stub = pb_grpc.OrvanelStub(grpc.insecure_channel(address))
    engine = stub.GetServerInfo(pb.EmptyRequest()).engine  # "real" (file-backed) or "mock" (in memory)
    on_file = engine == "real"
    print("engine:", engine)
    run = "%x" % now_micros()
    t0 = now_micros()

    # --- Facts: nodes carry an "id" property, which edges name as their source and target.
    def node(node_id, **properties):
        properties["id"] = "%s-%s" % (node_id, run)
        request = pb.CreateRequest(
            header=pb.RecordHeaderMsg(kind=NODE, valid_at=now_micros(), invalid_at=OPEN),
            properties=[pb.Property(key=k, value=text(v)) for k, v in properties.items()])
        return stub.CreateRecord(request).rid

    def edge(source, target, kind):
        body = json.dumps({"source": "%s-%s" % (source, run), "target": "%s-%s" % (target, run), "kind": kind})
        request = pb.CreateRequest(
            header=pb.RecordHeaderMsg(kind=EDGE, valid_at=now_micros(), invalid_at=OPEN), body=body.encode())
        return stub.CreateRecord(request).rid

    ana = node("ana", name="Ana", role="maintainer")
    parser = node("parser", name="parser.c", language="C")
    lexer = node("lexer", name="lexer.c", language="C")
    note = node("note", name="todo: split the lexer out")
    edge("ana", "parser", "owns")
    edge("parser", "lexer", "calls")
    print("nodes: ana %s, parser %s, lexer %s, note %s" % tuple(rid_text(r) for r in (ana, parser, lexer, note)))

    # --- Finds at different times: as_of 0 is the end of time, an earlier as_of sees less.
    def find(name, value, as_of=None):
        request = pb.FindByPropertyRequest(record_kind=NODE, property_name=name, property_value=value.encode())
        if as_of is not None:
            request.as_of_micros = as_of
        found = [props(r) for r in stub.FindByProperty(request)]
        return sorted(p["name"] for p in found if p["id"].endswith(run))  # this run's records

    print("find language=C:", find("language", "C"))
    print("find language=C before the run:", find("language", "C", as_of=t0 - 1))

    # --- A fact that stops being true: TombstoneAt closes its validity at a time of our choice.
    done_at = now_micros()
    try:
        stub.TombstoneAt(pb.TombstoneAtRequest(rid=note, invalid_at_micros=done_at))
        before = stub.LookupByRid(pb.RidRequest(rid=note, as_of_micros=done_at - 1))
        print("note just before its tombstone:", props(before)["name"],
              "| valid until the tombstone:", before.header.invalid_at == done_at)
        try:
            stub.LookupByRid(pb.RidRequest(rid=note))  # as_of 0: the end of time
        except grpc.RpcError as e:
            print("note at the end of time:", e.code().name, e.details())
    except grpc.RpcError as e:
        print("TombstoneAt:", e.code().name, e.details())

    # --- History of one record: GetTimeline is served by the in-memory engine only.
    try:
        timeline = stub.GetTimeline(pb.GetTimelineRequest(rid=ana))
        print("timeline of ana:", len(timeline.entries), "version(s), first valid_at",
              timeline.entries[0].valid_at - t0 >= 0)
    except grpc.RpcError as e:
        print("GetTimeline:", e.code().name, e.details())

    # --- What the agent did: episodes, chained by their parent's 16-byte id.
    first = stub.RecordEpisode(pb.RecordEpisodeRequest(
        actor="agent-%s" % run, intent=1, subject_rids=[parser], payload=b"read parser.c"))
    second = stub.RecordEpisode(pb.RecordEpisodeRequest(
        actor="agent-%s" % run, intent=2, subject_rids=[parser, lexer], parent_ulid=first.episode_id,
        payload=b"split the lexer out"))
    # The id is a 128-bit number in 16 little-endian bytes; listings show it as hexadecimal text.
    hex_id = "%x" % int.from_bytes(second.episode_id, "little")
    listed = list(stub.QueryEpisodes(pb.QueryEpisodesRequest(actor_globs=["agent-%s" % run])))
    print("episodes listed:", len(listed), "second found by its hex id:", hex_id in [e.episode_id for e in listed])
    chain = list(stub.GetEpisodeChain(pb.EpisodeChainRequest(start_ulid=second.episode_id)))
    print("chain from the second episode:", [c.intent for c in chain])

    # --- Similar things: vector blobs and a nearest-neighbour search.
    def unit(i, j=None):
        v = [0.0] * DIMS
        v[i] = 1.0
        if j is not None:
            v[j] = 1.0
        return v

    def blob(vector):
        packed = struct.pack("<%df" % len(vector), *vector)  # the vector as the body keeps it searchable
        return pb.VectorBlobCreateRequest(
            header=pb.RecordHeaderMsg(kind=VECTOR_BLOB, valid_at=now_micros(), invalid_at=OPEN),
            body=packed, vector_le_f32=packed)

    created = stub.BulkCreateVectorBlobs(iter([blob(unit(0)), blob(unit(0, 1)), blob(unit(1))]))
    print("vector blobs created:", created.created)
    names = dict(zip(created.rids, ["x", "x+y", "y"]))
    hits = stub.AnnSearch(pb.AnnRequest(query=unit(0), k=3)).hits
    # The file engine scores a cosine distance (0 = same direction, lower is nearer); the
    # in-memory engine a cosine similarity (1 = same direction, higher is nearer).
    print("nearest to x:", ", ".join("%s %.3f" % (names.get(h.rid, "older"), h.score) for h in hits),
          "(distance)" if on_file else "(similarity)")

    # --- The graph: a walk needs edge types, a limit and max_hops (0 takes one outgoing hop).
    walk = stub.Traverse(pb.TraversalRequest(
        start_rid=ana, edge_types=["owns", "calls"], limit=10, min_hops=1, max_hops=2))
    print("walk from ana:", [(props(r).get("name"), r.depth) for r in walk.records])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ORVANEL_ADDRESS", "127.0.0.1:50051")))
