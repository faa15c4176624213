"""The commander, black-box over gRPC on the internal port: creating, configuring, writing,
deleting and cloning things, with the answers and the stored rows."""
import time

import pytest

from conftest import BASIC_CONFIG, BINARY, Server, clean_env, internal_channel, sql

CREATE, DELETE, CONFIG, CREATE_PROP, DELETE_PROP, WRITE, SCHEDULE, CANCEL, CLONE = range(1, 10)


class Commander:
    def __init__(self, server, db_path):
        import grpc
        from cmd import command_pb2, command_pb2_grpc

        self.server, self.db_path, self.pb = server, db_path, command_pb2
        # The root's "started" line comes once every listener is open ("started commander"
        # comes before them).
        server.wait_line("\tinfo\tstarted")
        self.channel = internal_channel(server)
        self.stub = command_pb2_grpc.CommanderStub(self.channel)

    def send(self, *args, **kwargs):
        return self.stub.SendCommandRequest(self.command(*args, **kwargs), timeout=30)

    def send_future(self, *args, **kwargs):
        return self.stub.SendCommandRequest.future(self.command(*args, **kwargs), timeout=30)

    def command(self, type, payload=None, thing=0, name="", sender="things", tenant=1,
                command_id=""):
        from google.protobuf import json_format, struct_pb2

        cmd = self.pb.Command(type=type, command_id=command_id)
        cmd.metadata.senderID = sender
        cmd.metadata.tenantID = tenant
        cmd.id.thingId = thing
        cmd.id.name = name
        if isinstance(payload, dict) and type in (CREATE, CONFIG, CREATE_PROP, CLONE):
            cmd.command = json_format.ParseDict(payload, struct_pb2.Struct()).SerializeToString()
        elif payload is not None:
            cmd.command = json_format.ParseDict(payload, struct_pb2.Value()).SerializeToString()
        return cmd

    def sql(self, statement, *params):
        return sql(self.db_path, statement, *params)

    def thing_row(self, thing_id):
        rows = self.sql("SELECT name, thing_types, version, title, tenant_id FROM things "
                        "WHERE id = ?", thing_id)
        return "|".join(str(v) for v in rows[0]) if rows else None


def start(tmp, module_settings=""):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    (tmp / "config.yml").write_text(BASIC_CONFIG.replace("module:\n", "module:\n" + module_settings))
    server = Server(["-debug", "-apiport=0", "-grpcport=0"], tmp, clean_env())
    return server, Commander(server, str(tmp / "veyra.db"))


@pytest.fixture(scope="module")
def commander(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("commander")
    server, c = start(tmp)
    try:
        yield c
        c.channel.close()
    finally:
        server.stop()


def ok(resp):
    assert (resp.status, resp.msg) == (0, ""), resp
    return resp


def test_create_thing_and_its_name_per_tenant(commander):
    resp = ok(commander.send(CREATE, {"@type": ["virtual.virtual"], "name": "pump1",
                                      "title": "  Pump "}, thing=99, command_id="c1"))
    assert resp.id.thingId not in (0, 99)
    assert resp.command_id == "c1"
    assert commander.thing_row(resp.id.thingId) == "pump1|virtual.virtual|1|Pump|1"

    again = commander.send(CREATE, {"@type": ["virtual.virtual"], "name": "pump1"})
    assert (again.status, again.msg) == (6, "thing already exists")

    commander.sql("INSERT INTO tenants (name) VALUES ('second')")
    tenant = commander.sql("SELECT id FROM tenants WHERE name = 'second'")[0][0]
    other = ok(commander.send(CREATE, {"@type": ["virtual.virtual"], "name": "pump1"},
                              tenant=tenant))
    assert commander.thing_row(other.id.thingId).endswith(f"|{tenant}")


def test_commands_without_the_servers_secret_are_refused(commander):
    import grpc
    from cmd import command_pb2_grpc

    forged = commander.command(CREATE, {"@type": ["virtual.virtual"], "name": "forged"})
    for secret in (False, "0" * 64, commander.server.secret()[:-1]):
        stub = command_pb2_grpc.CommanderStub(internal_channel(commander.server, secret))
        with pytest.raises(grpc.RpcError) as refused:
            stub.SendCommandRequest(forged, timeout=30)
        assert refused.value.code() == grpc.StatusCode.UNAUTHENTICATED
    assert commander.sql("SELECT id FROM things WHERE name = 'forged'") == []


@pytest.mark.parametrize("payload, status, msg", [
    ({"@type": ["virtual.virtual"]}, 3, "[(root): name is required]"),
    ({"@type": ["nope"], "name": "x1x"}, 3, "technology not supported"),
])
def test_create_thing_refused(commander, payload, status, msg):
    resp = commander.send(CREATE, payload)
    assert (resp.status, resp.msg) == (status, msg)


@pytest.fixture(scope="module")
def pump(commander):
    resp = ok(commander.send(CREATE, {"@type": ["virtual.virtual"], "name": "pump9"}))
    thing = resp.id.thingId
    created = ok(commander.send(CREATE_PROP, {"name": "s8", "type": "int8"}, thing=thing))
    assert created.id.name == "s8"
    return thing


def test_property_creation_and_versions(commander, pump):
    # Only creation, clone and thing-wide configuration write the version column.
    assert commander.thing_row(pump).split("|")[2] == "1"
    resp = commander.send(CREATE_PROP, {"name": "a/b", "type": "int8"}, thing=pump)
    assert (resp.status, resp.msg) == (3, "special characters (?,&,/) are not allowed")
    ok(commander.send(CONFIG, {"title": "T2"}, thing=pump))
    assert commander.thing_row(pump).split("|")[2:4] == ["3", "T2"]


@pytest.mark.parametrize("value, status, msg", [
    (127, 0, ""), (-127, 0, ""),
    (128, 3, "out of value range"), (-128, 3, "out of value range"),
    (1.5, 3, "value is not of an integer type"), ("1", 3, "wrong value"),
])
def test_write_property(commander, pump, value, status, msg):
    resp = commander.send(WRITE, value, thing=pump, name="s8")
    assert (resp.status, resp.msg) == (status, msg)
    # A virtual write is confirmed at once, so no intent stays stored.
    intent = commander.sql("SELECT value_intent FROM properties WHERE thing_id = ? AND name = ?",
                           pump, "s8")
    assert intent == [("",)] or intent == [(None,)]


@pytest.mark.parametrize("type, payload, name, status, msg", [
    (CONFIG, {"title": "x"}, "missing", 5, "not found"),
    (CONFIG, {"href": "x"}, "", 3, "the thing attribute href can not be set"),
    (CONFIG, {"actions": {}}, "", 3,
     "properties, actions and events can not be updated or created this way"),
    (DELETE_PROP, None, "missing", 5, "not found"),
    (10, None, "", 13, "not supported. please update the command module"),
    (CLONE, {"title": "no name"}, "", 3, "new name required"),
])
def test_refusals_on_a_stored_thing(commander, pump, type, payload, name, status, msg):
    resp = commander.send(type, payload, thing=pump, name=name)
    assert (resp.status, resp.msg) == (status, msg)


def test_delete_and_clone(commander, pump):
    resp = commander.send(DELETE, thing=0)
    assert (resp.status, resp.msg) == (5, "not found")

    clone = ok(commander.send(CLONE, {"name": "pump2"}, thing=pump))
    assert clone.id.thingId not in (0, pump)
    row = commander.thing_row(clone.id.thingId).split("|")
    assert row[0] == "pump2" and row[4] == commander.thing_row(pump).split("|")[4]
    assert commander.sql("SELECT name FROM properties WHERE thing_id = ?",
                         clone.id.thingId) == [("s8",)]

    ok(commander.send(DELETE, thing=clone.id.thingId))
    assert commander.thing_row(clone.id.thingId) is None
    assert commander.sql("SELECT COUNT(*) FROM properties WHERE thing_id = ?",
                         clone.id.thingId) == [(0,)]


def test_factory_of_the_technology_is_applied(commander):
    resp = ok(commander.send(CREATE, {"@type": ["modbus.tcp"], "name": "mb1"}))
    thing = resp.id.thingId
    assert commander.thing_row(thing).split("|")[:3] == ["mb1", "modbus.tcp", "3"]
    assert commander.sql("SELECT name, read_only FROM properties WHERE thing_id = ?",
                         thing) == [("last_poll", 1)]
    names = {r[0] for r in commander.sql("SELECT name FROM thing_attributes WHERE thing_id = ?",
                                         thing)}
    assert {"configuration", "sampling_interval"} <= names


def test_gateway_names_a_nameless_thing(commander):
    resp = ok(commander.send(CREATE, {"@type": ["virtual.virtual"]}, sender="gateway"))
    name = commander.thing_row(resp.id.thingId).split("|")[0]
    assert len(name) == 42 and name.startswith("thing_")


def test_time_out_answer_while_the_command_runs_on(tmp_path):
    server, c = start(tmp_path, "  commander:\n    timeout:\n      command: 1ms\n")
    try:
        # A burst, so that the later commands surely wait longer than 1 ms in the queue.
        futures = [c.send_future(CREATE, {"@type": ["virtual.virtual"], "name": f"late{i}"},
                                 command_id=f"x{i}") for i in range(1, 21)]
        answers = [f.result(timeout=30) for f in futures]
        late = [a for a in answers if a.status == 4]
        assert late, answers
        for a in late:
            assert a.msg == "took to long"
            assert not a.HasField("id") and a.command_id == ""
        assert all(a.status in (0, 4) for a in answers)
        deadline = time.monotonic() + 20
        while len(c.sql("SELECT id FROM things WHERE name LIKE 'late%'")) < 20:
            assert time.monotonic() < deadline, "the late commands were not all stored"
            time.sleep(0.05)
        c.channel.close()
    finally:
        server.stop()
