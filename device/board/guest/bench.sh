#!/bin/bash
# Runs on the board: three measurements of the daemon, each against a
# yardstick measured the same way in the same run, printed as ratios. Not
# checks: the figures depend on the emulator and the host's load.
set -u
export LC_ALL=C
now() { local s; read -r s _ </proc/uptime; echo "$s"; }
ms() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
call() {
  gdbus call --system --dest org.quarn.kovald --object-path /Org/Quarn/KovalD/Process \
    --method "org.quarn.kovald.process.$@" >/dev/null
}
until systemctl is-active -q kovald.service; do sleep 0.5; done

echo "== ProcMemoryUsage of processes with many mappings, against reading their smaps"
holders=() count=8 maps=2000
for _ in $(seq $count); do
  /mnt/host/maps-holder $maps >/run/bench-holder.$$ &
  holders+=($!)
done
for p in "${holders[@]}"; do until grep -q ready /run/bench-holder.$$ 2>/dev/null; do sleep 0.1; done; done
sleep 1
list=$(IFS=,; echo "${holders[*]}")
files=() rollups=()
for p in "${holders[@]}"; do files+=("/proc/$p/smaps"); rollups+=("/proc/$p/smaps_rollup"); done
echo "$count processes of $(wc -l </proc/${holders[0]}/maps) mappings each"
# Each figure is the median of 5, less the same command with nothing to
# read: what is left is the reading, not the start of gdbus or cat.
read_all() { cat "$@" >/dev/null; }
timed() { local a b; a=$(now); "$@"; b=$(now); ms "$a" "$b"; }
rep() { for _ in 1 2 3 4 5; do timed "$@"; done | median; }
empty_call=$(rep call ProcMemoryUsage "@ai []")
full_call=$(rep call ProcMemoryUsage "[$list]")
empty_cat=$(rep read_all /dev/null)
full_cat=$(rep read_all "${files[@]}")
full_rollup=$(rep read_all "${rollups[@]}")
d=$(awk -v a="$full_call" -v b="$empty_call" 'BEGIN {print a - b}')
c=$(awk -v a="$full_cat" -v b="$empty_cat" 'BEGIN {print a - b}')
r=$(awk -v a="$full_rollup" -v b="$empty_cat" 'BEGIN {print a - b}')
echo "ProcMemoryUsage: $d ms; cat of the smaps: $c ms; cat of the smaps_rollup: $r ms"
echo "ratio ProcMemoryUsage / bare smaps read: $(ratio "$d" "$c"); / bare smaps_rollup read: $(ratio "$d" "$r")"
kill "${holders[@]}"; wait 2>/dev/null; rm -f /run/bench-holder.$$

echo
bash /mnt/host/bench-start.sh
echo "board-checks: 0 passed, 0 failed"
