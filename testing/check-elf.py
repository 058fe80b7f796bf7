#!/usr/bin/env python3
"""Checks what a dynamic linker sees in a built ELF object: its soname, its
NEEDED entries and its exported (defined, global or weak) dynamic symbols.
Works on any target architecture, since it reads the file with readelf."""
import argparse
import re
import subprocess
import sys

# A sanitizer build adds its runtimes to every instrumented object.
SANITIZER_RUNTIME = re.compile(r"^lib(asan|ubsan|lsan|tsan|hwasan)\.so(\.\d+)*$")


def readelf(*args):
    out = subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True)
    return out.stdout


def dynamic_entries(path, tag):
    vals = []
    for line in readelf("-d", path).splitlines():
        if f"({tag})" in line and "[" in line:
            vals.append(line[line.index("[") + 1 : line.rindex("]")])
    return vals


def exported(path, demangle):
    syms = set()
    args = ["--dyn-syms"] + (["-C"] if demangle else [])
    for line in readelf(*args, path).splitlines():
        parts = line.split(None, 7)
        if len(parts) < 8 or not parts[0].endswith(":"):
            continue
        _, _, _, typ, bind, _, ndx, name = parts
        if ndx == "UND" or bind not in ("GLOBAL", "WEAK", "UNIQUE"):
            continue
        name = name.split("@")[0].strip()
        if name:
            syms.add((name, typ))
    return syms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("object")
    ap.add_argument("--soname")
    ap.add_argument("--needed", help="comma-separated NEEDED entries that must be there; "
                    "with --allowed and --allow-sanitizer-runtimes, nothing else may be")
    ap.add_argument("--allowed", default="", help="comma-separated NEEDED entries that may be "
                    "there too (a toolchain links its unwinder directly on one target only)")
    ap.add_argument("--allow-sanitizer-runtimes", action="store_true")
    ap.add_argument("--no-needed", action="store_true", help="no NEEDED entry at all")
    ap.add_argument("--exports", help="file with one expected symbol a line ('# ' comments)")
    ap.add_argument("--export", action="append", default=[], help="an expected symbol")
    ap.add_argument("--type", help="every export must have this symbol type (OBJECT, FUNC)")
    ap.add_argument("--demangle", action="store_true")
    a = ap.parse_args()

    errors = []
    if a.soname is not None:
        got = dynamic_entries(a.object, "SONAME")
        if got != [a.soname]:
            errors.append(f"soname: expected {a.soname!r}, got {got}")
    needed = dynamic_entries(a.object, "NEEDED")
    if a.allow_sanitizer_runtimes:
        needed = [n for n in needed if not SANITIZER_RUNTIME.match(n)]
    if a.no_needed and needed:
        errors.append(f"NEEDED: expected none, got {needed}")
    if a.needed is not None:
        want = {x for x in a.needed.split(",") if x}
        allowed = {x for x in a.allowed.split(",") if x}
        errors += [f"missing NEEDED {n} (got {needed})" for n in sorted(want - set(needed))]
        errors += [f"unexpected NEEDED {n} (got {needed})" for n in needed
                   if n not in want | allowed]
        if len(needed) != len(set(needed)):
            errors.append(f"NEEDED entries repeat: {needed}")

    expected = set(a.export)
    if a.exports:
        with open(a.exports) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    expected.add(line)
    if a.exports or a.export:
        got = exported(a.object, a.demangle)
        names = {n for n, _ in got}
        for n in sorted(expected - names):
            errors.append(f"missing export: {n}")
        for n in sorted(names - expected):
            errors.append(f"unexpected export: {n}")
        if a.type:
            for n, t in sorted(got):
                if n in expected and t != a.type:
                    errors.append(f"export {n} has type {t}, expected {a.type}")

    for e in errors:
        print(f"{a.object}: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
