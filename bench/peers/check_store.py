#!/usr/bin/env python3
"""Checks a store after a default run against what its generator expects.

Usage: check_store.py STORE EXPECTED

STORE is the root the run worked on (holding MAVO\\POP); EXPECTED is the list written by
bench/generators/store.py. Every mailbox must hold exactly its expected Message-IDs, in
order, in the expected file (NAME.FLD or NAME.BAD), and no busy, work or temporary copy
may be left behind. Exit code 0 when it holds; otherwise the first differences and 1.
"""
import os
import sys


def message_ids(path):
    ids, in_header = [], False
    with open(path, "rb") as f:
        for line in f:
            if line.startswith(b"From "):
                ids.append(None)
                in_header = True
            elif in_header:
                if line in (b"\n", b"\r\n"):
                    in_header = False
                elif line.startswith(b"Message-ID: ") and ids and ids[-1] is None:
                    ids[-1] = line[12:].strip()
    return ids


def main():
    pop = os.path.join(sys.argv[1], "MAVO", "POP")
    problems = []
    with open(sys.argv[2], "rb") as f:
        for line in f:
            name, *expected = line.split()
            directory, file_name = name.decode().split("\\")
            path = os.path.join(pop, directory, file_name)
            if not os.path.exists(path):
                problems.append("%s is missing" % name.decode())
            elif message_ids(path) != expected:
                problems.append("%s holds %d messages, %d expected"
                                % (name.decode(), len(message_ids(path)), len(expected)))
    for directory, _, files in os.walk(pop):
        for file_name in files:
            if file_name[-4:] in (".BSY", ".WRK", ".BAK"):
                problems.append("%s left behind" % os.path.join(directory, file_name))
    for problem in problems[:10]:
        print(problem)
    if len(problems) > 10:
        print("... and %d more" % (len(problems) - 10))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
