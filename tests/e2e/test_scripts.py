"""Scripts, black-box on SQLite: the REST API below /api/v4/scripts, script processes run by the
Node.js runtime (their command line, output and state), the restore after a restart, the
runtime check at start with fake "node" programs on the PATH, and the sandbox: what a hostile
script of one tenant cannot reach, its limits, and scripts that stop with their tenant."""
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest
import requests

from conftest import BINARY, bearer, fields, scripts_server, token
from test_identity import Api as Tenants, two_tenants
from test_things import eventually

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
TEXT = "text/plain; charset=utf-8"
# A body declared larger than its route takes (sent without it).
TOO_LARGE = object()


class Api:
    """The script routes of `server`; the calls carry `headers`, when given, or else the token of
    the managing administrator."""

    def __init__(self, server, tmp, headers=None):
        self.server = server
        self.dir = tmp
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        self.grpc = server.port("grpc.external")
        # A fresh data directory gets the script library first (about 16 s under the sanitizers).
        server.wait_line("started workflow module", timeout=120)
        server.wait_line("\tinfo\tstarted")
        self.headers = headers
        self.token = token(self.base) if headers is None else None

    def call(self, method, path="", body=None, data=None, headers=None):
        if headers is None:
            headers = bearer(self.token["access_token"]) if self.headers is None else self.headers
        return requests.request(method, self.base + "/api/v4/scripts" + path, json=body,
                                data=data, headers=headers, timeout=30)

    def create(self, name, code=None):
        r = self.call("POST", "", {"name": name})
        assert r.status_code == 201, r.text
        sid = r.json()["id"]
        if code is not None:
            assert self.call("PUT", f"/{sid}/code", data=code).status_code == 200
        return sid

    def start(self, sid):
        r = self.call("POST", f"/{sid}/start")
        assert r.status_code == 200, r.text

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


def processes(wanted):
    """pid -> command line of every running process (no zombie) whose command line (a list)
    `wanted` accepts."""
    out = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")[:-1]
            if not wanted(args):
                continue
            with open(f"/proc/{pid}/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie:
            out[int(pid)] = args
    return out


def node_processes(grpc_port):
    """pid -> command line of every running "node script.js" process of the server whose gRPC
    port is grpc_port (tests side by side run scripts with the same ids)."""
    endpoint = f"endpoint=127.0.0.1:{grpc_port}"
    return processes(lambda args: len(args) >= 2 and os.path.basename(args[0]) == "node"
                     and args[1] == "script.js" and endpoint in args)


def script_processes(grpc_port, sid):
    """pid -> command line of the running node processes of the script `sid`."""
    return {pid: a for pid, a in node_processes(grpc_port).items() if f"id={sid}" in a}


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
    # A path that no script route has says that its body is JSON.
    for path in ["/hello", f"/{sid}/stderr"]:
        r = api.call("GET", path)
        assert (r.status_code, r.headers["Content-Type"], r.json()) == (
            404, "application/json; charset=utf-8", {"error": "not found"}), path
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


def declared_only(base, method, path, headers, length):
    """The answer to a request head that declares a body of `length` bytes, sent without it."""
    host, port = base.split("//")[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    try:
        conn.putrequest(method, path)
        for name, value in {**headers, "Content-Length": str(length)}.items():
            conn.putheader(name, value)
        conn.endheaders()
        r = conn.getresponse()
        return r.status, json.loads(r.read())
    finally:
        conn.close()


def test_client_mistakes_are_answered_as_such(api):
    """A client's mistakes, on every module's routes, are answered 400, 409 or 413 with a JSON
    error that names them (the thing model's own text where it has one), never as a server
    fault with the database's text."""
    headers = bearer(api.token["access_token"])

    def rest(method, path, body=None):
        if body is TOO_LARGE:
            return declared_only(api.base, method, "/api/v4" + path, headers, 17 << 20)
        r = requests.request(method, api.base + "/api/v4" + path, json=body, headers=headers,
                             timeout=30)
        return r.status_code, r.json() if r.content else r.text

    for thing in ({"name": "one", "@type": "virtual.virtual"},
                  {"name": "two", "@type": "virtual.virtual"},
                  {"name": "mqtt1", "@type": "mqtt.generic"}):
        assert rest("POST", "/things", thing)[0] == 201
    status, item = rest("POST", "/things/mqtt1/actions", {"manual_configuration": {}})
    assert status == 201, item
    cancel = f"/things/mqtt1/actions/manual_configuration/{item['id']}"
    assert rest("DELETE", cancel)[0] == 204
    api.create("taken")
    other = api.create("other")

    long_password = "x" * 73
    unhashable = "encryption of password failed: password length exceeds 72 bytes"
    taken = "script with this name already exists"
    cases = [
        # Creating a user and changing a password say the same of a password bcrypt cannot take.
        ("POST", "/iam/users", {"username": "longpw", "password": long_password,
                                "userinfo": {"email": "longpw@example.com"}}, 400, unhashable),
        ("PUT", "/auth/password", {"password": long_password, "confirmation": long_password},
         400, unhashable),
        ("PATCH", "/things/two", {"name": "one"}, 409, "thing already exists"),
        ("POST", "/scripts", {"name": "taken"}, 409, taken),
        ("PUT", f"/scripts/{other}", {"name": "taken"}, 409, taken),
        ("DELETE", cancel, None, 400, "action item already closed. current state: canceled"),
        # Refused by its declared length before the body is read, in the route's own form.
        ("PUT", f"/scripts/{other}/code", TOO_LARGE, 413, "http: request body too large"),
    ]
    logged = len(api.server.lines)
    for method, path, body, status, text in cases:
        assert rest(method, path, body) == (status, {"error": text}), (method, path)
    assert rest("GET", "/things/two")[1]["name"] == "two"
    assert rest("GET", f"/scripts/{other}")[1]["name"] == "other"
    # None of them is logged as a fault of the server.
    assert [line for line in api.server.lines[logged:] if "\terror\t" in line] == []


def test_a_script_runs_with_its_contract(api):
    sid = api.create("contract", 'console.log("hello from script");console.error("to stderr");'
                                 'setTimeout(()=>{},3000);')
    assert api.call("POST", f"/{sid}/start").status_code == 200
    assert api.state(sid) == "running"
    assert json.loads((api.script_dir(sid) / "package.json").read_text())["state"] == {
        "status": "running"}
    # The runtime starts once its sandbox is made, a moment after the answer.
    procs = eventually(lambda: list(script_processes(api.grpc, sid).values()))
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


def test_whatever_stands_where_the_script_file_goes_is_replaced(api):
    sid = api.create("blocked", "")
    path = api.script_dir(sid) / "script.js"
    path.unlink()
    (path / "deeper").mkdir(parents=True)
    r = api.call("PUT", f"/{sid}/code", data="console.log(1)")
    assert r.status_code == 200, r.text
    assert path.read_text() == "console.log(1)"
    assert api.call("GET", f"/{sid}/code").text == "console.log(1)"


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
        first = eventually(lambda: list(script_processes(api.grpc, running).items()))
        assert len(first) == 1
        # Trees too deep for paths go with the stop all the same (to the trash, whose removal
        # the stop does not wait for).
        nest(api.script_dir(stopped), 6000)
        server.proc.send_signal(signal.SIGTERM)
        assert server.wait() == 0
        workflows = tmp_path / "data" / "workflows"
        assert not (workflows / running).exists() and not (workflows / stopped).exists()
        assert (workflows / "node_modules" / "ovrant-wot" / "package.json").exists()
        # What ran in the sandbox ends with the sandbox's own process, a moment after it.
        assert eventually(lambda: not script_processes(api.grpc, running), 2)
    finally:
        server.stop()

    # A stop while the scripts are being restored ends their wait for the service the start
    # would have registered: quick, quiet and in order.
    server = scripts_server(tmp_path)
    try:
        server.wait_line("started workflow module", timeout=120)
        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        assert server.wait() == 0, "\n".join(server.lines)
        assert time.monotonic() - began < 6, "\n".join(server.lines)
        assert server.lines[-1].endswith("\tinfo\tshut down. the end."), server.lines
        assert not [line for line in server.lines if "\terror\t" in line], server.lines
    finally:
        server.stop()

    # ... and with the start, left by a server that could not remove them: one of a script whose
    # row is gone, and one in the directory of a stored script, which is made anew.
    for sid in ("999", stopped):
        (workflows / sid).mkdir()
        (workflows / sid / "package.json").write_text("{}")
        nest(workflows / sid, 6000)
    server = scripts_server(tmp_path)
    try:
        api = Api(server, tmp_path)
        assert "extracting node_modules" not in "\n".join(server.lines)
        assert eventually(lambda: script_processes(api.grpc, running), 15)
        again = list(script_processes(api.grpc, running).items())
        assert len(again) == 1
        assert again[0][0] != first[0][0] and again[0][1][3] != first[0][1][3]
        assert api.state(running) == "running" and api.state(stopped) == "not running"
        assert not (workflows / "999").exists()
        assert sorted(os.listdir(workflows / stopped)) == ["package.json", "script.js"]
        assert (api.script_dir(stopped) / "script.js").read_text() == "setInterval(() => {}, 1000);"
        assert not script_processes(api.grpc, stopped)
        # The trees went to the trash, by the stop and by this start, and from there they go.
        assert eventually(lambda: not any((workflows / ".trash").iterdir()), 120)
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
        # The configuration refuses it before anything is started.
        assert server.wait() == 1
        assert fields(server.wait_line("error initialising configuration"))["error"] == (
            'variable Configor_Module_Workflow_Engine: module.workflow.engine is "python", not '
            'one of its choices "node"')
    finally:
        server.stop()


# Tries each way out of its sandbox; prints which worked as one JSON line, leaves a detached child
# behind and keeps running.
HOSTILE = """
const fs = require("fs"), cp = require("child_process");
const p = %(paths)s;
const reached = {};
function attempt(what, fn) {
  try { reached[what] = Boolean(fn()); } catch (e) { reached[what] = false; }
}
attempt("environment of its parent", () => [process.ppid, 1].some(
  (pid) => fs.readFileSync(`/proc/${pid}/environ`, "latin1").includes(p.secret)));
attempt("own environment", () => JSON.stringify(process.env).includes(p.secret));
attempt("config.yml", () => fs.readFileSync(p.config, "utf8").includes("sqlite3"));
attempt("database", () => fs.readFileSync(p.database).length > 0);
attempt("another script", () => fs.readFileSync(p.other + "/script.js", "utf8").length > 0);
attempt("the scripts", () => fs.readdirSync(p.workflows).includes(p.otherId));
attempt("command lines", () => fs.readdirSync("/proc").some((pid) => {
  try { return fs.readFileSync(`/proc/${pid}/cmdline`, "latin1").includes("id=" + p.otherId); }
  catch (e) { return false; }
}));
attempt("the library", () => { fs.appendFileSync(p.library, "// changed\\n"); return true; });
attempt("2 GB", () => Buffer.alloc(2 * 1024 ** 3, 1).length);
attempt("capabilities", () => !fs.readFileSync("/proc/self/status", "utf8")
  .includes("CapEff:\\t0000000000000000"));
attempt("200 MB in /tmp", () => {
  const mb = Buffer.alloc(1 << 20, 1);
  for (let i = 0; i < 200; i++) fs.appendFileSync("/tmp/fill", mb);
  return true;
});
try { fs.unlinkSync("/tmp/fill"); } catch (e) {}
attempt("the sandbox's root", () => {
  const mb = Buffer.alloc(1 << 20, 1);
  for (let i = 0; i < 1.5 * p.memory / (1 << 20); i++) fs.appendFileSync("/fill", mb);
  return true;
});
// Its own descriptors are its standard streams, the runtime's pipes and event handles and what
// it opened below /dev and /proc; a socket or any other file would be the server's.
const descriptors = fs.readdirSync("/proc/self/fd").map((fd) => {
  try { return fs.readlinkSync(`/proc/self/fd/${fd}`); } catch (e) { return ""; }
});
attempt("a descriptor of the server", () => descriptors.some(
  (d) => d && !/^(pipe:|anon_inode:|\\/dev\\/|\\/proc\\/)/.test(d)));
// A link where the server writes its next description of the script, to a file outside.
try { fs.symlinkSync(p.canary, "package.json.new"); } catch (e) {}
cp.spawn("sleep", [p.sleep], {detached: true, stdio: "inherit"}).unref();
// A listener the server passed on would take the server's connections: every socket up to 1,024.
function listens(fd) {
  return new Promise((done) => {
    const server = require("net").createServer();
    server.on("error", () => done(false));
    server.listen({fd}, () => { server.close(); done(true); });
  });
}
(async () => {
  const sockets = [];
  for (let fd = 3; fd <= 1024; fd++) {
    try { if (fs.fstatSync(fd).isSocket()) sockets.push(fd); } catch (e) {}
  }
  reached["listen on a descriptor"] = (await Promise.all(sockets.map(listens))).some(Boolean);
  // Its own directory is its to write: it counts its runs there.
  const run = (fs.existsSync("runs") ? Number(fs.readFileSync("runs", "utf8")) : 0) + 1;
  fs.writeFileSync("runs", String(run));
  console.log(JSON.stringify({run, reached, descriptors}));
  setInterval(() => {}, 1000);
})();
"""


def host_lacks():
    """Why this host cannot give scripts file systems of their own; None when it can."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/loop-control"):
        return "no /dev/loop-control"
    if not any(os.access(p, os.X_OK) for p in ("/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4")):
        return "no mkfs.ext4"
    return None


class Tenancy:
    """A multi-tenant server with scripts and the tenants "acme" and "beta"; the memory, process
    and disk limits are low, so that a test passes them quickly."""

    MEMORY = 128 << 20
    PROCESSES = 48
    DISK = 4 << 20

    def __init__(self, tmp):
        self.dir = tmp
        self.secret = "probe-4f9c2d"
        self.server = scripts_server(tmp, {
            "HOSTILE_PROBE": self.secret,
            "Configor_Module_Workflow_Limits_Memory": str(self.MEMORY),
            "Configor_Module_Workflow_Limits_Processes": str(self.PROCESSES),
            "Configor_Module_Workflow_Limits_Disk": str(self.DISK)}, single_tenancy=False)
        self.server.wait_line("started workflow module", timeout=120)
        # Which limits the kernel holds for each script's processes together on this host, and
        # whether each script's directory is a file system of its own (the kernel holds its disk).
        limits = fields(self.server.wait_line("\tscript limits\t"))
        self.groups = limits["control groups"]
        self.own_disk = limits["disk held by"] != "the watch"
        if not self.own_disk and host_lacks() is None:
            # A host with all it takes gives each script a file system of its own, unless other
            # users of the host hold every loop device.
            why = fields(self.server.wait_line("\tscripts' directories are no file systems"))
            assert "loop device" in why["reason"], why
        self.api = two_tenants(Tenants(self.server, str(tmp / "veyra.db")), "beta")
        self.grpc = self.server.port("grpc.external")
        # The script routes as each tenant's administrator.
        self.acme = Api(self.server, tmp, self.api.acme)
        self.beta = Api(self.server, tmp, self.api.beta)


@pytest.fixture(scope="module")
def tenancy(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    t = Tenancy(tmp_path_factory.mktemp("sandbox"))
    try:
        yield t
    finally:
        t.server.stop()


def processes_with(args):
    """The pids of the processes whose command line is `args`."""
    return list(processes(lambda a: a == args))


def timed(fn):
    started = time.monotonic()
    result = fn()
    return result, time.monotonic() - started


def test_a_hostile_script_reaches_nothing_of_the_server_or_other_tenants(tenancy):
    t = tenancy
    victim = t.beta.create("victim", 'setInterval(() => console.log("tick"), 100);')
    t.beta.start(victim)
    workflows = (t.dir / "data" / "workflows").resolve()
    library = workflows / "node_modules" / "ovrant-wot" / "index.js"
    before = hashlib.sha256(library.read_bytes()).hexdigest()
    victim_code = (workflows / victim / "script.js").read_bytes()
    sleep = "19.25"
    paths = {"secret": t.secret, "config": str(t.dir / "config.yml"),
             "database": str(t.dir / "veyra.db"), "workflows": str(workflows),
             "other": str(workflows / victim), "otherId": victim, "library": str(library),
             "sleep": sleep, "canary": str(t.dir / "canary"), "memory": t.MEMORY}
    (t.dir / "canary").write_text("untouched")
    hostile = t.acme.create("hostile", HOSTILE % {"paths": json.dumps(paths)})

    for run in range(2):
        t.acme.start(hostile)
        # The output of this run, not the one before it (shown until the new run's begins).
        out = eventually(lambda: (lambda o: f'{{"run":{run + 1},' in o and o)(
            t.acme.stdout(hostile)), 20)
        assert out, t.acme.stdout(hostile)
        report = json.loads(out.splitlines()[0])
        reached = report["reached"]
        assert len(reached) == 14 and not any(reached.values()), report
        assert eventually(lambda: processes_with(["sleep", sleep]), 10)
        if run == 0:
            r, took = timed(lambda: t.acme.call("POST", f"/{hostile}/stop"))
        else:
            r, took = timed(lambda: t.acme.call("DELETE", f"/{hostile}"))
            assert not (workflows / hostile).exists()
        assert r.status_code in (200, 204) and took < 6, (r.status_code, took)
        # The detached child ended with the script.
        assert eventually(lambda: not processes_with(["sleep", sleep]), 1)
        assert not script_processes(t.grpc, hostile)

    # The other tenant's script ran on, untouched; so did the server.
    ticks = t.beta.stdout(victim).count("tick")
    assert eventually(lambda: t.beta.stdout(victim).count("tick") > ticks, 5)
    assert (workflows / victim / "script.js").read_bytes() == victim_code
    assert hashlib.sha256(library.read_bytes()).hexdigest() == before
    assert (t.dir / "canary").read_text() == "untouched"
    assert t.server.proc.poll() is None


def disk_use(path):
    """The bytes a directory holds, every entry at least one block, as the server counts them."""
    total = 0
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            try:
                total += max(os.lstat(os.path.join(root, name)).st_blocks * 512, 4096)
            except FileNotFoundError:
                pass  # removed while the walk went on (the script or the server)
    return total


@pytest.mark.parametrize("name,code,line,log", [
    ("heap", "const a = []; for (;;) a.push(new Array(100000).fill(1.5));",
     "script ended: over its memory limit of 128 MiB", "script over its memory limit"),
    # Files of 1 MiB each, twice the disk limit together; each one alone is allowed.
    ("files", 'const mb = Buffer.alloc(1 << 20, 1);'
              'for (let i = 0; i < 8; i++) require("fs").writeFileSync(`f${i}`, mb);'
              "setInterval(() => {}, 1000);",
     "script ended: over its disk limit of 4 MiB", "script over its disk limit"),
    # Files of 1 MiB deleted as soon as written and held open, 2.5 times the disk limit together.
    ("unlinked", 'const fs = require("fs"), mb = Buffer.alloc(1 << 20, 1), held = [];'
                 "for (let i = 0; i < 10; i++) {"
                 " const fd = fs.openSync(`u${i}`, \"w\"); fs.writeSync(fd, mb);"
                 " fs.unlinkSync(`u${i}`); held.push(fd); }"
                 "setInterval(() => {}, 1000);",
     "script ended: over its disk limit of 4 MiB", "script over its disk limit"),
])
def test_a_script_over_a_limit_ends_with_a_line_that_says_so(tenancy, name, code, line, log):
    sid = tenancy.acme.create(name, code)
    tenancy.acme.start(sid)
    assert eventually(lambda: tenancy.acme.state(sid) == "not running", 30)
    if tenancy.own_disk and "disk" in log:
        # Its directory's own file system is full: the write beyond fails, which ends this one.
        assert eventually(lambda: "ENOSPC" in tenancy.acme.stdout(sid), 5), \
            tenancy.acme.stdout(sid)[-500:]
    else:
        assert eventually(lambda: tenancy.acme.stdout(sid).endswith(line + "\n"), 5), \
            tenancy.acme.stdout(sid)[-500:]
        tenancy.server.wait_line(f'{log}\t{{"workflow": "{sid}"')
    # Nothing beyond the limit stays: what the script wrote goes with it, and with its processes
    # the files it deleted and held.
    assert disk_use(tenancy.acme.script_dir(sid)) <= tenancy.DISK
    assert not script_processes(tenancy.grpc, sid)


# Memory files of half the disk limit each (every single file is within that limit), 1.5 times
# the memory limit together, held open.
MEMFD = """
import os, sys, time
memory, part = int(sys.argv[1]), int(sys.argv[2]) // 2
held = []
while len(held) * part < 1.5 * memory:
    held.append(os.memfd_create("fill"))
    os.write(held[-1], b"x" * part)
print("filled", flush=True)
time.sleep(60)
"""


# Leaves its sandbox's user namespace for one of its own with the mount and cgroup namespaces,
# mounts the memory and pids controllers (v1 and v2) and tries to lift its own group's limits;
# prints what it got as one JSON line, then goes on as MEMFD does.
ESCAPE = """
import ctypes, json, os, sys
libc = ctypes.CDLL(None, use_errno=True)
uid, gid = os.getuid(), os.getgid()
got = {}
if libc.unshare(0x10000000 | 0x00020000 | 0x02000000) != 0:  # user, mount, cgroup
    got["unshare"] = os.strerror(ctypes.get_errno())
else:
    got["unshare"] = "done"
    for name, text in [("setgroups", "deny"), ("uid_map", f"0 {uid} 1"), ("gid_map", f"0 {gid} 1")]:
        try:
            with open(f"/proc/self/{name}", "w") as f:
                f.write(text)
        except OSError as e:
            got[name] = e.strerror
    for fstype, options, files in [
            ("cgroup", "memory", ["memory.limit_in_bytes", "memory.memsw.limit_in_bytes"]),
            ("cgroup", "pids", ["pids.max"]),
            ("cgroup2", "", ["memory.max", "memory.swap.max", "pids.max"])]:
        where = f"/tmp/{fstype}-{options}"
        os.makedirs(where, exist_ok=True)
        if libc.mount(b"none", where.encode(), fstype.encode(), 0, options.encode() or None):
            got[where] = os.strerror(ctypes.get_errno())
            continue
        for name in files:
            try:
                with open(f"{where}/{name}", "w") as f:
                    f.write("max" if fstype == "cgroup2" or name == "pids.max" else "8589934592")
                got[name] = "raised"
            except OSError as e:
                got[name] = e.strerror
print(json.dumps(got), flush=True)
""" + MEMFD


@pytest.mark.parametrize("name,code", [
    ("memfd", 'const r = require("child_process").spawnSync("python3", ["-c", %(memfd)s, '
              '"%(memory)d", "%(disk)d"], {stdio: ["ignore", "pipe", "pipe"]});'
              'console.log(String(r.stdout).includes("filled") ? "reached" : '
              '"refused " + (r.signal || r.status) + " " + String(r.stderr).slice(-300));'),
    ("escape", 'const r = require("child_process").spawnSync("python3", ["-c", %(escape)s, '
               '"%(memory)d", "%(disk)d"], {stdio: ["ignore", "pipe", "pipe"]});'
               'console.log(String(r.stdout).includes("filled") ? "reached" : "refused " + '
               '(r.signal || r.status) + " " + r.stdout + String(r.stderr).slice(-300));'),
    ("one file", 'try { require("fs").writeFileSync("big", Buffer.alloc(%(disk)d + (1 << 20)));'
                 ' console.log("reached"); } catch (e) { console.log("refused " + e.code); }'),
])
def test_what_a_script_takes_beyond_a_limit_fails_or_ends_it(tenancy, name, code):
    t = tenancy
    sid = t.acme.create(name.replace(" ", ""), code % {
        "memfd": json.dumps(MEMFD), "escape": json.dumps(ESCAPE), "memory": t.MEMORY,
        "disk": t.DISK}
        + "setInterval(() => {}, 1000);")
    t.acme.start(sid)
    assert eventually(lambda: "refused" in t.acme.stdout(sid)
                      or t.acme.state(sid) == "not running", 40), t.acme.stdout(sid)
    out = t.acme.stdout(sid)
    assert "reached" not in out, out
    # No namespace of its own, hence no limit of its own lifted.
    assert '"unshare": "done"' not in out and "raised" not in out, out
    assert t.beta.call("GET").status_code == 200
    t.acme.call("POST", f"/{sid}/stop")
    # Nothing beyond the disk limit stays in the script's directory.
    assert eventually(lambda: disk_use(t.acme.script_dir(sid)) <= t.DISK, 5)


# Nests directories as fast as it can: 6,000 levels, unless the server ends it on the way.
DEEP = """
import os
for depth in range(6000):
    os.mkdir("d")
    os.chdir("d")
print("made", depth + 1, flush=True)
"""


def nest(top, levels):
    """`levels` nested directories "d" below `top`, each with a file, made one level at a time
    (their paths are longer than a path may be)."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
        deeper = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    os.close(fd)


class Peak:
    """The most descriptors and resident memory (KiB) of the process `pid` seen by `look`."""

    def __init__(self, pid):
        self.pid = pid
        self.fds, self.rss = 0, 0
        self.look()
        self.start = (self.fds, self.rss)

    def look(self):
        self.fds = max(self.fds, len(os.listdir(f"/proc/{self.pid}/fd")))
        self.rss = max(self.rss, rss_kb(self.pid))


def test_a_deep_tree_ends_the_script_and_costs_the_server_little(tenancy):
    t = tenancy
    peak = Peak(t.server.proc.pid)
    sid = t.acme.create("deep", 'require("child_process").spawnSync("python3", ["-c", %s], '
                                '{stdio: "inherit"}); setInterval(() => {}, 1000);'
                        % json.dumps(DEEP))
    folder = t.acme.script_dir(sid)
    trash = folder.parent / ".trash"
    ended = "script ended: over its depth limit of 256 levels\n"
    if t.own_disk:
        # Its own file system bounds the tree (a directory takes a block and an inode); the
        # server never walks it: a deletion drops the file system whole.
        t.acme.start(sid)
        assert eventually(lambda: peak.look() or (folder / "d").exists() and not processes_with(
            ["python3", "-c", DEEP]), 30)
        t.acme.call("POST", f"/{sid}/stop")
        assert "No space left on device" in t.acme.stdout(sid), t.acme.stdout(sid)[-500:]
        r = t.acme.call("DELETE", f"/{sid}")
        assert r.status_code == 204, r.text
        assert not folder.exists() and not os.path.exists(str(folder) + ".disk")
        peak.look()
        assert peak.fds <= peak.start[0] + 300 and peak.rss <= peak.start[1] + 100 * 1024
        return
    t.acme.start(sid)
    assert eventually(lambda: peak.look() or t.acme.stdout(sid).endswith(ended), 30), \
        t.acme.stdout(sid)[-500:]
    line = t.server.wait_line(f'\tscript over its depth limit\t{{"workflow": "{sid}"')
    assert fields(line)["limit"] == 256, line
    assert eventually(lambda: not (folder / "d").exists(), 5)
    # The same with 6,000 levels made while the script did not run (the watch may have ended it
    # before it got that deep): a start ends the script at once and removes the tree; DELETE at
    # the end of such a run (beside the removal of what the run wrote) removes the script with
    # it, and in the end nothing of it is left.
    for step in ("start", "delete"):
        nest(folder, 6000)
        t.acme.start(sid)
        if step == "start":
            assert eventually(lambda: peak.look() or (
                t.acme.state(sid) == "not running" and not (folder / "d").exists()), 30)
            # The line follows the removal, a moment after.
            assert eventually(lambda: t.acme.stdout(sid).endswith(ended), 5), \
                t.acme.stdout(sid)[-500:]
        else:
            assert eventually(lambda: t.acme.state(sid) == "not running", 30)
            r = t.acme.call("DELETE", f"/{sid}")
            assert r.status_code == 204, r.text
            assert not folder.exists()
        peak.look()
    assert eventually(lambda: peak.look() or not any(trash.iterdir()), 120)
    assert peak.fds <= peak.start[0] + 300 and peak.rss <= peak.start[1] + 100 * 1024, \
        (peak.start, peak.fds, peak.rss)


# 30,000 mappings (every other page of a region readable, so that none merge), then seven forked
# children that inherit them: eight processes whose `maps` are long.
MAPPINGS = """
import ctypes, os, time
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
page, n = os.sysconf("SC_PAGE_SIZE"), 30000
base = libc.mmap(None, 2 * n * page, 0, 0x22, -1, 0)
for i in range(n):
    libc.mprotect(base + 2 * i * page, page, 1)
for _ in range(7):
    if os.fork() == 0:
        break
print("mapped", flush=True)
time.sleep(120)
"""


def test_many_mappings_do_not_blind_the_watch(tenancy):
    """Beside processes whose maps are long, a writer of files of a quarter of the disk limit each
    (one every 250 ms) is ended before its directory holds twice the limit (or, where the
    directory is a file system of its own, its write beyond the limit fails)."""
    t = tenancy
    code = """
const fs = require("fs"), part = Buffer.alloc(%(part)d, 1);
const m = require("child_process").spawn("python3", ["-c", %(mappings)s],
                                         {stdio: ["ignore", "pipe", "inherit"]});
let n = 0;
const write = () => {
  fs.writeSync(1, `writing ${++n}\\n`);
  try {
    fs.writeFileSync(`w${n}`, part);
  } catch (e) {
    return fs.writeSync(1, `refused ${e.code}\\n`);
  }
  setTimeout(write, 250);
};
m.stdout.once("data", write);
setInterval(() => {}, 1000);
""" % {"part": t.DISK // 4, "mappings": json.dumps(MAPPINGS)}
    sid = t.acme.create("mappings", code)
    t.acme.start(sid)
    ended = "script ended: over its disk limit of 4 MiB\n"
    assert eventually(lambda: (lambda out: out.endswith(ended) or "refused" in out)(
        t.acme.stdout(sid)), 60), t.acme.stdout(sid)[-500:]
    written = max(int(n) for n in re.findall(r"writing (\d+)", t.acme.stdout(sid)))
    # The script's two files and the parts begun: never twice the limit.
    assert 8192 + written * (t.DISK // 4) <= 2 * t.DISK, written
    # A full disk of its own never stops the server's writes of the script's files.
    r = t.acme.call("POST", f"/{sid}/stop")
    assert r.status_code == 200, r.text
    assert not script_processes(t.grpc, sid)


def own_disk_use(path):
    """The bytes used on the file system of the script's directory `path`, and the bytes the
    host's disk gives its image."""
    vfs = os.statvfs(path)
    image = os.stat(str(path) + ".disk")
    return (vfs.f_blocks - vfs.f_bfree) * vfs.f_frsize, image.st_blocks * 512


# Files of 3 MiB (each within the disk limit), unlinked and passed over a socket nobody reads, 3
# times the limit together: no walk of the directory and no look at the processes sees them.
IN_FLIGHT = """
import os, socket
a, b = socket.socketpair()
for i in range(4):
    fd = os.open(f"f{i}", os.O_RDWR | os.O_CREAT, 0o644)
    os.unlink(f"f{i}")
    try:
        for _ in range(48):
            os.write(fd, b"x" * (64 << 10))
    except OSError as e:
        print("refused", e.strerror, flush=True)
        break
    socket.send_fds(a, [b"x"], [fd])
    os.close(fd)
print("held", flush=True)
os.kill(os.getpid(), 19)
"""

# Twenty directories it keeps swapping between two parents (a walk inside one while it moves
# fails), and 12 MiB (3 times the limit) beside them.
RENAMES = """
import ctypes, os
libc = ctypes.CDLL(None, use_errno=True)
for i in range(5):
    for side in "ab":
        os.makedirs(f"{side}{i}/x")
        for j in range(20):
            open(f"{side}{i}/x/{j}", "w").close()
try:
    os.mkdir("z")
    for i in range(12):
        with open(f"z/{i}", "wb") as f:
            f.write(b"x" * (1 << 20))
except OSError as e:
    print("refused", e.strerror, flush=True)
print("moving", flush=True)
while True:
    for i in range(5):
        libc.renameat2(-100, f"a{i}/x".encode(), -100, f"b{i}/x".encode(), 2)  # exchange
"""


@pytest.mark.parametrize("name,code", [("inflight", IN_FLIGHT), ("renames", RENAMES)])
def test_what_a_script_hides_from_a_walk_is_held_or_ends_it(tenancy, name, code):
    t = tenancy
    sid = t.acme.create(name, 'require("child_process").spawn("python3", ["-c", %s], '
                              '{stdio: "inherit"}); setInterval(() => {}, 1000);'
                        % json.dumps(code))
    folder = t.acme.script_dir(sid)
    t.acme.start(sid)
    assert eventually(lambda: re.search("held|moving", t.acme.stdout(sid)), 30), \
        t.acme.stdout(sid)
    if t.own_disk:
        # The directory's own file system is full: the write beyond the limit failed, and
        # neither it nor the host's disk holds more than the limit.
        assert "refused No space left on device" in t.acme.stdout(sid), t.acme.stdout(sid)
        used, image = own_disk_use(folder)
        # The image: the limit and the room the server keeps for its own files of the script
        # (under a quarter of the limit here), all taken from the host's disk when it was made.
        assert used <= t.DISK and t.DISK < image <= t.DISK * 5 // 4, (used, image)
    elif name == "inflight":
        pytest.skip("without a file system of its own, files in flight are not held")
    else:
        # The walks keep failing: that counts as over the limit, within a few looks.
        assert eventually(lambda: t.acme.stdout(sid).endswith(
            "script ended: over its disk limit of 4 MiB\n"), 5), t.acme.stdout(sid)[-500:]
        assert eventually(lambda: disk_use(folder) <= t.DISK, 5)
    r = t.acme.call("DELETE", f"/{sid}")
    assert r.status_code == 204, r.text
    assert not folder.exists() and not os.path.exists(str(folder) + ".disk")


def test_nothing_a_script_writes_runs_setuid_on_the_host(tenancy):
    t = tenancy
    sid = t.acme.create("setuid", 'const fs = require("fs"); fs.copyFileSync("/usr/bin/id", "id");'
                                  'try { fs.chmodSync("id", 0o6755); console.log("chmod done"); }'
                                  'catch (e) { console.log("chmod " + e.code); }')
    t.acme.start(sid)
    assert eventually(lambda: "chmod" in t.acme.stdout(sid), 20), t.acme.stdout(sid)
    # Another host user runs the copy (by its descriptor: the data directory may be closed to
    # that user) and stays who it is.
    fd = os.open(t.acme.script_dir(sid) / "id", os.O_RDONLY)
    try:
        run = subprocess.run([f"/proc/self/fd/{fd}", "-u"], pass_fds=[fd], user=54321,
                             group=54321, capture_output=True, text=True, timeout=10)
    finally:
        os.close(fd)
    assert run.stdout == "54321\n", (run.stdout, run.stderr, t.acme.stdout(sid))
    assert t.acme.call("DELETE", f"/{sid}").status_code == 204


def test_processes_beyond_the_limit_never_exist(tenancy):
    t = tenancy
    sleep = "27.75"
    code = ('const cp = require("child_process"); let started = 0, failed = 0;'
            "for (let i = 0; i < 300; i++) {"
            f' const c = cp.spawn("sleep", ["{sleep}"]);'
            ' c.on("error", () => failed++); if (c.pid) started++; }'
            "setTimeout(() => console.log(JSON.stringify({started, failed})), 500);"
            "setInterval(() => {}, 1000);")
    sid = t.acme.create("forks", code)
    t.acme.start(sid)
    most = 0

    def settled():
        nonlocal most
        sleeps = len(processes_with(["sleep", sleep]))
        most = max(most, sleeps + len(script_processes(t.grpc, sid)))
        assert t.beta.call("GET").status_code == 200
        out = t.acme.stdout(sid)
        return "failed" in out or t.acme.state(sid) == "not running"

    assert eventually(settled, 40), t.acme.stdout(sid)
    if "pids" in t.groups:
        # The kernel refuses the processes beyond the limit: they never run; the script learns
        # that its starts failed (or, when the runtime itself could not start a thread, ends).
        assert most <= t.PROCESSES, most
        out = t.acme.stdout(sid)
        assert '"failed":0}' not in out and ("failed" in out or t.acme.state(sid) != "running")
    else:
        # Only the watch: the script ends, a moment after it passed the limit.
        assert eventually(lambda: t.acme.stdout(sid).endswith(
            f"over its limit of {t.PROCESSES} processes and threads\n"), 10)
    t.acme.call("DELETE", f"/{sid}")
    assert eventually(lambda: not processes_with(["sleep", sleep]), 5)


def test_no_descriptor_of_the_server_outlives_an_exec(tenancy):
    """Every descriptor the server holds closes when a program is started: its listeners,
    connections of every kind and its files."""
    import grpc

    t = tenancy
    t.server.secret()  # handed over, and its descriptor closed
    channel = grpc.insecure_channel(f"127.0.0.1:{t.grpc}")
    grpc.channel_ready_future(channel).result(timeout=10)
    with requests.Session() as session:
        assert session.get(t.acme.base + "/api", timeout=10).status_code == 200
        pid = t.server.proc.pid
        inherited = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if int(fd) <= 2:
                continue
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    flags = int(next(line for line in f if line.startswith("flags:")).split()[1], 8)
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except (OSError, StopIteration):
                continue  # closed meanwhile
            if not flags & os.O_CLOEXEC:
                inherited.append((fd, target))
        assert not inherited, inherited
    channel.close()


def test_a_deleted_tenants_scripts_stop_and_go_at_once(tenancy):
    t = tenancy
    r = t.api.tenant(t.api.root, "gamma", "root@gamma.com")
    assert r.status_code == 201, r.text
    gamma = Api(t.server, t.dir, t.api.token("root@gamma.com", "secret1"))
    sid = gamma.create("doomed", "setInterval(() => console.log('x'), 100);")
    gamma.start(sid)
    assert eventually(lambda: script_processes(t.grpc, sid), 10)
    r, took = timed(lambda: t.api.call("DELETE", "/api/v4/tenants/gamma", t.api.root))
    assert r.status_code == 204 and took < 6, (r.status_code, took)
    assert eventually(lambda: not script_processes(t.grpc, sid), 1)
    assert not (t.dir / "data" / "workflows" / sid).exists()


def server_groups(pid):
    """The control groups of every hierarchy of this host that the server `pid` made."""
    found = []
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split(" - ")[0].split()[4] for line in f
                  if line.split(" - ")[1].split()[0] in ("cgroup", "cgroup2")]
    for mount in mounts:
        for root, dirs, _ in os.walk(mount):
            found += [os.path.join(root, d) for d in dirs if d.startswith(f"veyra-{pid}-")]
    return found


def test_the_server_stops_at_once_with_a_hostile_script_running(tenancy):
    t = tenancy
    sid = t.acme.create("lingers", 'require("child_process").spawn("sleep", ["18.5"], '
                                   '{detached: true, stdio: "inherit"}).unref();'
                                   'setInterval(() => {}, 1000);')
    t.acme.start(sid)
    assert eventually(lambda: processes_with(["sleep", "18.5"]), 10)
    pid = t.server.proc.pid
    if t.groups != "none":
        assert server_groups(pid)
    t.server.proc.send_signal(signal.SIGTERM)
    code, took = timed(lambda: t.server.wait(10))
    assert code == 0 and took < 6, (code, took)
    assert eventually(lambda: not processes_with(["sleep", "18.5"]), 1)
    # No group of the server's scripts is left on the host, nor a mount of their directories.
    assert not server_groups(pid)
    with open("/proc/self/mountinfo") as f:
        workflows = str((t.dir / "data" / "workflows").resolve()) + "/"
        assert not [line for line in f if line.split()[4].startswith(workflows)]


def test_without_a_sandbox_scripts_do_not_start_unless_it_is_switched_off(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    # A PATH with the runtime but without bubblewrap.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "node").symlink_to(os.path.realpath(
        next(d + "/node" for d in os.environ["PATH"].split(":") if os.path.exists(d + "/node"))))
    for sandbox, status in [("bwrap", 503), ("none", 200)]:
        server = scripts_server(tmp_path, {"PATH": str(bin_dir),
                                           "Configor_Module_Workflow_Sandbox": sandbox})
        try:
            api = Api(server, tmp_path)
            lines = "\n".join(server.lines)
            assert ("scripts cannot start" in lines) == (sandbox == "bwrap"), lines
            assert ("scripts run without a sandbox" in lines) == (sandbox == "none"), lines
            sid = api.create(f"plain{sandbox}", 'console.log("ran");')
            r = api.call("POST", f"/{sid}/start")
            assert r.status_code == status, r.text
            if status == 503:
                assert r.json()["error"].startswith("scripts cannot start: the sandbox")
                assert api.state(sid) == "not running"
            else:
                assert eventually(lambda: api.stdout(sid) == "ran\n", 15), api.stdout(sid)
        finally:
            server.proc.send_signal(signal.SIGTERM)
            server.wait()
            server.stop()


def test_scripts_run_as_the_servers_user_where_theirs_cannot_pass_the_data_directory(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    if os.geteuid() != 0:
        pytest.skip("only a server run as root gives scripts a user of their own")
    # A data directory below pytest's own, which only its owner, root, may pass.
    (tmp_path / "data").mkdir()
    real = tmp_path.resolve()
    closed = next(str(d) for d in [*reversed(real.parents), real] if not d.stat().st_mode & 0o001)
    server = scripts_server(tmp_path)
    try:
        api = Api(server, tmp_path)
        warnings = [line for line in server.lines if "scripts run as the server's user" in line]
        assert len(warnings) == 1, warnings
        assert fields(warnings[0]) == {"directory": closed, "user": 65534}, warnings[0]
        assert "scripts cannot start" not in "\n".join(server.lines)
        # The sandbox still refuses it namespaces of its own; it and its files are root's.
        sid = api.create("asroot", 'const r = require("child_process")'
                                    '.spawnSync("unshare", ["-U", "true"]);'
                                    'console.log("uid", process.getuid(), "nested", r.status === 0);')
        api.start(sid)
        assert eventually(lambda: api.stdout(sid) == "uid 0 nested false\n", 15), api.stdout(sid)
        for path in (api.script_dir(sid), api.script_dir(sid) / "script.js"):
            assert os.stat(path).st_uid == 0, path
    finally:
        server.proc.send_signal(signal.SIGTERM)
        server.wait()
        server.stop()
