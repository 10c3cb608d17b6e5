#!/usr/bin/env python3
"""Writes the sample store: one mailbox directory that shows every repair.

Dates are fixed in 2010, so the old mail is old whatever the day of the run; kept
messages carry no Received: header and so never age.

Usage: make-store.py TARGET          writes the store into TARGET (absent or empty)
       make-store.py --rewrite-sample  rewrites examples/store, the repository's copy
"""
import argparse
import os
import shutil
import sys

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "store")
ROOT = SAMPLE
POP = os.path.join(ROOT, "MAVO", "POP")
OLD_RECEIVED = ("Received: from relay.example.net by mail.example.org (MAVO);\n"
                "\tWed, 03 Feb 2010 09:15:00 +0000")


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def message(separator, headers, body):
    return separator + "\n" + "".join(h + "\n" for h in headers) + "\n" + body


def kept(who, subject, mid):
    return message(f"From {who}@example.net Mon Dec 20 10:00:00 2010",
                   ["To: <user@example.org>", f"From: <{who}@example.net>", f"Subject: {subject}",
                    f"Message-ID: <{mid}@example.net>"],
                   "Kept: this message has no Received: header, so it never ages.\n")


def old(who, subject, mid):
    return message(f"From {who}@example.net Wed Feb  3 09:15:00 2010",
                   [OLD_RECEIVED, "To: <user@example.org>", f"From: <{who}@example.net>",
                    f"Subject: {subject}", f"Message-ID: <{mid}@example.net>"],
                   "Old mail: received in 2010, older than the server's 30 days.\n")


def write(path, data):
    with open(os.path.join(POP, path), "wb") as f:
        f.write(data)


def main():
    global ROOT, POP
    parser = argparse.ArgumentParser(
        description="Write the BoxMend sample store (drive C: of a run: MAVO/MAVO.CTL, "
                    "MAVO/AUTH.TXT and the mailboxes in MAVO/POP).")
    parser.add_argument("target", nargs="?",
                        help="directory to write the store into; it must be absent or empty")
    parser.add_argument("--rewrite-sample", action="store_true",
                        help="erase and rewrite examples/store, the copy kept in the repository")
    args = parser.parse_args()
    if args.rewrite_sample == (args.target is not None):
        parser.error("give a target directory or --rewrite-sample (one of them)")
    if args.rewrite_sample:
        shutil.rmtree(SAMPLE, ignore_errors=True)
    else:
        ROOT = os.path.abspath(args.target)
        if os.path.exists(ROOT) and (not os.path.isdir(ROOT) or os.listdir(ROOT)):
            parser.error(f"{ROOT} exists and is not an empty directory; nothing written")
    POP = os.path.join(ROOT, "MAVO", "POP")
    os.makedirs(POP, exist_ok=True)
    with open(os.path.join(ROOT, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(crlf("; Mail server control file (sample)\n"
                     "HOSTNAME mail.example.org\n"
                     "MAIL_AUTH C:\\MAVO\\AUTH.TXT\n"
                     "SMTP PORT=25 POP_READ=7 &\n"
                     "  POP_UNREAD=30\n"))
    with open(os.path.join(ROOT, "MAVO", "AUTH.TXT"), "wb") as f:
        f.write(crlf("; Mail authority file (sample): POP3 address * name mailbox [XU=days] [XR=days]\n"
                     "POP3 john@example.org * John C:\\MAVO\\POP\\JOHN\n"
                     "POP3 mary@example.org * Mary C:\\MAVO\\POP\\MARY XU=60\n"
                     "POP3 paul@example.org * Paul C:\\MAVO\\POP\\PAUL\n"
                     "POP3 rita@example.org * Rita C:\\MAVO\\POP\\RITA\n"
                     "POP3 sam@example.org * Sam C:\\MAVO\\POP\\SAM XR=3\n"
                     "POP3 tom@example.org * Tom C:\\MAVO\\POP\\TOM\n"
                     "POP3 empty@example.org * Empty C:\\MAVO\\POP\\EMPTY\n"
                     "; POP3 old@example.org * Old C:\\MAVO\\POP\\OLD\n"))
    # JOHN: a busy mailbox stranded by a crash, with its lock marker; one old message goes.
    write("JOHN.BSY", crlf(kept("ann", "Lunch", "john-1") + old("bob", "Invoice 2010", "john-2")))
    write("JOHN.LCK", b"")
    write("JOHN.IDX", b"\x00\x01index")
    # MARY: both busy and idle (dual state): merged into one folder file.
    write("MARY.FLD", crlf(kept("carl", "Agenda", "mary-1")))
    write("MARY.BSY", crlf(kept("dora", "Minutes", "mary-2")))
    write("MARY.IDX", b"\x00\x01index")
    # PAUL: unterminated (its last byte is not LF); an old retrieved message goes.
    write("PAUL.FLD", crlf(message("From eve@example.net Mon Jan  4 08:00:00 2010 [|r|]",
                                   ["To: <paul@example.org>", "From: <eve@example.net>",
                                    "Subject: Read long ago", "Message-ID: <paul-1@example.net>"],
                                   "Retrieved in 2010; the server keeps read mail 7 days.\n")
                           + kept("fay", "Still here", "paul-2")).rstrip(b"\r\n") + b".")
    write("PAUL.IDX", b"\x00\x01index")
    # RITA: stray bytes before the first message (a crash in mid-write); /F cuts them off.
    write("RITA.FLD", b"\x1a\x00garbage left by a crash\r\n" + crlf(kept("gus", "Hello", "rita-1")))
    # SAM: deleted, retrieved and kept messages.
    write("SAM.FLD", crlf(
        kept("hal", "Keep me", "sam-1")
        + message("From ivy@example.net Mon Dec 20 11:00:00 2010 [|d|]",
                  ["To: <sam@example.org>", "From: <ivy@example.net>", "Subject: Deleted by the user",
                   "Message-ID: <sam-2@example.net>"], "Marked deleted.\n")
        + message("From jim@example.net Mon Dec 20 12:00:00 2010 [|R|]",
                  ["To: <sam@example.org>", "From: <jim@example.net>", "Subject: Retrieved",
                   "Message-ID: <sam-3@example.net>"], "Retrieved; Sam keeps read mail 3 days.\n")
        + kept("kim", "Keep me too", "sam-4")))
    # TOM: corruptions that crash mail clients (repaired with /F).
    write("TOM.FLD", crlf(
        message("From lou@example.net Mon Dec 20 10:00:00 2010",
                ["From: <lou@example.net>", "Subject: Pictures", "To: <tom@example.org>",
                 "To: <tom@example.org>", "Date: Mon, 20 Dec 2010 10:00:00 +9999 (bogus zone)",
                 "Message-ID: <tom-1@example.net>"],
                'See <img src="file:///c:/windows/system.ini"> and <a href="FILE://server/share">this</a>.\n')
        + message("From max@example.net Mon Dec 20 10:30:00 2010",
                  ["To: <>", "From: ==========<max@example.net>", "Subject: Blank address",
                   "Message-ID: <tom-2@example.net>"], "Body.\n")))
    write("EMPTY.FLD", b"")
    # Left-overs of an interrupted run beside their mailboxes.
    write("SAM.BAK", crlf(kept("hal", "Keep me", "sam-1")))
    write("TOM.WRK", b"From partial\r\n")


if __name__ == "__main__":
    main()
    print(f"Sample store written to {ROOT}", file=sys.stderr)
