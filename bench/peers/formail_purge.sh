#!/bin/sh
# The purge done with formail: split the mailbox into its messages, pass each through a
# small filter that keeps it unless its first Received: header is dated more than AGE
# days before today, and put what comes out in place of the mailbox.
#
# Usage: formail_purge.sh MAILBOX AGE
# -d -e: the messages follow one another without a blank line between them, and no
# Content-Length: field is trusted.
set -eu
mailbox=$1
age=$2
here=$(cd "$(dirname "$0")" && pwd)
# Today's Julian day number, for the filter's day arithmetic.
today=$(( $(date -u +%s) / 86400 + 2440588 ))
formail -des mawk -v today="$today" -v age="$age" -f "$here/formail_keep.awk" \
  <"$mailbox" >"$mailbox.new"
mv "$mailbox.new" "$mailbox"
