#!/usr/bin/env bash
# Builds the Debian package in the build directory given (default build-deb) and checks it:
# lintian --pedantic -I reports nothing; dpkg installs it into a throwaway root, where the
# settings and the rotation rule are conffiles, systemd-analyze verify finds nothing to say
# about the units as installed, logrotate reads the rule, and the installed binary runs over
# the sample store. Needs dpkg-dev, file, lintian, systemd and logrotate.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}

cmake -S . -B "$build" -DBOXMEND_WERROR=ON -DBOXMEND_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/boxmend_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/boxmend_*.deb)

tags=$(lintian --pedantic -I --tag-display-limit 0 "$deb")
if [ -n "$tags" ]; then
  echo "lintian: $tags" >&2
  exit 1
fi

# Installed by dpkg into a root of its own; the libraries it depends on are the host's.
root=$(mktemp -d "${TMPDIR:-/tmp}/boxmend-root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends -i "$deb"
for file in /etc/default/boxmend /etc/logrotate.d/boxmend; do
  grep -qx "$file" "$root/var/lib/dpkg/info/boxmend.conffiles"
done

# The units as installed; the targets they name are the host's. Anything it says is a fault.
cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
verified=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" \
  boxmend.service boxmend.timer 2>&1) || { echo "$verified" >&2; exit 1; }
if [ -n "$verified" ]; then
  echo "systemd-analyze: $verified" >&2
  exit 1
fi

rotation=$(logrotate -d -s /dev/null "$root/etc/logrotate.d/boxmend" 2>&1)
grep -q "rotating pattern: /var/log/boxmend/\*.jsonl" <<<"$rotation"

BOXMEND="$root/usr/sbin/boxmend" examples/run-sample.sh >/dev/null
echo "package checked: $deb"
