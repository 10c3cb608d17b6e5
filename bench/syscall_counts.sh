#!/usr/bin/env bash
# Check: the system calls of one run, counted by call (`strace -f -c`), of two builds (or of
# one build in two settings) over fresh copies of the same generated store, with each option
# set below; the counts must be the same call for call. The flushes are left as they are; the
# free space is fixed (BOXMEND_FREE_C) so that a debug line cannot differ.
#
# Usage: bench/syscall_counts.sh NEW_BINARY OLD_BINARY [DxM]      (default 10x50)
#   NEW_ENV="BOXMEND_AHEAD=1"   variables for the new build's runs (VAR=VALUE, blank-separated)
#   OLD_ENV=""                  the same for the old build's runs
#   OPTIONS_SETS="/V;/F /D"     the option sets, separated by ';' (an empty one: no options;
#                               default below)
# Prints one line per option set ("same calls (N)" or "DIFFERENT" with the calls that differ)
# and exits 1 when any differs. Two kinds of call are shown beside the others but not
# compared: the memory allocator's (brk, mmap, munmap), which follow the heap's layout, not
# the files, and the reads of DOS attributes (lgetxattr, fgetxattr), which the layer makes
# again for a file whose change time is a few seconds old, so that their number follows how
# fast the run went over the files it renamed (two runs of one build differ too).
# Needs: python3, strace
set -euo pipefail
cd "$(dirname "$0")/.."
new=$(realpath "$1")
old=$(realpath "$2")
size=${3:-10x50}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-calls-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 bench/generators/store.py "$work/store" "${size%x*}" "${size#*x}" >/dev/null

# Runs a binary with its variables over a fresh copy under strace -c; the counts go to $1.
count() {
  local counts=$1 binary=$2 variables=$3
  shift 3
  rm -rf "$work/c" && cp -a "$work/store" "$work/c"
  # The layer reads a file's DOS attributes again while its change time is a few seconds
  # old (directory_cache.cpp): the copy must be older than that for the counts to repeat.
  sleep 4
  # shellcheck disable=SC2086  # the variables and options are words
  (cd "$work/c" && env BOXMEND_DRIVE_C="$work/c" BOXMEND_FREE_C=100000000000 $variables \
    strace -f -c -o "$counts" "$binary" "$@" </dev/null >/dev/null) || true
}

# The calls and their counts, one "call count" per line, sorted; with $2 "memory" only the
# allocator's and the attribute reads, else all the others.
calls() {
  awk -v want="${2:-files}" '$NF ~ /^[a-z_0-9]+$/ && $1 ~ /^[0-9.]+$/ && $NF != "total" {
         name = $NF; memory = name ~ /^(brk|mmap|munmap|lgetxattr|fgetxattr)$/
         if ((want == "memory") == memory) print name, $4 }' "$1" | sort
}

IFS=';' read -r -a sets <<<"${OPTIONS_SETS:-;/V;/D;/E /V;/I /D;/N /D;/C /D;/F /D}"
status=0
for options in "${sets[@]}"; do
  # shellcheck disable=SC2086
  count "$work/new.txt" "$new" "${NEW_ENV:-}" $options
  # shellcheck disable=SC2086
  count "$work/old.txt" "$old" "${OLD_ENV:-}" $options
  if cmp -s <(calls "$work/new.txt") <(calls "$work/old.txt"); then
    echo "same calls ($(calls "$work/new.txt" | awk '{n += $2} END {print n}'); not compared:" \
      "$(calls "$work/new.txt" memory | tr '\n' ' ')against $(calls "$work/old.txt" memory |
        tr '\n' ' ')): boxmend $options"
  else
    echo "DIFFERENT: boxmend $options"
    diff <(calls "$work/old.txt") <(calls "$work/new.txt") | head -20 || true
    status=1
  fi
done
exit $status
