#!/usr/bin/env python3
"""Checks that every pkg-config file the build installs (as meson writes
them into BUILD/meson-private) carries the project's version, the one its
packages have, whatever the library's own soname version.

usage: check-pc-version.py BUILD_DIR VERSION
Prints one line per problem and exits 1 when there is any."""
import glob
import os
import sys


def main():
    build, version = sys.argv[1], sys.argv[2]
    files = sorted(glob.glob(os.path.join(build, "meson-private", "*.pc")))
    problems = []
    for path in files:
        with open(path) as f:
            versions = [line.split(":", 1)[1].strip() for line in f
                        if line.startswith("Version:")]
        if versions != [version]:
            problems.append(f"{os.path.basename(path)} has version {versions or 'none'}, "
                            f"not {version}")
    if not files:
        problems.append(f"no pkg-config file in {build}/meson-private")
    for p in problems:
        print("check-pc-version: " + p)
    if problems:
        return 1
    print(f"check-pc-version: {len(files)} pkg-config files at version {version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
