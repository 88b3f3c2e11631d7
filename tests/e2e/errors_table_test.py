"""The README's tables of errors, row by row, against the real server: the mistake a user makes,
the status and the text its row names, for the rows that no nearer test asserts. The server is
started as the first command of "The first hour" starts it (no token file, no policy)."""

import os
import unittest
import urllib.parse

import grpc

import raw_h2
from server_process import OPEN, SharedServerCase, pb, run_command, temp_data_dir, wait_for

NODE = pb.RecordHeaderMsg(kind=1, valid_at=1, invalid_at=OPEN)


def node_with(prop):
    return pb.CreateRequest(header=NODE, properties=[prop])


TOKEN = [("authorization", "Bearer ana-example-token")]

# (mistake, method, request, status, text); the last row drops the default database first.
CALL_ROWS = (
    ("a token sent to a server started without a token file", "CountRecords", pb.CountRecordsRequest(kind=1),
     grpc.StatusCode.UNAUTHENTICATED, "invalid bearer token"),
    ("an update of an id that holds no record", "UpdateRecord", pb.UpdateRequest(rid=(1 << 48) | 999, body=b"x"),
     grpc.StatusCode.NOT_FOUND, "record not found: Rid(#1:999)"),
    ("a find that names no property", "FindByProperty", pb.FindByPropertyRequest(record_kind=1),
     grpc.StatusCode.INVALID_ARGUMENT, "property_name must not be empty"),
    ("a property without a key", "CreateRecord",
     node_with(pb.Property(key="", value=pb.PropertyValue(string_value="v"))),
     grpc.StatusCode.INVALID_ARGUMENT, "property key must not be empty"),
    ("a property value that sets none of its members", "CreateRecord",
     node_with(pb.Property(key="k", value=pb.PropertyValue())),
     grpc.StatusCode.INVALID_ARGUMENT, "PropertyValue.v oneof was not set on the wire"),
    ("a count filter without a key", "CountRecords",
     pb.CountRecordsRequest(kind=1, filter=pb.CountFilter(property_value=pb.PropertyValue(int_value=1))),
     grpc.StatusCode.INVALID_ARGUMENT, "CountFilter.property_key must not be empty"),
    ("a parent episode id of 3 bytes", "RecordEpisode", pb.RecordEpisodeRequest(actor="a", intent=1, parent_ulid=b"abc"),
     grpc.StatusCode.INVALID_ARGUMENT, "ulid must be 16 bytes, got 3"),
    ("a database name with a blank", "CreateDatabase", pb.DatabaseName(name="my db"),
     grpc.StatusCode.INVALID_ARGUMENT, "codec: database name `my db` has invalid char ` `"),
    ("a record call after the default database was dropped", "CreateRecord", pb.CreateRequest(header=NODE),
     grpc.StatusCode.INVALID_ARGUMENT, "codec: database `default` not open"),
)

# The banner's lines on standard error with --data-dir (one fewer without).
BANNER_LINES = 21


class ErrorsYouWillMeet(SharedServerCase):
    def test_each_mistake_answers_its_rows_status_and_text(self):
        for mistake, method, request, status, text in CALL_ROWS:
            with self.subTest(mistake):
                metadata = TOKEN if status == grpc.StatusCode.UNAUTHENTICATED else ()
                if "dropped" in mistake:
                    self.c.call("DropDatabase", pb.DatabaseName(name="default"))
                with self.assertRaises(grpc.RpcError) as refused:
                    self.c.call(method, request, metadata=metadata)
                self.assertEqual((refused.exception.code(), refused.exception.details()), (status, text))
        # Without a token the same call runs as anonymous.
        self.c.call("CreateDatabase", pb.DatabaseName(name="default"))
        self.assertEqual(self.c.call("CountRecords", pb.CountRecordsRequest(kind=1)).count, 0)

    def test_a_call_whose_request_never_comes_is_cancelled(self):
        conn = raw_h2.Connection(self.server.address)
        self.addCleanup(conn.close)
        conn.open("CreateRecord")  # the head, and nothing of the one message it takes
        conn.flush()

        def status():
            """The call's status fields, once they have come (in its trailers, or a head alone)."""
            for e in conn.events:
                fields = dict(getattr(e, "headers", None) or ())
                if "grpc-status" in fields:
                    return fields
            return None

        wait_for(lambda: status() or not conn.pump(), "the idle call's status", guard=60)
        fields = status()
        self.assertIsNotNone(fields, "the server closed the connection without a status")
        self.assertEqual((fields["grpc-status"], urllib.parse.unquote(fields["grpc-message"])),
                         ("1", "call idle for 5 s"))


class StartsThatFail(SharedServerCase):
    def start_fails(self, args, banner):
        """The exit status and the lines on standard error, with the banner on or off."""
        status, _, err = run_command(args + ["--bind", "127.0.0.1:0"], env={"TAVIX_NO_BANNER": "0" if banner else "1"})
        return status, err.splitlines()

    def test_the_banner_then_one_line(self):
        other = os.path.join(temp_data_dir(self), "data")
        rows = (
            ("a second server on a data folder", ["--data-dir", self.data_dir.path],
             'Error: Io(Custom { text: "data folder %s is in use by another orvanel-server (lock held)" })'
             % self.data_dir.path),
            ("a default database name that CreateDatabase refuses", ["--data-dir", other, "--default-db", "my db"],
             'Error: database `my db`: Codec("database name `my db` has invalid char ` `")'),
        )
        for mistake, args, text in rows:
            with self.subTest(mistake):
                status, lines = self.start_fails(args, banner=True)
                self.assertEqual((status, lines[-1], len(lines)), (1, text, BANNER_LINES + 1))
                self.assertIn("    Logs follow on stdout (JSON). Set ORVANEL_LOG=debug for verbose output.", lines)
                self.assertEqual(self.start_fails(args, banner=False), (1, [text]))

    def test_a_command_line_it_cannot_read_ends_before_the_banner(self):
        for args, text in ((["--bind2"], "error: unexpected argument '--bind2'"),
                           (["--bind", "127.0.0.1"], "error: invalid value '127.0.0.1' for '--bind <BIND>': ")):
            with self.subTest(args=args):
                status, _, err = run_command(args, env={"TAVIX_NO_BANNER": "0"})
                self.assertEqual(status, 2)
                self.assertTrue(err.startswith(text), err)
                self.assertIn("Usage: orvanel-server [OPTIONS]", err)
                self.assertNotIn("Logs follow on stdout", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
