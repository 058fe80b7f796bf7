"""scripts/run-tests: the one test command. See usage() for what it reads."""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import runs as runs_table  # noqa: E402
from schedule import Scheduler, machine_slots, print_table, say, stop_everything  # noqa: E402


def usage(cores, slots, builds):
    names = "\n".join(f"  {r.name:<10} {r.what}" for r in runs_table.RUNS)
    return f"""usage: scripts/run-tests [-j N] [RUN...]
       scripts/run-tests --list | --help

Installs the Debian packages the suite needs (scripts/install-deps), then
runs the named runs, or all of them, side by side where the machine allows,
and ends with one table; the exit status is 0 when every check passed, 1
when one failed, 2 for a bad argument. Each step's log is in build/logs/.

Runs:
{names}

Options:
  -j N, --jobs N  at most N steps side by side (here: {slots}, of which {builds}
                  compiling at once, from {cores} cores and the memory available),
                  and one build more while all of them are tests
  --list          print the run names, one a line
  -h, --help      this text

Environment:
  RUN_TESTS_MESON_ARGS  more arguments for every "meson test" (e.g.
                        "--suite kovald" or a test's name)
  KOVALD_BOARD_CACHE    where the board's kernel and root tree are cached
                        (default /var/cache/kovald-board)
  KOVALD_BOARD_TIMEOUT  seconds before the board is stopped (default 900)
"""


def parse(argv, cores, slots, builds):
    known = {r.name for r in runs_table.RUNS}
    chosen, jobs = [], None
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("-h", "--help"):
            print(usage(cores, slots, builds), end="")
            sys.exit(0)
        if a == "--list":
            print("\n".join(r.name for r in runs_table.RUNS))
            sys.exit(0)
        if a in ("-j", "--jobs") or a.startswith(("-j", "--jobs=")):
            if a in ("-j", "--jobs"):
                i += 1
                value = argv[i] if i < len(argv) else ""
            else:
                value = a[len("--jobs="):] if a.startswith("--jobs=") else a[2:]
            if not value.isdigit() or int(value) < 1:
                bad(f"{a}: a number of steps (1 or more) expected")
            jobs = int(value)
        elif a in known:
            if a not in chosen:
                chosen.append(a)
        else:
            bad(f"unknown argument '{a}' (runs: {', '.join(r.name for r in runs_table.RUNS)})")
        i += 1
    return chosen or [r.name for r in runs_table.RUNS], jobs


def bad(text):
    print(f"run-tests: {text}\nTry 'scripts/run-tests --help'.", file=sys.stderr)
    sys.exit(2)


def needed_steps(all_steps, chosen):
    by_name = {s.name: s for s in all_steps}
    want = {s.name for s in all_steps if s.run in chosen}
    todo = list(want)
    while todo:
        for d in by_name[todo.pop()].deps:
            if d not in want:
                want.add(d)
                todo.append(d)
    return [s for s in all_steps if s.name in want]


def main(argv):
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    cores, slots, builds = machine_slots()
    chosen, jobs = parse(argv, cores, slots, builds)
    if jobs:
        slots = jobs
        builds = min(builds, jobs)
    start = time.monotonic()
    signal.signal(signal.SIGTERM, stop_everything)
    signal.signal(signal.SIGINT, stop_everything)
    if subprocess.run([os.path.join(top, "scripts", "install-deps")], check=False).returncode:
        say("installing dependencies failed")
        return 1
    logdir = os.path.join(top, "build", "logs")
    os.makedirs(logdir, exist_ok=True)
    os.environ.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    selected = [r for r in runs_table.RUNS if r.name in chosen]
    say(f"runs: {' '.join(r.name for r in selected)}; {cores} cores, "
        f"{slots} steps side by side, {builds} compiling")
    sched = Scheduler(needed_steps(runs_table.steps(), chosen), chosen, top, logdir, slots,
                      builds, cores)
    sched.run()
    total = print_table(selected, sched, time.monotonic() - start)
    return 0 if total.ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
