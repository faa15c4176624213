"""Bodies a careless or hostile client sends: JSON nested 100,000 levels deep on every route that
takes JSON, a value nested exactly as deep as the nesting limit through REST, storage and a
restart, deep payloads straight to the commander, bodies too large to carry on, and valid bodies
framed every way HTTP allows."""
import contextlib
import json
import struct
import time

import pytest
import requests

from conftest import BINARY
from test_commander import WRITE, Commander
from test_things import Api, eventually, start

LIMIT = 32  # Internal.MaxNesting's default
DEEP = 100000


def nested(levels, inner="1", objects=True):
    if objects:
        return '{"a":' * levels + inner + "}" * levels
    return "[" * levels + inner + "]" * levels


def varint(n):
    out = bytearray()
    while n > 0x7F:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def nested_value(levels, objects=False):
    """A google.protobuf.Value of `levels` lists or objects ({"a": ...}) inside each other around
    the number 1, encoded by hand: the protobuf library would recurse. Built back to front, since
    each level's length covers the levels inside it."""
    rev = bytearray((b"\x11" + struct.pack("<d", 1.0))[::-1])  # Value.number_value

    def field(key):  # the key and length of a field holding everything built so far
        rev.extend(varint(len(rev))[::-1] + bytes([key]))

    for _ in range(levels):
        if objects:
            field(0x12)  # map entry's value
            rev.extend(b"a\x01\x0a")  # map entry's key "a", back to front
            field(0x0a)  # Struct.fields
            field(0x2a)  # Value.struct_value
        else:
            field(0x0a)  # ListValue.values
            field(0x32)  # Value.list_value
    return bytes(rev[::-1])


@contextlib.contextmanager
def running(tmp, first=True):
    """A server on `tmp`; on the first start with the thing "lamp" and its property "obj"."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    server = start(tmp)
    try:
        a = Api(server)
        if first:
            r = a.call("POST", "", {"name": "lamp", "@type": "virtual.virtual"})
            assert r.status_code == 201, r.text
            r = a.call("POST", "/lamp/properties", {"name": "obj", "type": "object"})
            assert r.status_code == 201, r.text
        yield a
    finally:
        server.stop()


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    with running(tmp_path_factory.mktemp("probe")) as a:
        yield a


BAD_REQUEST = (400, '{"error":"bad request"}\n')
NOT_JSON = (400, '{"error":"request body is not valid JSON"}\n')

ROUTES = [
    # method, path below /api/v4, with the caller's token, the route's answer to a bad body
    ("POST", "/things", True, BAD_REQUEST),
    ("PATCH", "/things/lamp", True, BAD_REQUEST),
    ("POST", "/things/lamp/clone", True, BAD_REQUEST),
    ("POST", "/things/lamp/properties", True, BAD_REQUEST),
    ("PATCH", "/things/lamp/properties/obj", True, BAD_REQUEST),
    ("PUT", "/things/lamp/properties/obj", True, BAD_REQUEST),
    ("POST", "/things/lamp/actions", True, BAD_REQUEST),
    ("POST", "/things/lamp/actions/connect", True, BAD_REQUEST),
    ("POST", "/auth/login", False, (400, "")),
    ("POST", "/auth/refresh", False, (400, "")),
    ("POST", "/auth/logout", True, (400, "")),
    ("POST", "/auth/password-forgotten", False, (400, "")),
    ("PUT", "/auth/password", True, NOT_JSON),
    ("PUT", "/auth/password/1", True, NOT_JSON),
    ("PUT", "/navbar", True, (400, "")),
]


# Routes open without a login take 64 KB at most.
OPEN = {"/auth/login", "/auth/refresh", "/auth/logout", "/auth/password-forgotten"}
TOO_LARGE = (413, "413 Request Entity Too Large")


@pytest.mark.parametrize("method,path,token,answer", ROUTES)
def test_deep_bodies_are_bad_requests(api, method, path, token, answer):
    headers = {"Authorization": "Bearer " + api.token["access_token"]} if token else {}
    for body in (nested(DEEP), nested(DEEP, objects=False), nested(LIMIT + 1)):
        r = requests.request(method, api.base + "/api/v4" + path, data=body, headers=headers,
                             timeout=30)
        want = TOO_LARGE if path in OPEN and len(body) > 64 << 10 else answer
        assert (r.status_code, r.text) == want, body[:20]
    assert api.server.proc.poll() is None
    assert api.call("GET", "/lamp").status_code == 200


# A body as a client may frame it: with its length, chunked (requests sends an iterator so), and
# with its length but larger than what is read before the request is let in (64 KB).
FRAMINGS = {
    "length": lambda text: text,
    "chunked": lambda text: iter([text.encode()]),
    "large": lambda text: text + " " * (65 << 10),
}

# Valid bodies of routes of several modules (method, path below /api/v4, body with {tag} for a
# name of its own, answer): each is taken whatever its framing, and so are the bodies that name
# the resources a guard asks for before the handler runs (an agent's things).
VALID = [
    ("PATCH", "/things/lamp", '{"title": "Lamp {tag}"}', 200),
    ("PUT", "/things/lamp/properties/obj", '{"obj": {"tag": "{tag}"}}', 202),
    ("PUT", "/navbar", '[{"name": "{tag}", "url": "https://example.com/", "icon": "i", "sort": 1}]',
     200),
    ("POST", "/iam/roles", '{"name": "role-{tag}"}', 201),
    ("POST", "/agents", '{"name": "agent-{tag}", "type": "modbus.tcp"}', 201),
    ("PUT", "/agents/agent-{tag}/things", '["m-{tag}"]', 204),
    ("PUT", "/agents/agent-{tag}/things/remove", '["m-{tag}"]', 204),
    ("POST", "/auth/login", '{"email": "admin@example.com", "password": "secret123"}', 200),
]


@pytest.mark.parametrize("framing", sorted(FRAMINGS))
def test_bodies_are_read_the_same_whatever_their_framing(api, framing):
    headers = {"Authorization": "Bearer " + api.token["access_token"],
               "Content-Type": "application/json"}
    r = api.call("POST", "", {"name": "m-" + framing, "@type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    for method, path, body, status in VALID:
        path, body = path.replace("{tag}", framing), body.replace("{tag}", framing)
        want = TOO_LARGE[0] if path in OPEN and framing == "large" else status
        r = requests.request(method, api.base + "/api/v4" + path, data=FRAMINGS[framing](body),
                             headers=headers, timeout=30)
        assert r.status_code == want, (method, path, r.status_code, r.text)
    # The agent's things were assigned and then removed.
    r = requests.get(f"{api.base}/api/v4/agents/agent-{framing}/things", headers=headers,
                     timeout=30)
    assert (r.status_code, r.json()) == (200, [])


def test_values_as_deep_as_the_limit_are_kept_and_stored(tmp_path):
    with running(tmp_path) as api:
        # The body's own object is the first level.
        r = api.call("PUT", "/lamp/properties/obj", data='{"obj":%s}' % nested(LIMIT - 1))
        assert r.status_code == 202, r.text
        r = api.call("POST", "/lamp/properties",
                     data='{"name":"deep","type":"object","x":%s}' % nested(LIMIT - 1))
        assert r.status_code == 201, r.text
        assert r.json()["x"] == json.loads(nested(LIMIT - 1))
    # Stored values are read back through the same limit.
    with running(tmp_path, first=False) as api:
        r = api.call("GET", "/lamp")
        assert r.status_code == 200, r.text
        assert r.json()["properties"]["deep"]["x"] == json.loads(nested(LIMIT - 1))


def test_deep_payloads_at_the_commander(tmp_path):
    with running(tmp_path) as api:
        commander = Commander(api.server, str(tmp_path / "veyra.db"))
        thing = api.call("GET", "/lamp").json()["id"]
        too_deep = (3, "proto: exceeded maximum recursion depth")
        for levels, objects, answer in [(DEEP, False, too_deep), (DEEP, True, too_deep),
                                        (LIMIT + 1, True, too_deep), (LIMIT, True, (0, ""))]:
            cmd = commander.command(WRITE, thing=thing, name="obj")
            cmd.command = nested_value(levels, objects)
            reply = commander.stub.SendCommandRequest(cmd, timeout=30)
            assert (reply.status, reply.msg) == answer, (levels, objects)
        assert eventually(
            lambda: api.call("GET", "/lamp/properties/obj").text.count('{"a":') == LIMIT)


def test_bodies_too_large_to_carry_on(api):
    limit = 4 << 20
    r = api.call("POST", "", data='{"name":"big","pad":"%s"}' % ("x" * limit))
    assert r.status_code == 413
    # Within the body limit, but the command it makes is larger: every 0 takes 11 bytes there.
    zeros = ",".join(["0"] * (limit // 2 - 100))
    for method, path, body in [("POST", "", '{"name":"big","x":[%s]}' % zeros),
                               ("PUT", "/lamp/properties/obj", '{"obj":[%s]}' % zeros)]:
        r = api.call(method, path, data=body)
        assert (r.status_code, r.text) == (413, '{"error":"command too large"}\n'), method
    # More values than a command could hold: refused from a count of the text, before a tree of
    # 1.3 million objects is built.
    started = time.monotonic()
    r = api.call("PUT", "/lamp/properties/obj", data='{"obj":[' + "{}," * 1_300_000 + "{}]}")
    assert (r.status_code, r.text) == (413, '{"error":"command too large"}\n')
    assert time.monotonic() - started < 5
    assert api.call("GET", "/lamp").status_code == 200
