#!/usr/bin/env bash
# Benchmark: the store run with directories taken ahead (BOXMEND_AHEAD = 1, 4, 8) against the
# protocol floor with 1 and 8 threads (the floors' protocol_floor.c), and the run's own work
# with its flushes made no-ops against the floor that replaces the busy file by one rename
# over it as BoxMend must (protocol_floor_over.c, nosync), with 1 and 4 threads; over
# generated stores, every command of a store interleaved round by round (the floors'
# interleave.py, a sync before each). Every tree a command leaves is checked against the one
# of BoxMend's first run, and the reports of BOXMEND_AHEAD 4 and 8 against that of 1 (byte
# for byte but for the time of day a date line shows, in default and /V mode). Writes
# bench/results/store_ahead.md; the times of every round go to bench/out/store_ahead/.
#
#   bench/store_ahead.sh [--floors DIR] [path/to/boxmend]    (default build/boxmend; Release)
#   BENCH_STORES="50x200 200x500"   stores, DxM each
#   BENCH_RUNS=5                    rounds (3 for a store of more than 20,000 mailboxes)
#   BENCH_NOTE=TEXT                 a line on the conditions of the run, put under the header
#   BENCH_MEMORY_STORES="1x20000 5x20000 2x50000"   stores for the peak memory alone, each run
#                                   with BOXMEND_AHEAD 1 and 4 (empty: none)
# Needs: gcc, python3 (and /usr/bin/time for the peak memory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
floors=${BOXMEND_FLOORS:-$repo/../shared/floors}
if [[ ${1:-} == --floors ]]; then floors=$2; shift 2; fi
floors=$(realpath "$floors")
binary=$(realpath "${1:-$repo/build/boxmend}")
stores=${BENCH_STORES:-50x200 200x500}
runs=${BENCH_RUNS:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-ahead.XXXXXX")
trap 'rm -rf "$work"' EXIT
out="$here/out/store_ahead"
mkdir -p "$out"
gcc -O2 -pthread -o "$work/protocol_floor" "$floors/protocol_floor.c"
gcc -O2 -pthread -o "$work/protocol_floor_over" "$floors/protocol_floor_over.c"
gcc -O2 -shared -fPIC -o "$work/no_fsync.so" "$here/peers/no_fsync.c"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# field JSON LABEL KEY: one figure of one command, from bench/interleaved.py's file.
field() {
  python3 -c 'import json,sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}[sys.argv[2]]
print(r[sys.argv[3]])' "$1" "$2" "$3"
}
spread() {
  python3 -c 'import json,sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}[sys.argv[2]]
print("%.3f s (%.3f–%.3f)" % (r["median"], r["min"], r["max"]))' "$1" "$2"
}
ratio() { python3 -c 'import sys; print("%.2f" % (float(sys.argv[1]) / float(sys.argv[2])))' "$1" "$2"; }

# boxmend_cmd DIR AHEAD [PRELOAD]: the run over the copy in $work/DIR.
boxmend_cmd() {
  echo "cd '$work/$1' && BOXMEND_DRIVE_C='$work/$1' BOXMEND_AHEAD=$2 ${3:+LD_PRELOAD='$3'} '$binary' </dev/null"
}
floor_cmd() {  # floor_cmd DIR PROGRAM SYNC THREADS
  echo "cd '$work/$1' && '$work/$2' '$work/plan' '$work/blob' $3 $4"
}
fresh() { echo "rm -rf '$work/$1' && cp -a '$work/store' '$work/$1'"; }

memory_stores=${BENCH_MEMORY_STORES-1x20000 5x20000 2x50000}
rows_flush=()
rows_own=()
rows_memory=()
checks=()
for size in $stores; do
  directories=${size%x*} mailboxes=${size#*x}
  rounds=${runs:-5}
  ((directories * mailboxes > 20000)) && rounds=${runs:-3}
  rm -rf "$work/store" "$work/after"
  python3 "$here/generators/store.py" "$work/store" "$directories" "$mailboxes" >/dev/null
  cp -a "$work/store" "$work/after"
  (cd "$work/after" && BOXMEND_DRIVE_C="$work/after" BOXMEND_AHEAD=1 "$binary" >/dev/null)
  python3 "$floors/store_plan.py" "$work/store" "$work/after" "$work/plan" "$work/blob" >/dev/null
  changed=$(grep -c '^C' "$work/plan")

  # The reports of 4 and 8 directories at once against that of one, and their trees.
  for mode in "" "/V"; do
    for ahead in 1 4 8; do
      rm -rf "$work/r$ahead" && cp -a "$work/store" "$work/r$ahead"
      # shellcheck disable=SC2086
      (cd "$work/r$ahead" && BOXMEND_DRIVE_C="$work/r$ahead" BOXMEND_AHEAD=$ahead \
        LD_PRELOAD="$work/no_fsync.so" BOXMEND_FREE_C=100000000000 "$binary" $mode \
        </dev/null >"$work/report$ahead.txt")
      # The time of day that a date line shows is the only figure that may differ.
      sed -i -E '/setting of "/s/ [0-9]{2}:[0-9]{2}:[0-9]{2} / HH:MM:SS /' "$work/report$ahead.txt"
    done
    for ahead in 4 8; do
      cmp "$work/report1.txt" "$work/report$ahead.txt"
      diff -r "$work/r1" "$work/r$ahead"
    done
    checks+=("$size, ${mode:-default}: reports of 4 and 8 at once the same as of 1 ($(wc -l <"$work/report1.txt") lines), trees the same")
  done
  rm -rf "$work/r1" "$work/r4" "$work/r8"

  python3 "$here/interleaved.py" "$floors/interleave.py" "$rounds" "$out/flush_$size.json" \
    ahead1 "$(fresh a1)" "$(boxmend_cmd a1 1)" \
    ahead4 "$(fresh a4)" "$(boxmend_cmd a4 4)" \
    ahead8 "$(fresh a8)" "$(boxmend_cmd a8 8)" \
    floor1 "$(fresh f1)" "$(floor_cmd f1 protocol_floor sync 1)" \
    floor8 "$(fresh f8)" "$(floor_cmd f8 protocol_floor sync 8)" >&2
  for dir in a1 a4 a8 f1 f8; do diff -r "$work/$dir" "$work/after" >&2; done
  one=$(field "$out/flush_$size.json" floor1 median)
  for label in ahead1 ahead4 ahead8 floor8 floor1; do
    median=$(field "$out/flush_$size.json" $label median)
    rows_flush+=("| $size ($changed rewritten) | $label | $(spread "$out/flush_$size.json" $label) | $(ratio "$median" "$one") |")
  done

  python3 "$here/interleaved.py" "$floors/interleave.py" "$rounds" "$out/own_$size.json" \
    ahead1 "$(fresh a1)" "$(boxmend_cmd a1 1 "$work/no_fsync.so")" \
    ahead4 "$(fresh a4)" "$(boxmend_cmd a4 4 "$work/no_fsync.so")" \
    over1 "$(fresh f1)" "$(floor_cmd f1 protocol_floor_over nosync 1)" \
    over4 "$(fresh f4)" "$(floor_cmd f4 protocol_floor_over nosync 4)" >&2
  for dir in a1 a4 f1 f4; do diff -r "$work/$dir" "$work/after" >&2; done
  for pair in "ahead1 over1" "ahead4 over4" "ahead4 over1"; do
    read -r ours floor <<<"$pair"
    rows_own+=("| $size | $ours: $(spread "$out/own_$size.json" $ours) | $floor: $(spread "$out/own_$size.json" $floor) | $(ratio "$(field "$out/own_$size.json" $ours median)" "$(field "$out/own_$size.json" $floor median)") |")
  done

  for ahead in 1 4 8; do
    rm -rf "$work/m" && cp -a "$work/store" "$work/m"
    (cd "$work/m" && BOXMEND_DRIVE_C="$work/m" BOXMEND_AHEAD=$ahead LD_PRELOAD="$work/no_fsync.so" \
      /usr/bin/time -f %M -o "$work/peak" "$binary" </dev/null >/dev/null)
    rows_memory+=("| $size | $ahead | $(cat "$work/peak") |")
  done
  rm -rf "$work"/a* "$work"/f* "$work/m"
done

# Peak memory alone, over stores of big directories.
rows_big=()
for size in $memory_stores; do
  rm -rf "$work/store"
  python3 "$here/generators/store.py" "$work/store" "${size%x*}" "${size#*x}" >/dev/null
  for ahead in 1 4; do
    rm -rf "$work/m" && cp -a "$work/store" "$work/m"
    (cd "$work/m" && BOXMEND_DRIVE_C="$work/m" BOXMEND_AHEAD=$ahead LD_PRELOAD="$work/no_fsync.so" \
      /usr/bin/time -f %M -o "$work/peak" "$binary" </dev/null >/dev/null)
    rows_big+=("| $size | $ahead | $(cat "$work/peak") |")
  done
  rm -rf "$work/m"
done

mkdir -p "$here/results"
{
  echo "# The store run with directories taken ahead"
  echo
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(df -T "$work" | awk 'NR == 2 {print $2}'),"
  echo "load average $load_start at the start and $(cut -d' ' -f1-3 /proc/loadavg) at the end; every command"
  echo "of a store interleaved round by round (the floors' \`interleave.py\`, a sync before each),"
  echo "median and (fastest–slowest round). Generated by \`bench/store_ahead.sh\` at commit"
  echo "$("$here/source_commit.sh") ($binary); raw figures in \`bench/out/store_ahead/\`."
  [[ -n ${BENCH_NOTE:-} ]] && { echo; echo "$BENCH_NOTE"; }
  echo
  echo "With its flushes, against the protocol floor (\`protocol_floor PLAN BLOB sync THREADS\`);"
  echo "\`aheadW\` is \`BOXMEND_AHEAD=W boxmend\`, \`floorT\` the floor with T threads over whole"
  echo "directories; the ratio is to the one-thread floor:"
  echo
  echo "| store | command | time | × floor1 |"
  echo "|---|---|---|---:|"
  printf '%s\n' "${rows_flush[@]}"
  echo
  echo "The run's own work, its flushes made no-ops (\`bench/peers/no_fsync.c\` preloaded), against"
  echo "the floor that replaces the busy file by one rename over it"
  echo "(\`protocol_floor_over PLAN BLOB nosync THREADS\`):"
  echo
  echo "| store | boxmend | floor | ratio |"
  echo "|---|---|---|---:|"
  printf '%s\n' "${rows_own[@]}"
  echo
  echo "Peak memory (\`/usr/bin/time\` %M, flushes made no-ops):"
  echo
  echo "| store | BOXMEND_AHEAD | KiB |"
  echo "|---|---:|---:|"
  printf '%s\n' "${rows_memory[@]}"
  if ((${#rows_big[@]} > 0)); then
    echo
    echo "Peak memory over big directories (DxM: D directories of M mailboxes each):"
    echo
    echo "| store | BOXMEND_AHEAD | KiB |"
    echo "|---|---:|---:|"
    printf '%s\n' "${rows_big[@]}"
  fi
  echo
  echo "Checks:"
  echo
  printf -- '- %s\n' "${checks[@]}"
  echo "- every tree that a timed command left is the tree of BoxMend's first run"
} >"$here/results/store_ahead.md"
cat "$here/results/store_ahead.md"
