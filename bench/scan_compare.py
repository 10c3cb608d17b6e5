#!/usr/bin/env python3
"""Before/after check of the /F corruption scan: two builds, the same mailboxes, the same
report and the same files.

Usage: bench/scan_compare.py OLD_BINARY NEW_BINARY [--mib N] [--seeds N] [--fixtures DIR]

Each mailbox (bench/generators/clean_mailbox.py and mailbox.py at N MiB, scan_repairs.py
with and without repairs for each seed, the repairs of the scan's tests put at every
boundary of the reader's window and read-ahead and of the scan's own blocks, the trigger
lines with NULs put in them at random places (a mailbox for each seed), and each file
of the fixtures directory, the real mailboxes by default) is put into a fresh store and
scanned by each binary in /F, /F /V and /F /D mode. Standard output, the exit code and
every file of the store afterwards (name and bytes) must be the same for both.
"""
import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATORS = os.path.join(HERE, "generators")
MODES = (["/F"], ["/F", "/V"], ["/F", "/D"])
REAL_FIXTURES = os.path.join(HERE, "..", "..", "shared", "fixtures", "real")

# Lines a rule wants, and what stands around them, as the scan's tests have them.
SPECIALS = (
    b"see <IMG src=x>\r\n",
    b"fIlE://x\n",
    b"From b\r\nTo: <>\r\n\r\n",
    b"From b\r\nX-Fifteen: 12\r\nX-Sixteen: 123\r\nX-Seventeen: 12\r\nFrom: <>\r\n\r\n",
    b"From b\r\nFrom: a@b\r\nX: 1\r\nTo: c@d\r\n\r\n",
    b"From b\r\nX: " + b"y" * 58 + b"\r\nX: " + b"y" * 59 + b"\r\nX: " + b"y" * 60 +
    b"\r\nTo: <>\r\n\r\n",
    b"From b\r\nDate: Mon, 1 Jan 2001 10:00:00 " + b"x" * 9 + b" +9999\r\n"
    b"From: aaaaaaaaaaaaa <x@y>\r\nTo: <>\r\n\tcc <>\r\n\r\n",
)
PLACES = (12, 63, 64, 65, 4000, 4095, 4096, 4097, 4170, 8192, 12287, 12288, 12289, 16383,
          16384, 16385, 65536, 262143, 262144, 262145)


def boundary_mailboxes(work):
    """Mailboxes in which the specials stand at the places: each special starts a line at
    each place of a third of them (places next to each other go to different mailboxes),
    filler lines in between; and one whose From: line is held through a header longer than
    the reader's memory."""
    filler = b"b" * 60 + b" F < : file:/ <img\r\n"
    paths = []
    for number, special in enumerate(SPECIALS):
        for third in range(3):
            out = bytearray(b"From a\r\n\r\n")
            for at in PLACES[third::3]:
                while len(out) + len(filler) < at:
                    out += filler
                if len(out) >= at:
                    continue
                out += b"c" * (at - len(out) - 1) + b"\n" + special
            out += filler * 40
            paths.append(os.path.join(work, "boundaries%d-%d.mbx" % (number, third)))
            with open(paths[-1], "wb") as f:
                f.write(out)
    held = b"From b\r\nFrom: a@b\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(70000))
    paths.append(os.path.join(work, "held-from.mbx"))
    with open(paths[-1], "wb") as f:
        f.write(held + b"To: c@d\r\n\r\nbody\r\n")
    return paths


def nul_mailboxes(work, seeds):
    """Mailboxes of the rules' trigger lines (SPECIALS) with NULs put in them: a NUL the
    reader makes a blank can complete what a rule looks for, or break it, wherever it stands
    in the line and in the scan's blocks. Each message holds a trigger line, a separator
    look-alike, a continuation line and an IMG tag, one to three of their bytes made NULs or
    runs of NULs put in, behind a filler line of random length."""
    paths = []
    for seed in range(1, seeds + 1):
        rng = random.Random(seed)
        out = bytearray()
        while len(out) < 300000:
            out += (b"From a@b Mon Jan  1 10:00:00 2001\r\n"
                    b"Received: from x; Mon, 1 Jan 2001 10:00:00 +0000\r\nSubject: s\r\n\r\n")
            out += b"x" * rng.randint(0, 200) + b"\r\n"
            special = bytearray(rng.choice(SPECIALS) + b"From x\r\n\tcont <>\r\n<IMG SRC=q>\r\n")
            for _ in range(rng.randint(1, 3)):
                at = rng.randrange(len(special))
                if rng.random() < 0.5:
                    special[at] = 0
                else:
                    special[at:at] = b"\0" * rng.randint(1, 9)
            out += special
        paths.append(os.path.join(work, "nuls%d.mbx" % seed))
        with open(paths[-1], "wb") as f:
            f.write(out)
    return paths


def make_mailboxes(work, mib, seeds, fixtures):
    boxes = []

    def generate(name, *args):
        path = os.path.join(work, name)
        subprocess.run([sys.executable, *args[:1], path, *args[1:]], check=True)
        boxes.append(path)

    generate("clean.mbx", os.path.join(GENERATORS, "clean_mailbox.py"), str(mib))
    generate("purge.mbx", os.path.join(GENERATORS, "mailbox.py"), str(mib), "0.5",
             "--today", "2011-01-22")
    for seed in range(1, seeds + 1):
        kib = str(64 + 997 * seed)
        generate("repairs%d.mbx" % seed, os.path.join(GENERATORS, "scan_repairs.py"), kib,
                 str(seed))
        generate("near%d.mbx" % seed, os.path.join(GENERATORS, "scan_repairs.py"), kib,
                 str(seed), "--clean")
    boxes += boundary_mailboxes(work)
    boxes += nul_mailboxes(work, seeds)
    if fixtures and os.path.isdir(fixtures):
        for name in sorted(os.listdir(fixtures)):
            if name.endswith(".md"):
                continue
            path = os.path.join(work, "fixture-" + name)
            shutil.copyfile(os.path.join(fixtures, name), path)
            boxes.append(path)
    return boxes


def snapshot(root):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return files


def run(binary, mailbox, mode, store):
    if os.path.exists(store):
        shutil.rmtree(store)
    os.makedirs(os.path.join(store, "POP"))
    with open(os.path.join(store, "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\AUTH.TXT\r\nSMTP POP_READ=0 POP_UNREAD=0\r\n")
    with open(os.path.join(store, "AUTH.TXT"), "wb") as f:
        f.write(b"POP3 john@example.org secret x C:\\POP\\JOHN\r\n")
    shutil.copyfile(mailbox, os.path.join(store, "POP", "JOHN.FLD"))
    # A fixed free space: the disk's own changes from run to run, and debug mode shows it.
    env = dict(os.environ, BOXMEND_DRIVE_C=store, BOXMEND_FREE_C="99999999999", TZ="UTC")
    done = subprocess.run([binary, *mode], cwd=store, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return done.returncode, hashlib.sha256(done.stdout).hexdigest(), len(done.stdout), \
        snapshot(store)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--mib", type=int, default=16)
    parser.add_argument("--seeds", type=int, default=6)
    parser.add_argument("--fixtures", default=REAL_FIXTURES)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="boxmend-scan-compare-")
    failures = 0
    try:
        for mailbox in make_mailboxes(work, args.mib, args.seeds, args.fixtures):
            for mode in MODES:
                old = run(os.path.abspath(args.old), mailbox, mode, os.path.join(work, "old"))
                new = run(os.path.abspath(args.new), mailbox, mode, os.path.join(work, "new"))
                same = old == new
                failures += not same
                changed = old[3].get(os.path.join("POP", "JOHN.FLD")) != \
                    hashlib.sha256(open(mailbox, "rb").read()).hexdigest()
                print("%-4s %-33s %-6s exit %d, %9d bytes of report, mailbox %s" % (
                    "ok" if same else "DIFF", os.path.basename(mailbox), " ".join(mode),
                    old[0], old[2], "changed" if changed else "unchanged"))
    finally:
        shutil.rmtree(work)
    print("all the same" if failures == 0 else "%d runs differ" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
