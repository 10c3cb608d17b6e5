#!/usr/bin/env bash
# Benchmark: a preview (--preview) of a generated store with every kind of fault
# (bench/generators/fault_store.py, 50 x 200 by default) against the real run with the same
# switches, each on a fresh copy (the floors' interleave.py through bench/interleaved.py:
# rounds with the order rotated, a sync before each command; medians), and the preview's
# peak extra disk use: its scratch directory is put on a tmpfs of its own, whose used bytes
# are read every few milliseconds while the preview runs, beside the bytes of the files the
# real run rewrites (the sizes after of its copies, merges and ending repairs, from its
# journal). Writes bench/results/preview.md.
#
# Usage: bench/preview.sh [path/to/boxmend]     (default build/boxmend)
#   BENCH_STORE=50x200     the store, DxM
#   BENCH_RUNS=7           rounds
#   BENCH_SWITCHES="/F /E /C"   the switches of both runs
#   BOXMEND_FLOORS=DIR     the floors' directory (default ../shared/floors beside the repository)
# Needs root (the preview and the tmpfs), python3.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/boxmend}")
store=${BENCH_STORE:-50x200}
runs=${BENCH_RUNS:-7}
floors=$(realpath "${BOXMEND_FLOORS:-$PWD/../shared/floors}")
switches=${BENCH_SWITCHES:-/F /E /C}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-bench-preview-XXXXXX")
scratch=$work/scratch
cleanup() {
  umount "$scratch" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 bench/generators/fault_store.py "$work/store" "${store%x*}" "${store#*x}"
files=$(find "$work/store" -type f | wc -l)
bytes=$(du -sb "$work/store" | cut -f1)
fresh="rm -rf '$work/c' && cp -a '$work/store' '$work/c' && sync"
in_copy="cd '$work/c' && BOXMEND_DRIVE_C='$work/c'"
python3 bench/interleaved.py "$floors/interleave.py" "$runs" "$work/time.json" \
  real "$fresh" "$in_copy '$binary' $switches >/dev/null" \
  preview "$fresh" "$in_copy '$binary' --preview $switches >/dev/null" >&2

# The peak of the scratch: a tmpfs counts exactly what is written to it.
mkdir -p "$scratch"
mount -t tmpfs -o size=4g boxmend-bench "$scratch"
eval "$fresh"
(cd "$work/c" && TMPDIR=$scratch BOXMEND_DRIVE_C=$work/c "$binary" --preview $switches \
   >"$work/preview.txt") &
preview_pid=$!
peak=$(python3 - "$scratch" "$preview_pid" <<'PYTHON'
import os, sys, time
scratch, pid = sys.argv[1], int(sys.argv[2])
base = os.statvfs(scratch)
base_used = (base.f_blocks - base.f_bfree) * base.f_frsize
peak = 0
while os.path.exists("/proc/%d" % pid) and open("/proc/%d/stat" % pid).read().split()[2] != "Z":
    s = os.statvfs(scratch)
    peak = max(peak, (s.f_blocks - s.f_bfree) * s.f_frsize - base_used)
    time.sleep(0.002)
print(peak)
PYTHON
)
wait "$preview_pid"
eval "$fresh"
(cd "$work/c" && BOXMEND_JOURNAL=$work/journal.jsonl BOXMEND_DRIVE_C=$work/c "$binary" $switches \
   >/dev/null)
# Each file the run rewrote at its last size, in bytes and in the 4 KiB blocks it takes.
read -r rewritten rewritten_blocks < <(python3 - "$work/journal.jsonl" <<'PYTHON'
import json, sys
last = {}
for line in open(sys.argv[1]):
    record = json.loads(line)
    if record["event"] in ("replaced", "merged", "ending_repaired"):
        last[record["host_path"]] = record.get("size_after", 0)
print(sum(last.values()), sum((size + 4095) // 4096 * 4096 for size in last.values()))
PYTHON
)

read -r real_s preview_s real_range preview_range < <(python3 - "$work/time.json" <<'PYTHON'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
print("%.3f %.3f %.3f-%.3f %.3f-%.3f" % (results[0]["median"], results[1]["median"],
      results[0]["min"], results[0]["max"], results[1]["min"], results[1]["max"]))
PYTHON
)
ratio=$(python3 -c "print('%.2f' % ($preview_s / $real_s))")
mib() { python3 -c "print('%.1f MiB' % ($1 / 1048576))"; }
mkdir -p bench/results
cat > bench/results/preview.md <<EOF
# Preview against the real run

Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(uname -sr), repository at
commit $(bench/source_commit.sh), by \`bench/preview.sh\` (BENCH_STORE=$store, $runs rounds,
interleaved, each command on a fresh copy; median, fastest-slowest in brackets). Load average
at the end: $(cut -d' ' -f1-3 /proc/loadavg).

Store: \`fault_store.py\` $store ($files files, $(mib "$bytes")), switches \`$switches\`.

| run | time | ratio | goal |
|---|---|---|---|
| real run | $real_s s ($real_range s) | 1 | |
| preview | $preview_s s ($preview_range s) | $ratio × | ≤ 1.5 × |

Peak extra disk use of the preview (its scratch directory, on a tmpfs of its own): $(mib "$peak").
The files the real run rewrites (copies put in place, merges, ending repairs; each at its last
size) hold $(mib "$rewritten"), $(mib "$rewritten_blocks") in 4 KiB blocks.
EOF
cat bench/results/preview.md
