"""What a request that decodes into far more than it weighs costs the server: eight
concurrent 4 MiB CreateRecord frames of empty properties are refused by the decoder's budget,
and the growth of the server's peak resident size (VmHWM) is reported."""

import threading
import unittest

from server_process import Server, pb, peak_resident_kib, temp_data_dir

FRAME = b"\x22\x00" * (1 << 21)  # 2,097,152 empty `properties` entries: exactly 4 MiB
REFUSED = ("failed to decode Protobuf message: CreateRequest.properties: "
           "decoded size exceeds 34603008 bytes")
CONCURRENT = 8


class RequestMemoryTest(unittest.TestCase):
    def test_amplified_frames_are_refused_within_the_decode_budget(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            before = peak_resident_kib(server.proc.pid)
            start = threading.Barrier(CONCURRENT)
            outcomes = [None] * CONCURRENT

            def send(i):
                start.wait()
                outcomes[i] = c.raw_call("CreateRecord", [FRAME], timeout=120)

            threads = [threading.Thread(target=send, args=(i,)) for i in range(CONCURRENT)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            grown_mib = (peak_resident_kib(server.proc.pid) - before) / 1024
            print("peak resident growth under %d concurrent amplified frames: %.1f MiB"
                  % (CONCURRENT, grown_mib), flush=True)
            for out in outcomes:
                self.assertEqual((out.code, out.details), (13, REFUSED))
            # The budget itself is asserted by the decoder's unit tests; here only a bound
            # that no scheduling can break: each request holds at most its frame, its copy
            # and its budget, far below the ~170 MB that each took when decoded in full. (The
            # decoder refuses these before allocating any element: ~40-50 MiB in all.)
            self.assertLess(grown_mib, CONCURRENT * (4 + 4 + 33))
            self.assertTrue(c.call("Ping", pb.PingRequest()).server_version)


if __name__ == "__main__":
    unittest.main()
