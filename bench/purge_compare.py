#!/usr/bin/env python3
"""Runs two builds of boxmend over the same generated mailboxes and checks that they agree.

Usage: purge_compare.py OLD_BINARY NEW_BINARY [--large-mib N] [--real DIR] [--keep DIR]

Each case is a store holding one mailbox; both builds run over their own copy of it with
the same switches (default, /V and /D, with ages that drop mail and ages that drop none),
and the standard output of the two runs (the time of day blanked, as it is the clock's) and
every file of the two stores afterwards must be byte for byte the same. The mailboxes are
seeded: NULs, CR-only and CR LF line ends, lines longer than the reader's window, deleted and
retrieved markers, huge headers, body lines longer than the reader's reads, Received:
headers with their date on a continuation line, separators at every distance from the
reader's boundaries, and a large mailbox from
bench/generators/mailbox.py; with --real, also every mailbox file of that directory, as it
is and with CR LF line ends. Exit code 0 when every run agrees.
"""
import argparse
import datetime
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLOCK = re.compile(rb"\d\d:\d\d:\d\d")
RUNS = [["30", "/R7"], ["30", "/R7", "/V"], ["30", "/R7", "/D"], ["32000"], ["32000", "/D"],
        ["0", "/V"]]


def separator(rng, sender, old, marker=b""):
    when = (datetime.datetime(2003, 5, 6, 7, 8, 9) if old
            else datetime.datetime.now() - datetime.timedelta(days=rng.randint(0, 3)))
    stamp = when.strftime("%a %b %d %H:%M:%S %Y").encode()
    return b"From " + sender + b" " + stamp + marker


def received(rng, old):
    when = (datetime.datetime(2004, 2, 3, 4, 5, 6) if old
            else datetime.datetime.now() - datetime.timedelta(days=rng.randint(0, 3)))
    stamp = when.strftime("%a, %d %b %Y %H:%M:%S +0000").encode()
    if rng.random() < 0.5:
        return b"Received: from relay by mx;\n\t" + stamp + b"\n"
    return b"Received: from relay by mx; " + stamp + b"\n"


def body_line(rng):
    kind = rng.random()
    if kind < 0.01:
        return b"x" * rng.choice([997, 998, 999, 1000, 4095, 4096, 4097, 13000, 70000]) + b"\n"
    if kind < 0.02:
        return b"NUL\0in\0line\n"
    if kind < 0.03:
        return b">From the body\n"
    if kind < 0.04:
        return b"From\n"
    if kind < 0.05:
        return b"Fr not a separator\n"
    if kind < 0.06:
        return b"\n"
    return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz ") for _ in range(rng.randint(0, 90))) + b"\n"


def message(rng, n):
    old = rng.random() < 0.6
    marker = rng.choice([b"", b"", b"", b" [|d|]", b" [|r|]", b" [|R|]", b" [|D|]", b" [x]"])
    lines = [separator(rng, b"user%d@example.org" % n, rng.random() < 0.5, marker) + b"\n"]
    if rng.random() < 0.05:  # a header too large to hold back
        lines += [b"X-Big: " + b"h" * 200 + b"\n" for _ in range(100)]
    lines.append(b"From: <user%d@example.org>\n" % n)
    if rng.random() < 0.9:
        lines.append(received(rng, old))
    lines.append(b"Message-ID: <%d@example.org>\n" % n)
    lines.append(b"\n")
    lines += [body_line(rng) for _ in range(rng.randint(0, 300))]
    return b"".join(lines)


def mailbox(seed, messages, line_end=b"\n", tail=b""):
    rng = random.Random(seed)
    data = b"".join(message(rng, n) for n in range(messages))
    if line_end != b"\n":
        data = data.replace(b"\n", line_end)
    return data + tail


def cases(work, large_mib, real=None):
    yield "lf", mailbox(1, 300)
    yield "crlf", mailbox(2, 200, b"\r\n")
    yield "cr only", mailbox(3, 40, b"\r")
    yield "no final lf", mailbox(4, 150, tail=b"From last@x Mon Jan  1 2001\n\nno LF \0 here")
    # The folder check marks it bad before any purge.
    yield "junk in front", b"junk before the first message\n" * 500 + mailbox(5, 100)
    # Separators at every distance from the 4096-byte refills: bodies of growing size.
    grow = b""
    for n in range(200):
        grow += (b"From s%d@x Mon Jan  1 12:00:00 2001%s\n\n" % (n, b" [|d|]" if n % 3 else b"")
                 + b"b" * (n * 37 % 4000) + b"\n")
    yield "boundaries", grow
    # Line ends mixed line by line, NULs in separators and headers, bare CRs in bodies.
    rng = random.Random(6)
    mixed = mailbox(6, 150)
    pieces = []
    for line in mixed.split(b"\n"):
        kind = rng.random()
        if kind < 0.02:
            line = line.replace(b"o", b"\0", 1)
        pieces.append(line + rng.choice([b"\n", b"\n", b"\n", b"\r\n", b"\r"]))
    yield "mixed line ends", b"".join(pieces)
    yield "one huge separator", b"From x@y Mon Jan  1 2001 " + b"z" * 300000 + b"\n\nbody\n"
    # Body lines from a few to hundreds of KiB among ordinary ones, so that lines and
    # separators straddle the reader's reads of the file, not only its window.
    rng = random.Random(7)
    pieces = []
    for n in range(60):
        pieces.append(message(rng, n))
        if rng.random() < 0.5:
            pieces.append(b"w" * rng.choice([5000, 13000, 70000, 262143, 262144, 400000]) + b"\n")
    yield "long body lines", b"".join(pieces)
    path = os.path.join(work, "generated")
    subprocess.run([sys.executable, os.path.join(HERE, "generators", "mailbox.py"), path,
                    str(large_mib), "0.9"], check=True)
    with open(path, "rb") as f:
        yield "generated %d MiB" % large_mib, f.read()
    os.remove(path)
    for name in sorted(os.listdir(real)) if real else []:
        if name.endswith(".md"):
            continue
        with open(os.path.join(real, name), "rb") as f:
            data = f.read()
        yield name, data
        yield name + " crlf", data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def make_store(root, data):
    os.makedirs(os.path.join(root, "MAVO", "POP"))
    with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
        f.write(b"MAIL_AUTH C:\\MAVO\\MAIL.AUT\r\n")
    with open(os.path.join(root, "MAVO", "MAIL.AUT"), "wb") as f:
        f.write(b"POP3 john@example.org secret 0 C:\\MAVO\\POP\\JOHN\r\n")
    with open(os.path.join(root, "MAVO", "POP", "JOHN.FLD"), "wb") as f:
        f.write(data)


def tree(root):
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def run(binary, root, switches):
    # The free space is fixed: other work on the disk would change the debug lines.
    env = dict(os.environ, BOXMEND_DRIVE_C=root, BOXMEND_FREE_C="100000000000")
    done = subprocess.run([binary] + switches, cwd=root, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True)
    return done.returncode, CLOCK.sub(b"hh:mm:ss", done.stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--large-mib", type=int, default=64)
    parser.add_argument("--real", help="a directory of real mailboxes to run over as well")
    parser.add_argument("--keep", help="leave the stores of a disagreeing case here")
    args = parser.parse_args()
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="boxmend-compare.") as work:
        for name, data in cases(work, args.large_mib, args.real):
            for switches in RUNS:
                results = []
                for label, binary in (("old", old), ("new", new)):
                    root = os.path.join(work, label)
                    shutil.rmtree(root, ignore_errors=True)
                    make_store(root, data)
                    code, out = run(binary, root, switches)
                    results.append((code, out, tree(root)))
                same = results[0] == results[1]
                print("%-4s %-22s %-16s %d bytes of output" % (
                    "ok" if same else "DIFF", name, " ".join(switches), len(results[1][1])))
                if not same:
                    failures += 1
                    if args.keep:
                        target = os.path.join(args.keep, re.sub(r"\W+", "_", name + " " + " ".join(switches)))
                        shutil.rmtree(target, ignore_errors=True)
                        shutil.copytree(work, target, ignore=shutil.ignore_patterns("generated"))
                        for label, result in zip(("old", "new"), results):
                            with open(os.path.join(target, label + ".out"), "wb") as f:
                                f.write(result[1])
    print("all runs agree" if failures == 0 else "%d runs disagree" % failures)
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
