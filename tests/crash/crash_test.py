#!/usr/bin/env python3
"""Kills or fails BoxMend at every file-changing system call of a representative run and
checks that no mail is lost, torn or doubled.

The store holds the hard cases: mailboxes to purge, a dual-state mailbox, a stranded busy
file, a mailbox that is not in MBOX form (/F cuts it back), corruptions to repair, index
files, and a directory to compact. Every message carries a unique Message-ID. A first run
under strace lists the file-changing calls; then, for each call in turn, a fresh copy of the
store is run with that call made to kill the process (or to fail with ENOSPC, EIO or
EACCES), then run normally until it settles, and every message the run was not meant to
drop must be in its mailbox's folder file, once.

While the disturbed run works, the world moves: once the purge's copy of DELIVER exists the
mail server delivers one message into DELIVER.FLD (by name, making it anew), and a writer
holds APPEND.FLD open from before the run (so the run leaves that mailbox as it is; were
its copy ever made, the writer would append one message through that descriptor). The run
is slowed at each flush (or, where the flush is the call injected, at each open) so that
the watcher acts while the copy is still being made. A message delivered that way must be
in the store afterwards as well.

A second scenario is a dual-state mailbox on a full disk: the store lives on a small
tmpfs whose free space cannot take the merge, while BOXMEND_FREE_C overstates it (so every
start check passes). Each point is injected into a run on that disk; the store is then
taken to a disk with room, where the settling runs must merge it once, losing nothing.
It needs the right to mount a tmpfs and is skipped (with a line) without it.

A third scenario has the mail server running beside the run: its marker file is there (so
/C leaves the store alone) and a deliverer writes into the mailboxes the whole time the
disturbed run works, as the server writes: NAME.FLD opened by name (made when missing), one
message appended, in one write or in two with a pause between them, and closed. Every
message, of the store and delivered, is counted by its Message-ID and looked for whole:
none may be lost, torn or doubled.

Usage: crash_test.py path/to/boxmend [--jobs N] [--modes kill,ENOSPC,EIO,EACCES]
                     [--scenarios store,fulldisk,deliver]
"""
import argparse
import collections
import concurrent.futures
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SWITCHES = ["30", "/R7", "/F", "/C", "/E"]
CALLS = ["openat", "openat2", "write", "pwrite64", "ftruncate", "rename", "renameat2", "unlink",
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
    """Writes the store; answers the Message-IDs that must survive, each once."""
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
    write("DUAL.FLD", make(True) + make(True))
    write("DUAL.BSY", make(True) + make(False))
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
    write("DELIVER.FLD", make(True) + make(False, separator_extra=b" [|d|]") + make(True))
    write("APPEND.FLD", make(True) + make(False, separator_extra=b" [|d|]") + make(True))
    write("STALE.IDX", b"index")
    with open(os.path.join(root, "MAVO", "SUB", "OTHER.FLD"), "wb") as f:
        f.write(make(True) + make(False))
    return survivors


def build_full_disk_store(root):
    """A dual-state mailbox of two files of about 400 KB each, too big to merge on the
    small disk, and a mailbox beside it; answers the survivors."""
    pop = os.path.join(root, "MAVO", "POP")
    os.makedirs(pop)
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n")
    with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as f:
        for name in (b"DUAL", b"KEEP"):
            f.write(b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n" % (name.lower(), name))
    survivors = set()
    body = b"".join(b"Body line %d of a long message.\r\n" % i for i in range(100))
    number = 0
    for name, count in (("DUAL.BSY", 120), ("DUAL.FLD", 120), ("KEEP.FLD", 3)):
        data = b""
        for _ in range(count):
            number += 1
            survivors.add("crash-%d@test" % number)
            data += message(number, True, body=body)
        with open(os.path.join(pop, name), "wb") as f:
            f.write(data)
    return survivors


# The mailboxes the deliverer writes into: purged, merged, cut back, given its ending, kept,
# and one that is not there yet.
DELIVERED_TO = ["PURGE", "DUAL", "BADSTART", "UNTERM", "KEEP", "NEWBOX"]
# The pause between two deliveries, and within a two-part one (seconds).
DELIVER_EVERY = 0.002
PART_PAUSE = 0.002


def build_deliver_store(root):
    """The store the deliverer writes into, with the server's running marker; answers the
    messages that must survive, Message-ID -> the message's body (each body its own, so that
    it is found whole where it was written; the scan may repair a header)."""
    pop = os.path.join(root, "MAVO", "POP")
    os.makedirs(pop)
    os.makedirs(os.path.join(root, "MAVO", "TMP"))
    with open(os.path.join(root, "MAVO", "TMP", "TEMP000.$$$"), "wb"):
        pass
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n")
    names = ["PURGE", "DUAL", "STRAND", "BADSTART", "UNTERM", "KEEP", "NEWBOX"]
    with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as f:
        for name in names:
            f.write(b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n" % (name.lower().encode(),
                                                                       name.encode()))
    survivors = {}
    counter = [0]

    def make(keep, body=b"", **kwargs):
        counter[0] += 1
        body = b"Body of message %d.\r\nIts second line.\r\n" % counter[0] + body
        text = message(counter[0], keep, body=body, **kwargs)
        if keep:
            survivors["crash-%d@test" % counter[0]] = body
        return text

    def write(name, data):
        with open(os.path.join(pop, name), "wb") as f:
            f.write(data)

    write("PURGE.FLD", make(True) + make(False) + make(True) + make(False, separator_extra=b" [|d|]")
          + make(True))
    write("DUAL.FLD", make(True) + make(True))
    write("DUAL.BSY", make(True) + make(False) + make(True))
    write("STRAND.BSY", make(True) + make(True))
    write("BADSTART.FLD", b"stray bytes\r\n" + make(True) + make(True))
    write("UNTERM.FLD", make(True) + make(True, body=b"Last line without its end."))
    write("KEEP.FLD", b"".join(make(True) for _ in range(3)))
    return survivors


def delivered_message(number):
    """A delivered message of its own; its body names it, so that a torn one shows."""
    body = b"".join(b"Delivered message %d, line %d.\r\n" % (number, line) for line in range(8))
    return (b"From server@example.net Mon Dec 20 10:00:00 2010\r\nFrom: <server@example.net>\r\n"
            b"Subject: delivery %d\r\nMessage-ID: <deliv-%d@test>\r\n\r\n" % (number, number)
            + body)


class Deliverer(threading.Thread):
    """Delivers one message after another into the mailboxes of DELIVERED_TO, in turn, as the
    mail server does; every second one in two writes with a pause between them. A delivery
    that finds its mailbox's directory gone for a moment tries again."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.pop = os.path.join(root, "MAVO", "POP")
        self.delivered = {}
        self.stopping = threading.Event()

    def deliver(self, number):
        name = DELIVERED_TO[number % len(DELIVERED_TO)]
        text = delivered_message(number)
        parts = [text] if number % 2 else [text[:len(text) // 2], text[len(text) // 2:]]
        fd = os.open(os.path.join(self.pop, name + ".FLD"), os.O_WRONLY | os.O_APPEND | os.O_CREAT,
                     0o644)
        try:
            for i, part in enumerate(parts):
                if i:
                    time.sleep(PART_PAUSE)
                os.write(fd, part)
        finally:
            os.close(fd)
        self.delivered["deliv-%d@test" % number] = text[text.index(b"\r\n\r\n") + 4:]

    def run(self):
        number = 0
        while not self.stopping.is_set():
            number += 1
            try:
                self.deliver(number)
            except FileNotFoundError:
                pass
            time.sleep(DELIVER_EVERY)

    def finish(self):
        """Stops delivering once the one under way is done; answers what was delivered."""
        self.stopping.set()
        self.join()
        return self.delivered


def check_whole(root, expected):
    """The Message-IDs of expected (id -> body) that are lost, torn (found, but the body not
    whole as written) and doubled in the store's folder files."""
    found = message_ids(root)
    text = b""
    for directory, _, files in os.walk(root):
        for name in files:
            if name.upper().endswith(".FLD"):
                with open(os.path.join(directory, name), "rb") as f:
                    text += f.read() + b"\n"
    lost = sorted(i for i in expected if found[i] == 0)
    doubled = sorted(i for i in expected if found[i] > 1)
    torn = sorted(i for i in expected
                  if found[i] == 1 and expected[i].rstrip(b"\r\n") not in text)
    return lost, torn, doubled


def check_deliver_point(binary, template, survivors, mode, call, occurrence):
    """One injection point with the deliverer at work during the disturbed run."""
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        root = os.path.join(work, "c")
        shutil.copytree(template, root, symlinks=True)
        inject_args = []
        if mode is not None:
            action = "signal=KILL" if mode == "kill" else "error=" + mode
            inject_args = ["-e", "inject=%s:%s:when=%d" % (call, action, occurrence)]
        delay_call, delay_args = slowed(call)
        deliverer = Deliverer(root)
        deliverer.start()
        try:
            run(binary, root, ["-e", "trace=" + ",".join(sorted({delay_call, call or delay_call}))]
                + delay_args + inject_args)
        finally:
            delivered = deliverer.finish()
        expected = dict(survivors)
        expected.update(delivered)
        settle(binary, root)
        lost, torn, doubled = check_whole(root, expected)
        return mode, call, occurrence, lost, torn, doubled, len(delivered)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def settle(binary, root):
    """Ordinary runs until a run ends normally with nothing left busy or parked."""
    for _ in range(4):
        code = run(binary, root)
        leftovers = [n for _, _, files in os.walk(root) for n in files
                     if n.upper().endswith((".BSY", ".BAK", ".WRK"))]
        if code == 0 and not leftovers:
            break


def run_deliver_scenario(binary, jobs, modes):
    """Every point of the scenario with the deliverer; answers (points, points with mail lost,
    torn or doubled)."""
    template_dir = tempfile.mkdtemp(prefix="boxmend-crash-store-")
    try:
        template = os.path.join(template_dir, "c")
        os.makedirs(template)
        survivors = build_deliver_store(template)
        _, _, _, lost, torn, doubled, _ = check_deliver_point(binary, template, survivors, None,
                                                              None, 0)
        if lost or torn or doubled:
            print("crash test deliver: the undisturbed run loses %s, tears %s and doubles %s"
                  % (lost, torn, doubled))
            return 0, 1
        points = list_points(binary, template, deliver=True)
        job_list = [(mode, call, n) for mode in modes for call, n in points]
        bad_points = 0
        delivered_total = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(check_deliver_point, binary, template, survivors, *job)
                       for job in job_list]
            for future in futures:
                mode, call, n, lost, torn, doubled, delivered = future.result()
                delivered_total += delivered
                for label, ids in (("LOST", lost), ("TORN", torn), ("DOUBLED", doubled)):
                    if ids:
                        print("%-7s deliver %-6s %s #%d: %s" % (label, mode, call, n, " ".join(ids)))
                if lost or torn or doubled:
                    bad_points += 1
        print("crash test deliver: %d injection points (%d calls x %d modes), %d messages "
              "delivered during them, %d points with mail lost, torn or doubled"
              % (len(job_list), len(points), len(modes), delivered_total, bad_points))
        return len(job_list), bad_points
    finally:
        shutil.rmtree(template_dir, ignore_errors=True)


# Room for the store and a little more, not for the merge.
SMALL_DISK = "1100k"
# What BOXMEND_FREE_C claims on the small disk.
OVERSTATED_FREE = "100000000"


@contextlib.contextmanager
def small_disk(work):
    """A fresh small tmpfs below work, unmounted at the end; None when it cannot be made."""
    point = os.path.join(work, "disk")
    os.makedirs(point)
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + SMALL_DISK, "tmpfs", point],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    try:
        yield point if made else None
    finally:
        if made:
            # A run the strace timeout killed may still hold it for a moment: detach it.
            if subprocess.run(["umount", point], stderr=subprocess.DEVNULL).returncode != 0:
                subprocess.run(["umount", "-l", point], check=False)


def run(binary, root, strace_args=None, timeout=120, env_extra=None, trace_file="/dev/null"):
    command = [binary] + SWITCHES
    if strace_args:
        command = ["strace", "-f", "-qq", "-o", trace_file] + strace_args + command
    env = dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC", **(env_extra or {}))
    try:
        return subprocess.run(command, cwd=root, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout).returncode
    except subprocess.TimeoutExpired:
        return "timeout"


def arrival(message_id):
    return (b"From new@example.net Mon Dec 20 10:00:00 2010\r\nSubject: new\r\n"
            b"Message-ID: <%s>\r\n\r\nNew mail.\r\n" % message_id.encode())


class World(threading.Thread):
    """Delivers into DELIVER.FLD by name once DELIVER.BAK exists, and appends to APPEND.FLD
    through a descriptor opened before the run once APPEND.BAK exists; each once.

    An append through the held descriptor that lands after the run has put its copy in
    place goes into a file no name leads to any more: the run had no chance to see it, so
    it is not counted as arrived. (A watcher slowed by a loaded machine can be that late.)"""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.pop = os.path.join(root, "MAVO", "POP")
        self.held = os.open(os.path.join(self.pop, "APPEND.FLD"), os.O_WRONLY | os.O_APPEND)
        self.tried = set()
        self.done = set()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set() and len(self.tried) < len(ARRIVALS):
            for name, message_id in ARRIVALS.items():
                if name in self.tried or not os.path.exists(os.path.join(self.pop, name + ".BAK")):
                    continue
                self.tried.add(name)
                if name == "APPEND":
                    os.write(self.held, arrival(message_id))
                    if os.fstat(self.held).st_nlink == 0:
                        continue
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
    call = "openat2" if injected == "fsync" else "fsync"
    return call, ["-e", "inject=%s:delay_exit=%d" % (call, DELAY_US)]


def run_watched(binary, root, trace_calls, inject_args, trace_file="/dev/null"):
    """One run while the world writes into the store; answers the Message-IDs that arrived."""
    world = World(root)
    world.start()
    try:
        run(binary, root, ["-e", "trace=" + ",".join(trace_calls)] + inject_args,
            trace_file=trace_file)
    finally:
        arrived = world.finish()
    return arrived


def list_points(binary, template, full_disk=False, deliver=False):
    """The file-changing calls of one undisturbed run, as (call, occurrence) pairs."""
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        with small_disk(work) if full_disk else contextlib.nullcontext(work) as place:
            return traced_points(binary, template, work, place, full_disk, deliver)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def traced_points(binary, template, work, place, full_disk, deliver):
    root = os.path.join(place, "c")
    shutil.copytree(template, root, symlinks=True)
    trace = os.path.join(work, "trace")
    if full_disk:
        run(binary, root, ["-e", "trace=" + ",".join(CALLS)],
            env_extra={"BOXMEND_FREE_C": OVERSTATED_FREE}, trace_file=trace)
    elif deliver:
        delay_call, delay_args = slowed()
        deliverer = Deliverer(root)
        deliverer.start()
        try:
            run(binary, root, ["-e", "trace=" + ",".join(sorted(set(CALLS) | {delay_call}))]
                + delay_args, trace_file=trace)
        finally:
            deliverer.finish()
    else:
        delay_call, delay_args = slowed()
        run_watched(binary, root, sorted(set(CALLS) | {delay_call}), delay_args, trace)
    counts = collections.Counter()
    with open(trace) as f:
        for line in f:
            match = re.match(r"^(?:\d+\s+)?(\w+)\(", line)
            if match and match.group(1) in CALLS:
                counts[match.group(1)] += 1
    return [(call, n) for call in CALLS for n in range(1, counts[call] + 1)]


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


def check_point(binary, template, survivors, mode, call, occurrence, full_disk=False):
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        root = os.path.join(work, "c")
        inject_args = []
        if mode is not None:
            action = "signal=KILL" if mode == "kill" else "error=" + mode
            inject_args = ["-e", "inject=%s:%s:when=%d" % (call, action, occurrence)]
        arrived = set()
        if full_disk:
            # The injected run on the full disk (a merge that cannot finish, and the point on
            # top), then the store is moved to a disk with room for the settling runs.
            with small_disk(work) as disk:
                full_root = os.path.join(disk, "c")
                shutil.copytree(template, full_root, symlinks=True)
                strace_args = ["-e", "trace=" + call] + inject_args if mode is not None else None
                run(binary, full_root, strace_args, env_extra={"BOXMEND_FREE_C": OVERSTATED_FREE})
                shutil.copytree(full_root, root, symlinks=True)
        else:
            shutil.copytree(template, root, symlinks=True)
            delay_call, delay_args = slowed(call)
            arrived = run_watched(binary, root, sorted({delay_call, call or delay_call}),
                                  delay_args + inject_args)
        expected = survivors | arrived
        settle(binary, root)
        found = message_ids(root)
        lost = sorted(i for i in expected if found[i] == 0)
        doubled = sorted(i for i in expected if found[i] > 1)
        return mode, call, occurrence, lost, doubled
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_scenario(binary, name, build, jobs, modes, full_disk):
    """Every point of one scenario; answers (points, points with lost mail, points with
    doubled mail)."""
    template_dir = tempfile.mkdtemp(prefix="boxmend-crash-store-")
    try:
        template = os.path.join(template_dir, "c")
        os.makedirs(template)
        survivors = build(template)
        # The undisturbed run must itself keep every survivor, once each.
        _, _, _, lost, doubled = check_point(binary, template, survivors, None, None, 0,
                                             full_disk)
        if lost or doubled:
            print("crash test %s: the undisturbed run loses %s and doubles %s"
                  % (name, lost, doubled))
            return 0, 1, 1
        points = list_points(binary, template, full_disk)
        if not points:
            print("crash test %s: the traced run made no file-changing call" % name)
            return 0, 1, 1
        job_list = [(mode, call, n) for mode in modes for call, n in points]
        lost_points = doubled_points = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(check_point, binary, template, survivors, *job, full_disk)
                       for job in job_list]
            for future in futures:
                mode, call, n, lost, doubled = future.result()
                if lost:
                    lost_points += 1
                    print("LOST    %s %-6s %s #%d: %s" % (name, mode, call, n, " ".join(lost)))
                if doubled:
                    doubled_points += 1
                    print("DOUBLED %s %-6s %s #%d: %s" % (name, mode, call, n, " ".join(doubled)))
        print("crash test %s: %d injection points (%d calls x %d modes), %d with lost mail, "
              "%d with doubled mail" % (name, len(job_list), len(points), len(modes), lost_points,
                                        doubled_points))
        return len(job_list), lost_points, doubled_points
    finally:
        shutil.rmtree(template_dir, ignore_errors=True)


def can_mount_small_disk():
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        with small_disk(work) as disk:
            return disk is not None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--modes", default="kill,ENOSPC,EIO,EACCES")
    parser.add_argument("--scenarios", default="store,fulldisk,deliver")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    modes = args.modes.split(",")
    failed = False
    for name in args.scenarios.split(","):
        if name == "deliver":
            _, bad = run_deliver_scenario(binary, args.jobs, modes)
            failed = failed or bad > 0
            continue
        full_disk = name == "fulldisk"
        if full_disk and not can_mount_small_disk():
            print("crash test fulldisk: skipped (no right to mount a small tmpfs here)")
            continue
        build = build_full_disk_store if full_disk else build_store
        _, lost, doubled = run_scenario(binary, name, build, args.jobs, modes, full_disk)
        failed = failed or lost > 0 or doubled > 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
