"""The agents REST API, black-box on SQLite: creating, reading, changing and deleting agents,
their configuration as a map and as "config.yml", token, enabled flag, things and the store
after a restart."""
import time

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, free_port, sql, token

# The gateway address of agent configurations takes the host of the public address.
CONFIG = ADMIN_CONFIG.replace("http://localhost:8080", "http://127.0.0.1:8080")

CREATE = {"name": "agent01", "type": "modbus.tcp", "description": "d", "token": "x",
          "enabled": False, "controller_id": "c"}


class Api:
    def __init__(self, server, grpc):
        self.server = server
        self.grpc = grpc
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("started agency module")
        server.wait_line("\tinfo\tstarted")
        self.headers = bearer(token(self.base)["access_token"])

    def call(self, method, path, body=None, data=None, prefix="/api/v4/agents"):
        return requests.request(method, self.base + prefix + path, json=body, data=data,
                                headers=self.headers, timeout=30)

    def error(self, r):
        return r.status_code, r.json()["error"]


def start(tmp):
    (tmp / "config.yml").write_text(CONFIG)
    grpc = free_port()
    # Without module.gateway.port, agents are told the external gRPC listener's port.
    server = Server(["-debug", "-single-tenancy", "-apiport=0", f"-grpcport={grpc}"], tmp,
                    clean_env())
    return Api(server, grpc)


@pytest.fixture
def api(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    a = start(tmp_path)
    a.dir = tmp_path
    try:
        yield a
    finally:
        a.server.stop()


def create(api, name, kind="modbus.tcp"):
    r = api.call("POST", "", {"name": name, "type": kind})
    assert r.status_code == 201, r.text
    return r.json()


def test_create_read_list_and_refusals(api):
    r = api.call("POST", "", CREATE)
    assert r.status_code == 201, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    agent = r.json()
    assert list(agent) == ["id", "name", "token", "type", "description", "controller_id",
                           "Controller", "state", "enabled", "deny_thing", "TenantId", "Tenant"]
    assert len(agent["token"]) == 36 and agent["token"] != "x"
    assert agent["enabled"] is True and agent["controller_id"] == "" and agent["Controller"] is None
    assert agent["state"] == {"status": "unassigned"}
    assert agent["Tenant"] is None and agent["TenantId"] > 0
    assert r.text.startswith('{\n  "id": %d,\n  "name": "agent01",\n' % agent["id"])
    assert r.text.endswith("\n}\n")

    for body, text in [({"name": "Controllers", "type": "modbus.tcp"}, "agent name invalid"),
                       ({"name": "ab", "type": "modbus.tcp"}, "agent name invalid"),
                       ({"name": "ab", "type": "no.such"}, "agent type not supported"),
                       ({"name": "agent01", "type": "opc.ua"}, "agent already exists")]:
        assert api.error(api.call("POST", "", body)) == (400, text), body
    # A body of the wrong shape is refused without a body.
    r = api.call("POST", "", {"name": 5, "type": "modbus.tcp"})
    assert (r.status_code, r.content) == (400, b"")

    by_name = api.call("GET", "/agent01")
    assert by_name.status_code == 200
    assert by_name.json() == agent == api.call("GET", f"/{agent['id']}/").json()
    create(api, "Alpha")
    create(api, "beta")
    listed = api.call("GET", "")
    assert listed.text == api.call("GET", "/").text
    assert [a["name"] for a in listed.json()] == ["agent01", "Alpha", "beta"]
    assert [a["name"] for a in api.call("GET", "?names=beta,,agent01").json()] == \
        ["agent01", "beta"]

    r = api.call("PATCH", "/beta", {"name": "Gamma", "title": "t", "description": None})
    assert r.status_code == 200 and (r.json()["name"], r.json()["title"]) == ("Gamma", "t")
    assert api.error(api.call("PATCH", "/Gamma", {"name": "Alpha"})) == \
        (400, "agent already exists")
    assert api.call("DELETE", "/Gamma").status_code == 204
    r = api.call("GET", "/Gamma")
    assert r.status_code in (403, 404)


def test_configuration(api):
    agent = create(api, "agent01")
    r = api.call("GET", "/agent01/config")
    assert r.status_code == 200
    assert r.json() == {"debug": False, "gateway": f"127.0.0.1:{api.grpc}",
                        "id": str(agent["id"]), "token": agent["token"]}
    assert list(r.json()) == ["debug", "gateway", "id", "token"]

    r = api.call("GET", "/agent01/config?file=true")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "multipart/form-data; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'file; filename="config.yml"'
    assert sorted(r.text.splitlines()) == sorted([
        "debug: false", f'gateway: "127.0.0.1:{api.grpc}"', f'id: "{agent["id"]}"',
        f'token: "{agent["token"]}"'])
    assert api.call("GET", "/agent01/config?file=TRUE").json()["debug"] is False

    assert api.call("PATCH", "/agent01/config", {"debug": True}).status_code == 204
    assert api.call("GET", "/agent01/config").json()["debug"] is True
    for body, text in [({"nope": 1}, "property or value invalid"),
                       ({"token": None}, "property or value invalid"),
                       ([1], "malformed json")]:
        assert api.error(api.call("PATCH", "/agent01/config", body)) == (400, text), body
    virtual = create(api, "virt01", "virtual.virtual")
    assert api.error(api.call("PATCH", f"/{virtual['id']}/config", {})) == \
        (400, "agent type not supported")

    # The stored settings keep no copy of what the server fills in itself.
    stored = sql(api.dir / "veyra.db", "SELECT config FROM agents WHERE name = 'agent01'")
    assert stored == [('{"debug":true}',)]


def test_token_enable_disable_and_not_found(api):
    agent = create(api, "agent01")
    r = api.call("POST", "/agent01/refreshtoken")
    assert r.status_code == 200 and len(r.json()["token"]) == 36
    renewed = r.json()["token"]
    assert renewed != agent["token"]
    assert api.call("GET", "/agent01/config").json()["token"] == renewed
    assert f'token: "{renewed}"' in api.call("GET", "/agent01/config?file=true").text

    assert api.error(api.call("POST", "/agent01/enable")) == (400, "agent enabled")
    r = api.call("POST", "/agent01/disable")
    assert r.status_code == 200, r.text
    ack = r.json()
    assert list(ack) == ["agentId", "timestamp", "state"]
    assert ack["agentId"] == agent["id"] and ack["state"] == {"status": "unassigned"}
    assert abs(ack["timestamp"] - time.time()) < 60
    assert api.call("GET", "/agent01").json()["enabled"] is False
    assert api.error(api.call("POST", "/agent01/disable")) == (400, "agent disabled")
    assert api.call("POST", "/agent01/enable").status_code == 200
    # Not even the debug log shows a token.
    for secret in (agent["token"], renewed):
        assert not [line for line in api.server.lines if secret in line]

    r = api.call("GET", "/agent01/controller")
    assert (r.status_code, r.text) == (200, '""\n')
    # An administrator passes with the id 0 for a name that no agent has.
    r = api.call("GET", "/nobody")
    assert (r.status_code, r.text) == (404, '{\n  "error": "agent not found"\n}\n')


def test_things_of_an_agent(api):
    for name, kind in [("mb01", "modbus.tcp"), ("mb02", "modbus.tcp"), ("v01", "virtual.virtual")]:
        r = api.call("POST", "", {"name": name, "@type": kind}, prefix="/api/v4/things")
        assert r.status_code == 201, r.text
    ids = {t["name"]: str(t["id"]) for t in
           api.call("GET", "", prefix="/api/v4/things").json()}
    create(api, "agent01")
    create(api, "agent02")

    assert api.call("PUT", "/agent01/things", ["mb02", ids["mb01"]]).status_code == 204
    for query in ["", "?output=", "?output=ids"]:
        assert api.call("GET", "/agent01/things" + query).json() == [ids["mb01"], ids["mb02"]]
    assert api.call("GET", "/agent01/things?output=names").json() == ["mb01", "mb02"]
    assert api.call("GET", "/agent01/things?output=full").json() == [
        {"id": ids["mb01"], "name": "mb01"}, {"id": ids["mb02"], "name": "mb02"}]
    assert api.error(api.call("GET", "/agent01/things?output=Full")) == \
        (400, "supported output formats: [full, ids, names]")

    assert api.error(api.call("PUT", "/agent01/things", ["v01"])) == \
        (400, "agent not responsible for this thing type")
    assert api.error(api.call("PUT", "/agent02/things", ["mb01"])) == \
        (400, "thing already assigned to another agent")
    r = api.call("PUT", "/agent01/things", data="")
    assert r.status_code == 400 and r.json()["error"]
    # An empty selection names no thing: nothing is assigned or removed.
    for path in ["/agent02/things", "/agent01/things/remove"]:
        for body in [[], None]:
            assert api.call("PUT", path, data="null" if body is None else "[]").status_code == 204
    assert api.call("GET", "/agent02/things").json() == []
    assert api.call("PUT", "/agent01/things/remove", ["mb01", "v01"]).status_code == 204
    assert api.call("GET", "/agent01/things").json() == [ids["mb02"]]
    assert api.call("PUT", "/agent02/things", ["mb01"]).status_code == 204

    assert api.call("POST", "/agent01/things/deny").status_code == 204
    assert api.call("GET", "/agent01").json()["deny_thing"] is True
    assert api.call("POST", "/agent01/things/allow").status_code == 204
    assert api.call("GET", "/agent01").json()["deny_thing"] is False

    # Deleting a thing takes it from its agent.
    assert api.call("DELETE", "/mb02", prefix="/api/v4/things").status_code == 204
    deadline = time.monotonic() + 5
    while api.call("GET", "/agent01/things").json() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert api.call("GET", "/agent01/things").json() == []


def test_agents_survive_a_restart(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    api = start(tmp_path)
    try:
        r = api.call("POST", "", {"name": "mb01", "@type": "modbus.tcp"}, prefix="/api/v4/things")
        assert r.status_code == 201, r.text
        thing = str(r.json()["id"])
        agent = create(api, "agent01")
        assert api.call("PUT", "/agent01/things", ["mb01"]).status_code == 204
        assert api.call("PATCH", "/agent01/config", {"debug": True}).status_code == 204
        api.server.proc.terminate()
        assert api.server.wait() == 0
    finally:
        api.server.stop()
    api = start(tmp_path)
    try:
        got = api.call("GET", "/agent01").json()
        assert {k: v for k, v in got.items() if k != "Tenant"} == \
            {k: v for k, v in agent.items() if k != "Tenant"}
        assert got["Tenant"]["ID"] == agent["TenantId"]
        assert api.call("GET", "/agent01/things").json() == [thing]
        assert api.call("GET", "/agent01/config").json()["debug"] is True
    finally:
        api.server.stop()
