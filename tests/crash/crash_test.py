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

The deliver scenario has the mail server running beside the run: its marker file is there (so
/C leaves the store alone) and a deliverer writes into the mailboxes the whole time the
disturbed run works, as the server writes: NAME.FLD opened by name (made when missing), one
message appended, in one write or in two with a pause between them, and closed. Every
message, of the store and delivered, is counted by its Message-ID and looked for whole:
none may be lost, torn or doubled.

The keep scenario runs the store scenario with BOXMEND_KEEP set (the settling runs keep too):
every message of the store, whether it was meant to stay or to go, must then be in its
mailbox or in a kept file, once; only a kill may leave one in both (or kept twice, by the run
that was killed and the one after it). A kept message must be byte for byte what the store
held, the stray bytes that /F cuts from a bad start too, and no message meant to stay may be
kept. The keepfull scenario does the same with the keep directory on a small, full tmpfs,
where nothing can be kept: every purge is refused and all the mail stays in the store.

The restore scenario makes a kept run of a small store, then kills or fails `--restore` at
every file-changing call; runs without an age (which unlock what the stopped restore left
busy) and the restore again until it succeeds must leave every message in its mailbox
exactly once, byte for byte: a restore never doubles and never loses, wherever it stops.

Usage: crash_test.py path/to/boxmend [--jobs N] [--modes kill,ENOSPC,EIO,EACCES]
                     [--scenarios store,fulldisk,deliver,keep,keepfull,restore]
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
         "fsetxattr", "copy_file_range"]
SEPARATOR = re.compile(rb"(?m)^(?=From )")
# The stray bytes before BADSTART's first message, which /F cuts off (and keep keeps).
STRAY = b"\x1a\x00stray bytes\r\n"
# The separator line that a kept file gives stray bytes.
KEPT_STRAY_SEPARATOR = re.compile(rb"^From boxmend-kept@localhost [^\n]*\n")
MESSAGE_ID = re.compile(rb"^Message-ID: <([^>]*)>", re.MULTILINE | re.IGNORECASE)
# The mailboxes the world writes into during a rewrite, and the Message-ID each gets.
ARRIVALS = {"DELIVER": "crash-new-deliver@test", "APPEND": "crash-new-append@test"}
# How long the slowed call waits (microseconds), and how often the watcher polls (seconds).
DELAY_US = 20000
POLL_EVERY = 0.001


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
    write("BADSTART.FLD", STRAY + make(True) + make(True))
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
def small_disk(work, size=SMALL_DISK, name="disk"):
    """A fresh small tmpfs below work, unmounted at the end; None when it cannot be made."""
    point = os.path.join(work, name)
    os.makedirs(point)
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", point],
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
            time.sleep(POLL_EVERY)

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


def run_watched(binary, root, trace_calls, inject_args, trace_file="/dev/null", env_extra=None):
    """One run while the world writes into the store; answers the Message-IDs that arrived."""
    world = World(root)
    world.start()
    try:
        run(binary, root, ["-e", "trace=" + ",".join(trace_calls)] + inject_args,
            trace_file=trace_file, env_extra=env_extra)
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
    return points_of(trace)


def points_of(trace):
    """The (call, occurrence) pairs of the file-changing calls in an strace output file."""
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


def settle(binary, root, env_extra=None):
    """Ordinary runs until one ends normally with nothing left busy or parked."""
    for _ in range(4):
        code = run(binary, root, env_extra=env_extra)
        leftovers = [n for _, _, files in os.walk(root) for n in files
                     if n.upper().endswith((".BSY", ".BAK", ".WRK"))]
        if code == 0 and not leftovers:
            break


def inject_args_of(mode, call, occurrence):
    if mode is None:
        return []
    action = "signal=KILL" if mode == "kill" else "error=" + mode
    return ["-e", "inject=%s:%s:when=%d" % (call, action, occurrence)]


def original_messages(template):
    """Message-ID -> the message's bytes, of every mailbox file of the template store."""
    messages = {}
    for directory, _, files in os.walk(template):
        for name in files:
            if name.upper().endswith((".FLD", ".BSY")):
                with open(os.path.join(directory, name), "rb") as f:
                    for piece in SEPARATOR.split(f.read()):
                        match = MESSAGE_ID.search(piece)
                        if match:
                            messages[match.group(1).decode()] = piece
    return messages


def kept_files(keep):
    """The bytes of every kept file below the keep directory."""
    for directory, _, files in os.walk(keep):
        for name in files:
            if name != "restore.log":
                with open(os.path.join(directory, name), "rb") as f:
                    yield f.read()


def same_message(a, b):
    """Byte for byte, but for the line ends at the end (a merge puts an LF between files,
    the ending repair one at the end)."""
    return a.rstrip(b"\r\n") == b.rstrip(b"\r\n")


def message_forms(binary, template, keep_env):
    """Message-ID -> the forms a message may have (line ends at the end taken off): as the
    template holds it, and as an undisturbed run leaves it in the store or keeps it (the /F
    scan repairs a message before the purge takes it out)."""
    forms = collections.defaultdict(set)
    for found, piece in original_messages(template).items():
        forms[found].add(piece.rstrip(b"\r\n"))
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        root, keep = os.path.join(work, "c"), os.path.join(work, "keep")
        shutil.copytree(template, root, symlinks=True)
        os.makedirs(keep)
        settle(binary, root, {"BOXMEND_KEEP": keep} if keep_env else None)
        for data in list(kept_files(keep)) + [data for data in mailbox_files(root)]:
            for piece in SEPARATOR.split(data):
                match = MESSAGE_ID.search(piece)
                if match:
                    forms[match.group(1).decode()].add(piece.rstrip(b"\r\n"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return forms


def mailbox_files(root, extensions=(".FLD",)):
    """The bytes of every folder file of the store (or of the files of these extensions)."""
    for directory, _, files in os.walk(root):
        for name in files:
            if name.upper().endswith(extensions):
                with open(os.path.join(directory, name), "rb") as f:
                    yield f.read()


def judge_keep(root, keep, forms, survivors, arrived, mode):
    """What the store and the kept files hold: (lost, doubled, changed, wrongly kept), each a
    list of Message-IDs (or "stray" for the stray bytes of a bad start), and the number of
    kept messages and bytes compared. A kill may cut the last piece of a kept file short;
    such a piece is counted as a copy, and only a kill may leave it."""
    store = message_ids(root)
    kept = collections.Counter()
    changed = []
    stray = 0
    compared = [0, 0]
    for data in kept_files(keep):
        for piece in SEPARATOR.split(data):
            if not piece:
                continue
            match = MESSAGE_ID.search(piece)
            if match:
                found = match.group(1).decode()
                accepted = forms.get(found, set())
            elif KEPT_STRAY_SEPARATOR.match(piece):
                found = "stray"
                # A cut-back given up leaves the bad start to the scan, which makes its NUL a
                # blank, for the next run to cut back and keep.
                accepted = {STRAY, STRAY.replace(b"\0", b" ")}
                piece = KEPT_STRAY_SEPARATOR.sub(b"", piece)
            else:
                changed.append("unknown")
                continue
            kept[found] += 1
            compared[0] += 1
            compared[1] += len(piece)
            body = piece.rstrip(b"\r\n") if found != "stray" else piece
            cut_short = mode == "kill" and any(form.startswith(body) for form in accepted)
            if body not in accepted and not cut_short:
                changed.append(found)
    for data in mailbox_files(root, (".FLD", ".BAD")):
        stray += data.startswith(STRAY) or data.startswith(STRAY.replace(b"\0", b" "))
    kept["stray"] += stray
    expected = set(forms) | arrived | {"stray"}
    lost = sorted(i for i in expected if store[i] + kept[i] == 0)
    doubled = sorted(i for i in expected if store[i] + kept[i] > 1)
    wrongly_kept = sorted(i for i in survivors | arrived if kept[i] > 0)
    return lost, doubled, changed, wrongly_kept, compared


@contextlib.contextmanager
def keep_directory(work, full):
    """The keep directory of one point: on the disk of the store, or on a small tmpfs filled
    to the last byte."""
    if not full:
        keep = os.path.join(work, "keep")
        os.makedirs(keep)
        yield keep
        return
    with small_disk(work, "256k", "keepdisk") as disk:
        filler = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            with contextlib.suppress(OSError):
                while True:
                    os.write(filler, b"x" * 4096)
        finally:
            os.close(filler)
        keep = os.path.join(disk, "keep")
        os.makedirs(keep)
        yield keep


def check_keep_point(binary, template, facts, mode, call, occurrence, full):
    forms, survivors = facts
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        root = os.path.join(work, "c")
        shutil.copytree(template, root, symlinks=True)
        with keep_directory(work, full) as keep:
            env = {"BOXMEND_KEEP": keep}
            delay_call, delay_args = slowed(call)
            arrived = run_watched(binary, root, sorted({delay_call, call or delay_call}),
                                  delay_args + inject_args_of(mode, call, occurrence),
                                  env_extra=env)
            settle(binary, root, env)
            return (mode, call, occurrence) + judge_keep(root, keep, forms, survivors, arrived,
                                                         mode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def keep_points(binary, template, full):
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        root = os.path.join(work, "c")
        shutil.copytree(template, root, symlinks=True)
        trace = os.path.join(work, "trace")
        with keep_directory(work, full) as keep:
            delay_call, delay_args = slowed()
            run_watched(binary, root, sorted(set(CALLS) | {delay_call}), delay_args, trace,
                        env_extra={"BOXMEND_KEEP": keep})
        return points_of(trace)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_keep_scenario(binary, name, jobs, modes, full):
    """Every point of the store run with keeping; answers (points, lost, wrongly doubled or
    changed)."""
    template_dir = tempfile.mkdtemp(prefix="boxmend-crash-store-")
    try:
        template = os.path.join(template_dir, "c")
        os.makedirs(template)
        survivors = build_store(template)
        facts = (message_forms(binary, template, not full), survivors)
        _, _, _, lost, doubled, changed, wrong, compared = check_keep_point(
            binary, template, facts, None, None, 0, full)
        if lost or doubled or changed or wrong or (compared[0] == 0) != full:
            print("crash test %s: the undisturbed run loses %s, doubles %s, changes %s, keeps %s"
                  " wrongly, keeps %d messages" % (name, lost, doubled, changed, wrong, compared[0]))
            return 0, 1, 1
        points = keep_points(binary, template, full)
        job_list = [(mode, call, n) for mode in modes for call, n in points]
        faults = collections.Counter()
        totals = [0, 0]
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(check_keep_point, binary, template, facts, *job, full)
                       for job in job_list]
            for future in futures:
                mode, call, n, lost, doubled, changed, wrong, compared = future.result()
                totals[0] += compared[0]
                totals[1] += compared[1]
                where = "%s %-6s %s #%d" % (name, mode, call, n)
                if lost:
                    faults["lost"] += 1
                    print("LOST    %s: %s" % (where, " ".join(lost)))
                if doubled:
                    faults["doubled"] += 1
                    # Only a kill may leave a message both in its mailbox and in a kept file
                    # (or kept by the killed run and the one after it).
                    wrong_double = doubled if mode != "kill" else []
                    faults["wrongly doubled"] += bool(wrong_double)
                    print("DOUBLED %s: %s%s" % (where, " ".join(doubled),
                                                " (not by a kill)" if wrong_double else ""))
                if changed:
                    faults["changed"] += 1
                    print("CHANGED %s: %s" % (where, " ".join(changed)))
                if wrong:
                    faults["wrongly kept"] += 1
                    print("KEPT    %s: %s" % (where, " ".join(wrong)))
        print("crash test %s: %d injection points (%d calls x %d modes), %d with lost mail, "
              "%d with doubled mail (%d of them not by a kill), %d with kept mail "
              "changed, %d with mail kept that was to stay; %d kept messages (%d bytes) compared "
              "with the store's" % (name, len(job_list), len(points), len(modes), faults["lost"],
                                    faults["doubled"], faults["wrongly doubled"], faults["changed"],
                                    faults["wrongly kept"], totals[0], totals[1]))
        return (len(job_list), faults["lost"],
                faults["wrongly doubled"] + faults["changed"] + faults["wrongly kept"])
    finally:
        shutil.rmtree(template_dir, ignore_errors=True)


def build_restore_store(binary, root, keep):
    """A small store purged once with keeping: mailboxes with old mail among mail that stays,
    one all old (left empty), and one whose last message lacks its LF. Answers the name of
    the kept run and every message by Message-ID."""
    pop = os.path.join(root, "MAVO", "POP")
    os.makedirs(pop)
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n")
    names = ["MIXED", "ALLOLD", "NOEND"]
    with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as f:
        for name in names:
            f.write(b"POP3 %s@example.org * x C:\\MAVO\\POP\\%s\r\n" % (name.lower().encode(), name.encode()))
    number = [0]

    def make(keep):
        number[0] += 1
        return message(number[0], keep)

    mailboxes = {
        "MIXED": make(True) + make(False) + make(False) + make(True) + make(False) + make(True),
        "ALLOLD": make(False) + make(False),
        "NOEND": make(False) + make(True) + make(False) + make(True).rstrip(b"\r\n"),
    }
    originals = {}
    for name, data in mailboxes.items():
        with open(os.path.join(pop, name + ".FLD"), "wb") as f:
            f.write(data)
        for piece in SEPARATOR.split(data):
            match = MESSAGE_ID.search(piece)
            if match:
                originals[match.group(1).decode()] = piece
    subprocess.run([binary, "30"], cwd=root, env=dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC",
                                                   BOXMEND_KEEP=keep),
                   stdout=subprocess.DEVNULL, check=True)
    runs = [n for n in os.listdir(keep)]
    assert len(runs) == 1, runs
    return runs[0], originals


def restore_runs(binary, root, keep, run_name, strace_args=None, trace_file="/dev/null"):
    """The restore of the kept run; answers its exit code."""
    command = [binary, "--restore", run_name]
    if strace_args:
        command = ["strace", "-f", "-qq", "-o", trace_file] + strace_args + command
    env = dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC", BOXMEND_KEEP=keep)
    try:
        return subprocess.run(command, cwd=root, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120).returncode
    except subprocess.TimeoutExpired:
        return "timeout"


def check_restore_point(binary, template, facts, mode, call, occurrence):
    run_name, originals = facts
    work = tempfile.mkdtemp(prefix="boxmend-crash-")
    try:
        shutil.copytree(template, work, symlinks=True, dirs_exist_ok=True)
        root, keep = os.path.join(work, "c"), os.path.join(work, "keep")
        if mode is not None:
            restore_runs(binary, root, keep, run_name,
                         ["-e", "trace=" + call] + inject_args_of(mode, call, occurrence))
        # Settle: a run that ages nothing puts right what the stopped restore left (a busy
        # file), then the restore again, until it says it restored everything.
        for _ in range(4):
            subprocess.run([binary, "32000"], cwd=root, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL,
                           env=dict(os.environ, BOXMEND_DRIVE_C=root, TZ="UTC"))
            if restore_runs(binary, root, keep, run_name) == 0:
                break
        found = collections.Counter()
        changed = []
        for data in mailbox_files(root):
            for piece in SEPARATOR.split(data):
                match = MESSAGE_ID.search(piece)
                if match:
                    found[match.group(1).decode()] += 1
                    if not same_message(piece, originals[match.group(1).decode()]):
                        changed.append(match.group(1).decode())
        lost = sorted(i for i in originals if found[i] == 0)
        doubled = sorted(i for i in originals if found[i] > 1)
        return mode, call, occurrence, lost, doubled, changed
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_restore_scenario(binary, jobs, modes):
    """Every point of a restore; answers (points, lost, doubled or changed)."""
    template = tempfile.mkdtemp(prefix="boxmend-crash-store-")
    try:
        keep = os.path.join(template, "keep")
        os.makedirs(keep)
        facts = build_restore_store(binary, os.path.join(template, "c"), keep)
        _, _, _, lost, doubled, changed = check_restore_point(binary, template, facts, None, None, 0)
        if lost or doubled or changed:
            print("crash test restore: the undisturbed restore loses %s, doubles %s, changes %s"
                  % (lost, doubled, changed))
            return 0, 1, 1
        work = tempfile.mkdtemp(prefix="boxmend-crash-")
        try:
            shutil.copytree(template, work, symlinks=True, dirs_exist_ok=True)
            trace = os.path.join(work, "trace")
            restore_runs(binary, os.path.join(work, "c"), os.path.join(work, "keep"), facts[0],
                         ["-e", "trace=" + ",".join(CALLS)], trace)
            points = points_of(trace)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        job_list = [(mode, call, n) for mode in modes for call, n in points]
        faults = collections.Counter()
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            futures = [pool.submit(check_restore_point, binary, template, facts, *job)
                       for job in job_list]
            for future in futures:
                mode, call, n, lost, doubled, changed = future.result()
                where = "restore %-6s %s #%d" % (mode, call, n)
                for kind, ids in (("LOST   ", lost), ("DOUBLED", doubled), ("CHANGED", changed)):
                    if ids:
                        faults[kind] += 1
                        print("%s %s: %s" % (kind, where, " ".join(ids)))
        print("crash test restore: %d injection points (%d calls x %d modes), %d with lost mail, "
              "%d with doubled mail, %d with changed mail; %d messages checked at each"
              % (len(job_list), len(points), len(modes), faults["LOST   "], faults["DOUBLED"],
                 faults["CHANGED"], len(facts[1])))
        return len(job_list), faults["LOST   "], faults["DOUBLED"] + faults["CHANGED"]
    finally:
        shutil.rmtree(template, ignore_errors=True)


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
    parser.add_argument("--scenarios", default="store,fulldisk,deliver,keep,keepfull,restore")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    modes = args.modes.split(",")
    failed = False
    for name in args.scenarios.split(","):
        if name == "deliver":
            _, bad = run_deliver_scenario(binary, args.jobs, modes)
            failed = failed or bad > 0
            continue
        full_disk = name in ("fulldisk", "keepfull")
        if full_disk and not can_mount_small_disk():
            print("crash test %s: skipped (no right to mount a small tmpfs here)" % name)
            continue
        if name in ("keep", "keepfull"):
            _, lost, wrong = run_keep_scenario(binary, name, args.jobs, modes, full_disk)
        elif name == "restore":
            _, lost, wrong = run_restore_scenario(binary, args.jobs, modes)
        else:
            build = build_full_disk_store if full_disk else build_store
            _, lost, wrong = run_scenario(binary, name, build, args.jobs, modes, full_disk)
        failed = failed or lost > 0 or wrong > 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
