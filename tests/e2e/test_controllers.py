"""Controllers, black-box on SQLite: registration with a one-time token, the command stream of a
fake controller over gRPC, installing (with the agent metadata read from a local HTTPS download
server), starting and reading logs through the REST API, a controller that stays silent, a
restart, and deleting the controller."""
import http.server
import json
import queue
import re
import ssl
import subprocess
import threading
import time

import pytest
import requests
import yaml

from conftest import (ADMIN_CONFIG, BINARY, Server, StreamPeer, bearer, clean_env, eventually,
                      free_port, token)

CONFIG = ADMIN_CONFIG.replace("http://localhost:8080", "http://127.0.0.1:8080")


@pytest.fixture
def download(tmp_path):
    """An HTTPS server on loopback with a throw-away certificate that serves agent metadata."""
    root = tmp_path / "dl"
    meta = root / "agents/modbus.tcp/latest/linux/amd64"
    meta.mkdir(parents=True)
    (meta / "metadata.json").write_text(json.dumps({"version": "1.0.0", "checksum": "abc"}))
    cert, key = tmp_path / "ca.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=str(root), **kwargs)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield {"host": f"127.0.0.1:{httpd.server_address[1]}", "ca": str(cert)}
    httpd.shutdown()
    httpd.server_close()


class Api:
    def __init__(self, tmp_path, grpc_port, env):
        self.server = Server(["-debug", "-single-tenancy", "-apiport=0", f"-grpcport={grpc_port}"],
                             tmp_path, clean_env(**env))
        self.base = f"http://127.0.0.1:{self.server.port('http.external')}"
        self.server.wait_line("\tinfo\tstarted")
        self.headers = bearer(token(self.base)["access_token"])

    def call(self, method, path, body=None, data=None, timeout=30):
        return requests.request(method, self.base + path, json=body, data=data,
                                headers=self.headers, timeout=timeout)


class Controller(StreamPeer):
    """A controller on its command stream: every command is kept and answered by `answer` (None:
    no answer)."""

    def __init__(self, port, metadata, answer):
        import grpc
        from agency import agency_pb2_grpc
        self.channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        stub = agency_pb2_grpc.AgentControlStub(self.channel)
        super().__init__(lambda answers: stub.ReceiveControlCommand(answers, metadata=metadata),
                         answer)

    def close(self):
        super().close()
        self.channel.close()


def meta(cid, tok=None):
    md = [("name", "edge host"), ("arch", "amd64"), ("id", cid), ("mac", "00:11:22:33:44:55"),
          ("os", "linux")]
    return md + [("token", tok)] if tok else md


def agent_of(command):
    return getattr(command, command.WhichOneof("command")).agentId


def answer(states, uploads=None):
    """Answers each command kind with its state from `states`; a logs command also uploads."""
    from agency import agency_pb2

    def fn(command):
        kind = command.WhichOneof("command")
        if kind == "logs" and uploads is not None:
            uploads.put(command.logs.agentId)
        return agency_pb2.ControlResponse(agentId=agent_of(command), timestamp=1234,
                                          state=states.get(kind, agency_pb2.UNKNOWN))
    return fn


def upload(port, agent, cid, text):
    import grpc
    from agency import agency_pb2, agency_pb2_grpc
    data = text.encode()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        stub = agency_pb2_grpc.AgentControlStub(ch)
        return stub.SendAgentLogs(
            iter([agency_pb2.Logs(agentId=agent, content=data, length=len(data))]),
            metadata=[("logslen", str(len(data))), ("agentid", str(agent)),
                      ("controllerid", cid)])


@pytest.fixture
def start(tmp_path, download):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    (tmp_path / "config.yml").write_text(CONFIG)
    grpc_port = free_port()
    env = {"CONFIGOR_MODULE_AGENCY_TIMEOUT_WORK": "1s",
           "CONFIGOR_MODULE_AGENCY_DOWNLOAD_HOST": download["host"],
           "CONFIGOR_MODULE_AGENCY_DOWNLOAD_CAFILE": download["ca"]}
    apis = []

    def run():
        api = Api(tmp_path, grpc_port, env)
        api.grpc_port = grpc_port
        apis.append(api)
        return api

    yield run
    for api in apis:
        api.server.stop()


def test_registration_tokens_and_admission(start):
    import grpc
    api = start()
    r = api.call("POST", "/api/v4/controllers")
    assert r.status_code == 200, r.text
    assert r.json()["duration"] == "15m0s"
    assert re.fullmatch(r"[0-9a-f]{16}", r.json()["token"])
    assert api.call("POST", "/api/v4/controllers/", {"duration": "1m"}).json()["duration"] == "1m0s"
    for text in ("59s", "61m"):
        r = api.call("POST", "/api/v4/controllers", {"duration": text})
        assert r.status_code == 400
        assert r.json() == {"error": "duration cannot be less than 1m0s or greater than 1h0m0s"}
    assert api.call("POST", "/api/v4/controllers", {"duration": 900}).text == ""

    tok = api.call("POST", "/api/v4/controllers").json()["token"]
    c = Controller(api.grpc_port, meta("ctl-1", tok), answer({}))
    assert eventually(lambda: api.call("GET", "/api/v4/controllers").json() == [
        {"arch": "amd64", "os": "linux", "mac": "00:11:22:33:44:55", "id": "ctl-1",
         "name": "edge host", "online": True}])
    line = api.server.wait_line("Controller connected")
    assert "\tinfo\t" in line and '"peer": "127.0.0.1"' in line

    again = Controller(api.grpc_port, meta("ctl-1"), answer({}))
    assert again.ended()
    assert (again.status, again.details) == (grpc.StatusCode.FAILED_PRECONDITION,
                                             "controller already exists")
    reused = Controller(api.grpc_port, meta("ctl-2", tok), answer({}))
    assert reused.ended()
    assert (reused.status, reused.details) == (grpc.StatusCode.FAILED_PRECONDITION,
                                               "token is invalid")
    assert not c.ended(0)
    c.close()
    assert eventually(lambda: api.call("GET", "/api/v4/controllers/ctl-1").json() ==
                      {"id": "ctl-1", "online": False})
    assert api.call("GET", "/api/v4/controllers/nope").json() == {"error": "controller not found"}


def test_controller_installs_starts_and_uploads_logs(start):
    from agency import agency_pb2
    api = start()
    tok = api.call("POST", "/api/v4/controllers").json()["token"]
    c = Controller(api.grpc_port, meta("ctl-1", tok), answer({}))
    eventually(lambda: api.call("GET", "/api/v4/controllers/ctl-1").json().get("online"))
    c.close()
    assert api.call("POST", "/api/v4/agents", {"name": "plc01", "type": "modbus.tcp"}).status_code == 201
    r = api.call("PUT", "/api/v4/agents/plc01/controller", data="ctl-1\n")
    assert r.status_code == 204, r.text
    assert api.call("GET", "/api/v4/agents/plc01").json()["state"]["status"] == "assigned"

    # The assignment survives a restart.
    api.server.stop()
    api = start()
    agent = api.call("GET", "/api/v4/agents/plc01").json()
    assert agent["controller_id"] == "ctl-1"
    assert agent["state"] == {"status": "assigned", "reason": "Agent has been assigned"}

    uploads = queue.Queue()
    states = {"install": agency_pb2.INSTALLED, "start": agency_pb2.STARTED,
              "logs": agency_pb2.STREAMING}
    c = Controller(api.grpc_port, meta("ctl-1"), answer(states, uploads))
    eventually(lambda: api.call("GET", "/api/v4/controllers/ctl-1").json().get("online"))

    r = api.call("POST", "/api/v4/agents/plc01/controller/install",
                 {"username": "u", "password": "p"})
    assert r.status_code == 200, r.text
    assert r.json() == {"agentId": agent["id"], "timestamp": 1234, "state": {"status": "installed"}}
    install = c.next().install
    assert install.url.endswith("/agents/modbus.tcp/latest/linux/amd64/modbus.tcp.agent.tar.gz")
    assert install.url.startswith("https://127.0.0.1:")
    assert dict(install.options) == {"version": "1.0.0", "checksum": "abc", "username": "u",
                                     "password": "p"}

    r = api.call("POST", "/api/v4/agents/plc01/controller/start")
    assert r.status_code == 200, r.text
    assert r.json()["state"]["status"] == "started"
    config = yaml.safe_load(c.next().start.configuration)
    assert re.fullmatch(r"[A-Za-z0-9]{32}", config["controller-secret"])
    assert config["controller-id"] == "ctl-1"
    assert config["token"] == agent["token"]

    # The log is uploaded once the logs command is answered.
    def uploader():
        aid = uploads.get(timeout=20)
        upload(api.grpc_port, aid, "ctl-1", "line one\nline two\n")
    t = threading.Thread(target=uploader)
    t.start()
    r = api.call("GET", "/api/v4/agents/plc01/controller/logs")
    t.join()
    assert r.status_code == 200, r.text
    assert r.text == "line one\nline two\n"
    assert r.headers["Content-Type"] == "text/plain; charset=utf-8"

    # A controller that does not stream the log: the caller learns the state it answered.
    states["logs"] = agency_pb2.STOPPED
    r = api.call("GET", "/api/v4/agents/plc01/controller/logs")
    assert (r.status_code, r.json()) == (502, {"error": "controller did not stream the logs: STOPPED"})
    c.close()


def test_silent_controller_and_deletion(start):
    import grpc
    from agency import agency_pb2
    api = start()
    tok = api.call("POST", "/api/v4/controllers").json()["token"]
    assert api.call("POST", "/api/v4/agents", {"name": "plc01", "type": "modbus.tcp"}).status_code == 201
    silent = Controller(api.grpc_port, meta("ctl-1", tok), lambda command: None)
    eventually(lambda: api.call("GET", "/api/v4/controllers/ctl-1").json().get("online"))
    assert api.call("PUT", "/api/v4/agents/plc01/controller", data="ctl-1").status_code == 204

    began = time.monotonic()
    r = api.call("GET", "/api/v4/agents/plc01/controller/status")
    assert time.monotonic() - began < 1 + 10 + 5
    assert r.status_code == 200, r.text
    assert r.json()["state"] == {"status": "unknown", "reason": "Deadline exceeded"}
    assert silent.ended()
    silent.close()
    assert eventually(lambda: not api.call("GET", "/api/v4/controllers/ctl-1").json()["online"])

    c = Controller(api.grpc_port, meta("ctl-1"), answer({"status": agency_pb2.ASSIGNED}))
    eventually(lambda: api.call("GET", "/api/v4/controllers/ctl-1").json().get("online"))
    r = api.call("GET", "/api/v4/agents/plc01/controller/status")
    assert r.json()["state"]["status"] == "assigned", r.text

    assert api.call("DELETE", "/api/v4/controllers/ctl-1").status_code == 204
    assert c.ended()
    assert (c.status, c.details) == (grpc.StatusCode.ABORTED, "controller deleted")
    agent = api.call("GET", "/api/v4/agents/plc01").json()
    assert agent["controller_id"] == ""
    assert agent["state"] == {"status": "unassigned", "reason": "Agent has been unassigned"}
    assert api.call("GET", "/api/v4/controllers").json() == []
    c.close()
