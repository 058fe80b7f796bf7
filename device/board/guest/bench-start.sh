#!/bin/bash
# Runs on the board, from bench.sh: kovald-daemon against the minimal GDBus
# service, each started several times by start-to-name, outside systemd so
# that both start alike: from the exec to the bus name owned, and
# Private_Dirty once each has answered one call. Then the daemon's own
# start-up stamps, as the time from the exec to the end of each step.
set -u
export LC_ALL=C
runs=11
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
log=/run/bench-start.$$
# NAME CALL... -- COMMAND...: one start; "MS KIB" on standard output, the
# service's log in $log, its memory map in $log.smaps.
one_start() {
  local name=$1 call=() out exec_us owned_us pid kib
  shift
  while [ "$1" != -- ]; do call+=("$1"); shift; done
  shift
  /mnt/host/start-to-name "$name" "$@" >"$log.out" 2>"$log" || { cat "$log" >&2; return 1; }
  read -r out <"$log.out"
  exec_us=${out#exec_us=}; exec_us=${exec_us%% *}
  owned_us=${out#*owned_us=}; owned_us=${owned_us%% *}
  pid=${out##*pid=}
  "${call[@]}" >/dev/null
  sleep 1
  kib=$(awk '$1 == "Private_Dirty:" {print $2}' "/proc/$pid/smaps_rollup")
  cat "/proc/$pid/smaps" >"$log.smaps"
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  echo "$(awk -v a="$exec_us" -v b="$owned_us" 'BEGIN { printf "%.1f", (b - a) / 1000 }') $kib"
  # The daemon's stamps, as milliseconds after the exec.
  awk -v t0="$exec_us" '/Start-up step done: / {
      sub(/.*Start-up step done: /, ""); match($0, / at [0-9]+ us$/)
      printf "step %s|%.1f\n", substr($0, 1, RSTART - 1), (substr($0, RSTART + 4) - t0) / 1000
    }' "$log" >>"$log.steps"
}

# Private_Dirty of the memory map in $1 by kind of mapping, largest first.
dirty_by_kind() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { n = $6; sub(/.*\//, "", n); sub(/\.so.*/, "", n)
      if (n == "") n = "[anon: thread stacks, arenas, bss]" }
    $1 == "Private_Dirty:" { kib[n] += $2 }
    END { for (n in kib) if (kib[n]) printf "%6d KiB  %s\n", kib[n], n }' "$1" | sort -rn
}

# The minimal service may be called by anyone, as the daemon may.
cat >/etc/dbus-1/system.d/board-bench.conf <<'EOT'
<busconfig>
  <policy user="root"><allow own="org.quarn.BoardBench"/></policy>
  <policy context="default"><allow send_destination="org.quarn.BoardBench"/></policy>
</busconfig>
EOT
gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.ReloadConfig >/dev/null
sleep 1

systemctl stop kovald.service
rm -f "$log.steps"
daemon=() service=()
for _ in $(seq $runs); do
  daemon+=("$(one_start org.quarn.kovald gdbus call --system --dest org.quarn.kovald \
    --object-path /Org/Quarn/KovalD/Process --method org.quarn.kovald.process.GetMemoryList \
    -- /usr/bin/kovald-daemon)")
  cp "$log" "$log.daemon"
  mv "$log.smaps" "$log.daemon-smaps"
  service+=("$(one_start org.quarn.BoardBench gdbus call --system --dest org.quarn.BoardBench \
    --object-path /org/quarn/BoardBench --method org.quarn.BoardBench.Ping \
    -- /mnt/host/min-service)")
done
echo "== from the exec to the bus name owned, median of $runs starts"
d_ms=$(printf '%s\n' "${daemon[@]}" | awk '{print $1}' | median)
s_ms=$(printf '%s\n' "${service[@]}" | awk '{print $1}' | median)
echo "kovald-daemon: $d_ms ms; the minimal GDBus service: $s_ms ms (each start:" \
  "$(printf '%s ' "${daemon[@]%% *}")/ $(printf '%s ' "${service[@]%% *}"))"
echo "ratio start-to-name, daemon / minimal service: $(ratio "$d_ms" "$s_ms")"
echo
echo "== the daemon's start-up, each step's end after the exec (median of $runs)"
for step in "main entered" base_mainloop_init base_load_library dbus_init module_register \
  "name request"; do
  t=$(awk -F'|' -v s="step $step" '$1 == s {print $2}' "$log.steps" | median)
  printf '%-20s %8s ms\n' "$step" "$t"
done
echo "(last start: $(grep -o 'Module [^ ]* initialised in [0-9]* us\|Config [^ ]* read in [0-9]* us' \
  "$log.daemon" | paste -sd ';' -))"
echo
echo "== Private_Dirty after one call, median of $runs"
d_kib=$(printf '%s\n' "${daemon[@]}" | awk '{print $2}' | median)
s_kib=$(printf '%s\n' "${service[@]}" | awk '{print $2}' | median)
echo "kovald-daemon: $d_kib KiB; the minimal GDBus service: $s_kib KiB"
echo "ratio Private_Dirty, daemon / minimal service: $(ratio "$d_kib" "$s_kib")"
echo "-- by mapping, the daemon's last start:"
dirty_by_kind "$log.daemon-smaps"
echo "-- by mapping, the minimal service's last start:"
dirty_by_kind "$log.smaps"
rm -f "$log" "$log.out" "$log.steps" "$log.daemon" "$log.daemon-smaps" "$log.smaps"
systemctl start kovald.service

# As systemd starts them, from its own stamps (fork to ready): the
# daemon's unit sets up a sandbox before the exec, so the minimal service
# is started bare and with the daemon's sandbox.
ready_ms() {
  local start active
  start=$(systemctl show -p ExecMainStartTimestampMonotonic --value "$1")
  active=$(systemctl show -p ActiveEnterTimestampMonotonic --value "$1")
  awk -v a="$start" -v b="$active" 'BEGIN { printf "%.1f\n", (b - a) / 1000 }'
}
unit_ready() {
  for _ in 1 2 3 4 5; do
    systemctl stop "$1"
    # Started more often than a unit's start limit allows.
    systemctl reset-failed "$1" 2>/dev/null
    if systemctl start "$1"; then
      ready_ms "$1"
    else
      systemctl status --no-pager -l -n 5 "$1" | tail -5 >&2
    fi
  done | median
}
unit=$(systemctl show -p FragmentPath --value kovald.service)
sandbox=$(sed -n '/^\[Service\]/,/^\[Install\]/p' "$unit" |
  grep -vE '^(\[|#|$|Type=|BusName=|ExecStart=|WatchdogSec=|Restart=|SuccessExitStatus=|Runtime)')
# One at a time: systemd lets only one unit claim a bus name.
unit_of() { # VARIANT: the minimal service's unit, bare or in the sandbox
  {
    printf '[Service]\nType=dbus\nBusName=org.quarn.BoardBench\nExecStart=/mnt/host/min-service\n'
    [ "$1" = sandboxed ] && printf '%s\n' "$sandbox"
  } >/run/systemd/system/board-bench.service
  systemctl daemon-reload
}
d_unit=$(unit_ready kovald.service)
unit_of bare
bare=$(unit_ready board-bench.service)
systemctl stop board-bench.service
unit_of sandboxed
boxed=$(unit_ready board-bench.service)
systemctl stop board-bench.service
rm -f /run/systemd/system/board-bench.service /etc/dbus-1/system.d/board-bench.conf
systemctl daemon-reload
echo
echo "== started by systemd, fork to ready, median of 5"
echo "kovald.service: $d_unit ms; the minimal service bare: $bare ms, in the daemon's sandbox: $boxed ms"
echo "ratio daemon / minimal service bare: $(ratio "$d_unit" "$bare"); / in the same sandbox: $(ratio "$d_unit" "$boxed")"
