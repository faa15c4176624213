"""How every gRPC service of the server reads its requests, black-box on one server with scripts:
an undecodable request (field number 0, a known field with the wrong wire type) is answered
INTERNAL with the decoder's text on every method of every service, external and internal; a value
nested as deep as `internal.maxnesting` allows reaches every consumer (REST, WebSocket, history,
app service stream, script observation), and one level more is refused where it enters, with
nothing stored."""
import json
import queue
import struct
import threading
import time

import grpc
import pytest
import requests
import websocket

from conftest import (BINARY, bearer, eventually, history, internal_channel, scripts_server,
                      token)

LIMIT = 32  # the default of internal.maxnesting
UNARY = "grpc: error unmarshalling request: "
STREAM = "grpc: failed to unmarshal the received message "
TOO_DEEP = "proto: exceeded maximum recursion depth"

# Observes the property "source" of the thing "deep" and writes each value it sees to "copy",
# then one level deeper. Prints how deep each was and what became of it.
SCRIPT = """
const WoT = require("ovrant-wot");
const depth = (v) => Array.isArray(v) ? 1 + depth(v[0]) : 0;
(async () => {
  const thing = await WoT.consume({name: "deep"});
  console.log("observing");
  thing.observeProperty("source").subscribe(async (v) => {
    if (!Array.isArray(v)) return;
    console.log("observed depth", depth(v));
    try {
      await thing.writeProperty("copy", v);
      console.log("wrote depth", depth(v));
    } catch (e) {
      console.log("write failed", e.message);
    }
    try {
      await thing.writeProperty("copy", [v]);
      console.log("wrote depth", depth(v) + 1);
    } catch (e) {
      console.log("deeper write failed", e.message);
    }
  });
})().catch((e) => { console.log("failed", e.message); process.exitCode = 1; });
"""


def modules():
    import common_pb2  # noqa: F401
    from agency import agency_pb2  # noqa: F401
    from authorization import authorization_pb2  # noqa: F401
    from cmd import command_pb2  # noqa: F401
    from gateway import gateway_pb2  # noqa: F401
    from property import property_pb2  # noqa: F401
    from scripting import scripting_pb2  # noqa: F401
    from token import authorization_pb2 as token_pb2  # noqa: F401
    from google.protobuf import descriptor_pool
    return descriptor_pool.Default()


EXTERNAL = ["gateway.Gateway", "agency.AgentControl", "property.PropertyUpdates",
            "token.Authorization", "scripting.Scripting"]
INTERNAL = ["cmd.Commander", "authorization.Authority"]


def camel(name):
    """A field's name as the decoder's texts give it ("thingId" -> "ThingId")."""
    out, i = [], 0
    if name.startswith("_"):
        out.append("X")
        i = 1
    while i < len(name):
        c = name[i]
        if c == "_" and i + 1 < len(name) and name[i + 1].islower():
            i += 1
            continue
        out.append(c.upper() if c.islower() else c)
        i += 1
        if not c.isdigit():
            while i < len(name) and name[i].islower():
                out.append(name[i])
                i += 1
    return "".join(out)


def wrong_wire_type(message):
    """Bytes that give field 1 of `message` another wire type, and the decoder's text."""
    from google.protobuf.descriptor import FieldDescriptor as F
    field = message.fields_by_number[1]
    if field.type in (F.TYPE_MESSAGE, F.TYPE_STRING, F.TYPE_BYTES):
        return b"\x08\x01", f"proto: wrong wireType = 0 for field {camel(field.name)}"
    return b"\x0d\x00\x00\x00\x00", f"proto: wrong wireType = 5 for field {camel(field.name)}"


def call(channel, method, data, metadata=()):
    """The end of a call of `method` (a method descriptor) with the request bytes: (code, text)."""
    path = f"/{method.containing_service.full_name}/{method.name}"
    try:
        if method.server_streaming:
            for _ in channel.unary_stream(path)(data, metadata=metadata, timeout=30):
                return grpc.StatusCode.OK, "a message"
        else:
            channel.unary_unary(path)(data, metadata=metadata, timeout=30)
        return grpc.StatusCode.OK, ""
    except grpc.RpcError as e:
        return e.code(), e.details()


def nested(depth):
    """A value of `depth` arrays around the number 1."""
    v = 1
    for _ in range(depth):
        v = [v]
    return v


def length_delimited(key, data):
    size, n = b"", len(data)
    while True:
        size += bytes([n & 0x7F | (0x80 if n > 0x7F else 0)])
        n >>= 7
        if not n:
            return bytes([key]) + size + data


def encoded_value(depth):
    """The wire form of nested(depth), built without the client library (which reads and
    builds values only so deep)."""
    data = b"\x11" + struct.pack("<d", 1.0)  # number_value
    for _ in range(depth):
        data = length_delimited(0x32, length_delimited(0x0A, data))  # list_value, values
    return data


def value_message(depth):
    from google.protobuf import json_format, struct_pb2
    return json_format.ParseDict(nested(depth), struct_pb2.Value())


class Api:
    def __init__(self, server, tmp):
        self.server, self.dir = server, tmp
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        self.grpc = grpc.insecure_channel(f"127.0.0.1:{server.port('grpc.external')}")
        server.wait_line("started workflow module", timeout=120)
        server.wait_line("\tinfo\tstarted")
        self.token = token(self.base)["access_token"]
        self.internal = internal_channel(server)
        self.pool = modules()

    def call(self, method, path, body=None, **kwargs):
        return requests.request(method, self.base + path, json=body, headers=bearer(self.token),
                                timeout=30, **kwargs)

    def close(self):
        self.grpc.close()
        self.internal.close()


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("grpc_requests")
    server = scripts_server(tmp)
    try:
        a = Api(server, tmp)
        yield a
        a.close()
    finally:
        server.stop()


def methods(api, services):
    for name in services:
        for method in api.pool.FindServiceByName(name).methods:
            yield method


def test_every_method_answers_an_undecodable_request_with_the_decoders_text(api):
    seen = []
    for services, channel in ((EXTERNAL, api.grpc), (INTERNAL, api.internal)):
        for method in methods(api, services):
            if method.client_streaming:
                continue  # the messages of a stream: below
            seen.append(method.full_name)
            prefix = STREAM if method.server_streaming else UNARY
            bad_type, type_text = wrong_wire_type(method.input_type)
            for data, text in [
                (b"\x00\x01", f"proto: {method.input_type.name}: illegal tag 0 (wire type 0)"),
                (bad_type, type_text),
                (b"\x80", "unexpected EOF"),
            ]:
                got = call(channel, method, data)
                assert got == (grpc.StatusCode.INTERNAL, prefix + text), (method.full_name, data)
    assert len(seen) == 18, seen

    # The internal services take only the server's own calls, whatever the request.
    for secret in (False, "0" * 64):
        channel = internal_channel(api.server, secret)
        for method in methods(api, INTERNAL):
            assert call(channel, method, b"")[0] == grpc.StatusCode.UNAUTHENTICATED, method.name
        channel.close()


def test_messages_of_streams_that_do_not_decode_end_the_stream(api, agent):
    from gateway import gateway_pb2

    # The agent's command stream: an acknowledgement that does not decode ends it.
    acks = queue.Queue()
    stream = api.grpc.stream_stream("/gateway.Gateway/ReceiveCommand")(
        iter(acks.get, None), metadata=[("protocol_version", "v2.1.0")] + agent["metadata"])
    first = gateway_pb2.AgentCommand.FromString(next(stream))
    assert first.communicationStatus.status == gateway_pb2.ComState.INITIALIZE
    acks.put(b"\x00\x01")
    with pytest.raises(grpc.RpcError) as ended:
        for _ in stream:
            pass
    acks.put(None)
    assert (ended.value.code(), ended.value.details()) == (
        grpc.StatusCode.CANCELLED, STREAM + "proto: Ack: illegal tag 0 (wire type 0)")

    # A log upload that no logs request waits for is refused before its pieces are read (a piece
    # that does not decode, with a request waiting, is the agency's unit tests' case).
    upload = api.grpc.stream_unary("/agency.AgentControl/SendAgentLogs")
    with pytest.raises(grpc.RpcError) as failed:
        upload(iter([b"\x12\x02ok", b"\x10\x01"]), timeout=30,
               metadata=[("logslen", "4"), ("agentid", "1"), ("controllerid", "c")])
    assert failed.value.details() == "no logs request waits for this upload"


@pytest.fixture(scope="module")
def agent(api):
    """A modbus thing "mb01" with the property "level", given to a new agent."""
    r = api.call("POST", "/api/v4/things", {"name": "mb01", "@type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    thing = int(r.json()["id"])
    r = api.call("POST", "/api/v4/things/mb01/properties", {
        "name": "level", "type": "array", "area": "Holding Registers", "address": "1",
        "quantity": 4})
    assert r.status_code in (200, 201), r.text
    r = api.call("POST", "/api/v4/agents", {"name": "agent01", "type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    a = r.json()
    assert api.call("PUT", "/api/v4/agents/agent01/things", ["mb01"]).status_code == 204
    metadata = [("token", a["token"]), ("type", "modbus.tcp"), ("id", str(a["id"]))]

    # The gateway learns of a new agent from the agency's events, a moment after the answer.
    from gateway import gateway_pb2, gateway_pb2_grpc

    stub = gateway_pb2_grpc.GatewayStub(api.grpc)

    def known():
        try:
            stub.SendValueUpdate(gateway_pb2.Update(), metadata=metadata, timeout=30)
            return True
        except grpc.RpcError as e:
            if e.code() != grpc.StatusCode.NOT_FOUND:
                raise
            return False

    assert eventually(known, 30)
    return {"thing": thing, "metadata": metadata}


def values(api, thing, prop):
    """The values of the history of the property `prop` of `thing`."""
    r = history(api.base, bearer(api.token), thing, prop)
    assert r.status_code == 200, r.text
    return [item["value"] for item in r.json()["items"]]


def test_an_agents_value_at_the_limit_is_taken_and_one_over_it_refused(api, agent):
    from common_pb2 import ValueUpdated
    from gateway import gateway_pb2, gateway_pb2_grpc

    stub = gateway_pb2_grpc.GatewayStub(api.grpc)

    def report(depth):
        value = ValueUpdated(timestamp=int(time.time() * 1000)).SerializeToString()
        value += length_delimited(0x12, encoded_value(depth))
        delta = gateway_pb2.Delta(id={"thingId": agent["thing"], "name": "level"},
                                  type=gateway_pb2.Delta.READ, value=value)
        ack = stub.SendValueUpdate(gateway_pb2.Update(deltas=[delta]),
                                   metadata=agent["metadata"], timeout=30)
        return ack.status, ack.msg

    assert report(LIMIT) == (1, "")
    want = nested(LIMIT)
    assert eventually(lambda: api.call("GET", "/api/v4/things/mb01/properties/level").json()
                      .get("level") == want)
    assert eventually(lambda: values(api, "mb01", "level") == [want])
    for depth in (LIMIT + 1, 5000):
        assert report(depth) == (3, TOO_DEEP)
    assert api.call("GET", "/api/v4/things/mb01/properties/level").json()["level"] == want
    assert values(api, "mb01", "level") == [want]


def test_a_written_value_at_the_limit_reaches_every_consumer(api):
    from property import property_pb2, property_pb2_grpc
    import common_pb2

    r = api.call("POST", "/api/v4/things", {"name": "deep", "@type": "virtual.virtual"})
    assert r.status_code == 201, r.text
    thing = int(r.json()["id"])
    for prop in ("source", "copy"):
        r = api.call("POST", "/api/v4/things/deep/properties", {"name": prop, "type": "array"})
        assert r.status_code == 201, r.text

    # The script observes "source" and copies what it sees to "copy".
    r = api.call("POST", "/api/v4/scripts", {"name": "deep"})
    assert r.status_code == 201, r.text
    sid = r.json()["id"]
    assert api.call("PUT", f"/api/v4/scripts/{sid}/code", data=SCRIPT).status_code == 200
    assert api.call("POST", f"/api/v4/scripts/{sid}/start").status_code == 200

    def stdout():
        return api.call("GET", f"/api/v4/scripts/{sid}/stdout").text

    assert eventually(lambda: "observing" in stdout(), 30), stdout()

    # An operator app's stream of both properties, read as bytes.
    request = property_pb2.SubscribeRequest(things=[property_pb2.Thing(
        thing_id=thing, write_access=True,
        properties=[property_pb2.Property(name=n, type=13) for n in ("source", "copy")])])
    updates = queue.Queue()
    stream = api.grpc.unary_stream("/property.PropertyUpdates/ReceiveUpdates",
                                   request_serializer=lambda m: m.SerializeToString())(
        request, metadata=[("token", api.token)])

    def read():
        try:
            for m in stream:
                updates.put(m)
        except grpc.RpcError:
            pass  # cancelled at the end of the test

    threading.Thread(target=read, daemon=True).start()

    url = api.base.replace("http://", "ws://") + "/api/v4/things/deep"
    ws = websocket.create_connection(url, subprotocols=[api.token], timeout=10)
    try:
        # A REST body may nest LIMIT levels: the object around the value is one of them.
        rest, deepest = nested(LIMIT - 1), nested(LIMIT)
        r = api.call("PUT", "/api/v4/things/deep/properties/source", {"source": nested(LIMIT)})
        assert r.status_code == 400, r.text
        r = api.call("PUT", "/api/v4/things/deep/properties/source", {"source": rest})
        assert r.status_code == 202, r.text
        assert json.loads(ws.recv()) == {"messageType": "propertyStatus", "data": {"source": rest}}

        # The script sees it and writes it (a script's write, too, is a map of property names to
        # values), and once more one level deeper, which the scripting service refuses.
        assert eventually(lambda: f"wrote depth {LIMIT - 1}" in stdout(), 30), stdout()
        assert eventually(lambda: "deeper write failed" in stdout(), 30), stdout()
        assert UNARY + TOO_DEEP in stdout(), stdout()
        assert json.loads(ws.recv()) == {"messageType": "propertyStatus", "data": {"copy": rest}}
        assert eventually(lambda: api.call("GET", "/api/v4/things/deep/properties/copy").json()
                          .get("copy") == rest)
        assert eventually(lambda: values(api, "deep", "copy") == [rest])

        # An operator app writes the deepest value; one level more is refused.
        app = property_pb2_grpc.PropertyUpdatesStub(api.grpc)
        for depth, code in ((LIMIT + 1, grpc.StatusCode.INTERNAL), (LIMIT, grpc.StatusCode.OK)):
            update = property_pb2.Update(id=common_pb2.ID(thingId=thing, name="source"),
                                         value=value_message(depth))
            try:
                app.SendUpdate(update, metadata=[("token", api.token)], timeout=30)
                got = grpc.StatusCode.OK, ""
            except grpc.RpcError as e:
                got = e.code(), e.details()
            assert got == (code, UNARY + TOO_DEEP if code == grpc.StatusCode.INTERNAL else ""), got
        assert eventually(lambda: values(api, "deep", "source") == [rest, deepest])
        assert api.call("GET", "/api/v4/things/deep/properties/source").json()["source"] == deepest
        assert eventually(lambda: f"observed depth {LIMIT}" in stdout(), 30), stdout()

        # The app's stream carried both properties' deepest values as they were written.
        encoded = {"source": encoded_value(LIMIT), "copy": encoded_value(LIMIT - 1)}
        carried = set()
        deadline = time.monotonic() + 30
        while carried != {"source", "copy"} and time.monotonic() < deadline:
            m = updates.get(timeout=max(0.1, deadline - time.monotonic()))
            for name, value in encoded.items():
                if name.encode() in m and value in m:
                    carried.add(name)
        assert carried == {"source", "copy"}
    finally:
        ws.close()
        stream.cancel()
        api.call("POST", f"/api/v4/scripts/{sid}/stop")


def test_a_standard_protobuf_client_reads_values_at_the_limit():
    """Clients built on a standard protobuf library stop at 100 nested messages, and an object in
    a google.protobuf.Value takes three. The messages that carry values deepest, an agent's
    command and the app service's notification, are read with a value of LIMIT levels of objects;
    one level more is what the limit keeps from being sent."""
    from google.protobuf import struct_pb2
    from google.protobuf.message import DecodeError

    from gateway import gateway_pb2
    from property import property_pb2

    def objects(levels):
        v = struct_pb2.Value(number_value=1)
        for _ in range(levels):
            outer = struct_pb2.Value()
            outer.struct_value.fields["a"].CopyFrom(v)
            v = outer
        return v

    def command(v):
        m = gateway_pb2.AgentCommand()
        m.writes.writes.add().value.CopyFrom(v)
        return m

    def notification(v):
        m = property_pb2.Notification()
        m.update.value.CopyFrom(v)
        return m

    for make in (command, notification):
        wire = make(objects(LIMIT)).SerializeToString()
        assert type(make(objects(0))).FromString(wire) == make(objects(LIMIT))
    with pytest.raises(DecodeError):
        gateway_pb2.AgentCommand.FromString(command(objects(LIMIT + 1)).SerializeToString())
