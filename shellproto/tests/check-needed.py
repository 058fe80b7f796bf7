#!/usr/bin/env python3
"""Compares the NEEDED entries of a built ELF object with an expected set.

--needed names the entries that must be there; --allowed names those that may
be there as well (a toolchain links its unwinder directly on one target and
through libstdc++ on another); anything else fails.

In a sanitizer build the compiler adds its runtimes (libasan, libubsan, ...)
to every instrumented object; --allow-sanitizer-runtimes accepts those and
nothing else beyond the expected set, so the check stays exact otherwise."""
import argparse
import re
import subprocess
import sys

SANITIZER_RUNTIME = re.compile(r"^lib(asan|ubsan|lsan|tsan|hwasan)\.so(\.\d+)*$")


def needed(path):
    out = subprocess.run(["readelf", "-W", "-d", path], check=True, capture_output=True,
                         text=True).stdout
    return [line[line.index("[") + 1:line.rindex("]")] for line in out.splitlines()
            if "(NEEDED)" in line and "[" in line]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("object")
    ap.add_argument("--needed", required=True, help="comma-separated expected NEEDED entries")
    ap.add_argument("--allowed", default="", help="comma-separated optional NEEDED entries")
    ap.add_argument("--allow-sanitizer-runtimes", action="store_true")
    a = ap.parse_args()

    want = {x for x in a.needed.split(",") if x}
    allowed = {x for x in a.allowed.split(",") if x}
    got = needed(a.object)
    if a.allow_sanitizer_runtimes:
        got = [n for n in got if not SANITIZER_RUNTIME.match(n)]
    errors = [f"missing NEEDED {n}" for n in sorted(want - set(got))]
    errors += [f"unexpected NEEDED {n}" for n in got if n not in want | allowed]
    if len(got) != len(set(got)):
        errors.append(f"NEEDED entries repeat: {got}")
    for e in errors:
        print(f"{a.object}: {e} (got {got})", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
