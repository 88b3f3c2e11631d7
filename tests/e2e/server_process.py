"""Runs the real orvanel-server binary, or the test server that attaches every optional
component, for end-to-end tests: a free loopback port, a temporary data folder, its JSON log
lines captured, and the ways a server ends (Ctrl-C, SIGTERM, SIGKILL). Used with the system
/usr/bin/python3."""

import json
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import unittest

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "support"))

import grpc  # noqa: E402
from prometheus_client.parser import text_string_to_metric_families  # noqa: E402
from python_client import SINGLE_THREADED_STREAMS, Client, pb  # noqa: E402,F401

SERVER = os.environ.get("ORVANEL_SERVER") or os.path.join(os.environ["ORVANEL_BUILD_DIR"], "orvanel-server")
# The stock start-up and command line with every component attached, plus switches of its own.
TEST_SERVER = os.environ.get("ORVANEL_TEST_SERVER") or os.path.join(
    os.environ["ORVANEL_BUILD_DIR"], "tests", "support", "orvanel-test-server")
OPEN = 2**63 - 1  # invalid_at of a record that is still valid
# One core for a server that a test runs on one: one of the test's own, so that it stays among the
# cores the test was given (a CI runner's, or those a measurement left it).
ONE_CORE = {max(os.sched_getaffinity(0))}


def process_status(pid, field):
    """A number of the process's /proc status: `field` such as "VmHWM" (KiB) or "Threads"."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for process %d" % (field, pid))


def peak_resident_kib(pid):
    return process_status(pid, "VmHWM")


def resident_kib(pid):
    return process_status(pid, "VmRSS")


def threads(pid):
    return process_status(pid, "Threads")


def code_of(call):
    """(code, message) of a call that may raise grpc.RpcError: (0, "") when it succeeds."""
    try:
        call()
    except grpc.RpcError as e:
        return e.code().value[0], e.details()
    return 0, ""


def get(address, path):
    """The body of an HTTP GET of `path` on `address` (the metrics endpoint)."""
    with urllib.request.urlopen("http://%s%s" % (address, path), timeout=10) as reply:
        return reply.read().decode()


def samples(text):
    """{(sample name, sorted label pairs): value} of a metrics scrape."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def value(scrape, name, **labels):
    """One sample of `samples(...)`, 0 when absent."""
    return scrape.get((name, tuple(sorted(labels.items()))), 0)


def wait_for(predicate, what, guard=20.0):
    """Polls until `predicate` holds; the bound only turns a hang into a failure."""
    deadline = time.monotonic() + guard
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("never reached: " + what)
        time.sleep(0.01)


def free_port():
    """A loopback port for a server started later. A port merely bound and closed may be handed
    to any other process (tests run side by side) before the server binds it; this one is held
    for a minute in TIME_WAIT by a connection accepted on it, which the kernel's own port picking
    avoids and the server's address-reusing bind passes."""
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        with socket.create_connection(("127.0.0.1", port)):
            accepted, _ = listener.accept()
            accepted.close()  # closed first: the TIME_WAIT is on this side, on `port`
        return port


def process_env(env):
    """The test's environment with the banner off and the log filter unset, then `env`."""
    full = {k: v for k, v in os.environ.items() if k != "ORVANEL_LOG"}
    full["TAVIX_NO_BANNER"] = "1"
    full.update(env or {})
    return full


def run_command(args, env=None, timeout=20, binary=SERVER, cwd=None):
    """Runs the binary to its end: (exit status, stdout, stderr)."""
    full_env = process_env(env)
    p = subprocess.run([binary] + args, capture_output=True, text=True, env=full_env, timeout=timeout, cwd=cwd)
    return p.returncode, p.stdout, p.stderr


class Server:
    """One server process over `data_dir` (None: the in-memory engine) of `binary` (SERVER or
    TEST_SERVER), with at most `nofile` open files and on the CPUs `cpus` only, when given; the log
    lines of standard output are parsed as they arrive."""

    def __init__(self, data_dir, extra_args=(), env=None, port=None, binary=SERVER, cwd=None, nofile=None,
                 cpus=None):
        self.data_dir = data_dir
        self.port = port or free_port()
        self.address = "127.0.0.1:%d" % self.port
        full_env = process_env(env)
        data_args = ["--data-dir", data_dir] if data_dir is not None else []

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
            if cpus:
                os.sched_setaffinity(0, cpus)
        self.proc = subprocess.Popen(
            [binary] + data_args + ["--bind", self.address] + list(extra_args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=full_env, cwd=cwd,
            preexec_fn=limit if nofile or cpus else None)
        self.lines = []
        self._events = []  # lines[:len(_events)] parsed: a wait reads only what came since
        self.stderr = ""
        self._eof = False
        self._cond = threading.Condition()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._stderr_reader.start()

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def _parsed(self):
        """Every event so far (under `_cond`)."""
        self._events.extend(json.loads(line) for line in self.lines[len(self._events):])
        return self._events

    def events(self):
        with self._cond:
            return list(self._parsed())

    def events_to_end(self, timeout=15):
        """Every log event, once the process has closed its standard output."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("standard output still open after %ss" % timeout)
                self._cond.wait(min(left, 0.2))
            return list(self._parsed())

    def wait_event(self, message, timeout=15):
        """The first log event with `message` (or with one of the tuple `message`); fails when the
        process ends without it."""
        messages = message if isinstance(message, tuple) else (message,)
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                events = self._parsed()
                for event in events[seen:]:
                    if event["fields"]["message"] in messages:
                        return event
                seen = len(events)
                if self._eof:
                    self._stderr_reader.join(timeout)  # the whole of standard error, for the message
                    raise AssertionError("server ended without %r: %s" % (message, self.stderr))
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r event within %ss" % (message, timeout))
                self._cond.wait(min(left, 0.2))

    def client(self, options=()):
        """A client (with the channel `options`) connected once the server answers. A start after
        a kill may replay a long tail on a loaded machine: the wait is for the state, its bound
        only ends a hung test."""
        self.wait_event("Tavix ready", timeout=120)
        c = Client(self.address, timeout=15, options=options)
        c.wait_ready(timeout=15)
        return c

    def interrupt(self, timeout=30, sig=signal.SIGINT):
        """Ctrl-C (or another stop signal such as a service manager's SIGTERM); the exit status."""
        self.proc.send_signal(sig)
        status = self.proc.wait(timeout=timeout)
        self._stderr_reader.join(timeout)  # standard error whole, for what the stop said there
        return status

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


REBUILD_ENDS = ("deferred HNSW recovery succeeded; index complete vs durable VectorBlobs",
                "deferred HNSW VectorBlob rebuild completed (resumable, non-blocking)")
CHECKPOINT_STARTED = "deferred primary record-index checkpoint started; UI/API were already ready"
CHECKPOINT_ENDS = ("deferred primary record-index checkpoint completed",
                   "deferred primary record-index checkpoint failed; next boot will replay WAL tail again")
REPAIR_DEFERRED = ("structural index fast-path unavailable on large store; deferring full iter_live repair until "
                   "after startup")
REPAIR_ENDS = "deferred structural index repair completed"


def ready_and_settled(server, options=()):
    """A client (with the channel `options`) once the server serves and the background jobs that
    the open started (the deferred vector recovery, announced before ready in the debug log
    (ORVANEL_LOG=debug); the deferred record-index checkpoint; the deferred structural repair)
    have ended: from then on only requests change the data folder."""
    c = server.client(options)

    def logged(*messages):
        return any(e["fields"]["message"] in messages for e in server.events())

    rebuilding = any(e["fields"]["message"] == "background thread started"
                     and e["fields"].get("thread", "").startswith("tavix-hnsw-rebuild-") for e in server.events())
    if rebuilding:
        server.wait_event(REBUILD_ENDS, timeout=120)
    if logged(CHECKPOINT_STARTED):
        server.wait_event(CHECKPOINT_ENDS, timeout=120)
    if logged(REPAIR_DEFERRED):
        server.wait_event((REPAIR_ENDS,), timeout=120)
    return c


class DataDir:
    """A data folder inside a temporary folder that is removed with it."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="orvanel-e2e-")
        self.path = os.path.join(self._tmp.name, "data")

    def cleanup(self):
        self._tmp.cleanup()


def temp_data_dir(test):
    """A data folder removed after the test."""
    d = DataDir()
    test.addCleanup(d.cleanup)
    return d.path


class SharedServerCase(unittest.TestCase):
    """One server of `binary` for the whole class over a fresh data folder (or in memory with
    `in_memory`), with `server_args` added to its command line, and a client `c` connected once
    it serves (with the channel options `client_options`)."""

    server_args = ()
    in_memory = False
    binary = SERVER
    client_options = ()

    @classmethod
    def setUpClass(cls):
        cls.data_dir = None if cls.in_memory else DataDir()
        cls.server = Server(cls.data_dir and cls.data_dir.path, extra_args=cls.server_args, binary=cls.binary)
        cls.c = cls.server.client(cls.client_options)

    @classmethod
    def tearDownClass(cls):
        cls.c.close()
        cls.server.close()
        if cls.data_dir:
            cls.data_dir.cleanup()
