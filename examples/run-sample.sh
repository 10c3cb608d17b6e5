#!/usr/bin/env bash
# Runs BoxMend over a fresh copy of the sample store, so the sample itself stays clean.
# The copy is drive C:, and the run starts at its root, where \MAVO\MAVO.CTL is found.
# The copy is removed at the end unless --keep is given first.
# Usage: examples/run-sample.sh [--keep] [switches...]   (default switches: /F /E /C)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${BOXMEND:-$here/../build/boxmend}
keep=no
if [ "${1:-}" = "--keep" ]; then
  keep=yes
  shift
fi
if [ ! -x "$binary" ]; then
  echo "build BoxMend first: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
copy=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-sample.XXXXXX")
finish() {
  if [ "$keep" = yes ]; then
    echo "The copy stays in $copy" >&2
  else
    rm -rf "$copy"
    echo "Removed the copy (give --keep first to look at it afterwards)" >&2
  fi
}
trap finish EXIT
cp -a "$here/store/." "$copy/"
[ "$#" -gt 0 ] || set -- /F /E /C
echo "Sample store copied to $copy (drive C:)" >&2
cd "$copy"
status=0
BOXMEND_DRIVE_C="$copy" "$binary" "$@" || status=$?
echo "Exit code: $status" >&2
exit "$status"
