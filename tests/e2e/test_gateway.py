"""The agent gateway, black-box on SQLite: an agent connects over gRPC with its metadata, receives
its things, writes, actions and deletes, reports values that become visible over REST, and loses
its stream when disabled."""
import queue
import threading
import time

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, free_port, token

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
def api(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    (tmp_path / "config.yml").write_text(CONFIG)
    grpc_port = free_port()
    server = Server(["-debug", "-single-tenancy", "-apiport=0", f"-grpcport={grpc_port}"],
                    tmp_path, clean_env())
    a = Api(server, grpc_port)
    try:
        yield a
    finally:
        a.server.stop()


class Agent:
    """An agent on the command stream: acknowledges every command and keeps it."""

    def __init__(self, port, metadata):
        import grpc
        from common_pb2 import Ack, SUCCESS
        from gateway import gateway_pb2_grpc
        self.channel = grpc.insecure_channel(f"127.0.0.1:{port}")
        self.stub = gateway_pb2_grpc.GatewayStub(self.channel)
        self.metadata = metadata
        self.commands = queue.Queue()
        self.acks = queue.Queue()
        self.status = None

        def acks():
            while True:
                item = self.acks.get()
                if item is None:
                    return
                yield Ack(status=SUCCESS)

        self.call = self.stub.ReceiveCommand(acks(), metadata=metadata)
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        try:
            for command in self.call:
                self.commands.put(command)
                self.acks.put(True)
            self.status = self.call.code()
        except Exception as e:  # the stream's end status
            self.status = e.code()
        self.commands.put(None)

    def next(self, timeout=2):
        return self.commands.get(timeout=timeout)

    def close(self):
        self.call.cancel()
        self.acks.put(None)
        self.reader.join(10)
        self.channel.close()


def kind(command):
    return command.WhichOneof("data")


def test_agent_connects_receives_changes_and_reports(api):
    import grpc
    from common_pb2 import ValueUpdated, Ack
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
