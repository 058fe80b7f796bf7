# Sourced by scenario.sh: the board's own kovald.service against a caller
# who makes its work expensive, with processes of that caller's that are
# costly to read: many mappings, a gibibyte of read-faulted zero pages (all
# a 32-bit process has room for), and in the first many idle threads.
# SIGTERM ends the daemon with a status systemd counts as success, so no
# restart follows: each stop is followed by a start of the unit, and
# $daemon is the new one's pid. Uses scenario.sh's say, check, bad, wait_until, owned, pids,
# $run and $daemon.
# shellcheck shell=bash disable=SC2154

say "the daemon under a caller who makes its work expensive"
abuse_start=$SECONDS
helpers=${BASH_SOURCE[0]%/*}
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# le A B: A is a figure no greater than B
le() { [[ $1 =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a <= b) }'; }
ids_csv() { tr ' ' '\n' | grep . | paste -sd, -; }
answer_of() { sed -n 's/^\(answered\|failed\) //p' "$1"; }
call_done() { grep -q '^answered\|^failed' "$1"; }
# in_background OUT COMMAND...: COMMAND's output in OUT, its pid in pids
in_background() {
  local out=$1; shift
  : >"$out"
  "$@" >"$out" 2>&1 &
  pids+=($!)
}
# stop_settled: the daemon's exit seen by systemd, and $stop_s the seconds
# from SIGTERM to it, the last line of a "usage-calls term" in abuse-stop
stop_settled() {
  wait_until 10 test "$(systemctl show -P ActiveState kovald.service)" != deactivating
  stop_s=$(sed -n '$p' "$run/abuse-stop")
}
at_of() { sed -n "s/^$1 //p" "$2"; }
# busy_at T: how many of the two calls of thread ids ended after T
busy_at() {
  local n=0 side end
  for side in a b; do
    end=$(at_of at_us "$run/attack-$side")
    [ -n "$end" ] && [ -n "$1" ] && [ "$end" -gt "$1" ] && n=$((n + 1))
  done
  echo "$n"
}
stop_result() { echo "$(systemctl show -P Result kovald.service), status $(systemctl show -P ExecMainStatus kovald.service)"; }
restarted() { # kovald.service started again, and $daemon its pid
  systemctl start kovald.service
  wait_until 30 owned || return 1
  daemon=$(systemctl show -p MainPID --value kovald.service)
}

# The attacker's own processes: a first with 1,600 idle threads, and 95
# copies of it without threads for a call of several seconds (each copy
# holds about 4 MiB of the kernel's memory, page tables and mappings).
t0=$SECONDS
in_background "$run/costly" "${nobody[@]}" "$helpers/costly-process" 30000 1600 1024 96
wait_until 180 grep -q '^ready' "$run/costly" || bad "the costly processes of uid 65534 started"
read -r heavy family <<<"$(sed -n 's/^ready //p' "$run/costly")"
heavy=${heavy:-0}
mapfile -t tids < <(find /proc/"$heavy"/task -mindepth 1 -maxdepth 1 -printf '%f\n' 2>/dev/null | sort -n)
echo "uid 65534's process $heavy: ${#tids[@]} threads, $(grep -c . /proc/"$heavy"/maps 2>/dev/null) mappings," \
  "$(awk '$1 == "VmPTE:" {print $2, $3}' /proc/"$heavy"/status) of page tables; it and $(echo "$family" | wc -w) copies made in $((SECONDS - t0)) s"
t1=$(date +%s%N)
cat /proc/"$heavy"/smaps_rollup >/dev/null
echo "  one read of its smaps_rollup by cat: $((($(date +%s%N) - t1) / 1000000)) ms"

# Root's list, then SIGTERM at once after its answer, from a caller that
# is connected before the attack and goes the moment both of its calls are
# sent.
rm -f "$run/abuse-go"
mkfifo "$run/abuse-go"
exec {go}<>"$run/abuse-go"
"$helpers/usage-calls" term "$daemon" GetMemoryList <"$run/abuse-go" >"$run/abuse-stop" 2>&1 &
stopper=$!
wait_until 20 grep -q '^ready' "$run/abuse-stop" || bad "root's caller connected"
# Two connections of uid 65534, each 767 of its thread ids: 4 KiB of
# arguments, a call that the queue would count as small by its bytes.
for side in a b; do
  from=0
  [ "$side" = b ] && from=767
  in_background "$run/attack-$side" "${nobody[@]}" "$helpers/usage-calls" call ProcMemoryUsage \
    "$(printf '%s\n' "${tids[@]:$from:767}" | ids_csv)"
done
both_sent() { grep -q '^sent' "$run/attack-a" && grep -q '^sent' "$run/attack-b"; }
wait_until 20 both_sent || bad "the two calls of thread ids were sent"
echo go >&"$go"
wait "$stopper"
exec {go}>&-
stop_settled
wait_until 30 call_done "$run/attack-a"
wait_until 30 call_done "$run/attack-b"
read -r list_s list_rows <<<"$(answer_of "$run/abuse-stop")"
busy_list=$(busy_at "$(at_of at_us "$run/abuse-stop")")
busy_term=$(busy_at "$(at_of term_us "$run/abuse-stop")")
list_answered() { grep -q '^answered' "$run/abuse-stop" && le "${list_s:-x}" 3; }
check "root's GetMemoryList during two calls of 767 thread ids from uid 65534: answered in ${list_s:-?} s, at most 3 (${list_rows:-?} applications; $busy_list of the two calls still in the daemon at its answer)" \
  list_answered
check "SIGTERM right after it ends the daemon in ${stop_s:-?} s, at most 1 ($(stop_result); $busy_term of the two calls still in the daemon)" \
  le "${stop_s:-x}" 1
echo "  the calls of thread ids: $(answer_of "$run/attack-a" | cut -c1-110); $(answer_of "$run/attack-b" | cut -c1-110)"
check "kovald.service started again and owns its name" restarted

# 201 ids of one process, its own and 200 of its threads, read once.
group=$(printf '%s\n' "$heavy" "${tids[@]:1:200}" | ids_csv)
read -r one all <<<"$("$helpers/usage-calls" least 5 "$heavy" "$group")"
ratio=$(awk -v a="${all:-0}" -v o="${one:-0}" 'BEGIN { if (o > 0) printf "%.2f", a / o }')
check "ProcMemoryUsage of its 201 thread ids ${all:-?} s, its pid alone ${one:-?} s (least of 5 in turns): ratio ${ratio:-?}, at most 3" \
  le "${ratio:-x}" 3

# A call of several seconds: as many copies as make 3.5 s, by a call over
# a few timed whole (a call's own cost is large beside a read here).
slow_call() { # N: one call over N copies; $slow its ids, $whole its seconds
  slow=$(echo "$family" | tr ' ' '\n' | head -n "$1" | ids_csv)
  "$helpers/usage-calls" call ProcMemoryUsage "$slow" >"$run/slow-timed" 2>&1
  read -r whole rows <<<"$(answer_of "$run/slow-timed")"
  echo "  one call over $(echo "$slow" | tr , ' ' | wc -w) copies: ${whole:-?} s, ${rows:-?} rows ($(awk '$1 == "MemAvailable:" {print int($2 / 1024) " MiB"}' /proc/meminfo) available)"
}
slow_call 16
wanted=$(awk -v w="${whole:-0}" 'BEGIN { n = (w > 0) ? int(16 * 3.5 / w) + 1 : 96; print (n > 96) ? 96 : n }')
[ "$wanted" -gt 16 ] && slow_call "$wanted"
if ! le 2 "${whole:-0}"; then
  echo "SKIP - SIGTERM in the middle of a several-second call: a call over the $(echo "$slow" | tr , ' ' | wc -w) processes that fit this 32-bit board takes ${whole:-?} s, under 2 s"
else
  in_background "$run/slow-stopped" "$helpers/usage-calls" call ProcMemoryUsage "$slow"
  wait_until 20 grep -q '^sent' "$run/slow-stopped"
  sleep "$(awk -v w="$whole" 'BEGIN { printf "%.2f", w / 3 }')"
  call_done "$run/slow-stopped" && bad "the long call still in its work at the stop"
  "$helpers/usage-calls" term "$daemon" >"$run/abuse-stop" 2>&1
  stop_settled
  wait_until 30 call_done "$run/slow-stopped"
  stopped_failed() { le "${stop_s:-x}" 1 && grep -q '^failed' "$run/slow-stopped"; }
  check "SIGTERM a third into a call of $whole s ends the daemon in ${stop_s:-?} s, at most 1 ($(stop_result)); the call failed, never half-filled: $(answer_of "$run/slow-stopped" | cut -c1-110)" \
    stopped_failed
  check "kovald.service started again and owns its name" restarted
fi
kill "$heavy" 2>/dev/null
echo "the daemon's abuse checks took $((SECONDS - abuse_start)) s"
