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

While the disturbed run works, the world moves: once the purge's copy of DELIVER exists the
mail server delivers one message into DELIVER.FLD (by name, making it anew), and once the
copy of APPEND exists a writer that opened APPEND.FLD before the run appends one message
through that descriptor. The run is slowed at each flush (or, where the flush is the call
injected, at each open) so that the watcher acts while the copy is still being made. A
message delivered that way must be in the store afterwards as well.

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
import threading
import time

SWITCHES = ["30", "/R7", "/F", "/C", "/E"]
CALLS = ["openat", "write", "pwrite64", "ftruncate", "rename", "renameat2", "unlink",
         "unlinkat", "mkdir", "mkdirat", "rmdir", "fsync", "close", "fchown", "fchmod",
         "fsetxattr"]
MESSAGE_ID = re.compile(rb"^Message-ID: <([^>]*)>", re.MULTILINE | re.IGNORECASE)
# The mailboxes the world writes into during a rewrite, and the Message-ID each gets.
ARRIVALS = {"DELIVER": "crash-new-deliver@test", "APPEND": "crash-new-append@test"}
# How long the slowed call waits (microseconds), and how often the watcher looks (seconds).
DELAY_US = 20000
LOOK_EVERY = 0.001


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
    names = ["PURGE", "DUAL", "STRAND", "BADSTART", "CORRUPT", "UNTERM", "KEEP", "DELIVER",
             "APPEND"]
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
    # Mail arrives in these while they are purged; DELIVER ends in a dual state, merged later.
    first_deliver = counter[0] + 1
    write("DELIVER.FLD", make(True) + make(False, separator_extra=b" [|d|]") + make(True))
    mergeable.update("crash-%d@test" % n for n in range(first_deliver, counter[0] + 1))
    mergeable.add(ARRIVALS["DELIVER"])
    write("APPEND.FLD", make(True) + make(False, separator_extra=b" [|d|]") + make(True))
    write("STALE.IDX", b"index")
    with open(os.path.join(root, "MAVO", "SUB", "OTHER.FLD"), "wb") as f:
        f.write(make(True) + make(False))
    return survivors, mergeable


def arrival(message_id):
    return (b"From new@example.net Mon Dec 20 10:00:00 2010\r\nSubject: new\r\n"
            b"Message-ID: <%s>\r\n\r\nNew mail.\r\n" % message_id.encode())


class World(threading.Thread):
    """Delivers into DELIVER.FLD by name once DELIVER.BAK exists, and appends to APPEND.FLD
    through a descriptor opened before the run once APPEND.BAK exists; each once."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.pop = os.path.join(root, "MAVO", "POP")
        self.held = os.open(os.path.join(self.pop, "APPEND.FLD"), os.O_WRONLY | os.O_APPEND)
        self.done = set()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set() and len(self.done) < len(ARRIVALS):
            for name, message_id in ARRIVALS.items():
                if name in self.done or not os.path.exists(os.path.join(self.pop, name + ".BAK")):
                    continue
                if name == "APPEND":
                    os.write(self.held, arrival(message_id))
                else:
                    with open(os.path.join(self.pop, name + ".FLD"), "ab") as f:
                        f.write(arrival(message_id))
                self.done.add(name)
            time.sleep(LOOK_EVERY)

    def finish(self):
        """Stops watching; answers the Message-IDs that arrived."""
        self.stopping.set()
        self.join()
        os.close(self.held)
        return {ARRIVALS[name] for name in self.done}


def slowed(injected=None):
    """The call the watched run is slowed at, and its strace options."""
    call = "openat" if injected == "fsync" else "fsync"
    return call, ["-e", "inject=%s:delay_exit=%d" % (call, DELAY_US)]


def run_watched(binary, root, trace_calls, inject_args, trace_file="/dev/null"):
    """One run while the world writes into the store; answers the Message-IDs that arrived."""
    world = World(root)
    world.start()
    try:
        command = (["strace", "-f", "-qq", "-o", trace_file, "-e", "trace=" + ",".join(trace_calls)]
                   + inject_args + [binary] + SWITCHES)
        env = dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC")
        try:
            subprocess.run(command, cwd=root, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120,
                           check=False)
        except subprocess.TimeoutExpired:
            pass
    finally:
        arrived = world.finish()
    return arrived


def run(binary, root, timeout=120):
    command = [binary] + SWITCHES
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
        delay_call, delay_args = slowed()
        run_watched(binary, root, sorted(set(CALLS) | {delay_call}), delay_args, trace)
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
        delay_call, delay_args = slowed(call)
        inject_args = list(delay_args)
        if mode is not None:
            action = "signal=KILL" if mode == "kill" else "error=" + mode
            inject_args += ["-e", "inject=%s:%s:when=%d" % (call, action, occurrence)]
        arrived = run_watched(binary, root, sorted({delay_call, call or delay_call}), inject_args)
        expected = survivors | arrived
        # Settle: ordinary runs until a run ends normally with nothing left busy or parked.
        for _ in range(4):
            code = run(binary, root)
            leftovers = [n for _, _, files in os.walk(root) for n in files
                         if n.upper().endswith((".BSY", ".BAK", ".WRK"))]
            if code == 0 and not leftovers:
                break
        found = message_ids(root)
        lost = sorted(i for i in expected if found[i] == 0)
        doubled = sorted(i for i in expected if found[i] > 1)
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
