"""gRPC client of orvanel.v1 for end-to-end tests, run with the system /usr/bin/python3.

Typed calls go through the generated stub; raw calls send arbitrary bytes to any method
path (malformed messages, unknown methods, a request without message or with several).

    from python_client import Client, pb
    with Client("127.0.0.1:50051", token="t0k") as c:
        c.wait_ready()
        reply = c.call("Ping", pb.PingRequest(client_protocol_major=1))
        out = c.raw_call("CreateRecord", [b"\\x0a\\x02\\x30"])   # never raises
        assert out.code == 13 and out.details.startswith("failed to decode")

The generated modules are found in $ORVANEL_PYTHON_STUBS_DIR, else in
$ORVANEL_BUILD_DIR/python (CTest sets ORVANEL_BUILD_DIR), else on the ordinary path.

Command line (for C++ tests through run_command), printing one JSON object:
    python_client.py ADDRESS METHOD KIND [HEX ...] [--token T] [--metadata K=V] [--timeout S]
                     [--cancel-after S | --hold S]
KIND is unary, server_stream, client_stream or bidi; each HEX is one request message.
--cancel-after S (client_stream, bidi): send the messages, keep the request stream open for
S seconds without half-closing it, then cancel. --hold S (server_stream, bidi): start the
call and read no reply for S seconds, then cancel; the replies are not collected.
"""

import json
import os
import sys
import threading
import time
from dataclasses import dataclass, field


def _stubs_dir():
    explicit = os.environ.get("ORVANEL_PYTHON_STUBS_DIR")
    if explicit:
        return explicit
    build = os.environ.get("ORVANEL_BUILD_DIR")
    if build:
        return os.path.join(build, "python")
    return None


_dir = _stubs_dir()
if _dir and _dir not in sys.path:
    sys.path.insert(0, _dir)

import grpc  # noqa: E402
from orvanel.v1 import orvanel_pb2 as pb  # noqa: E402,F401
from orvanel.v1 import orvanel_pb2_grpc as pb_grpc  # noqa: E402

SERVICE_PREFIX = "/orvanel.v1.Orvanel/"
KINDS = ("unary", "server_stream", "client_stream", "bidi")
# Channel options for a client that reads long server streams from one thread: each message is
# taken on the calling thread, not handed over from gRPC's polling thread, which costs a few
# times the CPU (the interpreter lock changes hands for every message).
SINGLE_THREADED_STREAMS = (("SingleThreadedUnaryStream", 1),)


def method_path(method):
    """A method name ("Ping") or a whole path ("/any/Path") as a request path."""
    return method if method.startswith("/") else SERVICE_PREFIX + method


@dataclass
class Outcome:
    """What a call ended with: the status, every reply received before it, metadata."""
    code: int = 0
    details: str = ""
    replies: list = field(default_factory=list)
    initial_metadata: list = field(default_factory=list)
    trailing_metadata: list = field(default_factory=list)

    @property
    def ok(self):
        return self.code == 0

    def metadata_value(self, key):
        """The first value of key in the trailing, then the initial metadata, or None."""
        for k, v in list(self.trailing_metadata) + list(self.initial_metadata):
            if k == key:
                return v
        return None


def _identity(b):
    return b


def _pairs(md):
    return [(m.key, m.value) for m in md] if md is not None else []


class Client:
    def __init__(self, address, *, token=None, metadata=(), options=(),
                 max_receive_bytes=64 * 1024 * 1024, timeout=30.0):
        self.address = address
        self.default_timeout = timeout
        self.base_metadata = list(metadata)
        if token is not None:
            self.base_metadata.append(("authorization", "Bearer " + token))
        opts = [("grpc.max_receive_message_length", max_receive_bytes),
                ("grpc.max_send_message_length", -1),
                ("grpc.use_local_subchannel_pool", 1)]
        self.channel = grpc.insecure_channel(address, options=opts + list(options))
        self.stub = pb_grpc.OrvanelStub(self.channel)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.channel.close()

    def wait_ready(self, timeout=10.0):
        grpc.channel_ready_future(self.channel).result(timeout=timeout)

    def _md(self, metadata):
        return self.base_metadata + list(metadata)

    def _timeout(self, timeout):
        return self.default_timeout if timeout is None else timeout

    # --- typed calls (raise grpc.RpcError on a status other than OK) ---------------

    def call(self, method, request, *, metadata=(), timeout=None):
        """Calls a method of the stub. Unary: the reply. Server-streaming: a list of
        replies. Client-streaming and bidirectional: request is an iterable of messages."""
        m = pb.DESCRIPTOR.services_by_name["Orvanel"].methods_by_name[method]
        if m.client_streaming:
            request = iter(request)
        result = getattr(self.stub, method)(request, metadata=self._md(metadata),
                                            timeout=self._timeout(timeout))
        return list(result) if m.server_streaming else result

    # --- raw calls (bytes in, bytes out; raise grpc.RpcError) ---------------------

    def raw_unary(self, method, payload, *, metadata=(), timeout=None):
        fn = self.channel.unary_unary(method_path(method), request_serializer=_identity,
                                      response_deserializer=_identity)
        return fn(payload, metadata=self._md(metadata), timeout=self._timeout(timeout))

    def raw_server_stream(self, method, payload, *, metadata=(), timeout=None):
        fn = self.channel.unary_stream(method_path(method), request_serializer=_identity,
                                       response_deserializer=_identity)
        return list(fn(payload, metadata=self._md(metadata), timeout=self._timeout(timeout)))

    def raw_client_stream(self, method, payloads, *, metadata=(), timeout=None):
        fn = self.channel.stream_unary(method_path(method), request_serializer=_identity,
                                       response_deserializer=_identity)
        return fn(iter(payloads), metadata=self._md(metadata), timeout=self._timeout(timeout))

    def raw_bidi(self, method, payloads, *, metadata=(), timeout=None):
        fn = self.channel.stream_stream(method_path(method), request_serializer=_identity,
                                        response_deserializer=_identity)
        return list(fn(iter(payloads), metadata=self._md(metadata), timeout=self._timeout(timeout)))

    # --- raw call that reports the status instead of raising ----------------------

    def raw_call(self, method, payloads, *, kind="unary", metadata=(), timeout=None):
        """Sends the messages in payloads (bytes each) to method and returns an Outcome.

        kind names the call shape on the client side, whatever the server expects:
        "unary" and "server_stream" send exactly one message (payloads must hold one);
        "client_stream" and "bidi" send every message in payloads, none at all when it
        is empty, which is how a unary method is sent a request without message or with
        several."""
        if kind not in KINDS:
            raise ValueError("kind must be one of " + ", ".join(KINDS))
        payloads = list(payloads)
        if kind in ("unary", "server_stream") and len(payloads) != 1:
            raise ValueError(kind + " sends exactly one message; use client_stream")
        path = method_path(method)
        md = self._md(metadata)
        t = self._timeout(timeout)
        out = Outcome()
        call = None
        try:
            if kind == "unary":
                fn = self.channel.unary_unary(path, request_serializer=_identity,
                                              response_deserializer=_identity)
                reply, call = fn.with_call(payloads[0], metadata=md, timeout=t)
                out.replies.append(reply)
            elif kind == "client_stream":
                fn = self.channel.stream_unary(path, request_serializer=_identity,
                                               response_deserializer=_identity)
                reply, call = fn.with_call(iter(payloads), metadata=md, timeout=t)
                out.replies.append(reply)
            else:
                if kind == "server_stream":
                    fn = self.channel.unary_stream(path, request_serializer=_identity,
                                                   response_deserializer=_identity)
                    call = fn(payloads[0], metadata=md, timeout=t)
                else:
                    fn = self.channel.stream_stream(path, request_serializer=_identity,
                                                    response_deserializer=_identity)
                    call = fn(iter(payloads), metadata=md, timeout=t)
                for reply in call:
                    out.replies.append(reply)
        except grpc.RpcError as err:
            call = err
        out.code = call.code().value[0]
        out.details = call.details() or ""
        out.initial_metadata = _pairs(call.initial_metadata())
        out.trailing_metadata = _pairs(call.trailing_metadata())
        return out


    # --- calls that the client abandons ---------------------------------------------

    def cancel_after(self, method, payloads, seconds, *, kind="client_stream", metadata=()):
        """Sends payloads, keeps the request stream open for seconds (or until a predicate
        holds: see _wait), then cancels. Returns the Outcome (code 1 once the cancel took)."""
        opened = threading.Event()
        released = threading.Event()

        def items():
            for p in payloads:
                yield p
            opened.set()
            released.wait()  # neither half-close nor end: the stream stays open

        path = method_path(method)
        if kind == "client_stream":
            fn = self.channel.stream_unary(path, request_serializer=_identity,
                                           response_deserializer=_identity)
            call = fn.future(items(), metadata=self._md(metadata))
        else:
            fn = self.channel.stream_stream(path, request_serializer=_identity,
                                            response_deserializer=_identity)
            call = fn(items(), metadata=self._md(metadata))
        opened.wait()
        _wait(seconds)
        call.cancel()
        released.set()
        return Outcome(code=call.code().value[0], details=call.details() or "")

    def hold(self, method, payloads, seconds, *, kind="server_stream", metadata=()):
        """Starts a call whose replies nobody reads for seconds, then cancels it."""
        path = method_path(method)
        if kind == "server_stream":
            fn = self.channel.unary_stream(path, request_serializer=_identity,
                                           response_deserializer=_identity)
            call = fn(payloads[0], metadata=self._md(metadata))
        else:
            fn = self.channel.stream_stream(path, request_serializer=_identity,
                                            response_deserializer=_identity)
            call = fn(iter(payloads), metadata=self._md(metadata))
        time.sleep(seconds)
        call.cancel()
        return Outcome(code=call.code().value[0], details=call.details() or "")


def _wait(until):
    """Sleeps `until` seconds or, when it is a predicate, polls it until it holds (a minute at
    most: the bound only keeps a broken test from hanging)."""
    if not callable(until):
        time.sleep(until)
        return
    give_up = time.monotonic() + 60
    while not until() and time.monotonic() < give_up:
        time.sleep(0.005)


def _main(argv):
    import argparse
    ap = argparse.ArgumentParser(description="One raw call to an orvanel.v1 server.")
    ap.add_argument("address")
    ap.add_argument("method")
    ap.add_argument("kind", choices=KINDS)
    ap.add_argument("messages", nargs="*", help="each request message as hex")
    ap.add_argument("--token")
    ap.add_argument("--metadata", action="append", default=[], help="KEY=VALUE")
    ap.add_argument("--timeout", type=float, default=30.0)
    ap.add_argument("--cancel-after", type=float)
    ap.add_argument("--hold", type=float)
    ap.add_argument("--until", metavar="FILE",
                    help="with --cancel-after: cancel once FILE exists instead of after the seconds")
    a = ap.parse_args(argv)
    md = [tuple(kv.split("=", 1)) for kv in a.metadata]

    def text(v):
        return v.hex() if isinstance(v, bytes) else v

    payloads = [bytes.fromhex(h) for h in a.messages]
    until = (lambda: os.path.exists(a.until)) if a.until else None
    with Client(a.address, token=a.token, timeout=a.timeout) as c:
        if a.cancel_after is not None:
            out = c.cancel_after(a.method, payloads, until or a.cancel_after, kind=a.kind, metadata=md)
        elif a.hold is not None:
            out = c.hold(a.method, payloads, a.hold, kind=a.kind, metadata=md)
        else:
            out = c.raw_call(a.method, payloads, kind=a.kind, metadata=md)
    print(json.dumps({
        "code": out.code,
        "details": out.details,
        "replies": [r.hex() for r in out.replies],
        "initial_metadata": [[k, text(v)] for k, v in out.initial_metadata],
        "trailing_metadata": [[k, text(v)] for k, v in out.trailing_metadata],
    }))
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
