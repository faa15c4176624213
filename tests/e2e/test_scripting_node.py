"""The scripting service as a Node.js client without the script library sees it: @grpc/grpc-js
with the repository's scripting.proto (tests/e2e/node/scripting/client.cjs), presenting the id and
secret that a running script got on its command line, on a server with two tenants."""
import pytest
import requests

from conftest import bearer, eventually, scripts_server, token
from node_client import Client, Stream
from test_identity import Api as Identity
from test_scripting import Script
from test_scripts import Api

OK, UNKNOWN, CANCELLED = 0, 2, 1


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    """A multi-tenant server with scripts; the scripts and things of the tests are the tenant
    "acme"'s, and the tenant "beta" has a thing of its own."""
    from conftest import BINARY
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("scripting_node")
    server = scripts_server(tmp, single_tenancy=False)
    try:
        a = Api(server, tmp)
        identity = Identity(server, None)
        for name in ("acme", "beta"):
            r = identity.tenant(bearer(a.token["access_token"]), name, f"root@{name}.com")
            assert r.status_code == 201, r.text
        a.token = token(a.base, "root@acme.com", "secret1")
        beta = bearer(token(a.base, "root@beta.com", "secret1")["access_token"])
        a.beta_thing = make_thing(a, beta, "betaThing", "v")
        yield a
    finally:
        server.stop()


def make_thing(api, headers, name, prop):
    """The id (text) of a new virtual thing with one float64 property."""
    url = api.base + "/api/v4/things"
    r = requests.post(url, json={"name": name, "@type": ["virtual.virtual"]}, headers=headers,
                      timeout=30)
    assert r.status_code == 201, r.text
    r = requests.post(f"{url}/{name}/properties", json={"name": prop, "type": "float64"},
                      headers=headers, timeout=30)
    assert r.status_code == 201, r.text
    return r.json()["href"].split("/")[2]


@pytest.fixture(scope="module")
def script(api):
    s = Script(api, "node-client")
    yield s
    s.close()


@pytest.fixture(scope="module")
def node(api):
    c = Client("scripting/client.cjs", api.grpc)
    c.streams = 0

    def call(method, request, md):
        got = c.call("call", method=method, request=request, metadata=md)
        return (OK, got["reply"]) if "reply" in got else (got["error"]["code"],
                                                          got["error"]["details"])

    def subscribe(thing, name, md):
        c.streams += 1
        stream = f"s{c.streams}"
        c.call("open", stream=stream, request={"thingId": thing, "name": name}, metadata=md)
        return Stream(c, stream)

    c.rpc, c.subscribe = call, subscribe
    yield c
    c.close()


def md(script, sid=None, secret=None, extra=()):
    return [["id", script.sid if sid is None else sid],
            ["secret", script.secret if secret is None else secret], *extra]


def test_the_metadata_is_checked(api, script, node):
    tid = make_thing(api, bearer(api.token["access_token"]), "checked", "x")
    read = {"thingId": tid, "properties": ["x"]}
    for metadata, want in [
        (md(script, sid="4294967296"),
         (UNKNOWN, 'strconv.ParseUint: parsing "4294967296": value out of range')),
        (md(script, sid="00" + script.sid), (OK, {"x": None})),
        (md(script, extra=[["secret", script.secret]]), (UNKNOWN, "cannot parse secret")),
        (md(script, secret="not-the-secret"), (UNKNOWN, "authentication failed")),
        ([["secret", script.secret]], (UNKNOWN, "cannot parse id")),
    ]:
        assert node.rpc("Read", read, metadata) == want, metadata


def test_produce_discover_subscribe_write_and_read(api, script, node):
    m = md(script)
    assert node.rpc("Produce", {"name": "refused", "properties": {"p": 5}}, m) == (
        UNKNOWN, "cannot parse property description")

    status, td = node.rpc("Produce", {"name": "nodeThing", "@type": ["virtual.virtual"],
                                      "properties": {"n": {"type": "float64"}}}, m)
    assert status == OK, td
    n = td["id"]
    assert (td["href"], td["name"], td["@type"]) == (f"/things/{n}", "nodeThing",
                                                     ["virtual.virtual"])
    assert {k: td["properties"]["n"][k] for k in ("href", "type", "readOnly")} == {
        "href": f"/things/{n}/properties/n", "type": "float64", "readOnly": False}

    got = node.call("discover", request={"name": "nodeThing"}, metadata=m)
    assert got["end"]["code"] == OK and [t["id"] for t in got["messages"]] == [n]
    got = node.call("discover", request={"name": "none"}, metadata=m)
    assert got == {"messages": [], "end": {"code": UNKNOWN, "details": "not found"}}

    # The stream is entered shortly after it opens: write until it sees a value.
    s = node.subscribe(n, "n", m)
    for _ in range(50):
        assert node.rpc("Write", {"thingId": n, "properties": {"n": 0}}, m) == (OK, {})
        if "message" in (got := s.client.call("next", stream=s.name, timeout=200)):
            break
    assert got == {"message": 0}
    while "message" in (got := s.client.call("next", stream=s.name, timeout=300)):
        assert got == {"message": 0}

    # One member refused, the other written; every value reaches the stream in order.
    status, text = node.rpc("Write", {"thingId": n, "properties": {"n": 1.5, "nope": 1}}, m)
    assert status == UNKNOWN and text, text
    session = requests.Session()
    for i in range(2, 22):
        r = session.put(f"{api.base}/api/v4/things/nodeThing/properties/n", json={"n": i},
                        headers=bearer(api.token["access_token"]), timeout=10)
        assert r.status_code == 202, r.text
    assert [s.message() for _ in range(21)] == [1.5, *range(2, 22)]
    assert eventually(
        lambda: node.rpc("Read", {"thingId": n, "properties": ["n", "n"]}, m) == (OK, {"n": 21}), 5)
    s.cancel()
    assert s.end() == (CANCELLED, "Cancelled on client")


def test_another_tenants_thing_is_not_found(api, script, node):
    m, tid = md(script), api.beta_thing
    not_found = (UNKNOWN, "not found")
    assert node.rpc("Read", {"thingId": tid, "properties": ["v"]}, m) == not_found
    assert node.rpc("Write", {"thingId": tid, "properties": {"v": 1}}, m) == not_found
    assert node.rpc("InvokeAction", {"id": {"thingId": tid, "name": "a"}, "parameter": None},
                    m) == not_found
    assert node.call("discover", request={"name": "betaThing"}, metadata=m)["end"] == {
        "code": UNKNOWN, "details": "not found"}
    assert node.subscribe(tid, "v", m).end() == not_found
