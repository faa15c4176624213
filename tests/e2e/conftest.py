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


# A configuration that starts without a mail server, on a fresh SQLite database.
BASIC_CONFIG = """\
database:
  sql:
    dialect: sqlite3
    path: ./veyra.db
module:
  email:
    disable: true
internal:
  baseurl: http://localhost:8080
  datadir: ./data
"""

# The same with the first administrator's address and password set, for tests that log in.
ADMIN_EMAIL, ADMIN_PASSWORD = "admin@example.com", "secret123"
ADMIN_CONFIG = BASIC_CONFIG + f"  initialemail: {ADMIN_EMAIL}\n  initialpw: {ADMIN_PASSWORD}\n"


class Server:
    """A running server process whose output lines are collected as they come."""

    def __init__(self, args, cwd, env):
        import threading

        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([BINARY, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, needle, timeout=30):
        """The first line that holds `needle`, waiting for it at most `timeout` seconds."""
        import time

        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"no line with {needle!r} in:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def wait(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


@pytest.fixture
def server(tmp_path):
    """Starts the binary in a temporary working directory; killed at the end of the test."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    started = []

    def start(*args, env=None, config=BASIC_CONFIG):
        if config is not None:
            (tmp_path / "config.yml").write_text(config)
        s = Server(args, tmp_path, clean_env(**(env or {})))
        started.append(s)
        return s

    start.dir = tmp_path
    yield start
    for s in started:
        s.stop()
