"""What a step found: passed, failed and skipped checks, read once from
where the step wrote them (Meson's test log, or "ok - "/"FAIL - " lines)."""

import json
import re
from dataclasses import dataclass, field


@dataclass
class Tally:
    passed: int = 0
    failed: int = 0
    skipped: int = 0
    # Names of what failed, and a few words on why where a step knows.
    failures: list = field(default_factory=list)
    notes: list = field(default_factory=list)

    def __iadd__(self, other):
        self.passed += other.passed
        self.failed += other.failed
        self.skipped += other.skipped
        self.failures += other.failures
        self.notes += other.notes
        return self

    @property
    def ok(self):
        return self.failed == 0

    def counts(self):
        return f"{self.passed} passed, {self.failed} failed, {self.skipped} skipped"


def failed(why):
    return Tally(failed=1, failures=[why])


SANITIZER_REPORT = re.compile(r"(WARNING|ERROR): \w+Sanitizer: |: runtime error: ")


def why_failed(output, most=12):
    """The lines of a failed test's output that say why: GoogleTest's
    failure reports with the lines after them, else the output's end, so
    that a run whose build tree is gone (CI) still shows the cause. A
    sanitizer's report counts as a failure report."""
    lines = output.splitlines()
    picked = []
    for i, line in enumerate(lines):
        if ("Failure" in line or (line.startswith("[  FAILED  ]") and "ms)" in line)
                or SANITIZER_REPORT.search(line)):
            picked += lines[i:i + 4]
    return (picked or lines[-6:])[:most]


def meson_log(path):
    """Meson's testlog JSON: one record a line, one line a test."""
    t = Tally()
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                record = json.loads(line)
                result = record.get("result", "")
                if result in ("OK", "EXPECTEDFAIL"):
                    t.passed += 1
                elif result == "SKIP":
                    t.skipped += 1
                else:
                    t.failed += 1
                    t.failures.append(f"{record.get('name', '?')} ({result})")
                    t.failures += ["    " + l for l in why_failed(record.get("stdout", ""))]
    except FileNotFoundError:
        return failed(f"no test log at {path}")
    return t


def check_lines(path):
    """A script's own checks: one "ok - NAME" or "FAIL - NAME" line each."""
    t = Tally()
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("ok - "):
                    t.passed += 1
                elif line.startswith("FAIL - "):
                    t.failed += 1
                    t.failures.append(line[len("FAIL - "):].strip())
    except FileNotFoundError:
        pass
    return t
