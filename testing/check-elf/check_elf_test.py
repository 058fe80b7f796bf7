#!/usr/bin/env python3
"""check-elf.py against libraries whose faults are known: each case names
the exact errors it must report, or none. Headers with one declaration
changed are written next to the real one, so each case holds one fault.

usage: check_elf_test.py CHECK_ELF GOOD_LIB FAULT_LIB HEADER MAP"""
import os
import subprocess
import sys
import tempfile

check_elf, good, fault, header, vmap = sys.argv[1:6]


def edited(old, new):
    """The header with one declaration replaced."""
    with open(header) as f:
        text = f.read()
    assert old in text, old
    path = os.path.join(tmp, f"edited-{len(os.listdir(tmp))}.h")
    with open(path, "w") as f:
        f.write(text.replace(old, new))
    return path


def cases():
    g = os.path.basename(good)
    return [
        ("built as declared", good,
         ["--header", header, "--version-script", vmap, "--soname", g.split(".so")[0] + ".so.1"], []),
        ("one declared function missing, one undeclared exported: the header", fault,
         ["--header", header],
         ["missing export: elfcheck_version ", "unexpected export: elfcheck_undeclared "]),
        ("one declared function missing, one undeclared exported: the version script", fault,
         ["--version-script", vmap],
         ["unexpected export: elfcheck_undeclared ", "missing export: elfcheck_version "]),
        ("a C++ member's signature differs", good,
         ["--header", edited("virtual int next(const Counter *other);",
                             "virtual int next(const Counter *other) const;")],
         ["missing export: elfcheck::Counter::next(elfcheck::Counter const*) const ",
          "unexpected export: elfcheck::Counter::next(elfcheck::Counter const*) "]),
        ("a C++ function's parameter type differs", good,
         ["--header", edited("int twice(unsigned value);", "int twice(long value);")],
         ["missing export: elfcheck::twice(long) ",
          "unexpected export: elfcheck::twice(unsigned int) "]),
        ("the destructor not virtual: no deleting destructor and no vtable expected", good,
         ["--header", edited("    virtual ~Counter();\n    virtual int next(const Counter *other);",
                             "    ~Counter();\n    int next(const Counter *other);")],
         ["unexpected export: elfcheck::Counter::~Counter() ",
          "unexpected export: typeinfo for elfcheck::Counter ",
          "unexpected export: typeinfo name for elfcheck::Counter ",
          "unexpected export: vtable for elfcheck::Counter "]),
        ("a function declared as an object", good,
         ["--header", edited("int elfcheck_sum(int a, int b);", "extern const int elfcheck_sum;")],
         ["export elfcheck_sum has type FUNC, declared as OBJECT"]),
        ("every export a function", good, ["--type", "FUNC"],
         ["export elfcheck_limits has type OBJECT, expected FUNC",
          "export typeinfo for elfcheck::Counter has type OBJECT, expected FUNC",
          "export typeinfo name for elfcheck::Counter has type OBJECT, expected FUNC",
          "export vtable for elfcheck::Counter has type OBJECT, expected FUNC"]),
        ("a declaration the parser cannot read fails, never passes", good,
         ["--header", edited("extern const int elfcheck_limits[2];",
                             "extern int (*elfcheck_hook)(void);")],
         ["header not understood: "]),
        ("another soname", good, ["--soname", "libelfcheck.so.2"], ["soname: expected "]),
        ("no NEEDED entry expected", good, ["--no-needed"], ["NEEDED: expected none, got "]),
    ]


failed = 0
with tempfile.TemporaryDirectory() as tmp:
    table = cases()
    for name, lib, args, want in table:
        r = subprocess.run([sys.executable, check_elf, lib, *args], capture_output=True, text=True)
        errors = [line.removeprefix(f"{lib}: ") for line in r.stderr.splitlines()]
        problems = []
        if r.returncode != (1 if want else 0):
            problems.append(f"exit status {r.returncode}")
        if len(errors) != len(want) or not all(
            any(e.startswith(w) for e in errors) for w in want
        ):
            problems.append(f"reported {errors}, expected {want}")
        if problems:
            failed += 1
            print(f"FAIL - {name}: {'; '.join(problems)}")
        else:
            print(f"ok - {name}")
print(f"{len(table) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
