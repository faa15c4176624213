"""Scripts, black-box on SQLite: the REST API below /api/v4/scripts, script processes run by the
Node.js runtime (their command line, output and state), the restore after a restart, and the
runtime check at start with fake "node" programs on the PATH."""
import json
import os
import re
import shutil
import signal

import pytest
import requests

from conftest import BINARY, bearer, fields, scripts_server, token
from test_things import eventually

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TEXT = "text/plain; charset=utf-8"


class Api:
    def __init__(self, server, tmp):
        self.server = server
        self.dir = tmp
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        self.grpc = server.port("grpc.external")
        # A fresh data directory gets the script library first (about 16 s under the sanitizers).
        server.wait_line("started workflow module", timeout=120)
        server.wait_line("\tinfo\tstarted")
        self.token = token(self.base)

    def call(self, method, path="", body=None, data=None, headers=None):
        h = bearer(self.token["access_token"]) if headers is None else headers
        return requests.request(method, self.base + "/api/v4/scripts" + path, json=body,
                                data=data, headers=h, timeout=30)

    def create(self, name, code=None):
        r = self.call("POST", "", {"name": name})
        assert r.status_code == 201, r.text
        sid = r.json()["id"]
        if code is not None:
            assert self.call("PUT", f"/{sid}/code", data=code).status_code == 200
        return sid

    def state(self, sid):
        return self.call("GET", f"/{sid}").json()["state"]["status"]

    def stdout(self, sid):
        return self.call("GET", f"/{sid}/stdout").text

    def script_dir(self, sid):
        return self.dir / "data" / "workflows" / sid


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("scripts")
    server = scripts_server(tmp, {"Configor_Module_Email_Password": "mail-secret"})
    try:
        yield Api(server, tmp)
    finally:
        server.stop()


def node_processes(grpc_port):
    """pid -> command line of every running "node script.js" process of the server whose gRPC
    port is grpc_port (tests side by side run scripts with the same ids)."""
    endpoint = f"endpoint=127.0.0.1:{grpc_port}"
    out = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")[:-1]
            with open(f"/proc/{pid}/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie and len(args) >= 2 and os.path.basename(args[0]) == "node" \
                and args[1] == "script.js" and endpoint in args:
            out[int(pid)] = args
    return out


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_create_read_change_and_errors(api):
    r = api.call("POST", "", {"name": "hello", "title": "Hello"})
    assert r.status_code == 201, r.text
    assert r.headers["Content-Type"] == TEXT
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    doc = r.json()
    assert set(doc) == {"description", "id", "name", "state", "title"}
    assert doc["state"] == {"status": "not running"} and doc["title"] == "Hello"
    assert doc["description"] == "A script which runs in the scripting module of the Corvane."
    sid = doc["id"]
    assert r.text == json.dumps(doc, indent=2, sort_keys=True)

    code = api.call("GET", f"/{sid}/code")
    assert code.status_code == 200 and code.headers["Content-Type"] == TEXT
    assert code.text.splitlines()[1] == ' * This is your new and empty script "hello"'
    assert code.text.endswith('const WoT = require("ovrant-wot");\n')
    assert (api.script_dir(sid) / "script.js").read_text() == code.text

    for body in [None, {"name": "1abc"}, {"name": "ab"}]:
        r = api.call("POST", "", data=json.dumps(body))
        assert (r.status_code, r.text) == (400, '{\n  "error": "invalid name"\n}'), body
    assert api.call("POST", "", data="").status_code == 500
    assert api.call("POST", "", {"name": "twice"}).status_code == 201
    r = api.call("POST", "", {"name": "twice"})
    assert r.status_code == 500 and r.json()["error"]

    r = api.call("PUT", f"/{sid}", {"title": "only"})
    assert r.status_code == 200, r.text
    assert r.json() == {"id": sid, "name": "hello", "state": {"status": "not running"},
                        "title": "only"}
    assert json.loads((api.script_dir(sid) / "package.json").read_text())["title"] == "only"
    r = api.call("PUT", f"/{sid}", data="not json")
    assert r.status_code == 400
    assert r.json() == {"error": "the request did not contain a valid workflow request"}
    assert api.call("PUT", f"/{sid}", {"name": "x y"}).status_code == 400

    names = [d["name"] for d in api.call("GET").json()]
    assert names == sorted(names) and {"hello", "twice"} <= set(names)
    r = api.call("GET", "/hello", headers={})
    assert (r.status_code, r.json()) == (404, {"error": "not found"})
    assert api.call("PATCH", f"/{sid}").status_code == 405
    assert api.call("GET", f"/{sid}", headers={}).status_code == 401

    # A program text up to 16 MiB is taken; a longer one is refused with the route's error.
    big = api.call("PUT", f"/{sid}/code", data=b"x" * (16 * 1024 * 1024 + 1))
    assert (big.status_code, big.json()) == (413, {"error": "http: request body too large"})
    assert api.call("GET", f"/{sid}/code").text == code.text
    large = "//" + "x" * (5 * 1024 * 1024)
    assert api.call("PUT", f"/{sid}/code", data=large).status_code == 200
    assert api.call("GET", f"/{sid}/code").text == large
    assert api.call("PUT", f"/{sid}/code", data=b"").status_code == 200
    assert api.call("GET", f"/{sid}/code").text == ""
    assert api.stdout(sid) == ""

    twice = [d["id"] for d in api.call("GET").json() if d["name"] == "twice"][0]
    r = api.call("DELETE", f"/{twice}")
    assert (r.status_code, r.text) == (204, "")
    assert not api.script_dir(twice).exists()
    assert api.call("DELETE", f"/{twice}").status_code == 404
    assert api.call("GET", f"/{twice}").status_code == 404


def test_a_script_runs_with_its_contract(api):
    sid = api.create("contract", 'console.log("hello from script");console.error("to stderr");'
                                 'setTimeout(()=>{},3000);')
    assert api.call("POST", f"/{sid}/start").status_code == 200
    assert api.state(sid) == "running"
    assert json.loads((api.script_dir(sid) / "package.json").read_text())["state"] == {
        "status": "running"}
    procs = [a for a in node_processes(api.grpc).values() if f"id={sid}" in a]
    assert len(procs) == 1, procs
    args = procs[0]
    assert args[:3] == ["node", "script.js", f"id={sid}"]
    assert args[3].startswith("secret=") and UUID4.match(args[3][len("secret="):])
    assert args[4:] == [f"endpoint=127.0.0.1:{api.grpc}"]
    assert args[3][len("secret="):] not in "\n".join(api.server.lines)

    assert eventually(lambda: api.state(sid) == "not running", 15)
    assert eventually(lambda: api.stdout(sid) == "hello from script\n\r\nto stderr\n", 15), \
        api.stdout(sid)
    # The stored flag changes first, the description file right after it.
    assert eventually(lambda: json.loads((api.script_dir(sid) / "package.json").read_text())
                      ["state"] == {"status": "not running"}, 15)

    # The configuration's variables (here a mail password) stay with the server.
    env = api.create("environment", "console.log(Object.keys(process.env).filter(k => "
                                    "k.toUpperCase().startsWith('CONFIGOR')).length)")
    assert api.call("POST", f"/{env}/start").status_code == 200
    assert eventually(lambda: api.stdout(env) == "0\n", 15), api.stdout(env)


def test_output_is_bounded(api):
    sid = api.create("ring", 'process.stdout.write("x".repeat(1500000), () => '
                             'process.stderr.write("E"));')
    assert api.call("POST", f"/{sid}/start").status_code == 200
    assert eventually(lambda: api.stdout(sid).endswith("x\r\nE"), 20)
    out = api.stdout(sid)
    assert len(out) == 1_000_000 and out.endswith("x\r\nE")

    flood = api.create("flood", 'const b = Buffer.alloc(1 << 20, 0x65); let n = 0;'
                                'function w() { while (n < 300) { n++;'
                                ' if (!process.stderr.write(b)) { process.stderr.once("drain", w);'
                                ' return; } } } w();')
    before = rss_kb(api.server.proc.pid)
    peak = before
    assert api.call("POST", f"/{flood}/start").status_code == 200

    def done():
        nonlocal peak
        peak = max(peak, rss_kb(api.server.proc.pid))
        return api.state(flood) == "not running" and api.stdout(flood) == "e" * 1_000_000

    # Only the last million bytes of standard error remain, behind the line break.
    assert eventually(done, 120)
    assert (peak - before) < 64 * 1024, (before, peak)


def test_scripts_that_end_at_once_end_not_running(api):
    sid = api.create("quick", "process.exit(0)")
    for i in range(50):
        assert api.call("POST", f"/{sid}/start").status_code == 200
        # Each run ends in a moment; the bound leaves room for a machine busy with other tests.
        assert eventually(lambda: api.state(sid) == "not running", 10), i


def test_a_failed_write_of_the_script_file_is_reported(api):
    sid = api.create("blocked", "")
    path = api.script_dir(sid) / "script.js"
    path.unlink()
    path.mkdir()
    r = api.call("PUT", f"/{sid}/code", data="console.log(1)")
    assert r.status_code == 500 and r.json()["error"]
    assert api.call("GET", f"/{sid}/code").text == "console.log(1)"
    path.rmdir()


def test_a_script_without_its_directory_says_so(api):
    sid = api.create("homeless", "")
    shutil.rmtree(api.script_dir(sid))
    r = api.call("POST", f"/{sid}/start")
    assert r.status_code == 500, r.text
    assert f"workflows/{sid}: No such file or directory" in r.json()["error"], r.text


def test_scripts_come_back_after_a_restart(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    server = scripts_server(tmp_path)
    try:
        api = Api(server, tmp_path)
        running = api.create("keeps", "setInterval(() => {}, 1000);")
        stopped = api.create("rests", "setInterval(() => {}, 1000);")
        assert api.call("POST", f"/{running}/start").status_code == 200
        first = [(pid, a) for pid, a in node_processes(api.grpc).items() if f"id={running}" in a]
        assert len(first) == 1
        server.proc.send_signal(signal.SIGTERM)
        assert server.wait() == 0
        workflows = tmp_path / "data" / "workflows"
        assert not (workflows / running).exists() and not (workflows / stopped).exists()
        assert (workflows / "node_modules" / "ovrant-wot" / "package.json").exists()
        assert not [a for a in node_processes(api.grpc).values() if f"id={running}" in a]
    finally:
        server.stop()

    server = scripts_server(tmp_path)
    try:
        api = Api(server, tmp_path)
        assert "extracting node_modules" not in "\n".join(server.lines)
        assert eventually(
            lambda: [a for a in node_processes(api.grpc).items() if f"id={running}" in a[1]], 15)
        again = [(pid, a) for pid, a in node_processes(api.grpc).items() if f"id={running}" in a]
        assert len(again) == 1
        assert again[0][0] != first[0][0] and again[0][1][3] != first[0][1][3]
        assert api.state(running) == "running" and api.state(stopped) == "not running"
        assert (api.script_dir(stopped) / "script.js").read_text() == "setInterval(() => {}, 1000);"
        assert not [a for a in node_processes(api.grpc).values() if f"id={stopped}" in a]
    finally:
        server.proc.send_signal(signal.SIGTERM)
        server.wait()
        server.stop()


@pytest.mark.parametrize("version,error", [
    ("v10.15.9", "node version must be at least version 10.16.0"),
    ("banana", "node version cannot be parsed"),
    (None, "no node is installed on system, or not in PATH"),
    ("v10.16.0", None),
])
def test_the_runtime_is_checked_at_start(tmp_path, version, error):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if version is not None:
        fake = bin_dir / "node"
        fake.write_text(f"#!/bin/sh\necho {version}\n")
        fake.chmod(0o755)
    path = str(bin_dir) + ":" + ":".join(
        d for d in os.environ.get("PATH", "").split(":") if not os.path.exists(d + "/node"))
    server = scripts_server(tmp_path, {"PATH": path})
    try:
        if error is None:
            server.wait_line("started workflow module", timeout=120)
            return
        assert server.wait() == 13
        line = server.wait_line("critical error. stopping.")
        assert fields(line)["error"] == error, line
    finally:
        server.stop()


def test_an_unknown_engine_stops_the_start(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    server = scripts_server(tmp_path, {"Configor_Module_Workflow_Engine": "python"})
    try:
        assert server.wait() == 13
        assert fields(server.wait_line("critical error. stopping."))["error"] == \
            "engine not supported"
    finally:
        server.stop()
