# Sourced by system-test.sh in the booted container, with its helpers (X,
# as_nobody, prop, check, wait_until, cpu_figures, name_owned,
# active_and_owned, label_app):
# bus activation. A caller that finds the daemon stopped gets it started
# by the bus through systemd, in its unit, and its call answered; the
# unit's alias is the name systemd's bus conventions look for.
# shellcheck shell=bash

# The restarts before count towards the unit's start limit.
X systemctl reset-failed kovald.service

# Enabling is what makes the alias; the packages have done it already, the
# meson route links only the wants.
alias_names_unit() {
  X systemctl enable --quiet kovald.service &&
    [ "$(X systemctl show -P Id dbus-org.quarn.kovald.service)" = kovald.service ]
}
check "dbus-org.quarn.kovald.service is kovald.service once the unit is enabled" alias_names_unit

# What the bus says each time it asks systemd for the unit.
activations() {
  X journalctl -q -u dbus.service --no-pager -o cat |
    grep -c "Activating via systemd: service name='org.quarn.kovald' unit='kovald.service'"
}
activated_by_call() {
  local who=$1 before
  X systemctl stop kovald.service || return 1
  [ "$(prop ActiveState)" = inactive ] && ! name_owned || {
    echo "system-test: the daemon did not stop before the call"
    return 1
  }
  before=$(activations)
  # The call itself, and nothing else, has to start the daemon.
  cpu_figures "$who" || {
    echo "system-test: the call to the stopped daemon got no answer"
    return 1
  }
  # journald may take a moment to write what the bus logged.
  more_activations() { [ "$(activations)" -gt "$before" ]; }
  wait_until 10 more_activations && active_and_owned
}
# kovaldctl's timer, where the packages installed it, would call too.
timer_was_active=$(X systemctl is-active kovaldctl-metrics.timer 2>/dev/null)
[ "$timer_was_active" != active ] || X systemctl stop kovaldctl-metrics.timer
for activation_caller in X:root as_nobody:nobody; do
  check "with the daemon stopped, a call from ${activation_caller#*:} starts it through systemd and is answered" \
    activated_by_call "${activation_caller%%:*}"
done
[ "$timer_was_active" != active ] || X systemctl start kovaldctl-metrics.timer
# The daemon started anew, in a mount namespace of its own.
label_app
