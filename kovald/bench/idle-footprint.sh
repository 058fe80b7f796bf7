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
. "$top/device/env/device-env.sh"
kovald_prepare "$top" "$build" "$work"
kovald_start_bus "$top" "$work"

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
