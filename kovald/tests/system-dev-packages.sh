# Sourced by system-test.sh --debs in the booted container, once the
# package checks are done, with its helpers (X, XL, check) and $debs, $run,
# $merged, $top: the packages as an integrator uses them.
# - debian/tests under autopkgtest's own runner, on the container itself
#   (the "null" testbed), on the native packages installed there, -dev
#   ones included;
# - the armhf -dev packages (DEBS/../armhf) installed beside the native
#   ones and a cross build against them with Debian's cross toolchain.
# What they install comes from the container's apt sources, after the
# purge check, so nothing of it counts as left behind.
# shellcheck shell=bash disable=SC2154

mkdir -p "$merged/dev-debs/native" "$merged/dev-debs/armhf" "$merged/dev-debs/src"
cp "$debs"/*.deb "$merged/dev-debs/native/"
rm -f "$merged"/dev-debs/native/*-dbgsym_*
cp -r "$top/debian" "$merged/dev-debs/src/"

armhf_debs="$(dirname "$debs")/armhf"
dev_debs() { (cd "$1" && ls ./*-dev_*.deb ./libcressa0_*.deb ./libcressa-evdev0_*.deb ./libshellproto-server0_*.deb); }

autopkgtest_passes() {
  # The packages, -dev ones too, with autopkgtest and the tests' compiler
  # in one transaction: autopkgtest then tests what is installed, instead
  # of making an apt source of the packages for each test (more than twice
  # as long).
  XL sh -c 'cd /dev-debs/native && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
      --no-install-recommends autopkgtest gcc libc6-dev pkgconf binutils ./*.deb' \
    >"$run/apt-autopkgtest.log" 2>&1 || { tail -n 20 "$run/apt-autopkgtest.log"; return 1; }
  # Exit status 2 is "at least one test skipped"; any skip here is a fault.
  XL autopkgtest --no-built-binaries /dev-debs/src -- null >"$run/autopkgtest.log" 2>&1
  local rc=$?
  sed -n '/@@@@ summary/,/^autopkgtest.*Binaries:/p' "$run/autopkgtest.log" |
    grep -v '^autopkgtest ' | sed 's/^/system-test: autopkgtest: /'
  [ "$rc" -eq 0 ] || { tail -n 30 "$run/autopkgtest.log"; return 1; }
}
check "autopkgtest runs debian/tests against the installed packages" autopkgtest_passes

cross_installed() {
  ls "$armhf_debs"/*_armhf.deb >/dev/null 2>&1 || {
    echo "system-test: no armhf packages in $armhf_debs"
    return 1
  }
  local d
  for d in $(dev_debs "$armhf_debs"); do cp "$armhf_debs/$d" "$merged/dev-debs/armhf/"; done
  # Beside the native -dev packages: apt would remove them were the two
  # architectures' not co-installable.
  # shellcheck disable=SC2046
  XL sh -c 'dpkg --add-architecture armhf && apt-get update -qq &&
    cd /dev-debs && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      gcc-arm-linux-gnueabihf libc6-dev-armhf-cross pkgconf:armhf binutils "$@"' - \
    $(dev_debs "$merged/dev-debs/armhf" | sed 's|^\./|./armhf/|') \
    >"$run/apt-cross.log" 2>&1 || { tail -n 20 "$run/apt-cross.log"; return 1; }
  local pkg arch
  for pkg in libcressa-dev libcressa-evdev-dev libshellproto-server-dev; do
    for arch in "$(X dpkg --print-architecture)" armhf; do
      [ "$(X dpkg-query -W -f '${db:Status-Status}' "$pkg:$arch")" = installed ] || {
        echo "system-test: $pkg:$arch is not installed"
        return 1
      }
    done
  done
}
check "the armhf and native -dev packages install side by side" cross_installed
cross_pkg_config() {
  X env PKG_CONFIG=arm-linux-gnueabihf-pkg-config /dev-debs/src/debian/tests/pkg-config-files |
    sed 's/^/system-test: /'
}
check "arm-linux-gnueabihf-pkg-config finds the armhf .pc files with the packages' version" cross_pkg_config
cross_built() {
  X /dev-debs/src/debian/tests/build-against-dev arm-linux-gnueabihf | sed 's/^/system-test: /'
}
check "an outside program cross-built against the armhf -dev packages is ARM and links their sonames" \
  cross_built
