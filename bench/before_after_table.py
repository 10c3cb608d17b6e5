#!/usr/bin/env python3
"""before_after_table.py DIR [OLD NEW]: the before/after table (markdown) from the figures
bench/before_after.sh left in DIR; OLD and NEW name the two builds in the heading (eaed132
and 3f88ff3 unless given)."""
import json
import os
import statistics
import sys

d = sys.argv[1]
JOBS = [  # job file, title, old label, new label, reference label, reference name, target
    ("purge", "purge of a 1 GiB mailbox dropping ~90 %", "old_purge", "new_purge", "floor",
     "durable floor (`floor.c`, gcc -O2)", 1.1),
    ("none", "purge of the same 1 GiB mailbox dropping nothing", "old_none", "new_none", "cat",
     "`cat FILE > /dev/null`", 1.6),
    ("scan", "/F scan of a 1 GiB mailbox, nothing to repair", "old_scan", "new_scan", "cat_scan",
     "`cat FILE > /dev/null`", 2.0),
    ("store", "default run, 50 x 200 store", "old_store", "new_store", "floor_store",
     "protocol floor, 1 thread", 1.15),
    ("nosync", "the same store, fsync made a no-op in all three", "old_nosync", "new_nosync",
     "floor_nosync", "protocol floor, 1 thread, no fsync", 1.4),
]


def fig(times):
    return "%.3f s (%.3f–%.3f)" % (statistics.median(times), min(times), max(times))


def ratio(a, b):
    per_round = [x / y for x, y in zip(a, b)]
    return statistics.median(a) / statistics.median(b), min(per_round), max(per_round)


def checked(label):
    path = os.path.join(d, "check." + label)
    return open(path).read().strip() == "ok" if os.path.exists(path) else False


old_name, new_name = (sys.argv[2], sys.argv[3]) if len(sys.argv) > 3 else ("eaed132", "3f88ff3")
print(f"| job | old ({old_name}) | new ({new_name}) | floor / reference | old ratio | new ratio | target | met? |")
print("|---|---|---|---|---|---|---|---|")
for job, title, o, n, r, rname, target in JOBS:
    if not os.path.exists(os.path.join(d, job + ".json")):
        continue  # a job before_after.sh was not asked for
    data = {x["command"]: x["times"] for x in json.load(open(os.path.join(d, job + ".json")))["results"]}
    ro, rn = ratio(data[o], data[r]), ratio(data[n], data[r])
    ok = all(checked(x) for x in (o, n, job + "_report"))
    met = "**yes**" if rn[0] <= target else "**no**"
    if rn[0] <= target < rn[2] or rn[1] <= target < rn[0]:
        met += " (rounds on both sides)"
    if not ok:
        met += " (a check FAILED)"
    print("| %s | %s | %s | %s: %s | %.2f × (%.2f–%.2f) | %.2f × (%.2f–%.2f) | ≤ %s × | %s |" % (
        title, fig(data[o]), fig(data[n]), rname, fig(data[r]), *ro, *rn, ("%g" % target), met))
