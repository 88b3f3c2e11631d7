"""Hostile mixes at length, on demand (not part of the test suite): the mixes of
tests/e2e/hostile_mix.py, every shape (the flood of never-acknowledged settings too) at full
scale, against each build given, the builds alternating within each seed.

  mixes   each seed of MIX_SEEDS (5,6,10) for MIX_SECONDS (45) against a test server with a
          request memory of MIX_BUDGET bytes (16 MiB), at MIX_SCALE (1); with MIX_STOCK=1
          against the stock server (its 512 MiB), the shapes that need the test server left
          out of the seeds' picks (for builds without a test server).
  rows    one client against the stock server on one core (ROWS_CORE, the last one this process
          may use) for MIX_SECONDS: 200 connections x 1,024 BulkInsert heads, each ended call
          opened again, under 1,024 open files; and connections past the connection limit under
          256 and 1,024 open files (trickled uploads, slowly read finds, silent connections, and
          the flood of never-acknowledged settings unless ROWS_FLOOD=0); with ROWS_ALONE=1 also each
          of those but the silent ones alone under each limit; ROWS_PICK, the rows to run by their
          index in that table (joined by ","); with ROWS_APART=1 the hostile client runs in a
          process of its own, on half the cores left beside ROWS_CORE, the legitimate clients
          here on the other half (in one process the attack's loops and the clients share one
          interpreter: a server that slows the attack gives the clients it measures more of it).

Give build directories after the mode (the source folder's build when none is given); each run
prints the mix, every legitimate client's outcomes, served/s and p99, the server's peak resident
growth against its bound, whether a new connection got in (and of one tried every second, how
many were served), the server's CPU seconds and how soon it was idle after the hostile client left.
ROWS_RUNS / MIX_RUNS repeat each (1).

Run with the system python from the source folder:
  ORVANEL_SOURCE_DIR=$PWD ORVANEL_BUILD_DIR=$PWD/build /usr/bin/python3 bench/rpc/hostile_mix_probe.py mixes \\
      /work/main/build build
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

import connection_limits_test as limits  # noqa: E402
import hostile_mix as mixes  # noqa: E402
from server_process import Server  # noqa: E402


def builds():
    return sys.argv[2:] or [os.environ["ORVANEL_BUILD_DIR"]]


class Newcomers(threading.Thread):
    """A new connection of the legitimate client every second, a Ping on it, while it runs: how
    many got it answered of those tried."""

    def __init__(self, address):
        super().__init__(daemon=True)
        self.address, self.stopped, self.tried, self.served = address, threading.Event(), 0, 0

    def run(self):
        while not self.stopped.wait(1.0):
            self.tried += 1
            self.served += limits.new_client_outcome(self.address) == limits.SERVED

    def stop(self):
        self.stopped.set()
        self.join(30)
        return "new connections served %d of %d tried" % (self.served, self.tried)


def run(build, binary, parts, seconds, budget, legit_names=tuple(mixes.LEGIT), attack_of=mixes.Attack,
        **server_limits):
    args = ["--request-memory", str(budget)] if budget != mixes.DEFAULT_BUDGET else []
    with Server(None, args, binary=os.path.join(build, binary), **server_limits) as server:
        newcomers = Newcomers(server.address)
        newcomers.start()
        try:
            outcome = mixes.run_mix(server, parts, seconds, budget, legit_names, attack_of)
        except AssertionError as error:  # a mix the server never got through: the next one runs
            print("%s: %s\n  did not run: %s; %s" % (build, mixes.describe(parts), error, newcomers.stop()),
                  flush=True)
            return
        tried = newcomers.stop()
    print("%s: %s; %s" % (build, mixes.report(parts, outcome), tried), flush=True)


def seeded():
    seconds = float(os.environ.get("MIX_SECONDS", "45"))
    scale = float(os.environ.get("MIX_SCALE", "1"))
    stock = os.environ.get("MIX_STOCK") == "1"
    budget = mixes.DEFAULT_BUDGET if stock else int(os.environ.get("MIX_BUDGET", str(16 * mixes.MIB)))
    binary = "orvanel-server" if stock else os.path.join("tests", "support", "orvanel-test-server")
    shapes = [s for s in mixes.SHAPES if not (stock and s.test_server)]
    for seed in [int(s) for s in os.environ.get("MIX_SEEDS", "5,6,10").split(",")]:
        parts = mixes.mix(seed, scale, shapes)
        for _ in range(int(os.environ.get("MIX_RUNS", "1"))):
            for build in builds():
                print("seed %d" % seed, end=", ", flush=True)
                run(build, binary, parts, seconds, budget)


def row_table():
    heads = [mixes.Part(mixes.shape("heads only"), 200, 1024)]
    paced = ("trickled uploads", "slowly read finds", "silent connections", mixes.FLOOD)
    flood = os.environ.get("ROWS_FLOOD", "1") == "1"
    table = [("heads replaced at once, 1,024 files", heads, 1024, ("calls every 50 ms", "1 MB CreateRecord every 1 s"))]
    # Past the limit (about 175 and 750 connections) with the process's descriptors below select's 1,024.
    for nofile, counts in ((256, (80, 80, 80, 200 * flood)), (1024, (200, 200, 100, 300) if flood else (300, 300, 200, 0))):
        table.append(("connections past the limit, %d files" % nofile,
                      [mixes.Part(mixes.shape(name), count, 1) for name, count in zip(paced, counts) if count], nofile,
                      tuple(mixes.LEGIT)))
    # Each paced shape alone past the limit, when asked: as many connections as the hostile
    # client's select takes (the flood keeps its last 400 open).
    if os.environ.get("ROWS_ALONE") == "1":
        for nofile, count in ((256, 200), (1024, mixes.MOST_CONNECTIONS)):
            for name in ("trickled uploads", "slowly read finds") + ((mixes.FLOOD,) if flood else ()):
                table.append(("%s alone, %d files" % (name, nofile),
                              [mixes.Part(mixes.shape(name), min(count, 400) if name == mixes.FLOOD else count,
                                          1024 if name == mixes.FLOOD else 1)], nofile, tuple(mixes.LEGIT)))
    return table


class AttackApart:
    """The hostile client of row `index` in a process of its own on `cores` (this file's `attack`
    mode), as mixes.Attack's face: in one process its connections' loops and the legitimate
    clients share one interpreter, and a server that slows the attack frees the interpreter for
    the clients it measures."""

    def __init__(self, index, cores):
        self.index, self.cores, self.lines, self.child = index, cores, [], None

    def __call__(self, address, parts):
        self.address = address
        return self

    def start(self):
        self.child = subprocess.Popen(
            [sys.executable, __file__, "attack", self.address, str(self.index), ",".join(map(str, self.cores))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=lambda: self.lines.extend(self.child.stdout), daemon=True)
        self.reader.start()

    def opened(self):
        return "opened\n" in self.lines

    def stop(self):
        try:
            self.child.stdin.write("stop\n")
            self.child.stdin.close()
        except OSError:
            pass  # the child is gone: its count below says what it opened
        self.child.wait(120)
        self.reader.join(10)

    def connections_opened(self):
        counts = [int(line) for line in self.lines if line.strip().isdigit()]
        return counts[-1] if counts else 0


def attack():
    """The child of AttackApart: argv address, row index, cores; "opened" once every hostile
    connection is, the count of connections opened once told to stop."""
    address, index, cores = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    os.sched_setaffinity(0, {int(c) for c in cores.split(",")})
    hostile = mixes.Attack(address, row_table()[index][1])
    hostile.start()
    while not hostile.opened():
        time.sleep(0.2)
    print("opened", flush=True)
    sys.stdin.readline()
    hostile.stop()
    print(hostile.connections_opened(), flush=True)


def rows():
    seconds = float(os.environ.get("MIX_SECONDS", "45"))
    core = {int(os.environ.get("ROWS_CORE", max(os.sched_getaffinity(0))))}
    table = list(enumerate(row_table()))
    picked = os.environ.get("ROWS_PICK")  # indexes into the table, joined by ","
    if picked:
        table = [table[int(i)] for i in picked.split(",")]
    # With ROWS_APART=1 the hostile client runs in a process of its own on half the cores left,
    # this one (the legitimate clients) on the other half.
    apart = os.environ.get("ROWS_APART") == "1"
    left = sorted(os.sched_getaffinity(0) - core)
    hostile_cores = left[:max(1, len(left) // 2)]
    if apart and len(left) > 1:
        os.sched_setaffinity(0, set(left) - set(hostile_cores))
    for index, (name, parts, nofile, legit_names) in table:
        attack_of = AttackApart(index, hostile_cores) if apart else mixes.Attack
        for _ in range(int(os.environ.get("ROWS_RUNS", "1"))):
            for build in builds():
                print("%s%s, core %s" % (name, ", hostile client apart" if apart else "", sorted(core)), end=": ",
                      flush=True)
                run(build, "orvanel-server", parts, seconds, mixes.DEFAULT_BUDGET, legit_names, attack_of, nofile=nofile,
                    cpus=core)


if __name__ == "__main__":
    {"mixes": seeded, "rows": rows, "attack": attack}[sys.argv[1]]()
