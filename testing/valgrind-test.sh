#!/bin/sh
# Test wrapper of `meson test --setup=valgrind`: an ELF test runs under
# valgrind ($KOVALD_VALGRIND); a script runs as it is and wraps the
# programs under test itself (the shell and Python are not ours to check).
case "$(head -c 4 "$1" | od -An -c | tr -d ' ')" in
  177ELF) exec $KOVALD_VALGRIND "$@" ;;
  *) exec "$@" ;;
esac
