#!/usr/bin/env bash
# Benchmark: one run with default options over generated stores of D mailbox directories with
# M small mailboxes each, timed side by side with `cp -a` of the same store (hyperfine, one
# invocation, medians), with the system calls per mailbox (strace -c) and the peak memory
# (/usr/bin/time -v). Writes bench/results/run_store.md.
#
# Usage: bench/run_store.sh [path/to/boxmend]     (default build/boxmend)
#   BENCH_SIZES="10x50 200x500"   stores to measure, DxM each
#   BENCH_RUNS=5                  timed runs of each command
#   BENCH_BASELINE=path/to/boxmend  an older build: timed as well, and its report and the
#                                 tree it leaves must equal those of the new one
#   BENCH_PROFILE=1               adds where the time goes: the busiest system calls of the
#                                 strace run, by the wall time spent in each (strace -c -w)
# Needs: python3, hyperfine, strace, /usr/bin/time (apt-get install -y hyperfine strace time)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/boxmend}")
sizes=${BENCH_SIZES:-10x50 200x500}
runs=${BENCH_RUNS:-5}
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The store: the same bytes on every machine (seeded). Most mailboxes hold a few messages
# that never age (no Received: or Date: header); some hold old mail for the purge, some are
# unterminated, some start with stray bytes, some have index, busy or lock files beside them.
generate() {
python3 - "$1" "$2" "$3" <<'PYTHON'
import os, random, sys
root, directories, mailboxes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20110122)
os.makedirs(os.path.join(root, "MAVO"))
with open(os.path.join(root, "MAVO", "MAVO.CTL"), "wb") as f:
    f.write(b"; benchmark store\r\nMAIL_AUTH C:\\MAVO\\AUTH.TXT\r\nSMTP POP_READ=7 POP_UNREAD=30\r\n")
auth = open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb")
serial = 0
def message(old, retrieved):
    global serial
    serial += 1
    marker = b" [|r|]" if retrieved else b""
    received = (b"Received: from relay by mail;\r\n\tWed, 03 Feb 2010 09:15:00 +0000\r\n"
                if old else b"")
    body = b"".join(b"Line %d of the body of message %d.\r\n" % (i, serial)
                    for i in range(rng.randint(2, 40)))
    return (b"From sender%d@example.net Mon Dec 20 10:00:00 2010%s\r\n" % (serial, marker)
            + received + b"From: <sender%d@example.net>\r\nTo: <user@example.org>\r\n" % serial
            + b"Subject: message %d\r\nMessage-ID: <bench-%d@example.net>\r\n\r\n" % (serial, serial)
            + body)
for d in range(directories):
    name = "P%03d" % d
    path = os.path.join(root, "MAVO", "POP", name)
    os.makedirs(path)
    for m in range(mailboxes):
        box = "U%05d" % (d * mailboxes + m)
        auth.write(b"POP3 %s@example.org secret * C:\\MAVO\\POP\\%s\\%s XU=%d\r\n"
                   % (box.lower().encode(), name.encode(), box.encode(), rng.choice([0, 30, 60])))
        kind = rng.random()
        data = b"".join(message(kind < 0.2 and rng.random() < 0.5, rng.random() < 0.1)
                        for _ in range(rng.randint(0, 6)))
        if 0.2 <= kind < 0.22:
            data = data.rstrip(b"\r\n")
        elif 0.22 <= kind < 0.23:
            data = b"\x1a\x00stray\r\n" + data
        with open(os.path.join(path, box + ".FLD"), "wb") as f:
            f.write(data)
        if rng.random() < 0.1:
            with open(os.path.join(path, box + ".IDX"), "wb") as f:
                f.write(b"index")
        if rng.random() < 0.01:
            with open(os.path.join(path, box + ".LCK"), "wb") as f:
                pass
auth.close()
PYTHON
}

# Median of one command's runs, in seconds, from hyperfine's JSON.
median() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print("%.3f" % r["median"])' "$1" "$2"
}

# Runs a binary once over a fresh copy; prints nothing, leaves the tree in $work/c.
fresh_run() {
  rm -rf "$work/c" && cp -a "$work/store" "$work/c" && sync
  (cd "$work/c" && BOXMEND_DRIVE_C="$work/c" "$@")
}

rows=()
summaries=()
profiles=()
for size in $sizes; do
  directories=${size%x*}
  mailboxes=${size#*x}
  count=$((directories * mailboxes))
  rm -rf "$work/store" "$work/c"
  generate "$work/store" "$directories" "$mailboxes"
  files=$(find "$work/store" -type f | wc -l)
  bytes=$(du -sb "$work/store" | cut -f1)

  # The copy's own writeback must not be charged to the run that follows it: sync first.
  commands=(--prepare "rm -rf '$work/c' && sync" "cp -a '$work/store' '$work/c'"
            --prepare "rm -rf '$work/c' && cp -a '$work/store' '$work/c' && sync"
            "cd '$work/c' && BOXMEND_DRIVE_C='$work/c' '$binary' >/dev/null")
  if [[ -n "$baseline" ]]; then
    commands+=(--prepare "rm -rf '$work/c' && cp -a '$work/store' '$work/c' && sync"
               "cd '$work/c' && BOXMEND_DRIVE_C='$work/c' '$baseline' >/dev/null")
  fi
  hyperfine --style basic --runs "$runs" --shell bash --export-json "$work/time.json" \
    "${commands[@]}" >&2
  copy_s=$(median "$work/time.json" 0)
  run_s=$(median "$work/time.json" 1)
  before_s=-
  [[ -n "$baseline" ]] && before_s=$(median "$work/time.json" 2)

  wall=()
  [[ "${BENCH_PROFILE:-0}" = 1 ]] && wall=(-w)
  fresh_run strace -f -c "${wall[@]}" -o "$work/strace.txt" "$binary" >"$work/report.txt"
  calls=$(awk '$NF == "total" {print $(NF-2)}' "$work/strace.txt")
  [[ "${BENCH_PROFILE:-0}" = 1 ]] && profiles+=("$size:" "$(head -n 12 "$work/strace.txt")" "")
  per_mailbox=$(python3 -c "print('%.1f' % ($calls / $count))")
  fresh_run /usr/bin/time -v "$binary" >"$work/report.txt" 2>"$work/memory.txt"
  peak_kib=$(awk -F': *' '/Maximum resident set size/ {print $2}' "$work/memory.txt")
  summary=$(grep -a '^Found ' "$work/report.txt" | tr -d '\r')

  if [[ -n "$baseline" ]]; then
    mv "$work/c" "$work/after"
    fresh_run "$baseline" >"$work/report-before.txt"
    cmp "$work/report.txt" "$work/report-before.txt" >&2
    diff -r "$work/c" "$work/after" >&2
    rm -rf "$work/after"
    echo "$size: the baseline leaves the same report and the same tree" >&2
  fi

  ratio=$(python3 -c "print('%.2f' % ($run_s / $copy_s))")
  us_per=$(python3 -c "print('%.0f' % ($run_s / $count * 1e6))")
  rows+=("| $directories x $mailboxes | $count | $files | $bytes | $copy_s | $run_s | $ratio | $us_per | $before_s | $per_mailbox | $peak_kib |")
  summaries+=("$size: $summary")
done

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$(dirname "$binary")/CMakeCache.txt" 2>/dev/null || true)
mkdir -p bench/results
{
  echo "# Run over a generated store"
  echo
  echo "One run with default options (\`boxmend\`, ages from the control file: POP_UNREAD=30,"
  echo "POP_READ=7) over a fresh copy of a seeded store, timed side by side with \`cp -a\` of"
  echo "the same store in one hyperfine invocation ($runs runs each, medians). Generated by"
  echo "\`bench/run_store.sh\`; measured $(date -u +%Y-%m-%d) on $(nproc) CPUs ($(uname -m)),"
  echo "${build_type:-unknown} build. Each copy is synced before the run it feeds."
  echo
  echo "| store | mailboxes | files | bytes | \`cp -a\` [s] | boxmend [s] | ratio | per mailbox [us] | before [s] | system calls per mailbox | peak memory [KiB] |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Summary lines: $(printf '%s; ' "${summaries[@]}")"
  if [[ "${BENCH_PROFILE:-0}" = 1 ]]; then
    echo
    echo "Where the time goes: the busiest system calls of one run under strace -c -w (wall"
    echo "time spent in each call; strace itself slows the run down):"
    echo
    echo '```'
    printf '%s\n' "${profiles[@]}"
    echo '```'
  fi
} >bench/results/run_store.md
cat bench/results/run_store.md
