#!/usr/bin/env bash
# The program's own CPU in one default run over a generated store: the instructions that
# callgrind counts (stable under load, unlike times), in all and per mailbox, with fsync
# made a no-op so that the run is the same whatever the disk.
#
# Usage: bench/store_cpu.sh BINARY [BINARY...] [DxM]    (default 20x50)
# Needs valgrind and gcc (for bench/peers/no_fsync.c). Every binary runs over a fresh copy of
# the same store and must print the same report as the first.
# Valgrind 3.19 does not know openat2: under it the program resolves every name by its walk
# one component at a time (filesys/resolve_beneath.cpp, OpenByHops), as on a kernel without
# openat2. The last column leaves that walk's instructions out: what the run costs natively.
set -euo pipefail
cd "$(dirname "$0")/.."
size=20x50
binaries=()
for arg in "$@"; do
  if [[ $arg =~ ^[0-9]+x[0-9]+$ ]]; then size=$arg; else binaries+=("$(realpath "$arg")"); fi
done
[ ${#binaries[@]} -gt 0 ] || { echo "usage: $0 BINARY [BINARY...] [DxM]" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-cpu-XXXXXX")
trap 'rm -rf "$work"' EXIT
gcc -O2 -shared -fPIC -o "$work/no_fsync.so" bench/peers/no_fsync.c
python3 bench/generators/store.py "$work/store" "${size%x*}" "${size#*x}" >/dev/null
mailboxes=$(( ${size%x*} * ${size#*x} ))
echo "| binary | instructions | per mailbox | per mailbox without the component walk |"
echo "|---|---:|---:|---:|"
n=0
for binary in "${binaries[@]}"; do
  n=$((n + 1))
  rm -rf "$work/run" && cp -a "$work/store" "$work/run"
  (cd "$work/run" && BOXMEND_DRIVE_C="$work/run" LD_PRELOAD="$work/no_fsync.so" \
    valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$work/cg.$n" \
    "$binary" </dev/null >"$work/report.$n" 2>"$work/valgrind.$n")
  if ! cmp -s "$work/report.1" "$work/report.$n"; then
    echo "$binary printed another report than ${binaries[0]}" >&2
    exit 1
  fi
  total=$(sed -n 's/^==[0-9]*== Collected : //p' "$work/valgrind.$n")
  walk=$(callgrind_annotate --inclusive=yes "$work/cg.$n" 2>/dev/null |
    awk '/=> .*OpenByHops/ { gsub(",", "", $1); sum += $1 } END { print sum + 0 }')
  echo "| $binary | $total | $((total / mailboxes)) | $(((total - walk) / mailboxes)) |"
done
