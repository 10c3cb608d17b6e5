#!/usr/bin/env python3
"""Kills or fails BoxMend at every file-changing system call of a representative run and
checks that no mail is lost.

The store holds the hard cases: mailboxes to purge, a dual-state mailbox, a stranded busy
file, a mailbox that is not in MBOX form (/F cuts it back), corruptions to repair, index
files, and a directory to compact. Every message carries a unique Message-ID. A first run
under strace lists the file-changing calls; then, for each call in turn, a fresh copy of the
store is run with that call made to kill the process (or to fail with ENOSPC, EIO or
EACCES), then run normally until it settles, and every message the run was not meant to
drop must be in its mailbox's folder file.

Usage: crash_test.py path/to/boxmend [--jobs N] [--modes kill,ENOSPC,EIO,EACCES]
"""
import argparse
import collections
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

SWITCHES = ["30", "/R7", "/F", "/C", "/E"]
CALLS = ["openat", "write", "pwrite64", "ftruncate", "rename", "renameat2", "unlink",
         "unlinkat", "mkdir", "mkdirat", "rmdir", "fsync", "close", "fchown", "fchmod",
         "fsetxattr"]
MESSAGE_ID = re.compile(rb"^Message-ID: <([^>]*)>", re.MULTILINE | re.IGNORECASE)


def message(number, keep, separator_extra=b"", headers=b"", body=b"Body line.\r\n"):
    """A message; kept ones have no Received: header, so they never age."""
    sep = b"From sender%d@example.net Mon Dec 20 10:00:00 2010%s\r\n" % (number, separator_extra)
    received = b"" if keep else b"Received: from relay by mail;\r\n\tWed, 03 Feb 2010 09:15:00 +0000\r\n"
    return (sep + received + b"From: <sender%d@example.net>\r\nTo: <user@example.org>\r\n" % number
            + headers + b"Subject: message %d\r\nMessage-ID: <crash-%d@test>\r\n\r\n" % (number, number)
            + body)


def build_store(root):
    """Writes the store; answers the Message-IDs that must survive, and those of the
    dual-state mailbox (the only ones a crash may double: its merge appends before it
    erases)."""
    pop = os.path.join(root, "MAVO", "POP")
    os.makedirs(pop)
    os.makedirs(os.path.join(root, "MAVO", "SUB"))
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n")
    names = ["PURGE", "DUAL", "STRAND", "BADSTART", "CORRUPT", "UNTERM", "KEEP"]
    with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as f:
        for name in names:
            f.write(b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n" % (name.lower().encode(), name.encode()))
        f.write(b"POP3 other@example.org * x C:\\MAVO\\SUB\\OTHER\r\n")
    survivors = set()
    mergeable = set()
    counter = [0]

    def make(keep, **kwargs):
        counter[0] += 1
        if keep:
            survivors.add("crash-%d@test" % counter[0])
        return message(counter[0], keep, **kwargs)

    def write(name, data):
        with open(os.path.join(pop, name), "wb") as f:
            f.write(data)

    write("PURGE.FLD", make(True) + make(False) + make(True) + make(False, separator_extra=b" [|d|]")
          + make(True) + make(False) + make(True))
    write("PURGE.IDX", b"index")
    first_dual = counter[0] + 1
    write("DUAL.FLD", make(True) + make(True))
    write("DUAL.BSY", make(True) + make(False))
    mergeable.update("crash-%d@test" % n for n in range(first_dual, counter[0] + 1))
    write("STRAND.BSY", make(True) + make(True))
    write("STRAND.LCK", b"")
    write("BADSTART.FLD", b"\x1a\x00stray bytes\r\n" + make(True) + make(True))
    write("CORRUPT.FLD", make(True, headers=b"To: <>\r\nDate: Mon, 20 Dec 2010 10:00:00 +9999\r\n",
                              body=b'<img src="x"> file://c/x\r\n')
          + make(True, headers=b"From: ==========<x@y>\r\n") + make(False))
    write("CORRUPT.IDX", b"index")
    write("UNTERM.FLD", (make(True) + make(True)).rstrip(b"\r\n"))
    write("KEEP.FLD", b"".join(make(True) for _ in range(3)))
    write("STALE.IDX", b"index")
    with open(os.path.join(root, "MAVO", "SUB", "OTHER.FLD"), "wb") as f:
        f.write(make(True) + make(False))
    return survivors, mergeable


def run(binary, root, strace_args=None, timeout=120):
    command = [binary] + SWITCHES
    if strace_args:
        command = ["strace", "-f", "-qq", "-o", "/dev/null"] + strace_args + command
    env = dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC")
    try:
        return subprocess.run(command, cwd=root, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return "timeout"


def list_points(binary, template):
    """The file-changing calls of one undisturbed run, as (call, occurrence) pairs."""
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        root = os.path.join(work, "c")
        shutil.copytree(template, root, symlinks=True)
        trace = os.path.join(work, "trace")
        env = dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC")
        subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(CALLS),
                        binary] + SWITCHES, cwd=root, env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        counts = collections.Counter()
        with open(trace) as f:
            for line in f:
                match = re.match(r"^(?:\d+\s+)?(\w+)\(", line)
                if match and match.group(1) in CALLS:
                    counts[match.group(1)] += 1
        return [(call, n) for call in CALLS for n in range(1, counts[call] + 1)]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def message_ids(root):
    """Message-ID -> how many times it is found in the store's folder files."""
    found = collections.Counter()
    for directory, _, files in os.walk(root):
        for name in files:
            if name.upper().endswith(".FLD"):
                with open(os.path.join(directory, name), "rb") as f:
                    for match in MESSAGE_ID.finditer(f.read()):
                        found[match.group(1).decode()] += 1
    return found


def check_point(binary, template, survivors, mode, call, occurrence):
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        root = os.path.join(work, "c")
        shutil.copytree(template, root, symlinks=True)
        if mode is not None:
            action = "signal=KILL" if mode == "kill" else "error=" + mode
            run(binary, root, ["-e", "trace=" + call,
                               "-e", "inject=%s:%s:when=%d" % (call, action, occurrence)])
        # Settle: ordinary runs until a run ends normally with nothing left busy or parked.
        for _ in range(4):
            code = run(binary, root)
            leftovers = [n for _, _, files in os.walk(root) for n in files
                         if n.upper().endswith((".BSY", ".BAK", ".WRK"))]
            if code == 0 and not leftovers:
                break
        found = message_ids(root)
        lost = sorted(i for i in survivors if found[i] == 0)
        doubled = sorted(i for i in survivors if found[i] > 1)
        return mode, call, occurrence, lost, doubled
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--modes", default="kill,ENOSPC,EIO,EACCES")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)

    template_dir = tempfile.mkdtemp(prefix="boxmend-crash-store-")
    try:
        template = os.path.join(template_dir, "c")
        os.makedirs(template)
        survivors, mergeable = build_store(template)
        # The undisturbed run must itself keep every survivor, once each.
        _, _, _, lost, doubled = check_point(binary, template, survivors, None, None, 0)
        if lost or doubled:
            print("crash test: the undisturbed run loses %s and doubles %s" % (lost, doubled))
            return 1
        points = list_points(binary, template)
        if not points:
            print("crash test: the traced run made no file-changing call")
            return 1
        modes = args.modes.split(",")
        jobs = [(mode, call, n) for mode in modes for call, n in points]
        lost_points = doubled_points = wrongly_doubled_points = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(check_point, binary, template, survivors, *job) for job in jobs]
            for future in futures:
                mode, call, n, lost, doubled = future.result()
                if lost:
                    lost_points += 1
                    print("LOST    %-6s %s #%d: %s" % (mode, call, n, " ".join(lost)))
                if doubled:
                    doubled_points += 1
                    wrong = [i for i in doubled if i not in mergeable]
                    if wrong:
                        wrongly_doubled_points += 1
                    print("DOUBLED %-6s %s #%d: %s%s" % (mode, call, n, " ".join(doubled),
                                                         " (not by a merge)" if wrong else ""))
        print("crash test: %d injection points (%d calls x %d modes), %d with lost mail, "
              "%d with doubled mail (%d of them not by a merge)"
              % (len(jobs), len(points), len(modes), lost_points, doubled_points,
                 wrongly_doubled_points))
        return 1 if lost_points or wrongly_doubled_points else 0
    finally:
        shutil.rmtree(template_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
