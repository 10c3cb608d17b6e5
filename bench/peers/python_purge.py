#!/usr/bin/env python3
"""The purge done with Python's mailbox module: drop every message whose first Received:
header is dated more than AGE days before today.

Usage: python_purge.py MAILBOX AGE

Dates are compared as calendar days, as written in the header (the zone is not applied);
a message without a readable first Received: date stays. Only each message's header is
parsed (the body is never turned into objects), which is the quickest way the module
offers. The mailbox is locked, the messages to drop are removed and flush() rewrites it.
"""
import datetime
import email.parser
import email.utils
import mailbox
import sys


def main():
    path, age = sys.argv[1], int(sys.argv[2])
    today = datetime.date.today()
    parser = email.parser.BytesHeaderParser()
    box = mailbox.mbox(path, create=False)
    box.lock()
    try:
        doomed = []
        for key in box.iterkeys():
            with box.get_file(key) as f:
                received = parser.parse(f).get_all("Received") or []
            if not received or ";" not in received[0]:
                continue
            parsed = email.utils.parsedate_tz(received[0].split(";", 1)[1])
            if parsed is None:
                continue
            try:
                day = datetime.date(parsed[0], parsed[1], parsed[2])
            except ValueError:
                continue
            if (today - day).days > age:
                doomed.append(key)
        for key in doomed:
            box.remove(key)
        box.flush()
    finally:
        box.unlock()
        box.close()


if __name__ == "__main__":
    main()
