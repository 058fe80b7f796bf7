"""The test driver's own checks: its arguments, the tally it reads from
Meson's log, and the order and limits it runs steps in."""

import io
import json
import os
import sys
import tempfile
import threading
import unittest
from contextlib import redirect_stderr, redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import run_tests  # noqa: E402
import runs  # noqa: E402
import tally  # noqa: E402
from schedule import Scheduler, Step  # noqa: E402


def parse(argv):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        try:
            chosen = run_tests.parse(argv, 2, 2, 1)
            code = None
        except SystemExit as e:
            chosen, code = None, e.code
    return chosen, code, out.getvalue(), err.getvalue()


class Arguments(unittest.TestCase):
    def test_bad_arguments_exit_2_before_anything(self):
        for argv in (["--hlep"], ["nosuchrun"], ["-j"], ["-j", "0"], ["-jx"], ["--jobs=-1"],
                     ["native", "-j", "two"]):
            with self.subTest(argv=argv):
                chosen, code, _, err = parse(argv)
                self.assertEqual(code, 2)
                self.assertIn("scripts/run-tests --help", err)

    def test_runs_and_jobs(self):
        every = [r.name for r in runs.RUNS]
        cases = [
            ([], every, None),
            (["board", "native", "board"], ["board", "native"], None),
            (["-j", "3", "fuzz"], ["fuzz"], 3),
            (["-j3"], every, 3),
            (["--jobs=4", "armhf"], ["armhf"], 4),
        ]
        for argv, want, jobs in cases:
            with self.subTest(argv=argv):
                chosen, code, _, _ = parse(argv)
                self.assertIsNone(code)
                self.assertEqual(chosen, (want, jobs))

    def test_list_and_help_start_nothing(self):
        _, code, out, _ = parse(["--list"])
        self.assertEqual(code, 0)
        self.assertEqual(out.split(), [r.name for r in runs.RUNS])
        _, code, out, _ = parse(["--help"])
        self.assertEqual(code, 0)
        for r in runs.RUNS:
            self.assertIn(r.name, out)
        self.assertIn("RUN_TESTS_MESON_ARGS", out)

    def test_every_run_has_steps_and_every_dependency_exists(self):
        steps = runs.steps()
        names = {s.name for s in steps}
        for r in runs.RUNS:
            self.assertTrue(any(s.run == r.name for s in steps), r.name)
        for s in steps:
            for d in s.deps:
                self.assertIn(d, names, s.name)
        # A run asked for alone brings the steps it needs of other runs.
        picked = {s.name for s in run_tests.needed_steps(steps, ["board"])}
        for s in steps:
            if s.name in picked:
                self.assertTrue(set(s.deps) <= picked, s.name)


class MesonTally(unittest.TestCase):
    def write(self, records):
        f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        self.addCleanup(os.unlink, f.name)
        for r in records:
            f.write(json.dumps(r) + "\n")
        f.write("\n")
        f.close()
        return f.name

    def test_results_counted_and_failures_say_why(self):
        out = "\n".join(["[ RUN      ] A.B", "x.cc:12: Failure", "Expected: 1", "  Actual: 2",
                         "noise", "[  FAILED  ] A.B (3 ms)", "end"])
        path = self.write([
            {"name": "a", "result": "OK"},
            {"name": "b", "result": "EXPECTEDFAIL"},
            {"name": "c", "result": "SKIP"},
            {"name": "d", "result": "FAIL", "stdout": out},
            {"name": "e", "result": "TIMEOUT", "stdout": "\n".join(f"l{i}" for i in range(20))},
            {"name": "f", "result": "FAIL", "stdout": "[  PASSED  ] 1 test.\n==1==WARNING: "
             "ThreadSanitizer: data race (pid=1)\n  Read of size 8\n    #0 taken x.cc:50\n"},
        ])
        t = tally.meson_log(path)
        self.assertEqual((t.passed, t.failed, t.skipped), (2, 3, 1))
        self.assertIn("d (FAIL)", t.failures)
        self.assertIn("    x.cc:12: Failure", t.failures)
        self.assertIn("      Actual: 2", t.failures)
        self.assertIn("    [  FAILED  ] A.B (3 ms)", t.failures)
        # Without a GoogleTest report, the end of the output.
        self.assertIn("e (TIMEOUT)", t.failures)
        self.assertIn("    l19", t.failures)
        self.assertNotIn("    l10", t.failures)
        self.assertIn("    ==1==WARNING: ThreadSanitizer: data race (pid=1)", t.failures)
        self.assertIn("        #0 taken x.cc:50", t.failures)

    def test_a_missing_log_is_a_failure(self):
        t = tally.meson_log("/nonexistent/testlog.json")
        self.assertFalse(t.ok)


class Scheduling(unittest.TestCase):
    def test_dependencies_order_and_the_limits_hold(self):
        lock = threading.Lock()
        state = {"running": 0, "builds": 0, "most": 0, "most_builds": 0, "done": []}

        def action(name, build, fail=False):
            def act(ctx):
                with lock:
                    state["running"] += 1
                    state["builds"] += build
                    state["most"] = max(state["most"], state["running"])
                    state["most_builds"] = max(state["most_builds"], state["builds"])
                threading.Event().wait(0.05)
                with lock:
                    state["running"] -= 1
                    state["builds"] -= build
                    state["done"].append(name)
                return tally.failed(name) if fail else tally.Tally(passed=1)
            return act

        steps = [
            Step("b1", "one", action("b1", True), build=True),
            Step("b2", "two", action("b2", True), build=True),
            Step("b3", "three", action("b3", True, fail=True), build=True),
            Step("t1", "one", action("t1", False), deps=["b1"]),
            Step("t2", "two", action("t2", False), deps=["b2"]),
            Step("t3", "three", action("t3", False), deps=["b3"]),
        ]
        with tempfile.TemporaryDirectory() as logs, redirect_stdout(io.StringIO()):
            sched = Scheduler(steps, ["one", "two", "three"], logs, logs, 2, 1, 4)
            sched.run()
        # Two slots, and one build beside two tests.
        self.assertLessEqual(state["most"], 3)
        self.assertEqual(state["most_builds"], 1)
        self.assertLess(state["done"].index("b1"), state["done"].index("t1"))
        self.assertLess(state["done"].index("b2"), state["done"].index("t2"))
        # A step whose dependency failed is not run, and fails its run.
        self.assertNotIn("t3", state["done"])
        self.assertFalse(sched.run_tally("three").ok)
        self.assertEqual(sched.run_tally("one").passed, 2)


# A driver whose one step starts a command that starts another; the test
# stops the driver and looks for the grandchild.
STOPPED_DRIVER = r"""
import os, signal, sys, tempfile
sys.path.insert(0, sys.argv[1])
from schedule import Scheduler, Step, stop_everything
import tally
signal.signal(signal.SIGTERM, stop_everything)
def act(ctx):
    ctx.sh(["sh", "-c", 'sleep 300 & echo $! > "$0"; wait', sys.argv[2]])
    return tally.Tally(passed=1)
d = tempfile.mkdtemp()
Scheduler([Step("s", "r", act)], ["r"], d, d, 1, 1, 1).run()
"""


class Stopping(unittest.TestCase):
    def test_a_stopped_driver_leaves_no_process_behind(self):
        import signal
        import subprocess
        import time
        here = os.path.dirname(os.path.abspath(__file__))
        with tempfile.TemporaryDirectory() as d:
            pidfile = os.path.join(d, "pid")
            driver = subprocess.Popen([sys.executable, "-c", STOPPED_DRIVER, here, pidfile],
                                      stdout=subprocess.DEVNULL)
            end = time.monotonic() + 30
            while not (os.path.exists(pidfile) and os.path.getsize(pidfile)):
                self.assertLess(time.monotonic(), end, "the step never started")
                time.sleep(0.05)
            with open(pidfile, encoding="ascii") as f:
                grandchild = int(f.read())
            driver.send_signal(signal.SIGTERM)
            self.assertEqual(driver.wait(30), 128 + signal.SIGTERM)
            end = time.monotonic() + 10
            while os.path.exists(f"/proc/{grandchild}") and time.monotonic() < end:
                with open(f"/proc/{grandchild}/stat", encoding="ascii") as f:
                    if f.read().split(") ")[1].startswith("Z"):
                        break
                time.sleep(0.05)
            alive = os.path.exists(f"/proc/{grandchild}")
            if alive:
                with open(f"/proc/{grandchild}/stat", encoding="ascii") as f:
                    alive = not f.read().split(") ")[1].startswith("Z")
            self.assertFalse(alive, "the step's own child outlived the driver")


if __name__ == "__main__":
    unittest.main()
