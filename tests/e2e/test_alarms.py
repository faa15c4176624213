"""The alarm routes below /api/v4/alarms, black-box on SQLite: alarm configuration documents and
their refusals, deadbands, enabling and disabling, reactions and templates, the history and live
views, acknowledgements, and the enabled state after a restart."""
import json

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, sql, token

ALARM = {"level": "High", "severity": "Critical", "title": "Too hot", "type": "Standard",
         "limit": {"value": 70, "operator": "gt", "deadband_input": "2,5", "observetime": 0}}
HOOK = {"title": "call", "type": "hook",
        "config": {"url": "http://hooks.example.com/x", "http_method": "Get"}}
MAIL = {"title": "mail", "type": "email",
        "config": {"subject": "s", "message": "m", "address": "a@b.co"}}


class Api:
    def __init__(self, server, tmp):
        self.server = server
        self.dir = tmp
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("started alarming module")
        server.wait_line("\tinfo\tstarted")
        self.token = token(self.base, "admin@example.com", "secret123")

    def call(self, method, path, body=None, data=None):
        headers = bearer(self.token["access_token"])
        return requests.request(method, self.base + path, json=body, data=data, headers=headers,
                                timeout=30)

    def alarms(self, method, path, body=None, data=None):
        return self.call(method, "/api/v4/alarms" + path, body, data)

    def thing(self, name, props):
        r = self.call("POST", "/api/v4/things", {"name": name, "@type": "virtual.virtual",
                                                 "title": name.title()})
        assert r.status_code == 201, r.text
        for prop, typ in props.items():
            r = self.call("POST", f"/api/v4/things/{name}/properties", {"name": prop, "type": typ})
            assert r.status_code == 201, r.text
        return int(r.json()["href"].split("/")[2])


def start(tmp):
    return Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp, clean_env())


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("alarms")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    server = start(tmp)
    try:
        a = Api(server, tmp)
        a.oven = a.thing("oven", {"temp": "float64", "count": "int32", "mode": "string"})
        yield a
    finally:
        server.stop()


def ordered(text):
    """The members of a JSON object as (name, value) pairs in the order they were written."""
    return json.loads(text, object_pairs_hook=list)


def test_create_alarm(api):
    r = api.alarms("POST", "/config/things/oven/properties/temp", ALARM)
    assert r.status_code == 201, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.text.startswith('{\n  "description": ""') and r.text.endswith("}\n")
    doc = r.json()
    assert [k for k, _ in ordered(r.text)] == [
        "description", "enabled", "href", "id", "level", "limit", "property", "reactions",
        "severity", "title", "type"]
    assert doc["level"] == "high" and doc["severity"] == "critical" and doc["type"] == "standard"
    assert doc["enabled"] is False and doc["reactions"] == []
    assert ordered(json.dumps(doc["limit"])) == [
        ("deadband", 2.5), ("deadband_input", "2.50"), ("observetime", 0), ("operator", "GT"),
        ("value", 70)]
    assert '"value": 70\n' in r.text
    assert doc["href"] == f"/alarms/config/things/{api.oven}/properties/temp/high"
    assert doc["property"] == {"name": "temp", "thing_id": api.oven, "thing_name": "oven",
                               "thing_title": "Oven"}

    # Read back by name and by id, with the path in any case and a trailing slash.
    for path in ["/config/things/oven/properties/TEMP/High/",
                 f"/config/things/{api.oven}/properties/temp/high"]:
        got = api.alarms("GET", path)
        assert (got.status_code, got.json()) == (200, doc)
    assert api.alarms("GET", "/config/things/oven/properties/count").json() == []
    listed = api.alarms("GET", "/config").json()
    assert [a["id"] for a in listed] == [doc["id"]]


@pytest.mark.parametrize("path,body,status,error", [
    ("/config/things/oven/properties/temp", ALARM, 400,
     "the thing/property/level combination already exists"),
    ("/config/things/oven/properties/temp", {**ALARM, "level": "x1", "limit": {"value": None}},
     400, "limit value type not supported"),
    ("/config/things/oven/properties/mode",
     {**ALARM, "limit": {"value": "on", "operator": "GT"}}, 400,
     "the limit operator does not fit the value type"),
    ("/config/things/oven/properties/mode",
     {**ALARM, "limit": {"value": 1, "operator": "EQ"}}, 400,
     "the property type does not match the limit type"),
    ("/config/things/oven/properties/nope", ALARM, 404, "property not found"),
    ("/config/things/oven/properties/temp", {**ALARM, "level": "x2", "severity": "urgent"}, 400,
     "one or more required attributes are missing or do not conform to definition"),
    ("/config/things/oven/properties/temp", {**ALARM, "level": "x y"}, 400,
     "one or more required attributes are missing or do not conform to definition"),
    ("/config/things/oven/properties/temp", None, 400, "bad request"),
    ("/config/things/oven/properties/temp", {**ALARM, "level": 3}, 400, "bad request"),
    ("/config/things/nothing/properties/temp", ALARM, 404, "not found"),
])
def test_alarm_refusals(api, path, body, status, error):
    api.alarms("POST", "/config/things/oven/properties/temp", ALARM)
    r = api.alarms("POST", path, body)
    assert (r.status_code, r.json()) == (status, {"error": error})


@pytest.mark.parametrize("prop,value,deadband,answer", [
    ("temp", 80, "2,5 %", (2, "2.5 %")),
    ("temp", 70, "2.5%", (1.75, "2.5%")),
    ("temp", 80, "2.345", (2.35, "2.35")),
    ("count", 80, "0.5", (1, "0.50")),
    ("temp", 80, "0%", None),
    ("temp", 80, "100%", None),
    ("temp", 80, "-3", None),
])
def test_deadbands(api, prop, value, deadband, answer):
    level = "d" + str(abs(hash((prop, value, deadband))))[:10]
    body = {**ALARM, "level": level,
            "limit": {"value": value, "operator": ">", "deadband_input": deadband}}
    r = api.alarms("POST", f"/config/things/oven/properties/{prop}", body)
    if answer is None:
        assert (r.status_code, r.json()) == (400, {"error": "cannot parse deadband value. valid "
                                                   "values: (0.00, 100.00)% or an absolute number"})
        return
    assert r.status_code == 201, r.text
    limit = r.json()["limit"]
    assert (limit["deadband"], limit["deadband_input"]) == answer


def test_enable_disable_and_history(api):
    base = "/config/things/oven/properties/temp/cycle1"
    r = api.alarms("POST", "/config/things/oven/properties/temp", {**ALARM, "level": "cycle1"})
    assert r.status_code == 201, r.text
    alarm_id = r.json()["id"]
    assert (api.alarms("POST", base + "/enable").status_code, ) == (200, )
    r = api.alarms("POST", base + "/enable")
    assert (r.status_code, r.json()) == (409, {"error": "the alarm was already enabled"})
    r = api.alarms("PATCH", base, {**ALARM, "title": "other"})
    assert (r.status_code, r.json()) == (400, {"error": "cannot change due to enabled alarm"})
    r = api.alarms("DELETE", base)
    assert (r.status_code, r.json()) == (400, {"error": "cannot change due to enabled alarm"})

    live = api.alarms("GET", "/live/things/oven/properties/temp/cycle1")
    assert live.status_code == 200
    assert [k for k, _ in ordered(live.text)[0]] == [
        "acknowledged", "activated", "enabled", "id", "level", "property", "severity", "title"]
    assert live.json()[0]["enabled"] is True
    assert api.alarms("GET", "/live/things/oven/properties/temp/nolevel").json() == []

    # Not triggered: nothing to acknowledge. A cycle without activation is refused by the store,
    # and the live alarm stays unacknowledged.
    r = api.alarms("POST", "/live/things/oven/properties/temp/cycle1/acknowledge")
    assert (r.status_code, r.json()) == (409, {"error": "the alarm cycle can not be acknowledged"})
    r = api.alarms("POST", "/history/things/oven/properties/temp/cycle1/1/acknowledge")
    assert (r.status_code, r.json()) == (409, {"error": "the alarm cycle can not be acknowledged"})
    assert api.alarms("GET", "/live/things/oven/properties/temp/cycle1").json()[0][
        "acknowledged"] is False

    # An activation of cycle 1, as the engine records it, can be acknowledged once.
    sql(api.dir / "veyra.db", "INSERT INTO alarm_histories (alarm_id, enabled, activated, "
        "acknowledged, value_string, timestamp, cycle) VALUES (?, 1, 1, 0, '72.500', 1, 1)",
        alarm_id)
    r = api.alarms("POST", "/history/things/oven/properties/temp/cycle1/1/acknowledge")
    assert r.status_code == 200 and r.content == b""
    assert api.alarms("GET", "/live/things/oven/properties/temp/cycle1").json()[0][
        "acknowledged"] is True
    r = api.alarms("POST", "/history/things/oven/properties/temp/cycle1/1/acknowledge")
    assert r.status_code == 409
    r = api.alarms("POST", "/history/things/oven/properties/temp/cycle1/x/acknowledge")
    assert r.status_code == 409

    assert api.alarms("POST", base + "/disable").status_code == 200
    r = api.alarms("POST", base + "/disable")
    assert (r.status_code, r.json()) == (409, {"error": "the alarm was already disabled"})
    r = api.alarms("PATCH", base, {**ALARM, "level": "other"})
    assert (r.status_code, r.json()) == (400, {"error": "changing the alarm level is not permitted"})
    r = api.alarms("PATCH", base, {**ALARM, "level": "", "type": "Average", "limit": {"value": 1}})
    assert (r.status_code, r.json()) == (400, {"error": "changing the alarm type is not permitted"})
    r = api.alarms("PATCH", base, {"title": "Hot", "severity": "Warning",
                                   "limit": {"value": 75, "operator": ">=",
                                             "deadband_input": "1"}})
    assert r.status_code == 200, r.text
    assert (r.json()["title"], r.json()["severity"], r.json()["limit"]["operator"],
            r.json()["limit"]["deadband"]) == ("Hot", "warning", "GE", 1)

    history = api.alarms("GET", "/history/things/oven/properties/temp/cycle1").json()
    assert len(history) == 1
    period = history[0]
    assert period["alarm_id"] == alarm_id and period["enabled"] > 0 and period["disabled"] > 0
    assert [(c["cycle"], c["activation_value"], c["acknowledged_by"])
            for c in period["activations"]] == [(1, "72.500", "admin")]
    # A deleted user's rows keep their kinds.
    sql(api.dir / "veyra.db", "UPDATE alarm_histories SET user_id = NULL WHERE alarm_id = ?",
        alarm_id)
    flat = [e for e in api.alarms("GET", "/history").json() if e["alarm_id"] == alarm_id]
    assert [e["operation"] for e in flat] == ["activated", "enabled", "acknowledged", "disabled"]
    assert all("user" not in e for e in flat)
    for path in ["/history/things/oven/properties/nope", "/history/things/oven/properties/temp/no",
                 "/history/things/nothing"]:
        r = api.alarms("GET", path)
        assert (r.status_code, r.json()) == (404, {"error": "not found"}), path


def test_reactions(api):
    r = api.alarms("POST", "/config/things/oven/properties/count",
                   {**ALARM, "level": "react", "limit": {"value": 3, "operator": "<"}})
    assert r.status_code == 201, r.text
    base = "/config/things/oven/properties/count/react/reactions"
    for body, status, error in [
        ({**HOOK, "config": {"url": "http://hooks.example.com/x"}}, 400,
         "httpmethod is required"),
        ({**HOOK, "config": {**HOOK["config"], "http_method": "HEAD"}}, 400,
         "http method not valid"),
        ({**HOOK, "config": {**HOOK["config"], "url": "http://a.example.com/x\r\nX: y"}}, 400,
         None),
        ({**HOOK, "config": {**HOOK["config"], "header": {"user_agent": "a\nb"}}}, 400, None),
        ({**HOOK, "interval": {"repeat": "0s"}}, 400, "the repeat interval must be at least 1s"),
        ({**HOOK, "interval": {"repeat": "1ns"}}, 400, "the repeat interval must be at least 1s"),
        ({**HOOK, "interval": {"repeat": "999ms"}}, 400, "the repeat interval must be at least 1s"),
        ({**HOOK, "interval": {"repeat": "soon"}}, 400, "bad request"),
        ({**MAIL, "config": {**MAIL["config"], "address": "a@b.co, c@d.co"}}, 400,
         "email not valid"),
        ({**MAIL, "title": ""}, 400, "title is required"),
        ({"title": "x", "type": "webhook"}, 400, "type is required: ('email', 'hook')"),
        ({"title": "x", "type": "email"}, 400,
         "either config or template_id should be configured properly"),
        ({"title": "x", "type": "email", "template_id": 999}, 400,
         "referenced resource can not be found"),
    ]:
        r = api.alarms("POST", base, body)
        assert r.status_code == status, (body, r.text)
        if error:
            assert r.json() == {"error": error}, body

    secret = {**HOOK["config"], "header": {"authorization": "Bearer s3cret"}}
    r = api.alarms("POST", base, {**HOOK, "config": secret, "interval": {"initial": ["1s"],
                                                                          "repeat": "1m"}})
    assert r.status_code == 201, r.text
    hook = r.json()
    assert "s3cret" not in r.text
    assert hook["config"]["http_method"] == "Get"
    assert hook["interval"] == {"initial": ["1s"], "repeat": "1m"}
    r = api.alarms("POST", base, {**MAIL, "config": {**MAIL["config"],
                                                     "address": "a@b.co,c@d.co"}})
    assert r.status_code == 201, r.text
    ids = [hook["id"], r.json()["id"]]
    while ids[-1] < 10:
        ids.append(api.alarms("POST", base, MAIL).json()["id"])
    for rid in ids[2:-1]:
        assert api.alarms("DELETE", f"{base}/{rid}").status_code == 204
    keep = [ids[0], ids[1], ids[-1]]
    r = api.alarms("GET", base)
    assert [int(k) for k, _ in ordered(r.text)] == sorted(keep, key=str)
    assert "s3cret" not in r.text

    # A change names only what it changes; the masked header stays the stored one.
    r = api.alarms("PATCH", f"{base}/{hook['id']}",
                   {"config": {"content": "hi", "header": {"authorization": "********"}}})
    assert r.status_code == 200, r.text
    assert r.json()["config"]["url"] == HOOK["config"]["url"]
    assert r.json()["config"]["content"] == "hi"
    assert "s3cret" not in r.text
    assert sql(api.dir / "veyra.db", "SELECT COUNT(*) FROM reactions WHERE id = ?",
               hook["id"]) == [(1,)]
    r = api.alarms("PATCH", f"{base}/{hook['id']}", {"type": "email"})
    assert (r.status_code, r.json()) == (400, {"error": "reaction type cannot be altered"})
    r = api.alarms("GET", f"{base}/0099")
    assert (r.status_code, r.json()) == (404, {"error": "not found"})
    assert api.alarms("GET", f"{base}/abc").status_code == 404

    # Reactions of an enabled alarm cannot change.
    assert api.alarms("POST", "/config/things/oven/properties/count/react/enable").status_code == 200
    r = api.alarms("POST", base, MAIL)
    assert (r.status_code, r.json()) == (400, {"error": "cannot change due to enabled alarm"})
    assert api.alarms("POST", "/config/things/oven/properties/count/react/disable").status_code == 200


def test_templates(api):
    r = api.alarms("POST", "/templates", {"title": "t", "type": "webhook", "config": {}})
    assert (r.status_code, r.json()) == (400, {"error": "type is required: ('email', 'hook')"})
    r = api.alarms("POST", "/templates", {"type": "email", "config": MAIL["config"]})
    assert (r.status_code, r.json()) == (400, {"error": "title is required"})
    r = api.alarms("POST", "/templates", {"title": "t", "type": "email"})
    assert (r.status_code, r.json()) == (400, {"error": "config is required"})
    r = api.alarms("POST", "/templates", {"title": "mails", "type": "email",
                                          "config": MAIL["config"]})
    assert r.status_code == 201, r.text
    tmpl = r.json()
    assert [k for k, _ in ordered(r.text)] == ["id", "title", "type", "config"]

    r = api.alarms("PATCH", f"/templates/{tmpl['id']}", {"config": {"subject": "new"}})
    assert r.status_code == 200, r.text
    assert r.json()["title"] == "mails"
    assert r.json()["config"] == {**MAIL["config"], "subject": "new"}
    r = api.alarms("PATCH", f"/templates/{tmpl['id']}", {"type": "hook"})
    assert (r.status_code, r.json()) == (400, {"error": "template type cannot be altered"})
    r = api.alarms("PATCH", f"/templates/{tmpl['id']}", data=b"null")
    assert (r.status_code, r.json()) == (400, {"error": "bad request"})

    api.alarms("POST", "/config/things/oven/properties/temp", {**ALARM, "level": "tmpl"})
    base = "/config/things/oven/properties/temp/tmpl/reactions"
    r = api.alarms("POST", base, {"title": "x", "type": "hook", "template_id": tmpl["id"]})
    assert (r.status_code, r.json()) == (400, {"error": "template type cannot be altered"})
    r = api.alarms("POST", base, {"title": "x", "type": "email", "template_id": tmpl["id"]})
    assert r.status_code == 201, r.text
    reaction = r.json()
    r = api.alarms("DELETE", f"/templates/{tmpl['id']}")
    assert (r.status_code, r.json()) == (400, {"error": "cannot delete referenced template"})
    assert api.alarms("DELETE", f"{base}/{reaction['id']}").status_code == 204
    assert api.alarms("DELETE", f"/templates/{tmpl['id']}").status_code == 204
    r = api.alarms("GET", f"/templates/{tmpl['id']}")
    assert (r.status_code, r.json()) == (404, {"error": "not found"})
    assert api.alarms("GET", "/templates/x1").status_code == 404


def test_enabled_after_restart(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    (tmp_path / "config.yml").write_text(ADMIN_CONFIG)
    server = start(tmp_path)
    try:
        api = Api(server, tmp_path)
        api.thing("press", {"force": "float64"})
        for level in ["on", "off"]:
            r = api.alarms("POST", "/config/things/press/properties/force",
                           {**ALARM, "level": level})
            assert r.status_code == 201, r.text
            assert api.alarms("POST", f"/config/things/press/properties/force/{level}/enable"
                              ).status_code == 200
        api.alarms("POST", "/config/things/press/properties/force/off/disable")
    finally:
        server.stop()
    server = start(tmp_path)
    try:
        api = Api(server, tmp_path)
        live = api.alarms("GET", "/live").json()
        assert {s["level"]: s["enabled"] for s in live} == {"on": True, "off": False}
        # The cycle continues after the one stored with the enabling.
        api.alarms("POST", "/config/things/press/properties/force/off/enable")
        rows = sql(tmp_path / "veyra.db", "SELECT cycle FROM alarm_histories ORDER BY id")
        assert [c for (c,) in rows] == [1, 1, 1, 2]
    finally:
        server.stop()
