#!/usr/bin/env python3
"""Configures small throw-away builds of the source tree the way an
integrator and the device image do, and checks with meson introspect that
every libkovald-* plug-in is installed into the one directory that the
daemon's code opens, whatever the libdir.

usage: check-plugin-dir.py SOURCE_DIR
Prints one line per problem and exits 1 when there is any. Only configures:
nothing is compiled."""
import concurrent.futures
import os
import re
import shutil
import sys
import sysconfig
import tempfile

from meson_scratch import introspect, setup, tail

PLUGINS = ["libkovald-proc-usage", "libkovald-proc-manager"]
MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
# name -> (meson setup options, the directory the plug-ins belong in)
CASES = {
    "integrator's default": (["-Dtests=disabled"], "/usr/lib"),
    "multiarch libdir": (["-Dtests=disabled", f"--libdir=lib/{MULTIARCH}"], "/usr/lib"),
    "device image": (["-Dtests=disabled", "--libdir=lib"], "/usr/lib"),
    "own plug-in directory": (["-Dtests=disabled", f"--libdir=lib/{MULTIARCH}",
                               "-Dplugin_dir=/usr/lib/kovald"], "/usr/lib/kovald"),
}


def daemon_plugin_dir(build):
    """The directory the daemon's code opens, from its compile command."""
    for target in introspect(build, "--targets"):
        if target["name"] != "kovald-daemon":
            continue
        for sources in target["target_sources"]:
            for arg in sources["parameters"]:
                m = re.fullmatch(r'-DKOVALD_PLUGIN_DIR="(.*)"', arg)
                if m:
                    return m.group(1)
    return None


def check(name, options, expected, source, scratch):
    problems = []
    build = os.path.join(scratch, re.sub(r"\W+", "-", name))
    result = setup(source, build, options)
    if result.returncode != 0:
        return [f"{name}: meson setup {' '.join(options)} failed:\n{tail(result)}"]
    opened = daemon_plugin_dir(build)
    if opened != expected:
        problems.append(f"{name}: the daemon opens {opened}, expected {expected}")
    installed = introspect(build, "--installed").values()
    for plugin in PLUGINS:
        places = sorted({os.path.dirname(p) for p in installed
                         if os.path.basename(p).startswith(plugin + ".so")})
        if places != [opened]:
            problems.append(f"{name}: {plugin} installed in {places or 'nowhere'}, "
                            f"the daemon opens {opened}")
    for path in installed:
        base = os.path.basename(path)
        if (base.startswith("libkovald-") and not base.startswith("libkovald-common")
                and os.path.dirname(path) != opened):
            problems.append(f"{name}: {path} is outside the daemon's {opened}")
    return problems


def main():
    source = os.path.abspath(sys.argv[1])
    scratch = tempfile.mkdtemp(prefix="check-plugin-dir-")
    try:
        with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
            results = [pool.submit(check, name, options, expected, source, scratch)
                       for name, (options, expected) in CASES.items()]
            problems = [p for r in results for p in r.result()]
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for p in problems:
        print("check-plugin-dir: " + p)
    if problems:
        return 1
    print(f"check-plugin-dir: {len(CASES)} setups put {', '.join(PLUGINS)} where the daemon "
          "looks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
