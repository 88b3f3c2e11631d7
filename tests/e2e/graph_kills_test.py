"""Writers over node ids that each name several node records over time (a second node given an
id, the id's node deleted or updated, an edge written through it or moved by UpdateRecord), the
server stopped with SIGKILL or SIGTERM, in turn, while their calls are in flight: after each
restart every acknowledged edge between live nodes is walked where the running server placed it,
every live node is found by its id, and a call that landed without its reply counts as made (see
id_writers.py)."""

import unittest

from id_writers import kill_rounds
from server_process import temp_data_dir


class KillsWithCallsInFlightTest(unittest.TestCase):
    def test_every_acknowledged_edge_stays_where_it_was_walked(self):
        # Opened as a store too large to rebuild any index during the start: what it finds must
        # be whole from the first call all the same.
        # Graceful stops between the kills: a clean start must keep what an unclean one gave.
        moved, checked, wrong, unfound = kill_rounds(temp_data_dir(self), rounds=4, stops=("kill", "term"),
                                                     env={"ORVANEL_STRUCTURAL_REBUILD_MAX_RECORDS_ON_OPEN": "0"})
        self.assertGreater(checked, 100)
        self.assertEqual(moved, 0, "%d of %d acknowledged edges moved:\n%s" % (moved, checked, "\n".join(wrong)))
        self.assertEqual(unfound, [])


if __name__ == "__main__":
    unittest.main()
