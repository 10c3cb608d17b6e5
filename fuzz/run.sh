#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time (FUZZ_SECONDS, 60 by
# default) from a copy of its seed corpus. Any crash, leak or undefined behaviour fails.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}
CXX=clang++ cmake -S . -B "$build" -DBOXMEND_FUZZ=ON -DBOXMEND_TESTS=OFF -DBOXMEND_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in command_line config_line date_reading journal_summary message_date purge scan; do
  mkdir -p "$work/$target"
  cp fuzz/corpus/"$target"/* "$work/$target"/
  echo "== fuzzing $target for ${seconds}s"
  if ! (cd "$work" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$OLDPWD/$build/${target}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix="$work/" "$work/$target" 2>"$work/$target.log"); then
    tail -n 60 "$work/$target.log"
    echo "fuzz target $target FAILED"
    status=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$work/$target.log" | tail -n 1 || true
  fi
done
exit "$status"
