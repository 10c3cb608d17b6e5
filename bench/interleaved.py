#!/usr/bin/env python3
"""Times one job's commands interleaved (the floors' interleave.py) and keeps the figures.

Usage: interleaved.py INTERLEAVE ROUNDS OUT.json LABEL PREPARE COMMAND [LABEL PREPARE COMMAND ...]

INTERLEAVE is the floors' interleave.py: each round runs every command once, the order
rotated by one each round, each after its PREPARE and a sync. OUT.json gets one result per
command ("command" the label, "median", "min", "max", "times"), the form
bench/compare_report.py reads; interleave.py's own table goes to the standard output.
A command that fails in any round fails this job.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def main():
    interleave, rounds, out = sys.argv[1], sys.argv[2], sys.argv[3]
    triples = sys.argv[4:]
    if not triples or len(triples) % 3:
        sys.exit("interleaved.py: LABEL PREPARE COMMAND triples expected")
    jobs = [{"name": triples[i], "prepare": triples[i + 1], "cmd": triples[i + 2]}
            for i in range(0, len(triples), 3)]
    with tempfile.TemporaryDirectory() as work:
        spec_path = os.path.join(work, "spec.json")
        raw_path = os.path.join(work, "times.json")
        with open(spec_path, "w") as f:
            json.dump({"jobs": jobs}, f)
        subprocess.run([sys.executable, interleave, spec_path, rounds, raw_path], check=True)
        with open(raw_path) as f:
            raw = json.load(f)
    results = []
    for job in jobs:
        times = raw["times"][job["name"]]
        results.append({"command": job["name"], "median": statistics.median(times),
                        "min": min(times), "max": max(times), "times": times})
    with open(out, "w") as f:
        json.dump({"results": results, "rounds": int(rounds)}, f, indent=1)
    failed = [name for name, count in raw["failed"].items() if count]
    if failed:
        sys.exit("interleaved.py: failed: %s" % ", ".join(failed))


if __name__ == "__main__":
    main()
