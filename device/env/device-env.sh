# Sourced by the scripts that run kovald-daemon as the device does
# (scripts/run-device, kovald/bench/idle-footprint.sh).
#
# kovald_prepare TOP BUILD WORK: the built plug-ins staged in WORK/stage as
# the image holds them in /usr/lib, the sample configuration in WORK/config.
# kovald_start_bus TOP WORK: a private system bus with the device's policy,
# in the background; exports DBUS_SYSTEM_BUS_ADDRESS and sets kovald_bus_pid.

kovald_prepare() {
  local top=$1 build=$2 work=$3 lib
  mkdir -p "$work/stage" "$work/config"
  for lib in "$build"/kovald/src/proc-usage/libkovald-proc-usage.so.0 \
             "$build"/kovald/src/proc-manager/libkovald-proc-manager.so.0; do
    [ -e "$lib" ] && ln -s "$(readlink -f "$lib")" "$work/stage/$(basename "$lib")"
  done
  cp "$top/kovald/data/proc-manager.conf" "$work/config/"
}

kovald_start_bus() {
  local top=$1 work=$2
  sed -e "s|@LISTEN@|unix:path=$work/bus|" -e "s|@POLICY_DIR@|$top/kovald/data/dbus|" \
    "$top/device/env/system-bus.conf.in" >"$work/system.conf"
  dbus-daemon --nofork --config-file="$work/system.conf" --print-address=3 \
    3>"$work/address" 2>/dev/null &
  kovald_bus_pid=$!
  for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
  DBUS_SYSTEM_BUS_ADDRESS=$(head -n1 "$work/address")
  export DBUS_SYSTEM_BUS_ADDRESS
}
