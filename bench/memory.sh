#!/usr/bin/env bash
# Benchmark: the peak memory (maximum resident set, GNU time) of one run with default options
# over generated stores of D mailbox directories with M mailboxes each (bench/generators/
# store.py), median of several runs over fresh copies. Writes bench/results/memory.md.
#
# Usage: bench/memory.sh [path/to/boxmend]     (default build/boxmend; use a Release build)
#   BENCH_SIZES="10x50 50x200 200x500"   stores to measure, DxM each
#   BENCH_RUNS=3                         runs of each binary per store (the median is kept)
#   BENCH_BASELINE=path/to/boxmend       an older build: measured as well, and both must give
#                                        the same report and leave the same tree, for every
#                                        store in default, /V and /D mode, and for a store
#                                        whose mail authority file holds the awkward cases
#                                        (duplicate lines, lines with and without settings,
#                                        orphans, case and slash differences, tabs, long
#                                        lines, NULs, odd line ends) in those modes and /N /V
# The comparison runs (not the measured ones) preload bench/peers/no_fsync.c: the flushes
# change neither the report nor the files, only how long the disk takes. They also fix the
# free space that /D reports (BOXMEND_FREE_C), which other work on the disk would change.
# Needs: python3, cc, /usr/bin/time (apt-get install -y time)
set -euo pipefail
cd "$(dirname "$0")/.."
binary=$(realpath "${1:-build/boxmend}")
sizes=${BENCH_SIZES:-10x50 50x200 200x500}
runs=${BENCH_RUNS:-3}
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-memory-XXXXXX")
trap '[[ -n ${BENCH_KEEP:-} ]] || rm -rf "$work"' EXIT

# Runs a command over a fresh copy of the store in $work/c, from its root as drive C:.
fresh_run() {
  rm -rf "$work/c" && cp -a "$work/store" "$work/c"
  (cd "$work/c" && BOXMEND_DRIVE_C="$work/c" "$@")
}

# The peak resident set in KiB of one run, the median over $runs fresh runs.
peak_kib() {
  local peaks=()
  for ((i = 0; i < runs; i++)); do
    fresh_run /usr/bin/time -f %M -o "$work/peak" "$1" >/dev/null
    peaks+=("$(cat "$work/peak")")
  done
  printf '%s\n' "${peaks[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

# Both binaries over fresh copies in each mode: the same report, byte for byte but for the
# current time, and the same tree. Stops the script at the first difference.
same_as_baseline() {
  local label=$1
  shift
  for mode in "$@"; do
    # shellcheck disable=SC2086  # the mode is one or more switches, or none
    fresh_run env LD_PRELOAD="$work/no_fsync.so" BOXMEND_FREE_C=100000000000 "$binary" $mode >"$work/new.txt"
    mv "$work/c" "$work/after"
    # shellcheck disable=SC2086
    fresh_run env LD_PRELOAD="$work/no_fsync.so" BOXMEND_FREE_C=100000000000 "$baseline" $mode >"$work/old.txt"
    # The clock is the only thing that may differ: the two runs read it at other seconds.
    local now
    now="$(date '+%a %b') [ 0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} $(date +%Y)"
    cmp <(sed -E "s/$now/(now)/g" "$work/old.txt") <(sed -E "s/$now/(now)/g" "$work/new.txt")
    diff -r "$work/c" "$work/after"
    rm -rf "$work/after"
    echo "$label, mode '${mode:-default}': the same report ($(wc -l <"$work/new.txt") lines) and tree" >&2
  done
}

# A mail authority file for the store at $1 with the awkward cases, seeded.
awkward_authority() {
python3 - "$1" <<'PYTHON'
import os, random, sys
root = sys.argv[1]
rng = random.Random(19941)
pop = os.path.join(root, "MAVO", "POP")
lines, later = [], []
for d in sorted(os.listdir(pop)):
    for name in sorted(os.listdir(os.path.join(pop, d))):
        if not name.endswith(".FLD"):
            continue
        box = name[:-4]
        if rng.random() < 0.1:  # the host spells some folder files in lower case
            os.rename(os.path.join(pop, d, name), os.path.join(pop, d, name.lower()))
        path = "C:\\MAVO\\POP\\%s\\%s" % (d, box)
        user = "%s@example.org secret *" % box.lower()
        setting = rng.choice(["XU=0", "XU=30", "XU=60", "XR=0", "XR=7", "XU=30 XR=0",
                              "XU=0 XR=7", "xu=30", "XU=", "XR= 7.9", "XU=-1", "XU=99999"])
        kind = rng.randrange(15)
        if kind == 0:
            continue  # no line at all: an orphan
        elif kind == 1:
            lines.append("POP3 %s %s" % (user, path))  # no setting: the run's ages
        elif kind == 2:  # no setting first, the setting further down the file
            lines.append("POP3 %s %s" % (user, path))
            later.append("POP3 %s %s %s" % (user, path, setting))
        elif kind == 3:  # two lines with settings: the first one answers
            lines.append("POP3 %s %s %s" % (user, path, setting))
            later.append("POP3 %s %s XU=1 XR=1" % (user, path))
        elif kind == 4:  # the same line twice in a row
            lines += ["POP3 %s %s %s" % (user, path, setting)] * 2
        elif kind == 5:
            lines.append(("pop3 %s %s %s" % (user, path, setting)).lower().replace("\\", "/"))
        elif kind == 6:
            lines.append("POP3\t%s\t%s\t%s" % (user.replace(" ", "\t"), path, setting))
        elif kind == 7:
            lines.append("POP3   %s %s %s" % (user, path, setting))  # the fields shift
        elif kind == 8:
            lines.append("; POP3 %s %s %s" % (user, path, setting))  # disabled
        elif kind == 9:
            lines.append("POP3 %s D:%s %s" % (user, path[2:], setting))  # another drive
        elif kind == 10:
            lines.append("POP3 %s %s %s %s" % (user, path, setting,
                                               "x" * rng.choice([100, 5000, 70000])))
        elif kind == 11:
            lines.append("POP3 %s %s %s\0junk" % (user, path, setting))
        elif kind == 12:
            lines.append("POP3 %s %s %s ; note" % (user, path, setting))  # trailing comment
        elif kind == 13:
            lines.append("POP3 %s %s\0 %s" % (user, path, setting))  # NUL after the path
        else:
            lines.append("POP3  %s  %s  %s" % (user, path, setting))  # pairs of blanks
        if rng.random() < 0.1:
            lines.append("; comment %d" % len(lines))
        if rng.random() < 0.05:
            lines.append("")
text = "".join(line + rng.choice(["\r\n"] * 8 + ["\n", "\r"]) for line in lines + later)
with open(os.path.join(root, "MAVO", "AUTH.TXT"), "wb") as f:
    f.write(text.encode("latin-1") + b"\x1aPOP3 after the end of the file\r\n")
PYTHON
}

if [[ -n "$baseline" ]]; then
  cc -shared -fPIC -O2 -o "$work/no_fsync.so" bench/peers/no_fsync.c
  python3 bench/generators/store.py "$work/store" 8 40 >/dev/null
  awkward_authority "$work/store"
  same_as_baseline "8 x 40, awkward mail authority file" "" /V /D "/N /V"
  rm -rf "$work/store" "$work/store.expected"
fi

rows=()
for size in $sizes; do
  directories=${size%x*}
  mailboxes=${size#*x}
  python3 bench/generators/store.py "$work/store" "$directories" "$mailboxes" >/dev/null
  auth_lines=$(grep -c '^POP3 ' "$work/store/MAVO/AUTH.TXT")
  after=$(peak_kib "$binary")
  before=-
  if [[ -n "$baseline" ]]; then
    before=$(peak_kib "$baseline")
    same_as_baseline "$size" "" /V /D
  fi
  rows+=("| $directories x $mailboxes | $((directories * mailboxes)) | $auth_lines | $before | $after |")
  rm -rf "$work/store" "$work/store.expected" "$work/c"
done

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$(dirname "$binary")/CMakeCache.txt" 2>/dev/null || true)
mkdir -p bench/results
{
  echo "# Peak memory of a run over a generated store"
  echo
  echo "Maximum resident set (GNU time, \`%M\`) of one run with default options over a fresh copy"
  echo "of a seeded store (\`bench/generators/store.py\`), median of $runs runs. Generated by"
  echo "\`bench/memory.sh $binary\`, the repository at commit $(bench/source_commit.sh);"
  echo "measured $(date -u +%Y-%m-%d) on $(nproc) CPUs ($(uname -m)),"
  echo "${build_type:-unknown} build."
  echo
  echo "| store | mailboxes | POP3 lines | before [KiB] | after [KiB] |"
  echo "|---|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
} >"$work/table.md"
if [[ -f bench/results/memory.md ]] && grep -q '^## ' bench/results/memory.md; then
  # Keep the notes below the table.
  { echo; sed -n '/^## /,$p' bench/results/memory.md; } >>"$work/table.md"
fi
mv "$work/table.md" bench/results/memory.md
cat bench/results/memory.md
