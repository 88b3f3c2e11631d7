"""What a restart keeps: everything after Ctrl-C or SIGTERM (vectors that only the index holds
included), every acknowledged create after a SIGKILL in the middle of a stream of creates, and
every acknowledged create, update, delete and episode of eight clients writing at once (their
writes share syncs) after a SIGKILL at a random moment."""

import os
import random
import shutil
import signal
import struct
import threading
import unittest

import grpc

from server_process import OPEN, Server, code_of, free_port, pb, run_command, temp_data_dir


def request(kind, i):
    props = [pb.Property(key="i", value=pb.PropertyValue(int_value=i))] if kind in (1, 2, 4) else []
    body = struct.pack("<64f", *([float(i)] * 64)) if kind == 5 else b"body-%d" % i
    return pb.CreateRequest(header=pb.RecordHeaderMsg(kind=kind, valid_at=i, invalid_at=OPEN), body=body,
                            properties=props)


class DurabilityTest(unittest.TestCase):
    def assert_present(self, c, created):
        for rid, req in created.items():
            got = c.call("LookupByRid", pb.RidRequest(rid=rid))
            self.assertEqual((got.header.kind, got.header.valid_at, got.body, list(got.properties)),
                             (req.header.kind, req.header.valid_at, req.body, list(req.properties)))

    def write_then_stop(self, clients, writer, enough, stop):
        """Runs writer(w) for each client on a thread of its own and stops the server once
        `enough` is set, while they still send."""
        writers = [threading.Thread(target=writer, args=(w,)) for w in range(len(clients))]
        for t in writers:
            t.start()
        self.assertTrue(enough.wait(60), "the writers made no progress")
        stop()
        for t in writers:
            t.join(30)
        for c in clients:
            c.close()

    @staticmethod
    def create_records(c, n):
        """n records of every kind in turn: {rid: request}."""
        created = {}
        for i in range(n):
            req = request(i % 5 + 1, i)
            created[c.call("CreateRecord", req).rid] = req
        return created

    def counts(self, c):
        return [c.call("CountRecords", pb.CountRecordsRequest(kind=k)).count for k in range(1, 6)]

    def test_ctrl_c_flushes_and_a_restart_finds_everything(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            created = self.create_records(c, 40)
            self.assertTrue(c.call("CreateDatabase", pb.DatabaseName(name="kept")).ok)
            before = self.counts(c)
            self.assertEqual(server.interrupt(), 0)
            done = server.wait_event("graceful shutdown: index manifests + WAL committed")
            self.assertIsInstance(done["fields"]["flush_ms"], int)
            self.assertEqual(done["target"], "orvanel_server")
        with Server(data) as server, server.client() as c:
            self.assert_present(c, created)
            self.assertEqual(self.counts(c), before)
            self.assertIn("kept", c.call("ListDatabases", pb.EmptyRequest()).names)
            self.assertEqual(server.interrupt(), 0)

    def test_a_stop_that_cannot_write_an_index_file_names_it(self):
        # A folder where the node-UUID manifest's temporary file goes: the manifest cannot be
        # written. The stop names the file and leaves out the success line, yet ends with status
        # 0: nothing acknowledged is lost, and the next start still finds everything.
        data = temp_data_dir(self)
        blocked = os.path.join(data, "default", "indexes", "rid_uuid.manifest")
        with Server(data) as server, server.client() as c:
            created = self.create_records(c, 10)
            os.mkdir(blocked + ".tmp")
            self.assertEqual(server.interrupt(sig=signal.SIGTERM), 0)
            events = server.events_to_end()
            messages = [e["fields"]["message"] for e in events]
            self.assertNotIn("graceful shutdown: index manifests + WAL committed", messages)
            warned = [e["fields"].get("file") for e in events if e["level"] == "WARN"]
            self.assertIn(blocked, warned)
            failed = [e for e in events if e["fields"]["message"] ==
                      "graceful shutdown: files not written; the next start rebuilds what they hold"]
            self.assertEqual([e["level"] for e in failed], ["ERROR"])
            self.assertEqual(failed[0]["fields"]["files"], blocked)
            self.assertNotIn("Error", server.stderr)
        os.rmdir(blocked + ".tmp")
        with Server(data) as server, server.client() as c:
            self.assert_present(c, created)
            self.assertEqual(server.interrupt(), 0)
            server.wait_event("graceful shutdown: index manifests + WAL committed")

    def test_a_stop_logs_the_writes_of_an_open_transaction_it_drops(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            kept = self.create_records(c, 2)
            c.call("BeginTransaction", pb.EmptyRequest())
            self.create_records(c, 3)
            self.assertEqual(server.interrupt(), 0)
            dropped = server.wait_event("graceful shutdown: open transaction dropped; its writes were never committed")
            self.assertEqual((dropped["level"], dropped["fields"]["db"], dropped["fields"]["writes"]),
                             ("WARN", "default", 3))
            server.wait_event("graceful shutdown: index manifests + WAL committed")
        with Server(data) as server, server.client() as c:
            self.assertEqual(sum(self.counts(c)), len(kept))
            self.assertEqual(server.interrupt(), 0)

    def test_sigterm_is_the_graceful_stop_and_keeps_vectors_that_live_only_in_the_index(self):
        # A blob whose body is not its vector, and an embedding attached later: the vector
        # index alone holds them, so only the stop's flush carries them over a restart.
        data = temp_data_dir(self)
        near = [1.0] + [0.0] * 63
        with Server(data) as server, server.client() as c:
            made = c.call("BulkCreateRecords", [
                pb.RecordCreateRequest(header=pb.RecordHeaderMsg(kind=5, invalid_at=OPEN), body=b"v%d" % i)
                for i in range(2)])
            self.assertEqual(made.created, 2)
            blob = c.call("BulkCreateVectorBlobs", [pb.VectorBlobCreateRequest(
                header=pb.RecordHeaderMsg(kind=5, invalid_at=OPEN), body=b"not the vector",
                vector_le_f32=struct.pack("<64f", *([0.0, 1.0] + [0.0] * 62)))]).rids[0]
            attached = c.call("BulkAttachEmbeddings", [
                pb.BulkEmbeddingItem(target_rid=made.rids[0], vector=near),
                pb.BulkEmbeddingItem(target_rid=made.rids[1], vector=[0.0, 0.0, 1.0] + [0.0] * 61)])
            self.assertEqual(attached.applied, 2)
            self.assertEqual(server.interrupt(sig=signal.SIGTERM), 0)
            done = server.wait_event("graceful shutdown: index manifests + WAL committed")
            self.assertEqual(done["target"], "orvanel_server")
        with Server(data) as server, server.client() as c:
            hits = c.call("AnnSearch", pb.AnnRequest(query=near, k=3)).hits
            self.assertEqual(hits[0].rid, made.rids[0])
            self.assertEqual(sorted(h.rid for h in hits), sorted([made.rids[0], made.rids[1], blob]))
            self.assertEqual(server.interrupt(), 0)

    def test_a_lost_bucket_file_is_rebuilt_from_the_log_and_cut_episodes_are_kept(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            created = self.create_records(c, 30)
            for i in range(6):
                c.call("RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1, subject_rids=[i + 1]))
            self.assertEqual(server.interrupt(), 0)
        db = os.path.join(data, "default")
        os.truncate(os.path.join(db, "paged-records", "data.1.65536.v1.bucket"), 0)
        journal = os.path.join(db, "episodes", "episodes.journal")
        with open(journal, "r+b") as f:
            image = f.read()
            second = 4 + struct.unpack_from("<I", image, 0)[0]
            f.seek(second)
            f.write(b"\0\0\0\0")  # the second frame's length: the frames behind it are unreadable
        with Server(data) as server, server.client() as c:
            self.assert_present(c, created)
            self.assertEqual(len(list(c.call("StreamEpisodes", pb.EpisodeFilter()))), 1)
            with open("%s.cut-%d" % (journal, second), "rb") as kept:
                self.assertEqual(kept.read(), b"\0\0\0\0" + image[second + 4:])
            self.assertEqual(server.interrupt(), 0)

    def test_a_start_refused_for_a_damaged_file_names_the_database_and_the_file(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            # Enough subjects for a compressed frame; it is the journal's first.
            c.call("RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1, subject_rids=range(1, 400)))
            self.assertTrue(c.call("CreateDatabase", pb.DatabaseName(name="notes")).ok)
            self.assertEqual(server.interrupt(), 0)

        def zstd_magic(path):
            with open(path, "r+b") as f:
                self.assertEqual(f.read(9)[4:], b"\x01\x28\xb5\x2f\xfd")  # flags, then the zstd magic
                f.seek(5)
                f.write(b"\0")

        def not_utf8(path):
            with open(path, "ab") as f:
                f.write(b"\xff")

        for db, name, damage, cause in (
                ("default", "episodes/episodes.journal", zstd_magic,
                 ', frame 1 at byte 0: Codec("zstd decode: Unknown frame descriptor")'),
                ("notes", "manifest.toml", not_utf8, ': Io(Custom { text: "stream did not contain valid UTF-8" })')):
            with self.subTest(name):
                copy = os.path.join(temp_data_dir(self), "data")
                shutil.copytree(data, copy)
                path = os.path.join(copy, db, name)
                damage(path)
                status, _, err = run_command(["--data-dir", copy, "--bind", "127.0.0.1:%d" % free_port()])
                self.assertEqual(status, 1)
                self.assertEqual(err, "Error: database `%s`, file %s%s\n" % (db, path, cause))

    def test_a_damaged_record_that_a_later_segment_follows_fails_the_start_naming_it(self):
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            for i in range(1, 7):
                c.call("CreateRecord", request(1, i))
            server.kill()
        wal = os.path.join(data, "default", "wal")
        first, second = os.path.join(wal, "000001.wal"), os.path.join(wal, "000002.wal")
        with open(first, "rb") as f:
            image = f.read()
        starts = [0]
        while starts[-1] < len(image):
            starts.append(starts[-1] + struct.unpack_from("<I", image, starts[-1] + 52)[0])
        self.assertGreaterEqual(len(starts), 5)
        # Split at a record boundary, as a rotation leaves it, and flip a byte of the footer magic
        # of the first segment's last record.
        cut = starts[3]
        with open(first, "wb") as f:
            f.write(image[:cut - 1] + bytes([image[cut - 1] ^ 0xFF]))
        with open(second, "wb") as f:
            f.write(image[cut:])
        status, _, err = run_command(["--data-dir", data, "--bind", "127.0.0.1:%d" % free_port()])
        self.assertEqual(status, 1)
        self.assertIn("damaged record at offset %d of %s" % (starts[2], first), err)
        self.assertIn("is followed by a complete record at offset 0 of %s" % second, err)
        with open(first, "rb") as f:
            self.assertEqual(len(f.read()), cut, "nothing is cut")

    def test_a_log_cut_short_after_a_graceful_stop_fails_the_start_naming_both_files(self):
        # The files a graceful stop writes with a log position (the index manifests, the
        # counters' snapshot, the record index's snapshot) vouch for the whole log: a log that
        # ends before them has lost acknowledged writes (these deletes among them), which a
        # replay of what is left would serve undone.
        data = temp_data_dir(self)
        with Server(data) as server, server.client() as c:
            created = self.create_records(c, 20)
            wal = os.path.join(data, "default", "wal")
            last = os.path.join(wal, max(f for f in os.listdir(wal) if f.endswith(".wal")))
            with open(last, "rb") as f:
                older = f.read()
            for rid in list(created)[:10]:
                c.call("DeleteRecord", pb.DeleteRequest(rid=rid))
            self.assertEqual(server.interrupt(sig=signal.SIGTERM), 0)
        with open(last, "rb") as f:
            image = f.read()
        starts = [0]
        while starts[-1] < len(image):
            starts.append(starts[-1] + struct.unpack_from("<I", image, starts[-1] + 52)[0])
        indexes = os.path.join(data, "default", "indexes")
        index_files = [os.path.join(indexes, f) for f in
                       ("rid_uuid.manifest", "edge_adj.manifest", "property_idx.manifest", "count_store.snapshot")]
        snapshot = os.path.join(wal, "record_index.snapshot")
        # (case, the segment's bytes, files moved away, the files one of which the error names)
        for name, cut, removed, named in (
                ("to half", image[:len(image) // 2], [], index_files),
                ("to a record boundary", image[:starts[-3]], [], index_files),
                ("to an older copy", older, [], index_files),
                ("to half, the record index's snapshot alone left", image[:len(image) // 2], index_files,
                 [snapshot])):
            with self.subTest(name):
                copy = os.path.join(temp_data_dir(self), "data")
                shutil.copytree(data, copy)
                segment = last.replace(data, copy, 1)
                with open(segment, "wb") as f:
                    f.write(cut)
                for path in removed:
                    if os.path.exists(path.replace(data, copy, 1)):
                        os.remove(path.replace(data, copy, 1))
                status, _, err = run_command(["--data-dir", copy, "--bind", "127.0.0.1:%d" % free_port()])
                self.assertEqual(status, 1, err)
                ends = sum(os.path.getsize(os.path.join(os.path.dirname(segment), f))
                           for f in os.listdir(os.path.dirname(segment)) if f.endswith(".wal"))
                said = [path for path in named if "%s covers the log up to position " % path.replace(data, copy, 1)
                        in err]
                self.assertEqual(len(said), 1, err)
                self.assertIn("but the log ends at %d with %s" % (ends, segment), err)
                with open(segment, "rb") as f:
                    self.assertEqual(f.read(), cut, "nothing is cut")

    def test_sigkill_during_creates_keeps_every_acknowledged_record(self):
        self.stop_during_creates(lambda server: server.kill())

    def test_ctrl_c_during_creates_drains_and_keeps_every_acknowledged_record(self):
        self.stop_during_creates(lambda server: self.assertEqual(server.interrupt(), 0))

    def stop_during_creates(self, stop):
        data = temp_data_dir(self)
        acked = {}
        lock = threading.Lock()
        enough = threading.Event()
        with Server(data) as server:
            clients = [server.client() for _ in range(4)]

            def writer(w):
                for i in range(w * 100000, (w + 1) * 100000):
                    req = request(i % 5 + 1, i)
                    try:
                        rid = clients[w].call("CreateRecord", req, timeout=5).rid
                    except grpc.RpcError:
                        return  # the server is gone
                    with lock:
                        acked[rid] = req
                        if len(acked) >= 300:
                            enough.set()

            self.write_then_stop(clients, writer, enough, lambda: stop(server))
        with Server(data) as server, server.client() as c:
            with lock:
                created = dict(acked)
            self.assert_present(c, created)
            scanned = sum(c.call("CountRecords", pb.CountRecordsRequest(kind=k, as_of_micros=OPEN - 1)).count
                          for k in range(1, 6))
            self.assertGreaterEqual(scanned, len(created))
            self.assertGreaterEqual(sum(self.counts(c)), len(created))

    def test_sigkill_during_mixed_writes_of_eight_clients(self):
        """Creates, updates, deletes and episodes from eight clients; SIGKILL at a random moment."""
        data = temp_data_dir(self)
        lock = threading.Lock()
        enough = threading.Event()
        versions = {}  # rid -> newest acknowledged version (writer, seq, version)
        started_deletes, deleted = set(), set()
        episodes = set()  # ids of acknowledged RecordEpisode calls, as stream items show them

        def body(w, s, v):
            return b"w%d s%d v%d;" % (w, s, v) + bytes([97 + (w + v) % 26]) * (20 + (s * 7 + v * 13) % 90)

        with Server(data) as server:
            clients = [server.client() for _ in range(8)]

            def writer(w):
                rng = random.Random(w)
                own = []  # [rid, seq, version]
                for s in range(w * 100000, (w + 1) * 100000):
                    pick = rng.randrange(7)
                    try:
                        if pick == 6:
                            reply = clients[w].call("RecordEpisode", pb.RecordEpisodeRequest(
                                actor="w%d" % w, intent=1 + s % 9, subject_rids=[s]), timeout=5)
                            with lock:
                                episodes.add("%x" % int.from_bytes(reply.episode_id, "little"))
                        elif not own or pick < 3:
                            req = pb.CreateRequest(header=pb.RecordHeaderMsg(kind=1, valid_at=1, invalid_at=OPEN),
                                                   body=body(w, s, 0))
                            rid = clients[w].call("CreateRecord", req, timeout=5).rid
                            own.append([rid, s, 0])
                            with lock:
                                versions[rid] = (w, s, 0)
                        elif pick < 5:
                            o = own[rng.randrange(len(own))]
                            o[2] += 1
                            clients[w].call("UpdateRecord", pb.UpdateRequest(rid=o[0], body=body(w, o[1], o[2])),
                                            timeout=5)
                            with lock:
                                versions[o[0]] = (w, o[1], o[2])
                        else:
                            rid = own.pop(rng.randrange(len(own)))[0]
                            with lock:
                                started_deletes.add(rid)
                            clients[w].call("DeleteRecord", pb.DeleteRequest(rid=rid), timeout=5)
                            with lock:
                                deleted.add(rid)
                    except grpc.RpcError:
                        return  # the server is gone
                    with lock:
                        if len(versions) >= 200:
                            enough.set()

            def kill_at_a_random_moment():
                threading.Event().wait(random.random() * 0.2)
                server.kill()

            self.write_then_stop(clients, writer, enough, kill_at_a_random_moment)
        with Server(data) as server, server.client() as c:
            with lock:
                versions, started_deletes, deleted = dict(versions), set(started_deletes), set(deleted)
                episodes = set(episodes)
            listed = {i.episode_id for i in c.call("StreamEpisodes", pb.EpisodeFilter())}
            self.assertTrue(episodes)
            self.assertLessEqual(episodes, listed)
            for rid, (w, s, v) in versions.items():
                got = []
                code, _ = code_of(lambda: got.append(c.call("LookupByRid", pb.RidRequest(rid=rid))))
                if rid in deleted:
                    self.assertEqual(code, grpc.StatusCode.NOT_FOUND.value[0], rid)
                    continue
                if code == grpc.StatusCode.NOT_FOUND.value[0] and rid in started_deletes:
                    continue  # a delete in flight at the kill landed
                self.assertEqual(code, 0, rid)
                # An update in flight may have landed; never an older version, never a torn one.
                later = [body(w, s, u) for u in range(v, v + 2)]
                self.assertIn(got[0].body, later, rid)


if __name__ == "__main__":
    unittest.main(verbosity=2)
