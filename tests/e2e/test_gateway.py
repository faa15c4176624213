"""The agent gateway, black-box on SQLite: an agent connects over gRPC with its metadata, receives
its things, writes, actions and deletes, reports values that become visible over REST, and loses
its stream when disabled."""
import queue
import shutil
import threading
import time

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, StreamPeer, bearer, clean_env, free_port, token

CONFIG = ADMIN_CONFIG.replace("http://localhost:8080", "http://127.0.0.1:8080")


class Api:
    def __init__(self, server, grpc_port):
        self.server = server
        self.grpc_port = grpc_port
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("started gateway module")
        server.wait_line("\tinfo\tstarted")
        self.headers = bearer(token(self.base)["access_token"])

    def call(self, method, path, body=None):
        return requests.request(method, self.base + path, json=body, headers=self.headers,
                                timeout=30)


@pytest.fixture
def api(tmp_path, request):
    """The server; a test may name its acknowledgement bound as the fixture's parameter."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    (tmp_path / "config.yml").write_text(CONFIG)
    grpc_port = free_port()
    env = clean_env()
    if hasattr(request, "param"):
        env["CONFIGOR_MODULE_GATEWAY_TIMEOUT_ACK"] = request.param
    server = Server(["-debug", "-single-tenancy", "-apiport=0", f"-grpcport={grpc_port}"],
                    tmp_path, env)
    a = Api(server, grpc_port)
    try:
        yield a
    finally:
        a.server.stop()


class Agent(StreamPeer):
    """An agent on the command stream: keeps every command and acknowledges it, unless silent."""

    def __init__(self, port, metadata, ack=True):
        import grpc
        from common_pb2 import Ack, SUCCESS
        from gateway import gateway_pb2_grpc
        self.channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        self.stub = gateway_pb2_grpc.GatewayStub(self.channel)
        super().__init__(lambda acks: self.stub.ReceiveCommand(acks, metadata=metadata),
                         lambda command: Ack(status=SUCCESS) if ack else None)

    def next(self, timeout=2):
        return super().next(timeout)

    def close(self):
        super().close()
        self.channel.close()


def kind(command):
    return command.WhichOneof("data")


def test_agent_connects_receives_changes_and_reports(api):
    import grpc
    from common_pb2 import ValueUpdated
    from gateway import gateway_pb2
    from google.protobuf import struct_pb2

    r = api.call("POST", "/api/v4/things", {"name": "mb01", "@type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    thing = int(r.json()["id"])
    r = api.call("POST", "/api/v4/things/mb01/properties", {"name": "level", "type": "float64", "area": "Holding Registers", "address": "1", "quantity": 4})
    assert r.status_code in (200, 201), r.text
    r = api.call("POST", "/api/v4/agents", {"name": "agent01", "type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    agent = r.json()
    assert api.call("PUT", "/api/v4/agents/agent01/things", ["mb01"]).status_code == 204
    md = [("protocol_version", "v2.1.0"), ("token", agent["token"]), ("type", "modbus.tcp"),
          ("id", str(agent["id"]))]

    # Wrong keys are refused with their texts.
    bad = Agent(api.grpc_port, md[:1] + [("token", "nope")] + md[2:])
    assert bad.next() is None
    assert bad.status == grpc.StatusCode.FAILED_PRECONDITION
    bad.close()

    a = Agent(api.grpc_port, md)
    first = a.next(10)
    assert first.communicationStatus.status == gateway_pb2.ComState.INITIALIZE
    seq = [a.next()]
    while kind(seq[-1]) != "communicationStatus":
        seq.append(a.next())
    assert [kind(c) for c in seq][:1] == ["thing"]
    assert seq[0].thing.id.thingId == thing
    assert "property" in [kind(c) for c in seq]
    assert seq[-1].communicationStatus.status == gateway_pb2.ComState.READY

    # A second stream of the same agent is refused; the first keeps working.
    second = Agent(api.grpc_port, md)
    assert second.next(5) is None
    assert second.status == grpc.StatusCode.ALREADY_EXISTS
    second.close()

    # A REST write reaches the agent within 2 s.
    r = api.call("PUT", "/api/v4/things/mb01/properties/level", {"level": 23})
    assert r.status_code == 202, r.text
    write = a.next(2)
    assert kind(write) == "write" and write.write.value.number_value == 23

    # The written report clears the intent; a read value shows over REST.
    wrote = ValueUpdated(timestamp=int(time.time() * 1000), value=struct_pb2.Value(number_value=23))
    read = ValueUpdated(timestamp=int(time.time() * 1000), value=struct_pb2.Value(number_value=42))
    update = gateway_pb2.Update(deltas=[
        gateway_pb2.Delta(id={"thingId": thing, "name": "level"}, type=gateway_pb2.Delta.WROTE,
                          value=wrote.SerializeToString()),
        gateway_pb2.Delta(id={"thingId": thing, "name": "level"}, type=gateway_pb2.Delta.READ,
                          value=read.SerializeToString()),
        gateway_pb2.Delta(id={"thingId": thing + 1000, "name": "level"},
                          type=gateway_pb2.Delta.READ, value=read.SerializeToString()),
    ])
    ack = a.stub.SendValueUpdate(update, metadata=md[1:])
    assert (ack.status, ack.msg) == (3, f"agent not allowed to access thing {thing + 1000}")
    deadline = time.time() + 5
    while '"level":42' not in api.call("GET", "/api/v4/things/mb01/properties/level").text:
        assert time.time() < deadline
        time.sleep(0.05)
    ack = a.stub.SendValueUpdate(gateway_pb2.Update(deltas=[gateway_pb2.Delta(
        id={"thingId": thing, "name": "level"}, type=0, value=read.SerializeToString())]),
        metadata=md[1:])
    assert (ack.status, ack.msg) == (2, "request type unsupported: 0")

    # Removing the thing from the agent sends a delete.
    assert api.call("PUT", "/api/v4/agents/agent01/things/remove", ["mb01"]).status_code == 204
    delete = a.next(2)
    assert kind(delete) == "delete" and delete.delete.id.thingId == thing

    # Disabling the agent terminates its stream.
    assert api.call("POST", "/api/v4/agents/agent01/disable").status_code == 200
    terminated = a.next(2)
    assert terminated.communicationStatus.status == gateway_pb2.ComState.TERMINATED
    assert terminated.communicationStatus.msg == "agent stopped"
    assert a.next(5) is None
    assert a.status == grpc.StatusCode.OK
    a.close()


def managed_thing(api, n):
    """A thing "mb<n>" with the property "level", given to a new agent "agent<n>"; the thing's id
    and the agent's metadata for the unary calls."""
    r = api.call("POST", "/api/v4/things", {"name": f"mb{n}", "@type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    thing = int(r.json()["id"])
    r = api.call("POST", f"/api/v4/things/mb{n}/properties", {"name": "level", "type": "float64", "area": "Holding Registers", "address": "1", "quantity": 4})
    assert r.status_code in (200, 201), r.text
    r = api.call("POST", "/api/v4/agents", {"name": f"agent{n}", "type": "modbus.tcp"})
    assert r.status_code == 201, r.text
    agent = r.json()
    assert api.call("PUT", f"/api/v4/agents/agent{n}/things", [f"mb{n}"]).status_code == 204
    return thing, [("token", agent["token"]), ("type", "modbus.tcp"), ("id", str(agent["id"]))]


@pytest.mark.parametrize("api", ["1s"], indirect=True)
def test_a_silent_agent_loses_its_stream_without_delaying_others(api):
    import grpc
    from gateway import gateway_pb2

    _, md_silent = managed_thing(api, 10)
    _, md = managed_thing(api, 11)
    version = [("protocol_version", "v2.1.0")]
    silent = Agent(api.grpc_port, version + md_silent, ack=False)
    a = Agent(api.grpc_port, version + md)
    try:
        assert silent.next(10).communicationStatus.status == gateway_pb2.ComState.INITIALIZE
        while kind(command := a.next(10)) != "communicationStatus" or \
                command.communicationStatus.status != gateway_pb2.ComState.READY:
            pass
        r = api.call("PUT", "/api/v4/things/mb11/properties/level", {"level": 5})
        assert r.status_code == 202, r.text
        assert kind(a.next(2)) == "write"
        # The bound of one second ends the silent agent's stream.
        assert silent.next(10) is None
        assert silent.status == grpc.StatusCode.CANCELLED
        api.server.wait_line("agent did not acknowledge in time")
    finally:
        silent.close()
        a.close()


class NodeAgent:
    """The agent of node/gateway/agent.cjs on @grpc/grpc-js, an independent gRPC implementation:
    it acknowledges every command and reports what it receives, one JSON object a line."""

    def __init__(self, port, metadata):
        import json
        import pathlib
        import subprocess
        here = pathlib.Path(__file__).resolve().parent
        modules = pathlib.Path(BINARY).resolve().parents[2] / "tests/e2e/node/node_modules"
        if not (modules / "@grpc/grpc-js").is_dir() or not shutil.which("node"):
            pytest.skip("node or @grpc/grpc-js not installed")
        self.json = json
        self.proc = subprocess.Popen(
            ["node", str(here / "node/gateway/agent.cjs"), str(here.parents[1] / "protocols"),
             f"127.0.0.1:{port}", json.dumps(dict(metadata))],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env={"NODE_PATH": str(modules), "PATH": "/usr/bin:/bin"})
        # One queue per kind of line: "command", "end", "reply", "error".
        self.lines = {key: queue.Queue() for key in ("command", "end", "reply", "error")}
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        for text in self.proc.stdout:
            [(key, value)] = self.json.loads(text).items()
            self.lines[key].put(value)
        for q in self.lines.values():
            q.put(None)

    def next(self, key, timeout=5):
        """The next line of that kind; None once the agent has ended."""
        return self.lines[key].get(timeout=timeout)

    def call(self, method, request):
        self.proc.stdin.write(self.json.dumps({"call": method, "request": request}) + "\n")
        self.proc.stdin.flush()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("close\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(10)
            except Exception:
                self.proc.kill()
        self.reader.join(10)


def test_node_agent_on_an_independent_grpc_implementation(api):
    thing, md = managed_thing(api, 2)

    a = NodeAgent(api.grpc_port, [("protocol_version", "v2.1.5")] + md)
    try:
        commands = [a.next("command", 15)]
        while "communicationStatus" not in commands[-1] or len(commands) == 1:
            commands.append(a.next("command"))
        assert commands[0]["communicationStatus"]["status"] == "INITIALIZE"
        assert commands[1]["thing"]["id"]["thingId"] == str(thing)
        assert commands[-1]["communicationStatus"]["status"] == "READY"

        # A REST write reaches the agent; values it reports show over REST.
        assert api.call("PUT", "/api/v4/things/mb2/properties/level", {"level": 7}).status_code == 202
        write = a.next("command", 2)["write"]
        assert write["value"]["numberValue"] == 7
        now = int(time.time() * 1000)
        level = {"thingId": str(thing), "name": "level"}
        a.call("SendValueUpdate", {"deltas": [
            {"id": level, "type": "WROTE", "value_of": {"timestamp": now, "value": {"numberValue": 7}}},
            {"id": level, "type": "READ", "value_of": {"timestamp": now, "value": {"numberValue": 8}}},
        ]})
        reply = a.next("reply")
        assert (reply["status"], reply.get("msg", "")) == ("SUCCESS", "")
        deadline = time.time() + 5
        while '"level":8' not in api.call("GET", "/api/v4/things/mb2/properties/level").text:
            assert time.time() < deadline
            time.sleep(0.05)

        # A synchronous request answers on its own stream.
        a.call("SendSyncCommandRequest", {"id": level, "type": "DELETE_PROPERTY"})
        answer = a.next("reply", 10)
        assert [c["data"] for c in answer] == ["communicationStatus", "delete",
                                               "communicationStatus"]
        assert answer[0]["communicationStatus"]["status"] == "INITIALIZE"
        assert answer[1]["delete"]["id"] == level
        assert answer[2]["communicationStatus"]["status"] == "TERMINATED"

        # Disabling the agent ends its stream after TERMINATED.
        assert api.call("POST", "/api/v4/agents/agent2/disable").status_code == 200
        assert a.next("command")["communicationStatus"] == {"status": "TERMINATED",
                                                            "msg": "agent stopped"}
        assert a.next("end")["code"] == 0
        a.call("SendValueUpdate", {"deltas": []})
        assert a.next("error") == {"code": 9, "details": "agent disabled"}
    finally:
        a.close()
