#!/usr/bin/env python3
"""Writes the description of the launch signals that kovald-daemon consumes,
for a launcher's author: the signals of each interface description given,
taken from it as they are, so nothing is written twice.

usage: launch-signals.py OUTPUT DESCRIPTION.xml..."""
import sys
import xml.etree.ElementTree as ET

HEADER = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<!--
  The signals an application launcher sends that kovald-daemon acts on,
  from the descriptions of their interfaces (generated; see
  kovald-daemon(8)): ProcPrelaunch on /Org/Quarn/KovalD/Process, AppLaunch
  on /Org/Quarn/Lumo/AppStatus. Only root may send them.
-->
"""


def main():
    out, sources = sys.argv[1], sys.argv[2:]
    node = ET.Element("node")
    for source in sources:
        for interface in ET.parse(source).getroot().iter("interface"):
            signals = interface.findall("signal")
            if signals:
                kept = ET.SubElement(node, "interface", name=interface.get("name"))
                kept.extend(signals)
    if not len(node):
        sys.exit("launch-signals.py: no signal in " + " ".join(sources))
    ET.indent(node)
    with open(out, "w", encoding="utf-8") as f:
        f.write(HEADER + ET.tostring(node, encoding="unicode") + "\n")


if __name__ == "__main__":
    main()
