"""Throw-away Meson setups of the source tree, read with meson introspect:
what the install checks share. Only configures, never compiles."""
import json
import subprocess


def setup(source, build, options, env=None):
    return subprocess.run(["meson", "setup", build, source, "--prefix=/usr", *options],
                          capture_output=True, text=True, env=env)


def introspect(build, what):
    out = subprocess.run(["meson", "introspect", what, build], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout)


def tail(result):
    """The end of a failed setup's output, enough to say why."""
    return "\n".join(result.stdout.splitlines()[-12:] + result.stderr.splitlines()[-5:])
