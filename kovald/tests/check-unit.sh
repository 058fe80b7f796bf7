#!/usr/bin/env bash
# Rates a configured service unit with systemd's own offline assessment
# and verifies it in a root tree laid out like the image: the unit, and the
# units beside it that name it (a timer), among the distribution's systemd
# units, the built program at the path ExecStart names and the system's own
# programs at the paths the other commands name.
#   check-unit.sh MAX-EXPOSURE UNIT-FILE PROGRAM [OTHER-UNIT-FILE...]
set -euo pipefail

max_exposure=$1
unit=$2
daemon=$3
shift 3
name=${unit##*/}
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
cp "$unit" "$root/usr/lib/systemd/system/$name"
cp "$daemon" "$root$exec_path"
others=()
for other in "$@"; do
  cp "$other" "$root/usr/lib/systemd/system/"
  others+=("${other##*/}")
done
# Commands run with full privileges ("+") or whose failure is ignored
# ("-") are the system's own programs.
for path in $(sed -n 's/^Exec[A-Za-z]*=[-+@:!]*\(\/[^ ]*\).*/\1/p' "$unit" | sort -u); do
  [ "$path" = "$exec_path" ] && continue
  [ -x "$path" ] || { echo "the unit names $path, which is not here"; exit 1; }
  mkdir -p "$root$(dirname "$path")"
  cp "$(readlink -f "$path")" "$root$path"
done

echo "== systemd-analyze verify (root $root)"
# The page Documentation= names is built and checked by the man suite; this
# machine need not have it installed.
systemd-analyze verify --man=no --root="$root" "$name" "${others[@]}"

echo "== systemd-analyze security --offline=true"
report=$(systemd-analyze security --offline=true --root="$root" "$name")
echo "$report"
exposure=$(echo "$report" | sed -n "s/.*Overall exposure level for $name: \([0-9.]*\).*/\1/p")
[ -n "$exposure" ] || { echo "no overall exposure figure in the report"; exit 1; }
echo "exposure $exposure, at most $max_exposure allowed"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'

