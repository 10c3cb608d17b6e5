#!/usr/bin/env python3
"""The purge done with Dovecot's doveadm: drop every message whose first Received: header
is dated more than AGE days before today.

Usage: dovecot_purge.py MAILBOX AGE [before]

Dovecot cannot search on a Received: date (BEFORE tests the internal date, which for an
mbox is the date of the separator line; SENTBEFORE tests Date:), so the faithful form
takes two commands: `doveadm fetch 'uid hdr.received'` hands over every message's
Received: fields, this script picks the UIDs whose first one is too old (calendar days
as written, the zone not applied, as the other tools do), and `doveadm expunge` with
that UID set removes them. With the third argument "before" it runs Dovecot's own
`doveadm expunge mailbox INBOX before AGEd` instead (the separator date, not the same
rule; shown for comparison).

Dovecot runs as a local command with a configuration of its own in a temporary directory
beside the mailbox (no service; in-memory index; fcntl locks). It refuses to run mail
access as root, so it works as the user nobody: MAILBOX and its directory must belong to
nobody.
"""
import datetime
import email.utils
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

ARGUMENT_LIMIT = 100_000  # one argument of a command line must stay below 128 KiB


def configure(mailbox):
    nobody = pwd.getpwnam("nobody")
    work = tempfile.mkdtemp(prefix="dovecot-", dir=os.path.dirname(os.path.abspath(mailbox)))
    for name in ("mail", "home", "run"):
        os.mkdir(os.path.join(work, name))
    config = os.path.join(work, "dovecot.conf")
    with open(config, "w") as f:
        f.write("base_dir = %(w)s/run\nlog_path = /dev/stderr\nssl = no\n"
                "first_valid_uid = 0\nfirst_valid_gid = 0\n"
                "mail_uid = %(u)d\nmail_gid = %(g)d\n"
                "mail_location = mbox:%(w)s/mail:INBOX=%(m)s:INDEX=MEMORY\n"
                "mbox_read_locks = fcntl\nmbox_write_locks = fcntl\n"
                % {"w": work, "m": os.path.abspath(mailbox),
                   "u": nobody.pw_uid, "g": nobody.pw_gid})
    for directory, dirs, files in os.walk(work):
        for name in [directory] + [os.path.join(directory, n) for n in dirs + files]:
            os.chown(name, nobody.pw_uid, nobody.pw_gid)
    env = dict(os.environ, USER="nobody", HOME=os.path.join(work, "home"))
    return work, config, env


def expired(received, today, age):
    """The verdict on one message's Received: fields, as doveadm hands them over."""
    first = []
    for line in received:
        if first and not line[:1] in (" ", "\t"):
            break
        first.append(line)
    text = " ".join(first)
    if ";" not in text:
        return False
    parsed = email.utils.parsedate_tz(text.split(";", 1)[1])
    if parsed is None:
        return False
    try:
        return (today - datetime.date(parsed[0], parsed[1], parsed[2])).days > age
    except ValueError:
        return False


def doomed_uids(config, env, age):
    today = datetime.date.today()
    fetch = subprocess.Popen(["doveadm", "-c", config, "fetch", "uid hdr.received",
                              "mailbox", "INBOX", "all"], stdout=subprocess.PIPE, env=env,
                             text=True, errors="replace")
    doomed, uid, received = [], None, []

    def decide():
        if uid is not None and expired(received, today, age):
            doomed.append(uid)

    for line in fetch.stdout:
        line = line.rstrip("\n")
        if line == "\f":
            decide()
            uid, received = None, []
        elif uid is None and line.startswith("uid: "):
            uid = int(line[5:])
        elif line.startswith("hdr.received: ") and not received:
            received = [line[len("hdr.received: "):]]
        elif received:
            received.append(line)
    decide()
    if fetch.wait() != 0:
        raise SystemExit("doveadm fetch failed")
    return doomed


def uid_sets(uids):
    """UID ranges a:b joined by commas, cut into pieces that each fit one argument."""
    ranges, start = [], None
    for uid in uids:
        if start is not None and uid == end + 1:
            end = uid
            continue
        if start is not None:
            ranges.append("%d:%d" % (start, end) if end > start else str(start))
        start = end = uid
    if start is not None:
        ranges.append("%d:%d" % (start, end) if end > start else str(start))
    pieces, piece = [], []
    for item in ranges:
        if piece and sum(len(p) + 1 for p in piece) + len(item) > ARGUMENT_LIMIT:
            pieces.append(",".join(piece))
            piece = []
        piece.append(item)
    if piece:
        pieces.append(",".join(piece))
    return pieces


def main():
    mailbox, age = sys.argv[1], int(sys.argv[2])
    work, config, env = configure(mailbox)
    try:
        if len(sys.argv) > 3 and sys.argv[3] == "before":
            query = ["before", "%dd" % age]
        else:
            pieces = uid_sets(doomed_uids(config, env, age))
            if not pieces:
                return 0
            query = ["uid", pieces[0]]
            for piece in pieces[1:]:
                query += ["OR", "uid", piece]
            if len(pieces) > 1:
                query = ["("] + query + [")"]
        subprocess.run(["doveadm", "-c", config, "expunge", "mailbox", "INBOX"] + query,
                       env=env, check=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
