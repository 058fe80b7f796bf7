#!/bin/bash
# Runs on the board: the keyboard path on its virtio keyboard, the compositor
# to keygrab-probe against a bare read() of the same node (key-path, built
# from device/board/bench/key-path.c), printed as ratios. Figures, not
# checks: they follow the emulator and the host's load.
#   keyboard-bench.sh [TAPS [GAP_US]]   TAPS presses and releases each run
#   (default 5000), an event every GAP_US in the latency run (default 10000)
set -u
export LC_ALL=C
taps=${1:-5000}
gap_us=${2:-10000}
run=/run/board-keys
mkdir -p "$run"
xdg=$run/xdg
mkdir -m 700 "$xdg" 2>/dev/null || chmod 700 "$xdg"
export XDG_RUNTIME_DIR=$xdg WAYLAND_DISPLAY=headless-0

kbd=$(grep -il 'virtio' /sys/class/input/event*/device/name 2>/dev/null | head -n 1)
[ -n "$kbd" ] || { echo "no virtio keyboard"; exit 1; }
node=/dev/input/$(basename "$(dirname "$(dirname "$kbd")")")
echo "== the keyboard path: $(cat "$kbd") at $node, $taps taps each run"
/usr/local/bin/headless-compositor 2>"$run/compositor.log" &
compositor=$!
trap 'kill -TERM $compositor 2>/dev/null; wait $compositor 2>/dev/null' EXIT
for _ in $(seq 100); do [ -S "$xdg/headless-0" ] && break; sleep 0.2; done
[ -S "$xdg/headless-0" ] || { echo "the compositor did not start"; cat "$run/compositor.log"; exit 1; }
/mnt/host/key-path "$node" "$compositor" "$taps" "$gap_us" /usr/bin/keygrab-probe
status=$?
echo "board-checks: 0 passed, 0 failed"
exit $status
