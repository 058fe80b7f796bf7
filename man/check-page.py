#!/usr/bin/env python3
"""Renders a manual page with groff's warnings on and checks that every
command, option and exit status a program's --help prints is in the page.

usage: check-page.py PAGE [--help-of PROGRAM]...

--help-of: a program whose usage, printed by --help, the page must hold.
Prints one line per problem and exits 1 when there is any."""
import argparse
import os
import re
import subprocess
import sys

problems = []


def problem(text):
    problems.append(text)
    print("check-page: " + text)


def render(page):
    # Warnings of every kind go to standard error; none is allowed.
    warn = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page],
                          capture_output=True, text=True)
    for line in warn.stderr.splitlines():
        problem(f"groff: {line}")
    if warn.returncode != 0:
        problem(f"groff ended with status {warn.returncode}")
    # Wide lines, no hyphenation and no overstriking: words come out whole.
    out = subprocess.run(["groff", "-man", "-Tutf8", "-rLL=300n", "-rHY=0", "-P-cbou", page],
                         capture_output=True, text=True)
    text = out.stdout
    for dash in ("\u2010", "\u2011", "\u2012", "\u2013", "\u2212"):
        text = text.replace(dash, "-")
    return text


def sections(text):
    """Section title -> its text, from the rendered page."""
    out, title = {}, ""
    for line in text.splitlines():
        if line and not line[0].isspace() and line.upper() == line and re.search(r"[A-Z]", line):
            title = line.strip()
            out.setdefault(title, "")
        else:
            out[title] = out.get(title, "") + line + "\n"
    return out


def help_text(program):
    env = dict(os.environ)
    # Nothing it could do on a system bus, should it ignore --help.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/check-page"
    try:
        r = subprocess.run([program, "--help"], capture_output=True, text=True, env=env,
                           timeout=30, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        r = None
    if r is not None and r.returncode == 0 and re.search(r"^usage:", r.stdout, re.I | re.M):
        return r.stdout
    problem(f"{os.path.basename(program)} --help printed no usage")
    return None


def help_items(text):
    commands, options, statuses = set(), set(), set()
    block = ""
    for line in text.splitlines():
        if re.match(r"^\S.*:\s*$", line):
            block = line.strip().rstrip(":").lower()
            continue
        if block == "commands":
            m = re.match(r"^ {1,4}([a-z][\w-]*)", line)
            if m:
                commands.add(m.group(1))
    options = set(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", text))
    m = re.search(r"exit status(.*?)(?:\n\s*\n|\Z)", text, re.I | re.S)
    if m:
        statuses = set(re.findall(r"\b(\d+)\b", m.group(1)))
    return commands, options, statuses


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("--help-of", action="append", default=[])
    args = parser.parse_args()
    name = os.path.basename(args.page)
    text = render(args.page)
    if not text.strip():
        problem(f"{name} renders to nothing")
    parts = sections(text)
    for title in ("NAME", "DESCRIPTION"):
        if title not in parts:
            problem(f"{name} has no {title} section")
    words = set(re.findall(r"[\w.-]+", text))
    for program in args.help_of:
        usage = help_text(program)
        if usage is None:
            continue
        commands, options, statuses = help_items(usage)
        for command in sorted(commands):
            if command not in words:
                problem(f"command {command!r} of --help is not in {name}")
        for option in sorted(options):
            if not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text):
                problem(f"option {option} of --help is not in {name}")
        status_text = parts.get("EXIT STATUS", "")
        if statuses and not status_text:
            problem(f"{name} has no EXIT STATUS section")
        for status in sorted(statuses, key=int):
            if not re.search(r"\b" + status + r"\b", status_text):
                problem(f"exit status {status} of --help is not in the EXIT STATUS of {name}")
    if problems:
        print(f"check-page: {len(problems)} problem(s) in {name}")
        return 1
    print(f"check-page: {name} renders cleanly and holds what --help prints")
    return 0


if __name__ == "__main__":
    sys.exit(main())
