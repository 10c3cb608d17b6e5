#!/bin/sh
# The commit the source tree stands at, for the head of a table: its short hash, and
# " (with local changes)" when src/ differs from it.
repo=$(cd "$(dirname "$0")/.." && pwd)
printf '%s' "$(git -C "$repo" rev-parse --short HEAD)"
git -C "$repo" diff --quiet HEAD -- src || printf ' (with local changes)'
echo
