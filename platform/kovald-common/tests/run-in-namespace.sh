#!/bin/sh
# Runs a test binary with an empty /etc/kovald of its own, in a private
# mount namespace.
[ "$(id -u)" -eq 0 ] || { echo "needs root for a mount namespace"; exit 77; }
ns_run=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Under meson's valgrind setup the test program runs under valgrind.
CONFIG=$dir unshare -m --propagation private "$ns_run" ${KOVALD_VALGRIND:-} "$@"
