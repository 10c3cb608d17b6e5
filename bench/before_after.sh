#!/usr/bin/env bash
# Old binary against new against the floor, interleaved: the four jobs of issue 17's table,
# on bench/compare.sh's own generators and command lines, each command on a fresh copy of
# its input, every result checked (old and new alike: the same report and the same files).
#   bench/before_after.sh OLD_BINARY NEW_BINARY ROUNDS [OUTDIR]
# BA_NOSYNC=1 adds the store with fsync a no-op; BA_MIB (1024) and BA_STORE ("50 200") set
# the sizes. Every time, check, report and the load go to OUTDIR (default bench/out/
# before_after, which git ignores); bench/before_after_table.py OUTDIR OLD NEW writes the
# table from them. The floors' directory is $BOXMEND_FLOORS, else ../shared/floors beside
# the repository.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)   # bench/
floors=$(realpath "${BOXMEND_FLOORS:-$here/../../shared/floors}")
old=$(realpath "$1") new=$(realpath "$2") rounds=$3 out=$(realpath -m "${4:-$here/out/before_after}")
mkdir -p "$out"
# A file an earlier run left there (a job not asked for this time) must not reach the table.
rm -f "$out"/*.json "$out"/*.table "$out"/check.* "$out"/mem.* "$out"/out.* "$out/jobs.txt" \
  "$out/load.txt" "$out/purge.sizes"
work=$(mktemp -d /tmp/boxmend-ba.XXXXXX)
trap 'kill $sampler 2>/dev/null || true; rm -rf "$work"' EXIT
gen=$here/generators peers=$here/peers
gcc -O2 -o "$work/floor" "$floors/floor.c"
gcc -O2 -pthread -o "$work/protocol_floor" "$floors/protocol_floor.c"
# The load average every 5 s for the whole run.
(while :; do echo "$(date -u +%H:%M:%S) $(cut -d' ' -f1-3 /proc/loadavg)"; sleep 5; done) >"$out/load.txt" &
sampler=$!
timed() { echo "/usr/bin/time -a -f %M -o '$work/mem.$1'"; }
# boxmend_in BINARY DIR LABEL ARGUMENTS: compare.sh's command line; the report is kept.
boxmend_in() { echo "cd '$2' && BOXMEND_DRIVE_C='$2' $(timed "$3") '$1' $4 >'$work/out.$3'"; }
one_mailbox_store() {
  mkdir -p "$1/MAVO/POP"
  printf 'MAIL_AUTH C:\\MAVO\\MAIL.AUT\r\n%s' "${2:-}" >"$1/MAVO/MAVO.CTL"
  printf 'POP3 bench@example.org secret 0 C:\\MAVO\\POP\\BENCH\r\n' >"$1/MAVO/MAIL.AUT"
}
compare() { local job=$1; shift; echo "== $job $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "$job start $(date -u +%H:%M:%S) $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/jobs.txt"
  python3 "$here/interleaved.py" "$floors/interleave.py" "$rounds" "$out/$job.json" "$@" | tee "$out/$job.table"
  echo "$job end $(date -u +%H:%M:%S) $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/jobs.txt"; }
verdict() { if "${@:2}" >"$out/check.$1" 2>&1; then echo ok >"$out/check.$1"; fi; echo "check $1: $(cat "$out/check.$1")"; }

# (a) purge of 1 GiB dropping ~90 %
python3 "$gen/mailbox.py" "$work/big.fld" "${BA_MIB:-1024}" 0.9
for v in old new; do one_mailbox_store "$work/purge_$v"; done
mkdir -p "$work/floorbox"; floorbox=$work/floorbox/BENCH.FLD
cp "$work/big.fld" "$work/purge_new/MAVO/POP/BENCH.FLD"
(cd "$work/purge_new" && BOXMEND_DRIVE_C="$work/purge_new" "$new" 30 >/dev/null)
cp "$work/purge_new/MAVO/POP/BENCH.FLD" "$work/kept.fld"
python3 "$floors/ranges.py" "$work/big.fld" "$work/kept.fld" >"$work/ranges"
args=()
for v in old new; do
  b=$old; [[ $v == new ]] && b=$new
  args+=("${v}_purge" "cp '$work/big.fld' '$work/purge_$v/MAVO/POP/BENCH.FLD'" "$(boxmend_in "$b" "$work/purge_$v" "${v}_purge" 30)")
done
compare purge "${args[@]}" floor "cp '$work/big.fld' '$floorbox' && rm -f '$floorbox.new'" \
  "$(timed floor) '$work/floor' '$floorbox' '$work/ranges'"
for v in old new; do
  verdict "${v}_purge" bash -c "cmp '$work/purge_$v/MAVO/POP/BENCH.FLD' '$work/kept.fld' && python3 '$peers/check_survivors.py' \
    '$work/purge_$v/MAVO/POP/BENCH.FLD' '$work/big.fld.survivors' '$work/big.fld.survivors.sha256' && ls '$work/purge_$v/MAVO/POP' | grep -qx BENCH.FLD && [[ \$(ls '$work/purge_$v/MAVO/POP' | wc -l) == 1 ]]"
done
verdict floor cmp "$floorbox" "$work/kept.fld"
verdict purge_report cmp "$work/out.old_purge" "$work/out.new_purge"
stat -c %s "$work/big.fld" "$work/kept.fld" >"$out/purge.sizes"
rm -rf "$work/floorbox" "$work/kept.fld"

# (b) purge of 1 GiB dropping nothing
args=()
for v in old new; do
  b=$old; [[ $v == new ]] && b=$new
  args+=("${v}_none" "cp '$work/big.fld' '$work/purge_$v/MAVO/POP/BENCH.FLD'" "$(boxmend_in "$b" "$work/purge_$v" "${v}_none" 32000)")
done
compare none "${args[@]}" cat "cp '$work/big.fld' '$work/cat.fld'" "$(timed cat) cat '$work/cat.fld' >/dev/null"
for v in old new; do
  verdict "${v}_none" bash -c "cmp '$work/big.fld' '$work/purge_$v/MAVO/POP/BENCH.FLD' && [[ \$(ls '$work/purge_$v/MAVO/POP' | wc -l) == 1 ]]"
done
verdict none_report cmp "$work/out.old_none" "$work/out.new_none"
rm -rf "$work"/purge_* "$work/big.fld"* "$work/cat.fld"

# (c) the /F scan of 1 GiB, nothing to repair
python3 "$gen/clean_mailbox.py" "$work/clean.fld" "${BA_MIB:-1024}"
sha256sum "$work/clean.fld" | cut -d' ' -f1 >"$work/clean.sha256"
args=()
for v in old new; do
  b=$old; [[ $v == new ]] && b=$new
  one_mailbox_store "$work/scan_$v" $'SMTP POP_READ=0 POP_UNREAD=0\r\n'
  args+=("${v}_scan" "cp '$work/clean.fld' '$work/scan_$v/MAVO/POP/BENCH.FLD'" "$(boxmend_in "$b" "$work/scan_$v" "${v}_scan" /F)")
done
compare scan "${args[@]}" cat_scan "cp '$work/clean.fld' '$work/cat.fld'" "$(timed cat_scan) cat '$work/cat.fld' >/dev/null"
for v in old new; do
  box=$work/scan_$v/MAVO/POP/BENCH.FLD
  verdict "${v}_scan" bash -c "[[ \$(sha256sum '$box' | cut -d' ' -f1) == \$(cat '$work/clean.sha256') ]] \
    && [[ ! -e '$work/scan_$v/MAVO/POP/BENCH.BAK' ]] && [[ \$(ls '$work/scan_$v/MAVO/POP' | wc -l) == 1 ]]"
done
verdict scan_report cmp "$work/out.old_scan" "$work/out.new_scan"
rm -rf "$work"/scan_* "$work/clean.fld" "$work/cat.fld"

# (d) the default run over a 50 x 200 store
store=$work/store
python3 "$gen/store.py" "$store" ${BA_STORE:-50 200}
cp -a "$store" "$work/after"
(cd "$work/after" && BOXMEND_DRIVE_C="$work/after" "$new" >/dev/null)
python3 "$floors/store_plan.py" "$store" "$work/after" "$work/store.plan" "$work/store.blob"
copy() { echo "rm -rf '$work/$1' && cp -a '$store' '$work/$1'"; }
# store_job JOB [PREFIX]: old, new and the floor over fresh copies of the store, each command
# after PREFIX; every tree checked against the reference, the two reports against each other.
store_job() {
  local job=$1 pre=${2:-}
  compare "$job" \
    "old_$job" "$(copy run_old)" "$pre $(boxmend_in "$old" "$work/run_old" "old_$job" "")" \
    "new_$job" "$(copy run_new)" "$pre $(boxmend_in "$new" "$work/run_new" "new_$job" "")" \
    "floor_$job" "$(copy floor)" "cd '$work/floor' && $pre $(timed "floor_$job") '$work/protocol_floor' '$work/store.plan' '$work/store.blob' sync 1"
  for v in old new; do
    verdict "${v}_$job" bash -c "python3 '$peers/check_store.py' '$work/run_$v' '$store.expected' && diff -r '$work/run_$v' '$work/after'"
  done
  verdict "floor_$job" diff -r "$work/floor" "$work/after"
  verdict "${job}_report" cmp "$work/out.old_$job" "$work/out.new_$job"
}
store_job store
# (e) the same store with fsync made a no-op in all three (BA_NOSYNC=1): each program's own work
if [[ ${BA_NOSYNC:-0} == 1 ]]; then
  gcc -O2 -shared -fPIC -o "$work/no_fsync.so" "$peers/no_fsync.c"
  store_job nosync "export LD_PRELOAD='$work/no_fsync.so' &&"
fi
cp "$work"/mem.* "$work"/out.* "$out/"
echo "done $(date -u +%H:%M:%S) $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/jobs.txt"
