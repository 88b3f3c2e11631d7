"""One client never denies another: seeded mixes of hostile shapes from one client beside
legitimate clients (see hostile_mix), scaled down to run for seconds each; and the two loads
of one client against a server on one core with few open files: heads of calls replaced as
fast as the server ends them, and connections at any pace past the connection limit."""

import unittest

import hostile_mix as mixes
from server_process import ONE_CORE, SERVER, TEST_SERVER, Server

BUDGET = 16 * mixes.MIB
# Seeds of the suite, their shapes scaled down so that each runs for seconds on a loaded machine.
SEEDS = (16, 19)
# Seeds whose holders fill the request memory: a legitimate whole request (a 1 MB CreateRecord
# mostly, at times a small FindByProperty or a new InsertStream) finds room only where the holders'
# counts are true between their events (replies read a frame at a time, paused bulk calls) and a
# decode takes what its message will hold: one that took 8 times its bytes (9 MiB of the 16 for a
# 1 MB CreateRecord) had the calls of clients that move bytes given up too.
FILLING_SEEDS = (2, 3, 5, 8, 10, 12, 29, 31, 54)
# A seed whose mix (unread subscriptions, episode chains and streams, stalled InsertStreams, trickled
# uploads, silent connections) refused a whole request for a full request memory, or reset a small
# call, now and then.
MANY_SHAPES_SEEDS = (81,)
SCALE = 0.3
SECONDS = 4
# The flood of never-acknowledged settings is left out here (connection_limits_test has its row):
# on one core the served client's calls take a good part of a second each beside it.
SUITE_SHAPES = [s for s in mixes.SHAPES if s.name != mixes.FLOOD]


class HostileMixes(unittest.TestCase):
    def run_parts(self, server, parts, budget=mixes.DEFAULT_BUDGET, legit_names=tuple(mixes.LEGIT)):
        outcome = mixes.run_mix(server, parts, SECONDS, budget, legit_names)
        print(mixes.report(parts, outcome), flush=True)
        mixes.check(self, parts, outcome)

    def test_seeded_mixes(self):
        self.run_seeds(SEEDS)

    def test_seeded_mixes_whose_holders_fill_the_request_memory(self):
        self.run_seeds(FILLING_SEEDS)

    def test_seeded_mixes_of_many_shapes(self):
        self.run_seeds(MANY_SHAPES_SEEDS)

    def run_seeds(self, seeds):
        for seed in seeds:
            parts = mixes.mix(seed, SCALE, SUITE_SHAPES)
            with self.subTest(seed=seed), \
                    Server(None, ["--request-memory", str(BUDGET)], binary=TEST_SERVER) as server:
                self.run_parts(server, parts, BUDGET)

    def test_heads_replaced_as_fast_as_they_end_on_one_core(self):
        """200 connections of BulkInsert heads, each ended call opened again at once, their
        charges three times the request memory, against a server on one core: a CreateRecord
        every 50 ms and a 1 MB one every second are served."""
        parts = [mixes.Part(mixes.shape("heads only"), 200, 64)]
        budget = 32 * mixes.MIB
        with Server(None, ["--request-memory", str(budget)], binary=TEST_SERVER, nofile=1024, cpus=ONE_CORE) as server:
            self.run_parts(server, parts, budget, ("calls every 50 ms", "1 MB CreateRecord every 1 s"))

    def test_connections_at_any_pace_past_the_limit_on_one_core(self):
        """One client's connections past the connection limit, trickling uploads, reading replies
        slowly and saying nothing: the other client's connections stay served and its new one
        gets in."""
        # Past the limit (about 175 and 750 connections), the test's own descriptors below 1,024
        # (select's).
        for nofile, connections in ((256, (80, 80, 80)), (1024, (300, 300, 200))):
            parts = [mixes.Part(mixes.shape(name), count, 1)
                     for name, count in zip(("trickled uploads", "slowly read finds", "silent connections"), connections)]
            with self.subTest(nofile=nofile), Server(None, nofile=nofile, cpus=ONE_CORE, binary=SERVER) as server:
                self.run_parts(server, parts)


if __name__ == "__main__":
    unittest.main()
