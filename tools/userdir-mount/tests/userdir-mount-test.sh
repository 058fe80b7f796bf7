#!/usr/bin/env bash
# Runs the real userdir-mount, each case in a private mount namespace of its
# own with a tmpfs on /opt, so neither the host nor the other cases see its
# mounts. The configuration file is put in place by a read-only overlay on
# its directory. Needs root (mount namespaces, setpriv); exits 77 otherwise.
#
# usage: userdir-mount-test.sh TOOL CONFIG_FILE SWAPPER
set -u

if [ "${1:-}" != --case ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "SKIP: needs root for mount namespaces"
        exit 77
    fi
    if ! unshare -m --propagation private true 2>/dev/null; then
        echo "SKIP: cannot create a mount namespace here"
        exit 77
    fi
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

case $case_name in
both-mounts | both-mounts-with-args)
    use_config "$sources_config"
    if [ "$case_name" = both-mounts ]; then run; else run --verbose -n /tmp/x /opt/usr/apps; fi
    expect_status 0
    expect_stderr ""
    expect_bound /opt/usr/apps apps
    expect_bound /opt/usr/media content
    ;;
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
media-missing | media-missing-with-args)
    use_config "$sources_config"
    rmdir /opt/usr/media
    if [ "$case_name" = media-missing ]; then run; else run -h; fi
    expect_status 255
    expect_stderr $'user content bind mount failed - 2\n'
    expect_bound /opt/usr/apps apps
    ;;
unprivileged | unprivileged-with-args)
    use_config "$sources_config"
    if [ "$case_name" = unprivileged ]; then run --as-nobody; else run --as-nobody --force; fi
    expect_status 255
    expect_stderr $'user app bind mount failed - 1\n'
    expect_unbound /opt/usr/apps
    expect_unbound /opt/usr/media
    ;;
config-not-root-owned | config-world-writable | config-malformed)
    # A file that might not be root's own must not steer a root mount: the
    # library resolves nothing, and the kernel refuses the null source.
    case $case_name in
    config-not-root-owned) use_config "$sources_config" 65534 0644 ;;
    config-world-writable) use_config "$sources_config" 0 0666 ;;
    config-malformed) use_config "user_app_dir $scratch/src/apps"$'\n' ;;
    esac
    run
    expect_status 255
    expect_stderr $'user app bind mount failed - 22\n'
    expect_unbound /opt/usr/apps
    expect_unbound /opt/usr/media
    ;;
content-unresolvable)
    use_config "user_app_dir=$scratch/src/apps
user_content_dir=content
"
    run
    expect_status 255
    expect_stderr $'user content bind mount failed - 22\n'
    expect_bound /opt/usr/apps apps
    expect_unbound /opt/usr/media
    ;;
user-dirs)
    use_config "user_app_dir=$home/apps
user_content_dir=$home/content
"
    run
    expect_status 0
    expect_stderr ""
    expect_bound /opt/usr/apps mine
    expect_bound /opt/usr/media mine-content
    ;;
root-links)
    use_config "user_app_dir=$scratch/src-link/apps
user_content_dir=$scratch/src/links/content
"
    run
    expect_status 0
    expect_stderr ""
    expect_bound /opt/usr/apps apps
    expect_bound /opt/usr/media content
    ;;
refused-*)
    # source and the errno it is refused with: ELOOP for a link the user
    # could have planted, EPERM for a directory that is not the user's.
    case $case_name in
    refused-link-final) source=$home/to-secret err=40 ;;
    refused-link-inside) source=$home/to-closed/secret err=40 ;;
    refused-root-link-in-user-dir) source=$home/root-to-secret err=40 ;;
    refused-user-link-in-root-dir) source=$scratch/src/user-to-secret err=40 ;;
    refused-foreign-owner) source=$home/other err=1 ;;
    refused-root-dir-in-user-dir) source=$home/rootdir err=1 ;;
    esac
    use_config "user_app_dir=$source
user_content_dir=$home/content
"
    run
    expect_status 255
    expect_stderr "user app bind mount failed - $err"$'\n'
    expect_unbound /opt/usr/apps
    expect_unbound /opt/usr/media
    ;;
content-refused)
    use_config "user_app_dir=$home/apps
user_content_dir=$home/to-secret
"
    run
    expect_status 255
    expect_stderr $'user content bind mount failed - 40\n'
    expect_bound /opt/usr/apps mine
    expect_unbound /opt/usr/media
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
