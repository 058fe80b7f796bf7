# Sourced by system-test.sh --debs in the booted container, once the
# package checks are done, with its helpers (X, XL, check) and $debs, $run,
# $merged: the platform's own package of a library we stand in for takes
# the stand-in's place. Each platform package is made here from the
# stand-in's own files under a name of its own that provides NAME-abi; apt
# has to remove the stand-in for it and keep what links the library.
# shellcheck shell=bash disable=SC2154

arch=$(X dpkg --print-architecture)
mkdir -p "$merged/stand-ins"
# The packages again (the purge before took them), with every user of the
# libraries.
reinstalled() {
  XL sh -c 'cd /debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./*.deb' \
    >"$run/apt-stand-ins.log" 2>&1 || { tail -n 20 "$run/apt-stand-ins.log"; return 1; }
}
check "the packages install again for the stand-ins' checks" reinstalled

taken_over() {
  local stand_in=$1 users="" deb file platform="$merged/stand-ins/platform-$1"
  # Ours that link the library, by the dependency its symbols file gives.
  for deb in "$debs"/*_"$arch".deb; do
    case ${deb##*/} in *-dbgsym_* | *-dev_*) continue ;; esac
    if dpkg-deb -f "$deb" Depends | grep -q "\(^\|, \)$stand_in (>= [^)]*) | $stand_in-abi\(,\|$\)"; then
      deb=${deb##*/}
      users="$users ${deb%%_*}"
    fi
  done
  [ -n "$users" ] || {
    echo "system-test: no package depends on '$stand_in (>= ...) | $stand_in-abi'"
    return 1
  }
  # The platform's package: the stand-in's own library under another name.
  rm -rf "$platform"
  dpkg-deb -x "$debs/${stand_in}_"*"_$arch.deb" "$platform" && rm -rf "$platform/usr/share/doc" &&
    mkdir "$platform/DEBIAN" || return 1
  printf '%s\n' "Package: platform-$stand_in" "Version: 1.0" "Architecture: $arch" \
    "Multi-Arch: same" "Provides: $stand_in-abi" "Maintainer: Test <test@example.org>" \
    "Description: the platform's own library in place of $stand_in" >"$platform/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$platform" "$platform.deb" >/dev/null || return 1
  file=$(dpkg-deb -c "$platform.deb" | awk '{print substr($6, 2)}' | grep '\.so\.' | head -n 1)

  XL sh -c "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /stand-ins/platform-$stand_in.deb" \
    >"$run/apt-stand-in-$stand_in.log" 2>&1 || { tail -n 20 "$run/apt-stand-in-$stand_in.log"; return 1; }
  local left owner user status ok=0
  left=$(X dpkg-query -W -f '${db:Status-Status}' "$stand_in:$arch" 2>/dev/null)
  owner=$(X dpkg-query -S "$file" | sed 's/: .*//')
  echo "system-test: $stand_in ${left:-gone}, $file from $owner"
  [ "$left" != installed ] && [ "$owner" = "platform-$stand_in:$arch" ] || ok=1
  for user in $users; do
    status=$(X dpkg-query -W -f '${db:Status-Status}' "$user:$arch")
    [ "$status" = installed ] || {
      echo "system-test: $user is ${status:-gone}"
      ok=1
    }
  done
  return $ok
}
for stand_in in libsmack1 libvesk0 libhalvane-commons1 libqnplatform-config-2.0-2; do
  check "a platform package providing $stand_in-abi takes $stand_in's place, its users stay" \
    taken_over "$stand_in"
done
