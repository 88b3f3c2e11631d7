"""One server per data folder: a second process on a folder in use fails at start-up before
opening anything, the first keeps serving and loses nothing, and the lock goes with the
process however it ends."""

import os
import unittest

from server_process import OPEN, Server, pb, run_command, temp_data_dir


def create(c, i):
    header = pb.RecordHeaderMsg(kind=1, valid_at=i + 1, invalid_at=OPEN)
    return c.call("CreateRecord", pb.CreateRequest(header=header, body=b"body-%d" % i)).rid


class DataDirLockTest(unittest.TestCase):
    def test_a_second_server_on_a_folder_in_use_exits_and_the_first_loses_nothing(self):
        data = temp_data_dir(self)
        acked = {}
        with Server(data) as first, first.client() as c:
            acked[create(c, 0)] = b"body-0"
            status, out, err = run_command(["--data-dir", data, "--bind", "127.0.0.1:0", "--default-db", "other"])
            self.assertEqual(status, 1)
            self.assertEqual(err, 'Error: Io(Custom { text: "data folder %s is in use by another '
                                  'orvanel-server (lock held)" })\n' % data)
            self.assertNotIn("Tavix ready", out)
            self.assertEqual(sorted(os.listdir(data)), ["default"])  # "other" was never created
            for i in range(1, 10):
                acked[create(c, i)] = b"body-%d" % i
            self.assertEqual(len(acked), 10)
            first.kill()  # SIGKILL: the kernel drops the lock with the process
        with Server(data) as again, again.client() as c:
            for rid, body in acked.items():
                self.assertEqual(c.call("LookupByRid", pb.RidRequest(rid=rid)).body, body)
            self.assertEqual(c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 10)
            self.assertEqual(again.interrupt(), 0)

    def test_a_data_folder_that_cannot_be_made_is_named(self):
        blocker = os.path.join(os.path.dirname(temp_data_dir(self)), "a-file")
        with open(blocker, "w"):
            pass
        data = os.path.join(blocker, "data")
        status, out, err = run_command(["--data-dir", data, "--bind", "127.0.0.1:0"])
        self.assertEqual(status, 1)
        self.assertEqual(err, 'Error: data folder %s: Io(Os { code: 20, text: "Not a directory" })\n' % data)


if __name__ == "__main__":
    unittest.main()
