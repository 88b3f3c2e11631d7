"""Independent reader of reply bytes: parses each message with the Python stubs generated from
the service definition and writes it back in field-number order.

Usage: replies_reparse.py STUBS_DIR FILE. FILE holds one "TypeName HEX" per line; prints one
line of hex per input line, or "ERROR <text>" when the bytes do not parse."""

import sys

sys.path.insert(0, sys.argv[1])
from orvanel.v1 import orvanel_pb2 as pb  # noqa: E402


def main():
    with open(sys.argv[2]) as f:
        for line in f:
            name, _, data = line.strip().partition(" ")
            try:
                msg = getattr(pb, name).FromString(bytes.fromhex(data))
                print(msg.SerializeToString(deterministic=True).hex())
            except Exception as err:  # noqa: BLE001
                print("ERROR " + str(err).replace("\n", " "))


if __name__ == "__main__":
    main()
