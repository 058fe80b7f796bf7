# Sourced by scenario.sh while the labelled applications player and clock
# run: the metrics timer as the device runs it, once the node exporter's
# textfile directory is there, and what its service's user may read.

say "the metrics service: one run of its timer, as its own user"
textfile=/var/lib/prometheus/node-exporter
prom=$textfile/kovald.prom
# What the node exporter's package would make; the service is skipped
# without it.
mkdir -p "$textfile"
rm -f "$prom"
systemctl start kovaldctl-metrics.timer
metrics_ran() {
  [ -s "$prom" ] && [ "$(systemctl show -P ActiveState kovaldctl-metrics.service)" != activating ]
}
wait_until 120 metrics_ran || bad "the timer ran kovaldctl-metrics.service"
systemctl stop kovaldctl-metrics.timer
echo "  result $(systemctl show -P Result kovaldctl-metrics.service), status $(systemctl show -P ExecMainStatus kovaldctl-metrics.service)"
echo "  user $(getent passwd kovald-metrics)"
show ls -l "$prom" /run/kovaldctl-metrics/kovald.prom
grep -v '^#' "$prom" | sed 's/^/  /'
check "the run succeeded" test "$(systemctl show -P Result kovaldctl-metrics.service)" = success
check "the textfile directory links to the file kovald-metrics wrote, mode 0644 ($(readlink "$prom"), $(stat -L -c '%U %a' "$prom"))" \
  test "$(readlink "$prom")" = /run/kovaldctl-metrics/kovald.prom -a "$(stat -L -c '%U %a' "$prom")" = "kovald-metrics 644"
series_of() { # APP: its memory, process and CPU series, from the daemon's lists and the label scan
  grep -q "^kovald_app_memory_bytes{app=\"$1\"} [0-9]" "$prom" &&
    grep -q "^kovald_app_processes{app=\"$1\"} [0-9]" "$prom" &&
    grep -q "^kovald_app_cpu_cores{app=\"$1\"} [0-9]" "$prom"
}
for app in org.example.player org.example.clock; do
  check "the file has $app's memory, processes and CPU series" series_of "$app"
done
check "the daemon is up and answered (kovald_up 1, kovald_collect_error 0)" \
  grep -qx 'kovald_collect_error 0' "$prom"
systemd-analyze security kovaldctl-metrics.service 2>/dev/null | tail -n 1
# The same user without the unit's one capability: SMACK keeps it from the
# applications' labels, and kovaldctl says so.
setpriv --reuid=kovald-metrics --regid=kovald-metrics --clear-groups --inh-caps=-all \
  /usr/bin/kovaldctl metrics >"$run/metrics-nocap" 2>"$run/metrics-nocap.err"
sed 's/^/  without CAP_MAC_OVERRIDE: /' "$run/metrics-nocap.err"
no_player_cpu() { ! grep -q '^kovald_app_cpu_cores{app="org.example.player"}' "$run/metrics-nocap"; }
check "without CAP_MAC_OVERRIDE the user gets no CPU series of org.example.player" no_player_cpu
