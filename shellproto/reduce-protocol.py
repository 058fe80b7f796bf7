#!/usr/bin/env python3
"""Writes a Wayland protocol description cut down to one protocol version.

Every request, event, enum and enum entry introduced after that version is
dropped and each interface announces the version itself, so that the code
generator lays out exactly the tables of that version and nothing newer can
be offered or dispatched through them."""
import argparse
import sys
import xml.etree.ElementTree as ET

CUT_ELEMENTS = ("request", "event", "enum")


def since(elem):
    try:
        return int(elem.get("since", "1"))
    except ValueError:
        sys.exit(f"reduce-protocol: bad since={elem.get('since')!r} on {elem.tag} {elem.get('name')!r}")


def reduce_interface(iface, version):
    declared = int(iface.get("version", "1"))
    if declared < version:
        sys.exit(f"reduce-protocol: interface {iface.get('name')!r} only has version {declared}")
    for child in list(iface):
        if child.tag in CUT_ELEMENTS and since(child) > version:
            iface.remove(child)
        elif child.tag == "enum":
            for entry in list(child):
                if entry.tag == "entry" and since(entry) > version:
                    child.remove(entry)
    iface.set("version", str(version))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", type=int, required=True)
    ap.add_argument("input")
    ap.add_argument("output")
    a = ap.parse_args()
    if a.version < 1:
        sys.exit("reduce-protocol: the version must be at least 1")

    tree = ET.parse(a.input)
    root = tree.getroot()
    if root.tag != "protocol":
        sys.exit(f"reduce-protocol: {a.input} is not a protocol description")
    interfaces = root.findall("interface")
    if not interfaces:
        sys.exit(f"reduce-protocol: {a.input} has no interface")
    for iface in interfaces:
        reduce_interface(iface, a.version)
    tree.write(a.output, encoding="UTF-8", xml_declaration=True)


if __name__ == "__main__":
    main()
