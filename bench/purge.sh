#!/usr/bin/env bash
# Purge benchmark: a run of boxmend over a store holding one generated mailbox.
#
#   bench/purge.sh            1 GiB mailbox, about 90 % of it older than 30 days
#   BENCH_SIZE_MIB=256 ...    another size
#   BENCH_EXTRA=1 ...         also a 256 MiB file without a single LF, and a 5 GiB mailbox
#   BENCH_BASELINE=path/to/boxmend  an older build, timed beside this one in the same runs
#
# It times the purge that drops the old mail against cp of the same file (and cp followed by
# sync of the copy, since the purge flushes its copy to the disk), and a purge that drops
# nothing against cat file > /dev/null, and takes the peak memory of each run from
# /usr/bin/time -v. It also times the least that any purge of the mailbox must do: read it
# whole, write the kept bytes, flush them to the disk and erase the mailbox (the floor row).
# Figures go to bench/results/purge.md.
# Needs hyperfine and GNU time (apt-get install -y hyperfine time) and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${BENCH_BUILD:-$repo/build-bench}
binary=$build/boxmend
baseline=${BENCH_BASELINE:+$(realpath "$BENCH_BASELINE")}
size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-7}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-purge-bench.XXXXXX")
results=$here/results/purge.md
trap 'rm -rf "$work"' EXIT

if [[ ! -x $binary ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOXMEND_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target boxmend >/dev/null

# generate OUT MIB OLD_SHARE [NO_LF]: a deterministic mailbox of about MIB mebibytes in which
# OLD_SHARE of the messages carry a Received: date years back and the rest one of the last
# ten days. With NO_LF the file is one separator line of MIB mebibytes without a line feed.
generate() {
  python3 - "$@" <<'PY'
import random, sys, time
out, mib, old_share = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
no_lf = len(sys.argv) > 4
rng = random.Random(20110122)
target = mib << 20
alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
pool = bytes(rng.choice(alphabet) for _ in range(1 << 16))
with open(out, "wb", buffering=1 << 20) as f:
    if no_lf:
        # A separator that never ends: the folder check gives it its final LF.
        f.write(b"From bench@example.org Mon Jan  1 12:00:00 2001 ")
        written = 0
        while written < target:
            f.write(pool)
            written += len(pool)
        sys.exit(0)
    days = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
    months = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
    now = time.time()
    written, n = 0, 0
    while written < target:
        n += 1
        if rng.random() < old_share:
            stamp = time.gmtime(rng.uniform(978307200, 1262304000))  # 2001 to 2009
        else:
            stamp = time.gmtime(now - rng.uniform(0, 10 * 86400))
        day, mon = days[stamp.tm_wday], months[stamp.tm_mon - 1]
        clock = "%02d:%02d:%02d" % (stamp.tm_hour, stamp.tm_min, stamp.tm_sec)
        head = (
            f"From user{n % 977}@example.org {day} {mon} {stamp.tm_mday:2d} {clock} {stamp.tm_year}\n"
            f"Received: from relay{n % 13}.example.net by mx.example.org;\n"
            f"\t{day}, {stamp.tm_mday:02d} {mon} {stamp.tm_year} {clock} +0000\n"
            f"Message-ID: <{n}@example.org>\n"
            f"Subject: message {n}\n\n"
        ).encode()
        body = bytearray()
        for _ in range(rng.randint(4, 200)):
            at = rng.randrange(0, len(pool) - 80)
            body += pool[at:at + 76] + b"\n"
        f.write(head)
        f.write(body)
        written += len(head) + len(body)
PY
}

# A store with the mailbox as C:\MAVO\POP\BENCH.FLD; boxmend runs from the root of C:.
store=$work/store
mkdir -p "$store/MAVO/POP"
printf 'MAIL_AUTH C:\\MAVO\\MAIL.AUT\r\n' >"$store/MAVO/MAVO.CTL"
printf 'POP3 bench@example.org secret 0 C:\\MAVO\\POP\\BENCH\r\n' >"$store/MAVO/MAIL.AUT"
mailbox=$store/MAVO/POP/BENCH.FLD
original=$work/BENCH.orig

run_boxmend() {  # run_boxmend AGE [BINARY]
  echo "cd '$store' && BOXMEND_DRIVE_C='$store' '${2:-$binary}' $1 >/dev/null"
}

peak_kib() {  # peak_kib COMMAND: the peak resident set size of the command in KiB
  /usr/bin/time -v bash -c "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}'
}

median_s() {  # median_s JSON N: the median of the Nth command (from 0) of a hyperfine export
  python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}

# pair NAME PREPARE1 COMMAND1 PREPARE2 COMMAND2: both commands timed side by side in one
# hyperfine run (the machine's load then weighs on both alike); the medians in $NAME_1, $NAME_2.
pair() {
  hyperfine --style none --runs "$runs" --export-json "$work/$1.json" \
    --prepare "$2" "$3" --prepare "$4" "$5" >/dev/null
  printf -v "${1}_1" '%s' "$(median_s "$work/$1.json" 0)"
  printf -v "${1}_2" '%s' "$(median_s "$work/$1.json" 1)"
}

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

echo "Generating a ${size_mib} MiB mailbox ..."
generate "$original" "$size_mib" 0.9
bytes=$(stat -c %s "$original")
# The restored mailbox goes to the disk before the run, as a mailbox that has been there a
# while would be: a purge must not pay for writing back the test's own copy.
restore="cp '$original' '$mailbox' && sync '$mailbox'"

pair drop "$restore" "$(run_boxmend 30)" "rm -f '$work/copy'" "cp '$original' '$work/copy'"
t_purge=$drop_1 t_cp=$drop_2
pair dropsync "$restore" "$(run_boxmend 30)" "rm -f '$work/copy'" \
  "cp '$original' '$work/copy' && sync '$work/copy'"
t_purge2=$dropsync_1 t_cp_sync=$dropsync_2
# For scale: the purge must erase the old mailbox, which on the disk is no free step.
hyperfine --style none --runs "$runs" --export-json "$work/rm.json" \
  --prepare "cp '$original' '$work/copy' && sync '$work/copy'" "rm '$work/copy'" >/dev/null
t_rm=$(median_s "$work/rm.json" 0)
eval "$restore"
m_purge=$(peak_kib "$(run_boxmend 30)")
kept=$(stat -c %s "$mailbox")
rm -f "$work/copy"
# The floor: the whole mailbox read, the kept bytes written and flushed, the mailbox erased.
floor_cmd="cat '$mailbox' >/dev/null && head -c $kept '$mailbox' >'$work/copy' && sync '$work/copy' && rm '$mailbox'"
pair floor "$restore" "$(run_boxmend 30)" "$restore; rm -f '$work/copy'" "$floor_cmd"
t_purge3=$floor_1 t_floor=$floor_2
rm -f "$work/copy"
if [[ -n $baseline ]]; then
  pair base "$restore" "$(run_boxmend 30)" "$restore" "$(run_boxmend 30 "$baseline")"
  t_purge4=$base_1 t_base_drop=$base_2
fi

eval "$restore"
pair none "true" "$(run_boxmend 32000)" "true" "cat '$mailbox' >/dev/null"
t_none=$none_1 t_cat=$none_2
m_none=$(peak_kib "$(run_boxmend 32000)")
if [[ -n $baseline ]]; then
  pair basenone "true" "$(run_boxmend 32000)" "true" "$(run_boxmend 32000 "$baseline")"
  t_none2=$basenone_1 t_base_none=$basenone_2
fi
cmp -s "$original" "$mailbox" || { echo "a purge that drops nothing changed the mailbox" >&2; exit 1; }

mib() { python3 -c "print('%.1f' % ($1 / 1048576))"; }
{
  echo "# Purge"
  echo
  echo "Generated by bench/purge.sh on $(date -u +%Y-%m-%d) at commit $("$here/source_commit.sh")"
  echo "($(nproc) CPUs, $(uname -sr));"
  echo "a mailbox of $(mib "$bytes") MiB, about 90 % of its messages dated years back, the rest"
  echo "of the last ten days. Median of $runs runs (hyperfine), each pair side by side in one"
  echo "hyperfine run, warm page cache; peak memory is the maximum resident set size of one run"
  echo "(/usr/bin/time -v)."
  echo
  echo "| run | seconds | against | ratio | peak memory |"
  echo "|---|---|---|---|---|"
  echo "| boxmend 30: purge keeps $(mib "$kept") MiB | $t_purge | cp: $t_cp | $(ratio "$t_purge" "$t_cp") | $((m_purge / 1024)) MiB |"
  echo "| the same purge | $t_purge2 | cp, then sync of the copy: $t_cp_sync | $(ratio "$t_purge2" "$t_cp_sync") | |"
  echo "| rm of the mailbox (on the disk) | $t_rm | | | |"
  echo "| the same purge | $t_purge3 | the floor: read all, write and sync the kept bytes, rm: $t_floor | $(ratio "$t_purge3" "$t_floor") | |"
  if [[ -n $baseline ]]; then
    echo "| the same purge | $t_purge4 | the baseline build: $t_base_drop | $(ratio "$t_purge4" "$t_base_drop") | |"
  fi
  echo "| boxmend 32000: purge drops nothing | $t_none | cat > /dev/null: $t_cat | $(ratio "$t_none" "$t_cat") | $((m_none / 1024)) MiB |"
  if [[ -n $baseline ]]; then
    echo "| the same purge | $t_none2 | the baseline build: $t_base_none | $(ratio "$t_none2" "$t_base_none") | |"
  fi
  cat <<'NOTES'

The purge reads through the line reader (256 KiB reads behind its 4096-byte window). It
looks at the separator and header lines of each message one by one; the body of a kept
message and the whole of a dropped one are taken from the reader in runs of whole lines,
searched 32 bytes at a time (16 without AVX2) for the next separator and counted, and a kept run goes to
the copy in one write. Its copy holds nothing until the first message is dropped; the front
is then brought over from the mailbox in 1 MiB pieces, NULs made blanks, and the kept lines
follow, their writing to the disk started every 8 MiB so that the flush at the end finds
little left. A purge that drops nothing only reads the mailbox (the empty NAME.BAK is still
made and erased). A purge that drops mail flushes the copy to the disk and only then erases
the old mailbox, so it pays for the erasure, which on ext4 costs about as much as the rm row
shows: the floor row is the least that any purge of this mailbox that keeps its mail safe
must do.
NOTES
} >"$results"

if [[ ${BENCH_EXTRA:-0} == 1 ]]; then
  echo "Generating a 256 MiB file without a line feed ..."
  generate "$mailbox" 256 0.9 no-lf
  hyperfine --style none --runs 3 --export-json "$work/nolf.json" "$(run_boxmend 30)" >/dev/null
  t_nolf=$(median_s "$work/nolf.json" 0)
  m_nolf=$(peak_kib "$(run_boxmend 30)")
  echo "Generating a 5 GiB mailbox ..."
  generate "$original" 5120 0.9
  eval "$restore"
  hyperfine --style none --runs 3 --prepare "$restore" --export-json "$work/huge.json" \
    "$(run_boxmend 30)" >/dev/null
  t_huge=$(median_s "$work/huge.json" 0)
  eval "$restore"
  m_huge=$(peak_kib "$(run_boxmend 30)")
  {
    echo "| boxmend 30 over 256 MiB without a line feed | $t_nolf | | | $((m_nolf / 1024)) MiB |"
    echo "| boxmend 30 over a 5 GiB mailbox | $t_huge | | | $((m_huge / 1024)) MiB |"
  } >>"$results"
fi

cat "$results"
