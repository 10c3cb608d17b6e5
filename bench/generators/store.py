#!/usr/bin/env python3
"""A seeded mailbox store for the default run, and what the run must leave in it.

Usage: store.py ROOT DIRECTORIES MAILBOXES

ROOT gets MAVO\\MAVO.CTL (server ages POP_UNREAD=30, POP_READ=7), the mail authority file
MAVO\\AUTH.TXT and DIRECTORIES mailbox directories MAVO\\POP\\Pnnn of MAILBOXES mailboxes
each, every POP3 line with its own XU= of 0, 30 or 60 days. Most mailboxes hold a few
messages that never age; one in five holds old mail (a Received: date of February 2010)
that goes wherever XU= is above 0; one message in ten is marked retrieved with a
separator date of December 2010 and goes under POP_READ=7. Some mailboxes lack their
final line end, some start with stray bytes (set aside as NAME.BAD by a run without /F),
some have index or lock files beside them. The same arguments give the same bytes.

ROOT.expected lists, per mailbox, the file that holds its mail after a default run
(NAME.FLD, or NAME.BAD for a set-aside one) and the Message-IDs it must hold, in order:
    P000\\U00000.FLD <id> <id> ...
"""
import os
import random
import sys


def main():
    root, directories, mailboxes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(20110122)
    os.makedirs(os.path.join(root, "MAVO", "POP"))
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"; benchmark store\r\nMAIL_AUTH C:\\MAVO\\AUTH.TXT\r\n"
                b"SMTP POP_READ=7 POP_UNREAD=30\r\n")
    serial = 0

    def message(old, retrieved):
        nonlocal serial
        serial += 1
        marker = b" [|r|]" if retrieved else b""
        received = (b"Received: from relay by mail;\r\n\tWed, 03 Feb 2010 09:15:00 +0000\r\n"
                    if old else b"")
        message_id = b"<bench-%d@example.net>" % serial
        body = b"".join(b"Line %d of the body of message %d.\r\n" % (i, serial)
                        for i in range(rng.randint(2, 40)))
        data = (b"From sender%d@example.net Mon Dec 20 10:00:00 2010%s\r\n" % (serial, marker)
                + received + b"From: <sender%d@example.net>\r\nTo: <user@example.org>\r\n"
                % serial + b"Subject: message %d\r\nMessage-ID: %s\r\n\r\n"
                % (serial, message_id) + body)
        return data, message_id

    with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as auth, \
            open(root + ".expected", "wb") as expected:
        for d in range(directories):
            name = "P%03d" % d
            path = os.path.join(root, "MAVO", "POP", name)
            os.makedirs(path)
            for m in range(mailboxes):
                box = "U%05d" % (d * mailboxes + m)
                keep_days = rng.choice([0, 30, 60])
                auth.write(b"POP3 %s@example.org secret * C:\\MAVO\\POP\\%s\\%s XU=%d\r\n"
                           % (box.lower().encode(), name.encode(), box.encode(), keep_days))
                kind = rng.random()
                parts, every, survivors = [], [], []
                for _ in range(rng.randint(0, 6)):
                    old = kind < 0.2 and rng.random() < 0.5
                    retrieved = rng.random() < 0.1
                    data, message_id = message(old, retrieved)
                    parts.append(data)
                    every.append(message_id)
                    if not retrieved and not (old and keep_days > 0):
                        survivors.append(message_id)
                data = b"".join(parts)
                place = "FLD"
                if 0.2 <= kind < 0.22:
                    data = data.rstrip(b"\r\n")
                elif 0.22 <= kind < 0.23:
                    data = b"\x1a\x00stray\r\n" + data
                    place = "BAD"
                    survivors = every
                with open(os.path.join(path, box + ".FLD"), "wb") as f:
                    f.write(data)
                if rng.random() < 0.1:
                    with open(os.path.join(path, box + ".IDX"), "wb") as f:
                        f.write(b"index")
                if rng.random() < 0.01:
                    open(os.path.join(path, box + ".LCK"), "wb").close()
                expected.write(b"%s\\%s.%s %s\n" % (name.encode(), box.encode(),
                                                    place.encode(), b" ".join(survivors)))


if __name__ == "__main__":
    main()
