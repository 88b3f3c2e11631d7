"""Durable JSON edge creates end to end, against two servers in the same run: CreateRecord of Edge
records whose body names its nodes by id, from separate Python grpcio client processes with one
call in flight each, in rounds that alternate between the server under test (ORVANEL_SERVER) and
a baseline build (ORVANEL_SERVER_BASE), each over a fresh data folder. Every edge names two of 64
nodes whose ids each name one node record; with `claimed`, every edge's target is an id that
names two node records (its edges are pinned in the endpoint log); with `nodes`, each call
creates a Node with an id of its own instead (a property-log and a node-id-log append each).
Prints min/median/max of each server's rate and of their ratio.

    ORVANEL_SERVER=<build>/orvanel-server ORVANEL_SERVER_BASE=<base build>/orvanel-server \\
        /usr/bin/python3 durable_edge_creates.py [clients] [rounds] [seconds] [claimed|nodes]
"""

import functools
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import time

import grpc

import durable_creates as dc

PATH = "/orvanel.v1.Orvanel/CreateRecord"
NODES = 64
OPEN = 2**63 - 1


def create_request(kind, body=b"", uuid=None):
    header = dc.field(2, 0, dc.varint(1)) + dc.field(3, 0, dc.varint(OPEN)) + dc.field(6, 0, dc.varint(kind))
    out = dc.field(1, 2, dc.varint(len(header)) + header)
    if body:
        out += dc.field(2, 2, dc.varint(len(body)) + body)
    if uuid is not None:
        text = uuid.encode()
        value = dc.field(1, 2, dc.varint(len(text)) + text)
        prop = dc.field(1, 2, dc.varint(2) + b"id") + dc.field(2, 2, dc.varint(len(value)) + value)
        out += dc.field(4, 2, dc.varint(len(prop)) + prop)
    return out


def edge_body(i, claimed):
    target = "hot" if claimed else "n%d" % ((i + 1) % NODES)
    return json.dumps({"source": "n%d" % (i % NODES), "target": target, "kind": "bench"}).encode()


def edge_create(i, claimed):
    return create_request(2, edge_body(i, claimed))


def node_create(i):
    return create_request(1, uuid="w%d" % i)


def prepare(address, claimed):
    channel = grpc.insecure_channel(address)
    grpc.channel_ready_future(channel).result(timeout=30)
    call = channel.unary_unary(PATH, request_serializer=lambda b: b, response_deserializer=lambda b: b)
    for n in range(NODES):
        call(create_request(1, uuid="n%d" % n), timeout=30)
    if claimed:
        for _ in range(2):
            call(create_request(1, uuid="hot"), timeout=30)
    channel.close()


class Side:
    def __init__(self, binary, data, clients, mode, manager):
        dc.SERVER = binary
        self.server, address = dc.start_server(data)
        # In a process of its own: this one forks the clients and must hold no gRPC state.
        setup = multiprocessing.Process(target=prepare, args=(address, mode == "claimed"))
        setup.start()
        setup.join()
        self.counts = manager.list([None] * clients)
        self.go, self.stop = multiprocessing.Event(), multiprocessing.Event()
        request = node_create if mode == "nodes" else functools.partial(edge_create, claimed=mode == "claimed")
        self.procs = [multiprocessing.Process(target=dc.client, args=(address, c, self.go, self.stop, self.counts, request))
                      for c in range(clients)]
        for p in self.procs:
            p.start()

    def round(self, seconds):
        for c in range(len(self.counts)):
            self.counts[c] = None
        self.go.set()
        t0 = time.monotonic()
        time.sleep(seconds)
        self.go.clear()
        while any(n is None for n in self.counts):
            time.sleep(0.01)
        return sum(self.counts) / (time.monotonic() - t0)

    def close(self):
        self.stop.set()
        self.go.set()
        for p in self.procs:
            p.join(30)
        self.server.kill()
        self.server.wait()


def main():
    clients = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    mode = sys.argv[4] if len(sys.argv) > 4 else "unique"
    ours, base = os.environ["ORVANEL_SERVER"], os.environ["ORVANEL_SERVER_BASE"]
    manager = multiprocessing.Manager()
    with tempfile.TemporaryDirectory() as tmp:
        sides = {}
        try:
            for name, binary in (("base", base), ("ours", ours)):
                sides[name] = Side(binary, os.path.join(tmp, name), clients, mode, manager)
            rates = {"base": [], "ours": []}
            for r in range(rounds + 1):  # the first round warms up and is not counted
                order = ("base", "ours") if r % 2 else ("ours", "base")
                got = {name: sides[name].round(seconds) for name in order}
                if r:
                    for name in got:
                        rates[name].append(got[name])
        finally:
            for side in sides.values():
                side.close()
    ratio = [o / b for o, b in zip(rates["ours"], rates["base"])]
    what = "node" if mode == "nodes" else "edge"
    print("clients %d, rounds %d of %.1f s, %s" % (clients, rounds, seconds, mode))
    print("base %s creates/s: " % what + dc.spread(rates["base"]))
    print("ours %s creates/s: " % what + dc.spread(rates["ours"]))
    print("ours / base: min %.2f / median %.2f / max %.2f" % (min(ratio), statistics.median(ratio), max(ratio)))


if __name__ == "__main__":
    main()
