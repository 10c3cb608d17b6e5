#!/usr/bin/env bash
# The whole benchmark table: BoxMend against the floors (the least a safe purge or store run
# must do: ../shared/floors), with cp, cat, Dovecot, Python's mailbox module and formail as
# information, each job's commands run interleaved round by round (the floors'
# interleave.py: order rotated each round, a sync before each command), written into
# bench/README.md (between its marker lines) with the machine's core count and the date.
#
#   bench/compare.sh [--floors DIR]           the table (about 25 minutes), to bench/README.md;
#                                             the figures to bench/out/compare/ (not kept in
#                                             git; compare_report.py writes the table again
#                                             from them)
#   bench/compare.sh --quick [--floors DIR]   small sizes, to try the script; stdout only
#
# The floors' directory is DIR, else $BOXMEND_FLOORS, else ../shared/floors beside the
# repository; its C programs are built here with gcc. Sizes and rounds can be set:
# BENCH_MIB (the purge and scan mailboxes, 1024), BENCH_PEER_MIB (the mailbox of the peer
# job, 256), BENCH_STORE (200x500), BENCH_SMALL_STORE (10x50), BENCH_MIDDLE_STORE (50x200),
# BENCH_RUNS (5), BENCH_PEER_RUNS and BENCH_STORE_RUNS (3); BENCH_NOTE adds a line on the
# conditions to the table; BOXMEND picks the binary (default: a Release build in
# build-compare). Every result is checked: BoxMend's kept copy byte for byte, every store
# for each mailbox's expected Message-IDs, the floors' output against BoxMend's; a tool
# that gets it wrong is marked so and cannot win.
# Needs gcc, GNU time, procmail (formail), dovecot-core, mawk and python3:
#   apt-get install -y time procmail dovecot-core mawk
# Runs as root (Dovecot's mail access then runs as the user nobody).
set -euo pipefail

started=$(date +%s)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
quick=0
floors=${BOXMEND_FLOORS:-$repo/../shared/floors}
while (($#)); do
  case $1 in
    --quick) quick=1 ;;
    --floors) floors=$2; shift ;;
    *) echo "usage: bench/compare.sh [--quick] [--floors DIR]" >&2; exit 2 ;;
  esac
  shift
done
floors=$(realpath "$floors")
if ((quick)); then
  mib=${BENCH_MIB:-64} peer_mib=${BENCH_PEER_MIB:-16}
  store=${BENCH_STORE:-20x50} small_store=${BENCH_SMALL_STORE:-5x10}
  middle_store=${BENCH_MIDDLE_STORE:-10x20}
  runs=${BENCH_RUNS:-3} peer_runs=${BENCH_PEER_RUNS:-2} store_runs=${BENCH_STORE_RUNS:-2}
else
  mib=${BENCH_MIB:-1024} peer_mib=${BENCH_PEER_MIB:-256}
  store=${BENCH_STORE:-200x500} small_store=${BENCH_SMALL_STORE:-10x50}
  middle_store=${BENCH_MIDDLE_STORE:-50x200}
  runs=${BENCH_RUNS:-5} peer_runs=${BENCH_PEER_RUNS:-3} store_runs=${BENCH_STORE_RUNS:-3}
fi

for tool in gcc /usr/bin/time formail doveadm mawk python3; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: apt-get install -y gcc time procmail dovecot-core mawk" >&2
    exit 1
  }
done
for file in floor.c protocol_floor.c interleave.py ranges.py store_plan.py; do
  [[ -f $floors/$file ]] || { echo "$floors/$file is missing (--floors DIR)" >&2; exit 1; }
done
if [[ -n ${BOXMEND:-} ]]; then
  binary=$(realpath "$BOXMEND")
else
  build=$repo/build-compare
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBOXMEND_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target boxmend >/dev/null
  binary=$build/boxmend
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"  # Dovecot works as nobody inside it
facts=$work/facts
: >"$facts"
fact() { echo "$1=$2" >>"$facts"; }
gcc -O2 -o "$work/floor" "$floors/floor.c"
gcc -O2 -pthread -o "$work/protocol_floor" "$floors/protocol_floor.c"

# timed LABEL: the prefix that records each run's peak memory (KiB) in $work/mem.LABEL.
timed() { echo "/usr/bin/time -a -f %M -o '$work/mem.$1'"; }

# compare JOB ROUNDS LABEL PREPARE COMMAND [LABEL PREPARE COMMAND ...]: the commands run
# interleaved, ROUNDS rounds, each after its preparation and a sync (so that a tool that
# flushes its own output does not also pay for the preparation's); the times go to
# $work/JOB.json.
compare() {
  local job=$1 rounds=$2 labels=()
  shift 2
  local triples=("$@")
  while (($#)); do
    rm -f "$work/mem.$1"
    labels+=("$1")
    shift 3
  done
  echo "== $job: ${labels[*]}"
  python3 "$here/interleaved.py" "$floors/interleave.py" "$rounds" "$work/$job.json" \
    "${triples[@]}"
}

# check LABEL COMMAND...: runs the check, keeps its verdict for the table.
check() {
  local label=$1
  shift
  if "$@" >"$work/check.$label" 2>&1; then
    echo ok >"$work/check.$label"
  fi
  echo "check $label: $(cat "$work/check.$label")"
}

# A store with one mailbox, C:\MAVO\POP\BENCH.FLD; boxmend runs from the root of C:.
# one_mailbox_store DIR [CONTROL LINES]
one_mailbox_store() {
  mkdir -p "$1/MAVO/POP"
  printf 'MAIL_AUTH C:\\MAVO\\MAIL.AUT\r\n%s' "${2:-}" >"$1/MAVO/MAVO.CTL"
  printf 'POP3 bench@example.org secret 0 C:\\MAVO\\POP\\BENCH\r\n' >"$1/MAVO/MAIL.AUT"
}
boxmend_in() {  # boxmend_in DIR LABEL ARGUMENTS: the command line of a run over DIR
  echo "cd '$1' && BOXMEND_DRIVE_C='$1' $(timed "$2") '$binary' $3 >/dev/null"
}

gen=$here/generators
peers=$here/peers
cc -shared -fPIC -O2 -o "$work/no_fsync.so" "$peers/no_fsync.c"
fact mib "$mib"
fact peer_mib "$peer_mib"
fact runs "$runs"
fact load_start "$(cut -d' ' -f1-3 /proc/loadavg)"
fact peer_runs "$peer_runs"
fact store_runs "$store_runs"

# --- Purges of one large mailbox: about 90 % old, and nothing old enough.
echo "Generating a $mib MiB mailbox ..."
python3 "$gen/mailbox.py" "$work/big.fld" "$mib" 0.9
fact big_bytes "$(stat -c %s "$work/big.fld")"
one_mailbox_store "$work/purge"
box=$work/purge/MAVO/POP/BENCH.FLD
cp "$work/big.fld" "$box"
(cd "$work/purge" && BOXMEND_DRIVE_C="$work/purge" "$binary" 30 >/dev/null)
kept=$(stat -c %s "$box")
fact kept_bytes "$kept"
cp "$box" "$work/kept.fld"
# The floor: read the mailbox, write the byte ranges BoxMend kept to a copy, flush it (file
# and directory), erase the mailbox, put the copy in its place; on its own mailbox.
python3 "$floors/ranges.py" "$work/big.fld" "$work/kept.fld" >"$work/ranges"
mkdir -p "$work/floorbox"
floorbox=$work/floorbox/BENCH.FLD
compare purge "$runs" \
  boxmend_purge "cp '$work/big.fld' '$box'" "$(boxmend_in "$work/purge" boxmend_purge 30)" \
  floor "cp '$work/big.fld' '$floorbox' && rm -f '$floorbox.new'" \
  "$(timed floor) '$work/floor' '$floorbox' '$work/ranges'" \
  cp "rm -f '$work/copy'" "$(timed cp) cp '$work/big.fld' '$work/copy'"
rm -f "$work/copy"
check floor cmp "$floorbox" "$work/kept.fld"
check boxmend_purge bash -c "cmp '$box' '$work/kept.fld' && python3 '$peers/check_survivors.py' \
  '$box' '$work/big.fld.survivors' '$work/big.fld.survivors.sha256'"
rm -rf "$work/floorbox" "$work/kept.fld"

cp "$work/big.fld" "$box"
compare none "$runs" \
  boxmend_none "true" "$(boxmend_in "$work/purge" boxmend_none 32000)" \
  cat "true" "$(timed cat) cat '$box' >/dev/null"
check boxmend_none cmp "$work/big.fld" "$box"
rm -rf "$work/purge" "$work/big.fld"*

# --- The /F scan of a large mailbox with nothing to repair; the server's ages of 0 switch
# the purge's roll-off off, so the run is the scan and a purge that drops nothing.
echo "Generating a $mib MiB mailbox with nothing to repair ..."
one_mailbox_store "$work/scan" $'SMTP POP_READ=0 POP_UNREAD=0\r\n'
box=$work/scan/MAVO/POP/BENCH.FLD
python3 "$gen/clean_mailbox.py" "$box" "$mib"
fact clean_bytes "$(stat -c %s "$box")"
sha256sum "$box" | cut -d' ' -f1 >"$work/clean.sha256"
compare scan "$runs" \
  boxmend_scan "true" "$(boxmend_in "$work/scan" boxmend_scan /F)" \
  cat_scan "true" "$(timed cat_scan) cat '$box' >/dev/null"
check boxmend_scan bash -c "[[ \$(sha256sum '$box' | cut -d' ' -f1) == \$(cat '$work/clean.sha256') ]] \
  && [[ ! -e '$work/scan/MAVO/POP/BENCH.BAK' ]] || { echo 'the mailbox changed or a copy was left'; exit 1; }"
rm -rf "$work/scan"

# --- The same purge against the peers, each on its own copy of one mailbox.
echo "Generating a $peer_mib MiB mailbox for the peers ..."
python3 "$gen/mailbox.py" "$work/peer.fld" "$peer_mib" 0.9
fact peer_bytes "$(stat -c %s "$work/peer.fld")"
one_mailbox_store "$work/peer"
box=$work/peer/MAVO/POP/BENCH.FLD
mkdir -p "$work/dovecot" "$work/dovecot_before" "$work/python" "$work/formail"
chown nobody "$work/dovecot" "$work/dovecot_before"
fresh() {  # fresh COPY [nobody]: the command that puts a fresh copy of the mailbox there
  if [[ ${2:-} == nobody ]]; then
    echo "cp '$work/peer.fld' '$1' && chown nobody '$1'"
  else
    echo "cp '$work/peer.fld' '$1'"
  fi
}
cp "$work/peer.fld" "$box"
(cd "$work/peer" && BOXMEND_DRIVE_C="$work/peer" "$binary" 30 >/dev/null)
cp "$box" "$work/peer_kept.fld"
python3 "$floors/ranges.py" "$work/peer.fld" "$work/peer_kept.fld" >"$work/peer_ranges"
mkdir -p "$work/floorbox"
floorbox=$work/floorbox/BENCH.FLD
compare peers "$peer_runs" \
  boxmend_peer "$(fresh "$box")" "$(boxmend_in "$work/peer" boxmend_peer 30)" \
  floor_peer "$(fresh "$floorbox") && rm -f '$floorbox.new'" \
  "$(timed floor_peer) '$work/floor' '$floorbox' '$work/peer_ranges'" \
  dovecot "$(fresh "$work/dovecot/inbox" nobody)" \
  "$(timed dovecot) python3 '$peers/dovecot_purge.py' '$work/dovecot/inbox' 30" \
  dovecot_before "$(fresh "$work/dovecot_before/inbox" nobody)" \
  "$(timed dovecot_before) python3 '$peers/dovecot_purge.py' '$work/dovecot_before/inbox' 30 before" \
  python "$(fresh "$work/python/inbox")" \
  "$(timed python) python3 '$peers/python_purge.py' '$work/python/inbox' 30" \
  formail "$(fresh "$work/formail/inbox")" \
  "$(timed formail) '$peers/formail_purge.sh' '$work/formail/inbox' 30"
survivors=$work/peer.fld.survivors
check boxmend_peer bash -c "cmp '$box' '$work/peer_kept.fld' && python3 \
  '$peers/check_survivors.py' '$box' '$survivors' '$survivors.sha256'"
check floor_peer cmp "$floorbox" "$work/peer_kept.fld"
for peer in dovecot dovecot_before python formail; do
  check "$peer" python3 "$peers/check_survivors.py" "$work/$peer/inbox" "$survivors"
done
rm -rf "$work/peer" "$work/peer.fld"* "$work/peer_kept.fld" "$work/floorbox" "$work/dovecot" \
  "$work/dovecot_before" "$work/python" "$work/formail"

# --- The default run over whole stores, against the protocol floor (one thread): per
# mailbox the lock renames, the read and, for a changed one, the durable copy, as the plan
# taken from BoxMend's own run over the same store says; both also with fsync made a no-op
# (bench/peers/no_fsync.c preloaded); `cp -a` of the store as information.
store_job() {  # store_job JOB DIRECTORIESxMAILBOXES ROUNDS
  local job=$1 directories=${2%x*} mailboxes=${2#*x}
  local store=$work/$job
  echo "Generating a store of $directories x $mailboxes mailboxes ..."
  python3 "$gen/store.py" "$store" "$directories" "$mailboxes"
  fact "${job}_shape" "$2"
  fact "${job}_mailboxes" $((directories * mailboxes))
  fact "${job}_files" "$(find "$store" -type f | wc -l)"
  fact "${job}_bytes" "$(du -sb "$store" | cut -f1)"
  # What BoxMend's run does to the store, as the floor's plan; its tree is the reference
  # every later run must leave byte for byte.
  cp -a "$store" "$work/after"
  (cd "$work/after" && BOXMEND_DRIVE_C="$work/after" "$binary" >/dev/null)
  python3 "$floors/store_plan.py" "$store" "$work/after" "$work/$job.plan" "$work/$job.blob"
  store_copy() { echo "rm -rf '$work/$1' && cp -a '$store' '$work/$1'"; }
  floor_in() {  # floor_in DIR LABEL [PRELOAD]
    echo "cd '$work/$1' && ${3:+LD_PRELOAD='$3' }$(timed "$2") '$work/protocol_floor'" \
      "'$work/$job.plan' '$work/$job.blob' sync 1"
  }
  compare "$job" "$3" \
    "boxmend_$job" "$(store_copy run)" "$(boxmend_in "$work/run" "boxmend_$job" "")" \
    "floor_$job" "$(store_copy floor)" "$(floor_in floor "floor_$job")" \
    "nosync_$job" "$(store_copy nosync)" \
    "export LD_PRELOAD='$work/no_fsync.so' && $(boxmend_in "$work/nosync" "nosync_$job" "")" \
    "floor_nosync_$job" "$(store_copy floor_nosync)" \
    "$(floor_in floor_nosync "floor_nosync_$job" "$work/no_fsync.so")" \
    "cp_$job" "rm -rf '$work/copy'" "$(timed "cp_$job") cp -a '$store' '$work/copy'"
  for label in run nosync; do
    check "${label/run/boxmend}_$job" bash -c "python3 '$peers/check_store.py' '$work/$label' \
      '$store.expected' && diff -r '$work/$label' '$work/after'"
  done
  for label in floor floor_nosync; do
    check "${label}_$job" diff -r "$work/$label" "$work/after"
  done
  rm -rf "${store:?}" "$work/run" "$work/nosync" "$work/floor" "$work/floor_nosync" \
    "$work/copy" "$work/after"
}
store_job store "$store" "$store_runs"
store_job middle_store "$middle_store" "$peer_runs"
store_job small_store "$small_store" "$runs"

# --- The table.
fact date "$(date -u '+%Y-%m-%d %H:%M UTC')"
fact minutes $((($(date +%s) - started + 59) / 60))
fact cores "$(nproc)"
fact cpu "$(lscpu | sed -n 's/^Model name: *//p' | head -1)"
fact kernel "$(uname -sr)"
fact filesystem "$(df -T "$work" | awk 'NR == 2 {print $2}')"
fact commit "$("$here/source_commit.sh")"
fact command "bench/compare.sh$( ((quick)) && echo ' --quick')"
fact versions "Dovecot $(dovecot --version | cut -d' ' -f1), $(formail -v 2>&1 | head -1 | sed 's/^formail v/formail /'), $(python3 --version), $(gcc --version | head -1)"
fact floors "$floors"
fact note "${BENCH_NOTE:-}"
fact load "$(cut -d' ' -f1-3 /proc/loadavg)"
if ((quick)); then
  python3 "$here/compare_report.py" "$work"
else
  # The figures themselves, so that the table can be written again from them.
  raw=$here/out/compare
  rm -rf "$raw" && mkdir -p "$raw"
  cp "$work/facts" "$work"/*.json "$work"/mem.* "$work"/check.* "$raw/"
  python3 "$here/compare_report.py" "$raw" "$here/README.md"
fi
