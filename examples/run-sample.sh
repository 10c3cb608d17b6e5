#!/usr/bin/env bash
# Runs BoxMend over a fresh copy of the sample store, so the sample itself stays clean.
# The copy is drive C:, and the run starts at its root, where \MAVO\MAVO.CTL is found.
# Usage: examples/run-sample.sh [switches...]   (default: /F /E /C)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${BOXMEND:-$here/../build/boxmend}
if [ ! -x "$binary" ]; then
  echo "build BoxMend first: cmake -S . -B build && cmake --build build" >&2
  exit 1
fi
copy=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-sample.XXXXXX")
cp -a "$here/store/." "$copy/"
[ "$#" -gt 0 ] || set -- /F /E /C
echo "Sample store copied to $copy (drive C:)" >&2
cd "$copy"
status=0
BOXMEND_DRIVE_C="$copy" "$binary" "$@" || status=$?
echo "Exit code: $status" >&2
exit "$status"
