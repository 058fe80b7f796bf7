#!/usr/bin/env python3
"""A strict reader of the Prometheus text exposition format (0.0.4): checks
the file named and prints each sample as one JSON line
{"name": ..., "labels": {...}, "value": ...}; any fault is one line on
standard error and exit status 1.

Strict where the format is: UTF-8 only; # HELP and # TYPE at most once per
family and before its samples; a family's samples together; metric and
label names of the allowed characters; label values with only the escapes
\\\\, \\" and \\n; no series twice; a counter's value not negative."""
import json
import math
import re
import sys

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


class Fault(Exception):
    pass


def family_of(name, types):
    for suffix in ("_bucket", "_sum", "_count"):
        base = name[: -len(suffix)] if name.endswith(suffix) else None
        if base and types.get(base) in ("histogram", "summary"):
            return base
    return name


def parse_labels(text, pos):
    """Parses {a="b",...} at text[pos] == '{'; returns (labels, end)."""
    labels = {}
    pos += 1
    while True:
        if text.startswith("}", pos):
            return labels, pos + 1
        m = LABEL.match(text, pos)
        if not m:
            raise Fault(f"bad label name at column {pos + 1}")
        key = m.group(0)
        pos = m.end()
        if not text.startswith('="', pos):
            raise Fault(f"label {key} without =\"")
        pos += 2
        value = []
        while True:
            if pos >= len(text):
                raise Fault(f"label {key}: value not closed")
            c = text[pos]
            if c == "\\":
                nxt = text[pos + 1 : pos + 2]
                if nxt not in ("\\", '"', "n"):
                    raise Fault(f"label {key}: invalid escape \\{nxt}")
                value.append("\n" if nxt == "n" else nxt)
                pos += 2
            elif c == '"':
                pos += 1
                break
            else:
                value.append(c)
                pos += 1
        if key in labels:
            raise Fault(f"label {key} twice")
        labels[key] = "".join(value)
        if text.startswith(",", pos):
            pos += 1
        elif not text.startswith("}", pos):
            raise Fault(f"expected , or }} after label {key}")


def parse_value(text):
    if text in ("NaN", "+Inf", "-Inf", "Inf"):
        return float(text.replace("Inf", "inf").replace("NaN", "nan"))
    if not re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text):
        raise Fault(f"not a number: {text!r}")
    return float(text)


def parse(data):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Fault(f"not UTF-8: {e}")
    if text and not text.endswith("\n"):
        raise Fault("the last line has no newline")
    helps, types, seen, done = {}, {}, set(), set()
    current = None
    samples = []
    for number, line in enumerate(text.split("\n")[:-1], 1):
        try:
            if line.startswith("#"):
                parts = line.split(" ", 3)
                if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                    name = parts[2]
                    if not NAME.fullmatch(name):
                        raise Fault(f"bad metric name {name!r}")
                    if name in done or (current != name and any(
                            family_of(s["name"], types) == name for s in samples)):
                        raise Fault(f"# {parts[1]} {name} after its samples")
                    table = helps if parts[1] == "HELP" else types
                    if name in table:
                        raise Fault(f"second # {parts[1]} for {name}")
                    rest = parts[3] if len(parts) > 3 else ""
                    if parts[1] == "TYPE" and rest not in TYPES:
                        raise Fault(f"unknown type {rest!r}")
                    if parts[1] == "HELP" and re.search(r"\\[^\\n]", rest):
                        raise Fault("invalid escape in # HELP")
                    table[name] = rest
                continue
            if not line.strip():
                raise Fault("blank line")
            m = NAME.match(line)
            if not m:
                raise Fault("bad metric name")
            name = m.group(0)
            pos = m.end()
            labels = {}
            if line.startswith("{", pos):
                labels, pos = parse_labels(line, pos)
            fields = line[pos:].split(" ")
            if fields[0] != "" or len(fields) not in (2, 3):
                raise Fault("expected one space, a value and an optional timestamp")
            value = parse_value(fields[1])
            if len(fields) == 3 and not re.fullmatch(r"-?\d+", fields[2]):
                raise Fault(f"bad timestamp {fields[2]!r}")
            family = family_of(name, types)
            if family != current:
                if family in done:
                    raise Fault(f"samples of {family} are not together")
                if current is not None:
                    done.add(current)
                current = family
            if types.get(family) == "counter" and (value < 0 or math.isnan(value)):
                raise Fault(f"counter {name} is {fields[1]}")
            key = (name, tuple(sorted(labels.items())))
            if key in seen:
                raise Fault(f"series {name}{labels} twice")
            seen.add(key)
            samples.append({"name": name, "labels": labels, "value": value})
        except Fault as e:
            raise Fault(f"line {number}: {e}: {line!r}")
    return samples, helps, types


def main():
    # --tsv: NAME<TAB>the app label's UTF-8 bytes in hex (- for none)<TAB>VALUE,
    # for readers without a JSON library.
    tsv = sys.argv[1] == "--tsv"
    with open(sys.argv[-1], "rb") as f:
        data = f.read()
    try:
        samples, helps, types = parse(data)
    except Fault as e:
        print(f"prom-parse: {e}", file=sys.stderr)
        return 1
    for s in samples:
        family = family_of(s["name"], types)
        if family not in helps or family not in types:
            print(f"prom-parse: {family} lacks # HELP or # TYPE", file=sys.stderr)
            return 1
        if tsv:
            app = s["labels"].get("app")
            print(s["name"], app.encode().hex() if app is not None else "-", repr(s["value"]),
                  sep="\t")
        else:
            print(json.dumps(dict(s, type=types[family])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
