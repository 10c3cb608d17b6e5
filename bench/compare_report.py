#!/usr/bin/env python3
"""Writes the benchmark table from what bench/compare.sh measured.

Usage: compare_report.py WORK [README]

Prints the table; with README (bench/README.md), also puts it into that file in place of
what stands between its two marker lines, the rest of the file kept as it is.

WORK holds facts (key=value lines), one JSON file of times per job (bench/interleaved.py), mem.LABEL (the
peak memory in KiB of every timed run of LABEL, one a line) and check.LABEL ("ok", or
what was wrong with the result of LABEL).
"""
import json
import os
import sys

BEGIN = "<!-- written by bench/compare_report.py from here -->"
END = "<!-- to here -->"
MIB = 1 << 20
MEMORY_LIMIT_KIB = 16 * 1024
JOBS = ("purge", "none", "scan", "peers", "store", "middle_store", "small_store")


def main():
    work = sys.argv[1]
    facts = {}
    with open(os.path.join(work, "facts")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            facts[key] = value
    results = {}
    for job in JOBS:
        with open(os.path.join(work, job + ".json")) as f:
            for result in json.load(f)["results"]:
                result["job"] = job
                results[result["command"]] = result

    def median(label):
        return results[label]["median"]

    def peak_kib(label):
        try:
            with open(os.path.join(work, "mem." + label)) as f:
                return max(int(v) for v in f.read().split())
        except (OSError, ValueError):
            return None

    def verdict(label):
        try:
            with open(os.path.join(work, "check." + label)) as f:
                return f.read().strip()
        except OSError:
            return "not checked"

    def correct(label):
        return verdict(label) == "ok"

    def seconds(value):
        return "%.3f s" % value if value < 10 else "%.1f s" % value

    def spread(label):  # the median and, in brackets, the fastest and slowest round
        r = results[label]
        return "%s (%s–%s)" % (seconds(r["median"]), seconds(r["min"])[:-2], seconds(r["max"]))

    def memory(kib):
        return "-" if kib is None else "%.1f MiB" % (kib / 1024)

    def met(ok):
        return "**yes**" if ok else "**no**"

    def shape(job):
        return facts[job + "_shape"].replace("x", " × ")

    mib = int(facts["big_bytes"]) / MIB
    dropped = 100 * (1 - int(facts["kept_bytes"]) / int(facts["big_bytes"]))
    peer_mib = int(facts["peer_bytes"]) / MIB
    clean_mib = int(facts["clean_bytes"]) / MIB

    # --- The floors: BoxMend against the least the same job must do, targets of the issue.
    floor_rows = []

    def by_round(label, reference):  # the ratio within each round (run side by side)
        return [a / b for a, b in zip(results[label]["times"], results[reference]["times"])]

    def floor_row(job, label, reference, reference_text, limit):
        ratio = median(label) / median(reference)
        rounds = by_round(label, reference)
        checked = correct(label) and verdict(reference) in ("ok", "not checked")
        verdict_text = met(ratio <= limit and checked)
        if min(rounds) <= limit < max(rounds):
            verdict_text += " (rounds on both sides)"
        floor_rows.append((job, spread(label), "%s: %s" % (reference_text, spread(reference)),
                           "%.2f × (%.2f–%.2f)" % (ratio, min(rounds), max(rounds)),
                           "≤ %g ×" % limit, verdict_text))
        return ratio <= limit and checked

    floor_row("purge of a %.0f MiB mailbox dropping %.0f %%" % (mib, dropped),
                          "boxmend_purge", "floor", "durable floor (`floor`)", 1.1)
    floor_row("purge of the same mailbox dropping nothing", "boxmend_none", "cat", "`cat`", 1.6)
    floor_row("/F scan of a %.0f MiB mailbox, nothing to repair" % clean_mib, "boxmend_scan",
              "cat_scan", "`cat`", 2)
    for job in ("middle_store", "store"):
        floor_row("default run, %s store" % shape(job), "boxmend_" + job, "floor_" + job,
                  "protocol floor, 1 thread", 1.15)
        floor_row("the same, fsync made a no-op in both", "nosync_" + job,
                  "floor_nosync_" + job, "protocol floor, no fsync", 1.4)

    peers = ("dovecot", "python", "formail")
    right = [p for p in peers if correct(p)]
    if right:
        fastest = min(right, key=median)
        speedup = median(fastest) / median("boxmend_peer")
        allowed = median(fastest) / median("floor_peer")
        peer_floor = median("boxmend_peer") / median("floor_peer")
        if allowed >= 20:
            target, ok = "≥ 20 × faster", speedup >= 20
        else:
            # The fastest peer is within 20 times the floor: the floor's target holds instead.
            target = ("the floor's ≤ 1.1 × (the fastest peer is only %.1f × the floor; BoxMend"
                      " %.2f × it)" % (allowed, peer_floor))
            ok = peer_floor <= 1.1
        floor_rows.append(("the same purge against the peers, %.0f MiB mailbox" % peer_mib,
                           spread("boxmend_peer"),
                           "fastest peer, %s: %s; durable floor %s"
                           % (NAMES[fastest], spread(fastest), spread("floor_peer")),
                           "%.1f × faster" % speedup, target,
                           met(ok and correct("boxmend_peer"))))
    else:
        floor_rows.append(("the same purge against the peers, %.0f MiB mailbox" % peer_mib,
                           spread("boxmend_peer"), "no peer got the purge right", "-",
                           "≥ 20 × faster", "-"))

    boxmend_labels = [l for l in results if l.startswith("boxmend_")]
    peaks = [(peak_kib(l), l) for l in boxmend_labels if peak_kib(l) is not None]
    worst, worst_label = max(peaks) if peaks else (None, "")
    floor_rows.append(("peak memory, any job", memory(worst),
                       "largest: %s" % LABELS.get(worst_label, worst_label), "-", "< 16 MiB",
                       met(worst is not None and worst < MEMORY_LIMIT_KIB)))

    # --- Information: against cp, cat and cp -a, and how the cost per mailbox grows.
    rows = []

    def ratio_row(job, label, reference, reference_text):
        rows.append((job, seconds(median(label)), "%s: %s" % (reference_text, seconds(median(reference))),
                     "%.2f ×" % (median(label) / median(reference))))

    ratio_row("purge of the %.0f MiB mailbox dropping %.0f %%" % (mib, dropped), "boxmend_purge",
              "cp", "`cp` of the same file (flushes nothing)")
    for job in ("store", "middle_store", "small_store"):
        ratio_row("default run, %s store" % shape(job), "boxmend_" + job, "cp_" + job,
                  "`cp -a` of the whole store (flushes nothing)")
    ratio_row("default run, %s store" % shape("small_store"), "boxmend_small_store",
              "floor_small_store", "protocol floor, 1 thread")
    ratio_row("the same, fsync made a no-op in both", "nosync_small_store",
              "floor_nosync_small_store", "protocol floor, no fsync")

    def each(job):
        return median("boxmend_" + job) / int(facts[job + "_mailboxes"])

    rows.append(("cost per mailbox at %s against %s" % (shape("store"), shape("small_store")),
                 "%.3f ms" % (each("store") * 1000),
                 "%.3f ms at %s (%.3f ms at %s)" % (each("small_store") * 1000, shape("small_store"),
                                                    each("middle_store") * 1000, shape("middle_store")),
                 "%.2f ×" % (each("store") / each("small_store"))))

    out = []
    put = out.append
    put("Measured %s on %s cores (%s), %s, %s file system; BoxMend at commit %s, Release build;"
        % (facts["date"], facts["cores"], facts["cpu"], facts["kernel"], facts["filesystem"],
           facts["commit"]))
    put("the floors from `%s`. Each job's commands ran interleaved, round by round (the floors'"
        % facts["floors"])
    put("`interleave.py`: the order rotated each round, a sync before each command, warm page")
    put("cache); each figure is the median, with the fastest and slowest round in brackets (%s"
        % facts["runs"])
    put("rounds of the large mailboxes' jobs and of the smallest store, %s of the peer job and of"
        % facts["peer_runs"])
    put("the middle store, %s of the largest store). Load average at the start %s, at the end %s."
        % (facts["store_runs"], facts["load_start"], facts["load"]))
    if facts.get("note"):
        put(facts["note"])
    put("Reproduce with:")
    put("")
    put("    %s" % facts["command"])
    put("")
    put("(this run took %s min; run it as root; `bench/compare.sh --quick` runs small sizes"
        % facts["minutes"])
    put("to try it.)")
    put("")
    put("## BoxMend against the floors")
    put("")
    put("A floor does the same file work as BoxMend on the same input and nothing else: `floor`")
    put("reads the mailbox, writes the byte ranges BoxMend keeps to a copy, flushes it (file and")
    put("directory) and puts it in place of the mailbox; `protocol_floor` does, per mailbox, the")
    put("lock renames, the read and the durable copy of BoxMend's default run, following the plan")
    put("taken from BoxMend's own run over the same store. A purge that drops nothing and a scan")
    put("that repairs nothing need only read, so `cat` is their floor. Targets are the issue's.")
    put("The ratio is of the medians; in brackets the lowest and highest ratio of one round, the")
    put("two commands having run one after the other in it.")
    put("")
    put("| job | BoxMend | floor | ratio | target | met |")
    put("|---|---|---|---|---|---|")
    for row in floor_rows:
        put("| " + " | ".join(row) + " |")
    put("")
    put("The runs without flushes (`bench/peers/no_fsync.c` preloaded into BoxMend and the floor")
    put("alike) show how much of the work is each program's own; the program itself always")
    put("flushes.")
    put("")
    put("## For information: against tools that flush nothing")
    put("")
    put("| job | BoxMend | compared with | ratio |")
    put("|---|---|---|---|")
    for row in rows:
        put("| " + " | ".join(row) + " |")
    put("")
    put("BoxMend's purge flushes its copy to the disk (file and directory) before the mailbox")
    put("goes, so that no mail is lost if the machine stops; `cp` does not. The peer job runs on")
    put("a smaller mailbox than the purge jobs because `formail` starts a process per message")
    put("(about three minutes a run for 1 GiB); BoxMend and the floor are timed on the same")
    put("mailbox in the same rounds, so the ratio compares like with like.")
    put("")
    put("A result only counts when its check holds: BoxMend's kept copy is compared byte for")
    put("byte with its first run's and checked for the messages that must survive, by Message-ID")
    put("and in order; every peer's output is checked for those messages; every store after")
    put("BoxMend's run (with and without flushes) holds each mailbox's expected Message-IDs and")
    put("is byte for byte the tree of its first run; the floors' output must equal BoxMend's")
    put("(the kept copy, the whole tree). A peer that gets it wrong is marked so and cannot be")
    put("the fastest.")
    put("")
    put("## Every command")
    put("")
    put("| job | command | median | min | max | rounds | peak memory | result |")
    put("|---|---|---|---|---|---|---|---|")
    for label, result in results.items():
        check = verdict(label)
        if check == "not checked":
            check = "(reference)"
        put("| %s | %s | %s | %s | %s | %d | %s | %s |" % (
            result["job"], LABELS.get(label, label), seconds(result["median"]),
            seconds(result["min"]), seconds(result["max"]), len(result["times"]),
            memory(peak_kib(label)), check))
    put("")
    put("Sizes: the purge mailbox %s bytes (%s kept); the scan mailbox %s bytes; the peer mailbox"
        % (facts["big_bytes"], facts["kept_bytes"], facts["clean_bytes"]))
    put("%s bytes; the stores %s." % (facts["peer_bytes"], "; ".join(
        "%s mailboxes (%s files, %s bytes)" % (shape(j), facts[j + "_files"], facts[j + "_bytes"])
        for j in ("store", "middle_store", "small_store"))))
    put("Tools: %s." % facts["versions"])
    put("")
    out.extend(STATIC.strip("\n").split("\n"))
    table = "\n".join(out)
    print(table)
    if len(sys.argv) > 2:
        replace_table(sys.argv[2], table)


def replace_table(readme, table):
    """Puts the table between the marker lines of README, keeping the rest of it."""
    with open(readme) as f:
        text = f.read()
    start, end = text.find(BEGIN + "\n"), text.find("\n" + END)
    if start < 0 or end < start:
        sys.exit("%s: the lines %s and %s are missing" % (readme, BEGIN, END))
    with open(readme, "w") as f:
        f.write(text[:start + len(BEGIN) + 1] + "\n" + table + "\n" + text[end:])


NAMES = {"dovecot": "Dovecot `doveadm`", "dovecot_before": "Dovecot `doveadm expunge before`",
         "python": "Python `mailbox`", "formail": "`formail`"}

LABELS = {
    "boxmend_purge": "`boxmend 30` (drops about 90 %)",
    "cp": "`cp` of the mailbox",
    "boxmend_none": "`boxmend 32000` (drops nothing)",
    "cat": "`cat mailbox > /dev/null`",
    "boxmend_scan": "`boxmend /F` (nothing to repair)",
    "cat_scan": "`cat mailbox > /dev/null`",
    "boxmend_peer": "`boxmend 30`",
    "dovecot": "Dovecot: `doveadm fetch` + `doveadm expunge uid`",
    "dovecot_before": "Dovecot: `doveadm expunge before 30d` (not the same rule)",
    "python": "Python `mailbox` script",
    "formail": "`formail -s` + filter",
    "boxmend_store": "`boxmend` (defaults)",
    "cp_store": "`cp -a` of the store",
    "boxmend_small_store": "`boxmend` (defaults)",
    "cp_small_store": "`cp -a` of the store",
    "boxmend_middle_store": "`boxmend` (defaults)",
    "cp_middle_store": "`cp -a` of the store",
    "floor": "`floor`: read, write and flush the kept bytes, put the copy in place",
    "floor_peer": "`floor`: read, write and flush the kept bytes, put the copy in place",
    "nosync_store": "`boxmend` (defaults), flushes made no-ops",
    "nosync_middle_store": "`boxmend` (defaults), flushes made no-ops",
    "nosync_small_store": "`boxmend` (defaults), flushes made no-ops",
    "floor_store": "`protocol_floor`, 1 thread",
    "floor_middle_store": "`protocol_floor`, 1 thread",
    "floor_small_store": "`protocol_floor`, 1 thread",
    "floor_nosync_store": "`protocol_floor`, 1 thread, flushes made no-ops",
    "floor_nosync_middle_store": "`protocol_floor`, 1 thread, flushes made no-ops",
    "floor_nosync_small_store": "`protocol_floor`, 1 thread, flushes made no-ops",
}

STATIC = """
## How each tool does the purge

The purge drops every message whose first Received: header is dated more than 30 days
before today, and keeps the rest unchanged, in order. The peers do it as close to that
rule as each allows (the scripts are in `bench/peers/`):

- BoxMend: `boxmend 30` over a store holding the mailbox; it writes the kept messages to a
  copy, flushes it to the disk and puts it in place (the copy is made only once a message
  is dropped).
- Dovecot (`doveadm`, a local command with its own configuration, in-memory index, fcntl
  locks, no service): Dovecot cannot search on the Received: date (its BEFORE tests the
  internal date, for an mbox the date of the separator line; SENTBEFORE tests Date:), so
  the faithful form is two commands: `doveadm fetch 'uid hdr.received'` hands over each
  message's Received: fields, the script picks the UIDs whose first date is too old, and
  `doveadm expunge` removes that UID set. `doveadm expunge mailbox INBOX before 30d`, the
  one-command form on the separator date, is timed beside it for comparison; it is not
  the same rule (it agrees here only because the generator gives both dates the same day)
  and is not counted as a peer. Dovecot also writes its status headers into the mailbox.
- Python (`bench/peers/python_purge.py`): `mailbox.mbox`, locked; only each message's
  header is parsed (the quickest way the module offers), the old ones are removed and
  `flush()` rewrites the file. It adds a blank line between messages.
- formail (`bench/peers/formail_purge.sh`): `formail -des` splits the mailbox and starts a
  small `mawk` filter per message (`bench/peers/formail_keep.awk`) that passes the message
  on unless its first Received: date is too old; formail adds a blank line before each
  separator.

All tools compare calendar days as written in the header (no zone applied), as BoxMend
does; no message of the test data is near the 30-day edge.

## Data

All generators are seeded: the same arguments give the same bytes (the mailbox
generator's recent dates count back from the day of the run).

- `bench/generators/mailbox.py`: LF messages of 4 to 200 lines, about 90 % with a first
  Received: date between 2001 and 2009 (its date on the continuation line), the rest
  within the last ten days; it also writes the Message-IDs that must survive and the hash
  of the expected copy.
- `bench/generators/clean_mailbox.py`: CR LF messages of a few KiB in which the /F scan
  finds nothing to repair.
- `bench/generators/store.py`: mailbox directories of small mailboxes with per-mailbox ages
  (XU= 0, 30 or 60), old and retrieved mail, mailboxes without a final line end or with
  stray bytes at the start, index and lock files; it also writes what each mailbox must
  hold after the run.
"""

if __name__ == "__main__":
    main()
