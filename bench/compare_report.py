#!/usr/bin/env python3
"""Writes the benchmark table (bench/README.md) from what bench/compare.sh measured.

Usage: compare_report.py WORK

WORK holds facts (key=value lines), one hyperfine JSON export per job, mem.LABEL (the
peak memory in KiB of every timed run of LABEL, one a line) and check.LABEL ("ok", or
what was wrong with the result of LABEL).
"""
import json
import os
import sys

MIB = 1 << 20
MEMORY_LIMIT_KIB = 16 * 1024


def main():
    work = sys.argv[1]
    facts = {}
    with open(os.path.join(work, "facts")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            facts[key] = value
    results = {}
    for job in ("purge", "none", "scan", "peers", "store", "middle_store", "small_store"):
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

    def memory(kib):
        return "-" if kib is None else "%.1f MiB" % (kib / 1024)

    def met(ok):
        return "**yes**" if ok else "**no**"

    mib = int(facts["big_bytes"]) / MIB
    peer_mib = int(facts["peer_bytes"]) / MIB
    clean_mib = int(facts["clean_bytes"]) / MIB
    rows = []

    def ratio_row(job, label, reference, reference_text, limit):
        ratio = median(label) / median(reference)
        rows.append((job, seconds(median(label)), "%s: %s" % (reference_text, seconds(median(reference))),
                     "%.2f ×" % ratio, "at most %g ×" % limit,
                     met(ratio <= limit and correct(label))))

    ratio_row("purge of a %.0f MiB mailbox that drops about 90 %%" % mib, "boxmend_purge", "cp",
              "`cp` of the same file", 1.3)
    ratio_row("purge of the same mailbox that drops nothing", "boxmend_none", "cat",
              "`cat file > /dev/null`", 2)
    ratio_row("/F scan of a %.0f MiB mailbox with nothing to repair" % clean_mib, "boxmend_scan",
              "cat_scan", "`cat file > /dev/null`", 2)

    peers = ("dovecot", "python", "formail")
    right = [p for p in peers if correct(p)]
    if right:
        fastest = min(right, key=median)
        speedup = median(fastest) / median("boxmend_peer")
        rows.append(("the same purge, %.0f MiB mailbox" % peer_mib, seconds(median("boxmend_peer")),
                     "fastest peer, %s: %s" % (NAMES[fastest], seconds(median(fastest))),
                     "%.1f × faster" % speedup, "at least 10 × faster",
                     met(speedup >= 10 and correct("boxmend_peer"))))
    else:
        rows.append(("the same purge, %.0f MiB mailbox" % peer_mib, seconds(median("boxmend_peer")),
                     "no peer got the purge right", "-", "at least 10 × faster", "-"))

    store_shape = facts["store_shape"].replace("x", " × ")
    ratio_row("default run over %s mailboxes" % store_shape, "boxmend_store", "cp_store",
              "`cp -a` of the whole store", 2)

    def each(job):
        return median("boxmend_" + job) / int(facts[job + "_mailboxes"])

    def shape(job):
        return facts[job + "_shape"].replace("x", " × ")

    growth = each("store") / each("small_store")
    rows.append(("cost per mailbox at %s against %s" % (shape("store"), shape("small_store")),
                 "%.3f ms" % (each("store") * 1000),
                 "%.3f ms at %s (%.3f ms at %s)" % (each("small_store") * 1000, shape("small_store"),
                                                    each("middle_store") * 1000, shape("middle_store")),
                 "%.2f ×" % growth, "linear: at most 1.5 ×",
                 met(growth <= 1.5 and all(correct("boxmend_" + j)
                                           for j in ("store", "middle_store", "small_store")))))

    boxmend_labels = [l for l in results if l.startswith("boxmend_")]
    peaks = [(peak_kib(l), l) for l in boxmend_labels if peak_kib(l) is not None]
    worst, worst_label = max(peaks) if peaks else (None, "")
    rows.append(("peak memory, any of the above", memory(worst),
                 "largest: %s" % LABELS.get(worst_label, worst_label), "-", "under 16 MiB",
                 met(worst is not None and worst < MEMORY_LIMIT_KIB)))

    out = []
    put = out.append
    put("# Benchmarks")
    put("")
    put("Measured %s on %s cores (%s), %s, %s file system; BoxMend at commit %s, Release build."
        % (facts["date"], facts["cores"], facts["cpu"], facts["kernel"], facts["filesystem"],
           facts["commit"]))
    put("Every job is one hyperfine run with BoxMend and what it is compared with side by side;")
    put("the figures are medians (%s runs of the large mailboxes' jobs and of the smallest store,"
        % facts["runs"])
    put("%s of the peer job and of the middle store, %s of the largest store), warm page cache,"
        % (facts["peer_runs"], facts["store_runs"]))
    put("each run started after a sync. Peak memory is the largest resident set of any run (GNU")
    put("time). Reproduce with:")
    put("")
    put("    %s" % facts["command"])
    put("")
    put("(this run took %s min; run it as root; `bench/compare.sh --quick` runs small sizes"
        % facts["minutes"])
    put("to try it.)")
    put("")
    put("| job | BoxMend | compared with | ratio | target | met |")
    put("|---|---|---|---|---|---|")
    for row in rows:
        put("| " + " | ".join(row) + " |")
    put("")
    put("BoxMend's purge flushes its copy to the disk (file and directory) before the mailbox")
    put("goes, so that no mail is lost if the machine stops; `cp` does not. The peer job runs on")
    put("a smaller mailbox than the purge jobs because `formail` starts a process per message")
    put("(about three minutes a run for 1 GiB); BoxMend is timed on the same mailbox in the same")
    put("hyperfine run, so the ratio compares like with like.")
    put("")
    if "floor" in results and "nosync_store" in results:
        put("## What the disk costs")
        put("")
        put("Two of the jobs pay for work that what they are compared with never does. A purge")
        put("that drops mail must flush its copy to the disk before the old mailbox goes, and")
        put("then erase a file of %.0f MiB; `cp` does neither. The store run flushes every copy it"
            % mib)
        put("makes (file and directory) before the mailbox it replaces goes; `cp -a` flushes")
        put("nothing. The least each of these jobs must do, measured in the same hyperfine runs:")
        put("")
        put("| job | BoxMend | the least the job must do | ratio |")
        put("|---|---|---|---|")
        put("| purge that drops about 90 %% | %s | read the mailbox, write the kept %.1f MiB and flush"
            " them (file and directory), erase the mailbox: %s | %.2f × |"
            % (seconds(median("boxmend_purge")), int(facts["kept_bytes"]) / MIB,
               seconds(median("floor")), median("boxmend_purge") / median("floor")))
        for job in ("store", "middle_store", "small_store"):
            run, nosync, copy = (median(l + "_" + job) for l in ("boxmend", "nosync", "cp"))
            put("| default run over %s mailboxes | %s | the same run with the flushes made no-ops:"
                " %s, so the flushes cost %s; that run against `cp -a` (%s): %.2f × | %.2f × |"
                % (shape(job), seconds(run), seconds(nosync), seconds(max(run - nosync, 0)),
                   seconds(copy), nosync / copy, run / nosync))
        put("")
        put("The run without flushes (`bench/peers/no_fsync.c`, preloaded) is measured only to")
        put("show where the time goes; the program itself always flushes.")
        put("")
    put("A result only counts when its check holds: after the runs every tool's output is")
    put("checked for the messages that must survive, by Message-ID and in order (BoxMend's also")
    put("byte for byte against the expected copy), and every store after BoxMend's run for each")
    put("mailbox's expected messages; a peer that gets it wrong is marked so and cannot be the")
    put("fastest.")
    put("")
    put("## Every command")
    put("")
    put("| job | command | median | min | max | peak memory | result |")
    put("|---|---|---|---|---|---|---|")
    for label, result in results.items():
        check = verdict(label) if (label.startswith("boxmend_") or label in NAMES) else "(reference)"
        put("| %s | %s | %s | %s | %s | %s | %s |" % (
            result["job"], LABELS.get(label, label), seconds(result["median"]),
            seconds(result["min"]), seconds(result["max"]), memory(peak_kib(label)), check))
    put("")
    put("Sizes: the purge mailbox %s bytes; the scan mailbox %s bytes; the peer mailbox %s bytes;"
        % (facts["big_bytes"], facts["clean_bytes"], facts["peer_bytes"]))
    put("the stores %s." % "; ".join(
        "%s mailboxes (%s files, %s bytes)" % (shape(j), facts[j + "_files"], facts[j + "_bytes"])
        for j in ("store", "middle_store", "small_store")))
    put("Tools: %s." % facts["versions"])
    put("")
    out.extend(STATIC.strip("\n").split("\n"))
    print("\n".join(out))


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
    "floor": "read, write and flush the kept bytes, erase (the least a purge must do)",
    "nosync_store": "`boxmend` (defaults), flushes made no-ops",
    "nosync_middle_store": "`boxmend` (defaults), flushes made no-ops",
    "nosync_small_store": "`boxmend` (defaults), flushes made no-ops",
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

## Unit benchmarks

Each topic has its own benchmark and keeps its detailed figures in `bench/results/`.

### Compaction

`bench/compaction_bench.cpp`: compacting directories of 1,000 to 100,000 folder files.
Figures: [results/compaction.md](results/compaction.md).

### Configuration lines

`bench/config_lines_bench.cpp`: the configuration line reader over large mail authority
files and long lines. Figures: [results/config_lines.md](results/config_lines.md).

### File information

`bench/file_info_bench.cpp`: FileInfo and listings in a directory of 100,000 entries.
Figures: [results/file_info.md](results/file_info.md).

### Line reader

`bench/line_reader_bench.cpp`: the mailbox line reader over a large generated mailbox.
Figures: [results/line_reader.md](results/line_reader.md).

### Message dates

`bench/message_dates_bench.cpp`: the expiry test of a purge over Received: and separator
dates. Figures: [results/message_dates.md](results/message_dates.md).

### Peak memory

`bench/memory.sh`: the largest resident set of a default run over stores of 500 to 100,000
mailboxes. Figures: [results/memory.md](results/memory.md).

### Purge

`bench/purge.sh`: the purge of a generated mailbox against `cp` and `cat`, and large or
unusual mailboxes. Figures: [results/purge.md](results/purge.md).

### Run over a store

`bench/run_store.sh`: one default run over a generated store of many mailbox
directories. Figures: [results/run_store.md](results/run_store.md).

### Scan

`bench/scan.sh`: the /F scan of a mailbox with nothing to repair, and one whose copy is
written whole. Figures: [results/scan.md](results/scan.md).

### Separator search

`bench/byte_search_bench.cpp`: the purge's search for the next separator over views of
body lines of the sizes the line reader hands over. Figures:
[results/byte_search.md](results/byte_search.md).
"""

if __name__ == "__main__":
    main()
