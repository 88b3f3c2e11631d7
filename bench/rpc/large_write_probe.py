"""What a write costs the server by its body's size, on demand (not part of the test suite): server
CPU and page faults per call, CPU per body byte, and calls a second, for CreateRecord bodies of 4 KiB, 256 KiB,
2 MiB and 4 MiB (less 1 KiB, within the message limit) at 1, 16 and 64 clients, beside the disk's
own rate for writes of that size each followed by an fdatasync, measured in the same run.

Each binary given (LABEL=PATH, the stock server) serves a fresh data folder per cell, pinned to
one core (--core); the clients are real gRPC clients (python3-grpcio), one connection each,
spread over worker processes kept off that core. The binaries take turns cell by cell and round
by round, so a loaded machine weighs on all of them alike: compare within one run, read ranges.
CPU and faults come from /proc/<pid>/stat (utime and stime apart, minflt + majflt) over all the
clients' calls written; a call refused for room (ResourceExhausted) is counted and its client goes on, any
other error stops its client. --method picks the write: CreateRecord's body, a one-item BulkCreateVectorBlobs or
BulkCreateRecords stream's body, or RecordEpisode's payload. --prefill N writes N requests of the
cell's body from one client before the clients start, outside the figures: a warm server, whose page
cache is full (600 of 2 MiB fill its 1 GiB).

  ORVANEL_SOURCE_DIR=$PWD ORVANEL_BUILD_DIR=$PWD/build /usr/bin/python3 bench/rpc/large_write_probe.py \\
      main=/work/main/build/orvanel-server branch=build/orvanel-server [--rounds 2] [--seconds 3]
      [--core 7] [--warm 1] [--sizes 4096,262144,...] [--clients 1,16,64] [--prefill 600]
      [--method CreateRecord|VectorBlob|BulkCreateRecords|RecordEpisode]
"""

import argparse
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ["ORVANEL_SOURCE_DIR"], "tests", "e2e"))

import grpc  # noqa: E402
from server_process import OPEN, Server, pb  # noqa: E402

KIB = 1 << 10
MIB = 1 << 20
SIZES = (4 * KIB, 256 * KIB, 2 * MIB, 4 * MIB - KIB)
CLIENTS = (1, 16, 64)
TICKS = os.sysconf("SC_CLK_TCK")
WORKER_PROCESSES = 8
SPAWN = multiprocessing.get_context("spawn")  # gRPC in the parent does not survive a fork


def request_bytes(method, size):
    """One encoded request of `method` whose body is `size` bytes, and its method path."""
    body = os.urandom(size)
    if method == "CreateRecord":
        header = pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN)
        return "/orvanel.v1.Orvanel/CreateRecord", pb.CreateRequest(header=header, body=body).SerializeToString()
    if method == "VectorBlob":  # a one-item BulkCreateVectorBlobs whose body is its vector
        header = pb.RecordHeaderMsg(kind=5, valid_at=1000, invalid_at=OPEN)
        item = pb.VectorBlobCreateRequest(header=header, body=body, vector_le_f32=b"\0\0\x80\x3f" * 8)
        return "/orvanel.v1.Orvanel/BulkCreateVectorBlobs", item.SerializeToString()
    if method == "BulkCreateRecords":  # a one-item stream
        header = pb.RecordHeaderMsg(kind=1, valid_at=1000, invalid_at=OPEN)
        item = pb.RecordCreateRequest(header=header, body=body)
        return "/orvanel.v1.Orvanel/BulkCreateRecords", item.SerializeToString()
    if method == "RecordEpisode":
        request = pb.RecordEpisodeRequest(actor="probe", intent=1, payload=body)
        return "/orvanel.v1.Orvanel/RecordEpisode", request.SerializeToString()
    raise SystemExit("unknown method " + method)


STREAMING = ("VectorBlob", "BulkCreateRecords")


def server_usage(pid):
    """(user CPU seconds, system CPU seconds, page faults) of the server so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, int(fields[12]) / TICKS, int(fields[7]) + int(fields[9])  # utime; stime; minflt, majflt


def client_worker(address, path, streaming, payload, threads, start, end, results, cpus):
    """`threads` clients on connections of their own; puts the calls completed in [start, end] and
    in all."""
    os.sched_setaffinity(0, cpus)
    options = [("grpc.max_send_message_length", -1), ("grpc.use_local_subchannel_pool", 1)]
    counts, total, refused, errors = [0] * threads, [0] * threads, [0] * threads, []

    def run(i):
        with grpc.insecure_channel(address, options=options) as channel:
            if streaming:
                call = channel.stream_unary(path, request_serializer=None, response_deserializer=None)
            else:
                call = channel.unary_unary(path, request_serializer=None, response_deserializer=None)
            first = True  # connection up before the window opens
            while first or time.time() < end:
                try:
                    call(iter([payload]) if streaming else payload, timeout=60)
                except grpc.RpcError as e:
                    # A refusal for room is the server's answer under load: counted, and the client
                    # goes on, so a cell with refusals still shows its rate.
                    if e.code() != grpc.StatusCode.RESOURCE_EXHAUSTED:
                        errors.append("%s %s" % (e.code(), e.details()))
                        return
                    if not errors:
                        errors.append("%s %s" % (e.code(), e.details()))
                    refused[i] += 1
                    continue
                finally:
                    first = False
                total[i] += 1
                if start <= time.time() <= end:
                    counts[i] += 1

    pool = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    results.put((sum(counts), sum(total), sum(refused), errors[:1]))


def prefill(address, path, streaming, payload, count):
    """`count` calls from one client, one after another."""
    options = [("grpc.max_send_message_length", -1)]
    with grpc.insecure_channel(address, options=options) as channel:
        if streaming:
            call = channel.stream_unary(path, request_serializer=None, response_deserializer=None)
        else:
            call = channel.unary_unary(path, request_serializer=None, response_deserializer=None)
        for _ in range(count):
            call(iter([payload]) if streaming else payload, timeout=60)


def measure(binary, core, path, streaming, payload, clients, seconds, root, warm_base=1.0, prefilled=0):
    """(server user and system CPU seconds per call, faults per call, calls a second) of one cell: the rate over the window, the
    CPU over every call the clients made (a call's work and its reply may straddle the window)."""
    data = tempfile.mkdtemp(dir=root)
    try:
        with Server(os.path.join(data, "d"), binary=binary, cpus={core}) as server:
            server.client().close()
            prefill(server.address, path, streaming, payload, prefilled)
            user0, system0, faults0 = server_usage(server.proc.pid)
            others = sorted(set(os.sched_getaffinity(0)) - {core}) or [core]
            warm = warm_base + clients * 0.05
            start = time.time() + warm
            end = start + seconds
            results = SPAWN.Queue()
            workers = []
            per = [clients // WORKER_PROCESSES + (1 if i < clients % WORKER_PROCESSES else 0)
                   for i in range(min(clients, WORKER_PROCESSES))]
            for n in per:
                p = SPAWN.Process(target=client_worker, args=(
                    server.address, path, streaming, payload, n, start, end, results, others))
                p.start()
                workers.append(p)
            calls, total, refusals, errors = 0, 0, 0, []
            for _ in workers:
                n, t, r, e = results.get(timeout=120 + seconds + warm)
                calls += n
                total += t
                refusals += r
                errors += e
            user1, system1, faults1 = server_usage(server.proc.pid)
            for p in workers:
                p.join(timeout=120)
            if errors:
                print("  errors: %s" % errors[0], file=sys.stderr)
            if total == 0:
                return None, None, None, 0.0, refusals
            return ((user1 - user0) / total, (system1 - system0) / total, (faults1 - faults0) / total, calls / seconds,
                    refusals)
    finally:
        shutil.rmtree(data, ignore_errors=True)


def disk_rate(root, size, seconds=1.0, most=256 * MIB):
    """Bytes a second of sequential writes of `size` bytes, each followed by an fdatasync."""
    chunk = os.urandom(size)
    path = os.path.join(root, "disk-rate")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        written, begin = 0, time.monotonic()
        while written < most and time.monotonic() - begin < seconds:
            os.write(fd, chunk)
            os.fdatasync(fd)
            written += size
        return written / (time.monotonic() - begin)
    finally:
        os.close(fd)
        os.unlink(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+", help="LABEL=PATH of a server binary")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--core", type=int, default=7)
    parser.add_argument("--sizes", default=",".join(map(str, SIZES)))
    parser.add_argument("--clients", default=",".join(map(str, CLIENTS)))
    parser.add_argument("--method", default="CreateRecord")
    parser.add_argument("--warm", type=float, default=1.0, help="seconds for the clients to start (a loaded machine wants more)")
    parser.add_argument("--prefill", type=int, default=0, help="requests written before each cell's clients start")
    args = parser.parse_args()
    binaries = [b.split("=", 1) for b in args.binaries]
    sizes = [int(s) for s in args.sizes.split(",")]
    clients = [int(c) for c in args.clients.split(",")]
    root = tempfile.mkdtemp(prefix="large-write-")
    cells = {}  # (label, size, clients) -> [(cpu per call, calls/s)]
    disks = {}  # size -> [bytes/s]
    try:
        for r in range(args.rounds):
            for size in sizes:
                path, payload = request_bytes(args.method, size)
                streaming = args.method in STREAMING
                disks.setdefault(size, []).append(disk_rate(root, size))
                for n in clients:
                    order = binaries if r % 2 == 0 else binaries[::-1]
                    for label, binary in order:
                        try:
                            user, system, faults, rate, refusals = measure(
                                binary, args.core, path, streaming, payload, n, args.seconds, root, args.warm,
                                args.prefill)
                        except subprocess.TimeoutExpired:
                            # Killed in the middle of its disk writes, the server may take longer to go
                            # than the stop waits for on a loaded host: the cell is lost, not the run.
                            user, system, faults, rate, refusals = None, None, None, 0.0, None
                        cells.setdefault((label, size, n), []).append((user, system, faults, rate, refusals))
                        print("round %d %-8s %8d B %3d clients: %s ms/call (user %s, system %s), %s faults/call, "
                              "%.1f calls/s, %s refused" % (
                                  r, label, size, n, "-" if user is None else "%.2f" % ((user + system) * 1e3),
                                  "-" if user is None else "%.2f" % (user * 1e3),
                                  "-" if user is None else "%.2f" % (system * 1e3),
                                  "-" if faults is None else "%.0f" % faults, rate,
                                  "-" if refusals is None else refusals),
                              file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def span(values, fmt):
        values = [v for v in values if v is not None]
        if not values:
            return "-"
        lo, hi = min(values), max(values)
        return fmt % lo if len(values) == 1 or fmt % lo == fmt % hi else (fmt % lo) + "-" + (fmt % hi)

    print("| body | clients | build | server CPU ms/call | ns/byte | user ns/byte | system ns/byte | faults/call "
          "| calls/s | refused | MiB/s stored | disk write+fdatasync MiB/s (writes/s) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for size in sizes:
        d = disks[size]
        disk = "%s (%s)" % (span([x / MIB for x in d], "%.0f"), span([x / size for x in d], "%.0f"))
        for n in clients:
            for label, _ in binaries:
                got = cells[(label, size, n)]
                user = [u for u, _, _, _, _ in got]
                system = [s for _, s, _, _, _ in got]
                cpu = [None if u is None else u + s for u, s in zip(user, system)]
                faults = [f for _, _, f, _, _ in got]
                rate = [c for _, _, _, c, _ in got]
                refused = [r for _, _, _, _, r in got]
                print("| %d | %d | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                    size, n, label, span([c * 1e3 if c else None for c in cpu], "%.2f"),
                    span([c * 1e9 / size if c else None for c in cpu], "%.1f"),
                    span([u * 1e9 / size if u is not None else None for u in user], "%.1f"),
                    span([s * 1e9 / size if s is not None else None for s in system], "%.1f"),
                    span(faults, "%.0f"),
                    span(rate, "%.1f"), span(refused, "%d"),
                    span([x * size / MIB for x in rate], "%.0f"), disk))


if __name__ == "__main__":
    main()
