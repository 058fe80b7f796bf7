#!/bin/bash
# Runs on the board, as root, from the read-only share: the device's
# scenario, narrated, each claim checked with an "ok - " or "FAIL - " line.
# Ends with "board-checks: N passed, M failed" and that status.
#   scenario.sh [--shell]   with --shell: bring the device up and leave it
#                           running for a console shell
set -u
export LC_ALL=C
shell=
[ "${1:-}" = --shell ] && shell=1

passed=0 failed=0
say() { printf '\n== %s\n' "$*"; }
ok() { echo "ok - $*"; passed=$((passed + 1)); }
bad() { echo "FAIL - $*"; failed=$((failed + 1)); }
# check DESCRIPTION COMMAND...: one checked claim.
check() { local d=$1; shift; if "$@"; then ok "$d"; else bad "$d"; fi; }
# wait_until SECONDS COMMAND...
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ "$SECONDS" -ge "$end" ] && return 1; sleep 0.2; done
}
show() { echo "\$ $*"; "$@"; }

run=/run/board
mkdir -p "$run"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

call() { # METHOD [ARGS...]: a method of the daemon's process object
  gdbus call --system --dest org.quarn.kovald --object-path /Org/Quarn/KovalD/Process \
    --method "org.quarn.kovald.process.$@"
}
kovaldctl() { /usr/bin/kovaldctl "$@"; }

say "the board: $(uname -srm), LSM $(cat /sys/kernel/security/lsm)"
check "SMACK is the kernel's security module and its file system is mounted" \
  grep -qw smack /sys/kernel/security/lsm
grep -q ' /sys/fs/smackfs ' /proc/mounts || bad "smackfs mounted"
owned() {
  gdbus call --system --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.quarn.kovald 2>/dev/null | grep -q true
}
check "kovald.service as shipped is active and owns org.quarn.kovald" wait_until 30 owned
daemon=$(systemctl show -p MainPID --value kovald.service)
echo "kovald-daemon: pid $daemon, label $(cat /proc/$daemon/attr/current), capabilities $(grep CapEff /proc/$daemon/status)"
systemd-analyze security kovald.service 2>/dev/null | tail -n 1

say "applications under real SMACK labels"
# labelled LABEL COMMAND...: COMMAND in the background, labelled LABEL by
# writing it to the process's own attribute before exec, as a launcher does.
labelled() {
  local label=$1; shift
  bash -c 'printf %s "$0" >/proc/self/attr/current && exec "$@"' "$label" "$@" </dev/null &
  app_pid=$!
  pids+=("$app_pid")
}
# An application holding 4 MiB of its own, then idle: its figures stand
# still between the daemon's reads and the board's. What it makes goes in
# /run (labelled "*"): SMACK keeps it from writing the floor-labelled rest.
labelled User::Pkg::org.example.player bash -c \
  'x=$(head -c 4194304 /dev/zero | tr "\0" a); mkfifo /run/board-hold; echo ready >/run/board-player.ready; read -r _ <>/run/board-hold' \
  >/dev/null 2>&1
player=$app_pid
wait_until 30 test -e /run/board-player.ready || bad "the player application started"
# One started by systemd with SmackProcessLabel=, as the device's user.
systemd-run --quiet --unit=board-clock -p SmackProcessLabel=User::Pkg::org.example.clock \
  --uid=1000 sleep 3600
clock=$(systemctl show -p MainPID --value board-clock.service)
echo "  org.example.player pid $player: $(cat /proc/$player/attr/current)"
echo "  org.example.clock  pid $clock: $(cat /proc/$clock/attr/current) (uid $(stat -c %u /proc/$clock))"
check "the labels are the kernel's" test "$(cat /proc/$player/attr/current)" = User::Pkg::org.example.player -a \
  "$(cat /proc/$clock/attr/current)" = User::Pkg::org.example.clock
# The CPU list leaves out processes younger than a second.
sleep 1.5

# The board's own reads of what the daemon reports.
statm_kib() { local s; read -r _ res shr _ </proc/$1/statm; echo $(((res - shr) * 4)); }
cpu_share() { # the CPU list's figure: all ticks over the seconds lived
  local f up hz
  f=($(sed 's/^.*) //' /proc/$1/stat)); read -r up _ </proc/uptime; hz=$(getconf CLK_TCK)
  echo $(( (f[11] + f[12] + f[13] + f[14]) / (${up%.*} - f[19] / hz) ))
}
rollup() { awk -v k="$2:" '$1 == k {print $2}' /proc/$1/smaps_rollup; }
in_range() { [ -n "$1" ] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
reply_row() { # REPLY N: the numbers of row N (from 0) of a ProcMemoryUsage/ProcCpuUsage reply
  echo "$1" | grep -o '([-0-9, ]*)' | sed -n "$(($2 + 1))p" | tr -d '(),'
}
list_figure() { # LIST APP: the figure of APP in a GetMemoryList/GetCpuList reply
  echo "$1" | grep -o "('$2', uint32 [0-9]*)\|('$2', [0-9]*)" | grep -o '[0-9]*)$' | tr -d ')'
}

say "the daemon's lists and figures"
show call GetMemoryList | tee "$run/mem"
mem=$(cat "$run/mem")
for app in player clock; do
  pid=${!app}
  got=$(list_figure "$mem" "org.example.$app") want=$(statm_kib "$pid")
  check "GetMemoryList lists org.example.$app with the board's figure ($got KiB, /proc says $want)" \
    test -n "$got" -a "$got" = "$want"
done
hi_p=$(cpu_share "$player") hi_c=$(cpu_share "$clock")
show call GetCpuList | tee "$run/cpu"
lo_p=$(cpu_share "$player") lo_c=$(cpu_share "$clock")
cpu=$(cat "$run/cpu")
for app in player clock; do
  got=$(list_figure "$cpu" "org.example.$app") hi=hi_${app:0:1} lo=lo_${app:0:1}
  check "GetCpuList lists org.example.$app with the board's figure ($got, /proc says ${!lo}..${!hi})" \
    in_range "$got" "${!lo}" "${!hi}"
done
show call ProcMemoryUsage "[$player, $clock]"
memu=$(call ProcMemoryUsage "[$player, $clock]")
i=0
for pid in "$player" "$clock"; do
  # VSZ RSS PSS SHARED_CLEAN SHARED_DIRTY PRIVATE_CLEAN PRIVATE_DIRTY, in KiB.
  row=($(reply_row "$memu" "$i"))
  want_rss=$(rollup "$pid" Rss) want_pd=$(rollup "$pid" Private_Dirty)
  check "ProcMemoryUsage of pid $pid: RSS ${row[1]:-?} and Private_Dirty ${row[6]:-?} KiB, smaps say $want_rss and $want_pd" \
    test "${row[1]:-x}" = "$want_rss" -a "${row[6]:-x}" = "$want_pd"
  i=$((i + 1))
done
show call ProcCpuUsage "[$player, $clock]"
cpuu=$(call ProcCpuUsage "[$player, $clock]")
i=0
for pid in "$player" "$clock"; do
  row=($(reply_row "$cpuu" "$i"))
  f=($(sed 's/^.*) //' /proc/$pid/stat))
  check "ProcCpuUsage of pid $pid: utime ${row[0]:-?} stime ${row[1]:-?}, stat says ${f[11]} ${f[12]}" \
    test "${row[0]:-x}" = "${f[11]}" -a "${row[1]:-x}" = "${f[12]}"
  i=$((i + 1))
done
show kovaldctl apps
show kovaldctl pids "$player" "$clock"
. "${BASH_SOURCE[0]%/*}/metrics-service.sh"

say "launches, scored in oom_score_adj (each process starts at 7)"
emit_launch() { # PID APPID [as-nobody]
  local as=()
  [ "${3:-}" = nobody ] && as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  "${as[@]}" gdbus emit --system --object-path /Org/Quarn/Lumo/AppStatus \
    --signal org.quarn.lumo.AppStatus.AppLaunch "$1" "'$2'" "'$2'" "'tpk'" 2>&1
}
prelaunch() { # APPID FLAGS
  gdbus emit --system --object-path /Org/Quarn/KovalD/Process \
    --signal org.quarn.kovald.process.ProcPrelaunch "'$1'" "'$1'" "$2" 0
}
adj_is() { [ "$(cat /proc/$1/oom_score_adj)" = "$2" ]; }
launched() { # APPID: a fresh labelled process at 7
  labelled "User::Pkg::$1" sleep 3600
  echo 7 >/proc/$app_pid/oom_score_adj
}
launched org.example.player; p1=$app_pid
emit_launch "$p1" org.example.player
wait_until 10 adj_is "$p1" 100
check "AppLaunch scores a labelled process 100 ($(cat /proc/$p1/oom_score_adj))" adj_is "$p1" 100
launched org.example.player; p2=$app_pid
prelaunch org.example.player 32
emit_launch "$p2" org.example.player
wait_until 10 adj_is "$p2" 0
check "ProcPrelaunch with flags 0x20, then AppLaunch: 0 ($(cat /proc/$p2/oom_score_adj))" adj_is "$p2" 0
launched org.quarn.homescreen; p3=$app_pid
emit_launch "$p3" org.quarn.homescreen
wait_until 10 adj_is "$p3" -900
check "AppLaunch of the predefined org.quarn.homescreen: -900 ($(cat /proc/$p3/oom_score_adj))" adj_is "$p3" -900
launched org.example.player; p4=$app_pid
launched org.quarn.clock-widget; p5=$app_pid
echo "\$ setpriv --reuid=65534 gdbus emit ... AppLaunch $p4"
emit_launch "$p4" org.example.player nobody | sed 's/^/  /'
# A launch from root sent after it is handled after it.
emit_launch "$p5" org.quarn.clock-widget
wait_until 10 adj_is "$p5" 50 || bad "the launch after the refused one handled"
sleep 1
check "AppLaunch from uid 65534 refused by the installed policy (still $(cat /proc/$p4/oom_score_adj))" adj_is "$p4" 7
journalctl -q -u dbus.service --no-pager | grep -m 1 'Rejected.*AppLaunch' | sed 's/^/  bus: /'

say "idle: the daemon's context switches over 5 s"
switches() {
  cat /proc/$daemon/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n}'
}
# The watchdog's ping, every half of WatchdogSec, is the one wake-up an
# idle daemon makes: at most that many in the window.
watchdog_us=$(systemctl show -P WatchdogUSec kovald.service)
case $watchdog_us in
*min*) watchdog_s=$((${watchdog_us%min} * 60)) ;;
*ms) watchdog_s=1 ;;
*s) watchdog_s=${watchdog_us%s} ;;
*) watchdog_s=0 ;;
esac
pings=0
[ "$watchdog_s" -gt 0 ] 2>/dev/null && pings=$(((5 * 2 + watchdog_s - 1) / watchdog_s))
sleep 1
before=$(switches); sleep 5; after=$(switches)
check "kovald-daemon makes no wake-ups while idle but the watchdog's ($before, then $after; WatchdogSec=$watchdog_us, at most $pings)" \
  test $((after - before)) -le "$pings"

say "a login session through the real PAM stack (pam_userlabel in su-l and runuser-l)"
for how in "runuser -l user -c" "su - user -c"; do
  label=$($how 'cat /proc/self/attr/current' 2>"$run/pam.err")
  check "$how: the session's label is \"$label\"" test "$label" = User
  grep -v '^$' "$run/pam.err" | sed 's/^/  /'
done
# A session stack run without CAP_MAC_ADMIN cannot label; it must still open.
label=$(setpriv --bounding-set=-mac_admin runuser -l user -c 'cat /proc/self/attr/current' 2>&1); status=$?
check "without CAP_MAC_ADMIN the session still opens, unlabelled (status $status, label \"$label\")" \
  test "$status" = 0 -a "$label" = _
journalctl -q --no-pager | grep -m 1 "couldn't set label" | sed 's/^/  journal: /'
session_can() { runuser -l user -c 'echo x >/dev/null && echo x >~/board-probe && echo x >/tmp/board-probe && rm ~/board-probe /tmp/board-probe' 2>&1; }
echo "without rules: $(session_can | head -n 3 | tr '\n' ' ')"
dmesg | grep 'lsm=SMACK' | grep 'subject="User"' | sed -E 's/.*(fn=[^ ]+).*(subject="[^"]*").*(object="[^"]*").*(requested=[a-z]+).*/  \1 \2 \3 \4/' | sort -u | head -n 8
echo "User _ rwx" >/sys/fs/smackfs/load2
echo "rules loaded: $(grep '^User ' /sys/fs/smackfs/load2 | tr '\n' ';')"
check "with the README's rules the session writes /dev/null, its home and /tmp" session_can
echo "\$ runuser -l user -c 'kovaldctl apps'   (the device's user, in a User session)"
runuser -l user -c 'kovaldctl apps' >"$run/ctl-user" 2>&1
sed 's/^/  /' "$run/ctl-user"
# The bus's socket is the daemon's: a connection is checked both ways.
echo "_ User w" >/sys/fs/smackfs/load2
echo "rules loaded: $(grep '^_ User ' /sys/fs/smackfs/load2 | tr '\n' ';')"
runuser -l user -c 'kovaldctl apps' >"$run/ctl-user" 2>&1
sed 's/^/  /' "$run/ctl-user"
dmesg | grep 'lsm=SMACK' | grep 'User"' | sed -E 's/.*(fn=[^ ]+).*(subject="[^"]*").*(object="[^"]*").*(requested=[a-z]+).*/  \1 \2 \3 \4/' | sort -u | head -n 8
kovaldctl apps >"$run/ctl-root" 2>&1
# The same applications with the same counts; their order follows figures
# that move between the two reads (and that only root sees in full).
apps_procs() { awk '{print $1, $2}' "$1" | sort; }
check "kovaldctl in a User session lists the applications and their processes as root's does" \
  test "$(apps_procs "$run/ctl-user")" = "$(apps_procs "$run/ctl-root")"
. "$(dirname "$0")/ctl-views.sh"

say "halvane-init-db and userdir-mount as the device runs them"
db=/opt/dbspace/.halvane.db
check "halvane-init-db.service made the database at boot ($(systemctl is-active halvane-init-db.service))" \
  test "$(systemctl is-active halvane-init-db.service)" = active -a -s "$db"
echo "\$ halvane-init-db   (again, root, unlabelled)"
check "halvane-init-db checks the existing database" /usr/bin/halvane-init-db
# init_db_as LABEL: the tool run from a labelled process as an application
# runs, without the capabilities that pass SMACK's checks, which keep it
# from writing the floor-labelled database and its directory.
init_db_as() {
  bash -c 'printf %s "$0" >/proc/self/attr/current &&
    exec setpriv --bounding-set=-mac_override,-mac_admin /usr/bin/halvane-init-db' "$1" \
    >"$run/init.out" 2>"$run/init.err"
}
refused() { [ "$1" = 1 ] && grep -q "$db.*Permission denied" "$run/init.err"; }
init_db_as User::Pkg::org.example.player; status=$?
sed 's/^/  /' "$run/init.err"
check "labelled, refused read-write on the existing database: status $status, the path and the reason said" \
  refused "$status"
mv "$db" "$db.kept"
init_db_as User::Pkg::org.example.player; status=$?
sed 's/^/  /' "$run/init.err"
check "labelled, refused a new database: status $status, the path and the reason said" \
  refused "$status"
mv "$db.kept" "$db"
echo "\$ systemctl start userdir-mount.service   (User=user, CAP_SYS_ADMIN, at the user's login)"
systemctl start userdir-mount.service
check "userdir-mount bound the user's directories ($(findmnt -n -o SOURCE /opt/usr/apps) $(findmnt -n -o SOURCE /opt/usr/media))" \
  test -e /opt/usr/apps/org.example.player -a -e /opt/usr/media/photo.jpg
show ls /opt/usr/apps /opt/usr/media

say "the compositor on the board's virtio keyboard, keygrab-probe grabbing keys"
kbd=$(grep -il 'virtio' /sys/class/input/event*/device/name 2>/dev/null | head -n 1)
echo "keyboard: $(cat "$kbd" 2>/dev/null) at /dev/input/$(basename "$(dirname "$(dirname "$kbd")")")"
xdg=$run/xdg; mkdir -m 700 "$xdg"
XDG_RUNTIME_DIR=$xdg WAYLAND_DISPLAY=headless-0 /usr/local/bin/headless-compositor 2>"$run/compositor.log" &
compositor=$!
pids+=("$compositor")
wait_until 20 test -S "$xdg/headless-0" || bad "the compositor's socket"
XDG_RUNTIME_DIR=$xdg WAYLAND_DISPLAY=headless-0 /usr/bin/keygrab-probe >"$run/probe.out" 2>&1 &
pids+=($!)
wait_until 20 grep -q 'grab_keys\] \.\.\.done' "$run/probe.out" || bad "keygrab-probe grabbing its keys"
if [ -n "$shell" ]; then
  echo "board-sendkey:"
  touch /run/board-shell
  say "the device is up: a root shell on the console (leave with poweroff)"
  cat <<EOT
Try:  kovaldctl apps;  kovaldctl pids $player $clock;  cat $run/probe.out
      runuser -l user -c 'cat /proc/self/attr/current';  dmesg | grep lsm=SMACK
EOT
  trap - EXIT
  exit 0
fi
echo "typing Enter and Space through the emulator's monitor"
echo "board-sendkey: ret spc"
key_seen() { grep -q "keyboard_key\] keycode : $1, state : 1" "$run/probe.out"; }
wait_until 20 key_seen 57
grep -E 'keyboard_key|do_action' "$run/probe.out" | sed 's/^/  probe: /'
both_keys() { key_seen 28 && key_seen 57; }
check "Enter and Space from the monitor reach keygrab-probe through the compositor" both_keys
grep -v '^$' "$run/compositor.log" | head -n 5 | sed 's/^/  compositor: /'

say "a stalled compositor: the kernel drops its keys, and none stays down"
# A reader of its own on the keyboard, never stalled: its kernel buffer does
# not overflow, so it tells when the host has typed everything.
node=/dev/input/$(basename "$(dirname "$(dirname "$kbd")")")
cat "$node" >"$run/raw" &
pids+=($!)
releases_read() { # key releases the reader got (16-byte records: type, code, value at 5, 6, 7-8)
  od -An -v -tu2 -w16 "$run/raw" | awk '$5 == 1 && $7 == 0 && $8 == 0' | wc -l
}
keys_typed=(a s d f g h j k l q w e r t y u i o p z c v b n m 1 2 3 4 5 6 7 8 9 0)
all_released() { [ "$(releases_read)" -ge $((${#keys_typed[@]} + 1)) ]; }
from=$(($(wc -l <"$run/probe.out") + 1))
probe_keys() { tail -n +"$from" "$run/probe.out" | grep -o 'keyboard_key\] keycode : [0-9]*, state : [0-9]*'; }
x_is() { probe_keys | grep -q "keycode : 45, state : $1\$"; }
# X goes down while the compositor reads; its release comes 3 s later, when
# the compositor is stopped, and is lost with the overflow.
echo "board-sendkey: x@3000"
wait_until 20 x_is 1 || bad "the press of X reached keygrab-probe"
kill -STOP "$compositor"
echo "compositor stopped; the host types ${#keys_typed[@]} keys after X's release (64 events fit its kernel buffer)"
echo "board-sendkey: ${keys_typed[*]}"
wait_until 90 all_released || bad "the reader of the keyboard got every release"
echo "the reader of $node got $(($(stat -c %s "$run/raw") / 16)) records, $(releases_read) of them releases"
kill -CONT "$compositor"
wait_until 10 x_is 0
sleep 1
probe_keys | awk '{k = $4 + 0; s = $7 + 0}
  s != 0 && !down[k] {down[k] = 1; presses++}
  s == 0 && down[k] {down[k] = 0; releases++}
  END {for (k in down) if (down[k]) stuck = stuck " " k
       printf "%d %d%s\n", presses, releases, stuck}' >"$run/probe.tally"
read -r presses releases stuck <"$run/probe.tally"
echo "keygrab-probe since X: $presses presses, $releases releases"
check "the stalled compositor's kernel buffer overflowed (keygrab-probe saw $presses of $((${#keys_typed[@]} + 1)) presses)" \
  test "$presses" -lt $((${#keys_typed[@]} + 1))
check "keygrab-probe ends with no key down (down:${stuck:- none})" test -z "$stuck"
check "keygrab-probe got a release for each of the $presses presses it saw ($releases releases)" \
  test "$releases" = "$presses"

say "stopping"
cleanup; trap - EXIT
rm -f /run/board-hold /run/board-player.ready
systemctl stop board-clock.service 2>/dev/null
umount /opt/usr/apps /opt/usr/media 2>/dev/null
journalctl -q -u kovald.service --no-pager | tail -n 5 | sed 's/^/  journal: /'
dmesg | grep 'lsm=SMACK' | grep -v 'subject="User"' | sed -E 's/.*(fn=[^ ]+).*(subject="[^"]*").*(object="[^"]*").*(requested=[a-z]+).*/  kernel: \1 \2 \3 \4/' | sort -u | head -n 10
echo "board-checks: $passed passed, $failed failed"
[ "$failed" = 0 ]
