#!/usr/bin/env bash
# Boots the native image under a real systemd in a container and drives
# kovald.service through the container's real system bus: readiness, the
# four methods for root and for an unprivileged user, launch scoring and
# the bus policy, stop, restarts after a crash and after the bus
# restarted, and bus activation of the stopped daemon.
#   system-test.sh [BUILD-DIR]      (default: the source tree's build/)
#   system-test.sh BUILD-DIR --debs DIR
#   system-test.sh BUILD-DIR --prepare-root   (only the cached root tree)
# KOVALD_SYSTEM_IMAGE names a build directory, configured with the image's
# paths (--prefix=/usr --libdir=lib), to install as it is instead of
# building BUILD-DIR/system-image.
# With --debs the image comes from the native Debian packages in DIR,
# installed with apt-get in the booted container, and the same checks run;
# then a reinstall keeps an edited conffile, the node exporter scrapes the
# figures kovaldctl's timer writes, and a purge leaves no file behind;
# after it debian/tests run under autopkgtest, the armhf -dev packages
# (DIR/../armhf) install beside the native ones for a cross build, and a
# platform package takes each stand-in library's place.
# One "ok - ..." or "FAIL - ..." line per check, a "SKIP - ..." line where
# containers cannot boot; exit status 0, 1 or 77.
#
# The Debian root tree is cached in BUILD-DIR/system-root and never
# changed: each run boots an overlay of it with the image installed on top.
set -uo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
self="$top/kovald/tests/system-test.sh"

skip() {
  echo "SKIP - $*"
  exit 77
}

# ---------------------------------------------------------------------------
# Inside a private mount namespace: the overlay, the container, the checks.
# ---------------------------------------------------------------------------
inner() {
  local image=$1 cache=$2 run=$3
  local merged="$run/merged"
  nspawn_pid="" pid1=""
  local passed=0 failed=0
  . "$top/kovald/tests/system-metrics.sh"

  cleanup() {
    [ -n "$nspawn_pid" ] || return 0
    if kill -0 "$nspawn_pid" 2>/dev/null && [ -n "$pid1" ]; then
      timeout 10 nsenter -t "$pid1" -a systemctl poweroff --no-block >/dev/null 2>&1
    fi
    local i
    for ((i = 0; i < 150; i++)); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 0.2
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "system-test: the container did not power off; killing it"
      [ -n "$pid1" ] && kill -KILL "$pid1" 2>/dev/null
      kill -KILL "$nspawn_pid" 2>/dev/null
    fi
    wait "$nspawn_pid" 2>/dev/null
    nspawn_pid=""
  }
  trap cleanup EXIT
  trap 'exit 1' TERM INT HUP

  # After the checks both routes share: what only packages do.
  package_checks() {
    local conf=/etc/kovald/proc-manager.conf
    X sh -c "echo 'org.example.edited=123' >> $conf"
    kept_conffile() {
      XL sh -c 'cd /debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall ./kovald_*.deb' \
        >"$run/apt-reinstall.log" 2>&1 || { tail -n 20 "$run/apt-reinstall.log"; return 1; }
      X grep -qx 'org.example.edited=123' "$conf" && [ "$(prop ActiveState)" = active ]
    }
    check "reinstalling the same version keeps an edited $conf" kept_conffile

    # The node exporter on a loopback port of its own (the container shares
    # the host's network), reading the directory kovaldctl's timer writes.
    # The packages' own services would take fixed ports: kept from starting.
    X sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
    exporter_installed() {
      XL sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends prometheus-node-exporter prometheus' \
        >"$run/apt-exporter.log" 2>&1 || { tail -n 20 "$run/apt-exporter.log"; return 1; }
    }
    check "Debian's prometheus-node-exporter and prometheus install" exporter_installed
    X rm -f /usr/sbin/policy-rc.d
    local port=$((20000 + RANDOM % 20000))
    X systemd-run --quiet --unit=kovald-test-node-exporter --uid=prometheus /usr/bin/prometheus-node-exporter \
      --web.listen-address="127.0.0.1:$port" --collector.disable-defaults --collector.textfile \
      --collector.textfile.directory=/var/lib/prometheus/node-exporter
    scrape() {
      python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode())' \
        "http://127.0.0.1:$port/metrics" 2>/dev/null
    }
    timer_active() { [ "$(X systemctl is-active kovaldctl-metrics.timer)" = active ]; }
    check "kovaldctl-metrics.timer is active" timer_active
    # The restarts above and the reinstall gave the daemon a new mount
    # namespace: the label goes over the application's attribute again.
    label_app
    # A start while the timer's run is under way only waits for that run,
    # which may have read the lists before the label was back.
    X systemctl start kovaldctl-metrics.service
    X systemctl start kovaldctl-metrics.service
    scraped_memory() {
      local daemon_kib scraped
      daemon_kib=$(call X GetMemoryList | grep -o '"org.example.sleeper" [0-9]*' | awk '{print $2}')
      scraped=$(scrape | sed -n 's/^kovald_app_memory_bytes{app="org.example.sleeper"} \([0-9]*\)$/\1/p')
      echo "system-test: daemon ${daemon_kib:-?} KiB, scraped ${scraped:-?} bytes"
      [ -n "$daemon_kib" ] && [ -n "$scraped" ] &&
        awk -v d="$daemon_kib" -v s="$scraped" 'BEGIN { exit !(s >= d * 1024 * 0.99 && s <= d * 1024 * 1.01) }'
    }
    check "the node exporter serves the application's memory with the daemon's value" \
      wait_until 30 scraped_memory
    X journalctl -q -u kovaldctl-metrics.service --no-pager | tail -n 4 | sed 's/^/system-test: metrics journal: /'
    metrics_file_checks
    up_scraped() { scrape | grep -qx 'kovald_up 1'; }
    check "the node exporter serves kovald_up 1" up_scraped
    promtool_accepts() { X sh -c 'kovaldctl metrics | promtool check metrics'; }
    check "promtool check metrics accepts kovaldctl metrics" promtool_accepts
    . "$top/kovald/tests/system-prometheus.sh" && prometheus_rate_checks "$port"
    X systemctl stop kovald-test-node-exporter.service
    XL sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq --autoremove prometheus-node-exporter prometheus' \
      >"$run/apt-exporter-purge.log" 2>&1

    local ours
    ours=$(cd "$debs" && for d in *.deb; do case $d in *-dbgsym_* | *-dev_*) ;; *) echo "${d%%_*}" ;; esac; done)
    purged() {
      # shellcheck disable=SC2086
      XL sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq --autoremove $(echo $ours)" \
        >"$run/apt-purge.log" 2>&1 || { tail -n 20 "$run/apt-purge.log"; return 1; }
      [ "$(X systemctl is-active kovald.service)" != active ] &&
        X sh -c 'for c in /proc/[0-9]*/comm; do [ "$(cat "$c" 2>/dev/null)" != kovald-daemon ] || exit 1; done'
    }
    check "apt-get purge stops the daemon" purged
    no_leftovers() {
      tree_files >"$run/files-after"
      local extra
      # The user database's backups that adduser leaves are the
      # exporter's doing, not ours.
      extra=$(comm -13 "$run/files-before" "$run/files-after" | grep -vxE '/etc/(passwd|group|shadow|gshadow)-')
      [ -z "$extra" ] || { echo "$extra" | sed 's/^/system-test:   left behind: /'; return 1; }
    }
    check "the purge leaves no file of ours behind" no_leftovers
  }

  mkdir -p "$run/upper" "$run/work" "$merged"
  mount -t overlay overlay -o "lowerdir=$cache,upperdir=$run/upper,workdir=$run/work" "$merged" ||
    skip "cannot mount an overlay of the root tree"
  local debs=""
  if [[ $image == debs:* ]]; then
    # The packages of the device; the -dev ones would pull a compiler's
    # worth of headers into the tree.
    debs=${image#debs:}
    mkdir -p "$merged/debs"
    local deb
    for deb in "$debs"/*.deb; do
      case ${deb##*/} in *-dbgsym_* | *-dev_*) continue ;; esac
      cp "$deb" "$merged/debs/"
    done
  else
    if ! meson install -C "$image" --destdir "$merged" --no-rebuild --quiet >"$run/install.log" 2>&1; then
      echo "FAIL - meson install of the image (see $run/install.log)"
      exit 1
    fi
    mkdir -p "$merged/etc/systemd/system/multi-user.target.wants"
    ln -sf /usr/lib/systemd/system/kovald.service \
      "$merged/etc/systemd/system/multi-user.target.wants/kovald.service"
  fi
  # An application's SMACK label, for a kernel without SMACK (see label_app).
  echo "User::Pkg::org.example.sleeper" >"$merged/run-label"

  systemd-nspawn --register=no --keep-unit --machine="kovald-system-test-$$" -D "$merged" \
    --boot --console=pipe -q \
    >"$run/console.log" 2>&1 &
  nspawn_pid=$!
  echo "$nspawn_pid" >"$run/nspawn.pid"

  local i p
  for ((i = 0; i < 100; i++)); do
    for p in $(pgrep -P "$nspawn_pid"); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && pid1=$p
    done
    [ -z "$pid1" ] || break
    sleep 0.1
  done
  [ -n "$pid1" ] || skip "systemd-nspawn started no systemd (see $run/console.log)"
  echo "$pid1" >"$run/pid1"

  X() { timeout 30 nsenter -t "$pid1" -a "$@"; }
  as_nobody() { X setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
  prop() { X systemctl show -P "$1" kovald.service; }
  wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
      [ "$SECONDS" -lt "$deadline" ] || return 1
      sleep 0.2
    done
  }
  check() {
    local name=$1
    shift
    if "$@"; then
      echo "ok - $name"
      passed=$((passed + 1))
    else
      echo "FAIL - $name"
      failed=$((failed + 1))
      X systemctl status --no-pager -n 0 kovald.service 2>&1 | sed 's/^/system-test:   /'
      X systemctl show -p NRestarts -p Result -p ExecMainStatus kovald.service 2>&1 | sed 's/^/system-test:   /' 
    fi
  }

  # Until the container's systemd listens, systemctl cannot reach it.
  local state=""
  for ((i = 0; i < 300; i++)); do
    state=$(X systemctl is-system-running --wait 2>/dev/null)
    case $state in
    "" | offline | unknown) sleep 0.2 ;;
    *) break ;;
    esac
  done
  case $state in
  running | degraded) ;;
  *) skip "the container did not finish booting ('$state', see $run/console.log)" ;;
  esac
  echo "system-test: container booted ($state), its PID 1 is $pid1"

  # apt and dpkg take longer than one method call.
  XL() { timeout 900 nsenter -t "$pid1" -a "$@" </dev/null; }
  # Every file of the tree but the kernel's, the volatile ones and the
  # package managers' own records.
  tree_files() {
    X find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
      -o -path /var/log -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg \
      -o -path /var/lib/systemd -o -path /var/tmp -o -path /etc/ld.so.cache \
      -o -path /var/lib/dbus/machine-id -o -path /etc/machine-id \) -prune -o -print | sort
  }
  if [ -n "$debs" ]; then
    tree_files >"$run/files-before"
    installed() {
      XL sh -c 'apt-get update -qq && cd /debs &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./*.deb' \
        >"$run/apt-install.log" 2>&1 || { tail -n 20 "$run/apt-install.log"; return 1; }
    }
    check "apt-get install ./*.deb installs the packages and their dependencies" installed
    enabled() { [ "$(X systemctl is-enabled kovald.service)" = enabled ]; }
    check "the package enabled kovald.service" enabled
  fi

  # An application process of another user: a transient service of the
  # container's systemd (its own process group, reaped by systemd). Started
  # first, so that it has lived a few seconds when its CPU share is asked.
  X systemd-run --quiet --unit=kovald-test-app --uid=65534 --gid=65534 /bin/sleep 600
  local app
  app=$(X systemctl show -P MainPID kovald-test-app.service)
  local app_started=$SECONDS

  # --- readiness ----------------------------------------------------------
  name_owned() { [ "$(X busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s org.quarn.kovald)" = "b true" ]; }
  owner_is_main() {
    local owner
    owner=$(X busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
      GetConnectionUnixProcessID s org.quarn.kovald)
    [ "$owner" = "u $(prop MainPID)" ]
  }
  active_and_owned() { [ "$(prop ActiveState)" = active ] && owner_is_main; }
  check "kovald.service started at boot, its main process owns org.quarn.kovald" active_and_owned
  start_is_ready() {
    X systemctl stop kovald.service && X systemctl start kovald.service && name_owned &&
      [ "$(prop ActiveState)" = active ]
  }
  check "systemctl start returns only once the name is owned" start_is_ready

  # --- the four methods ---------------------------------------------------
  # The daemon reads labels through its own /proc (ProtectProc=): put the
  # label file over the application's attribute in the daemon's namespace.
  label_app() { X nsenter -t "$(prop MainPID)" -m mount --bind /run-label "/proc/$app/attr/current"; }
  label_app

  call() {
    local who=$1
    shift
    "$who" busctl call --timeout=20 org.quarn.kovald /Org/Quarn/KovalD/Process org.quarn.kovald.process "$@"
  }
  memory_figures() {
    # a(iiiiiii) 1 VSZ RSS PSS SHARED_CLEAN SHARED_DIRTY PRIVATE_CLEAN PRIVATE_DIRTY
    local out
    out=$(call "$1" ProcMemoryUsage ai 1 "$app") || return 1
    echo "system-test: [$1] ProcMemoryUsage $app: $out"
    set -- $out
    [ "$1 $2" = "a(iiiiiii) 1" ] && [ "$4" -gt 0 ] && [ "$5" -gt 0 ] && [ "$5" -le "$4" ] &&
      ! [[ " ${*:3} " == *" -1 "* ]]
  }
  cpu_figures() {
    local out
    out=$(call "$1" ProcCpuUsage ai 1 "$app") || return 1
    set -- $out
    [ "$1 $2" = "a(ii) 1" ] && [ "$3" -ge 0 ] && [ "$4" -ge 0 ]
  }
  lists_app() {
    local out
    out=$(call "$1" "$2") || return 1
    echo "system-test: [$1] $2: $out"
    [[ $out == *'"org.example.sleeper"'* ]]
  }
  # The CPU share leaves out processes younger than a second.
  while [ $((SECONDS - app_started)) -lt 3 ]; do sleep 0.5; done
  local who
  for who in X as_nobody; do
    local user=root
    [ "$who" = as_nobody ] && user=nobody
    check "ProcMemoryUsage answers $user with the smaps figures of another user's process" memory_figures "$who"
    check "ProcCpuUsage answers $user" cpu_figures "$who"
    check "GetMemoryList answers $user with the application" lists_app "$who" GetMemoryList
    check "GetCpuList answers $user with the application" lists_app "$who" GetCpuList
  done

  # --- launch signals -----------------------------------------------------
  oom() { X cat "/proc/$app/oom_score_adj"; }
  oom_is() { [ "$(oom)" = "$1" ]; }
  X sh -c "echo 7 > /proc/$app/oom_score_adj"
  as_nobody busctl emit /Org/Quarn/Lumo/AppStatus org.quarn.lumo.AppStatus AppLaunch isss \
    "$app" org.example.refused org.example.refused app
  sleep 2
  not_handled() { oom_is 7 && ! X journalctl -q -u kovald.service --no-pager | grep -q 'appid(org.example.refused)'; }
  check "AppLaunch from an unprivileged sender is refused" not_handled
  # org.quarn.clock-widget is listed at 50 in the installed configuration.
  X busctl emit /Org/Quarn/Lumo/AppStatus org.quarn.lumo.AppStatus AppLaunch isss \
    "$app" org.quarn.clock-widget org.quarn.clock-widget app
  check "AppLaunch from root sets the configured score of another user's process" wait_until 10 oom_is 50

  # --- stop and restarts --------------------------------------------------
  stopped_with_module_count() {
    X systemctl stop kovald.service || return 1
    local status result active
    status=$(prop ExecMainStatus) result=$(prop Result) active=$(prop ActiveState)
    echo "system-test: after stop: status $status, result $result, $active"
    [ "$status" = 2 ] && [ "$result" = success ] && [ "$active" = inactive ]
  }
  check "systemctl stop ends with the module count (2) and counts as success" stopped_with_module_count
  X systemctl start kovald.service

  local before restarts
  came_back() {
    [ "$(prop NRestarts)" -gt "$restarts" ] && [ "$(prop MainPID)" != "$before" ] &&
      active_and_owned && cpu_figures X
  }
  before=$(prop MainPID) restarts=$(prop NRestarts)
  X sh -c "kill -KILL $before"
  check "killed, the daemon is restarted by systemd and answers again" wait_until 20 came_back

  before=$(prop MainPID) restarts=$(prop NRestarts)
  X systemctl restart dbus.service
  check "the bus restarting makes the daemon exit and come back" wait_until 30 came_back
  X journalctl -q -u kovald.service --no-pager -o short-precise | tail -n 8 | sed 's/^/system-test: journal: /'

  # --- the watchdog ---------------------------------------------------------
  # A test plug-in whose worker hangs on a signal (a build with tests has
  # it): the daemon stops notifying the watchdog 30 s later, systemd kills
  # and restarts it, and every launch sent once the new daemon owns its
  # name is scored. The plug-in is there only for this check.
  local hang_plugin="$image/kovald/src/daemon/tests/libkovald-test-a.so.0"
  if [ -z "$debs" ] && [ -e "$hang_plugin" ]; then
    cp "$(readlink -f "$hang_plugin")" "$merged/usr/lib/libkovald-test-a.so.0"
    # Three modules now: a normal stop exits 3. The restarts above count
    # towards the unit's start limit: start afresh.
    X systemctl reset-failed kovald.service
    X systemctl restart kovald.service
    wait_until 20 active_and_owned
    local hung_pid hung_restarts
    hung_pid=$(prop MainPID) hung_restarts=$(prop NRestarts)
    X busctl emit /Org/Quarn/KovalD/Test org.quarn.kovald.test Hang s test-a
    hung_worker() { X journalctl -q -u kovald.service --no-pager _PID="$hung_pid" | grep -q 'test-plugin hang test-a'; }
    check "the test plug-in's worker hangs" wait_until 10 hung_worker
    restarted_by_watchdog() {
      [ "$(prop NRestarts)" -gt "$hung_restarts" ] && [ "$(prop MainPID)" != "$hung_pid" ] &&
        active_and_owned
    }
    check "a hung worker gets the daemon restarted by the watchdog" wait_until 90 restarted_by_watchdog
    watchdog_in_journal() {
      # Read whole first: grep -q would end the pipe early, and pipefail
      # would count journalctl's SIGPIPE as a failure.
      local daemon_journal system_journal
      daemon_journal=$(X journalctl -q -u kovald.service --no-pager)
      system_journal=$(X journalctl -q --no-pager)
      grep -q 'the watchdog is no longer notified' <<<"$daemon_journal" &&
        grep -q 'kovald.service: Watchdog timeout' <<<"$system_journal"
    }
    check "the journal shows the daemon's silence and systemd's watchdog timeout" watchdog_in_journal
    label_app
    # Launches to sixteen processes of their own, each with a score to set.
    local launched="" i pid
    for ((i = 0; i < 16; i++)); do
      X systemd-run --quiet --unit="kovald-test-launch-$i" --uid=65534 --gid=65534 /bin/sleep 600
      pid=$(X systemctl show -P MainPID "kovald-test-launch-$i.service")
      X sh -c "echo 7 > /proc/$pid/oom_score_adj"
      X busctl emit /Org/Quarn/Lumo/AppStatus org.quarn.lumo.AppStatus AppLaunch isss \
        "$pid" org.quarn.clock-widget org.quarn.clock-widget app
      launched="$launched $pid"
    done
    all_scored() {
      local p
      for p in $launched; do [ "$(X cat "/proc/$p/oom_score_adj")" = 50 ] || return 1; done
    }
    check "every launch sent after the restarted daemon owns its name is scored" wait_until 20 all_scored
    for ((i = 0; i < 16; i++)); do X systemctl stop "kovald-test-launch-$i.service"; done
    rm -f "$merged/usr/lib/libkovald-test-a.so.0"
    X systemctl reset-failed kovald.service
    X systemctl restart kovald.service
    wait_until 20 active_and_owned
    label_app
  elif [ -z "$debs" ]; then
    echo "system-test: no $hang_plugin (an image built without tests): watchdog restart not tried"
  fi

  [ -n "$debs" ] || metrics_service_checks
  # shellcheck source=kovald/tests/system-activation.sh
  . "$top/kovald/tests/system-activation.sh"

  check "systemd-analyze verify accepts the installed unit in the image" \
    X systemd-analyze verify --man=no /usr/lib/systemd/system/kovald.service
  X systemd-analyze security kovald.service 2>/dev/null | tail -n 1 | sed 's/^/system-test: live assessment: /'

  [ -z "$debs" ] || package_checks
  # shellcheck source=kovald/tests/system-dev-packages.sh
  [ -z "$debs" ] || . "$top/kovald/tests/system-dev-packages.sh"
  # shellcheck source=kovald/tests/system-stand-ins.sh
  [ -z "$debs" ] || . "$top/kovald/tests/system-stand-ins.sh"
  cleanup
  echo "system-test: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}

if [ "${1:-}" = --inner ]; then
  shift
  inner "$@"
  exit
fi

# ---------------------------------------------------------------------------
# Outside: preconditions, the cached root tree, the image build.
# ---------------------------------------------------------------------------
[ "$(id -u)" -eq 0 ] || skip "containers need root"
build=${1:-$top/build}
debs="" prepare_only=""
case ${2:-} in
--debs) debs=$(cd "${3:?--debs needs a directory}" && pwd) || exit 1 ;;
--prepare-root) prepare_only=1 ;;
"") ;;
*) echo "system-test: unknown argument '$2'" >&2; exit 2 ;;
esac
mkdir -p "$build"
build=$(cd "$build" && pwd)
cache="$build/system-root"
image="$build/system-image"

for tool in debootstrap systemd-nspawn unshare nsenter meson; do
  command -v "$tool" >/dev/null || skip "no $tool here"
done

if [ ! -x "$cache/lib/systemd/systemd" ]; then
  # Built aside and renamed into place, so an interrupted bootstrap never
  # leaves a half tree that a later run would take for the cache.
  tmp=$(mktemp -d "$cache.tmp.XXXXXX")
  chmod 755 "$tmp"
  echo "system-test: debootstrap of the root tree into $tmp (about a minute)"
  if ! timeout 900 debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,libglib2.0-0 \
    bookworm "$tmp" >"$build/system-root.log" 2>&1; then
    rm -rf "$tmp"
    skip "debootstrap failed, no root tree to boot (see $build/system-root.log)"
  fi
  rm -rf "$cache"
  mv -T "$tmp" "$cache" || { rm -rf "$tmp"; echo "FAIL - could not put the root tree in place"; exit 1; }
fi

[ -z "$prepare_only" ] || exit 0

if [ -n "$debs" ]; then
  image="debs:$debs"
elif [ -n "${KOVALD_SYSTEM_IMAGE:-}" ]; then
  image=$KOVALD_SYSTEM_IMAGE
  [ -f "$image/build.ninja" ] || { echo "FAIL - KOVALD_SYSTEM_IMAGE=$image is no build directory"; exit 1; }
else
echo "system-test: building the native image in $image"
if [ -f "$image/build.ninja" ]; then
  meson setup --reconfigure "$image" "$top" --prefix=/usr --libdir=lib -Dtests=disabled
else
  meson setup "$image" "$top" --prefix=/usr --libdir=lib -Dtests=disabled
fi >"$build/system-image.log" 2>&1 &&
  meson compile -C "$image" >>"$build/system-image.log" 2>&1 ||
  { echo "FAIL - building the image (see $build/system-image.log)"; exit 1; }
fi

run=$(mktemp -d "$build/system-run.XXXXXX")
finish() {
  # Should the inner part have been killed, its container goes with it.
  local f pid
  for f in pid1:systemd nspawn.pid:systemd-nspawn; do
    pid=$(cat "$run/${f%%:*}" 2>/dev/null) || continue
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "${f#*:}" ] && kill -KILL "$pid"
  done
  rm -rf "$run"
}
trap finish EXIT
trap 'exit 1' TERM INT HUP
# The package route downloads the node exporter and prometheus as well.
limit=600
[ -z "$debs" ] || limit=1500
timeout -k 30 "$limit" unshare -m --propagation private "$self" --inner "$image" "$cache" "$run"
rc=$?
[ "$rc" -eq 0 ] || [ "$rc" -eq 77 ] || tail -n 20 "$run/console.log" 2>/dev/null | sed 's/^/system-test: console: /'
exit "$rc"
