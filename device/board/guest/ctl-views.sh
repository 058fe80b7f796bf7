# Sourced by scenario.sh once the User session can reach the bus: the
# application views of kovaldctl against the board's own /proc, as root and
# in a User session. Uses scenario.sh's check, show, rollup, in_range,
# $player, $clock and $run.
# shellcheck shell=bash disable=SC2154,SC2034

say "kovaldctl's application views against the board's /proc"
# proc_row PID: the row of PID in an `apps --processes --bytes` table.
proc_row() { awk -v p="$1" '$2 == p' "$2"; }
rss_before_p=$(rollup "$player" Rss) rss_before_c=$(rollup "$clock" Rss)
echo "\$ kovaldctl apps --processes --bytes --totals"
kovaldctl apps --processes --bytes --totals | tee "$run/ctl-procs"
rss_after_p=$(rollup "$player" Rss) rss_after_c=$(rollup "$clock" Rss)
for app in player clock; do
  pid=${!app}
  read -ra row <<<"$(proc_row "$pid" "$run/ctl-procs")"
  want_user=$(stat -c %U "/proc/$pid") want_comm=$(cat "/proc/$pid/comm")
  want_state=$(awk '$1 == "State:" {print $2}' "/proc/$pid/status")
  lo=rss_before_${app:0:1} hi=rss_after_${app:0:1}
  lo=${!lo} hi=${!hi}
  [ "$lo" -le "$hi" ] || { t=$lo; lo=$hi; hi=$t; }
  check "apps --processes: pid $pid of org.example.$app, ${row[2]:-?} ${row[3]:-?} ${row[4]:-?}, RSS ${row[5]:-?} B (/proc: $want_user $want_comm $want_state, $lo..$hi KiB)" \
    test "${row[0]:-}" = "org.example.$app" -a "${row[2]:-}" = "$want_user" \
    -a "${row[3]:-}" = "$want_comm" -a "${row[4]:-}" = "$want_state" -a \
    -n "${row[5]:-}" -a "${row[5]:-0}" -ge $((lo * 1024)) -a "${row[5]:-0}" -le $((hi * 1024))
done
totals_sum() { # the TOTAL row's RSS is the sum of the rows above it
  awk 'NR > 1 && $1 != "TOTAL" {s += $6} $1 == "TOTAL" {t = $6} END {exit !(s == t && t > 0)}' "$run/ctl-procs"
}
check "apps --processes --totals: the TOTAL row sums the processes' RSS" totals_sum

echo "\$ kovaldctl top --count 2 --interval 1 --bytes"
kovaldctl top --count 2 --interval 1 --bytes 2>"$run/top-root.err" | tee "$run/top-root"
top_lists() { # FILE: both applications with one process each, in the last refresh
  local last
  last=$(awk '/^kovaldctl top/ {n = NR} END {print n}' "$1")
  [ "$(grep -c '^kovaldctl top' "$1")" = 2 ] &&
    tail -n +"$last" "$1" | awk '$1 == "org.example.player" && $2 >= 1 {p = 1}
      $1 == "org.example.clock" && $2 == 1 {c = 1} END {exit !(p && c)}'
}
top_root() { top_lists "$run/top-root" && [ ! -s "$run/top-root.err" ]; }
check "top --count 2 as root: two refreshes, both applications, nothing on stderr" top_root

# In a User session: the labels of other labels' processes may be refused
# by SMACK; kovaldctl then says so once on stderr instead of listing none
# without a word.
echo "\$ runuser -l user -c 'kovaldctl apps --processes --bytes'   (a User session)"
runuser -l user -c 'kovaldctl apps --processes --bytes' >"$run/ctl-procs-user" 2>"$run/ctl-procs-user.err"
status=$?
sed 's/^/  /' "$run/ctl-procs-user" "$run/ctl-procs-user.err"
pids_of() { awk 'NR > 1 && $1 != "TOTAL" {print $2}' "$1" | sort; }
same_or_said() { # OUT ERR: root's processes, or one line saying why none
  [ "$(pids_of "$1")" = "$(pids_of "$run/ctl-procs")" ] && [ ! -s "$2" ] && return 0
  [ -z "$(pids_of "$1")" ] && [ "$(wc -l <"$2")" = 1 ] && grep -q 'cannot be read\|none of which' "$2"
}
procs_user() { [ "$status" = 0 ] && same_or_said "$run/ctl-procs-user" "$run/ctl-procs-user.err"; }
check "apps --processes in a User session (status $status): root's processes, or one line why none" \
  procs_user
echo "\$ runuser -l user -c 'kovaldctl top --count 2 --interval 1'   (a User session)"
runuser -l user -c 'kovaldctl top --count 2 --interval 1 --bytes' >"$run/top-user" 2>"$run/top-user.err"
status=$?
sed 's/^/  /' "$run/top-user" "$run/top-user.err"
top_user() {
  [ "$status" = 0 ] && [ "$(grep -c '^kovaldctl top' "$run/top-user")" = 2 ] || return 1
  top_lists "$run/top-user" && [ ! -s "$run/top-user.err" ] && return 0
  [ "$(wc -l <"$run/top-user.err")" = 1 ] && grep -q 'cannot be read\|none of which' "$run/top-user.err"
}
check "top --count 2 in a User session (status $status): two refreshes, the CPU, or one line why not" top_user
