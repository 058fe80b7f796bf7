#!/usr/bin/env bash
# The bash completion of kovaldctl as bash-completion loads it on first
# use: it registers, offers every command and long option of --help, and
# the values of the options that take a fixed set.
#   completion-test.sh COMPLETION-FILE KOVALDCTL INSTALL-DIR DATADIR
set -euo pipefail

completion=$1
kovaldctl=$2
install_dir=$3
datadir=$4
framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || { echo "no bash-completion here ($framework)"; exit 77; }

fail=0
problem() { echo "completion-test: $*"; fail=1; }
# Lines as one line of words, for a message.
words() { tr '\n' ' ' <<<"$1" | sed 's/ *$//'; }

# Installed where bash-completion's own pkg-config file says, for this
# build's data directory.
if want=$(pkg-config --define-variable=datadir="$datadir" --variable=completionsdir \
  bash-completion 2>/dev/null) && [ -n "$want" ]; then
  [ "$install_dir" = "$want" ] || problem "installed in $install_dir, bash-completion wants $want"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/share/bash-completion/completions" "$tmp/files"
cp "$completion" "$tmp/share/bash-completion/completions/kovaldctl"
touch "$tmp/files/kovald.prom"

# Completes the words of a command line (the last one being completed) in
# a bash with bash-completion loaded and nothing of kovaldctl's until
# bash-completion's own loader finds it; prints one candidate a line.
complete_line() {
  (cd "$tmp/files" && XDG_DATA_DIRS="$tmp/share" BASH_COMPLETION_USER_DIR="$tmp/none" \
    bash --norc --noprofile -c '
      source "$0"
      complete -p kovaldctl >/dev/null 2>&1 && { echo "registered before loading" >&2; exit 1; }
      _completion_loader kovaldctl || true
      [ "$1" = --registration ] && { complete -p kovaldctl; exit; }
      COMP_WORDS=(kovaldctl "$@")
      COMP_CWORD=$#
      COMP_LINE="kovaldctl $*"
      COMP_POINT=${#COMP_LINE}
      _kovaldctl kovaldctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
      printf "%s\n" "${COMPREPLY[@]}" | sort
      echo "pid $$"
    ' "$framework" "$@")
}

registration=$(complete_line --registration)
[ "$registration" = "complete -F _kovaldctl kovaldctl" ] ||
  problem "complete -p kovaldctl: '$registration'"

# Each case: the words after "kovaldctl", then the candidates expected
# (exactly, sorted), "|" between the two.
check() {
  local args=() expected=() seen=0 w
  for w in "$@"; do
    if [ "$w" = "|" ]; then seen=1; elif [ $seen = 0 ]; then args+=("$w"); else expected+=("$w"); fi
  done
  local got
  got=$(complete_line "${args[@]}" | grep -v '^pid ' || true)
  local want
  want=$(printf '%s\n' "${expected[@]}" | sort)
  [ "$got" = "$want" ] || problem "kovaldctl ${args[*]}<TAB>: got [$(words "$got")], want [$(words "$want")]"
}
check "" "|" apps metrics pids top
check t "|" top
check --json "" "|" apps metrics pids top
check --sort "" "|" application cpu memory processes pss rss swap uss
check top --sort "" "|" application cpu memory processes pss rss swap uss
check apps --filter "" "|"
check apps --filter org.example.x "" "|"
check apps -- "|" --bytes --filter --help --json --processes --sort --totals --version
check top --interval 1 -- "|" --bytes --count --filter --help --interval --json --sort --totals --version
check metrics -- "|" --bytes --help --interval --json --output --version
check metrics --output "" "|" kovald.prom
check apps "" "|"

# Every command and long option --help prints is offered.
help=$("$kovaldctl" --help)
commands=$(echo "$help" | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p' | sort)
options=$(echo "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u)
offered_commands=$(complete_line "" | grep -v '^pid ')
offered_options=$(complete_line - | grep -v '^pid ')
[ -n "$commands" ] || problem "no commands in --help"
[ "$commands" = "$offered_commands" ] ||
  problem "commands of --help [$(words "$commands")], offered [$(words "$offered_commands")]"
for o in $options; do
  grep -qx -- "$o" <<<"$offered_options" || problem "option $o of --help is not offered"
done

# pids: process ids, the completing shell's own among them.
out=$(complete_line pids "")
self=$(sed -n 's/^pid //p' <<<"$out")
grep -qx "$self" <<<"$out" || problem "pids<TAB> does not offer the shell's own id $self"

[ $fail = 0 ] && echo "completion-test: registered, and every case completes as expected"
exit $fail
