#!/usr/bin/env python3
"""Purge with BOXMEND_KEEP, then --restore: every mailbox must hold again, as a multiset of
messages byte for byte, what it held before and nothing else, and a second restore must
change no file at all.

Stores: the real mailboxes of shared/fixtures/real, as they are, with CR LF line ends, and
with every other message marked deleted (so that some stay and some go whatever their
dates), each purged with an age of 30 days, /R7 and /E (a mailbox left empty is erased and
made anew by the restore); and a generated store of 50 directories of 200 mailboxes
(bench/generators/store.py) purged by a default run. "Before" is each mailbox as the run's
own checks leave it untouched by the purge: a last line without its LF gets the one the
ending repair gives, and a mailbox that does not start with a separator is set aside as
NAME.BAD whole (it must then be exactly what it was).

Usage: keep_roundtrip_test.py path/to/boxmend path/to/fixtures/real [--size DxM]
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEPARATOR = re.compile(rb"(?m)^(?=From )")


def messages(data):
    """The messages of an mbox text as a multiset of their bytes."""
    return collections.Counter(piece for piece in SEPARATOR.split(data) if piece)


def as_checked(data):
    """The mailbox as the folder check leaves it when it needs no other repair: an LF for a
    last line that lacks one (a control character at the end is written over)."""
    if len(data) > 1 and not data.endswith(b"\n"):
        data = data[:-1] + b"\n" if data[-1] < 32 else data + b"\n"
    return data


def set_aside(data):
    """True for a mailbox that a run without /F sets aside as NAME.BAD."""
    return data != b"" and not data.startswith(b"From ")


def mark_every_other(data):
    """Every other message marked deleted in its separator line."""
    out = []
    for n, piece in enumerate(p for p in SEPARATOR.split(data) if p):
        if n % 2:
            line_end = piece.index(b"\n")
            cr = line_end > 0 and piece[line_end - 1:line_end] == b"\r"
            at = line_end - 1 if cr else line_end
            piece = piece[:at] + b" [|d|]" + piece[at:]
        out.append(piece)
    return b"".join(out)


def fixture_store(root, fixtures, transform):
    pop = os.path.join(root, "MAVO", "POP")
    os.makedirs(pop)
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n")
    with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as auth:
        for n, name in enumerate(sorted(os.listdir(fixtures))):
            if name.endswith(".md"):
                continue
            with open(os.path.join(fixtures, name), "rb") as f:
                data = transform(f.read())
            box = "REAL%d" % n
            with open(os.path.join(pop, box + ".FLD"), "wb") as f:
                f.write(data)
            auth.write(b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n" % (box.lower().encode(), box.encode()))


def generated_store(root, size):
    directories, mailboxes = size.split("x")
    subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "bench", "generators", "store.py"),
                    root, directories, mailboxes], check=True)


def mailbox_files(root):
    """Relative path of each mailbox file (NAME.FLD, NAME.BAD) -> its bytes."""
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            if name.upper().endswith((".FLD", ".BAD")):
                path = os.path.join(directory, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, root)[:-4]] = (name[-3:].upper(), f.read())
    return found


def every_file(root):
    found = {}
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def boxmend(binary, root, keep, arguments):
    env = dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC", BOXMEND_KEEP=keep)
    return subprocess.run([binary] + arguments, cwd=root, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


def round_trip(binary, name, build, switches):
    """Answers the faults found, each a line; prints the figures."""
    work = tempfile.mkdtemp(prefix="boxmend-keep-roundtrip-")
    try:
        root, keep = os.path.join(work, "c"), os.path.join(work, "keep")
        os.makedirs(keep)
        build(root)
        before = {box: as_checked(data) if not set_aside(data) else data
                  for box, (_, data) in mailbox_files(root).items()}
        purge = boxmend(binary, root, keep, switches)
        if purge.returncode != 0:
            return ["%s: the purge ended with %d" % (name, purge.returncode)]
        after_purge = mailbox_files(root)
        runs = os.listdir(keep)
        if len(runs) != 1:
            return ["%s: %d kept runs" % (name, len(runs))]
        restore = boxmend(binary, root, keep, ["--restore", runs[0]])
        if restore.returncode != 0:
            return ["%s: the restore ended with %d:\n%s" % (name, restore.returncode,
                                                            restore.stdout.decode(errors="replace"))]
        restored = mailbox_files(root)
        faults = []
        total_messages = total_bytes = kept_messages = 0
        for box, data in before.items():
            place, now = restored.get(box, (None, b""))
            if set_aside(data):
                if (place, now) != ("BAD", data):
                    faults.append("%s: %s was not set aside whole" % (name, box))
                continue
            if place != "FLD" or messages(now) != messages(data):
                faults.append("%s: %s holds other messages than before" % (name, box))
            total_messages += sum(messages(data).values())
            total_bytes += len(data)
            kept_messages += sum(messages(data).values()) - sum(
                messages(after_purge.get(box, ("", b""))[1]).values())
        for box in restored:
            if box not in before:
                faults.append("%s: %s is new" % (name, box))
        snapshot = every_file(root)
        again = boxmend(binary, root, keep, ["--restore", runs[0]])
        if again.returncode != 0 or every_file(root) != snapshot:
            faults.append("%s: a second restore changed the store" % name)
        print("keep round trip %s: %d mailboxes, %d messages (%d bytes); %d purged and restored"
              % (name, len(before), total_messages, total_bytes, kept_messages))
        return faults
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("fixtures")
    parser.add_argument("--size", default="50x200")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    fixtures = os.path.abspath(args.fixtures)
    real = ["30", "/R7", "/E"]
    cases = [
        ("real", lambda root: fixture_store(root, fixtures, lambda d: d), real),
        ("real CR LF", lambda root: fixture_store(root, fixtures, lambda d: d.replace(b"\n", b"\r\n")), real),
        ("real, every other deleted", lambda root: fixture_store(root, fixtures, mark_every_other),
         ["32000", "/E"]),
        ("generated " + args.size, lambda root: generated_store(root, args.size), []),
    ]
    faults = []
    for name, build, switches in cases:
        faults += round_trip(binary, name, build, switches)
    for fault in faults:
        print("FAULT " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
