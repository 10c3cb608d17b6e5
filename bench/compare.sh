#!/usr/bin/env bash
# The whole benchmark table: BoxMend against cp, cat, Dovecot, Python's mailbox module and
# formail, each job timed side by side in one hyperfine run, written to bench/README.md
# with the machine's core count and the date.
#
#   bench/compare.sh            the table (about 20 minutes), written to bench/README.md
#   bench/compare.sh --quick    small sizes, to try the script; the table goes to stdout only
#
# Sizes and runs can be set: BENCH_MIB (the purge and scan mailboxes, 1024), BENCH_PEER_MIB
# (the mailbox of the peer job, 256), BENCH_STORE (200x500), BENCH_SMALL_STORE (10x50),
# BENCH_MIDDLE_STORE (50x200, the point between them that shows how the cost grows),
# BENCH_RUNS (5), BENCH_PEER_RUNS and BENCH_STORE_RUNS (3); BOXMEND picks the binary
# (default: a Release build in build-compare). Every tool's result is checked for the
# messages that must survive; a tool that gets it wrong is marked so and cannot win.
# Needs hyperfine, GNU time, procmail (formail), dovecot-core, mawk and python3:
#   apt-get install -y hyperfine time procmail dovecot-core mawk
# Runs as root (Dovecot's mail access then runs as the user nobody).
set -euo pipefail

started=$(date +%s)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
quick=0
[[ ${1:-} == --quick ]] && quick=1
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

for tool in hyperfine /usr/bin/time formail doveadm mawk python3; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: apt-get install -y hyperfine time procmail dovecot-core mawk" >&2
    exit 1
  }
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

# timed LABEL: the prefix that records each run's peak memory (KiB) in $work/mem.LABEL.
timed() { echo "/usr/bin/time -a -f %M -o '$work/mem.$1'"; }

# compare JOB RUNS LABEL PREPARE COMMAND [LABEL PREPARE COMMAND ...]: one hyperfine run
# over all the commands, exported to $work/JOB.json.
compare() {
  local job=$1 count=$2
  shift 2
  local names=() prepares=() commands=()
  while (($#)); do
    rm -f "$work/mem.$1"
    names+=(-n "$1")
    # Each run starts on a quiet disk: what the preparation wrote is on the disk first, so
    # that a tool that flushes its own output does not also pay for the preparation's.
    prepares+=(--prepare "$2 && sync")
    commands+=("$3")
    shift 3
  done
  echo "== $job"
  hyperfine --style basic --shell bash --runs "$count" --export-json "$work/$job.json" \
    "${names[@]}" "${prepares[@]}" "${commands[@]}"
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
fact peer_runs "$peer_runs"
fact store_runs "$store_runs"

# --- Purges of one large mailbox: about 90 % old, and nothing old enough.
echo "Generating a $mib MiB mailbox ..."
python3 "$gen/mailbox.py" "$work/big.fld" "$mib" 0.9
fact big_bytes "$(stat -c %s "$work/big.fld")"
one_mailbox_store "$work/purge"
box=$work/purge/MAVO/POP/BENCH.FLD
# The least any purge of this mailbox must do, whatever tool: read it, write the kept bytes
# and flush them to the disk (file and directory) before the mailbox goes, then erase it.
cp "$work/big.fld" "$box"
(cd "$work/purge" && BOXMEND_DRIVE_C="$work/purge" "$binary" 30 >/dev/null)
kept=$(stat -c %s "$box")
fact kept_bytes "$kept"
floor="cat '$box' >/dev/null && dd if='$box' of='$work/floor' bs=1M count=$kept iflag=count_bytes \
conv=fsync status=none && sync '$work' && rm '$box'"
compare purge "$runs" \
  boxmend_purge "cp '$work/big.fld' '$box'" "$(boxmend_in "$work/purge" boxmend_purge 30)" \
  cp "rm -f '$work/copy'" "$(timed cp) cp '$work/big.fld' '$work/copy'" \
  floor "cp '$work/big.fld' '$box' && rm -f '$work/floor'" "$(timed floor) bash -c \"$floor\""
rm -f "$work/copy" "$work/floor"
cp "$work/big.fld" "$box"
(cd "$work/purge" && BOXMEND_DRIVE_C="$work/purge" "$binary" 30 >/dev/null)
rm -f "$work/copy"
check boxmend_purge python3 "$peers/check_survivors.py" "$box" "$work/big.fld.survivors" \
  "$work/big.fld.survivors.sha256"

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
compare peers "$peer_runs" \
  boxmend_peer "$(fresh "$box")" "$(boxmend_in "$work/peer" boxmend_peer 30)" \
  dovecot "$(fresh "$work/dovecot/inbox" nobody)" \
  "$(timed dovecot) python3 '$peers/dovecot_purge.py' '$work/dovecot/inbox' 30" \
  dovecot_before "$(fresh "$work/dovecot_before/inbox" nobody)" \
  "$(timed dovecot_before) python3 '$peers/dovecot_purge.py' '$work/dovecot_before/inbox' 30 before" \
  python "$(fresh "$work/python/inbox")" \
  "$(timed python) python3 '$peers/python_purge.py' '$work/python/inbox' 30" \
  formail "$(fresh "$work/formail/inbox")" \
  "$(timed formail) '$peers/formail_purge.sh' '$work/formail/inbox' 30"
survivors=$work/peer.fld.survivors
check boxmend_peer python3 "$peers/check_survivors.py" "$box" "$survivors" "$survivors.sha256"
for peer in dovecot dovecot_before python formail; do
  check "$peer" python3 "$peers/check_survivors.py" "$work/$peer/inbox" "$survivors"
done
rm -rf "$work/peer" "$work/peer.fld"* "$work/dovecot" "$work/dovecot_before" "$work/python" \
  "$work/formail"

# --- The default run over whole stores, against cp -a of the store.
store_job() {  # store_job JOB DIRECTORIESxMAILBOXES RUNS
  local job=$1 directories=${2%x*} mailboxes=${2#*x}
  echo "Generating a store of $directories x $mailboxes mailboxes ..."
  python3 "$gen/store.py" "$work/$job" "$directories" "$mailboxes"
  fact "${job}_shape" "$2"
  fact "${job}_mailboxes" $((directories * mailboxes))
  fact "${job}_files" "$(find "$work/$job" -type f | wc -l)"
  fact "${job}_bytes" "$(du -sb "$work/$job" | cut -f1)"
  compare "$job" "$3" \
    "boxmend_$job" "rm -rf '$work/run' && cp -a '$work/$job' '$work/run'" \
    "$(boxmend_in "$work/run" "boxmend_$job" "")" \
    "cp_$job" "rm -rf '$work/copy'" "$(timed "cp_$job") cp -a '$work/$job' '$work/copy'" \
    "nosync_$job" "rm -rf '$work/nosync' && cp -a '$work/$job' '$work/nosync'" \
    "export LD_PRELOAD='$work/no_fsync.so' && $(boxmend_in "$work/nosync" "nosync_$job" "")"
  check "boxmend_$job" python3 "$peers/check_store.py" "$work/run" "$work/$job.expected"
  rm -rf "$work/nosync"
  rm -rf "$work/${job:?}" "$work/run" "$work/copy"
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
fact commit "$(git -C "$repo" rev-parse --short HEAD)$(git -C "$repo" diff --quiet HEAD -- src || echo ' (with local changes)')"
fact command "bench/compare.sh$( ((quick)) && echo ' --quick')"
fact versions "Dovecot $(dovecot --version | cut -d' ' -f1), $(formail -v 2>&1 | head -1 | sed 's/^formail v/formail /'), $(python3 --version), $(hyperfine --version)"
if ((quick)); then
  python3 "$here/compare_report.py" "$work"
else
  python3 "$here/compare_report.py" "$work" >"$here/README.md"
  cat "$here/README.md"
fi
