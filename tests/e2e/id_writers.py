"""Clients that write over node ids of their own, each id naming several node records over time
(nodes created with an id it already names, deleted, updated without it) with JSON edges through
them, and a model of where the running server places each edge by the README's rule: an id names
the node created last with it; an edge lies at what its ids named when it was written (or when
its last node came). After a kill, a call that was in flight is adopted when the server shows
that it landed, and every acknowledged edge between live nodes is looked for where the model has
it. Shared by the graph kills test and the endpoint log probe."""

import json
import random
import signal
import threading
import time

from server_process import OPEN, Server, pb

NODE, EDGE = 1, 2
UNSENT = object()  # a move whose update was not sent yet


def prop(key, value):
    return pb.Property(key=key, value=pb.PropertyValue(string_value=value))


def header(kind):
    return pb.RecordHeaderMsg(kind=kind, valid_at=1, invalid_at=OPEN)


def edge_body(kind, source, target):
    return json.dumps({"source": source, "target": target, "kind": kind}).encode()


class Writer:
    """One client's writes over three ids of its own, and the placements the running server
    gives them by the README's rule (an id names the node created last with it; an edge lies at
    what its ids named when it was written, or when its last node came)."""

    def __init__(self, name, seed):
        self.ids = [name + x for x in "abc"]
        self.rng = random.Random(seed)
        self.nodes = {}     # rid -> [id, live, carries]
        self.holder = {}    # id -> rid
        self.edges = {}     # edge kind -> [rid, source id, target id, placed (s, t) or None, live]
        self.count = 0
        self.pending = None
        self.moved_from = UNSENT  # the valid_at of the edge that a move in flight leaves as it is
        self.wrong = []    # what moved
        self.history = []  # the acknowledged or adopted calls, in order

    def place(self, kind):
        e = self.edges[kind]
        if e[3] is None and e[1] in self.holder and e[2] in self.holder:
            e[3] = (self.holder[e[1]], self.holder[e[2]])

    def apply(self, op, result):
        self.history.append("%s%s=%s" % (op[0], list(op[1:]), result))
        what = op[0]
        if what == "node":
            self.nodes[result] = [op[1], True, True]
            self.holder[op[1]] = result
            for kind, e in self.edges.items():
                if e[4] and op[1] in (e[1], e[2]):
                    self.place(kind)
        elif what == "edge":
            self.edges[op[1]] = [result, op[2], op[3], None, True]
            self.place(op[1])
        elif what == "delete":
            self.nodes[op[1]][1] = False
        elif what == "update":
            self.nodes[op[1]][2] = False
        elif what == "move":
            e = self.edges[op[1]]
            e[1], e[2], e[3] = op[2], op[3], None
            self.place(op[1])

    def next_op(self):
        r = self.rng.random()
        live = [rid for rid, n in self.nodes.items() if n[1]]
        carrying = [rid for rid, n in self.nodes.items() if n[1] and n[2]]
        edges = [k for k, e in self.edges.items() if e[4]]
        if r < 0.3 or not live:
            return ("node", self.rng.choice(self.ids))
        if r < 0.65:
            self.count += 1
            return ("edge", "%s-e%d" % (self.ids[0], self.count), self.rng.choice(self.ids), self.rng.choice(self.ids))
        if r < 0.75:
            return ("delete", self.rng.choice(live))
        if r < 0.85 and carrying:
            return ("update", self.rng.choice(carrying))
        if edges:
            return ("move", self.rng.choice(edges), self.rng.choice(self.ids), self.rng.choice(self.ids))
        return ("node", self.rng.choice(self.ids))

    def call(self, c, op):
        what = op[0]
        if what == "node":
            return c.call("CreateRecord", pb.CreateRequest(header=header(NODE), properties=[prop("id", op[1])])).rid
        if what == "edge":
            return c.call("CreateRecord", pb.CreateRequest(header=header(EDGE), body=edge_body(op[1], op[2], op[3]),
                                                           properties=[prop("n", op[1])])).rid
        if what in ("delete",):
            c.call("DeleteRecord", pb.DeleteRequest(rid=op[1]))
        elif what == "update":
            c.call("UpdateRecord", pb.UpdateRequest(rid=op[1], body=b"u"))
        elif what == "move":
            e = self.edges[op[1]]
            # A move to the body the edge has already is told apart from one that did not land
            # only by its record's new valid_at.
            self.moved_from = UNSENT
            before = None
            if e[1:3] == [op[2], op[3]]:
                before = c.call("LookupByRid", pb.RidRequest(rid=e[0])).header.valid_at
            self.moved_from = before
            c.call("UpdateRecord", pb.UpdateRequest(rid=e[0], body=edge_body(op[1], op[2], op[3])))
        return None

    def run(self, c, stop):
        while not stop.is_set():
            op = self.next_op()
            self.pending = op
            try:
                result = self.call(c, op)
            except Exception:
                return  # the server is gone: the call stays in flight
            self.apply(op, result)
            self.pending = None

    def adopt(self, c):
        """The call in flight at the kill, when the server shows that it landed."""
        op, self.pending = self.pending, None
        if op is None:
            return
        what = op[0]
        if what in ("node", "edge"):
            kind, key, value = (NODE, "id", op[1]) if what == "node" else (EDGE, "n", op[1])
            found = [r.header.rid for r in c.call("FindByProperty", pb.FindByPropertyRequest(
                record_kind=kind, property_name=key, property_value=value.encode()))]
            known = self.nodes if what == "node" else {e[0] for e in self.edges.values()}
            fresh = [rid for rid in found if rid not in known]
            if fresh:
                self.apply(op, fresh[0])
            return
        rid = op[1] if what in ("delete", "update") else self.edges[op[1]][0]
        try:
            record = c.call("LookupByRid", pb.RidRequest(rid=rid))
            body, valid_at = record.body, record.header.valid_at
        except Exception:
            body = valid_at = None
        if what == "delete" and body is None:
            self.apply(op, None)
        elif what == "update" and body == b"u":
            self.apply(op, None)
        elif (what == "move" and self.moved_from is not UNSENT and body == edge_body(op[1], op[2], op[3])
              and valid_at != self.moved_from):
            self.apply(op, None)

    def moved(self, c):
        """Edges between live nodes not walked where the model has them: (moved, checked)."""
        moved = checked = 0
        for kind, e in self.edges.items():
            if not e[4] or e[3] is None:
                continue
            s, t = e[3]
            # A walk lists each node once and leaves out its start: a loop shows nothing.
            if s == t or not (self.nodes[s][1] and self.nodes[t][1]):
                continue
            checked += 1
            rows = c.call("Traverse", pb.TraversalRequest(start_rid=s, edge_types=[kind], limit=10, min_hops=1,
                                                          max_hops=1)).records
            got = sorted(r.header.rid for r in rows)
            if got != [t]:
                moved += 1
                self.wrong.append("%s %s -> %s: expected %s, walked to %s (log: %s)" % (
                    kind, e[1], e[2], (s, t), got, " ".join(self.history[-12:])))
        return moved, checked


    def strays(self, c):
        """Walk answers that differ from the model: from each live node, one hop over all of this
        writer's edge types, the nodes reached against those its edges between live nodes reach
        (an edge walked from a node the model does not have it at shows here). (differing,
        checked)."""
        kinds = sorted(k for k, e in self.edges.items() if e[4])
        if not kinds:
            return 0, 0
        differing = checked = 0
        for n, (_, live, _) in self.nodes.items():
            if not live:
                continue
            want = sorted(e[3][1] for e in self.edges.values()
                          if e[4] and e[3] is not None and e[3][0] == n and e[3][1] != n and self.nodes[e[3][1]][1])
            rows = c.call("Traverse", pb.TraversalRequest(start_rid=n, edge_types=kinds, limit=10000)).records
            got = sorted(r.header.rid for r in rows if r.header.rid != n)
            checked += 1
            if got != want:
                differing += 1
                self.wrong.append("walk from %d: expected %s, walked to %s (log: %s)" % (
                    n, want, got, " ".join(self.history[-12:])))
        return differing, checked

    def unfound(self, c):
        """Live nodes that still carry their id and that FindByProperty does not find by it."""
        out = []
        for rid, (node_id, live, carries) in self.nodes.items():
            if not (live and carries):
                continue
            found = [r.header.rid for r in c.call("FindByProperty", pb.FindByPropertyRequest(
                record_kind=NODE, property_name="id", property_value=node_id.encode()))]
            if rid not in found:
                out.append("node %d not found by its id %s (found %s)" % (rid, node_id, found))
        return out


def kill_rounds(data, rounds, writers=4, seed=7, stops=("kill",), walks=None, **server_args):
    """`rounds` servers over `data`, each stopped while the writers' calls are in flight, in turn
    by each of `stops` ("kill": SIGKILL, "term": SIGTERM); each restart adopts what landed, looks
    for every edge and finds every live node by its id, and, given a dict `walks`, adds to it the
    walk answers checked and differing (Writer.strays). (moved, checked, what moved, nodes not
    found), summed."""
    clients_of = [Writer("w%d" % i, seed + i) for i in range(writers)]
    moved = checked = 0
    unfound = []
    rng = random.Random(seed)
    for r in range(rounds):
        server = Server(data, **server_args)
        try:
            clients = [server.client() for _ in clients_of]
            if r:
                for w, c in zip(clients_of, clients):
                    w.history.append("-- " + stops[(r - 1) % len(stops)])
                    w.adopt(c)
                for w, c in zip(clients_of, clients):
                    m, k = w.moved(c)
                    moved, checked = moved + m, checked + k
                    unfound += w.unfound(c)
                    if walks is not None:
                        d, k = w.strays(c)
                        walks["differing"] = walks.get("differing", 0) + d
                        walks["checked"] = walks.get("checked", 0) + k
            stop = threading.Event()
            threads = [threading.Thread(target=w.run, args=(c, stop)) for w, c in zip(clients_of, clients)]
            for t in threads:
                t.start()
            # The kill falls after a random number of acknowledged calls per writer, whatever the
            # machine's speed; the bound only ends a writer that stalled.
            target = [len(w.history) + 40 + rng.randrange(80) for w in clients_of]
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and any(len(w.history) < n for w, n in zip(clients_of, target)):
                time.sleep(0.01)
            if stops[r % len(stops)] == "term":
                server.interrupt(sig=signal.SIGTERM)
            else:
                server.kill()
            stop.set()
            for t in threads:
                t.join(30)
        finally:
            server.close()
    return moved, checked, [line for w in clients_of for line in w.wrong], unfound
