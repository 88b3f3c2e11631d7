"""The read and search RPCs end to end against the real binary over the file engine:
FindByProperty streamed to slow and cancelling readers, its limits and scopes; AnnSearch
against brute-force nearest neighbours; Traverse against a breadth-first walk of a small
graph; GetTimeline's refusal; and the series each read moves on /metrics. On both engines a
filtered AnnSearch is refused, and so is a NaN or infinite vector component wherever a vector
enters."""

import math
import random
import struct
import subprocess
import time
import unittest
from collections import deque

import grpc

from metrics_test import get, samples, value
from server_process import OPEN, SharedServerCase, free_port, pb

SHAPE = "orvanel_query_shape_latency_seconds_count"


def header(kind, valid_at=1000, invalid_at=OPEN):
    return pb.RecordHeaderMsg(kind=kind, valid_at=valid_at, invalid_at=invalid_at)


def text_prop(key, text):
    return pb.Property(key=key, value=pb.PropertyValue(string_value=text))


def status_of(call):
    try:
        call()
    except grpc.RpcError as e:
        return e.code(), e.details()
    return grpc.StatusCode.OK, ""


def edge_body(type_name, source, target):
    name = type_name.encode()
    return struct.pack("<H", len(name)) + name + struct.pack("<QQ", source, target)


def cosine_distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return 1.0 - dot / (math.sqrt(sum(x * x for x in a)) * math.sqrt(sum(y * y for y in b)))


class VectorAnswerCases:
    """Both engines: a search answers what was asked or is refused."""

    def test_a_filtered_search_is_refused_rather_than_answered_unfiltered(self):
        vector = [1.0] + [0.0] * 63
        self.c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
            header=header(5), vector_le_f32=struct.pack("<64f", *vector))])
        for request in (pb.AnnRequest(query=vector, k=5, metadata=pb.MetadataFilter(schema_ver=0)),
                        pb.AnnRequest(query=vector, k=5, metadata=pb.MetadataFilter(
                            equals=[pb.KeyValue(key="k", value="v")])),
                        pb.AnnRequest(k=0, expand=pb.GraphExpansion())):
            self.assertEqual(status_of(lambda: self.c.call("AnnSearch", request)), (
                grpc.StatusCode.UNIMPLEMENTED,
                "ann_search: metadata filters and graph expansion are not supported; send the query without them"))
        # A metadata message without content filters nothing.
        self.assertGreater(len(self.c.call("AnnSearch", pb.AnnRequest(
            query=vector, k=5, metadata=pb.MetadataFilter())).hits), 0)

    def test_non_finite_components_are_refused_everywhere_a_vector_enters(self):
        nan, inf = float("nan"), float("inf")
        good = [0.0, 1.0] + [0.0] * 62
        made = self.c.call("BulkCreateVectorBlobs", [
            pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=struct.pack("<64f", *([nan] + good[1:]))),
            pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=struct.pack("<64f", *good)),
            pb.VectorBlobCreateRequest(header=header(5), vector_le_f32=struct.pack("<64f", *(good[:9] + [-inf] + good[10:]))),
        ])
        self.assertEqual([(f.index, f.error) for f in made.failures],
                         [(0, "vector component 0 is not finite"), (2, "vector component 9 is not finite")])
        self.assertEqual(made.created, 1)
        attached = self.c.call("BulkAttachEmbeddings", [
            pb.BulkEmbeddingItem(target_rid=made.rids[0], vector=[inf] + good[1:]),
            pb.BulkEmbeddingItem(target_rid=made.rids[0], vector=good)])
        self.assertEqual((attached.applied, list(attached.rejected_rids)), (1, [made.rids[0]]))
        self.assertEqual(status_of(lambda: self.c.call("AnnSearch", pb.AnnRequest(query=good[:63] + [nan], k=3))),
                         (grpc.StatusCode.INVALID_ARGUMENT, "vector component 63 is not finite"))
        for hit in self.c.call("AnnSearch", pb.AnnRequest(query=good, k=100)).hits:
            self.assertFalse(math.isnan(hit.score))


class VectorAnswersTest(VectorAnswerCases, SharedServerCase):
    pass


class InMemoryVectorAnswersTest(VectorAnswerCases, SharedServerCase):
    in_memory = True


class ReadsTest(SharedServerCase):
    metrics = "127.0.0.1:%d" % free_port()
    server_args = ["--metrics-bind", metrics]

    def create(self, kind, body=b"", properties=(), valid_at=1000, invalid_at=OPEN):
        return self.c.call("CreateRecord", pb.CreateRequest(
            header=header(kind, valid_at, invalid_at), body=body, properties=list(properties))).rid

    def find(self, value, **fields):
        return pb.FindByPropertyRequest(record_kind=fields.pop("kind", 1), property_name="grp",
                                        property_value=value.encode(), **fields)

    # ---- FindByProperty ------------------------------------------------------------

    def test_a_slow_reader_gets_every_match_in_rid_order(self):
        # 6.4 MB in all: more than the transport's flow-control window, so the server's
        # channel fills and its producer waits on this reader.
        body = b"x" * 65536
        rids = [self.create(1, body=body, properties=[text_prop("grp", "slow"), text_prop("i", str(i))])
                for i in range(100)]
        stream = self.c.stub.FindByProperty(self.find("slow"), timeout=60)
        got = []
        for item in stream:
            got.append(item)
            if len(got) <= 20:
                time.sleep(0.01)  # let the server's channel fill and wait on us
        self.assertEqual([r.header.rid for r in got], sorted(rids))
        self.assertEqual([r.properties[1].value.string_value for r in got], [str(i) for i in range(100)])
        self.assertTrue(all(r.body == body for r in got))

    def test_a_reader_that_cancels_leaves_the_server_serving(self):
        for i in range(60):
            self.create(1, properties=[text_prop("grp", "cancel")])
        stream = self.c.stub.FindByProperty(self.find("cancel"), timeout=60)
        for _ in range(3):
            next(stream)
        stream.cancel()
        self.assertEqual(status_of(lambda: list(stream))[0], grpc.StatusCode.CANCELLED)
        self.assertEqual(len(self.c.call("FindByProperty", self.find("cancel"))), 60)

    def test_limits_scopes_predicates_and_projection(self):
        old = self.create(1, properties=[text_prop("grp", "scope"), text_prop("c", "1")], valid_at=100, invalid_at=200)
        live = [self.create(1, properties=[text_prop("grp", "scope"), text_prop("c", str(i))]) for i in range(5)]
        self.create(2, properties=[text_prop("grp", "scope")])  # another kind

        def rids(**fields):
            return [r.header.rid for r in self.c.call("FindByProperty", self.find("scope", **fields))]

        self.assertEqual(rids(), live)
        self.assertEqual(rids(as_of_micros=0, limit=0), live)
        self.assertEqual(rids(limit=3), live[:3])
        self.assertEqual(rids(as_of_micros=150), [old])
        self.assertEqual(rids(time_range=pb.TimeRangeFilter()), live)
        self.assertEqual(rids(time_range=pb.TimeRangeFilter(as_of=pb.AsOfScope())), live)
        self.assertEqual(rids(time_range=pb.TimeRangeFilter(any_time=pb.AnyTimeScope())), [old] + live)
        overlap = pb.TimeRangeFilter(overlap=pb.TimeRange(from_micros=150, to_micros=150))
        self.assertEqual(rids(time_range=overlap), [old])
        self.assertEqual(rids(extra_predicates=[pb.PropertyPredicate(name="c", value=b"1")]), [live[1]])

        projected = self.c.call("FindByProperty", self.find("scope", projection=["c"]))
        self.assertEqual([[p.key for p in r.properties] for r in projected], [["c"]] * 5)
        nothing_named = self.c.call("FindByProperty", self.find("scope", projection=["absent"]))
        self.assertEqual([len(r.properties) for r in nothing_named], [0] * 5)

        refusals = [
            (pb.FindByPropertyRequest(record_kind=0), "bad kind 0"),  # even with an empty name
            (pb.FindByPropertyRequest(record_kind=3), "property_name must not be empty"),
            (self.find("scope", time_range=pb.TimeRangeFilter(overlap=pb.TimeRange(from_micros=5, to_micros=4))),
             "TimeRangeFilter.overlap: from_micros (5) must be <= to_micros (4)"),
        ]
        for request, text in refusals:
            self.assertEqual(status_of(lambda: self.c.call("FindByProperty", request)),
                             (grpc.StatusCode.INVALID_ARGUMENT, text))

    # ---- AnnSearch -----------------------------------------------------------------

    def test_ann_search_finds_the_brute_force_nearest(self):
        rng = random.Random(7)
        vectors = {}
        for _ in range(300):
            v = [rng.uniform(-1, 1) for _ in range(64)]
            v = list(struct.unpack("<64f", struct.pack("<64f", *v)))  # as stored: 32-bit floats
            vectors[self.create(5, body=struct.pack("<64f", *v))] = v
        for _ in range(5):
            q = [rng.uniform(-1, 1) for _ in range(64)]
            expected = sorted(vectors, key=lambda rid: cosine_distance(q, vectors[rid]))[:10]
            hits = self.c.call("AnnSearch", pb.AnnRequest(query=q, k=10)).hits
            self.assertEqual([h.rid for h in hits], expected)
            for h in hits:
                self.assertAlmostEqual(h.score, cosine_distance(q, vectors[h.rid]), places=4)
        self.assertEqual(len(self.c.call("AnnSearch", pb.AnnRequest(query=q, k=0)).hits), 0)
        self.assertEqual(len(self.c.call("AnnSearch", pb.AnnRequest(query=q[:63], k=10)).hits), 0)
        self.assertEqual(len(self.c.call("AnnSearch", pb.AnnRequest(query=q, k=2**32 - 1)).hits), 300)

    # ---- Traverse ------------------------------------------------------------------

    def test_traverse_matches_a_breadth_first_walk(self):
        names = "abcdefg"
        node = {n: self.create(1, body=n.encode(), properties=[text_prop("name", n)]) for n in names}
        links = [("a", "b", "t"), ("a", "c", "t"), ("b", "d", "t"), ("c", "d", "t"), ("d", "e", "t"),
                 ("e", "f", "t"), ("a", "g", "u"), ("g", "f", "t")]
        edges = {}
        for s, t, kind in links:
            edges[(s, t)] = self.create(2, body=edge_body(kind, node[s], node[t]))

        def reference(start, max_hops, types):
            depth, via, order = {start: 0}, {start: 0}, [start]
            queue = deque([start])
            while queue:
                n = queue.popleft()
                if depth[n] == max_hops:
                    continue
                for s, t, kind in links:
                    if s == n and kind in types and t not in depth:
                        depth[t], via[t] = depth[n] + 1, edges[(s, t)]
                        order.append(t)
                        queue.append(t)
            return {(node[n], depth[n], via[n]) for n in order}

        def traverse(**fields):
            return self.c.call("Traverse", pb.TraversalRequest(start_rid=node["a"], **fields))

        one_hop = traverse(edge_types=["t"], limit=100, min_hops=3, direction=1, chunk_size=10)
        self.assertEqual({r.header.rid for r in one_hop.records}, {node["b"], node["c"]})
        self.assertTrue(all(r.depth == 1 and r.via_edge_rid == 0 and not r.properties for r in one_hop.records))
        self.assertFalse(one_hop.HasField("explain"))

        for max_hops, types in ((1, ["t"]), (2, ["t"]), (4, ["t"]), (3, ["t", "u"])):
            walk = traverse(edge_types=types, limit=100, max_hops=max_hops)
            got = {(r.header.rid, r.depth, r.via_edge_rid) for r in walk.records}
            self.assertEqual(got, reference("a", max_hops, types), (max_hops, types))
            for r in walk.records:
                self.assertEqual(r.properties[0].value.string_value, r.body.decode())
            self.assertFalse(walk.HasField("explain"))

        explained = traverse(edge_types=["t"], limit=100, explain=True)
        self.assertEqual(explained.explain.start_rid, node["a"])
        self.assertEqual(explained.explain.steps[0].max_hops, 1)  # max_hops 0 walks one hop
        self.assertEqual(explained.explain.steps[0].records_returned, len(explained.records))
        self.assertEqual(explained.explain.edges_scanned, explained.explain.steps[0].edges_scanned)

        for fields in (dict(limit=100), dict(limit=100, edge_types=["nope"]), dict(edge_types=["t"])):
            self.assertEqual(len(traverse(**fields).records), 0, fields)
            self.assertEqual(len(traverse(max_hops=2, **fields).records), 0, fields)

    # ---- GetTimeline and the metric series -----------------------------------------

    def test_get_timeline_is_not_implemented_by_the_file_engine(self):
        self.assertEqual(status_of(lambda: self.c.call("GetTimeline", pb.GetTimelineRequest(rid=1))),
                         (grpc.StatusCode.UNIMPLEMENTED, "not implemented"))

    def test_z_each_read_moves_its_series_and_the_scrape_passes_promtool(self):
        before = samples(get(self.metrics, "/metrics"))
        self.c.call("FindByProperty", self.find("none-such"))
        self.c.call("AnnSearch", pb.AnnRequest(query=[1.0] * 64, k=0))
        self.c.call("Traverse", pb.TraversalRequest(start_rid=1))
        self.c.call("Traverse", pb.TraversalRequest(start_rid=1, max_hops=2))
        status_of(lambda: self.c.call("GetTimeline", pb.GetTimelineRequest(rid=1)))
        text = get(self.metrics, "/metrics")
        after = samples(text)

        def delta(name, **labels):
            return value(after, name, **labels) - value(before, name, **labels)

        for rpc in ("FindByProperty", "AnnSearch", "Traverse", "TraverseWalk", "GetTimeline"):
            self.assertEqual(delta("vestrion_grpc_requests_total", rpc=rpc), 1, rpc)
        for kind in ("find_by_property", "ann_search", "traverse"):
            self.assertEqual(delta(SHAPE, kind=kind, as_of_bucket="now", result_size_bucket="zero"), 1, kind)
        self.assertFalse([k for k in after if k[0] == SHAPE and ("kind", "get_timeline") in k[1]])
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)


def b3sum(data):
    return subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True,
                          timeout=30).stdout.split()[0].decode()


class InMemoryReadsTest(SharedServerCase):
    """The same reads over the in-memory engine, where they answer differently."""
    in_memory = True

    def create(self, kind, body=b"", properties=(), valid_at=1000, invalid_at=OPEN, episode_id=0):
        h = header(kind, valid_at, invalid_at)
        h.episode_id = episode_id
        return self.c.call("CreateRecord", pb.CreateRequest(header=h, body=body, properties=list(properties))).rid

    def test_get_timeline_digests_and_window(self):
        full = self.create(4, body=b"episode body \x00\xff", valid_at=500, invalid_at=900, episode_id=7)
        empty = self.create(1, body=b"", valid_at=-20)

        def timeline(rid, **bounds):
            return self.c.call("GetTimeline", pb.GetTimelineRequest(rid=rid, **bounds))

        reply = timeline(full)
        self.assertEqual(reply.rid, full)
        self.assertEqual(len(reply.entries), 1)
        e = reply.entries[0]
        self.assertEqual((e.valid_at, e.invalid_at, e.kind, e.episode_id), (500, 900, 4, 7))
        self.assertEqual(e.body_digest.hex(), b3sum(b"episode body \x00\xff"))
        self.assertEqual(timeline(empty).entries[0].body_digest.hex(), b3sum(b""))

        windows = [
            (dict(from_micros=500, to_micros=500), 1),  # both ends included
            (dict(from_micros=0), 1),
            (dict(to_micros=0), 1),                     # to 0 is no bound
            (dict(from_micros=501), 0),
            (dict(to_micros=499), 0),
            (dict(from_micros=900, to_micros=100), 0),  # an empty window is no error
        ]
        for bounds, entries in windows:
            self.assertEqual(len(timeline(full, **bounds).entries), entries, bounds)
        self.assertEqual(len(timeline(empty, from_micros=0).entries), 0)  # from 0 is a bound
        self.assertEqual(len(timeline(empty).entries), 1)
        self.assertEqual(timeline(0).SerializeToString(), b"")
        self.assertEqual(len(timeline((3 << 48) | 12345).entries), 0)

    def test_find_ignores_predicates_and_projection(self):
        rids = [self.create(1, properties=[text_prop("grp", "mem"), text_prop("c", str(i))]) for i in range(5)]
        found = self.c.call("FindByProperty", pb.FindByPropertyRequest(
            record_kind=1, property_name="grp", property_value=b"mem", limit=3, projection=["absent"],
            extra_predicates=[pb.PropertyPredicate(name="c", value=b"4")]))
        self.assertEqual([r.header.rid for r in found], rids[:3])
        self.assertEqual([len(r.properties) for r in found], [2, 2, 2])

    def test_traverse_walks_no_edges(self):
        start = self.create(1, body=b"s", properties=[text_prop("name", "s")])
        other = self.create(1)
        self.create(2, body=edge_body("t", start, other))
        self.assertEqual(len(self.c.call("Traverse", pb.TraversalRequest(
            start_rid=start, edge_types=["t"], limit=10)).records), 0)
        walk = self.c.call("Traverse", pb.TraversalRequest(start_rid=start, edge_types=["t"], limit=10,
                                                           max_hops=3, explain=True))
        self.assertEqual([(r.header.rid, r.depth, r.via_edge_rid) for r in walk.records], [(start, 0, 0)])
        self.assertEqual(walk.records[0].properties[0].value.string_value, "s")
        self.assertEqual(walk.explain.steps[0].max_hops, 0)
        self.assertEqual(walk.explain.edges_scanned, 1)  # the rows it returned
        self.assertEqual(len(self.c.call("Traverse", pb.TraversalRequest(
            start_rid=start, max_hops=3, min_hops=1)).records), 0)


if __name__ == "__main__":
    unittest.main()
