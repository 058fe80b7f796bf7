#!/usr/bin/env python3
"""Checks what a dynamic linker sees in a built ELF object: its soname, its
NEEDED entries and its exported (defined, global or weak) dynamic symbols.
Works on any target architecture, since it reads the file with readelf.

The exports are checked against what the library says it offers, never
against a list of its own: --header takes each public header the library
installs, and every function or object it declares for export must be
exported, with its type, and nothing else may be; --version-script takes the
library's linker map, and every export must be global there and every name
it lists literally must be exported. C++ names are compared demangled."""
import argparse
import collections
import fnmatch
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # no caches beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from header_exports import Header  # noqa: E402
from header_tokens import HeaderError  # noqa: E402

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


Symbol = collections.namedtuple("Symbol", "raw name type")


def exported(path):
    """The defined global symbols: raw name, demangled name, type."""

    def rows(*flags):
        out = []
        for line in readelf("--dyn-syms", *flags, path).splitlines():
            parts = line.split(None, 7)
            if len(parts) < 8 or not parts[0].endswith(":"):
                continue
            _, _, _, typ, bind, _, ndx, name = parts
            if ndx == "UND" or bind not in ("GLOBAL", "WEAK", "UNIQUE"):
                continue
            name = name.split("@")[0].strip()
            if name:
                out.append((parts[0], typ, name))
        return out

    raw, demangled = rows(), rows("-C")
    assert [r[0] for r in raw] == [d[0] for d in demangled]
    return [Symbol(r[2], d[2], r[1]) for r, d in zip(raw, demangled)]


# ---- version scripts -------------------------------------------------------


def version_script(path):
    """The global entries of an anonymous version script: (C++?, pattern)."""
    with open(path) as f:
        text = re.sub(r"/\*.*?\*/|#[^\n]*", "", f.read(), flags=re.S)
    entries, section, lang = [], None, []
    for m in re.finditer(r'extern\s+"(C\+\+|C)"\s*\{|"[^"]*"|\b(?:global|local)\s*:|[^\s;{}"]+|[{}]',
                         text):
        t = m.group(0)
        if t.startswith("extern"):
            lang.append(m.group(1) == "C++")
        elif t == "}":
            if lang:
                lang.pop()
        elif t == "{":
            continue
        elif t.endswith(":") and re.fullmatch(r"(global|local)\s*:", t):
            section = t[:-1].strip()
        elif section == "global":
            cxx = bool(lang and lang[-1])
            if t.startswith('"'):
                entries.append((cxx, t[1:-1], False))
            else:
                entries.append((cxx, t, any(c in t for c in "*?[")))
    return entries


def matches(entry, sym):
    cxx, pattern, glob = entry
    name = sym.name if cxx else sym.raw
    return fnmatch.fnmatchcase(name, pattern) if glob else name == pattern


# ---- checks ----------------------------------------------------------------


def check_exports(a, syms):
    errors = []
    got = collections.Counter(s.name for s in syms)
    if a.header:
        want, types = collections.Counter(), {}
        for h in a.header:
            parsed = Header(h)
            want += parsed.names
            types.update(parsed.types)
        headers = ", ".join(a.header)
        for n in sorted(want):
            if got[n] < want[n]:
                errors.append(f"missing export: {n} ({got[n]} exported, {want[n]} declared "
                              f"in {headers})")
        for n in sorted(got):
            if got[n] > want[n]:
                errors.append(f"unexpected export: {n} ({got[n]} exported, {want[n]} declared "
                              f"in {headers})")
        for s in sorted(syms):
            if s.name in types and s.type != types[s.name]:
                errors.append(f"export {s.name} has type {s.type}, declared as {types[s.name]}")
    if a.version_script:
        entries = version_script(a.version_script)
        for s in sorted(syms):
            if not any(matches(e, s) for e in entries):
                errors.append(f"unexpected export: {s.name} (not global in {a.version_script})")
        for e in entries:
            if not e[2] and not any(matches(e, s) for s in syms):
                errors.append(f"missing export: {e[1]} (global in {a.version_script})")
    if a.type:
        for s in sorted(syms):
            if s.type != a.type:
                errors.append(f"export {s.name} has type {s.type}, expected {a.type}")
    return errors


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
    ap.add_argument("--header", action="append", default=[],
                    help="a public header: exactly what it declares for export is exported")
    ap.add_argument("--version-script", help="the linker map: every export is global in it, "
                    "and every name it lists is exported")
    ap.add_argument("--type", help="every export must have this symbol type (OBJECT, FUNC)")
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

    if a.header or a.version_script or a.type:
        try:
            errors += check_exports(a, exported(a.object))
        except HeaderError as e:
            errors.append(f"header not understood: {e}")

    for e in errors:
        print(f"{a.object}: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
