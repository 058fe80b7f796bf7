"""Runs steps side by side as their dependencies and the machine allow,
and says what it is doing: each run's start and end, a heartbeat while
anything is still running, and one table at the end."""

import os
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from tally import Tally, failed

HEARTBEAT_S = 45

# The commands running now, each the leader of its own session.
_LIVE = set()
_LIVE_LOCK = threading.Lock()


def stop_everything(signum, _frame):
    """SIGINT or SIGTERM to the driver: every step's processes get SIGTERM,
    then SIGKILL what is left after a few seconds, and the driver exits as
    a process killed by that signal would."""
    with _LIVE_LOCK:
        live = list(_LIVE)
    say(f"stopping on signal {signum}: {len(live)} command(s) running")
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 0)):
        for p in live:
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                pass
        end = time.monotonic() + wait
        while wait and time.monotonic() < end and any(p.poll() is None for p in live):
            time.sleep(0.1)
    os._exit(128 + signum)


def say(text):
    print(f"run-tests: {text}", flush=True)


def duration(seconds):
    seconds = int(seconds)
    return f"{seconds // 60}m{seconds % 60:02d}s" if seconds >= 60 else f"{seconds}s"


@dataclass
class Step:
    name: str
    run: str
    action: object  # callable(Context) -> Tally
    deps: list = field(default_factory=list)
    # A build compiles on every core it is given: only a few go at once.
    build: bool = False
    # Of what it did, only a failure counts (a build, a preparation).
    quiet: bool = False


class Context:
    """What an action gets: where to log, how many cores, and a way to run
    a command into its log."""

    def __init__(self, step, top, logdir, cores, machine_cores):
        self.step = step
        self.top = top
        # The cores this step may keep busy, and all of them (a load limit
        # is the whole machine's).
        self.cores = cores
        self.machine_cores = machine_cores
        self.log = os.path.join(logdir, step.name.replace(" ", "-") + ".log")
        # CPU seconds of the commands run, with what they waited for.
        self.cpu = 0.0

    def sh(self, argv, env=None, cwd=None, stdout_to=None):
        """Runs argv with its output appended to the step's log (or to
        stdout_to); returns its exit status."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(stdout_to or self.log, "a", encoding="utf-8") as out:
            out.write(f"$ {' '.join(argv)}\n")
            out.flush()
            # A session of its own, so that a stop of the driver reaches
            # everything the command started (ninja's compilers, an
            # emulator, a container) and nothing of the driver's caller.
            p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=full_env,
                                 cwd=cwd or self.top, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
            with _LIVE_LOCK:
                _LIVE.add(p)
            try:
                _, status, usage = os.wait4(p.pid, 0)
                p.returncode = os.waitstatus_to_exitcode(status)
                self.cpu += usage.ru_utime + usage.ru_stime
                return p.returncode
            finally:
                with _LIVE_LOCK:
                    _LIVE.discard(p)

    def tail(self, lines=15, match=None):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                # Without the lines the driver wrote itself.
                text = [l for l in f.read().splitlines() if not l.startswith(("$ ", "# "))]
        except FileNotFoundError:
            return []
        if match:
            hits = [l for l in text if match(l)]
            if hits:
                return hits[:lines]
        return text[-lines:]


class Scheduler:
    def __init__(self, steps, runs, top, logdir, slots, build_slots, cores):
        # runs: the names of the runs asked for; the steps of others that
        # they need run too, but only these are reported.
        self.steps = {s.name: s for s in steps}
        self.order = [s.name for s in steps]
        self.runs = runs
        self.top, self.logdir = top, logdir
        self.slots, self.build_slots, self.cores = slots, build_slots, cores
        self.results = {}
        self.cpu = {}
        self.started = {}
        self.ended = {}
        self.running = set()
        self.lock = threading.Condition()

    def _deps_state(self, step):
        """None while a dependency is still to come, else the names of the
        dependencies that failed."""
        bad = []
        for d in step.deps:
            if d not in self.results:
                return None
            if not self.results[d].ok:
                bad.append(d)
        return bad

    def _run_step(self, step, cores):
        ctx = Context(step, self.top, self.logdir, cores, self.cores)
        with open(ctx.log, "w", encoding="utf-8") as f:
            f.write(f"# {step.name} ({step.run})\n")
        try:
            tally = step.action(ctx)
        except Exception as e:  # a fault of the driver itself: name it, go on
            tally = failed(f"{step.name}: {type(e).__name__}: {e}")
        if not tally.ok:
            tally.notes.append(f"log: {os.path.relpath(ctx.log, self.top)}")
        with self.lock:
            self.results[step.name] = tally
            self.cpu[step.name] = ctx.cpu
            self.ended[step.name] = time.monotonic()
            self.running.discard(step.name)
            self._report_end(step, tally)
            self.lock.notify_all()

    def _run_steps(self, run):
        return [n for n in self.order if self.steps[n].run == run]

    def _report_start(self, step):
        first = all(n not in self.started for n in self._run_steps(step.run))
        self.started[step.name] = time.monotonic()
        if first and step.run in self.runs:
            say(f"[{step.run}] started")
        say(f"[{step.run}] {step.name} ...")

    def _report_end(self, step, tally):
        took = self.ended[step.name] - self.started[step.name]
        state = "done" if tally.ok else "FAILED"
        say(f"[{step.run}] {step.name} {state} in {duration(took)}, "
            f"{duration(self.cpu.get(step.name, 0))} of CPU")
        for why in tally.failures[:60]:
            say(f"[{step.run}]   {why}")
        for note in tally.notes:
            say(f"[{step.run}]   {note}")
        names = self._run_steps(step.run)
        if step.run in self.runs and all(n in self.results for n in names):
            total = self.run_tally(step.run)
            begin = min(self.started.get(n, self.ended[n]) for n in names)
            say(f"[{step.run}] {'ok' if total.ok else 'FAILED'} after "
                f"{duration(time.monotonic() - begin)}: {total.counts()}")

    def run_tally(self, run):
        t = Tally()
        for n in self._run_steps(run):
            r = self.results.get(n)
            if r is None:
                continue
            if self.steps[n].quiet and r.ok:
                continue
            t += Tally(r.passed, r.failed, r.skipped, list(r.failures))
        return t

    def _heartbeat(self, stop):
        while not stop.wait(HEARTBEAT_S):
            with self.lock:
                now = time.monotonic()
                busy = ", ".join(f"{n} {duration(now - self.started[n])}"
                                 for n in self.order if n in self.running)
            if busy:
                say(f"still running: {busy}")

    def run(self):
        stop = threading.Event()
        beat = threading.Thread(target=self._heartbeat, args=(stop,), daemon=True)
        beat.start()
        threads = []
        with self.lock:
            while len(self.results) < len(self.steps):
                launched = self._launch_ready(threads)
                if not launched:
                    if not self.running:
                        raise RuntimeError("steps wait on steps that never come")
                    self.lock.wait()
        for t in threads:
            t.join()
        stop.set()

    def _launch_ready(self, threads):
        launched = False
        for name in self.order:
            if name in self.results or name in self.running:
                continue
            step = self.steps[name]
            bad = self._deps_state(step)
            if bad is None:
                continue
            if bad:
                self.started[name] = self.ended[name] = time.monotonic()
                self.results[name] = failed(f"{name}: not run, {', '.join(bad)} failed")
                self._report_end(step, self.results[name])
                launched = True
                continue
            builds = sum(1 for n in self.running if self.steps[n].build)
            # The compiler is what a small machine waits on, and tests
            # leave cores idle while they wait: with every slot taken by
            # tests, one build still starts beside them.
            if len(self.running) >= self.slots and not (step.build and builds == 0):
                continue
            if step.build and builds >= self.build_slots:
                continue
            # A build may use three quarters of the machine: when builds run
            # side by side the load limit, not a share fixed at the start,
            # keeps them from oversubscribing it, so the last one left
            # still gets most of the cores.
            cores = max(2, self.cores * 3 // 4) if step.build else self.cores
            self.running.add(name)
            self._report_start(step)
            t = threading.Thread(target=self._run_step, args=(step, cores), daemon=True)
            threads.append(t)
            t.start()
            launched = True
        return launched


def machine_slots():
    """How many steps go side by side, and how many of them may be builds,
    from the cores this process may use and the memory available."""
    cores = len(os.sched_getaffinity(0))
    mem_gib = 4
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    mem_gib = int(line.split()[1]) / (1 << 20)
    except OSError:
        pass
    slots = max(2, min(cores // 2, int(mem_gib // 3), 6))
    builds = max(1, min(cores // 5, int(mem_gib // 7), 3))
    return cores, slots, builds


def print_table(runs, sched, total_s, out=sys.stdout):
    rows = []
    total = Tally()
    for run in runs:
        names = sched._run_steps(run.name)
        t = sched.run_tally(run.name)
        total += t
        begin = min((sched.started[n] for n in names if n in sched.started), default=0)
        end = max((sched.ended[n] for n in names if n in sched.ended), default=0)
        cpu = sum(sched.cpu.get(n, 0) for n in names)
        rows.append((run.name, "ok" if t.ok else "FAILED", t.passed, t.failed, t.skipped,
                     duration(end - begin), duration(cpu)))
    print(f"{'run':<10} {'result':<7} {'passed':>7} {'failed':>7} {'skipped':>8} {'time':>8} "
          f"{'cpu':>8}", file=out)
    for r in rows:
        print(f"{r[0]:<10} {r[1]:<7} {r[2]:>7} {r[3]:>7} {r[4]:>8} {r[5]:>8} {r[6]:>8}", file=out)
    print(f"wall time {duration(total_s)}, CPU time {duration(sum(sched.cpu.values()))}",
          file=out)
    print(f"total: {total.counts()}", file=out, flush=True)
    return total
