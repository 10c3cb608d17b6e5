#!/usr/bin/env python3
"""A seeded mailbox full of what the corruption scan looks at, for before/after comparisons.

Usage: scan_repairs.py OUT KIB SEED [--clean]

OUT gets about KIB kibibytes of messages drawn at random: image tags and file links in
every letter case and position (and near misses: two blanks, cut short, split over two
lines, a colon too close to the line start), To:/From: swaps, duplicates and folded
fields, empty addresses, runs of ten in From: lines, Date: offsets real and bogus, NULs,
CR-only and mixed line ends, lines longer than the reader's window, separators inside an
open header, "From " in the middle of a line, and a last line without LF. With --clean
only what the scan must leave alone is drawn (near misses, NULs, odd line ends, long
lines), so the mailbox must stay as it is.
"""
import random
import sys


def cased(rng, text):
    return "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in text)


def body_line(rng, clean):
    filler = " ".join(rng.choice(("mail", "a:b", "x<y", "FILE", "src=", "img", "F", "From"))
                      for _ in range(rng.randint(0, 8)))
    kinds = ["plain", "near_img", "near_file", "colon", "from_mid", "nul", "long", "blank",
             "lower_from", "quoted_from", "cr_only"]
    if not clean:
        kinds += ["img", "file", "img_file"] * 2
    kind = rng.choice(kinds)
    if kind == "img":
        return "%s<%s %s=\"x.gif\"%s" % (filler, cased(rng, "img"), cased(rng, "src"),
                                         rng.choice((">", "", " alt>")))
    if kind == "file":
        return rng.choice(("", "x", "abc ", filler + " ")) + cased(rng, "file") + "://host/p"
    if kind == "img_file":
        return "<%s %s=%s://z>" % (cased(rng, "img"), cased(rng, "src"), cased(rng, "file"))
    if kind == "near_img":
        return filler + rng.choice(("<img  src=x>", "<img sr", "<imgsrc=", "<img\tsrc=",
                                    "img src=", "<IMG SRC", "< img src="))
    if kind == "near_file":
        return filler + rng.choice(("file:/x", "file//x", "fil://x", "file: //x", "FILE:/",
                                    "file:", "FILE:/\n/"))
    if kind == "colon":
        return rng.choice((":", "e:", "le:", "ile://", "ILE://x", "://", "a: b", ":" * 9))
    if kind == "from_mid":
        return filler + " From x@y Mon Dec 20 10:00:00 2010"
    if kind == "lower_from":
        return rng.choice(("from x", "FROM x", "From", "From:x", ">From x", " From x"))
    if kind == "quoted_from":
        return ">From someone"
    if kind == "nul":
        return filler + "\0" + "\0" * rng.randint(0, 3) + "after nul"
    if kind == "long":
        size = rng.choice((4095, 4096, 4097, 8191, 12287, 12288, 12289, 20000, 70000))
        return ("%s" % cased(rng, "x")) * size
    if kind == "blank":
        return ""
    if kind == "cr_only":
        return "one\rtwo\r" + filler
    return filler


def line_end(rng, in_body):
    # "\n\r\n" is a line and a blank line: in a header it ends the header early.
    ends = ("\r\n", "\r\n", "\n", "\r\r\n") + (("\n\r\n",) if in_body else ())
    return rng.choice(ends)


def header(rng, clean, n):
    lines = ["Received: from relay%d by mail; Mon, 20 Dec 2010 10:00:00 -0500" % n,
             "\tfor <john@example.org>"]
    to = "To: John <john@example.org>"
    frm = "From: User <u%d@example.net>" % n
    zone = rng.choice(("+0000", "-0500", "+0530", "+1400", "+05:30"))
    date = "Date: Mon, 20 Dec 2010 10:00:00 " + zone
    extra = ["Subject: message %d" % n, "Message-ID: <m%d@x>" % n,
             "X-Img: <img src=x> file://y", "X-Long: " + "h" * rng.choice((10, 5000, 13000))]
    if not clean:
        choice = rng.random()
        if choice < 0.15:
            to = "To: <>"
        elif choice < 0.3:
            frm = "From: \"x\" <>"
        elif choice < 0.4:
            frm = "From: " + cased(rng, "y") * 10 + " Y"
        elif choice < 0.5:
            frm = "From: a" + " " * 10 + "b"
        if rng.random() < 0.2:
            date = "Date: Mon, 20 Dec 2010 10:00:00 " + rng.choice(("+9999", "-2500", "+1460"))
            date += rng.choice(("", " (bogus)"))
        if rng.random() < 0.15:
            extra.append("To: <second@x>")
        if rng.random() < 0.15:
            extra.append("from: <second@y>")
        if rng.random() < 0.2:
            to += ",\r\n <more@x>"
        if rng.random() < 0.2:
            frm += ",\r\n\t<>"
    fields = [date] + extra
    rng.shuffle(fields)
    if clean:
        # To: before From:, as the scan wants them.
        at = rng.randint(0, len(fields))
        fields[at:at] = [to, frm]
    else:
        fields[rng.randint(0, len(fields)):0] = [to]
        fields[rng.randint(0, len(fields)):0] = [frm]
    return lines + fields


def main():
    out, size, seed = sys.argv[1], int(sys.argv[2]) << 10, int(sys.argv[3])
    clean = "--clean" in sys.argv[4:]
    rng = random.Random(seed)
    parts = []
    total = 0
    n = 0
    while total < size:
        n += 1
        text = ["From user%d@example.net Mon Dec 20 10:00:00 2010" % n]
        text += header(rng, clean, n)
        if rng.random() < 0.05:
            # A separator inside an open header: no blank line before it.
            text += ["From other%d@example.net Mon Dec 20 10:00:00 2010" % n, "To: <o@x>"]
        chunk = "".join(line + line_end(rng, False) for line in text) + "\r\n"
        chunk += "".join(body_line(rng, clean) + line_end(rng, True)
                         for _ in range(rng.randint(0, 80)))
        parts.append(chunk)
        total += len(chunk)
    data = "".join(parts)
    if rng.random() < 0.5:
        data += "last line without LF"
    with open(out, "wb") as f:
        f.write(data.encode("latin-1"))


if __name__ == "__main__":
    main()
