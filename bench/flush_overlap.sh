#!/usr/bin/env bash
# What overlapping flushes could gain: the durable copy of one small mailbox with 1 and 8
# writers, each in its own directory or all in one (the floors' fsync_conc.c), and the
# protocol floor (protocol_floor.c, the least a default run must do) with 1 and 8 threads
# over whole directories of generated stores, every command interleaved round by round
# (the floors' interleave.py). Figures for docs/design/overlapped-flushes.md; writes
# bench/results/flush_overlap.md.
#
#   bench/flush_overlap.sh [--floors DIR] [path/to/boxmend]   (default build-compare/boxmend)
#   BENCH_STORES="50x200 200x500"  stores for the protocol floor; BENCH_RUNS=5 rounds
#   (3 for a store of more than 20,000 mailboxes); BENCH_COPIES=400 copies per writer
# The plan the floor follows is taken from a run of boxmend over the same store, and the
# tree each floor run leaves is compared with boxmend's. Needs gcc and python3.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
floors=${BOXMEND_FLOORS:-$repo/../shared/floors}
if [[ ${1:-} == --floors ]]; then floors=$2; shift 2; fi
floors=$(realpath "$floors")
binary=$(realpath "${1:-$repo/build-compare/boxmend}")
stores=${BENCH_STORES:-50x200 200x500}
runs=${BENCH_RUNS:-5}
copies=${BENCH_COPIES:-400}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-overlap.XXXXXX")
trap 'rm -rf "$work"' EXIT
gcc -O2 -pthread -o "$work/fsync_conc" "$floors/fsync_conc.c"
gcc -O2 -pthread -o "$work/protocol_floor" "$floors/protocol_floor.c"

# spread JSON LABEL: "median (min–max)" of one command, from bench/interleaved.py's file.
spread() {
  python3 -c 'import json,sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}[sys.argv[2]]
print("%.3f s (%.3f–%.3f)" % (r["median"], r["min"], r["max"]))' "$1" "$2"
}
median() {
  python3 -c 'import json,sys
print({x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}[sys.argv[2]]["median"])' "$1" "$2"
}

# --- One durable 3000-byte copy (write, fsync, fsync of the directory, rename), 1 and 8
# writers; the wall time of the whole batch, so one copy costs wall / copies as the disk
# serves them and wall / copies-per-writer as each writer waits.
conc() {  # conc LABEL THREADS own|shared: its preparation and command line
  echo "rm -rf '$work/$1' && mkdir '$work/$1'"
  echo "'$work/fsync_conc' $2 $copies 3000 '$work/$1' dir $3"
}
conc_args=()
for spec in "one 1 own" "eight_own 8 own" "eight_shared 8 shared"; do
  read -r label threads where <<<"$spec"
  mapfile -t lines < <(conc "$label" "$threads" "$where")
  conc_args+=("$label" "${lines[0]}" "${lines[1]}")
done
python3 "$here/interleaved.py" "$floors/interleave.py" "$runs" "$work/conc.json" \
  "${conc_args[@]}" >&2
conc_rows=()
for label in one eight_own eight_shared; do
  threads=8
  [[ $label == one ]] && threads=1
  wall=$(median "$work/conc.json" "$label")
  conc_rows+=("$(python3 -c 'import sys
label, threads, copies, wall, spread = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
where = {"one": "alone", "eight_own": "8 writers, each in its own directory",
         "eight_shared": "8 writers in one directory"}[label]
print("| %s | %d | %s | %.3f ms | %.3f ms | %.0f |" % (where, threads * copies, spread,
      wall / (threads * copies) * 1e3, wall / copies * 1e3, threads * copies / wall))' \
    "$label" "$threads" "$copies" "$wall" "$(spread "$work/conc.json" "$label")")")
done

# --- The protocol floor, 1 and 8 threads, over the tree of a generated store.
floor_rows=()
for size in $stores; do
  directories=${size%x*} mailboxes=${size#*x}
  rounds=$runs
  ((directories * mailboxes > 20000)) && rounds=${BENCH_RUNS:-3}
  rm -rf "$work/store" "$work/after"
  python3 "$here/generators/store.py" "$work/store" "$directories" "$mailboxes"
  cp -a "$work/store" "$work/after"
  (cd "$work/after" && BOXMEND_DRIVE_C="$work/after" "$binary" >/dev/null)
  python3 "$floors/store_plan.py" "$work/store" "$work/after" "$work/plan" "$work/blob"
  floor() {  # floor DIR THREADS
    echo "cd '$work/$1' && '$work/protocol_floor' '$work/plan' '$work/blob' sync $2"
  }
  python3 "$here/interleaved.py" "$floors/interleave.py" "$rounds" "$work/floor.json" \
    one "rm -rf '$work/one' && cp -a '$work/store' '$work/one'" "$(floor one 1)" \
    eight "rm -rf '$work/eight' && cp -a '$work/store' '$work/eight'" "$(floor eight 8)" >&2
  diff -r "$work/one" "$work/after" >&2
  diff -r "$work/eight" "$work/after" >&2
  changed=$(grep -c '^C' "$work/plan")
  floor_rows+=("| $directories × $mailboxes ($changed rewritten) | $(spread "$work/floor.json" one) | $(spread "$work/floor.json" eight) | $(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$(median "$work/floor.json" eight)" "$(median "$work/floor.json" one)") |")
  rm -rf "$work/one" "$work/eight"
done

mkdir -p "$here/results"
{
  echo "# Overlapping flushes: what the disk allows"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(df -T "$work" | awk 'NR == 2 {print $2}'),"
  echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end; every command interleaved round by round"
  echo "(the floors' \`interleave.py\`, a sync before each), median and (fastest–slowest round)."
  echo "Generated by \`bench/flush_overlap.sh\` at commit $("$here/source_commit.sh") (boxmend: $binary);"
  echo "used by \`docs/design/overlapped-flushes.md\`."
  echo
  echo "Durable copies of a 3000-byte file (write, fsync, fsync of the directory, rename;"
  echo "\`fsync_conc\`), $copies per writer, $runs rounds:"
  echo
  echo "| writers | copies | wall | per copy, wall | per copy, as a writer waits | copies/s |"
  echo "|---|---:|---|---:|---:|---:|"
  printf '%s\n' "${conc_rows[@]}"
  echo
  echo "The protocol floor (\`protocol_floor PLAN BLOB sync THREADS\`: the lock renames, the"
  echo "read and the durable copy of every mailbox, threads taking whole directories), plan"
  echo "from boxmend's run over the same store; both trees equal boxmend's:"
  echo
  echo "| store | 1 thread | 8 threads | 8 / 1 |"
  echo "|---|---|---|---:|"
  printf '%s\n' "${floor_rows[@]}"
} >"$here/results/flush_overlap.md"
cat "$here/results/flush_overlap.md"
