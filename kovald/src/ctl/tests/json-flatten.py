#!/usr/bin/env python3
"""Checks that each line of the file named is one JSON document (strictly:
no NaN, no duplicate keys) and prints each scalar as PATH=VALUE, the value
JSON-encoded; documents are numbered, so PATH starts with the line index."""
import json
import sys


def no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def reject(token):
    raise ValueError("not JSON: " + token)


def walk(prefix, value):
    if isinstance(value, dict):
        for k, v in value.items():
            walk(prefix + "." + k, v)
    elif isinstance(value, list):
        print(prefix + ".length=" + str(len(value)))
        for i, v in enumerate(value):
            walk(prefix + "." + str(i), v)
    else:
        print(prefix + "=" + json.dumps(value))


with open(sys.argv[1]) as f:
    for n, line in enumerate(f):
        walk(str(n), json.loads(line, object_pairs_hook=no_duplicates, parse_constant=reject))
