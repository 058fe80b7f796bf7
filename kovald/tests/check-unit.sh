#!/usr/bin/env bash
# Rates the configured service unit with systemd's own offline assessment
# and verifies it in a root tree laid out like the image: the unit among
# the distribution's systemd units, and the daemon at the path ExecStart
# names.
#   check-unit.sh UNIT-FILE DAEMON-BINARY
set -euo pipefail

unit=$1
daemon=$2
max_exposure=2.0
system_units=/usr/lib/systemd/system

command -v systemd-analyze >/dev/null || { echo "no systemd-analyze here"; exit 77; }
[ -e "$system_units/dbus.socket" ] || { echo "no systemd units in $system_units to verify against"; exit 77; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

exec_path=$(sed -n 's/^ExecStart=//p' "$unit" | awk '{print $1}')
case $exec_path in
/*) ;;
*) echo "ExecStart is not an absolute path: '$exec_path'"; exit 1 ;;
esac

mkdir -p "$root/usr/lib/systemd" "$root$(dirname "$exec_path")"
cp -a "$system_units" "$root/usr/lib/systemd/"
cp "$unit" "$root/usr/lib/systemd/system/kovald.service"
cp "$daemon" "$root$exec_path"

echo "== systemd-analyze verify (root $root)"
# The page Documentation= names is built and checked by the man suite; this
# machine need not have it installed.
systemd-analyze verify --man=no --root="$root" kovald.service

echo "== systemd-analyze security --offline=true"
report=$(systemd-analyze security --offline=true --root="$root" kovald.service)
echo "$report"
exposure=$(echo "$report" | sed -n 's/.*Overall exposure level for kovald.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || { echo "no overall exposure figure in the report"; exit 1; }
echo "exposure $exposure, at most $max_exposure allowed"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'

