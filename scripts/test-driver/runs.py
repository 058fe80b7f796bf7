"""The runs of the suite and the steps each is made of. A build serves
every run that needs its products: the native build is also the image the
system run boots, the armhf build also the device image and the board's."""

import glob
import os
import shutil
from dataclasses import dataclass

import tally
from schedule import Step
from tally import Tally, failed

MESON_TEST_ARGS = os.environ.get("RUN_TESTS_MESON_ARGS", "").split()


@dataclass
class Run:
    name: str
    what: str


RUNS = [
    Run("native", "build natively (debugoptimized, the system image's paths) and run every suite"),
    Run("valgrind", "the kovald and kovald-common suites again under valgrind, in the native build"),
    Run("sanitize", "build and test under -Db_sanitize=address,undefined"),
    Run("tsan", "the daemon's, kovald-common's and the plug-ins' suites under ThreadSanitizer"),
    Run("armhf", "cross-build for 32-bit ARM and test under qemu-user"),
    Run("fuzz", "a clang build for libFuzzer; each target runs fuzz_seconds"),
    Run("release", "a release build of the products, compiled only (-O3 brings warnings of its own)"),
    Run("image", "install the armhf build as the device image and check its tree"),
    Run("system", "boot the native build under systemd in a container and drive kovald.service"),
    Run("board", "boot the armhf image on the emulated SMACK board and run its scenario"),
    Run("packages", "build, lint and install the Debian packages (native and armhf)"),
]

# The image's paths (README "Building a device image") for the builds whose
# products are installed as well as tested.
IMAGE_PATHS = ["--prefix=/usr", "--libdir=lib"]

# The install checks configure throw-away setups of the tree: the same in
# every build, so only the native run has them.
BUILD_TYPE_SUITES = ["--no-suite", "install"]

# The suite's builds keep line tables (a sanitizer's or valgrind's report
# and a crash's backtrace still name file and line) but not the full debug
# information: a fifth less to compile and a third of the disk.
LINE_TABLES = ["-Dc_args=-g1", "-Dcpp_args=-g1"]


def build_dir(ctx, name):
    return os.path.join(ctx.top, "build", name)


def meson_build(name, args, env=None):
    if "-Dbuildtype=release" not in args:
        args = args + LINE_TABLES

    def action(ctx):
        d = build_dir(ctx, name)
        setup = ["meson", "setup"]
        if os.path.exists(os.path.join(d, "build.ninja")):
            setup.append("--reconfigure")
        if ctx.sh(setup + [d, ctx.top] + args, env=env) != 0:
            return failed(f"meson setup of build/{name} failed")
        # The load limit keeps builds that run side by side from starving
        # the tests that run beside them.
        if ctx.sh(["ninja", "-C", d, "-j", str(ctx.cores), "-l", str(ctx.machine_cores + 2)],
                  env=env) != 0:
            why = [l.strip() for l in ctx.tail(10, lambda l: "error" in l or "FAILED" in l)]
            return Tally(failed=1, failures=[f"build/{name} failed to build"] + why)
        return Tally(passed=1)
    return action


def machine_scale(cores):
    """Test timeouts grow on a small machine: as much again for each halving
    below eight cores."""
    return max(1, 8 // max(1, cores))


def meson_test(name, logbase, args=(), multiplier=1, env=None, setup=None):
    def action(ctx):
        d = build_dir(ctx, name)
        # Meson names the log after the test setup too.
        log = os.path.join(d, "meson-logs", logbase + (f"-{setup}" if setup else "") + ".json")
        if os.path.exists(log):
            os.unlink(log)
        scale = machine_scale(ctx.machine_cores)
        argv = ["meson", "test", "-C", d, "--no-rebuild", "--print-errorlogs",
                "--num-processes", str(ctx.cores), "--logbase", logbase,
                "--timeout-multiplier", str(multiplier * scale)] + list(args) + MESON_TEST_ARGS
        if setup:
            argv.append(f"--setup={setup}")
        full_env = {"KOVALD_MACHINE_SCALE": str(scale)}
        full_env.update(env or {})
        rc = ctx.sh(argv, env=full_env)
        t = tally.meson_log(log)
        if rc != 0 and t.ok:
            t += failed(f"meson test exited {rc}")
        return t
    return action


def resolved(value, ctx):
    """A step's argument: given, or made from the step's context."""
    return value(ctx) if callable(value) else value


def scripted(argv, env=None, what=None):
    """A script whose checks are "ok - " and "FAIL - " lines, 77 for a skip."""
    def action(ctx):
        rc = ctx.sh(list(resolved(argv, ctx)), env=resolved(env, ctx))
        t = tally.check_lines(ctx.log)
        if rc == 77:
            why = [l for l in ctx.tail(200) if l.startswith(("SKIP - ", "board: "))]
            t.skipped += 1
            t.notes.append("skipped: " + (why[-1] if why else "the script said it cannot run here"))
        elif rc != 0 and t.ok:
            t += failed(f"{what or argv} exited {rc}")
            t.failures += ctx.tail(5)
        return t
    return action


def command(argv, what, env=None):
    """One check: the command's exit status."""
    def action(ctx):
        if ctx.sh(list(resolved(argv, ctx)), env=resolved(env, ctx)) == 0:
            return Tally(passed=1)
        return Tally(failed=1, failures=[f"{what} failed"] + [l.strip() for l in ctx.tail(5)])
    return action


def image_install(ctx):
    root = build_dir(ctx, "image-armhf")
    shutil.rmtree(root, ignore_errors=True)
    if ctx.sh(["meson", "install", "-C", build_dir(ctx, "armhf"), "--no-rebuild", "--quiet",
               "--destdir", root]) != 0:
        return failed("meson install of build/armhf failed")
    if ctx.sh(["python3", os.path.join(ctx.top, "testing", "check-image.py"), root]) != 0:
        return Tally(failed=1, failures=[l for l in ctx.tail(20) if l.startswith("check-image:")])
    return Tally(passed=1)


def board_part(script):
    """The board's kernel and root tree, cached across runs (KOVALD_BOARD_CACHE)."""
    def action(ctx):
        env = {"KOVALD_BOARD_JOBS": str(ctx.cores)}
        with open(ctx.log, "a", encoding="utf-8") as log:
            log.write("")
        path_file = ctx.log + ".path"
        rc = ctx.sh([os.path.join(ctx.top, "device", "board", script)], env=env,
                    stdout_to=path_file)
        return Tally() if rc == 0 else failed(f"device/board/{script} failed (see {path_file})")
    return action


def packages_source(ctx, target):
    """A copy of the tree for dpkg-buildpackage, which writes beside it."""
    d = os.path.join(ctx.top, "build", "packages", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "src"))
    rc = ctx.sh(["sh", "-c", 'tar -C "$1" --exclude=./build --exclude=./.git --exclude=./.deps -cf - . '
                 '| tar -C "$2" -xf -', "-", ctx.top, os.path.join(d, "src")])
    return d if rc == 0 else None


def packages_build(target):
    def action(ctx):
        d = packages_source(ctx, target)
        if d is None:
            return failed(f"copying the tree for the {target} packages")
        src = os.path.join(d, "src")
        # The suites have run in the tree's own builds already: the package
        # builds compile only what the packages ship.
        argv = ["dpkg-buildpackage", "-b", "-us", "-uc"]
        if target != "native":
            argv += ["-a" + target, "-Pcross,nocheck"]
        opts = f"parallel={ctx.cores} nocheck"
        t = Tally()
        if ctx.sh(argv, env={"DEB_BUILD_OPTIONS": opts}, cwd=src) != 0:
            return Tally(failed=1, failures=[f"dpkg-buildpackage ({target}) failed"] + ctx.tail(8))
        t.passed += 1
        # A warning without an override in debian/ fails as an error does.
        changes = glob.glob(os.path.join(d, "*.changes"))
        if ctx.sh(["lintian", "--fail-on", "error,warning"] + changes) != 0:
            t += Tally(failed=1, failures=[f"lintian ({target})"] + ctx.tail(8))
        else:
            t.passed += 1
        return t
    return action


def packages_image(ctx):
    out = os.path.join(ctx.top, "build", "packages")
    return command(["sh", "-c", 'rm -rf "$1/image-armhf" && for deb in "$1"/armhf/*.deb; do '
                    'case $deb in *-dbgsym_*) continue ;; esac; '
                    'dpkg-deb -x "$deb" "$1/image-armhf" || exit 1; done && '
                    'python3 "$2/testing/check-image.py" --multiarch arm-linux-gnueabihf '
                    '"$1/image-armhf"', "-", out, ctx.top],
                   "the armhf image unpacked from the packages")(ctx)


def system_test(ctx):
    return [os.path.join(ctx.top, "kovald", "tests", "system-test.sh"),
            os.path.join(ctx.top, "build")]


def steps():
    fuzz_env = {"CC": "clang", "CXX": "clang++"}
    sanitize = ["-Db_sanitize=address,undefined", "-Db_lundef=false"]
    system_env = lambda ctx: {"KOVALD_SYSTEM_IMAGE": build_dir(ctx, "native")}
    board_env = lambda ctx: {"KOVALD_BOARD_BUILD": build_dir(ctx, "armhf"),
                             "KOVALD_BOARD_PREBUILT": "1", "KOVALD_BOARD_JOBS": str(ctx.cores)}
    # In the order of their priority: the longest chains start first (the
    # thread build is the slowest to compile; the armhf build leads to the
    # board and the emulated tests).
    return [
        Step("board kernel", "board", board_part("build-kernel"), build=True, quiet=True),
        Step("board rootfs", "board", board_part("build-rootfs"), quiet=True),
        Step("system root", "system", scripted(lambda ctx: system_test(ctx) + ["--prepare-root"],
                                               what="debootstrap of the system run's tree"),
             quiet=True),
        # Only the group whose suites it runs: a third less to compile.
        Step("tsan build", "tsan", meson_build("tsan", [
            "-Db_sanitize=thread", "-Db_lundef=false", "-Dauto_features=disabled",
            "-Dkovald=enabled", "-Dtests=enabled"]), build=True, quiet=True),
        Step("tsan test", "tsan", meson_test("tsan", "testlog", [
            "--suite", "kovald", "--suite", "kovald-common", "--suite", "proc-usage",
            "--suite", "proc-manager"]), deps=["tsan build"]),
        Step("armhf build", "armhf", meson_build("armhf", ["--cross-file", "cross/armhf.ini"] +
                                                 IMAGE_PATHS), build=True, quiet=True),
        Step("board", "board", scripted(
            lambda ctx: [os.path.join(ctx.top, "device", "board", "boot"), "scenario.sh"],
            env=board_env, what="the board"), deps=["board kernel", "board rootfs", "armhf build"]),
        Step("armhf test", "armhf",
             meson_test("armhf", "testlog", BUILD_TYPE_SUITES, multiplier=4),
             deps=["armhf build"]),
        Step("image", "image", image_install, deps=["armhf build"]),
        Step("native build", "native", meson_build("native", IMAGE_PATHS), build=True, quiet=True),
        Step("native test", "native", meson_test("native", "testlog"), deps=["native build"]),
        Step("valgrind", "valgrind", meson_test(
            "native", "testlog",
            ["--suite", "kovald-common", "--suite", "kovald"] + BUILD_TYPE_SUITES,
            setup="valgrind"), deps=["native build"]),
        Step("system", "system", scripted(system_test, env=system_env, what="system-test.sh"),
             deps=["native build", "system root"]),
        # -O1, as the sanitizers' own guides suggest: at -O2 their
        # instrumentation makes the test programs five times as slow to
        # compile as a plain build, at -O1 three and a half.
        Step("sanitize build", "sanitize", meson_build("sanitize", sanitize + ["-Doptimization=1"]),
             build=True, quiet=True),
        Step("sanitize test", "sanitize", meson_test("sanitize", "testlog", BUILD_TYPE_SUITES),
             deps=["sanitize build"]),
        Step("packages native", "packages", packages_build("native"), build=True),
        Step("packages system", "packages", scripted(
            lambda ctx: system_test(ctx) + ["--debs", os.path.join(ctx.top, "build", "packages",
                                                                  "native")],
            what="system-test.sh --debs"), deps=["packages native", "packages armhf",
                                                 "system root"]),
        Step("packages armhf", "packages", packages_build("armhf"), build=True),
        Step("packages image", "packages", packages_image, deps=["packages armhf"]),
        # The groups that have fuzz targets.
        Step("fuzz build", "fuzz", meson_build(
            "fuzz", ["-Dfuzzing=true", "-Dtests=disabled", "-Dauto_features=disabled",
                     "-Dkovald=enabled", "-Dcompositor=enabled"] + sanitize, env=fuzz_env),
             build=True, quiet=True),
        Step("fuzz", "fuzz", meson_test("fuzz", "testlog", ["--suite", "fuzz"], env=fuzz_env),
             deps=["fuzz build"]),
        # The products only: -O3 brings warnings of its own in what ships.
        Step("release build", "release", meson_build("release", ["-Dbuildtype=release",
                                                                 "-Dtests=disabled"]),
             build=True),
    ]
