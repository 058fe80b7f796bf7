#!/bin/sh
# Runs a command in the current mount namespace (made private by the
# caller with `unshare -m --propagation private`) after laying out the
# device's view: STAGE overlaid onto /usr/lib, a fresh /run and, when
# CONFIG is set, that directory bound over /etc/kovald.
set -e
if [ -n "${STAGE:-}" ]; then
  mount -t overlay overlay -o "lowerdir=$STAGE:/usr/lib" /usr/lib
  # The order the daemon will see, for tests that depend on it.
  for f in $(ls -f /usr/lib); do
    case "$f" in libkovald-*) echo "stage-order: $f" >&2 ;; esac
  done
fi
mount -t tmpfs tmpfs /run
if [ -n "${CONFIG:-}" ]; then
  if [ ! -d /etc/kovald ]; then
    # Never create it on the host: give /etc a private writable layer.
    layer=$(mktemp -d)
    mount -t tmpfs tmpfs "$layer"
    mkdir "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc
    # The overlay holds its own copy of the layer's mount: detach the tmpfs
    # and remove its mount point, which is a directory on the host.
    umount -l "$layer"
    rmdir "$layer"
    mkdir /etc/kovald
  fi
  mount --bind "$CONFIG" /etc/kovald
fi
exec "$@"
