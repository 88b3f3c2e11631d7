"""Under a low open-file limit the gRPC connections leave the metrics endpoint room for all of its
connections, beside the databases' share: a full endpoint and a full gRPC listener together do
not run the process out of descriptors."""

import socket
import unittest

from raw_h2 import Connection
from server_process import Server, free_port, get, pb, temp_data_dir, wait_for
from connection_limits_test import SHORT, messages, ping
from transport_limits_test import open_fds

NOFILE = 256
METRICS_CONNECTIONS = 64  # the endpoint's own limit


def healthz(metrics):
    """/healthz's body, or None while the endpoint has no connection free."""
    try:
        return get(metrics, "/healthz")
    except OSError:
        return None


class MetricsEndpointRoom(unittest.TestCase):
    def test_full_metrics_endpoint_and_full_listener_leave_descriptors_free(self):
        metrics = "127.0.0.1:%d" % free_port()
        with Server(temp_data_dir(self), ["--metrics-bind", metrics], nofile=NOFILE) as server:
            server.client().close()  # serving
            host, port = metrics.rsplit(":", 1)
            held = [socket.create_connection((host, int(port)), timeout=20) for _ in range(METRICS_CONNECTIONS)]
            # Idle gRPC connections, more than the listener keeps: each new one makes an older
            # one give way, and each is served.
            conns = []
            for _ in range(NOFILE):
                conn = Connection(server.address)
                ping(conn)
                conns.append(conn)
            fds = open_fds(server.proc.pid)
            print("%d descriptors open of %d" % (fds, NOFILE))
            self.assertEqual(messages(server, SHORT), [])
            self.assertLess(fds, NOFILE - 16)
            # The databases still open new files, and the endpoint serves once a held connection goes.
            with server.client() as c:
                c.call("CreateDatabase", pb.DatabaseName(name="late"))
            held.pop().close()
            wait_for(lambda: healthz(metrics) == "ok", "/healthz answered")
            for conn in conns:
                conn.close()
            for sock in held:
                sock.close()


if __name__ == "__main__":
    unittest.main()
