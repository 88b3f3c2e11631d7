"""A walk gives the same answer while the server runs, after a Ctrl-C restart (the read-view
reloaded from the edge log) and after a SIGKILL restart (the read-view rebuilt from the records),
over the edge writes that change what a walk sees: an updated edge (alone or in a transaction),
an edge created before its node, deleted and ended edges, an ended node, a node not valid yet,
the empty edge type, and JSON edges whose id names more than one node record over time: a fact's
history (the old version ended, the new one created with the same id), two live nodes with one
id, and an id given to a new node after its node was deleted or updated. Each edge keeps the
node the running server placed it at. And the first walk after a start takes every edge whose
nodes exist, those whose nodes are created right then included."""

import json
import signal
import struct
import unittest

from id_writers import kill_rounds
from server_process import OPEN, Server, pb, temp_data_dir

NODE, EDGE = 1, 2
T_CREATED, T_ENDED, T_BETWEEN = 100, 200, 150


def json_edge(kind, source, target):
    return json.dumps({"source": source, "target": target, "kind": kind}).encode()


def fixed_edge(kind, source, target):
    name = kind.encode()
    return struct.pack("<H", len(name)) + name + struct.pack("<QQ", source, target)


class Graph:
    """Writes over one client; records are valid from T_CREATED unless told otherwise."""

    def __init__(self, c):
        self.c = c

    def create(self, kind, body=b"", uuid=None, valid_at=T_CREATED):
        props = [pb.Property(key="id", value=pb.PropertyValue(string_value=uuid))] if uuid else []
        header = pb.RecordHeaderMsg(kind=kind, valid_at=valid_at, invalid_at=OPEN)
        return self.c.call("CreateRecord", pb.CreateRequest(header=header, body=body, properties=props)).rid

    def nodes(self, *uuids):
        return [self.create(NODE, uuid=u) for u in uuids]

    def end(self, rid, at=T_ENDED):
        self.c.call("TombstoneAt", pb.TombstoneAtRequest(rid=rid, invalid_at_micros=at))

    def delete(self, rid):
        self.c.call("DeleteRecord", pb.DeleteRequest(rid=rid))


def shared_ids(g):
    """The cases where one id names several node records, with JSON edges and, where the edge
    can name the node's record itself, with binary ones."""
    rows = []

    # The README's history pattern: the old version ends at T_ENDED, the new one starts then,
    # and an edge is written after each.
    y, old = g.nodes("hist-y", "hist-x")
    g.create(EDGE, json_edge("hist", "hist-y", "hist-x"))
    g.end(old)
    new = g.create(NODE, uuid="hist-x", valid_at=T_ENDED)
    g.create(EDGE, json_edge("hist", "hist-y", "hist-x"))
    bin_y, bin_old = g.nodes("hist-bin-y", "hist-bin-x")
    g.create(EDGE, fixed_edge("hist-bin", bin_y, bin_old))
    g.end(bin_old)
    bin_new = g.create(NODE, uuid="hist-bin-x", valid_at=T_ENDED)
    g.create(EDGE, fixed_edge("hist-bin", bin_y, bin_new))
    for kind, start, before, after in (("hist", y, old, new), ("hist-bin", bin_y, bin_old, bin_new)):
        rows += [("history, %s edges, now" % kind, start, [kind], 0, 2, 0, {(after, 1)}),
                 ("history, %s edges, now, one hop" % kind, start, [kind], 0, 0, 0, {(after, 1)}),
                 ("history, %s edges, before the change" % kind, start, [kind], T_BETWEEN, 2, 0, {(before, 1)}),
                 ("history, %s edges, old version looks back" % kind, before, [kind], T_BETWEEN, 1, 1, {(start, 1)})]

    # Two live nodes carry one id; an edge names it after each was created.
    z, first = g.nodes("twin-z", "twin")
    g.create(EDGE, json_edge("twin", "twin-z", "twin"))
    second, = g.nodes("twin")
    g.create(EDGE, json_edge("twin", "twin-z", "twin"))
    rows += [("one id on two live nodes", z, ["twin"], 0, 2, 0, {(first, 1), (second, 1)}),
             ("one id on two live nodes, one hop", z, ["twin"], 0, 0, 0, {(first, 1), (second, 1)}),
             ("one id on two live nodes, the first looks back", first, ["twin"], 0, 1, 1, {(z, 1)})]

    # An id whose node was deleted, then given to a new node.
    w, gone = g.nodes("reuse-w", "reuse")
    g.create(EDGE, json_edge("reuse", "reuse-w", "reuse"))
    g.delete(gone)
    reborn, = g.nodes("reuse")
    g.create(EDGE, json_edge("reuse", "reuse-w", "reuse"))
    # An UpdateRecord drops a node's properties: its id goes to the next node created with it.
    u, kept = g.nodes("upd-u", "upd")
    g.create(EDGE, json_edge("upd", "upd-u", "upd"))
    g.c.call("UpdateRecord", pb.UpdateRequest(rid=kept, body=b"updated"))
    fresh, = g.nodes("upd")
    g.create(EDGE, json_edge("upd", "upd-u", "upd"))
    rows += [("id given anew after an update", u, ["upd"], 0, 0, 0, {(kept, 1), (fresh, 1)})]

    rows += [("id reused after a delete", w, ["reuse"], 0, 2, 0, {(reborn, 1)}),
             ("id reused after a delete, one hop", w, ["reuse"], 0, 0, 0, {(reborn, 1)}),
             ("id reused after a delete, the new node looks back", reborn, ["reuse"], 0, 1, 1, {(w, 1)})]
    return rows


def build(g):
    """Writes every case; the rows (case, start, edge types, as_of, max_hops, direction, expected
    (rid, depth) pairs; max_hops 0 is the one-hop query), and the start of the edge whose node
    the test creates after the first restart."""
    rows = []

    a, b, x = g.nodes("up-a", "up-b", "up-x")
    moved = g.create(EDGE, json_edge("moved", "up-a", "up-b"))
    g.c.call("UpdateRecord", pb.UpdateRequest(rid=moved, body=json_edge("moved", "up-a", "up-x")))
    rows += [("updated edge", a, ["moved"], 0, 2, 0, {(x, 1)}),
             ("updated edge, one hop", a, ["moved"], 0, 0, 0, {(x, 1)}),
             ("updated edge, old target looks back", b, ["moved"], 0, 1, 1, set()),
             ("updated edge, new target looks back", x, ["moved"], 0, 1, 1, {(a, 1)})]

    a, b, x = g.nodes("tx-a", "tx-b", "tx-x")
    moved = g.create(EDGE, fixed_edge("tx", a, b))
    g.c.call("BeginTransaction", pb.EmptyRequest())
    g.c.call("UpdateRecord", pb.UpdateRequest(rid=moved, body=fixed_edge("tx", a, x)))
    g.c.call("CommitTransaction", pb.TxHandle())
    rows += [("edge updated in a transaction", a, ["tx"], 0, 2, 0, {(x, 1)})]

    a, b = g.nodes("gone-a", "gone-b")
    gone = g.create(EDGE, json_edge("gone", "gone-a", "gone-b"))
    g.c.call("UpdateRecord", pb.UpdateRequest(rid=gone, body=json_edge("gone", "gone-a", "nobody-yet")))
    rows += [("edge updated to a node not there", a, ["gone"], 0, 2, 0, set())]

    a, = g.nodes("early-a")
    g.create(EDGE, json_edge("early", "early-a", "early-b"))
    b, = g.nodes("early-b")
    rows += [("edge created before its node", a, ["early"], 0, 2, 0, {(b, 1)}),
             ("edge created before its node, looking back", b, ["early"], 0, 1, 1, {(a, 1)})]

    # This one's node comes only after the first restart: until then nothing is walked.
    later_a, = g.nodes("later-a")
    g.create(EDGE, json_edge("later", "later-a", "later-b"))
    rows += [("edge whose node is not there yet", later_a, ["later"], 0, 2, 0, set())]

    a, b = g.nodes("cut-a", "cut-b")
    g.c.call("DeleteRecord", pb.DeleteRequest(rid=g.create(EDGE, fixed_edge("cut", a, b))))
    rows += [("deleted edge", a, ["cut"], 0, 2, 0, set())]

    a, b = g.nodes("ended-a", "ended-b")
    g.end(g.create(EDGE, fixed_edge("ended", a, b)))
    rows += [("ended edge", a, ["ended"], 0, 2, 0, set()),
             ("ended edge, before its end", a, ["ended"], T_BETWEEN, 2, 0, {(b, 1)})]

    a, b, c, d = g.nodes("via-a", "via-b", "via-c", "via-d")
    for s, t in ((a, b), (b, c), (a, d)):
        g.create(EDGE, fixed_edge("via", s, t))
    g.end(b)
    rows += [("ended node", a, ["via"], 0, 2, 0, {(d, 1)}),
             ("ended node, one hop", a, ["via"], 0, 0, 0, {(d, 1)}),
             ("ended node, before its end", a, ["via"], T_BETWEEN, 2, 0, {(b, 1), (c, 2), (d, 1)}),
             ("ended node, one hop before its end", a, ["via"], T_BETWEEN, 0, 0, {(b, 1), (d, 1)}),
             ("ended node, looking back", c, ["via"], 0, 2, 1, set())]

    a, = g.nodes("young-a")
    b = g.create(NODE, uuid="young-b", valid_at=T_ENDED)
    g.create(EDGE, fixed_edge("young", a, b))
    rows += [("node not valid yet", a, ["young"], T_BETWEEN, 2, 0, set()),
             ("node not valid yet, one hop", a, ["young"], T_BETWEEN, 0, 0, set()),
             ("node valid by now", a, ["young"], 0, 2, 0, {(b, 1)})]

    a, b = g.nodes("empty-a", "empty-b")
    g.create(EDGE, fixed_edge("", a, b))
    rows += [("empty edge type", a, [""], 0, 2, 0, {(b, 1)})]
    return rows + shared_ids(g), later_a


def messages(server, index):
    return [e["fields"]["message"] for e in server.events() if e["fields"].get("index", index) == index]


class WalkAfterRestartTest(unittest.TestCase):
    def check_rows(self, c, rows, when):
        """Adds a line to self.wrong for each row answered otherwise than expected."""
        for case, start, types, as_of, max_hops, direction, expected in rows:
            reply = c.call("Traverse", pb.TraversalRequest(start_rid=start, edge_types=types, as_of_micros=as_of,
                                                           limit=100, min_hops=1, max_hops=max_hops,
                                                           direction=direction))
            got = sorted((r.header.rid, r.depth) for r in reply.records)
            if got != sorted(expected):
                self.wrong.append("%s, %s: %s, expected %s" % (case, when, got, sorted(expected)))

    def test_walks_agree_while_running_and_after_every_kind_of_stop(self):
        self.wrong = []
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            rows, later_a = build(Graph(c))
            self.check_rows(c, rows, "while running")
            c.close()
            self.assertEqual(server.interrupt(), 0)

        with Server(data) as server, server.client() as c:
            self.assertIn("edge_adj fast-path: recovered from manifest, skipping iter_live Edge rebuild",
                          messages(server, "edge_adj"))
            self.check_rows(c, rows, "after a Ctrl-C restart")
            # The node that an edge has waited for since before the restart; the edge log's
            # manifest is now behind the records.
            later_b, = Graph(c).nodes("later-b")
            rows = [r for r in rows if r[0] != "edge whose node is not there yet"]
            rows += [("edge whose node came after a restart", later_a, ["later"], 0, 2, 0, {(later_b, 1)})]
            self.check_rows(c, rows, "after a Ctrl-C restart, once the node came")
            c.close()
            server.kill()

        with Server(data) as server, server.client() as c:
            self.assertIn("manifest stale (recovered LSN < WAL high-water), falling back to iter_live rebuild",
                          messages(server, "edge_adj"))
            self.check_rows(c, rows, "after a SIGKILL restart")
        self.assertEqual(self.wrong, [], "\n".join(self.wrong))

    def test_shared_ids_after_a_kill_at_once_then_a_sigterm(self):
        self.wrong = []
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            rows = shared_ids(Graph(c))
            c.close()
            server.kill()

        with Server(data) as server, server.client() as c:
            self.check_rows(c, rows, "after a SIGKILL restart")
            c.close()
            self.assertEqual(server.interrupt(sig=signal.SIGTERM), 0)

        with Server(data) as server, server.client() as c:
            self.check_rows(c, rows, "after a SIGTERM restart")
        self.assertEqual(self.wrong, [], "\n".join(self.wrong))


class KillsWithCallsInFlightTest(unittest.TestCase):
    def test_every_acknowledged_edge_stays_where_it_was_walked(self):
        # Writers over ids that name several nodes, killed while their calls are in flight.
        moved, checked, wrong = kill_rounds(temp_data_dir(self), rounds=4)
        self.assertGreater(checked, 100)
        self.assertEqual(moved, 0, "%d of %d acknowledged edges moved:\n%s" % (moved, checked, "\n".join(wrong)))


class FirstWalkAfterStartTest(unittest.TestCase):
    # The store counts as large, so an index found stale may be left to the background repair,
    # and that repair pauses after every record: a start that left the graph to it would answer
    # the first walk before it came by the edges.
    ENV = {"PENDRAKE_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN": "0",
           "ORVANEL_HNSW_REBUILD_YIELD_EVERY": "1", "ORVANEL_HNSW_REBUILD_YIELD_MS": "50"}

    def test_the_first_walk_takes_edges_whose_nodes_came_right_after_the_start(self):
        leaves = ["leaf-%d" % i for i in range(20)]
        for stop in ("Ctrl-C", "SIGKILL"):
            with self.subTest(stop=stop):
                data = temp_data_dir(self)
                with Server(data, env=self.ENV) as server, server.client() as c:
                    g = Graph(c)
                    hub, old = g.nodes("hub", "old")
                    g.create(EDGE, json_edge("waits", "hub", "old"))
                    for leaf in leaves:
                        g.create(EDGE, json_edge("waits", "hub", leaf))
                    c.close()
                    if stop == "SIGKILL":
                        server.kill()
                    else:
                        self.assertEqual(server.interrupt(), 0)
                with Server(data, env=self.ENV) as server, server.client() as c:
                    created = Graph(c).nodes(*leaves)
                    reply = c.call("Traverse", pb.TraversalRequest(start_rid=hub, edge_types=["waits"], limit=100,
                                                                   min_hops=1, max_hops=1))
                    self.assertEqual(sorted(r.header.rid for r in reply.records), sorted(created + [old]))


if __name__ == "__main__":
    unittest.main()
