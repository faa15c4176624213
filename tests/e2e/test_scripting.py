"""The scripting service, black-box on SQLite: real scripts started over REST that produce,
consume, observe, write and read things through the script library, and the protocol's checks
made from Python with a running script's own id and secret."""
import threading
import time

import grpc
import pytest
import requests

from conftest import BINARY, bearer, scripts_server
from test_scripts import Api, node_processes
from test_things import eventually

ACCEPTANCE = """
const WoT = require("ovrant-wot");
(async () => {
  const td = await WoT.produce({type: ["virtual.virtual"], name: "scriptThing",
                                properties: {count: {type: "integer"}}});
  console.log("produced", td.id, Object.keys(td.properties).join(","));
  const thing = await WoT.consume(td);
  let first;
  const seen = new Promise((resolve) => { first = resolve; });
  const observation = thing.observeProperty("count").subscribe((v) => {
    console.log("observed", v);
    if (v === 42) first();
    if (v === 7) observation.unsubscribe();
  });
  // The observation is entered by the server shortly after it opens: write until it sees one.
  let observed = false;
  seen.then(() => { observed = true; });
  for (let i = 0; i < 50 && !observed; i++) {
    await thing.writeProperty("count", 42);
    await new Promise((r) => setTimeout(r, 100));
  }
  console.log("read", await thing.readProperty("count"));
})().catch((e) => { console.log("failed", e.message); process.exitCode = 1; });
"""

# Runs until it is stopped, so that its secret can be read from its command line.
IDLE = "setTimeout(() => {}, 600000);"


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("scripting")
    server = scripts_server(tmp)
    try:
        yield Api(server, tmp)
    finally:
        server.stop()


def things_call(api, method, path="", body=None):
    return requests.request(method, api.base + "/api/v4/things" + path, json=body,
                            headers=bearer(api.token["access_token"]), timeout=30)


def pb():
    from scripting import scripting_pb2, scripting_pb2_grpc
    from google.protobuf import json_format, struct_pb2
    return scripting_pb2, scripting_pb2_grpc, json_format, struct_pb2


def test_a_script_produces_observes_writes_and_reads(api):
    sid = api.create("acceptance", ACCEPTANCE)
    assert api.call("POST", f"/{sid}/start").status_code == 200
    assert eventually(lambda: "read 42" in api.stdout(sid), 30), api.stdout(sid)
    out = api.stdout(sid).splitlines()
    produced = out[0].split()
    assert produced[0] == "produced" and produced[2] == "count", out
    assert "observed 42" in out
    assert api.state(sid) == "running"

    r = things_call(api, "PUT", "/scriptThing/properties/count", {"count": 7})
    assert r.status_code == 202, r.text
    assert eventually(lambda: "observed 7" in api.stdout(sid).splitlines(), 5), api.stdout(sid)
    # With its observation cancelled the script has nothing left to do and ends.
    assert eventually(lambda: api.state(sid) == "not running", 15), api.stdout(sid)
    assert "failed" not in api.stdout(sid)
    thing = things_call(api, "GET", "/scriptThing").json()
    assert str(thing["id"]) == produced[1] and thing["@type"] == ["virtual.virtual"]


class Script:
    """A running idle script and a scripting client with its metadata."""

    def __init__(self, api, name):
        self.api = api
        self.sid = api.create(name, IDLE)
        self.start()
        self.pb, pb_grpc, self.json, self.struct = pb()
        self.channel = grpc.insecure_channel(f"127.0.0.1:{api.grpc}")
        self.stub = pb_grpc.ScriptingStub(self.channel)

    def start(self, action="start"):
        assert self.api.call("POST", f"/{self.sid}/{action}").status_code == 200

        def secret():
            for args in node_processes(self.api.grpc).values():
                if f"id={self.sid}" in args:
                    return args[3][len("secret="):]
            return None
        assert eventually(lambda: secret() is not None, 15)
        self.secret = secret()

    def md(self):
        return [("id", self.sid), ("secret", self.secret)]

    def s(self, doc):
        return self.json.ParseDict(doc, self.struct.Struct())

    def call(self, method, request, md=None):
        """(None, answer as a dict) or (status code, message)."""
        try:
            answer = getattr(self.stub, method)(request, metadata=self.md() if md is None else md,
                                                timeout=30)
        except grpc.RpcError as e:
            return e.code(), e.details()
        return None, self.json.MessageToDict(answer)

    def stream(self, method, request, md=None):
        try:
            return None, [self.json.MessageToDict(m) for m in getattr(self.stub, method)(
                request, metadata=self.md() if md is None else md, timeout=30)]
        except grpc.RpcError as e:
            return e.code(), e.details()

    def close(self):
        self.channel.close()
        self.api.call("POST", f"/{self.sid}/stop")


@pytest.fixture(scope="module")
def script(api):
    s = Script(api, "protocol")
    yield s
    s.close()


def make_thing(api, name, properties):
    r = things_call(api, "POST", "", {"name": name, "@type": ["virtual.virtual"]})
    assert r.status_code == 201, r.text
    for p, t in properties:
        r = things_call(api, "POST", f"/{name}/properties", {"name": p, "type": t})
        assert r.status_code == 201, r.text
    return r.json()["href"].split("/")[2] if properties else str(things_call(
        api, "GET", f"/{name}").json()["id"])


def test_calls_are_checked_against_the_scripts_id_and_secret(api, script):
    tid = make_thing(api, "checked", [("x", "float64")])
    read = script.pb.ReadRequest(thingId=tid, properties=["x"])
    U = grpc.StatusCode.UNKNOWN
    cases = [
        ([("id", "4294967296"), ("secret", script.secret)],
         (U, 'strconv.ParseUint: parsing "4294967296": value out of range')),
        ([("id", "000" + script.sid), ("secret", script.secret)], (None, {"x": None})),
        ([("id", script.sid), ("secret", script.secret), ("secret", script.secret)],
         (U, "cannot parse secret")),
        ([("id", script.sid), ("secret", "not-the-secret")], (U, "authentication failed")),
        ([("secret", script.secret)], (U, "cannot parse id")),
    ]
    for md, want in cases:
        assert script.call("Read", read, md) == want, md

    # A new start makes the earlier secret worthless.
    earlier = script.secret
    script.start("restart")
    assert script.secret != earlier
    assert script.call("Read", read, [("id", script.sid), ("secret", earlier)]) == (
        U, "authentication failed")
    assert script.call("Read", read)[0] is None


def test_produce_discover_read_and_write(api, script):
    U = grpc.StatusCode.UNKNOWN
    for props in [{"p": 5}, {"p": {}}]:
        desc = script.s({"name": "refused", "properties": props})
        assert script.call("Produce", desc) == (U, "cannot parse property description")
    assert things_call(api, "GET", "/refused").status_code == 404

    err, td = script.call("Produce", script.s({"name": "bare", "@type": ["virtual.virtual"]}))
    assert err is None, td
    assert td["properties"] == {}
    n = td["id"]
    assert td["href"] == f"/things/{n}"
    assert td["links"] == [{"rel": "properties", "href": f"/things/{n}/properties"},
                           {"rel": "actions", "href": f"/things/{n}/actions"}]

    err, td = script.call("Produce", script.s({
        "name": "typed", "@type": ["virtual.virtual"],
        "properties": {"f": {"type": "float64"}, "s": {"type": "string", "title": "S"}}}))
    assert err is None, td
    assert td["properties"]["f"]["type"] == "float64"
    assert td["properties"]["f"]["readOnly"] is False
    assert td["properties"]["s"]["title"] == "S"

    assert script.stream("Discover", script.s({"name": "none"})) == (U, "not found")
    err, found = script.stream("Discover", script.s({"name": "typed"}))
    assert err is None and [t["id"] for t in found] == [td["id"]]
    assert set(found[0]["properties"]) == {"f", "s"}

    read = script.pb.ReadRequest(thingId=td["id"], properties=["x", "x"])
    assert script.call("Read", read) == (None, {"x": None})

    # One member refused (no such property), the other still written.
    write = script.pb.WriteRequest(thingId=td["id"], properties=script.s({"f": 2.5, "nope": 1}))
    err, text = script.call("Write", write)
    assert err == U and text, text
    read = script.pb.ReadRequest(thingId=td["id"], properties=["f"])
    assert eventually(lambda: script.call("Read", read) == (None, {"f": 2.5}), 5)

    assert script.call("Read", script.pb.ReadRequest(thingId="999999", properties=["f"])) == (
        U, "not found")


def test_a_stalled_observer_is_ended_while_others_get_every_value(api, script):
    tid = make_thing(api, "busy", [("text", "string")])
    request = script.pb.ID(thingId=tid, name="text")
    reader_call = script.stub.SubscribeProperty(request, metadata=script.md(), timeout=120)
    # A connection whose client never reads, with a receive window that does not grow.
    stalled_channel = grpc.insecure_channel(f"127.0.0.1:{api.grpc}",
                                            options=[("grpc.http2.bdp_probe", 0)])
    from scripting import scripting_pb2_grpc
    stalled = scripting_pb2_grpc.ScriptingStub(stalled_channel).SubscribeProperty(
        request, metadata=script.md(), timeout=120)

    n = 2000
    got = []
    warm = threading.Event()

    def read():
        for v in reader_call:
            if v.string_value == "warm":
                warm.set()
                continue
            got.append(v.string_value)
            if len(got) == n:
                break

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    session = requests.Session()
    url = api.base + "/api/v4/things/busy/properties/text"
    headers = bearer(api.token["access_token"])
    # The streams are entered shortly after they open: write until the reader sees a value.
    for _ in range(100):
        assert session.put(url, json={"text": "warm"}, headers=headers, timeout=10).status_code \
            == 202
        if warm.wait(0.1):
            break
    assert warm.is_set()

    # Large values fill the stalled client's window early.
    pad = "x" * 4000
    slowest = 0
    for i in range(n):
        t0 = time.monotonic()
        r = session.put(url, json={"text": f"{i}:{pad}"}, headers=headers, timeout=10)
        slowest = max(slowest, time.monotonic() - t0)
        assert r.status_code == 202, r.text
    reader.join(30)
    assert [int(v.split(":")[0]) for v in got] == list(range(n))
    # Loose: the machine may be busy (the timing goal is the benchmark's).
    assert slowest < 5, slowest

    received = 0
    with pytest.raises(grpc.RpcError) as e:
        for _ in stalled:
            received += 1
    assert e.value.code() == grpc.StatusCode.CANCELLED
    assert received < n
    stalled_channel.close()
    reader_call.cancel()
