#!/usr/bin/env python3
"""A seeded mailbox for the purge benchmarks, and what must survive a purge of it.

Usage: mailbox.py OUT MIB OLD_SHARE [--today YYYY-MM-DD]

OUT gets about MIB mebibytes of LF-terminated messages. OLD_SHARE of them carry a first
Received: date between 2001 and 2009; the others are dated within the ten days before
today, so a purge of mail older than 30 days keeps exactly those. The date of the
Received: header sits on its continuation line, as relays write it. The bytes depend only
on the arguments and on the day (UTC), so one day's runs all see the same mailbox.

Beside OUT it writes OUT.survivors (the Message-IDs of the messages that stay, in order)
and OUT.survivors.sha256 (the hash of those messages' bytes, concatenated: the copy that a
byte-exact purge must leave behind).
"""
import argparse
import calendar
import datetime
import hashlib
import random

DAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("mib", type=int)
    parser.add_argument("old_share", type=float)
    parser.add_argument("--today", default=datetime.datetime.utcnow().strftime("%Y-%m-%d"))
    args = parser.parse_args()

    rng = random.Random(20110122)
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    # Body lines come from a fixed pool, so the generator spends its time writing, not
    # drawing random numbers for every line.
    pool = [bytes(rng.choice(alphabet) for _ in range(76)) + b"\n" for _ in range(4096)]
    midnight = calendar.timegm(datetime.date.fromisoformat(args.today).timetuple())
    target = args.mib << 20
    survivors = hashlib.sha256()
    written, n = 0, 0
    with open(args.out, "wb", buffering=1 << 20) as out, \
            open(args.out + ".survivors", "w") as ids:
        while written < target:
            n += 1
            old = rng.random() < args.old_share
            if old:
                stamp = datetime.datetime.utcfromtimestamp(rng.uniform(978307200, 1262304000))
            else:
                # Up to ten days back from the end of today: never near the 30-day edge.
                stamp = datetime.datetime.utcfromtimestamp(
                    midnight + 86399 - rng.uniform(0, 10 * 86400))
            day, mon = DAYS[stamp.weekday()], MONTHS[stamp.month - 1]
            clock = stamp.strftime("%H:%M:%S")
            message_id = "<%d.bench@example.org>" % n
            head = (
                f"From user{n % 977}@example.org {day} {mon} {stamp.day:2d} {clock} {stamp.year}\n"
                f"Received: from relay{n % 13}.example.net by mx.example.org;\n"
                f"\t{day}, {stamp.day:02d} {mon} {stamp.year} {clock} +0000\n"
                f"Message-ID: {message_id}\n"
                f"From: <user{n % 977}@example.org>\n"
                f"Subject: message {n}\n\n"
            ).encode()
            start = rng.randrange(0, len(pool) - 200)
            body = b"".join(pool[start:start + rng.randint(4, 200)])
            out.write(head)
            out.write(body)
            written += len(head) + len(body)
            if not old:
                ids.write(message_id + "\n")
                survivors.update(head)
                survivors.update(body)
    with open(args.out + ".survivors.sha256", "w") as f:
        f.write(survivors.hexdigest() + "\n")


if __name__ == "__main__":
    main()
