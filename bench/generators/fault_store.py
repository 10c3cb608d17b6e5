#!/usr/bin/env python3
"""A seeded mailbox store with every kind of fault a run mends, for the preview's checks.

Usage: fault_store.py ROOT DIRECTORIES MAILBOXES

ROOT gets MAVO\\MAVO.CTL (POP_UNREAD=30, POP_READ=7), the mail authority file MAVO\\AUTH.TXT
and DIRECTORIES mailbox directories MAVO\\POP\\Pnnn of MAILBOXES mailboxes each (every POP3
line with its own XU= of 0, 30 or 60 days). Mailboxes are drawn among: plain ones, with old,
retrieved and deleted messages among kept ones; stranded busy files (NAME.BSY, some with
NAME.LCK); dual states (NAME.BSY beside NAME.FLD); a last byte that is not LF; stray bytes
before the first message; corruptions the /F scan repairs (To:/From: swapped, duplicate
To:, empty addresses, runs of ten in From:, bogus Date: offsets, file links); empty
mailboxes (for /E); copies left by a stopped run beside their mailbox (NAME.BAK) and without
it (NAME.WRK); read-only mailboxes. Some have index or lock files beside them, some carry a
user.DOSATTRIB attribute, and every fifth directory holds a subdirectory with a busy file
(moved and unlocked by /C). Files and directories get fixed modification times in 2010.
The same arguments give the same bytes.
"""
import os
import random
import sys

OLD_RECEIVED = b"Received: from relay by mail;\r\n\tWed, 03 Feb 2010 09:15:00 +0000\r\n"
STAMP = 1262304000  # 2010-01-01


class Messages:
    def __init__(self, rng):
        self.rng = rng
        self.serial = 0

    def one(self, old=False, marker=b"", corrupt=False):
        self.serial += 1
        n = self.serial
        to = b"To: <user@example.org>\r\n"
        frm = b"From: <sender%d@example.net>\r\n" % n
        fields = [b"Subject: message %d\r\n" % n, b"Message-ID: <fault-%d@example.net>\r\n" % n]
        body = b"".join(b"Line %d of message %d.\r\n" % (i, n)
                        for i in range(self.rng.randint(1, 30)))
        if corrupt:
            kind = self.rng.choice(("swap", "double_to", "empty", "runs", "date", "link"))
            if kind == "swap":
                to, frm = frm, to
            elif kind == "double_to":
                fields.append(b"To: <again@example.org>\r\n")
            elif kind == "empty":
                to = b"To: <>\r\n"
            elif kind == "runs":
                frm = b"From: ==========<sender%d@example.net>\r\n" % n
            elif kind == "date":
                fields.append(b"Date: Mon, 20 Dec 2010 10:00:00 +9999\r\n")
            else:
                body += b'See <img src="file:///c:/x.ini"> here.\r\n'
        return (b"From sender%d@example.net Mon Dec 20 10:00:00 2010%s\r\n" % (n, marker)
                + (OLD_RECEIVED if old else b"") + to + frm + b"".join(fields) + b"\r\n" + body)

    def mailbox(self, count, corrupt=False):
        parts = []
        for _ in range(count):
            roll = self.rng.random()
            marker = b" [|R|]" if roll < 0.1 else b" [|d|]" if roll < 0.15 else b""
            parts.append(self.one(old=self.rng.random() < 0.2, marker=marker,
                                  corrupt=corrupt and self.rng.random() < 0.6))
        return b"".join(parts)


def write(path, data, mode=None, attrib=False):
    with open(path, "wb") as f:
        f.write(data)
    if attrib:
        os.setxattr(path, "user.DOSATTRIB", b"0x20")
    if mode is not None:
        os.chmod(path, mode)
    os.utime(path, (STAMP, STAMP))


def main():
    root, directories, mailboxes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(20270104)
    mail = Messages(rng)
    mavo = os.path.join(root, "MAVO")
    os.makedirs(os.path.join(mavo, "POP"))
    write(os.path.join(mavo, "MAVO.CTL"),
          b"; fault store\r\nMAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n")
    kinds = (["plain"] * 40 + ["busy"] * 5 + ["dual"] * 5 + ["unended"] * 5 + ["stray"] * 3
             + ["corrupt"] * 12 + ["empty"] * 5 + ["bak"] * 3 + ["wrk"] * 2 + ["readonly"] * 2)
    lines = []
    for d in range(directories):
        name = "P%03d" % d
        path = os.path.join(mavo, "POP", name)
        os.makedirs(path)
        for m in range(mailboxes):
            box = "U%05d" % (d * mailboxes + m)
            lines.append(b"POP3 %s@example.org secret * C:\\MAVO\\POP\\%s\\%s XU=%d\r\n"
                         % (box.lower().encode(), name.encode(), box.encode(),
                            rng.choice([0, 30, 60])))
            base = os.path.join(path, box)
            kind = rng.choice(kinds)
            attrib = rng.random() < 0.1
            data = mail.mailbox(rng.randint(1, 6), corrupt=kind == "corrupt")
            if kind == "busy":
                write(base + ".BSY", data, attrib=attrib)
                if rng.random() < 0.5:
                    write(base + ".LCK", b"")
            elif kind == "dual":
                write(base + ".BSY", data, attrib=attrib)
                write(base + ".FLD", mail.mailbox(rng.randint(1, 3)))
            elif kind == "unended":
                write(base + ".FLD", data.rstrip(b"\r\n"), attrib=attrib)
            elif kind == "stray":
                write(base + ".FLD", b"\x1a\x00stray bytes\r\n" + data, attrib=attrib)
            elif kind == "empty":
                write(base + ".FLD", b"", attrib=attrib)
            elif kind == "bak":
                write(base + ".FLD", data, attrib=attrib)
                write(base + ".BAK", data[: len(data) // 2])
            elif kind == "wrk":
                write(base + ".WRK", data, attrib=attrib)
            elif kind == "readonly":
                write(base + ".FLD", data, mode=0o444, attrib=attrib)
            else:
                write(base + ".FLD", data, attrib=attrib)
            if rng.random() < 0.2:
                write(base + ".IDX", b"\x00\x01index")
            if kind not in ("busy", "dual") and rng.random() < 0.02:
                write(base + ".LCK", b"")
        if d % 5 == 0:
            sub = os.path.join(path, "SUB")
            os.makedirs(sub)
            write(os.path.join(sub, "KEEP.BSY"), mail.mailbox(2))
            write(os.path.join(sub, "NOTE.TXT"), b"a file of the subdirectory\r\n")
            os.utime(sub, (STAMP, STAMP))
        os.utime(path, (STAMP, STAMP))
    write(os.path.join(mavo, "AUTH.TXT"), b"".join(lines))
    for directory in (os.path.join(mavo, "POP"), mavo, root):
        os.utime(directory, (STAMP, STAMP))


if __name__ == "__main__":
    main()
