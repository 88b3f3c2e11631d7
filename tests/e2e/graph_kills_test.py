"""Writers over node ids that each name several node records over time (a second node given an
id, the id's node deleted or updated, an edge written through it or moved by UpdateRecord), the
server killed with SIGKILL while their calls are in flight: after each restart every
acknowledged edge between live nodes is walked where the running server placed it, and a call
that landed without its reply counts as made (see id_writers.py)."""

import unittest

from id_writers import kill_rounds
from server_process import temp_data_dir


class KillsWithCallsInFlightTest(unittest.TestCase):
    def test_every_acknowledged_edge_stays_where_it_was_walked(self):
        moved, checked, wrong = kill_rounds(temp_data_dir(self), rounds=4)
        self.assertGreater(checked, 100)
        self.assertEqual(moved, 0, "%d of %d acknowledged edges moved:\n%s" % (moved, checked, "\n".join(wrong)))


if __name__ == "__main__":
    unittest.main()
