"""Fixtures of the end-to-end tests: the built binary, run in a temporary directory."""
import os
import subprocess
import sys

import pytest

BINARY = os.environ.get("VEYRA_BINARY", "")
if os.environ.get("VEYRA_PB"):
    sys.path.insert(0, os.environ["VEYRA_PB"])

# Environment variables of the server that must not leak in from the caller.
_PREFIXES = ("CONFIGOR", "Configor", "X_", "INTERNAL_", "Internal_")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(_PREFIXES)}
    env["TZ"] = "UTC"
    env.update(extra)
    return env


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.lines = [l for l in proc.stdout.splitlines() if l]


@pytest.fixture
def veyra(tmp_path):
    """Runs the binary to its end in a temporary working directory."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")

    def run(*args, env=None, config=None, timeout=60):
        if config is not None:
            (tmp_path / "config.yml").write_text(config)
        proc = subprocess.run([BINARY, *args], cwd=tmp_path, env=clean_env(**(env or {})),
                              capture_output=True, text=True, timeout=timeout)
        return Run(proc)

    run.dir = tmp_path
    return run
