"""Tenants kept apart on every route: the administrator of tenant "acme" and a user of acme with
full rights ask every route of the external REST router, the live WebSocket and the external gRPC
services about the resources of tenant "zeta". Each such request is answered 403 or 404, lists
show none of zeta's resources, and zeta's resources are as they were afterwards.

The routes come from the server itself (its debug log lists every route of the external router;
every gRPC method of the protocols that the external port serves is found by calling it), and the
test fails for a route that the table below does not name, so a new route cannot be forgotten."""
import pathlib
import re

import grpc
import pytest
import websocket

import test_appdesigner as designer
import test_appservice as appservice
import test_scripting as scripting
import test_alarm_engine as engine
from conftest import ADMIN_CONFIG, BINARY, bearer, eventually, registered_routes, \
    scripts_server, sql
from test_identity import Api, Form, refused_everywhere, two_tenants

# What a route is, for the matrix:
#   NAMES: its path names resources; filled with zeta's, it must answer 403 or 404;
#   LIST:  a list of the caller's tenant; it must show nothing of zeta;
#   OWN:   it makes or changes something of the caller's own (tenant, session, password);
#   OPEN:  it serves no tenant's data (documents, the front ends, the catalogue, sign-in);
#   TEMPLATE: reaction templates: scope GENERAL, but each belongs to a tenant (see
#          test_templates_and_general_writes_stay_in_their_tenant).
NAMES, LIST, OWN, OPEN, TEMPLATE = "names", "list", "own", "open", "template"

# Bodies that pass every check but the resource's.
MEMBERS = ["admin"]
IDS = ["1"]
ACTION = {"manual_configuration": {}}
MODEL = {"model": '{"pages":[]}', "valid": True, "usedMediaResources": []}
SAMPLE = Form(media=("s.png", designer.fixture("30x60.png")))

ROUTES = {
    "GET /api/v4/things/{thing}/properties/{propName}/history": NAMES,
    "GET /api/v4/technologies/": OPEN,
    "GET /api/v4/technologies/{name}": OPEN,
    "GET /api/v4/technologies/{name}/thing": OPEN,
    "GET /api/v4/technologies/{name}/property": OPEN,
    "GET /api/v4/technologies/{name}/agent-config": OPEN,
    "GET /api/v4/iam/groups/": LIST,
    "POST /api/v4/iam/groups/": OWN,
    "GET /api/v4/iam/groups/{groupname}": NAMES,
    "PATCH /api/v4/iam/groups/{groupname}": NAMES,
    "DELETE /api/v4/iam/groups/{groupname}": NAMES,
    "GET /api/v4/iam/groups/{groupname}/users": NAMES,
    "PUT /api/v4/iam/groups/{groupname}/users": (NAMES, MEMBERS),
    "PUT /api/v4/iam/groups/{groupname}/users/remove": (NAMES, MEMBERS),
    "GET /api/v4/iam/groups/{groupname}/roles": NAMES,
    "PUT /api/v4/iam/groups/{groupname}/roles": (NAMES, MEMBERS),
    "PUT /api/v4/iam/groups/{groupname}/roles/remove": (NAMES, MEMBERS),
    "GET /api/v4/iam/roles/": LIST,
    "POST /api/v4/iam/roles/": OWN,
    "GET /api/v4/iam/roles/{roleName}": NAMES,
    "PATCH /api/v4/iam/roles/{roleName}": NAMES,
    "DELETE /api/v4/iam/roles/{roleName}": NAMES,
    "GET /api/v4/iam/roles/{roleName}/groups": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/groups": (NAMES, MEMBERS),
    "PUT /api/v4/iam/roles/{roleName}/groups/remove": (NAMES, MEMBERS),
    "GET /api/v4/iam/roles/{roleName}/users": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/users": (NAMES, MEMBERS),
    "PUT /api/v4/iam/roles/{roleName}/users/remove": (NAMES, MEMBERS),
    "GET /api/v4/iam/roles/{roleName}/scopes": NAMES,
    "PATCH /api/v4/iam/roles/{roleName}/scopes": NAMES,
    "GET /api/v4/iam/roles/{roleName}/scopes/things": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/things": NAMES,
    "PATCH /api/v4/iam/roles/{roleName}/scopes/things": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/things/remove": (NAMES, IDS),
    "GET /api/v4/iam/roles/{roleName}/scopes/agents": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/agents": NAMES,
    "PATCH /api/v4/iam/roles/{roleName}/scopes/agents": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/agents/remove": (NAMES, IDS),
    "GET /api/v4/iam/roles/{roleName}/scopes/workflows": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/workflows": NAMES,
    "PATCH /api/v4/iam/roles/{roleName}/scopes/workflows": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/workflows/remove": (NAMES, IDS),
    "GET /api/v4/iam/roles/{roleName}/scopes/tenants": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/tenants": NAMES,
    "PATCH /api/v4/iam/roles/{roleName}/scopes/tenants": NAMES,
    "PUT /api/v4/iam/roles/{roleName}/scopes/tenants/remove": (NAMES, IDS),
    "GET /api/v4/iam/users/": LIST,
    "POST /api/v4/iam/users/": OWN,
    "GET /api/v4/iam/users/{username}": NAMES,
    "PUT /api/v4/iam/users/{username}": NAMES,
    "DELETE /api/v4/iam/users/{username}": NAMES,
    "GET /api/v4/iam/users/{username}/groups": NAMES,
    "PUT /api/v4/iam/users/{username}/groups": (NAMES, MEMBERS),
    "PUT /api/v4/iam/users/{username}/groups/remove": (NAMES, MEMBERS),
    "GET /api/v4/iam/users/{username}/roles": NAMES,
    "PUT /api/v4/iam/users/{username}/roles": (NAMES, MEMBERS),
    "PUT /api/v4/iam/users/{username}/roles/remove": (NAMES, MEMBERS),
    "GET /api/v4/iam/users/{username}/app-token": NAMES,
    "POST /api/v4/iam/users/{username}/app-token": (NAMES, {"app_identifier": "grabbed"}),
    "GET /api/v4/iam/users/{username}/app-token/{token}": NAMES,
    "DELETE /api/v4/iam/users/{username}/app-token/{token}": NAMES,
    "GET /api/v4/tenants/": LIST,
    "POST /api/v4/tenants/": OWN,
    "GET /api/v4/tenants/{ident}": NAMES,
    "PATCH /api/v4/tenants/{ident}": NAMES,
    "DELETE /api/v4/tenants/{ident}": NAMES,
    "GET /api/v4/things/": LIST,
    "POST /api/v4/things/": OWN,
    "GET /api/v4/things/{thing}": NAMES,
    "PATCH /api/v4/things/{thing}": NAMES,
    "DELETE /api/v4/things/{thing}": NAMES,
    "POST /api/v4/things/{thing}/clone": NAMES,
    "GET /api/v4/things/{thing}/properties": NAMES,
    "POST /api/v4/things/{thing}/properties": NAMES,
    "GET /api/v4/things/{thing}/properties/{name}": NAMES,
    "PATCH /api/v4/things/{thing}/properties/{name}": NAMES,
    "DELETE /api/v4/things/{thing}/properties/{name}": NAMES,
    "PUT /api/v4/things/{thing}/properties/{name}": (NAMES, {"zetaprop": 1}),
    "GET /api/v4/things/{thing}/actions": NAMES,
    "POST /api/v4/things/{thing}/actions": (NAMES, ACTION),
    "GET /api/v4/things/{thing}/actions/{name}": NAMES,
    "POST /api/v4/things/{thing}/actions/{name}": (NAMES, ACTION),
    "GET /api/v4/things/{thing}/actions/{name}/history": NAMES,
    "GET /api/v4/things/{thing}/actions/{name}/{item}": NAMES,
    "DELETE /api/v4/things/{thing}/actions/{name}/{item}": NAMES,
    "GET /api/v4/things/{thing}/events": NAMES,
    "GET /api/v4/things/{thing}/events/{name}": NAMES,
    "GET /api/v4/things/{thing}/events/{name}/history": NAMES,
    "GET /api/v4/agents/": LIST,
    "POST /api/v4/agents/": OWN,
    "GET /api/v4/agents/{agent}": NAMES,
    "PATCH /api/v4/agents/{agent}": NAMES,
    "DELETE /api/v4/agents/{agent}": NAMES,
    "POST /api/v4/agents/{agent}/refreshtoken": NAMES,
    "POST /api/v4/agents/{agent}/enable": NAMES,
    "POST /api/v4/agents/{agent}/disable": NAMES,
    "GET /api/v4/agents/{agent}/things": NAMES,
    "PUT /api/v4/agents/{agent}/things": (NAMES, ["acmething"]),
    "PUT /api/v4/agents/{agent}/things/remove": (NAMES, ["acmething"]),
    "POST /api/v4/agents/{agent}/things/allow": NAMES,
    "POST /api/v4/agents/{agent}/things/deny": NAMES,
    "GET /api/v4/agents/{agent}/controller": NAMES,
    "PUT /api/v4/agents/{agent}/controller": NAMES,
    "DELETE /api/v4/agents/{agent}/controller": NAMES,
    "POST /api/v4/agents/{agent}/controller/install": NAMES,
    "POST /api/v4/agents/{agent}/controller/start": NAMES,
    "POST /api/v4/agents/{agent}/controller/stop": NAMES,
    "POST /api/v4/agents/{agent}/controller/restart": NAMES,
    "POST /api/v4/agents/{agent}/controller/reset": NAMES,
    "GET /api/v4/agents/{agent}/controller/status": NAMES,
    "GET /api/v4/agents/{agent}/controller/logs": NAMES,
    "GET /api/v4/agents/{agent}/config": NAMES,
    "PATCH /api/v4/agents/{agent}/config": NAMES,
    "GET /api/v4/controllers/": LIST,
    "POST /api/v4/controllers/": OWN,
    "GET /api/v4/controllers/{controller}": NAMES,
    "DELETE /api/v4/controllers/{controller}": NAMES,
    "* /*": OPEN,
    "* /docs/*": OPEN,
    "GET /api/v4/navbar/": LIST,
    "PUT /api/v4/navbar/": OWN,
    "* /api/": OPEN,
    "GET /api/v4": OPEN,
    "* /api/v4/*": OPEN,
    "* /api/x/*": OPEN,
    "* /api/v{version}/*": OPEN,
    "POST /api/v4/auth/login": OPEN,
    "POST /api/v4/auth/refresh": OPEN,
    "POST /api/v4/auth/logout": OPEN,
    "POST /api/v4/auth/password-forgotten": OPEN,
    "GET /api/v4/auth/password-forgotten/{token}": OPEN,
    "PUT /api/v4/auth/password": OWN,
    "PUT /api/v4/auth/password/{user}": NAMES,
    "GET /api/v4/scripts/": LIST,
    "POST /api/v4/scripts/": OWN,
    "GET /api/v4/scripts/{id:\\d+}": NAMES,
    "PUT /api/v4/scripts/{id:\\d+}": NAMES,
    "DELETE /api/v4/scripts/{id:\\d+}": NAMES,
    "GET /api/v4/scripts/{id:\\d+}/code": NAMES,
    "PUT /api/v4/scripts/{id:\\d+}/code": NAMES,
    "GET /api/v4/scripts/{id:\\d+}/stdout": NAMES,
    "POST /api/v4/scripts/{id:\\d+}/start": NAMES,
    "POST /api/v4/scripts/{id:\\d+}/stop": NAMES,
    "POST /api/v4/scripts/{id:\\d+}/restart": NAMES,
    "GET /api/v4/alarms/config/": LIST,
    "GET /api/v4/alarms/config/things/{thing}": NAMES,
    "GET /api/v4/alarms/config/things/{thing}/properties/{prop}": NAMES,
    "POST /api/v4/alarms/config/things/{thing}/properties/{prop}": NAMES,
    "GET /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}": NAMES,
    "PATCH /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}": NAMES,
    "DELETE /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}": NAMES,
    "POST /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}/enable": NAMES,
    "POST /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}/disable": NAMES,
    "GET /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}/reactions": NAMES,
    "POST /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}/reactions": NAMES,
    "GET /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}/reactions/{rid:\\d+}": NAMES,
    "PATCH /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}/reactions/{rid:\\d+}": NAMES,
    "DELETE /api/v4/alarms/config/things/{thing}/properties/{prop}/{level}/reactions/{rid:\\d+}": NAMES,
    "GET /api/v4/alarms/history/": LIST,
    "GET /api/v4/alarms/history/things/{thing}": NAMES,
    "GET /api/v4/alarms/history/things/{thing}/properties/{prop}": NAMES,
    "GET /api/v4/alarms/history/things/{thing}/properties/{prop}/{level}": NAMES,
    "POST /api/v4/alarms/history/things/{thing}/properties/{prop}/{level}/{cycle}/acknowledge": NAMES,
    "GET /api/v4/alarms/live/": LIST,
    "GET /api/v4/alarms/live/things/{thing}": NAMES,
    "GET /api/v4/alarms/live/things/{thing}/properties/{prop}": NAMES,
    "GET /api/v4/alarms/live/things/{thing}/properties/{prop}/{level}": NAMES,
    "POST /api/v4/alarms/live/things/{thing}/properties/{prop}/{level}/acknowledge": NAMES,
    "GET /api/v4/alarms/templates/": LIST,
    "POST /api/v4/alarms/templates/": OWN,
    "GET /api/v4/alarms/templates/{rtid:\\d+}": NAMES,
    "PATCH /api/v4/alarms/templates/{rtid:\\d+}": NAMES,
    "DELETE /api/v4/alarms/templates/{rtid:\\d+}": NAMES,
    "* /designer/*": OPEN,
    "GET /api/x/apps-api/": OPEN,
    "GET /api/x/apps-api/v1/apps": LIST,
    "POST /api/x/apps-api/v1/apps": OWN,
    "GET /api/x/apps-api/v1/apps/{app}": NAMES,
    "PUT /api/x/apps-api/v1/apps/{app}": NAMES,
    "DELETE /api/x/apps-api/v1/apps/{app}": NAMES,
    "GET /api/x/apps-api/v1/apps/{app}/model": NAMES,
    "PUT /api/x/apps-api/v1/apps/{app}/model": (NAMES, MODEL),
    "GET /api/x/apps-api/v1/apps/{app}/sample": NAMES,
    "PUT /api/x/apps-api/v1/apps/{app}/sample": (NAMES, SAMPLE),
    "DELETE /api/x/apps-api/v1/apps/{app}/sample": NAMES,
    "GET /api/x/apps-api/v1/apps/{app}/res": NAMES,
    "POST /api/x/apps-api/v1/apps/{app}/res": NAMES,
    "GET /api/x/apps-api/v1/apps/{app}/res/{resource}": NAMES,
    "PUT /api/x/apps-api/v1/apps/{app}/res/{resource}": NAMES,
    "DELETE /api/x/apps-api/v1/apps/{app}/res/{resource}": NAMES,
    "GET /api/x/apps-api/v1/apps/{app}/releases": NAMES,
    "POST /api/x/apps-api/v1/apps/{app}/releases": (NAMES, {"releaseType": "Release", "versionName": "v"}),
    "GET /api/x/apps-api/v1/apps/{app}/releases/{version}": NAMES,
    "DELETE /api/x/apps-api/v1/apps/{app}/releases/{version}": NAMES,
    "GET /api/x/apps-api/v1/apps/{app}/releases/{version}/qr": NAMES,
    "GET /api/x/apps-api/v1/apps/{app}/releases/{version}/bundle": NAMES,
    "GET /api/x/apps-api/v1/templates": LIST,
    "POST /api/x/apps-api/v1/templates": OWN,
    "GET /api/x/apps-api/v1/templates/{template}": NAMES,
    "PUT /api/x/apps-api/v1/templates/{template}": NAMES,
    "DELETE /api/x/apps-api/v1/templates/{template}": NAMES,
    "GET /api/x/apps-api/v1/templates/{template}/bundle": NAMES,
}

# The value of each path parameter, by the literal segment before it and its name: zeta's
# resources (filled in by the fixture, by name or by id).
FILL = {}


def expand(pattern, fill):
    """The paths of `pattern` with every parameter filled from `fill`; one path per
    combination of the values given for each parameter."""
    paths = [""]
    previous = ""
    for seg in pattern.strip("/").split("/"):
        if seg == "*":
            values = ["x"]
        elif "{" in seg:
            m = re.fullmatch(r"(.*)\{(\w+)(?::[^}]*)?\}(.*)", seg)
            assert m, seg
            key = (previous, m.group(2))
            assert key in fill, f"no value for {{{m.group(2)}}} after {previous!r} in {pattern}"
            values = [m.group(1) + str(v) + m.group(3) for v in fill[key]]
        else:
            values = [seg]
            previous = seg
        paths = [p + "/" + v for p in paths for v in values]
    return paths


ALARM = {"level": "High", "severity": "Critical", "title": "Too hot", "type": "Standard",
         "limit": {"value": 70, "operator": "gt", "deadband_input": "2", "observetime": 0}}
MAIL = {"title": "mail", "type": "email",
        "config": {"subject": "s", "message": "m", "address": "a@b.co"}}
FULL = {"enable_creation": True, "enable_deletion": True, "is_admin": True}
ZETA_SECRET = "Bearer zeta-template-secret"
ZETA_TEMPLATE = {"title": "zeta mail", "type": "email",
                 "config": {"subject": "zeta", "message": "m", "address": "z@zeta.com"}}
ZETA_HOOK = {"title": "zeta hook", "type": "hook",
             "config": {"url": "http://zeta.example.com/", "http_method": "POST",
                        "content": "zeta body", "header": {"authorization": ZETA_SECRET}}}


class Tenant:
    """A tenant's REST calls with one user's token."""

    def __init__(self, api, headers):
        self.api, self.headers = api, headers

    def call(self, method, path, body=None, **kw):
        return self.api.call(method, path, self.headers, body, **kw)

    def made(self, method, path, body=None, **kw):
        r = self.call(method, path, body, **kw)
        assert r.status_code in (200, 201, 202, 204), (method, path, r.text)
        return r.json() if r.content else None


def designer_form(**fields):
    return {k: (None, v) for k, v in fields.items()}


def acme_resources(a):
    """acme's own parents of resources that are named by ids unique over all tenants."""
    a.made("POST", "/api/v4/things", {"name": "acmething", "@type": "mqtt.generic"})
    a.made("POST", "/api/v4/things/acmething/properties", {"name": "acmeprop", "type": "float64",
                                                         "item": "v"})
    a.made("POST", "/api/v4/things/acmething/actions", {"manual_configuration": {}})
    a.made("POST", "/api/v4/alarms/config/things/acmething/properties/acmeprop", ALARM)
    a.made("POST", "/api/v4/agents", {"name": "acmeagent", "type": "modbus.tcp"})
    a.made("POST", "/api/x/apps-api/v1/apps", files=designer_form(
        name="acmeapp", creationType="Empty", model='{"pages":[]}', modelSchemaVersion="0"))


def mixed(made):
    """Requests that name a resource of acme's own and, below it or in the body, one of zeta's
    by an id that is unique over all tenants. One in a body may also be refused as a bad
    request."""
    item = f"/api/v4/things/acmething/actions/manual_configuration/{made['item']}"
    reaction = ("/api/v4/alarms/config/things/acmething/properties/acmeprop/high/reactions/"
                f"{made['reaction']}")
    media = f"/api/x/apps-api/v1/apps/acmeapp/res/{made['media']}"
    return [("GET", item, None), ("GET", reaction, None), ("PATCH", reaction, {"title": "x"}),
            ("GET", media, None), ("PUT", media, {"title": "x"}),
            ("PUT", "/api/v4/agents/acmeagent/things", [made["thing"]]),
            ("PUT", "/api/v4/agents/acmeagent/controller", {"controller_id": "zetacontroller"}),
            ("PUT", "/api/v4/iam/roles/full/scopes/things", {"thing_id": str(made["thing"]),
                                                             "enable_read": True}),
            ("PUT", "/api/v4/iam/roles/full/scopes/agents", {"agent_name": "zetaagent"}),
            ("PUT", "/api/v4/iam/roles/full/scopes/workflows",
             {"workflow_id": str(made["script"])}),
            ("DELETE", item, None), ("DELETE", reaction, None), ("DELETE", media, None)]


def zeta_resources(z, db):
    """One resource of every kind in tenant zeta; the values that name them in paths."""
    made = {}
    z.made("POST", "/api/v4/things", {"name": "zetathing", "@type": "mqtt.generic"})
    z.made("POST", "/api/v4/things/zetathing/properties", {"name": "zetaprop", "type": "float64",
                                                          "item": "v"})
    made["thing"] = z.made("GET", "/api/v4/things/zetathing")["id"]
    made["item"] = z.made("POST", "/api/v4/things/zetathing/actions",
                          {"manual_configuration": {}})["id"]
    z.made("PUT", "/api/v4/things/zetathing/properties/zetaprop", {"zetaprop": 71})
    z.made("POST", "/api/v4/agents", {"name": "zetaagent", "type": "modbus.tcp"})
    made["registration"] = z.made("POST", "/api/v4/controllers")["token"]
    tenant = sql(db, "SELECT id FROM tenants WHERE name = 'zeta'")[0][0]
    sql(db, "INSERT INTO controllers (id, tenant_id) VALUES ('zetacontroller', ?)", tenant)
    alarm = "/api/v4/alarms/config/things/zetathing/properties/zetaprop"
    z.made("POST", alarm, ALARM)
    made["reaction_template"] = z.made("POST", "/api/v4/alarms/templates", ZETA_TEMPLATE)["id"]
    made["reaction"] = z.made("POST", alarm + "/high/reactions",
                              {**MAIL, "template_id": made["reaction_template"]})["id"]
    z.made("POST", "/api/v4/iam/groups", {"name": "zetagroup"})
    z.made("POST", "/api/v4/iam/roles", {"name": "zetarole"})
    z.made("POST", "/api/v4/iam/users", {"username": "zetauser", "password": "secret1",
                                        "userinfo": {"email": "zetauser@zeta.com"}})
    made["app_token"] = z.made("POST", "/api/v4/iam/users/zetauser/app-token",
                               {"app_identifier": "zetaapptoken"})["app_token"]
    made["script"] = z.made("POST", "/api/v4/scripts", {"name": "zetascript"})["id"]
    apps = "/api/x/apps-api/v1"
    z.made("POST", apps + "/apps", files=designer_form(
        name="zetaapp", creationType="Empty", model='{"pages":[]}', modelSchemaVersion="0"))
    made["media"] = z.made("POST", apps + "/apps/zetaapp/res", files={
        "title": (None, "Logo"), "media": ("l.png", designer.fixture("30x60.png"))})["id"]
    z.made("PUT", apps + "/apps/zetaapp/model", {"model": '{"pages":[]}', "valid": True,
                                                 "usedMediaResources": [made["media"]]})
    z.made("PUT", apps + "/apps/zetaapp/sample", files=SAMPLE)
    z.made("POST", apps + "/apps/zetaapp/releases", {"releaseType": "Release",
                                                     "versionName": "v"})
    z.made("POST", apps + "/templates", files=designer_form(
        name="zetatemplate", creationType="FromApp", sourceAppName="zetaapp",
        appModel='{"pages":[]}', title="T"))
    for table, name in (("users", "zetauser"), ("roles", "zetarole"), ("groupz", "zetagroup"),
                        ("agents", "zetaagent")):
        made[table] = sql(db, f"SELECT id FROM {table} WHERE name = ?", name)[0][0]
    made["tenant"] = tenant
    return made


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """A multi-tenant server with scripts and apps; tenants "acme" and "zeta", each with its
    administrator; in acme a user "operator" whose role has every right of every scope; in zeta one
    resource of every kind."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("matrix")
    server = scripts_server(tmp, single_tenancy=False)
    try:
        server.wait_line("started workflow module", timeout=120)
        api = two_tenants(Api(server, str(tmp / "veyra.db")), "zeta")
        acme = Tenant(api, api.acme)
        acme.made("POST", "/api/v4/iam/roles", {"name": "full"})
        for scope in acme.made("GET", "/api/v4/iam/roles/full/scopes"):
            acme.made("PATCH", "/api/v4/iam/roles/full/scopes", {"scope": scope["scope"], **FULL})
        acme.made("POST", "/api/v4/iam/users", {"username": "operator", "password": "secret1",
                                                "roles": ["full"],
                                                "userinfo": {"email": "op@acme.com"}})
        api.op = api.token("op@acme.com", "secret1")
        acme_resources(acme)
        api.made = zeta_resources(Tenant(api, api.zeta), api.db)
        api.grpc = server.port("grpc.external")
        yield api
    finally:
        server.stop()


# The gRPC methods of the external port. Those that take a user's token act for the user's
# tenant; the others take the credentials of an agent, a controller or a running script, which
# belong to one tenant by what they are.
USER, AGENT, CONTROLLER, SCRIPT = "user", "agent", "controller", "script"
GRPC = {
    "/property.PropertyUpdates/ReceiveUpdates": USER,
    "/property.PropertyUpdates/SendUpdate": USER,
    "/token.Authorization/SendToken": OWN,
    **{f"/gateway.Gateway/{m}": AGENT for m in (
        "ReceiveCommand", "SendValueUpdate", "SendActionResponse", "SendEventTrigger",
        "SendSyncCommandRequest", "SendAsyncCommandRequest")},
    **{f"/agency.AgentControl/{m}": CONTROLLER for m in (
        "ReceiveControlCommand", "SendAgentLogs", "SendAgentState")},
    **{f"/scripting.Scripting/{m}": SCRIPT for m in (
        "Produce", "Discover", "SubscribeProperty", "Read", "Write", "InvokeAction")},
}


def served_grpc_methods(port):
    """Every method of the protocols that the gRPC port serves: called with an empty message and
    no credentials, a method it does not serve answers UNIMPLEMENTED."""
    protocols = pathlib.Path(__file__).resolve().parents[2] / "protocols"
    rpc = re.compile(r"rpc\s+(\w+)\s*\(\s*(stream\s+)?[\w.]+\s*\)\s*returns\s*\(\s*(stream\s+)?")
    served = set()
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        for proto in protocols.rglob("*.proto"):
            text = proto.read_text()
            package = re.search(r"^package\s+([\w.]+);", text, re.M).group(1)
            for service, body in re.findall(r"^service\s+(\w+)\s*\{(.*?)^\}", text, re.M | re.S):
                for name, streams_in, streams_out in rpc.findall(body):
                    method = f"/{package}.{service}/{name}"
                    kind = ("stream" if streams_in else "unary") + "_" + \
                        ("stream" if streams_out else "unary")
                    call = getattr(channel, kind)(method)
                    request = iter([]) if streams_in else b""
                    try:
                        answer = call(request, timeout=5)
                        if streams_out:
                            next(answer, None)
                        code = grpc.StatusCode.OK
                    except grpc.RpcError as e:
                        code = e.code()
                    if code != grpc.StatusCode.UNIMPLEMENTED:
                        served.add(method)
    return served


def fill_of(made):
    """The value of each path parameter, by the literal before it and its name: zeta's resources,
    by name and, where a route takes ids too, by id."""
    return {
        ("things", "thing"): ["zetathing", made["thing"]],
        ("properties", "name"): ["zetaprop"], ("properties", "propName"): ["zetaprop"],
        ("properties", "prop"): ["zetaprop"], ("properties", "level"): ["high"],
        ("properties", "cycle"): [1], ("reactions", "rid"): [made["reaction"]],
        ("actions", "name"): ["manual_configuration"], ("actions", "item"): [made["item"]],
        ("events", "name"): ["state"],
        ("agents", "agent"): ["zetaagent"], ("controllers", "controller"): ["zetacontroller"],
        ("scripts", "id"): [made["script"]],
        ("groups", "groupname"): ["zetagroup", made["groupz"]],
        ("roles", "roleName"): ["zetarole", made["roles"]],
        ("users", "username"): ["zetauser", made["users"]],
        ("tenants", "ident"): ["zeta", made["tenant"]],
        ("password", "user"): ["zetauser", made["users"]],
        ("app-token", "token"): ["zetaapptoken"],
        ("apps", "app"): ["zetaapp"], ("releases", "version"): [1, "latest"],
        ("res", "resource"): [made["media"]], ("templates", "template"): ["zetatemplate"],
        ("templates", "rtid"): [made["reaction_template"]],
    }


def markers(made):
    """Texts that only an answer about zeta's resources holds: its names and its tokens."""
    return ["zeta", made["registration"], made["app_token"], ZETA_SECRET]


def matrix(fill):
    """The requests of the routes that name resources, with zeta's filled in, deletions last;
    and the lists."""
    named, lists = [], []
    for route, kind in ROUTES.items():
        kind, body = kind if isinstance(kind, tuple) else (kind, {})
        method, pattern = route.split(" ", 1)
        method = "GET" if method == "*" else method
        if kind == NAMES:
            named += [(method, path, None if method == "GET" else body)
                      for path in expand(pattern, fill)]
        elif kind == LIST:
            lists.append(pattern)
    named.sort(key=lambda case: case[0] == "DELETE")
    return named, lists


def test_every_route_keeps_the_tenants_apart(world):
    registered = registered_routes(world.server)
    assert sorted(registered - set(ROUTES)) == [], "routes missing from the matrix"
    assert sorted(set(ROUTES) - registered) == [], "routes the server no longer has"
    served = served_grpc_methods(world.grpc)
    assert sorted(served - set(GRPC)) == [], "gRPC methods missing from the matrix"
    assert sorted(set(GRPC) - served) == [], "gRPC methods the server no longer serves"

    named, lists = matrix(fill_of(world.made))
    signs = markers(world.made)
    for role in (world.acme, world.op):
        assert refused_everywhere(world, role, named) == []
        assert refused_everywhere(world, role, mixed(world.made), (400, 403, 404)) == []
        for path in lists:
            r = world.call("GET", path, role)
            assert r.status_code in (200, 403), (path, r.text)
            assert not [s for s in signs if str(s) in r.text], (path, r.text)
    # zeta's resources are all there.
    zeta = Tenant(world, world.zeta)
    for path in ("/api/v4/things/zetathing/properties/zetaprop", "/api/v4/agents/zetaagent",
                 "/api/v4/controllers/zetacontroller", "/api/v4/iam/users/zetauser",
                 "/api/v4/iam/groups/zetagroup", "/api/v4/iam/roles/zetarole",
                 f"/api/v4/scripts/{world.made['script']}",
                 "/api/x/apps-api/v1/apps/zetaapp/releases/1",
                 "/api/x/apps-api/v1/templates/zetatemplate"):
        zeta.made("GET", path)


def test_removing_another_tenants_id_from_a_role_answers_as_for_an_unknown_one(world):
    """A role's entries on things and scripts are removed by ids of the role's tenant: zeta's ids
    are answered as ids nobody has, so the answer tells nothing of zeta; acme's own entries still
    go."""
    acme = Tenant(world, world.acme)
    own = {"things": acme.made("GET", "/api/v4/things/acmething")["id"],
           "workflows": acme.made("POST", "/api/v4/scripts", {"name": "acmeentry"})["id"]}
    body = {"things": "thing_id", "workflows": "workflow_id"}
    for kind, theirs in (("things", world.made["thing"]), ("workflows", world.made["script"])):
        remove = f"/api/v4/iam/roles/full/scopes/{kind}/remove"
        unknown = acme.call("PUT", remove, ["999999"])
        assert (unknown.status_code, unknown.json()) == (404, {"error": "record not found"}), kind
        answer = acme.call("PUT", remove, [str(theirs)])
        assert (answer.status_code, answer.text) == (unknown.status_code, unknown.text), kind
        acme.made("PUT", f"/api/v4/iam/roles/full/scopes/{kind}", {body[kind]: str(own[kind])})
        assert acme.call("PUT", remove, [str(own[kind])]).status_code == 204, kind
        entries = acme.made("GET", f"/api/v4/iam/roles/full/scopes/{kind}")
        assert str(own[kind]) not in [e[body[kind]] for e in entries], (kind, entries)
    acme.made("DELETE", f"/api/v4/scripts/{own['workflows']}")


def test_the_live_websocket_of_another_tenants_thing_is_refused(world):
    base = world.base.replace("http://", "ws://") + "/api/v4/things/"
    for role in (world.acme, world.op):
        access = role["Authorization"].split(" ", 1)[1]
        for thing in ("zetathing", world.made["thing"]):
            with pytest.raises(websocket.WebSocketBadStatusException) as refused:
                websocket.create_connection(base + str(thing), subprotocols=[access], timeout=5)
            assert refused.value.status_code in (403, 404), thing


def test_app_streams_and_writes_of_another_tenants_thing_are_refused(world):
    p, p_grpc, _, _, c = appservice.pb()
    with grpc.insecure_channel(f"127.0.0.1:{world.grpc}") as channel:
        stub = p_grpc.PropertyUpdatesStub(channel)
        for role in (world.acme, world.op):
            md = [("token", role["Authorization"].split(" ", 1)[1])]
            request = p.SubscribeRequest(things=[p.Thing(
                thing_id=world.made["thing"], properties=[p.Property(name="zetaprop", type=12)])])
            stream = appservice.Reader(stub.ReceiveUpdates(request, metadata=md))
            assert appservice.com(stream.next()) == (c.ComState.INITIALIZE, "")
            got = stream.next()
            assert got.WhichOneof("data") == "sub_state", got
            assert got.sub_state.things[0].status in (p.NOT_FOUND, p.READ_ACCESS_DENIED), got
            assert not got.sub_state.things[0].properties, got
            assert appservice.com(stream.next()) == (c.ComState.TERMINATED, "invalid data model")
            stream.call.cancel()

            write = p.Update(id=c.ID(thingId=world.made["thing"], name="zetaprop"))
            write.value.number_value = 1
            try:
                answer = stub.SendUpdate(write, metadata=md, timeout=10).status
            except grpc.RpcError as e:
                answer = e.code()
            assert answer in (p.NOT_FOUND, p.WRITE_ACCESS_DENIED,
                              grpc.StatusCode.PERMISSION_DENIED, grpc.StatusCode.NOT_FOUND)


class Scripts:
    """acme's scripts through its administrator, as the running script helper wants them."""

    def __init__(self, world):
        self.world, self.grpc = world, world.grpc

    def call(self, method, path="", body=None, **kw):
        return self.world.call(method, "/api/v4/scripts" + path, self.world.acme, body, **kw)

    def create(self, name, code):
        sid = Tenant(self.world, self.world.acme).made("POST", "/api/v4/scripts",
                                                         {"name": name})["id"]
        assert self.call("PUT", f"/{sid}/code", data=code).status_code == 200
        return sid


def test_a_script_reaches_no_thing_of_another_tenant(world):
    script = scripting.Script(Scripts(world), "acmescript")
    try:
        thing = str(world.made["thing"])
        item = script.pb.ID(thingId=thing, name="manual_configuration")
        calls = [
            script.call("Read", script.pb.ReadRequest(thingId=thing, properties=["zetaprop"])),
            script.call("Write", script.pb.WriteRequest(
                thingId=thing, properties=script.s({"zetaprop": 5}))),
            script.call("InvokeAction", script.pb.ActionRequest(id=item)),
            script.stream("SubscribeProperty", script.pb.ID(thingId=thing, name="zetaprop")),
        ]
        for err, answer in calls:
            assert err not in (None, grpc.StatusCode.DEADLINE_EXCEEDED), answer
        err, found = script.stream("Discover", script.s({}))
        assert "zeta" not in str(found), found
    finally:
        script.close()


NAV = [{"name": "Elsewhere", "sort": 1, "url": "https://example.com/", "icon": "link"}]


def test_templates_and_general_writes_stay_in_their_tenant(world):
    """Reaction templates belong to their tenant: other tenants neither see nor name them, and a
    template's secret reaches no other tenant. Writes on resources of scope GENERAL need the
    administrator rights of the caller's tenant; each tenant's administrators replace the
    tenant's own navigation bar, which no other tenant sees."""
    acme, zeta = Tenant(world, world.acme), Tenant(world, world.zeta)
    hook = zeta.made("POST", "/api/v4/alarms/templates", ZETA_HOOK)
    own = acme.made("POST", "/api/v4/alarms/templates", {**ZETA_TEMPLATE, "title": "acme mail"})
    acme_tenant = sql(world.db, "SELECT id FROM tenants WHERE name = 'acme'")[0][0]
    sql(world.db, "INSERT INTO controllers (id, tenant_id) VALUES ('acmecontroller', ?)",
        acme_tenant)
    acme.made("POST", "/api/v4/iam/users", {"username": "reader", "password": "secret1",
                                            "userinfo": {"email": "reader@acme.com"}})
    reader = world.token("reader@acme.com", "secret1")
    app = bearer(Tenant(world, reader).made("POST", "/api/v4/iam/users/reader/app-token",
                                            {"app_identifier": "readerapp"})["app_token"])

    # acme's reactions cannot name zeta's templates, on a thing named by name or by id.
    thing = acme.made("GET", "/api/v4/things/acmething")["id"]
    url = {"url": "http://127.0.0.1:9/", "http_method": "POST"}
    for role in (world.acme, world.op):
        for name in ("acmething", thing):
            reactions = f"/api/v4/alarms/config/things/{name}/properties/acmeprop/high/reactions"
            for tmpl, body in ((hook["id"], {"type": "hook", "config": url}),
                               (world.made["reaction_template"], {"type": "email"})):
                r = world.call("POST", reactions, role, {"title": "grab", "template_id": tmpl,
                                                         **body})
                assert (r.status_code, r.json()) == (
                    400, {"error": "referenced resource can not be found"}), (name, tmpl)
    mine = acme.made("POST", "/api/v4/alarms/config/things/acmething/properties/acmeprop/high/"
                     "reactions", {"title": "own", "type": "hook", "config": url})
    r = world.call("PATCH", "/api/v4/alarms/config/things/acmething/properties/acmeprop/high/"
                   f"reactions/{mine['id']}", world.acme, {"template_id": hook["id"]})
    assert r.status_code == 400, r.text
    assert "template_id" not in acme.made(
        "GET", "/api/v4/alarms/config/things/acmething/properties/acmeprop/high/reactions/"
        f"{mine['id']}")

    # Writes of scope GENERAL by a user without administrator rights, and by the user's app
    # token.
    writes = [("POST", "/api/v4/controllers", None),
              ("DELETE", "/api/v4/controllers/acmecontroller", None),
              ("PUT", "/api/v4/navbar", NAV),
              ("POST", "/api/v4/alarms/templates", ZETA_TEMPLATE),
              ("PATCH", f"/api/v4/alarms/templates/{own['id']}", {"title": "changed"}),
              ("DELETE", f"/api/v4/alarms/templates/{own['id']}", None)]
    for headers in (reader, app):
        assert refused_everywhere(world, headers, writes, (403,)) == []
        for path in ("/api/v4/alarms/templates", "/api/v4/controllers", "/api/v4/navbar"):
            assert world.call("GET", path, headers).status_code == 200, path

    # Nothing changed, and what an administrator of the tenant may do still works.
    assert acme.made("GET", "/api/v4/controllers/acmecontroller")["id"] == "acmecontroller"
    assert acme.made("GET", "/api/v4/navbar") == []
    assert [t["title"] for t in acme.made("GET", "/api/v4/alarms/templates")] == ["acme mail"]
    kept = zeta.made("GET", f"/api/v4/alarms/templates/{hook['id']}")
    assert (kept["title"], kept["config"]["header"]["authorization"]) == ("zeta hook", "********")
    assert acme.made("PATCH", f"/api/v4/alarms/templates/{own['id']}",
                     {"title": "renamed"})["title"] == "renamed"
    assert "token" in acme.made("POST", "/api/v4/controllers")

    # Each tenant's administrators (acme's first one last) replace their own tenant's bar; a
    # tenant named in the body changes nothing; every user of a tenant reads the tenant's bar.
    zeta_tenant = sql(world.db, "SELECT id FROM tenants WHERE name = 'zeta'")[0][0]
    bars = {}
    for tenant, headers in (("root", world.root), ("zeta", world.zeta), ("acme", world.op),
                            ("acme", world.acme)):
        bar = [{**NAV[0], "name": f"{tenant} link", "url": f"https://{tenant}.example.com/"}]
        sent = [{**bar[0], "tenant_id": zeta_tenant, "id": 1}]
        assert Tenant(world, headers).made("PUT", "/api/v4/navbar", sent) == bar
        bars[tenant] = bar
    for tenant, headers in (("root", world.root), ("zeta", world.zeta), ("acme", world.acme),
                            ("acme", world.op), ("acme", reader), ("acme", app)):
        assert Tenant(world, headers).made("GET", "/api/v4/navbar") == bars[tenant], tenant
    for headers in (world.root, world.zeta, world.acme):
        assert Tenant(world, headers).made("PUT", "/api/v4/navbar", []) == []


def test_hooks_reach_no_listener_of_the_server(tmp_path):
    """With the allow list of the README, web hooks reach local services but none of the
    server's own listeners, the internal ones included."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    recorder = engine.Recorder()
    server, api = engine.start(tmp_path, ADMIN_CONFIG, recorder, ["temp"],
                               allow="127.0.0.0/8, ::1")
    try:
        listeners = {name: server.port(name) for name in
                     ("http.external", "http.internal", "grpc.external", "grpc.internal")}
        hooks = [{"title": name, "type": "hook",
                  "config": {"url": f"http://127.0.0.1:{port}/sendemail",
                             "http_method": "POST", "content": "{}"}}
                 for name, port in listeners.items()]
        api.alarm("temp", "high", {"value": 1, "operator": "GT", "observetime": 0},
                  reactions=hooks + [api.hook("/reached")])
        api.write("temp", 2)

        def runs():
            return dict(sql(tmp_path / "veyra.db",
                            "SELECT r.title, e.error FROM reaction_execution_histories e "
                            "JOIN reactions r ON r.id = e.reaction_id"))
        assert eventually(lambda: len(runs()) == len(hooks) + 1, 10), runs()
        done = runs()
        assert done.pop("call") == "" and recorder.count("/reached") == 1
        for name, port in listeners.items():
            assert done[name].startswith(f"web hook address not allowed: 127.0.0.1:{port}"), done
    finally:
        server.stop()
        recorder.stop()
