#!/bin/sh
# Runs a test program in a private mount namespace with a fresh, empty
# tmpfs on /run, so that it can serve /run/headless-0 without touching the
# host. Needs root: exits 77 (skipped) without it.
if [ "$(id -u)" -ne 0 ]; then
    echo "run-in-mount-ns: needs root for a mount namespace" >&2
    exit 77
fi
if ! unshare -m --propagation private true 2>/dev/null; then
    echo "run-in-mount-ns: cannot create a mount namespace here" >&2
    exit 77
fi
exec unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run && exec "$@"' sh "$@"
