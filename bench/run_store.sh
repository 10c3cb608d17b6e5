#!/usr/bin/env bash
# Benchmark: one run with default options over generated stores of D mailbox directories with
# M small mailboxes each (bench/generators/store.py), timed side by side with `cp -a` of the
# same store and with the same run with its flushes to the disk made no-ops (hyperfine, one
# invocation, medians), with the system calls per mailbox (strace -c) and the peak memory
# (/usr/bin/time -v). Every run's store is checked against what the generator expects.
# Then the system calls of one run over a 10 x 50 store by call, per kind of mailbox, and
# which of them change nothing in any file (bench/store_calls.py; BENCH_CALLS_STORE=DxM).
# Writes bench/results/run_store.md.
#
# Usage: bench/run_store.sh [path/to/boxmend]     (default build/boxmend)
#   BENCH_SIZES="10x50 50x200 200x500"   stores to measure, DxM each
#   BENCH_RUNS=5                  timed runs of each command
#   BENCH_BASELINE=path/to/boxmend  an older build: timed and counted as well, and its report
#                                 and the tree it leaves must equal those of the new one
#   BENCH_NOTE=TEXT               a line on the conditions of the run, put under the header
#   BENCH_PROFILE=1               adds where the time goes: the busiest system calls of the
#                                 strace run, by the wall time spent in each (strace -c -w)
# The run without flushes preloads bench/peers/no_fsync.c into the timed run only; it shows
# how much of the run is the wait for the disk to confirm each copy, which no run that keeps
# its mail safe can skip.
# Needs: python3, a C compiler, hyperfine, strace, /usr/bin/time
#   (apt-get install -y hyperfine strace time)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/boxmend}")
sizes=${BENCH_SIZES:-10x50 50x200 200x500}
runs=${BENCH_RUNS:-5}
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -O2 -o "$work/no_fsync.so" bench/peers/no_fsync.c

# Median of one command's runs, in seconds, from hyperfine's JSON.
median() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print("%.3f" % r["median"])' "$1" "$2"
}
# Mean processor time (user + system) of one command's runs, in seconds: steadier than the
# wall time on a machine whose disk other jobs share.
cpu() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]; print("%.2f" % (r["user"] + r["system"]))' "$1" "$2"
}

# Runs a command once over a fresh copy; prints nothing, leaves the tree in $work/c.
fresh_run() {
  rm -rf "$work/c" && cp -a "$work/store" "$work/c" && sync
  (cd "$work/c" && BOXMEND_DRIVE_C="$work/c" "$@")
}

# The system calls of one run per mailbox: "total" and the busiest calls, from strace -c.
count_calls() {  # count_calls STRACE_OUTPUT MAILBOXES
  python3 - "$1" "$2" <<'PYTHON'
import sys
rows, total = [], 0
for line in open(sys.argv[1]):
    fields = line.split()
    # "% time, seconds, usecs/call, calls, [errors,] syscall"; the last line is the total.
    if len(fields) < 5 or not fields[3].isdigit():
        continue
    if fields[-1] == "total":
        total = int(fields[3])
    else:
        rows.append((int(fields[3]), fields[-1]))
n = int(sys.argv[2])
rows.sort(reverse=True)
print("%.1f" % (total / n))
print(", ".join("%s %.2f" % (name, calls / n) for calls, name in rows if calls / n >= 0.05))
PYTHON
}

rows=()
summaries=()
profiles=()
breakdowns=()
for size in $sizes; do
  directories=${size%x*}
  mailboxes=${size#*x}
  count=$((directories * mailboxes))
  rm -rf "$work/store" "$work/c"
  python3 bench/generators/store.py "$work/store" "$directories" "$mailboxes"
  files=$(find "$work/store" -type f | wc -l)
  bytes=$(du -sb "$work/store" | cut -f1)

  # The copy's own writeback must not be charged to the run that follows it: sync first.
  fresh="rm -rf '$work/c' && cp -a '$work/store' '$work/c' && sync"
  run_in_copy="cd '$work/c' && BOXMEND_DRIVE_C='$work/c'"
  commands=(--prepare "rm -rf '$work/c' && sync" "cp -a '$work/store' '$work/c'"
            --prepare "$fresh" "$run_in_copy '$binary' >/dev/null"
            --prepare "$fresh" "$run_in_copy LD_PRELOAD='$work/no_fsync.so' '$binary' >/dev/null")
  if [[ -n "$baseline" ]]; then
    commands+=(--prepare "$fresh" "$run_in_copy '$baseline' >/dev/null")
  fi
  hyperfine --style basic --runs "$runs" --shell bash --export-json "$work/time.json" \
    "${commands[@]}" >&2
  copy_s=$(median "$work/time.json" 0)
  run_s=$(median "$work/time.json" 1)
  unsynced_s=$(median "$work/time.json" 2)
  run_cpu=$(cpu "$work/time.json" 1)
  before_s=-
  before_cpu=-
  if [[ -n "$baseline" ]]; then
    before_s=$(median "$work/time.json" 3)
    before_cpu=$(cpu "$work/time.json" 3)
  fi

  wall=()
  [[ "${BENCH_PROFILE:-0}" = 1 ]] && wall=(-w)
  fresh_run strace -f -c "${wall[@]}" -o "$work/strace.txt" "$binary" >"$work/report.txt"
  [[ "${BENCH_PROFILE:-0}" = 1 ]] && profiles+=("$size:" "$(head -n 14 "$work/strace.txt")" "")
  { read -r per_mailbox; read -r busiest; } < <(count_calls "$work/strace.txt" "$count")
  breakdowns+=("- $size, this build: $busiest")
  calls_text=$per_mailbox
  if [[ -n "$baseline" ]]; then
    fresh_run strace -f -c -o "$work/strace-before.txt" "$baseline" >/dev/null
    { read -r before_per_mailbox; read -r before_busiest; } \
      < <(count_calls "$work/strace-before.txt" "$count")
    breakdowns+=("- $size, before: $before_busiest")
    calls_text="$per_mailbox (before $before_per_mailbox)"
  fi
  fresh_run /usr/bin/time -v "$binary" >"$work/report.txt" 2>"$work/memory.txt"
  peak_kib=$(awk -F': *' '/Maximum resident set size/ {print $2}' "$work/memory.txt")
  summary=$(grep -a '^Found ' "$work/report.txt" | tr -d '\r')
  python3 bench/peers/check_store.py "$work/c" "$work/store.expected" >&2

  if [[ -n "$baseline" ]]; then
    mv "$work/c" "$work/after"
    fresh_run "$baseline" >"$work/report-before.txt"
    cmp "$work/report.txt" "$work/report-before.txt" >&2
    diff -r "$work/c" "$work/after" >&2
    rm -rf "$work/after"
    echo "$size: the baseline leaves the same report and the same tree" >&2
  fi

  ratio=$(python3 -c "print('%.2f' % ($run_s / $copy_s))")
  unsynced_ratio=$(python3 -c "print('%.2f' % ($unsynced_s / $copy_s))")
  us_per=$(python3 -c "print('%.0f' % ($run_s / $count * 1e6))")
  rows+=("| $directories x $mailboxes | $count | $files | $bytes | $copy_s | $run_s | $ratio | $us_per | $run_cpu | $unsynced_s ($unsynced_ratio) | $before_s | $before_cpu | $calls_text | $peak_kib |")
  summaries+=("$size: $summary")
done

calls_store=${BENCH_CALLS_STORE:-10x50}
calls_table=$(python3 bench/store_calls.py "$binary" "${calls_store%x*}" "${calls_store#*x}")

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$(dirname "$binary")/CMakeCache.txt" 2>/dev/null || true)
mkdir -p bench/results
{
  echo "# Run over a generated store"
  echo
  echo "One run with default options (\`boxmend\`, ages from the control file: POP_UNREAD=30,"
  echo "POP_READ=7) over a fresh copy of a seeded store (\`bench/generators/store.py\`), timed"
  echo "side by side with \`cp -a\` of the same store and with the same run with \`fsync\` made a"
  echo "no-op (\`bench/peers/no_fsync.c\` preloaded into that timed run only) in one hyperfine"
  echo "invocation ($runs runs each, medians). Generated by \`bench/run_store.sh $binary\`, the"
  echo "repository at commit $(bench/source_commit.sh); measured"
  echo "$(date -u +%Y-%m-%d) on $(nproc) CPUs ($(uname -m)), ${build_type:-unknown} build, on"
  echo "$(df -T "$work" | awk 'NR == 2 {print $2}'). Each copy is synced before the run it feeds;"
  echo "every run's store is checked against what the generator expects. CPU is the mean user"
  echo "plus system time of the timed runs."
  [[ -n ${BENCH_NOTE:-} ]] && echo "$BENCH_NOTE"
  echo
  echo "| store | mailboxes | files | bytes | \`cp -a\` [s] | boxmend [s] | ratio | per mailbox [us] | boxmend CPU [s] | without fsync [s] (ratio) | before [s] | before CPU [s] | system calls per mailbox | peak memory [KiB] |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Summary lines: $(printf '%s; ' "${summaries[@]}")"
  echo
  echo "System calls per mailbox, the busiest ones (strace -f -c of one run):"
  echo
  printf '%s\n' "${breakdowns[@]}"
  echo
  echo "## System calls by call"
  echo
  echo "$calls_table"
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
