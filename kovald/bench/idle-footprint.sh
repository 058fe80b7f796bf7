#!/usr/bin/env bash
# Idle footprint of kovald-daemon with the built plug-ins: Private_Dirty of
# the whole process and the context switches of all its threads over an
# idle period (the goal is none). Needs root (mount namespace).
#   kovald/bench/idle-footprint.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/native}
seconds=${2:-10}

work=$(mktemp -d /tmp/kovald-idle-XXXXXX)
chmod 755 "$work"
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/stage" "$work/config"
for lib in "$build"/kovald/src/proc-usage/libkovald-proc-usage.so.0 \
           "$build"/kovald/src/proc-manager/libkovald-proc-manager.so.0; do
  [ -e "$lib" ] && ln -s "$(readlink -f "$lib")" "$work/stage/$(basename "$lib")"
done
cp "$top/kovald/data/proc-manager.conf" "$work/config/"
sed -e "s|@LISTEN@|unix:path=$work/bus|" -e "s|@POLICY_DIR@|$top/kovald/data/dbus|" \
  "$top/testing/kovald/system-bus.conf.in" >"$work/bus.conf"
dbus-daemon --nofork --config-file="$work/bus.conf" --print-address=3 3>"$work/address" 2>/dev/null &
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$work/address")

STAGE="$work/stage" CONFIG="$work/config" unshare -m --propagation private \
  "$top/testing/kovald/ns-run.sh" "$build/kovald/src/daemon/kovald-daemon" 2>"$work/log" &
pid=$!
for _ in $(seq 200); do grep -q "Start to run daemon" "$work/log" && break; sleep 0.05; done
grep -q "Start to run daemon" "$work/log" || { echo "the daemon did not start:"; cat "$work/log"; exit 1; }
sleep 1

switches() {
  local total=0 s
  for s in /proc/"$pid"/task/*/status; do
    total=$((total + $(awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n }' "$s")))
  done
  echo "$total"
}
before=$(switches)
sleep "$seconds"
after=$(switches)
echo "plug-ins: $(ls "$work/stage" | tr '\n' ' ')"
echo "threads: $(ls /proc/$pid/task | wc -l)"
grep -E '^(Rss|Pss|Private_Dirty):' /proc/"$pid"/smaps_rollup
echo "wake-ups (context switches) over ${seconds}s idle: $((after - before))"
kill -TERM "$pid"
wait "$pid" || echo "exit status: $?"
