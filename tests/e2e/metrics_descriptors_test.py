"""Under a low open-file limit the gRPC connections leave the metrics endpoint room for all of its
connections, beside the databases' share: a full endpoint and a full gRPC listener together do
not run the process out of descriptors; and the connections a server keeps under each limit are
those the README gives."""

import os
import resource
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


def sockets(pid):
    """The sockets the process holds."""
    held = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            held += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except FileNotFoundError:
            pass  # closed meanwhile
    return held


class ConnectionsWithinDescriptors(unittest.TestCase):
    # (open-file limit, with --metrics-bind, the connections the README's Limits say it keeps)
    ROWS = ((1024, False, 750), (256, False, 175), (1024, True, 700), (256, True, 130))

    def test_the_connections_kept_under_an_open_file_limit_are_the_readmes(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        needed = max(nofile for nofile, _, _ in self.ROWS) + 64
        if hard != resource.RLIM_INFINITY and hard < needed:
            self.skipTest("the test holds %d connections; its hard open-file limit is %d" % (needed, hard))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, needed), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        for nofile, metrics, about in self.ROWS:
            with self.subTest(nofile=nofile, metrics=metrics):
                args = ["--metrics-bind", "127.0.0.1:%d" % free_port()] if metrics else []
                with Server(temp_data_dir(self), args, nofile=nofile) as server:
                    with server.client() as c:
                        c.call("Ping", pb.PingRequest())
                    listening = sockets(server.proc.pid)  # the listeners, and the client's until it goes
                    # One client's idle connections past the limit: each new one makes an older
                    # one give way as it is accepted, so the server holds the limit once the last
                    # is answered.
                    conns = []
                    for _ in range(about + 40):
                        conn = Connection(server.address)
                        ping(conn)
                        conns.append(conn)
                    held = sockets(server.proc.pid) - listening
                    print("%d connections kept under an open-file limit of %d%s" %
                          (held, nofile, " with --metrics-bind" if metrics else ""))
                    self.assertLessEqual(abs(held - about), 10)
                    for conn in conns:
                        conn.close()


if __name__ == "__main__":
    unittest.main()
