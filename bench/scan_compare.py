#!/usr/bin/env python3
"""Before/after check of the /F corruption scan: two builds, the same mailboxes, the same
report and the same files.

Usage: bench/scan_compare.py OLD_BINARY NEW_BINARY [--mib N] [--seeds N]

Each mailbox (bench/generators/clean_mailbox.py and mailbox.py at N MiB, and
scan_repairs.py with and without repairs for each seed) is put into a fresh store and
scanned by each binary in /F, /F /V and /F /D mode. Standard output, the exit code and
every file of the store afterwards (name and bytes) must be the same for both.
"""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATORS = os.path.join(HERE, "generators")
MODES = (["/F"], ["/F", "/V"], ["/F", "/D"])


def make_mailboxes(work, mib, seeds):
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
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="boxmend-scan-compare-")
    failures = 0
    try:
        for mailbox in make_mailboxes(work, args.mib, args.seeds):
            for mode in MODES:
                old = run(os.path.abspath(args.old), mailbox, mode, os.path.join(work, "old"))
                new = run(os.path.abspath(args.new), mailbox, mode, os.path.join(work, "new"))
                same = old == new
                failures += not same
                changed = old[3].get(os.path.join("POP", "JOHN.FLD")) != \
                    hashlib.sha256(open(mailbox, "rb").read()).hexdigest()
                print("%-4s %-14s %-6s exit %d, %9d bytes of report, mailbox %s" % (
                    "ok" if same else "DIFF", os.path.basename(mailbox), " ".join(mode),
                    old[0], old[2], "changed" if changed else "unchanged"))
    finally:
        shutil.rmtree(work)
    print("all the same" if failures == 0 else "%d runs differ" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
