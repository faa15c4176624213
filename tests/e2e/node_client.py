"""The line-driven Node.js test clients of tests/e2e/node (one JSON command a line in, one JSON
answer a line out; see tests/e2e/node/lines.cjs) as Python objects."""
import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import BINARY

REPO = pathlib.Path(__file__).resolve().parents[2]


def node_modules():
    """The build tree's node_modules of the test clients; skips the test when node or the
    packages are missing."""
    modules = pathlib.Path(BINARY).resolve().parents[2] / "tests/e2e/node/node_modules"
    if not (modules / "@grpc/grpc-js").is_dir() or not shutil.which("node"):
        pytest.skip("node or the Node.js gRPC packages not installed")
    return modules


class Client:
    """One client process (`script`, below tests/e2e/node) on the server's gRPC port; `call`
    sends one command and returns its answer."""

    def __init__(self, script, grpc_port):
        self.proc = subprocess.Popen(
            ["node", str(REPO / "tests/e2e/node" / script), str(REPO / "protocols"),
             f"127.0.0.1:{grpc_port}"],
            env={"NODE_MODULES": str(node_modules()),
                 "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(self, op, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, f"the client ended ({self.proc.poll()})"
        answer = json.loads(line)
        assert "failure" not in answer, answer["failure"]
        return answer

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Stream:
    """A server stream that the client opened under `name`."""

    def __init__(self, client, name):
        self.client, self.name = client, name

    def next(self, timeout=5):
        got = self.client.call("next", stream=self.name, timeout=int(timeout * 1000))
        assert "timeout" not in got, f"nothing on {self.name} within {timeout}s"
        return got

    def message(self, timeout=5):
        got = self.next(timeout)
        assert "message" in got, got
        return got["message"]

    def end(self, timeout=5):
        """The call's end (code, details) after any messages left."""
        while "end" not in (got := self.next(timeout)):
            pass
        return got["end"]["code"], got["end"]["details"]

    def cancel(self):
        self.client.call("cancel", stream=self.name)
