#!/usr/bin/env bash
# Runs the real userdir-mount, each case in a private mount namespace of its
# own with a tmpfs on /opt, so neither the host nor the other cases see its
# mounts. The configuration file is put in place by a read-only overlay on
# its directory. Needs root (mount namespaces, setpriv); exits 77 otherwise.
#
# usage: userdir-mount-test.sh TOOL CONFIG_FILE SWAPPER
set -u
. "$(dirname "$0")/../../../testing/mount-namespace.sh"

if [ "${1:-}" != --case ]; then
    require_mount_namespace
    tool=$1
    config=$2
    swapper=$3
    failed=0
    for c in both-mounts both-mounts-with-args defaults-under-home \
        media-missing media-missing-with-args unprivileged unprivileged-with-args \
        config-not-root-owned config-world-writable config-malformed \
        content-unresolvable user-dirs root-links refused-link-final \
        refused-link-inside refused-root-link-in-user-dir refused-user-link-in-root-dir \
        refused-foreign-owner refused-root-dir-in-user-dir content-refused swap-race; do
        if unshare -m --propagation private bash "$0" --case "$c" "$tool" "$config" "$swapper"; then
            echo "ok   $c"
        else
            echo "FAIL $c"
            failed=1
        fi
    done
    exit $failed
fi

case_name=$2
tool=$3
config=$4
swapper=$5
failures=0
fail() {
    echo "  $case_name: $*"
    failures=$((failures + 1))
}

scratch=$(mktemp -d)
cleanup() {
    # The namespace's mounts go with it; only the directory is left to remove.
    umount -R "$scratch/src" 2>/dev/null
    rm -rf "$scratch"
}
trap cleanup EXIT

mount -t tmpfs -o mode=0755 tmpfs /opt || exit 1
mkdir -p /opt/usr/apps /opt/usr/media

# Source directories on a tmpfs of their own, each with a marker file, and a
# mount below the application directory that a recursive bind would carry.
mkdir "$scratch/src" && mount -t tmpfs -o mode=0755 tmpfs "$scratch/src" || exit 1
mkdir -p "$scratch/src/apps/sub" "$scratch/src/content"
echo apps >"$scratch/src/apps/marker"
echo content >"$scratch/src/content/marker"
mount -t tmpfs tmpfs "$scratch/src/apps/sub" || exit 1
echo below >"$scratch/src/apps/sub/marker"

# A directory that only a closed parent protects, and a tree that the
# unprivileged user owns, with links a hostile user would plant. The root
# links stand for an image whose directories live on another partition.
nobody=65534
chmod 0755 "$scratch"
mkdir -p "$scratch/closed/secret" && chmod 0700 "$scratch/closed"
echo secret >"$scratch/closed/secret/marker"
home=$scratch/src/home
mkdir -p "$home/apps" "$home/content" "$home/other" "$home/rootdir"
echo mine >"$home/apps/marker"
echo mine-content >"$home/content/marker"
chown -R "$nobody:$nobody" "$home"
chown 65533:65533 "$home/other"
chown 0:0 "$home/rootdir"
as_nobody() { setpriv --reuid=$nobody --regid=$nobody --clear-groups "$@"; }
as_nobody ln -s "$scratch/closed/secret" "$home/to-secret"
as_nobody ln -s "$scratch/closed" "$home/to-closed"
ln -s "$scratch/closed/secret" "$home/root-to-secret"
ln -s "$scratch/closed/secret" "$scratch/src/user-to-secret"
chown -h "$nobody:$nobody" "$scratch/src/user-to-secret"
ln -s "$scratch/src" "$scratch/src-link"
mkdir "$scratch/src/links" && ln -s ../content "$scratch/src/links/content"

# use_config TEXT [OWNER] [MODE]: makes CONFIG read TEXT.
use_config() {
    mkdir -p "$scratch/stage"
    printf '%s' "$1" >"$scratch/stage/$(basename "$config")"
    chown "${2:-0}" "$scratch/stage/$(basename "$config")"
    chmod "${3:-0644}" "$scratch/stage/$(basename "$config")"
    local dir
    dir=$(dirname "$config")
    mount -t overlay overlay -o "lowerdir=$scratch/stage:$dir" "$dir" || exit 1
}

sources_config="user_app_dir=$scratch/src/apps
user_content_dir=$scratch/src/content
"

# run [--as-nobody] ARGS...
run() {
    local prefix=()
    if [ "${1:-}" = --as-nobody ]; then
        prefix=(setpriv --reuid=65534 --regid=65534 --clear-groups)
        shift
    fi
    "${prefix[@]}" "$tool" "$@" >"$scratch/out" 2>"$scratch/err"
    status=$?
    [ -s "$scratch/out" ] && fail "stdout was written: $(cat "$scratch/out")"
}

expect_status() {
    [ "$status" = "$1" ] || fail "status $status, expected $1"
}

expect_stderr() {
    printf '%s' "$1" >"$scratch/want-err"
    cmp -s "$scratch/err" "$scratch/want-err" ||
        fail "stderr was '$(cat -A "$scratch/err")', expected '$(cat -A "$scratch/want-err")'"
}

# mounts_at TARGET: how many mounts sit exactly on TARGET.
mounts_at() {
    awk -v t="$1" '$5 == t { n++ } END { print n + 0 }' /proc/self/mountinfo
}

# expect_bound TARGET MARKER: one bind mount of the source, not recursive.
expect_bound() {
    [ "$(mounts_at "$1")" = 1 ] || fail "$(mounts_at "$1") mounts on $1, expected 1"
    [ "$(cat "$1/marker" 2>/dev/null)" = "$2" ] || fail "$1 does not show the $2 directory"
    [ "$(mounts_at "$1/sub")" = 0 ] || fail "the mount below the source came along to $1/sub"
    [ -e "$1/sub/marker" ] && fail "$1/sub shows the mount below the source"
}

expect_unbound() {
    [ "$(mounts_at "$1")" = 0 ] || fail "$1 is mounted"
}

# The cases that run the tool once, one row each: the configuration it
# reads (text, and owner and mode when not root's 0644), its arguments (a
# leading --as-nobody runs it unprivileged), and what must come of it: the
# exit status, standard error, and what /opt/usr/apps and /opt/usr/media
# show afterwards: the marker of the directory bound there, "unbound", or
# "-" when that target is not looked at.
owner=0 mode=0644 args=()
row() {
    want_status=$1 want_err=$2 want_apps=$3 want_media=$4
}
# refused SOURCE ERRNO: the application directory is SOURCE, refused with
# ERRNO: ELOOP (40) for a link the user could have planted, EPERM (1) for a
# directory that is not the user's.
refused() {
    text="user_app_dir=$1
user_content_dir=$home/content
"
    row 255 "user app bind mount failed - $2"$'\n' unbound unbound
}
text=$sources_config
case $case_name in
both-mounts) row 0 "" apps content ;;
both-mounts-with-args) args=(--verbose -n /tmp/x /opt/usr/apps) && row 0 "" apps content ;;
media-missing) row 255 $'user content bind mount failed - 2\n' apps - ;;
media-missing-with-args) args=(-h) && row 255 $'user content bind mount failed - 2\n' apps - ;;
unprivileged) args=(--as-nobody) && row 255 $'user app bind mount failed - 1\n' unbound unbound ;;
unprivileged-with-args)
    args=(--as-nobody --force) && row 255 $'user app bind mount failed - 1\n' unbound unbound ;;
# A file that might not be root's own must not steer a root mount: the
# library resolves nothing, and the kernel refuses the null source.
config-not-root-owned)
    owner=65534 && row 255 $'user app bind mount failed - 22\n' unbound unbound ;;
config-world-writable) mode=0666 && row 255 $'user app bind mount failed - 22\n' unbound unbound ;;
config-malformed)
    text="user_app_dir $scratch/src/apps"$'\n'
    row 255 $'user app bind mount failed - 22\n' unbound unbound
    ;;
content-unresolvable)
    text="user_app_dir=$scratch/src/apps
user_content_dir=content
"
    row 255 $'user content bind mount failed - 22\n' apps unbound
    ;;
user-dirs)
    text="user_app_dir=$home/apps
user_content_dir=$home/content
"
    row 0 "" mine mine-content
    ;;
root-links)
    text="user_app_dir=$scratch/src-link/apps
user_content_dir=$scratch/src/links/content
"
    row 0 "" apps content
    ;;
refused-link-final) refused "$home/to-secret" 40 ;;
refused-link-inside) refused "$home/to-closed/secret" 40 ;;
refused-root-link-in-user-dir) refused "$home/root-to-secret" 40 ;;
refused-user-link-in-root-dir) refused "$scratch/src/user-to-secret" 40 ;;
refused-foreign-owner) refused "$home/other" 1 ;;
refused-root-dir-in-user-dir) refused "$home/rootdir" 1 ;;
content-refused)
    text="user_app_dir=$home/apps
user_content_dir=$home/to-secret
"
    row 255 $'user content bind mount failed - 40\n' mine unbound
    ;;
*) want_status= ;;
esac

# expect_target TARGET WANT: WANT as in the rows above.
expect_target() {
    case $2 in
    -) ;;
    unbound) expect_unbound "$1" ;;
    *) expect_bound "$1" "$2" ;;
    esac
}

if [ -n "${want_status:-}" ]; then
    use_config "$text" "$owner" "$mode"
    case $case_name in media-missing*) rmdir /opt/usr/media ;; esac
    run "${args[@]}"
    expect_status "$want_status"
    expect_stderr "$want_err"
    expect_target /opt/usr/apps "$want_apps"
    expect_target /opt/usr/media "$want_media"
    [ "$failures" = 0 ]
    exit
fi

case $case_name in
defaults-under-home)
    if [ -e "$config" ]; then
        echo "  $case_name: $config exists here; the defaults are not in effect"
        exit 0
    fi
    home=$(getent passwd "$(id -u)" | cut -d: -f6)
    [ -d "$home" ] || { echo "  $case_name: no home directory"; exit 0; }
    mount -t tmpfs tmpfs "$home" || exit 1
    mkdir "$home/apps_rw" "$home/content"
    echo apps >"$home/apps_rw/marker"
    echo content >"$home/content/marker"
    run
    expect_status 0
    expect_stderr ""
    expect_bound /opt/usr/apps apps
    expect_bound /opt/usr/media content
    ;;
swap-race)
    # The user swaps the source between their directory and a link to the
    # closed one as fast as the kernel allows, while the tool runs again and
    # again: each run binds the user's directory or refuses the link.
    use_config "user_app_dir=$home/apps
user_content_dir=$home/content
"
    # Started directly, so that $! is the swapper itself (setpriv execs it).
    setpriv --reuid=$nobody --regid=$nobody --clear-groups \
        "$swapper" "$home/apps" "$home/to-secret" &
    racer=$!
    refused=0
    for _ in $(seq 80); do
        run
        if [ "$status" = 0 ]; then
            marker=$(cat /opt/usr/apps/marker 2>/dev/null)
            [ "$marker" = mine ] || { fail "bound the directory showing '$marker'"; break; }
            umount /opt/usr/apps /opt/usr/media
        else
            refused=$((refused + 1))
            expect_status 255
            expect_stderr $'user app bind mount failed - 40\n'
            [ "$failures" = 0 ] || break
        fi
    done
    kill "$racer"
    wait "$racer" 2>/dev/null
    [ "$refused" != 0 ] || fail "the swap never met the tool; nothing was raced"
    ;;
*)
    fail "no such case"
    ;;
esac

[ "$failures" = 0 ]
