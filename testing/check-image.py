#!/usr/bin/env python3
"""Checks an installed device image tree (meson install --destdir ROOT of a
build set up with --prefix=/usr --libdir=lib, or the device's Debian
packages unpacked into ROOT): every deliverable at its
place with its soname and for the target's machine, the plug-ins in
/usr/lib without a link to libkovald-common, the systemd unit, the bus
policy, the sample configuration, and nothing else: no test fixture, no
file that no deliverable or platform layer accounts for.

The Debian packages put the libraries, the PAM module and the pkg-config
files in the multiarch directory (--multiarch TRIPLET); the plug-ins stay
in /usr/lib.

usage: check-image.py ROOT [--machine ARM] [--class ELF32] [--multiarch TRIPLET]
Prints one line per problem and exits 1 when there is any."""
import argparse
import configparser
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

PROGRAMS = ["kovald-daemon", "kovaldctl", "keygrab-probe", "halvane-init-db", "userdir-mount"]
# Installed only when the build asks for it (-Dheadless_compositor=true).
OPTIONAL_PROGRAMS = ["headless-compositor"]
# soname -> what it is; the optional ones are installed only in some builds.
LIBRARIES = {
    "libkovald-proc-usage.so.0": "plug-in",
    "libkovald-proc-manager.so.0": "plug-in",
    "libcressa-evdev.so.0": "deliverable",
    "libshellproto-server.so.0": "deliverable",
    "libmotionlog-server.so.4": "deliverable",
    "libmotionlog-client.so.4": "deliverable",
    "libkovald-common.so.0": "platform",
    "libvesk.so.0": "platform",
    "libcressa.so.0": "platform",
    "libquarn-extension-client.so.0": "platform",
    "libhalvane-commons.so.1": "platform",
    "libqnplatform-config-2.0.so.2": "platform",
    "libsmack.so.1": "optional",  # ours, only when the system has none
}
PAM_MODULE = "security/pam_userlabel.so"  # in the library directory
# meson install puts units under the prefix; Debian 12's packages under
# /lib (the same directory once /usr is merged).
UNIT_DIRS = ["usr/lib/systemd/system", "lib/systemd/system"]
METRICS_UNITS = ["kovaldctl-metrics.service", "kovaldctl-metrics.timer"]
# Built only where scdoc is installed.
MAN_PAGES = ["usr/share/man/man1/kovaldctl.1", "usr/share/man/man8/kovald-daemon.8",
             "usr/share/man/man8/userdir-mount.8", "usr/share/man/man8/halvane-init-db.8",
             "usr/share/man/man8/pam_userlabel.8"]
POLICY = "usr/share/dbus-1/system.d/org.quarn.kovald.conf"
ACTIVATION = "usr/share/dbus-1/system-services/org.quarn.kovald.service"
COMPLETION = "usr/share/bash-completion/completions/kovaldctl"
# The metrics service's system user.
SYSUSERS = "usr/lib/sysusers.d/kovaldctl-metrics.conf"
INTERFACES = ["usr/share/dbus-1/interfaces/org.quarn.kovald.process.xml",
              "usr/share/dbus-1/interfaces/org.quarn.kovald.launch-signals.xml"]
CONFIG = "etc/kovald/proc-manager.conf"

problems = []


def problem(text):
    problems.append(text)
    print("check-image: " + text)


def readelf(*args):
    out = subprocess.run(["readelf", "-W", *args], capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else None


def elf_facts(path):
    header = readelf("-h", path)
    if header is None:
        return None
    facts = {"class": "", "machine": "", "type": "", "soname": None, "needed": [], "runpath": []}
    for line in header.splitlines():
        key, _, value = line.strip().partition(":")
        if key == "Class":
            facts["class"] = value.strip()
        elif key == "Machine":
            facts["machine"] = value.strip()
        elif key == "Type":
            facts["type"] = value.split()[0] if value.split() else ""
    for line in (readelf("-d", path) or "").splitlines():
        m = re.search(r"\((\w+)\)\s.*\[(.*)\]", line)
        if not m:
            continue
        tag, value = m.groups()
        if tag == "SONAME":
            facts["soname"] = value
        elif tag == "NEEDED":
            facts["needed"].append(value)
        elif tag in ("RUNPATH", "RPATH"):
            facts["runpath"].extend(value.split(":"))
    return facts


def check_elf(root, rel, args, soname=None):
    path = os.path.join(root, rel)
    if not os.path.exists(path):
        problem(f"/{rel} is missing")
        return None
    facts = elf_facts(path)
    if facts is None:
        problem(f"/{rel} is not an ELF object")
        return None
    if args.machine not in facts["machine"]:
        problem(f"/{rel} is built for {facts['machine']!r}, not {args.machine}")
    if facts["class"] != args.elf_class:
        problem(f"/{rel} is {facts['class']}, not {args.elf_class}")
    if soname is not None and facts["soname"] != soname:
        problem(f"/{rel} has soname {facts['soname']!r}, not {soname!r}")
    for entry in facts["runpath"]:
        # The image runs from /usr/lib; a path into a build tree is a leak.
        if entry != "/usr/lib":
            problem(f"/{rel} has run-time search path {entry!r}")
    return facts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--machine", default="ARM")
    parser.add_argument("--class", dest="elf_class", default="ELF32")
    parser.add_argument("--multiarch", metavar="TRIPLET",
                        help="libraries in /usr/lib/TRIPLET, as the packages put them")
    args = parser.parse_args()
    root = args.root
    lib_rel = "usr/lib/" + args.multiarch if args.multiarch else "usr/lib"
    accounted = set()

    for program in PROGRAMS:
        rel = f"usr/bin/{program}"
        accounted.add(rel)
        facts = check_elf(root, rel, args)
        if facts and facts["type"] not in ("EXEC", "DYN"):
            problem(f"/{rel} is not a program ({facts['type']})")
    for program in OPTIONAL_PROGRAMS:
        rel = f"usr/bin/{program}"
        if os.path.lexists(os.path.join(root, rel)):
            accounted.add(rel)
            check_elf(root, rel, args)
    daemon = elf_facts(os.path.join(root, "usr/bin/kovald-daemon")) or {"needed": []}
    if "libkovald-common.so.0" not in daemon["needed"]:
        problem("kovald-daemon does not link libkovald-common.so.0")
    init_db = elf_facts(os.path.join(root, "usr/bin/halvane-init-db")) or {"runpath": []}
    if init_db["runpath"] != ["/usr/lib"]:
        problem(f"halvane-init-db has run-time search path {init_db['runpath']}, not /usr/lib")

    for soname, kind in LIBRARIES.items():
        # The daemon opens its plug-ins from /usr/lib whatever the libdir.
        where = "usr/lib" if kind == "plug-in" else lib_rel
        rel = f"{where}/{soname}"
        if kind == "optional" and not os.path.lexists(os.path.join(root, rel)):
            continue
        facts = check_elf(root, rel, args, soname)
        # The file the soname names, its versioned file and the link for
        # the linker belong to it.
        base = soname[: soname.index(".so") + 3]
        lib_dir = os.path.join(root, where)
        for name in os.listdir(lib_dir) if os.path.isdir(lib_dir) else []:
            if name == base or name.startswith(soname):
                accounted.add(f"{where}/{name}")
        if kind == "plug-in" and facts and "libkovald-common.so.0" in facts["needed"]:
            problem(f"plug-in {soname} links libkovald-common: it must bind to the daemon's copy")

    pam_module = f"{lib_rel}/{PAM_MODULE}"
    accounted.add(pam_module)
    check_elf(root, pam_module, args, "pam_userlabel.so")

    unit_dir = next((d for d in UNIT_DIRS if os.path.exists(os.path.join(root, d, "kovald.service"))),
                    UNIT_DIRS[0])
    UNIT = f"{unit_dir}/kovald.service"
    accounted.add(UNIT)
    for name in METRICS_UNITS:
        rel = f"{unit_dir}/{name}"
        accounted.add(rel)
        if not os.path.exists(os.path.join(root, rel)):
            problem(f"/{rel} is missing")
    # Packages ship the pages compressed.
    pages = [p + gz for p in MAN_PAGES for gz in ("", ".gz") if os.path.exists(os.path.join(root, p + gz))]
    if pages and len(pages) != len(MAN_PAGES):
        problem(f"manual pages missing: {sorted(set(MAN_PAGES) - set(pages))}")
    accounted.update(pages)
    try:
        unit = configparser.ConfigParser(strict=False, interpolation=None)
        unit.optionxform = str
        unit.read_string(open(os.path.join(root, UNIT)).read())
        if unit.get("Service", "ExecStart", fallback="") != "/usr/bin/kovald-daemon":
            problem(f"/{UNIT} does not start /usr/bin/kovald-daemon")
        if unit.get("Install", "Alias", fallback="") != "dbus-org.quarn.kovald.service":
            problem(f"/{UNIT} has no Alias=dbus-org.quarn.kovald.service")
        if "man:kovald-daemon(8)" not in unit.get("Unit", "Documentation", fallback=""):
            problem(f"/{UNIT} does not name man:kovald-daemon(8)")
    except (OSError, configparser.Error) as e:
        problem(f"/{UNIT}: {e}")

    accounted.add(POLICY)
    try:
        tree = ET.parse(os.path.join(root, POLICY))
        if not any(e.get("own") == "org.quarn.kovald" for e in tree.iter("allow")):
            problem(f"/{POLICY} lets nobody own org.quarn.kovald")
    except (OSError, ET.ParseError) as e:
        problem(f"/{POLICY}: {e}")

    accounted.add(ACTIVATION)
    try:
        activation = configparser.ConfigParser(strict=False, interpolation=None)
        activation.optionxform = str
        activation.read_string(open(os.path.join(root, ACTIVATION)).read())
        if (activation.get("D-BUS Service", "Name", fallback="") != "org.quarn.kovald"
                or activation.get("D-BUS Service", "SystemdService", fallback="")
                != "kovald.service"):
            problem(f"/{ACTIVATION} does not start kovald.service for org.quarn.kovald")
    except (OSError, configparser.Error) as e:
        problem(f"/{ACTIVATION}: {e}")

    for rel in INTERFACES:
        accounted.add(rel)
        try:
            if ET.parse(os.path.join(root, rel)).getroot().find("interface") is None:
                problem(f"/{rel} describes no interface")
        except (OSError, ET.ParseError) as e:
            problem(f"/{rel}: {e}")

    accounted.add(COMPLETION)
    try:
        if "complete " not in open(os.path.join(root, COMPLETION)).read():
            problem(f"/{COMPLETION} registers no completion")
    except OSError as e:
        problem(f"/{COMPLETION}: {e}")

    accounted.add(SYSUSERS)
    try:
        if not re.search(r"^u\s+kovald-metrics\s", open(os.path.join(root, SYSUSERS)).read(), re.M):
            problem(f"/{SYSUSERS} declares no kovald-metrics user")
    except OSError as e:
        problem(f"/{SYSUSERS}: {e}")

    accounted.add(CONFIG)
    try:
        text = open(os.path.join(root, CONFIG)).read()
        if "[proc-manager.oom_score_predefined_app]" not in text:
            problem(f"/{CONFIG} lacks the predefined application section")
    except OSError as e:
        problem(f"/{CONFIG}: {e}")

    for dirpath, _, files in os.walk(root):
        for name in files:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            if rel in accounted:
                continue
            if rel.startswith("usr/include/") and name.endswith(".h"):
                continue
            if rel.startswith(lib_rel + "/pkgconfig/") and name.endswith(".pc"):
                continue
            # What every Debian package carries of its own.
            if re.fullmatch(r"usr/share/doc/[a-z0-9.+-]+/(copyright|changelog\.gz)", rel):
                continue
            if re.fullmatch(r"usr/share/lintian/overrides/[a-z0-9.+-]+", rel):
                continue
            problem(f"/{rel} is not part of the image (a test fixture or a stray file)")

    if problems:
        print(f"check-image: {len(problems)} problem(s) in {root}")
        return 1
    print(f"check-image: {root} holds the device image")
    return 0


if __name__ == "__main__":
    sys.exit(main())
