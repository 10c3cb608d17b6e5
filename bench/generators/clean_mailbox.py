#!/usr/bin/env python3
"""A seeded mailbox in which the corruption scan has nothing to repair.

Usage: clean_mailbox.py OUT MIB

OUT gets about MIB mebibytes of ordinary CR LF messages of a few KiB: headers in the
usual order (To: before From:), real zone offsets, plain bodies without images or file
links. A block of 2000 messages is drawn once and repeated up to the size.
"""
import random
import sys


def main():
    path, size = sys.argv[1], int(sys.argv[2]) << 20
    rnd = random.Random(1)
    words = ("mail box repair server message folder line header body reader window "
             "offset zone date sender receiver subject copy disk").split()
    zones = ["+0000", "-0500", "+0100", "+0530", "-0800", "+1000"]
    block = []
    for n in range(2000):
        body = "".join(" ".join(rnd.choice(words) for _ in range(rnd.randint(8, 12))) + "\r\n"
                       for _ in range(rnd.randint(10, 60)))
        block.append(
            "From user%d@example.net Mon Dec 20 10:%02d:00 2010\r\n"
            "Received: from relay%d.example.net by mail.example.org; "
            "Mon, 20 Dec 2010 10:%02d:00 %s\r\n"
            "\tfor <john@example.org>\r\n"
            "Date: Mon, 20 Dec 2010 10:%02d:00 %s\r\n"
            "To: John <john@example.org>\r\n"
            "From: User %d <user%d@example.net>\r\n"
            "Subject: message %d about the %s\r\n"
            "Message-ID: <bench-%d@example.net>\r\n"
            "\r\n%s"
            % (n, n % 60, n % 7, n % 60, zones[n % 6], n % 60, zones[n % 6], n, n, n,
               rnd.choice(words), n, body))
    data = "".join(block).encode()
    with open(path, "wb") as out:
        written = 0
        while written < size:
            out.write(data)
            written += len(data)


if __name__ == "__main__":
    main()
