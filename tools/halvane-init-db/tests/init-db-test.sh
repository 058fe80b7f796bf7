#!/usr/bin/env bash
# Runs the real halvane-init-db against a database location of its own: a
# private mount namespace puts a fresh tmpfs over the parent of the
# database's directory for every case, so the host is never touched.
# Needs root (mount namespace); exits 77 otherwise.
#
# usage: init-db-test.sh TOOL DB_PATH THROWING_LIB_DIR
set -u
. "$(dirname "$0")/../../../testing/mount-namespace.sh"

if [ "${1:-}" != --inside ]; then
    require_mount_namespace
    exec unshare -m --propagation private bash "$0" --inside "$@"
fi
shift

# meson points the library path at every library a test names, the throwing
# one included; the tool finds the real one through its own run path.
unset LD_LIBRARY_PATH

tool=$1
db=$2
throwing_dir=$3
dbdir=$(dirname "$db")
top=$(dirname "$dbdir")
if [ ! -d "$top" ] || [ "$top" = / ]; then
    echo "SKIP: $top cannot be covered by a tmpfs in this test"
    exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
    echo "FAIL [$case_name]: $*"
    failures=$((failures + 1))
}

# fresh [tmpfs options]: an empty, writable database directory.
fresh() {
    umount "$top" 2>/dev/null
    mount -t tmpfs -o "mode=0755${1:+,$1}" tmpfs "$top" || exit 1
    mkdir -p "$dbdir"
}

# run ARGS...: runs the tool, keeping status, stdout and stderr.
run() {
    "$tool" "$@" >"$scratch/out" 2>"$scratch/err"
    status=$?
}

expect_success() {
    [ "$status" = 0 ] || fail "status $status, expected 0 (stderr: $(cat "$scratch/err"))"
    [ -s "$scratch/err" ] && fail "stderr not empty: $(cat "$scratch/err")"
    [ -s "$scratch/out" ] && fail "stdout not empty: $(cat "$scratch/out")"
}

# expect_failure [PATH REASON]: status 1 and "Unknown exception thrown" as
# the last line. Without arguments that is all of standard error; with them
# (an access the system refused) one line before it names PATH and ends in
# REASON, the errno text.
expect_failure() {
    [ "$status" = 1 ] || fail "status $status, expected 1"
    if [ $# = 0 ]; then
        printf 'Unknown exception thrown\n' >"$scratch/want-err"
        cmp -s "$scratch/err" "$scratch/want-err" || fail "stderr was: $(cat -A "$scratch/err")"
    else
        local first last lines
        lines=$(wc -l <"$scratch/err")
        first=$(head -n 1 "$scratch/err")
        last=$(tail -n 1 "$scratch/err")
        [ "$lines" = 2 ] && [ "$last" = "Unknown exception thrown" ] &&
            [[ "$first" == "halvane-init-db: "*"$1"*": $2" ]] ||
            fail "stderr does not name $1 and '$2': $(cat -A "$scratch/err")"
    fi
    [ -s "$scratch/out" ] && fail "stdout not empty: $(cat "$scratch/out")"
}

sql() {
    sqlite3 -batch "$db" "$1"
}

expect_current_schema() {
    [ "$(sql 'PRAGMA user_version')" = 1 ] || fail "user_version is $(sql 'PRAGMA user_version')"
    local tables
    tables=$(sql "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name)")
    [ "$tables" = "app app_privilege path_label" ] || fail "tables: $tables"
}

# A file the tool must refuse is left exactly as it was.
keep_copy() { cp "$db" "$scratch/before"; }
expect_unchanged() {
    cmp -s "$db" "$scratch/before" || fail "the database file was changed"
    [ -e "$db-journal" ] && fail "a journal was left behind"
}

case_name="new database, no arguments"
fresh
run
expect_success
expect_current_schema

case_name="second run on the existing database, with arguments"
sql "INSERT INTO app VALUES ('org.example.app', 'org.example', 'User::Pkg::org.example')"
run --force "$db" -- extra
expect_success
expect_current_schema
[ "$(sql 'SELECT count(*) FROM app')" = 1 ] || fail "existing rows were lost"

case_name="new database, with arguments"
fresh
run -h --version
expect_success
expect_current_schema

case_name="directory missing"
fresh
rmdir "$dbdir"
run
expect_failure "$dbdir" "No such file or directory"
[ -e "$dbdir" ] && fail "the directory was created"

case_name="read-only location"
fresh
mount -o remount,ro "$top"
run
expect_failure "$db" "Read-only file system"
mount -o remount,rw "$top"
[ -e "$db" ] && fail "a database appeared"

case_name="directory the caller may not write"
fresh
run_as_nobody() {
    setpriv --reuid=65534 --regid=65534 --clear-groups "$tool" "$@" >"$scratch/out" 2>"$scratch/err"
    status=$?
}
run_as_nobody
expect_failure "$db" "Permission denied"
[ -e "$db" ] && fail "a database appeared"

case_name="existing database the caller may only read"
fresh
run
chmod 0644 "$db"
keep_copy
run_as_nobody
expect_failure "$db" "Permission denied"
expect_unchanged

case_name="file that is not a database"
fresh
for _ in $(seq 64); do printf 'this is not a security database\n'; done >"$db"
keep_copy
run
expect_failure
expect_unchanged

case_name="newer schema"
fresh
sql "PRAGMA user_version = 2"
keep_copy
run
expect_failure
expect_unchanged

case_name="unversioned database of somebody else"
fresh
sql "CREATE TABLE notes (text TEXT)"
keep_copy
run
expect_failure
expect_unchanged

case_name="current version with a table missing"
fresh
sql "CREATE TABLE app (app_id TEXT); PRAGMA user_version = 1"
keep_copy
run
expect_failure
expect_unchanged

case_name="symlink in place of the database"
fresh
ln -s "$dbdir/elsewhere.db" "$db"
run
expect_failure "$db" "Too many levels of symbolic links"
[ -e "$dbdir/elsewhere.db" ] && fail "the symlink was followed"

case_name="symlink in place of the journal"
fresh
ln -s "$dbdir/elsewhere" "$db-journal"
run
expect_failure "$db" "Too many levels of symbolic links"
[ -e "$dbdir/elsewhere" ] && fail "the journal's symlink was followed"

case_name="database directory a link to a data partition"
fresh
rmdir "$dbdir"
mkdir -p "$top/data/dbspace"
ln -s "$top/data/dbspace" "$dbdir"
run
expect_success
expect_current_schema
[ -f "$top/data/dbspace/$(basename "$db")" ] || fail "the database is not in the linked directory"

case_name="symlink in place of the database in a linked directory"
rm "$db"
ln -s "$top/data/elsewhere.db" "$db"
run
expect_failure "$top/data/dbspace" "Too many levels of symbolic links"
[ -e "$top/data/elsewhere.db" ] && fail "the symlink was followed"

case_name="$top a link to a data partition"
# Only / can hold a link in place of $top: the tool runs in a root of its
# own whose entries are the real root's, bound, except for that link.
if [ "$(dirname "$top")" = / ]; then
    fresh
    root=$top/root
    mkdir "$root"
    for entry in /*; do
        [ "$entry" = "$top" ] && continue
        if [ -L "$entry" ]; then
            cp -P "$entry" "$root/"
        elif [ -d "$entry" ]; then
            mkdir "$root$entry" && mount --rbind "$entry" "$root$entry"
        else
            touch "$root$entry" && mount --bind "$entry" "$root$entry"
        fi
    done
    mkdir -p "$root/data$dbdir"
    ln -s "/data$top" "$root$top"
    chroot "$root" "$(readlink -f "$tool")" >"$scratch/out" 2>"$scratch/err"
    status=$?
    expect_success
    db="$root/data$db" expect_current_schema
    umount -R "$root"/* 2>/dev/null
else
    echo "skipped [$case_name]: $top is not a directory of /"
fi

case_name="no room to finish: nothing half made"
# Three pages hold the file's first page but not the whole schema and its
# journal, so creation fails part way.
fresh size=12k
run
expect_failure
if [ -e "$db" ]; then
    [ "$(sql 'SELECT count(*) FROM sqlite_schema')" = 0 ] || fail "a partial schema was left"
    [ "$(sql 'PRAGMA user_version')" = 0 ] || fail "a version was left"
fi
mount -o remount,size=1m "$top"
run
expect_success
expect_current_schema

case_name="exception not derived from std::exception"
fresh
LD_LIBRARY_PATH="$throwing_dir" run
expect_failure
[ -e "$db" ] && fail "the real library ran instead of the throwing one"

if [ "$failures" != 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all cases passed"
