# Sourced by system-test.sh inside the container's checks: the metrics
# service as installed, run as its own system user, its file linked from
# the node exporter's textfile directory, and its sandbox as the live
# systemd rates it.

metrics_textfile=/var/lib/prometheus/node-exporter

# metrics_file_checks: the file the last run wrote, as the collector finds it.
metrics_file_checks() {
  local prom=$metrics_textfile/kovald.prom
  X ls -lL "$prom" | sed 's/^/system-test: /'
  metrics_user() {
    [ "$(X systemctl show -P Result kovaldctl-metrics.service)" = success ] &&
      [ "$(X readlink "$prom")" = /run/kovaldctl-metrics/kovald.prom ] &&
      [ "$(X stat -L -c '%U %a' "$prom")" = "kovald-metrics 644" ]
  }
  check "kovaldctl-metrics.service ran and wrote the file $prom links to as kovald-metrics, mode 0644" metrics_user
  # The daemon's lists carry the application; its CPU series would need the
  # label in the service's own /proc, which only SMACK gives (the board).
  metrics_series() {
    X grep -q '^kovald_app_memory_bytes{app="org.example.sleeper"} [0-9]' "$prom" &&
      X grep -qx 'kovald_collect_error 0' "$prom" ||
      { X grep -v '^#' "$prom" | sed 's/^/system-test:   /'; return 1; }
  }
  check "its file has the application's series, and no collection error" metrics_series
  readable_by_others() { as_nobody grep -qx 'kovald_up 1' "$prom"; }
  check "another user (the node exporter's) can read it" readable_by_others
  metrics_exposure() {
    local line
    line=$(X systemd-analyze security kovaldctl-metrics.service 2>/dev/null | tail -n 1)
    echo "system-test: live assessment: $line"
    awk -v e="$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$line")" 'BEGIN { exit !(e != "" && e <= 1.5) }'
  }
  check "systemd-analyze security rates kovaldctl-metrics.service 1.5 or better" metrics_exposure
}

# metrics_service_checks: where no package made the directory, the
# service is skipped; made as the node exporter's package makes it, it runs.
metrics_service_checks() {
  X rm -rf /var/lib/prometheus
  X systemctl start kovaldctl-metrics.service
  skipped() {
    [ "$(X systemctl show -P ConditionResult kovaldctl-metrics.service)" = no ] &&
      X test ! -e /var/lib/prometheus
  }
  check "without the textfile directory kovaldctl-metrics.service is skipped and makes none" skipped
  X install -d -m 0755 "$metrics_textfile"
  # The restarts gave the daemon a new mount namespace: the label goes over
  # the application's attribute again.
  label_app
  X systemctl start kovaldctl-metrics.service
  X journalctl -q -u kovaldctl-metrics.service --no-pager | tail -n 3 | sed 's/^/system-test: metrics journal: /'
  metrics_file_checks
  # A directory where the link goes fails the run instead of taking it.
  X rm -f "$metrics_textfile/kovald.prom"
  X mkdir "$metrics_textfile/kovald.prom"
  X systemctl start kovaldctl-metrics.service
  directory_fails() {
    [ "$(X systemctl show -P Result kovaldctl-metrics.service)" != success ] &&
      [ -z "$(X ls -A "$metrics_textfile/kovald.prom")" ]
  }
  check "a directory in the link's place fails the run and stays empty" directory_fails
  X systemctl reset-failed kovaldctl-metrics.service
  X rm -rf /var/lib/prometheus
}
