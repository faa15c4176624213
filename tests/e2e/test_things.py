"""The things REST API, black-box on SQLite: creating, reading, changing, cloning and deleting
things and properties, writing values, the answers to bad requests and to missing rights, and the
projection after a restart."""
import json
import time

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, eventually, sql, token

CONFIG = ADMIN_CONFIG


class Api:
    def __init__(self, server):
        self.server = server
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("started things module")
        server.wait_line("\tinfo\tstarted")
        self.token = self.login("admin@example.com", "secret123")

    def login(self, email, password):
        return token(self.base, email, password)

    def call(self, method, path, body=None, token=None, data=None):
        headers = bearer((token or self.token)["access_token"])
        return requests.request(method, self.base + "/api/v4/things" + path, json=body, data=data,
                                headers=headers, timeout=30)


def start(tmp):
    (tmp / "config.yml").write_text(CONFIG)
    return Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp, clean_env())


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("things")
    server = start(tmp)
    try:
        a = Api(server)
        a.dir = tmp
        yield a
    finally:
        server.stop()


def add_reader(api, name, thing):
    """Logs in a new user `name` whose only right is READ on `thing`."""
    db = str(api.dir / "veyra.db")
    tenant = api.token["tenant_id"]
    now = int(time.time())
    email = f"{name}@example.com"
    user = sql(db, "INSERT INTO users (name, created_at, email, tenant_id, initial) "
               "VALUES (?, ?, ?, ?, 0) RETURNING id", name, now, email, tenant)[0][0]
    sql(db, "INSERT INTO passwords (user_id, token, expiration_time, password_hash) "
        "VALUES (?, '', 0, '')", user)
    role = sql(db, "INSERT INTO roles (name, created_at, tenant_id, initial) "
               "VALUES (?, ?, ?, 0) RETURNING id", name + "-reader", now, tenant)[0][0]
    sql(db, "INSERT INTO role_scopes (role_id, scope, is_admin) VALUES (?, 'things', 0)", role)
    sql(db, "INSERT INTO scope_things (reference, role_id, enable_read) VALUES (?, ?, 1)",
        thing, role)
    sql(db, "INSERT INTO user_has_roles (users_id, roles_id) VALUES (?, ?)", user, role)
    r = requests.put(api.base + f"/api/v4/auth/password/{name}",
                     json={"password": name + "-secret", "confirmation": name + "-secret"},
                     headers=bearer(api.token["access_token"]), timeout=30)
    assert r.status_code == 200, r.text
    return api.login(email, name + "-secret")


def test_create_read_write(api):
    r = api.call("POST", "", {"name": "lamp01", "@type": "virtual.virtual", "title": "Lamp"})
    assert r.status_code == 201, r.text
    assert r.headers["Content-Type"] == "application/json"
    lamp = r.json()
    assert isinstance(lamp["id"], int)
    assert lamp["@type"] == ["virtual.virtual"]
    assert lamp["href"] == f"/things/{lamp['id']}"
    assert [link["rel"] for link in lamp["links"]] == ["properties", "actions", "events"]
    assert r.text.endswith("\n")
    assert '{"href":"/things/%d/properties","rel":"properties"}' % lamp["id"] in r.text

    r = api.call("POST", "?async", {"name": "lamp02", "@type": ["virtual.virtual"]})
    assert r.status_code == 201, r.text
    lamp02 = json.loads(r.text)["id"]
    assert r.text == '{"id":"%s"}\n' % lamp02

    r = api.call("POST", "/lamp01/properties", {"name": "level", "type": "float64"})
    assert (r.status_code, r.json()) == (201, {
        "href": f"/things/{lamp['id']}/properties/level", "readOnly": False, "title": "",
        "type": "float64"})

    r = api.call("PUT", "/lamp01/properties/level", {"level": 23})
    assert (r.status_code, r.json()) == (202, {"id": str(lamp["id"]), "name": "level"})
    # The virtual device reports the written value back through the bus.
    assert eventually(lambda: '"level":23,' in api.call("GET", "/lamp01/properties/level").text,
                      timeout=2)
    got = api.call("GET", "/lamp01/properties/level").json()
    assert got["measure_time"] > 0

    r = api.call("GET", "?name=lamp02&name=lamp01")
    assert r.status_code == 200
    assert [t["id"] for t in r.json()] == sorted([lamp["id"], int(lamp02)])
    r = api.call("GET", "?name=lamp01&small=false")
    assert r.json()[0]["id"] == str(lamp["id"])
    assert r.json()[0]["@type"] == "virtual.virtual"


@pytest.mark.parametrize("method,path,body,status,answer", [
    ("PUT", "/lamp01/properties/level", {"Level": 23}, 404,
     {"error": "write intent for wrong property name"}),
    ("PUT", "/lamp01/properties/level", {}, 400, {"error": "missing property values"}),
    ("PUT", "/lamp01/properties/level", {"level": 1, "x": 2}, 400,
     {"error": "missing property values"}),
    ("GET", "/lamp01/properties/nope", None, 404, {"error": "not found"}),
    ("GET", "/lamp01/nowhere/at/all", None, 404, {"error": "not found"}),
    ("POST", "/lamp01/actions", {"a": {}, "b": {}}, 400,
     {"error": "needs to contain exactly one action to schedule"}),
    ("POST", "/lamp01/actions/connect", {"disconnect": {}}, 404,
     {"error": "action scheduling for wrong action name"}),
    ("POST", "", {"name": "lamp01", "@type": "virtual.virtual"}, 409, None),
    ("PATCH", "/lamp01", [1], 400, {"error": "bad request"}),
])
def test_refusals(api, method, path, body, status, answer):
    api.call("POST", "", {"name": "lamp01", "@type": "virtual.virtual"})
    r = api.call(method, path, body)
    assert r.status_code == status, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    if answer is not None:
        assert r.json() == answer


def test_not_found_and_bad_bodies(api):
    r = api.call("GET", "/nope")
    # The authority resolves names: an admin passes with id 0, which the projection lacks.
    assert (r.status_code, r.json()) == (404, {"error": "not found"})
    r = api.call("POST", "", data=b"")
    assert (r.status_code, r.json()) == (400, {"error": "bad request"})
    r = api.call("PUT", "", {})
    assert (r.status_code, r.content) == (405, b"")


def test_clone_and_delete(api):
    api.call("POST", "", {"name": "lamp01", "@type": "virtual.virtual"})
    r = api.call("POST", "/lamp01/clone", {"name": "lamp03"})
    assert r.status_code == 201, r.text
    clone = r.json()
    assert clone["name"] == "lamp03"
    r = api.call("DELETE", f"/{clone['id']}")
    assert (r.status_code, r.content) == (204, b"")
    assert eventually(lambda: api.call("GET", f"/{clone['id']}").status_code == 404)


def test_actions_and_events(api):
    assert api.call("POST", "", {"name": "mq01", "@type": "mqtt.generic"}).status_code == 201
    action = "/mq01/actions/manual_configuration"
    # Each request answers with the item it made, also when others of that action exist.
    first = api.call("POST", "/mq01/actions", {"manual_configuration": {}})
    assert first.status_code == 201, first.text
    second = api.call("POST", action, {"manual_configuration": {"input": 5}})
    assert second.status_code == 201, second.text
    first, second = first.json(), second.json()
    assert (first["status"], "input" in first) == ("pending", False)
    assert (second["status"], second["input"]) == ("pending", 5)
    assert second["href"] == f"/things/{second['href'].split('/')[2]}/actions/" \
        f"manual_configuration/{second['id']}"

    assert api.call("GET", action).json()["id"] == second["id"]
    history = api.call("GET", action + "/history").json()
    assert (history["amount"], [i["id"] for i in history["items"]]) == \
        (2, [first["id"], second["id"]])
    assert api.call("GET", action + "/" + first["id"]).json() == first
    assert api.call("GET", "/mq01/actions").json() == {"manual_configuration": second}

    r = api.call("DELETE", action + "/" + first["id"])
    assert (r.status_code, r.content) == (204, b"")
    assert eventually(lambda: api.call("GET", action + "/" + first["id"]).json()["status"]
                      == "canceled")

    assert api.call("GET", "/mq01/events").json() == {"changed_identifier": None, "state": None}
    assert api.call("GET", "/mq01/events/state").text == "null\n"
    assert api.call("GET", "/mq01/events/state/history").json() == {"amount": 0, "items": []}
    r = api.call("GET", "/mq01/events/nope")
    assert (r.status_code, r.json()) == (404, {"error": "not found"})


def test_missing_token_and_rights(api):
    r = requests.get(api.base + "/api/v4/things", timeout=30)
    assert (r.status_code, r.json()) == (401, {"error": "authorization header missing"})

    thing = api.call("POST", "", {"name": "bobs", "@type": "virtual.virtual"}).json()["id"]
    bob_token = add_reader(api, "bob", thing)

    r = api.call("GET", "/bobs", token=bob_token)
    assert r.status_code == 200
    # Reading is not enough to make a new thing of it.
    r = api.call("POST", "/bobs/clone", {"name": "bobs2"}, token=bob_token)
    assert (r.status_code, r.content) == (403, b"")
    # Nor to delete a property.
    r = api.call("DELETE", "/bobs/properties/x", token=bob_token)
    assert (r.status_code, r.content) == (403, b"")
    # A list holds only what the caller may read.
    r = api.call("GET", "", token=bob_token)
    assert [t["name"] for t in r.json()] == ["bobs"]


@pytest.mark.parametrize("stop", ["sigterm", "kill"])
def test_restart_keeps_things_and_virtual_values(tmp_path, stop):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    server = start(tmp_path)
    try:
        api = Api(server)
        assert api.call("POST", "", {"name": "lamp01", "@type": "virtual.virtual"}).status_code \
            == 201
        r = api.call("POST", "/lamp01/properties", {"name": "level", "type": "float64"})
        assert r.status_code == 201
        assert api.call("PUT", "/lamp01/properties/level", {"level": 23}).status_code == 202
        written = eventually(lambda: (lambda got: got if got.get("level") == 23 else None)(
            api.call("GET", "/lamp01/properties/level").json()), timeout=2)
        assert written and written["measure_time"] > 0
    finally:
        if stop == "sigterm":
            server.proc.terminate()
            assert server.wait() == 0
        server.stop()
    server = start(tmp_path)
    try:
        api = Api(server)
        r = api.call("GET", "/lamp01")
        assert r.status_code == 200
        assert r.json()["properties"]["level"]["type"] == "float64"
        # The written value of a thing without a device is the value, with its time.
        assert api.call("GET", "/lamp01/properties/level").json() == written
    finally:
        server.stop()
