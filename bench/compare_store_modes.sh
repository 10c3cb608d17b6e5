#!/usr/bin/env bash
# Before/after check of a speed-up: an older build and a newer one run over fresh copies of
# the same generated store with each option set below, and must print the same report
# (verbose and debug lines included) and leave the same tree, byte for byte, with the same
# permission bits and extended attributes. The free
# space that a debug line reports, the time of day that the date lines show and the seconds a
# compaction took are the only figures allowed to differ between two runs.
#
# Usage: bench/compare_store_modes.sh NEW_BINARY OLD_BINARY [DxM]    (default 10x50)
# NEW_ENV and OLD_ENV: variable settings for the one binary's runs alone, e.g.
# NEW_ENV="BOXMEND_AHEAD=4" OLD_ENV="BOXMEND_AHEAD=1" to compare two ways of one build.
# The store is bench/generators/store.py's, plus a directory of awkward cases: dual-state
# and lone busy mailboxes, lone and stale copies, a mailbox set read-only or hidden through
# user.DOSATTRIB, a rewritten one with its own mode and extended attributes, names in small letters, an empty mailbox, a stranded index file.
set -euo pipefail
cd "$(dirname "$0")/.."
new=$(realpath "$1")
old=$(realpath "$2")
size=${3:-10x50}
work=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-modes-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 bench/generators/store.py "$work/store" "${size%x*}" "${size#*x}" >/dev/null
odd="$work/store/MAVO/POP/ODD"
mkdir -p "$odd"
message() { printf 'From a@b Mon Dec 20 10:00:00 2010%s\r\nReceived: from x;\r\n\t%s\r\nSubject: s\r\n\r\nbody\r\n' "$1" "$2"; }
message "" "Wed, 03 Feb 2010 09:15:00 +0000" >"$odd/DUAL.FLD"
message " [|r|]" "Mon, 20 Dec 2010 10:00:00 +0000" >"$odd/DUAL.BSY"
message "" "Mon, 20 Dec 2010 10:00:00 +0000" >"$odd/LOCKED.BSY"
: >"$odd/LOCKED.LCK"
message "" "Mon, 20 Dec 2010 10:00:00 +0000" >"$odd/LONE.BAK"
message "" "Mon, 20 Dec 2010 10:00:00 +0000" >"$odd/STALE.FLD"
echo stale >"$odd/STALE.BAK"
echo work >"$odd/STALE.WRK"
message "" "Wed, 03 Feb 2010 09:15:00 +0000" >"$odd/RO.FLD"
python3 -c "import os,sys; os.setxattr(sys.argv[1], 'user.DOSATTRIB', sys.argv[2].encode())" "$odd/RO.FLD" 0x21
message "" "Wed, 03 Feb 2010 09:15:00 +0000" >"$odd/HIDDEN.FLD"
python3 -c "import os,sys; os.setxattr(sys.argv[1], 'user.DOSATTRIB', sys.argv[2].encode())" "$odd/HIDDEN.FLD" 0x22
# Rewritten: the copy must take the original's mode and extended attributes.
{ message "" "Wed, 03 Feb 2010 09:15:00 +0000"; message "" "$(date -u '+%a, %d %b %Y %H:%M:%S +0000')"; } \
  >"$odd/ATTR.FLD"
chmod 640 "$odd/ATTR.FLD"
python3 -c "import os,sys; os.setxattr(sys.argv[1], 'user.DOSATTRIB', b'0x20'); os.setxattr(sys.argv[1], 'user.note', b'kept')" "$odd/ATTR.FLD"
message " [|d|]" "Mon, 20 Dec 2010 10:00:00 +0000" >"$odd/small.fld"
: >"$odd/EMPTY.FLD"
echo index >"$odd/GONE.IDX"
printf 'From a@b Mon Dec 20 10:00:00 2010\r\nSubject: no end' >"$odd/NOEND.FLD"
printf 'junk\r\nFrom a@b Mon Dec 20 10:00:00 2010\r\nSubject: s\r\n\r\nbody\r\n' >"$odd/JUNK.FLD"
for box in DUAL LOCKED LONE STALE RO HIDDEN ATTR SMALL EMPTY GONE NOEND JUNK; do
  printf 'POP3 %s@example.org secret * C:\\MAVO\\POP\\ODD\\%s XU=30\r\n' "${box,,}" "$box" \
    >>"$work/store/MAVO/AUTH.TXT"
done

# Runs a binary with options over a fresh copy; the report goes to $2, the tree stays in $1.
# $4 holds the variable settings for this binary's runs (NEW_ENV, OLD_ENV).
run() {
  local tree=$1 report=$2 binary=$3 settings=$4
  shift 4
  rm -rf "$tree" && cp -a "$work/store" "$tree"
  # shellcheck disable=SC2086
  (cd "$tree" && env BOXMEND_DRIVE_C="$tree" $settings "$binary" "$@" </dev/null >"$report") ||
    true
  sed -i -E -e 's/(reports at least )[0-9,]+( bytes free)/\1N\2/' \
    -e '/setting of "/s/ [0-9]{2}:[0-9]{2}:[0-9]{2} / HH:MM:SS /' \
    -e 's/(It took )[0-9]+( second\(s\) to compact)/\1N\2/' "$report"
}

# Every entry's type, permission bits and extended attributes (diff -r compares only bytes).
traits() {
  python3 - "$1" <<'PY'
import os, sys
root = sys.argv[1]
for base, dirs, files in sorted(os.walk(root)):
    dirs.sort()
    for name in sorted(dirs + files):
        path = os.path.join(base, name)
        st = os.lstat(path)
        xattrs = sorted((a, os.getxattr(path, a, follow_symlinks=False).hex())
                        for a in os.listxattr(path, follow_symlinks=False))
        print(os.path.relpath(path, root), oct(st.st_mode), xattrs)
PY
}

status=0
for options in "" "/V" "/D" "/F /D" "/E /V" "/I /D" "/N /D" "/R3 /D" "/C /D" "/S /F /E /D"; do
  # shellcheck disable=SC2086
  run "$work/new" "$work/new.txt" "$new" "${NEW_ENV:-}" $options
  # shellcheck disable=SC2086
  run "$work/old" "$work/old.txt" "$old" "${OLD_ENV:-}" $options
  if cmp -s "$work/new.txt" "$work/old.txt" && diff -r "$work/new" "$work/old" >/dev/null &&
    cmp -s <(traits "$work/new") <(traits "$work/old"); then
    echo "same report ($(wc -l <"$work/new.txt") lines), tree and traits: boxmend $options"
    [[ -n "${BENCH_SHOW:-}" ]] && grep -a -E "Dual|Restoring|Unlocking|Error|Stranded|Warning" "$work/new.txt" | head -20
  else
    echo "DIFFERENT: boxmend $options"
    diff "$work/old.txt" "$work/new.txt" | head -20 || true
    diff -r "$work/old" "$work/new" | head -20 || true
    status=1
  fi
done
exit $status
