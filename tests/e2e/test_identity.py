"""Users, app tokens, roles with their scopes and scope entries, groups and tenants, black-box on
a multi-tenant server: the administrator of the managing tenant makes tenants, whose first
administrators manage their own users, roles and groups and nothing of another tenant."""
import base64
import json
import time

import pytest
import requests

from conftest import ADMIN_CONFIG, ADMIN_EMAIL, ADMIN_PASSWORD, BINARY, Server, bearer, \
    clean_env, login, sql, token
from test_mail import Sink, html, mail_config
from test_things import eventually


class Api:
    def __init__(self, server, db):
        self.server, self.db = server, db
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("\tinfo\tstarted")

    def token(self, email, password):
        return bearer(token(self.base, email, password)["access_token"])

    def call(self, method, path, headers, body=None, **kw):
        return requests.request(method, self.base + path, json=body, headers=headers,
                                timeout=30, **kw)

    def tenant(self, headers, name, email, password="secret1", **extra):
        body = {"name": name, "email": email, "password": password, "confirmation": password}
        body.update(extra)
        return self.call("POST", "/api/v4/tenants", headers, body)


class Form(dict):
    """A request body sent as a multipart form: field name to (file name, content)."""


def refused_everywhere(api, headers, cases, refusals=(403, 404)):
    """Sends every (method, path, body) of `cases` with `headers` (a `Form` as a multipart form,
    any other body as JSON); each should be answered with one of `refusals`. Gives the requests
    that were not, with their answers."""
    leaks = []
    for method, path, body in cases:
        if isinstance(body, Form):
            r = api.call(method, path, headers, files=body)
        else:
            r = api.call(method, path, headers, body)
        if r.status_code not in refusals:
            leaks.append((method, path, r.status_code, r.text[:200]))
    return leaks


def two_tenants(a, other):
    """`a` with the tenants "acme" and `other` made by the managing administrator (`a.root`);
    each tenant's first administrator "root@<tenant>.com" (password "secret1") logged in as
    `a.<tenant>`."""
    a.root = a.token(ADMIN_EMAIL, ADMIN_PASSWORD)
    for name in ("acme", other):
        r = a.tenant(a.root, name, f"root@{name}.com")
        assert r.status_code == 201, r.text
        setattr(a, name, a.token(f"root@{name}.com", "secret1"))
    return a


def claims(jwt):
    part = jwt.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """A multi-tenant server with the tenants "acme" and "beta", each with its administrator."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("identity")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    server = Server(["-debug", "-apiport=0", "-grpcport=0"], tmp, clean_env())
    try:
        yield two_tenants(Api(server, str(tmp / "veyra.db")), "beta")
    finally:
        server.stop()


def test_users_created_with_roles_and_unique_names_and_addresses(api):
    iam = "/api/v4/iam/users"
    weak = {"username": "bob", "password": "abcde", "userinfo": {"email": "bob@acme.com"}}
    r = api.call("POST", iam, api.acme, weak)
    assert (r.status_code, r.json()) == (400, {"error": "password not strong enough"})
    body = {"username": "bob", "password": "secret1", "roles": ["SUPER-ADMIN"],
            "userinfo": {"forename": "Bob", "email": "bob@acme.com"}}
    r = api.call("POST", iam, api.acme, body)
    assert r.status_code == 201, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    user = r.json()
    assert list(user) == ["username", "userinfo", "roles", "groups", "all_roles", "created_at"]
    assert user["roles"] == user["all_roles"] == ["super-admin"]
    assert user["groups"] == []
    assert abs(user["created_at"] - time.time()) < 60
    cases = [
        # The password is tested before the name.
        (dict(body, username="Bob", password="abc"), 400, "password not strong enough"),
        (dict(body, username="Bob"), 409, "name already exists"),
        # Addresses are unique over all tenants, whatever their case.
        (dict(body, username="bob2", userinfo={"email": "ROOT@beta.com"}), 400,
         "email not valid or does already exist"),
        (dict(body, username="b"), 400, "name not valid"),
        ({"password": "secret1", "userinfo": {"email": "x@acme.com"}}, 400, "name not valid"),
        (dict(body, username="carl", userinfo={"email": "carl@acme.com"},
              roles=["super-admin", "Super-Admin"]), 404, "associate not found"),
    ]
    for request, status, text in cases:
        r = api.call("POST", iam, api.acme, request)
        assert (r.status_code, r.json()) == (status, {"error": text}), request
    r = api.call("POST", iam, api.acme, data="{")
    assert (r.status_code, r.content) == (400, b"")
    # The same name in another tenant is no conflict.
    r = api.call("POST", iam, api.beta, dict(body, userinfo={"email": "bob@beta.com"}))
    assert r.status_code == 201, r.text
    assert login(api.base, "bob@acme.com", "secret1").status_code == 200
    r = api.call("GET", iam + "/bob", api.acme)
    assert r.status_code == 200
    assert r.json()["admin"] and r.json()["userinfo"] == {"forename": "Bob",
                                                          "email": "bob@acme.com"}
    r = api.call("GET", iam + "?names=bob,nobody", api.acme)
    assert [u["username"] for u in r.json()] == ["bob"]


def test_user_changes_and_memberships(api):
    iam = "/api/v4/iam/users"
    body = {"username": "eve", "password": "secret1", "userinfo": {"lastname": "E",
                                                                   "email": "eve@acme.com"}}
    assert api.call("POST", iam, api.acme, body).status_code == 201
    cases = [
        ({}, 400, {"error": "request object is not valid"}),
        ({"userinfo": {"email": "bob@acme.com"}}, 400,
         {"error": "email not valid or does already exist"}),
        ({"username": "BOB"}, 409, {"error": "name already exists"}),
        ({"username": "9lives"}, 400, {"error": "name not valid"}),
    ]
    for request, status, answer in cases:
        r = api.call("PUT", iam + "/eve", api.acme, request)
        assert (r.status_code, r.json()) == (status, answer), request
    r = api.call("PUT", iam + "/eve", api.acme, {"userinfo": {"forename": "Eva"}})
    assert r.status_code == 200
    assert r.json()["userinfo"] == {"forename": "Eva", "lastname": "E", "email": "eve@acme.com"}
    r = api.call("PUT", iam + "/eve", api.acme, {"username": "Eve",
                                                 "userinfo": {"email": "eve@acme.com"}})
    assert r.status_code == 200 and r.json()["username"] == "Eve"
    assert api.call("GET", iam + "/Eve/roles", api.acme).json() == []
    r = api.call("PUT", iam + "/Eve/roles/remove", api.acme, [])
    assert (r.status_code, r.json()) == (404, {"error": "nothing to remove"})
    assert api.call("PUT", iam + "/Eve/roles", api.acme, ["super-admin"]).status_code == 204
    assert api.call("GET", iam + "/Eve/roles", api.acme).json() == ["super-admin"]
    assert api.call("PUT", iam + "/Eve/roles/remove", api.acme, ["SUPER-ADMIN"]).status_code == 204
    # The tenant's first administrator keeps its initial role, whatever the names.
    r = api.call("PUT", iam + "/admin/roles/remove", api.acme, ["nothing"])
    assert (r.status_code, r.json()) == (423, {"error": "not allowed on predefined resources"})
    assert api.call("DELETE", iam + "/Eve", api.acme).status_code == 204
    assert login(api.base, "eve@acme.com", "secret1").status_code == 401


def test_app_tokens(api):
    path = "/api/v4/iam/users/admin/app-token"
    r = api.call("POST", path, api.acme, {"app_identifier": "MyApp"})
    assert r.status_code == 201, r.text
    created = r.json()
    assert created["app_identifier"] == "myapp"
    c = claims(created["app_token"])
    assert c["aud"] == "app" and c["claim"] == "myapp" and "iat" in c and "exp" not in c
    app = bearer(created["app_token"])
    assert api.call("GET", "/api/v4/iam/users/admin", app).status_code == 200
    for ident, status, text in [("MYAPP", 409, "name already exists"),
                                ("ab", 400, "name not valid")]:
        r = api.call("POST", path, api.acme, {"app_identifier": ident})
        assert (r.status_code, r.json()) == (status, {"error": text})
    assert api.call("GET", path, api.acme).json() == [created]
    r = api.call("GET", path + "/MyApp", api.acme)
    assert (r.status_code, r.json()) == (404, {"error": "associate not found"})
    assert api.call("DELETE", path + "/myapp", api.acme).status_code == 204
    assert api.call("GET", "/api/v4/iam/users/admin", app).status_code == 401
    r = api.call("DELETE", path + "/myapp", api.acme)
    assert (r.status_code, r.json()) == (404, {"error": "nothing to remove"})


def test_a_deleted_app_token_stays_refused_when_its_name_is_used_again(api):
    """Deleting an app token and making one of the same name within the same second gives
    another token, and the deleted one is refused."""
    path = "/api/v4/iam/users/admin/app-token"
    issued = []
    for _ in range(10):
        r = api.call("POST", path, api.acme, {"app_identifier": "again"})
        assert r.status_code == 201, r.text
        issued.append(r.json()["app_token"])
        assert api.call("DELETE", path + "/again", api.acme).status_code == 204
    r = api.call("POST", path, api.acme, {"app_identifier": "again"})
    assert r.status_code == 201, r.text
    current = r.json()["app_token"]
    assert len(set(issued + [current])) == len(issued) + 1
    for deleted in issued:
        assert api.call("GET", "/api/v4/iam/users/admin", bearer(deleted)).status_code == 401
    assert api.call("GET", "/api/v4/iam/users/admin", bearer(current)).status_code == 200
    assert api.call("DELETE", path + "/again", api.acme).status_code == 204


def test_roles_scopes_and_entries(api):
    roles = "/api/v4/iam/roles"
    r = api.call("POST", roles, api.acme, {"name": "operators", "description": "ops"})
    assert r.status_code == 201, r.text
    assert r.json()["scopes"] == [] and r.json()["users"] == [] and r.json()["groups"] == []
    r = api.call("POST", roles, api.acme, {"name": "OPERATORS"})
    assert (r.status_code, r.json()) == (409, {"error": "name already exists"})
    scopes = api.call("GET", roles + "/operators/scopes", api.acme).json()
    assert sorted(s["scope"] for s in scopes) == ["agents", "things", "users", "web_apps",
                                                  "workflows"]
    assert not any(s["enable_creation"] or s["enable_deletion"] or s["is_admin"] for s in scopes)
    r = api.call("PATCH", roles + "/operators/scopes", api.acme,
                 {"scope": "things", "is_admin": True})
    assert (r.status_code, r.content) == (204, b"")
    things = [s for s in api.call("GET", roles + "/operators/scopes", api.acme).json()
              if s["scope"] == "things"]
    assert things == [{"scope": "things", "enable_creation": False, "enable_deletion": False,
                       "is_admin": True}]
    for scope in ("tenants", "noscope"):
        r = api.call("PATCH", roles + "/operators/scopes", api.acme, {"scope": scope})
        assert (r.status_code, r.content) == (500, b"")
    r = api.call("PATCH", roles + "/super-admin/scopes", api.acme, {"scope": "things"})
    assert (r.status_code, r.json()) == (423, {"error": "not allowed on predefined resources"})

    r = api.call("POST", "/api/v4/things", api.acme,
                 {"name": "lamp01", "@type": "virtual.virtual", "title": "Lamp"})
    assert r.status_code == 201, r.text
    thing = str(r.json()["id"])
    entries = roles + "/operators/scopes/things"
    r = api.call("PUT", entries, api.acme, {"thing_id": thing, "enable_read": True})
    assert r.status_code == 200, r.text
    assert r.json() == {"thing_id": thing, "thing_name": "lamp01", "thing_title": "Lamp",
                        "enable_read": True, "enable_write": False,
                        "enable_configuration": False, "enable_actions": False,
                        "enable_alarm_configuration": False,
                        "enable_alarm_acknowledgment": False}
    r = api.call("PUT", entries, api.acme, {"thing_id": thing})
    assert (r.status_code, r.json()) == (409, {"error": "name already exists"})
    r = api.call("PUT", entries + "/remove", api.acme, [int(thing)])
    assert (r.status_code, r.content) == (400, b"")
    r = api.call("PUT", entries + "/remove", api.acme, [thing, "999999"])
    assert (r.status_code, r.json()) == (404, {"error": "record not found"})
    assert len(api.call("GET", entries, api.acme).json()) == 1

    r = api.call("DELETE", roles + "/super-admin", api.acme)
    assert (r.status_code, r.content) == (403, b"")
    assert api.call("DELETE", roles + "/operators", api.acme).status_code == 204
    assert api.call("DELETE", roles + "/operators", api.acme).status_code == 403


def test_tenant_entries_only_from_a_tenants_administrator(api):
    """A users administrator of an ordinary tenant may not grant rights on another tenant."""
    beta = api.call("GET", "/api/v4/tenants/beta", api.root).json()["id"]
    assert api.call("POST", "/api/v4/iam/roles", api.acme, {"name": "grabbers"}).status_code == 201
    r = api.call("PUT", "/api/v4/iam/roles/grabbers/scopes/tenants", api.acme,
                 {"tenant_id": str(beta), "enable_write": True})
    assert (r.status_code, r.json()) == (403, {"error": "access denied"})
    r = api.call("PATCH", "/api/v4/iam/roles/grabbers/scopes/tenants", api.acme,
                 {"tenant_id": str(beta)})
    assert (r.status_code, r.json()) == (403, {"error": "access denied"})
    # The managing tenant's administrator administers the scope "tenants".
    assert api.call("POST", "/api/v4/iam/roles", api.root, {"name": "auditors"}).status_code == 201
    path = "/api/v4/iam/roles/auditors/scopes/tenants"
    r = api.call("PUT", path, api.root, {"tenant_id": str(beta), "enable_read": True})
    assert r.status_code == 200, r.text
    assert r.json()["tenant_name"] == "beta"
    r = api.call("PUT", path, api.root, {"tenant_id": str(beta)})
    assert (r.status_code, r.json()) == (409, {"error": "already assigned"})


def test_groups(api):
    groups = "/api/v4/iam/groups"
    r = api.call("POST", groups, api.acme, {"name": "night-shift"})
    assert r.status_code == 201 and r.json()["users"] == [] and r.json()["roles"] == []
    assert api.call("POST", groups, api.acme, {"name": "empty"}).status_code == 201
    r = api.call("POST", groups, api.acme, {"name": "Night-Shift"})
    assert (r.status_code, r.json()) == (409, {"error": "name already exists"})
    assert api.call("PUT", groups + "/night-shift/users", api.acme, ["BOB"]).status_code == 204
    assert api.call("PUT", groups + "/night-shift/users", api.acme, ["bob"]).status_code == 204
    assert api.call("GET", groups + "/night-shift/users", api.acme).json() == ["bob"]
    cases = [
        ("/night-shift/users", ["nobody"], "associate not found"),
        ("/night-shift/users", ["bob", "Bob"], "associate not found"),
        ("/empty/users/remove", [], "nothing to remove"),
        ("/empty/roles/remove", ["super-admin"], "nothing to remove"),
    ]
    for path, names, text in cases:
        r = api.call("PUT", groups + path, api.acme, names)
        assert (r.status_code, r.json()) == (404, {"error": text}), path
    assert api.call("PUT", groups + "/night-shift/roles", api.acme,
                    ["super-admin"]).status_code == 204
    user = api.call("GET", "/api/v4/iam/users/bob", api.acme).json()
    assert user["groups"] == ["night-shift"] and user["all_roles"] == ["super-admin"]
    assert api.call("DELETE", groups + "/night-shift", api.acme).status_code == 204
    assert api.call("GET", "/api/v4/iam/users/bob", api.acme).json()["groups"] == []


def test_cross_tenant_resources_are_out_of_reach(api):
    """The first administrator of acme names beta's users, roles, groups and tenant, by name and
    by id, on every route: 403 or 404, and nothing of beta changes."""
    assert api.call("POST", "/api/v4/iam/groups", api.beta, {"name": "beta-group"}).status_code \
        == 201
    ids = dict(sql(api.db, "SELECT 'user', id FROM users WHERE email = 'root@beta.com'") +
               sql(api.db, "SELECT 'role', r.id FROM roles r JOIN tenants t ON t.id = r.tenant_id"
                           " WHERE t.name = 'beta'") +
               sql(api.db, "SELECT 'group', id FROM groupz WHERE name = 'beta-group'") +
               sql(api.db, "SELECT 'tenant', id FROM tenants WHERE name = 'beta'"))
    named = {"user": "admin", "role": "super-admin", "group": "beta-group", "tenant": "beta"}
    # acme has a user "admin" and a role "super-admin" of its own: those names resolve there, so
    # beta's records are reached by id only; the group and the tenant by name too.
    idents = {kind: [str(ids[kind])] for kind in ids}
    idents["group"].append("beta-group")
    idents["tenant"].append("beta")
    routes = {
        "user": [("GET", ""), ("PUT", ""), ("DELETE", ""), ("GET", "/groups"),
                 ("PUT", "/groups"), ("PUT", "/groups/remove"), ("GET", "/roles"),
                 ("PUT", "/roles"), ("PUT", "/roles/remove"), ("GET", "/app-token"),
                 ("POST", "/app-token"), ("GET", "/app-token/x"), ("DELETE", "/app-token/x")],
        "role": [("GET", ""), ("PATCH", ""), ("DELETE", "")] +
                [(m, "/" + p) for p in ("groups", "users") for m in ("GET", "PUT")] +
                [("PUT", "/groups/remove"), ("PUT", "/users/remove"), ("GET", "/scopes"),
                 ("PATCH", "/scopes")] +
                [(m, "/scopes/" + k) for k in ("things", "agents", "workflows", "tenants")
                 for m in ("GET", "PUT", "PATCH")] +
                [("PUT", f"/scopes/{k}/remove") for k in ("things", "agents", "workflows",
                                                           "tenants")],
        "group": [("GET", ""), ("PATCH", ""), ("DELETE", "")] +
                 [(m, "/" + p) for p in ("users", "roles") for m in ("GET", "PUT")] +
                 [("PUT", "/users/remove"), ("PUT", "/roles/remove")],
        "tenant": [("GET", ""), ("PATCH", ""), ("DELETE", "")],
    }
    prefix = {"user": "/api/v4/iam/users/", "role": "/api/v4/iam/roles/",
              "group": "/api/v4/iam/groups/", "tenant": "/api/v4/tenants/"}
    entry = {"thing_id": "1", "agent_name": "gw", "workflow_id": "1", "tenant_id": "1"}

    def body_of(method, tail):
        """A body that passes every check but the resource's."""
        if tail.startswith("/scopes/") and not tail.endswith("/remove"):
            return entry
        return {("PUT", ""): {"username": "taken-over"}, ("PATCH", "/scopes"): {"scope": "things"},
                ("POST", "/app-token"): {"app_identifier": "grab"}}.get(
            (method, tail), {"name": "taken-over"} if method == "PATCH" else ["admin"])

    cases = [(method, prefix[kind] + ident + tail, body_of(method, tail) if method != "GET"
              else None) for kind, list_ in routes.items() for ident in idents[kind]
             for method, tail in list_]
    assert (len(cases), refused_everywhere(api, api.acme, cases)) == (64, [])
    for kind, path in (("user", "/api/v4/iam/users"), ("role", "/api/v4/iam/roles"),
                       ("group", "/api/v4/iam/groups")):
        listed = api.call("GET", f"{path}?names={ids[kind]}", api.acme)
        assert listed.status_code == 200 and listed.json() == [], (path, listed.text)
    # beta is as it was.
    assert api.call("GET", "/api/v4/iam/users/admin", api.beta).json()["username"] == "admin"
    assert api.call("GET", "/api/v4/iam/groups/beta-group", api.beta).status_code == 200
    assert sql(api.db, "SELECT name FROM tenants WHERE id = ?", ids["tenant"]) == [("beta",)]


def test_tenants_created_changed_and_deleted(api):
    t = "/api/v4/tenants"
    bad = {"name": "1x", "email": "nope", "password": "abc", "confirmation": "x"}
    r = api.call("POST", t, api.root, bad)
    assert (r.status_code, r.json()) == (400, {"error": "name is invalid"})
    cases = [
        ({"name": "gamma", "email": "root@acme.com"}, 409, "e-mail address already exists"),
        ({"name": "gamma", "email": "ROOT@ACME.com"}, 409, "e-mail address already exists"),
        ({"name": "ACME", "email": "x@gamma.com"}, 409, "already exists"),
        ({"name": "gamma", "email": "x@gamma.com", "logo": "x" * 250001}, 400,
         "the provided logo is not valid"),
        ({"name": "gamma", "email": "x@gamma.com", "password": "abcde", "confirmation": "abcde"},
         400, "password not strong enough"),
        ({"name": "gamma", "email": "x@gamma.com", "confirmation": "other1"}, 400,
         "password confirmation differs"),
    ]
    for extra, status, text in cases:
        body = {"password": "secret1", "confirmation": "secret1"}
        body.update(extra)
        r = api.call("POST", t, api.root, body)
        assert (r.status_code, r.json()) == (status, {"error": text}), extra
    r = api.tenant(api.root, "gamma", "root@gamma.com", logo="x" * 250000, title="Gamma")
    assert r.status_code == 201, r.text
    created = r.json()
    assert created["title"] == "Gamma" and created["description"] == ""
    assert len(created["logo"]) == 250000 and "administrator" not in created
    gamma = api.token("root@gamma.com", "secret1")
    me = api.call("GET", "/api/v4/iam/users/admin", gamma).json()
    assert me["roles"] == ["super-admin"] and me["initial"] is True
    assert sorted(me["admin"]) == ["agents", "things", "users", "web_apps", "workflows"]

    listed = api.call("GET", t, api.root).json()
    assert {x["name"] for x in listed} >= {"super-tenant", "acme", "beta", "gamma"}
    assert all("logo" not in x and x["administrator"]["email"] for x in listed)
    assert "logo" in api.call("GET", t + "/gamma?logo=true", api.root).json()
    r = api.call("PATCH", t + "/gamma", api.root, {"title": "", "name": ""})
    assert r.status_code == 200 and r.json()["title"] == "" and r.json()["name"] == "gamma"
    r = api.call("PATCH", t + "/gamma", api.root, {"name": "Beta"})
    assert (r.status_code, r.json()) == (409, {"error": "already exists"})
    r = api.call("POST", t, dict(api.root, **{"Content-Type": "text/plain"}), data="x")
    assert r.status_code == 400

    # Deleting a tenant takes its users, things and agents; its administrator cannot log in.
    r = api.call("POST", "/api/v4/things", gamma, {"name": "pump", "@type": "virtual.virtual"})
    assert r.status_code == 201, r.text
    gid = created["id"]
    sql(api.db, "INSERT INTO agents (name, token, type, tenant_id, enabled) VALUES"
                " ('gw', 'tok', 'virtual', ?, 1)", gid)
    assert api.call("DELETE", t + "/gamma", api.root).status_code == 204
    assert login(api.base, "root@gamma.com", "secret1").status_code == 401
    for table in ("users", "things", "agents", "roles"):
        assert sql(api.db, f"SELECT COUNT(*) FROM {table} WHERE tenant_id = ?", gid) == [(0,)]
    assert api.call("DELETE", t + "/super-tenant", api.root).status_code == 403
    # The next tenant gets a new id, never the freed one, and none of the deleted tenant's things.
    r = api.tenant(api.root, "delta", "root@delta.com")
    assert r.status_code == 201 and r.json()["id"] > gid, r.text
    delta = api.token("root@delta.com", "secret1")
    assert api.call("GET", "/api/v4/things", delta).json() == []


def test_a_deleted_tenants_agents_are_refused_by_the_gateway(api):
    import grpc
    from gateway import gateway_pb2
    from test_gateway import Agent

    r = api.tenant(api.root, "epsilon", "root@epsilon.com")
    assert r.status_code == 201, r.text
    epsilon = api.token("root@epsilon.com", "secret1")
    r = api.call("POST", "/api/v4/agents", epsilon, {"name": "gw01", "type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    agent = r.json()
    md = [("token", agent["token"]), ("type", "modbus.tcp"), ("id", str(agent["id"]))]
    port = api.server.port("grpc.external")
    a = Agent(port, [("protocol_version", "v2.1.0")] + md)
    try:
        assert a.next(10).communicationStatus.status == gateway_pb2.ComState.INITIALIZE
        assert a.next().communicationStatus.status == gateway_pb2.ComState.READY

        assert api.call("DELETE", "/api/v4/tenants/epsilon", api.root).status_code == 204
        terminated = a.next(5)
        assert terminated.communicationStatus.status == gateway_pb2.ComState.TERMINATED
        assert a.next(5) is None
        with pytest.raises(grpc.RpcError) as refused:
            a.stub.SendValueUpdate(gateway_pb2.Update(), metadata=md, timeout=10)
        assert refused.value.code() == grpc.StatusCode.NOT_FOUND
        assert refused.value.details() == "agent not found"
    finally:
        a.close()
    again = Agent(port, [("protocol_version", "v2.1.0")] + md)
    assert again.next(5) is None
    assert again.status == grpc.StatusCode.NOT_FOUND
    again.close()


def test_user_created_mail_carries_the_password_but_no_log_line_does(server, tmp_path):
    smtp = Sink(tmp_path)
    try:
        config = mail_config(smtp.port) + \
            f"  initialemail: {ADMIN_EMAIL}\n  initialpw: {ADMIN_PASSWORD}\n"
        s = server("-debug", "-apiport=0", "-grpcport=0", config=config)
        base = f"http://127.0.0.1:{s.port('http.external')}"
        s.wait_line("\tinfo\tstarted")
        headers = bearer(token(base)["access_token"])
        secret = "Very-Secret-9"
        user = {"username": "dora", "password": secret, "userinfo": {"email": "dora@x.com"}}
        r = requests.post(base + "/api/v4/iam/users", json=user, headers=headers, timeout=30)
        assert r.status_code == 201, r.text
        r = requests.post(base + "/api/v4/iam/users", json=dict(user, username="dora2"),
                          headers=headers, timeout=30)
        assert r.status_code == 400
        assert eventually(smtp.mails, timeout=10)
        [msg] = smtp.mails()
        assert msg["To"] == "dora@x.com"
        assert secret in html(msg)
        assert not [line for line in s.lines if secret in line]
    finally:
        smtp.stop()
