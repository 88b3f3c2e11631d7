"""Calls that wait for their clients hold no thread: 2,000 client-streaming and bidirectional
calls opened and left idle over the real server, and a CreateRecord of another client still
completes (its latency is reported); the server's blocking threads do not grow with the idle
calls, and each idle call then ends as usual once its client half-closes."""

import asyncio
import os
import time
import unittest

import grpc

from server_process import Server, pb, temp_data_dir

IDLE = 2000
CHANNELS = 8
# (method, whether it answers with a stream)
METHODS = [("BulkInsert", False), ("BulkCreateNodes", False), ("BulkCreateRecords", False),
           ("BulkAttachEmbeddings", False), ("InsertStream", True)]


def blocking_threads(pid):
    """The server's threads of the blocking lane, by their name."""
    count = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                count += f.read().strip() == "orvanel-block"
        except FileNotFoundError:
            pass  # the thread left meanwhile
    return count


class IdleStreamsTest(unittest.TestCase):
    def test_idle_streaming_calls_hold_no_thread(self):
        with Server(temp_data_dir(self)) as server, server.client() as c:
            asyncio.run(self.scenario(server, c))

    async def scenario(self, server, c):
        before = blocking_threads(server.proc.pid)
        # Separate connections (distinct arguments), each carrying its share of the calls.
        channels = [grpc.aio.insecure_channel(server.address, options=[("orvanel.test.channel", i)])
                    for i in range(CHANNELS)]
        calls = []
        for i in range(IDLE):
            method, streams = METHODS[i % len(METHODS)]
            channel = channels[i % CHANNELS]
            path = "/orvanel.v1.Orvanel/" + method
            multi = channel.stream_stream(path) if streams else channel.stream_unary(path)
            calls.append((multi(), streams))
        # Each connection has carried every call it opens before this ping answers.
        for channel in channels:
            await channel.unary_unary("/orvanel.v1.Orvanel/Ping")(b"", timeout=60)

        loop = asyncio.get_running_loop()
        started = time.monotonic()
        created = await loop.run_in_executor(None, lambda: c.call(
            "CreateRecord", pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1)), timeout=60))
        latency_ms = (time.monotonic() - started) * 1000
        during = blocking_threads(server.proc.pid)
        print("CreateRecord beside %d idle streaming calls: %.1f ms; blocking threads %d before, %d with the "
              "idle calls" % (IDLE, latency_ms, before, during), flush=True)
        self.assertTrue(created.rid)
        # A bound no scheduling can break: each idle call used to hold one of up to 512.
        self.assertLess(during, before + 32)

        async def finish(call, streams):
            await call.done_writing()
            if streams:
                replies = [r async for r in call]
                return await call.code(), replies
            await call
            return await call.code(), None

        outcomes = await asyncio.gather(*(finish(call, streams) for call, streams in calls))
        self.assertEqual([code for code, _ in outcomes], [grpc.StatusCode.OK] * IDLE)
        for channel in channels:
            await channel.close()
        self.assertTrue(c.call("Ping", pb.PingRequest()).server_version)


if __name__ == "__main__":
    unittest.main()
