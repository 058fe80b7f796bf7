# shellcheck shell=bash disable=SC2154,SC2317
# Sourced by system-test.sh inside the booted container, once the node
# exporter serves the textfile directory on 127.0.0.1:$1: Debian's
# prometheus scrapes it each second while one of an application's two busy
# processes ends, and the query the kovaldctl page recommends must show no
# false spike across the exit.
#   prometheus_rate_checks EXPORTER-PORT
# Uses system-test.sh's X, check, wait_until, prop, $merged and $run.
prometheus_rate_checks() {
  local exporter=$1 port=$((20000 + RANDOM % 20000))
  local app_id=org.example.busy dir=/var/lib/prometheus/node-exporter
  [ "$port" != "$exporter" ] || port=$((port + 1))
  # The timer's runs see no label (its own mount namespace): they would
  # write the file without the busy application's series in between.
  X systemctl stop kovaldctl-metrics.timer
  echo "User::Pkg::$app_id" >"$merged/kovald-busy-label"
  local i pids=""
  for i in 1 2; do
    # Ahead of the other work of a shared machine, so that both are
    # busy a core each as the check needs.
    X systemd-run --quiet --unit="kovald-test-busy-$i" --uid=65534 --gid=65534 -p Nice=-19 \
      /bin/sh -c 'while :; do :; done'
    pids="$pids $(X systemctl show -P MainPID "kovald-test-busy-$i.service")"
  done
  local daemon_pid p
  daemon_pid=$(prop MainPID)
  for p in $pids; do
    X nsenter -t "$daemon_pid" -m mount --bind /kovald-busy-label "/proc/$p/attr/current"
  done
  # kovaldctl where the labels are, each run measuring a second of CPU;
  # the file is written from the container's own namespace, where the
  # textfile directory is writable, and renamed whole.
  X systemd-run --quiet --unit=kovald-test-metrics-writer /bin/sh -c "
    while :; do
      nsenter -t $daemon_pid -m kovaldctl metrics --interval 1 > $dir/.rate.tmp &&
        mv -T $dir/.rate.tmp $dir/kovald.prom
    done"
  X sh -c "mkdir -p /tmp/prometheus && cat > /tmp/prometheus/prometheus.yml" <<EOT
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: node
    static_configs:
      - targets: ['127.0.0.1:$exporter']
EOT
  X systemd-run --quiet --unit=kovald-test-prometheus /usr/bin/prometheus \
    --config.file=/tmp/prometheus/prometheus.yml --storage.tsdb.path=/tmp/prometheus/data \
    --web.listen-address="127.0.0.1:$port"
  api() {
    local method=$1
    shift
    python3 -c 'import sys, urllib.request, urllib.parse
q = urllib.parse.urlencode(dict(a.split("=", 1) for a in sys.argv[2:]))
sys.stdout.write(urllib.request.urlopen(sys.argv[1] + "?" + q, timeout=5).read().decode())' \
      "http://127.0.0.1:$port/api/v1/$method" "$@" 2>/dev/null
  }
  local query="avg_over_time(kovald_app_cpu_cores{app=\"$app_id\"}[5m])"
  scraped_busy() { api query "query=kovald_app_cpu_cores{app=\"$app_id\"}" | grep -q '"value"'; }
  check "prometheus scrapes the busy application's CPU each second" wait_until 60 scraped_busy
  promtool_clean() { X sh -c "promtool check metrics < $dir/kovald.prom"; }
  check "promtool check metrics accepts the file with the busy application's series" promtool_clean
  # Both busy a while, then one ends, then the other goes on alone. What
  # the kernel counts for them meanwhile says how much of two cores they
  # really got: on a machine of two cores, shared with the rest of the
  # test, it is less than the 1.5 the query must show where they get it.
  busy_ticks() {
    local q total=0
    for q in $pids; do
      total=$((total + $(X cat "/proc/$q/stat" | awk '{ print $14 + $15 }')))
    done
    echo "$total"
  }
  local t0 ticks0 ticks1
  t0=$(date +%s.%N) ticks0=$(busy_ticks)
  sleep 12
  local both_until
  both_until=$(date +%s.%N) ticks1=$(busy_ticks)
  local got
  got=$(awk -v a="$ticks0" -v b="$ticks1" -v t="$t0" -v u="$both_until" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.3f", (b - a) / hz / (u - t) }')
  X systemctl stop kovald-test-busy-2.service
  sleep 12
  local end
  end=$(date +%s.%N)
  local start
  start=$(awk -v e="$end" 'BEGIN { printf "%.3f", e - 40 }')
  api query_range "query=$query" "start=$start" "end=$end" step=1 >"$run/prom-avg.json"
  api query_range "query=kovald_app_cpu_cores{app=\"$app_id\"}" "start=$start" "end=$end" step=1 \
    >"$run/prom-raw.json"
  # Two processes each counted a clock tick early or late over a second of
  # one run: two cores and 4 % more at most.
  rate_is_sound() {
    echo "system-test: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
    python3 - "$run/prom-avg.json" "$run/prom-raw.json" "$both_until" "$got" <<'EOT'
import json, sys
def series(path):
    r = json.load(open(path))["data"]["result"]
    return [(float(t), float(v)) for t, v in r[0]["values"]] if r else []
avg, raw, both_until = series(sys.argv[1]), series(sys.argv[2]), float(sys.argv[3])
got = float(sys.argv[4])
# 1.5 of the two cores the processes get on a machine with room for them;
# three quarters of what the kernel counted where they get less.
least = min(1.5, 0.75 * got)
before = [v for t, v in avg if t <= both_until]
print("system-test: recommended query: max %.3f, %.3f while both were busy, last %.3f; "
      "raw gauge max %.3f, last %.3f" % (max(v for _, v in avg), before[-1] if before else -1,
      avg[-1][1], max(v for _, v in raw), raw[-1][1]))
print("system-test: the gauge each second: " + " ".join("%.2f" % v for _, v in raw))
print("system-test: the kernel counted %.3f cores for the two while both were busy; "
      "the query must show %.3f or more" % (got, least))
ok = bool(avg and raw and before)
ok = ok and max(v for _, v in avg) <= 2.04 and max(v for _, v in raw) <= 2.04
ok = ok and before[-1] >= least and raw[-1][1] <= 1.04
sys.exit(0 if ok else 1)
EOT
  }
  check "the recommended query shows at most two CPUs, no spike at the exit, 1.5 or more while both are busy (or what the kernel counted)" \
    rate_is_sound
  X systemctl stop kovald-test-metrics-writer.service kovald-test-prometheus.service \
    kovald-test-busy-1.service
  X rm -rf /tmp/prometheus "$dir/kovald.prom" "$dir/.rate.tmp"
  rm -f "$merged/kovald-busy-label"
  X systemctl start kovaldctl-metrics.timer
}
