#!/usr/bin/env python3
"""Configures throw-away builds of the source tree, one group of
deliverables at a time (-Dauto_features=disabled -D<group>=enabled), and
checks with meson introspect that each installs its own deliverables and
the platform layers they need, and nothing of another group. Also: every
file of a full setup belongs to exactly one group, -Dman=enabled fails
without scdoc, and a cross setup without an exe_wrapper configures and
hands no target program to a script of this machine.

usage: check-groups.py SOURCE_DIR
Prints one line per problem and exits 1 when there is any. Only configures:
nothing is compiled."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

from meson_scratch import introspect, setup, tail

# group -> the installed paths (under --prefix=/usr, /usr left off) that
# are the group's: its programs, libraries, headers, pkg-config files, data, pages.
GROUPS = {
    "kovald": [r"/bin/kovald-daemon", r"/bin/kovaldctl", r"/lib/(.*/)?libkovald-.*",
               r"/lib/(.*/)?libvesk\.so.*", r"/include/kovald-common\.h", r"/include/vesk\.h",
               r"/lib/(.*/)?pkgconfig/(kovald-common|vesk)\.pc", r"/share/dbus-1/.*",
               r"/lib/systemd/system/(kovald|kovaldctl-metrics)\..*", r"/etc/kovald/.*",
               r"/share/man/man1/kovaldctl\.1", r"/share/man/man8/kovald-daemon\.8",
               r"/share/bash-completion/completions/kovaldctl",
               r"/lib/sysusers\.d/kovaldctl-metrics\.conf"],
    "compositor": [r"/bin/keygrab-probe", r"/lib/(.*/)?lib(cressa|cressa-evdev|shellproto-server"
                   r"|quarn-extension-client)\.so.*", r"/include/cressa/.*",
                   r"/include/cressa-evdev\.h", r"/include/shellproto/.*",
                   r"/include/quarn-keyrouter-client-protocol\.h",
                   r"/lib/(.*/)?pkgconfig/(cressa|cressa-evdev|shellproto-server|quarn-extension-client)\.pc"],
    "pam": [r"/lib/(.*/)?security/pam_userlabel\.so", r"/lib/(.*/)?libsmack\.so.*",
            r"/share/man/man8/pam_userlabel\.8"],
    "tools": [r"/bin/halvane-init-db", r"/bin/userdir-mount",
              r"/lib/(.*/)?lib(halvane-commons|qnplatform-config-2\.0)\.so.*",
              r"/include/halvane/.*", r"/include/qnplatform-config\.h",
              r"/share/man/man8/(userdir-mount|halvane-init-db)\.8"],
    "motionlog": [r"/lib/(.*/)?libmotionlog-(server|client)\.so.*", r"/include/motionlog/.*",
                  r"/include/service-host/.*",
                  r"/lib/(.*/)?pkgconfig/(motionlog-server|motionlog-client|service-host)\.pc"],
}
MAN_PAGE = re.compile(r".*/share/man/man\d/[^/]*")
# Scripts of this machine that only read a target program, never run it.
READERS = ["check-elf.py", "check-unit.sh"]
CROSS_FILE = os.path.join("cross", "armhf.ini")


def groups_of(path):
    return [g for g, patterns in GROUPS.items()
            if any(re.fullmatch(r"(/usr)?" + p, path) for p in patterns)]


def installed(source, scratch, name, options):
    """The installed paths of a setup, or a problem."""
    build = os.path.join(scratch, re.sub(r"\W+", "-", name))
    result = setup(source, build, options)
    if result.returncode != 0:
        return None, f"{name}: meson setup {' '.join(options)} failed:\n{tail(result)}"
    return set(introspect(build, "--installed").values()), None


def path_without(program):
    """PATH with every directory that holds PROGRAM replaced by a copy of
    links to all its other entries."""
    shadow_root = tempfile.mkdtemp(prefix="check-groups-path-")
    dirs = []
    for i, d in enumerate(os.environ.get("PATH", "").split(os.pathsep)):
        if not os.path.exists(os.path.join(d, program)):
            dirs.append(d)
            continue
        shadow = os.path.join(shadow_root, str(i))
        os.mkdir(shadow)
        for entry in os.listdir(d):
            if entry != program:
                os.symlink(os.path.join(d, entry), os.path.join(shadow, entry))
        dirs.append(shadow)
    return os.pathsep.join(dirs), shadow_root


def man_without_scdoc(source, scratch):
    path, shadow_root = path_without("scdoc")
    try:
        result = setup(source, os.path.join(scratch, "man-without-scdoc"),
                       ["-Dauto_features=disabled", "-Dtools=enabled", "-Dman=enabled"],
                       env=dict(os.environ, PATH=path))
    finally:
        shutil.rmtree(shadow_root, ignore_errors=True)
    if result.returncode == 0:
        return ["-Dman=enabled without scdoc: meson setup succeeded"]
    if "scdoc" not in result.stdout + result.stderr:
        return [f"-Dman=enabled without scdoc: failed without naming scdoc:\n{tail(result)}"]
    return []


def cross_without_wrapper(source, scratch):
    with open(os.path.join(source, CROSS_FILE)) as f:
        lines = [line for line in f if not line.lstrip().startswith("exe_wrapper")]
    cross_file = os.path.join(scratch, "armhf-no-wrapper.ini")
    with open(cross_file, "w") as f:
        f.writelines(lines)
    build = os.path.join(scratch, "cross-without-wrapper")
    result = setup(source, build, ["--cross-file", cross_file, "--libdir=lib"])
    if result.returncode != 0:
        return [f"cross setup without exe_wrapper failed:\n{tail(result)}"]
    programs = set()
    for target in introspect(build, "--targets"):
        if target["type"] == "executable":
            programs.update(target["filename"])
    problems = []
    for test in introspect(build, "--tests"):
        command, *args = test["cmd"]
        if command in programs or os.path.basename(command) in READERS:
            continue  # meson skips a target program; a reader only reads
        # Built files are named relative to the build directory.
        handed = sorted(a for a in args if os.path.join(build, a) in programs)
        if handed:
            problems.append(f"cross without exe_wrapper: test {test['name']} has "
                            f"{os.path.basename(command)} run {', '.join(handed)}")
    return problems


def have(program):
    return shutil.which(program) is not None


def have_package(name):
    return subprocess.run(["pkg-config", "--exists", name]).returncode == 0


def main():
    source = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="check-groups-")
    scdoc = have("scdoc")
    # The groups' tests configure alone as well, when they can be built.
    with_tests = ["-Dtests=enabled"] if have_package("gtest") else []
    with_man = ["-Dman=enabled"] if scdoc else []
    problems = []
    try:
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            full = pool.submit(installed, source, scratch, "everything", ["-Dtests=disabled"])
            alone = {g: pool.submit(installed, source, scratch, g + " alone",
                                    ["-Dauto_features=disabled", f"-D{g}=enabled"])
                     for g in GROUPS}
            alone_all = {g: pool.submit(installed, source, scratch, g + " with tests and pages",
                                        ["-Dauto_features=disabled", f"-D{g}=enabled",
                                         *with_tests, *with_man])
                         for g in GROUPS}
            others = []
            if scdoc:
                others.append(pool.submit(man_without_scdoc, source, scratch))
            if all(have(p) for p in ["arm-linux-gnueabihf-g++", "arm-linux-gnueabihf-pkg-config"]):
                others.append(pool.submit(cross_without_wrapper, source, scratch))
            else:
                print("check-groups: no armhf cross toolchain, the cross setup is not tried")

            everything, problem = full.result()
            if problem:
                problems.append(problem)
                everything = set()
            expected = {g: set() for g in GROUPS}
            for path in sorted(everything):
                owners = groups_of(path)
                if len(owners) != 1:
                    problems.append(f"everything: {path} belongs to "
                                    f"{', '.join(owners) or 'no group'}")
                for g in owners:
                    expected[g].add(path)
            for g, paths in expected.items():
                if everything and not paths:
                    problems.append(f"everything: nothing of the group {g} installed")
            for g in GROUPS:
                pages = {p for p in expected[g] if MAN_PAGE.fullmatch(p)}
                for name, future, want in [
                        (g + " alone", alone[g], expected[g] - pages),
                        (g + " with tests and pages", alone_all[g],
                         expected[g] if scdoc else expected[g] - pages)]:
                    got, problem = future.result()
                    if problem:
                        problems.append(problem)
                        continue
                    for path in sorted(want - got):
                        problems.append(f"{name}: {path} not installed")
                    for path in sorted(got - want):
                        owners = groups_of(path)
                        problems.append(f"{name}: {path} installed, which belongs to "
                                        f"{', '.join(owners) or 'no group'}")
            for other in others:
                problems += other.result()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for p in problems:
        print("check-groups: " + p)
    if problems:
        return 1
    print(f"check-groups: {len(GROUPS)} groups each install their own "
          f"{', '.join(f'{g} ({len(expected[g])})' for g in GROUPS)} and nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
