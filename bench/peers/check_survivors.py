#!/usr/bin/env python3
"""Checks that a purged mailbox holds exactly the messages that should survive.

Usage: check_survivors.py MAILBOX EXPECTED_IDS [EXPECTED_SHA256]

EXPECTED_IDS lists the Message-IDs that must stay, in order. Each message of MAILBOX
(from one line starting "From " to the next) is known by the first Message-ID: field of
its header. The tools compared add or change header fields and line ends, so the check is
on the messages, not the bytes; with EXPECTED_SHA256 the mailbox must also be that copy
byte for byte (for the tools that promise to leave kept mail untouched).
Exit code 0 when it holds; otherwise a line saying what differs, and exit code 1.
"""
import hashlib
import sys


def message_ids(path, digest):
    ids = []
    in_header = False
    with open(path, "rb") as f:
        for line in f:
            digest.update(line)
            if line.startswith(b"From "):
                ids.append(None)
                in_header = True
            elif in_header:
                if line in (b"\n", b"\r\n"):
                    in_header = False
                elif line[:11].lower() == b"message-id:" and ids[-1] is None:
                    ids[-1] = line[11:].strip().decode("latin-1")
    return ids


def main():
    path, expected_path = sys.argv[1], sys.argv[2]
    with open(expected_path) as f:
        expected = [line.strip() for line in f if line.strip()]
    digest = hashlib.sha256()
    got = message_ids(path, digest)
    if got != expected:
        missing = len(set(expected) - set(got))
        extra = len([i for i in got if i not in set(expected)])
        print("%s: %d messages, %d expected; %d missing, %d that should be gone%s"
              % (path, len(got), len(expected), missing, extra,
                 "" if missing or extra else ", order or duplicates differ"))
        return 1
    if len(sys.argv) > 3:
        with open(sys.argv[3]) as f:
            if digest.hexdigest() != f.read().strip():
                print("%s: the right messages, but not byte for byte the expected copy" % path)
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
