"""The record store's durable files (docs/FORMATS.md, "The durable files": the WAL segment, the
record index's snapshot, the episode journal, the Nodes' record pages) deleted, emptied, cut by one byte, cut to half,
zeroed from a record boundary in their middle, or put back as the copy taken at the fixture's
maintenance tick, after a graceful and after an unclean stop, over the fixture of
lost_files_test.py (episodes recorded before and after the tick among its writes). Each row
gets what the table says the damage costs: the snapshot and the pages nothing but time (a
replay of the log); the journal the
episodes past its last whole frame; the WAL, a start that fails naming the segment when a file
vouches for more of the log than is left (always so when it is shorter after a graceful stop),
else the writes whose records were cut off, and never a write answered undone otherwise."""

import os
import unittest

import lost_files_test as lost
from lost_files_test import FailedStart, record_starts, RECORDS


def log_end(data, file_name):
    """The end of the last whole record of the log bytes `data`."""
    starts = record_starts(data, file_name)
    return starts[-1] + RECORDS[file_name][1](data, starts[-1]) if starts else 0


class LostRecordFilesTest(lost.LostFilesTest):
    def damages(self, file_name):
        # Record pages carry no checksum: a frame zeroed or put back older is served as it
        # stands (a zero kind byte hides its record) until a full replay writes it again, which
        # no row can foretell record by record (docs/FORMATS.md).
        if file_name == "data.1.":
            return [how for how in lost.DAMAGES if how not in ("zeroed from a record boundary", "an older copy")]
        return lost.DAMAGES

    def rows(self):
        return [("SIGTERM", lost.STORE_FILES, {}), ("SIGKILL", lost.STORE_FILES, {})]

    @classmethod
    def wanted(cls, store, data, stop, file_name, how, after):
        out = store.acknowledged()
        if file_name == "episodes.journal":
            out["episodes"] = store.episodes[:len(record_starts(after, file_name))]
            return [out]
        if file_name in ("record_index.snapshot", "data.1."):
            return [out]
        # The error names the log's last segment, or its folder when none is left.
        wal = os.path.join(data, "default", "wal")
        segment = FailedStart(wal if how == "deleted" else os.path.join(wal, file_name))
        if stop == "SIGTERM" and how == "zeroed from a record boundary":
            return [out]  # its length stands, and a level snapshot has nothing of it read
        if stop == "SIGTERM":
            return [segment]  # every file a graceful stop writes vouches for the whole log
        return [segment, store.acknowledged(log_end(after, file_name))]


if __name__ == "__main__":
    unittest.main(verbosity=2)
