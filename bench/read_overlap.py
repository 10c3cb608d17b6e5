#!/usr/bin/env python3
"""Times bench/read_overlap.cpp's two forms against `cat` over one file in the page cache:
the commands interleaved round by round (the order rotated each round), each figure the
median with the fastest and slowest round; wall, user and system time of each run.

Usage: read_overlap.py path/to/read_overlap FILE [--rounds N] [--passes N]
"""
import argparse
import os
import statistics
import subprocess
import time


def timed(command):
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit("failed: %s" % " ".join(command))
    return wall, usage.ru_utime, usage.ru_stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("file")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--passes", type=int, default=6)
    args = parser.parse_args()
    passes = str(args.passes)
    commands = {
        "cat": ["cat", args.file],
        "one thread, search once": [args.binary, "one", args.file],
        "two threads, search once": [args.binary, "two", args.file],
        "two threads spinning, search once": [args.binary, "spinning", args.file],
        "one thread, search %s times" % passes: [args.binary, "one", args.file, "--passes", passes],
        "two threads, search %s times" % passes: [args.binary, "two", args.file, "--passes", passes],
        "two threads spinning, search %s times" % passes:
            [args.binary, "spinning", args.file, "--passes", passes],
    }
    names = list(commands)
    subprocess.run(["cat", args.file], stdout=subprocess.DEVNULL, check=True)  # warm the cache
    times = {name: [] for name in names}
    print("load average at the start: %.2f %.2f %.2f" % os.getloadavg())
    for round_number in range(args.rounds):
        order = names[round_number % len(names):] + names[:round_number % len(names)]
        for name in order:
            times[name].append(timed(commands[name]))
    print("load average at the end: %.2f %.2f %.2f" % os.getloadavg())
    cat_wall = statistics.median(t[0] for t in times["cat"])
    print("| form | wall | user | system | wall / cat |")
    print("|---|---:|---:|---:|---:|")
    for name in names:
        walls = [t[0] for t in times[name]]
        users = [t[1] for t in times[name]]
        systems = [t[2] for t in times[name]]
        print("| %s | %.3f s (%.3f–%.3f) | %.3f s | %.3f s | %.2f × |" % (
            name, statistics.median(walls), min(walls), max(walls), statistics.median(users),
            statistics.median(systems), statistics.median(walls) / cat_wall))


if __name__ == "__main__":
    main()
