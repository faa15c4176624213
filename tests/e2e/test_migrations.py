"""Databases of earlier releases are migrated at start."""
import base64
import signal
import sqlite3
import struct

from conftest import fields, free_port


def ports():
    return f"-apiport={free_port()}", f"-grpcport={free_port()}"


def number(n):
    """A stored value: base64 of the protobuf Value holding the number."""
    return base64.b64encode(b"\x11" + struct.pack("<d", n)).decode()


def text(s):
    data = s.encode()
    assert len(data) < 128
    return base64.b64encode(b"\x1a" + bytes([len(data)]) + data).decode()


def stored_struct(fields_):
    """A stored structure of stored-value members (each given as its base64 text)."""
    body = b""
    for key, value in fields_.items():
        entry = b"\x0a" + bytes([len(key)]) + key.encode()
        v = base64.b64decode(value)
        entry += b"\x12" + bytes([len(v)]) + v
        body += b"\x0a" + bytes([len(entry)]) + entry
    inner = b"\x2a" + bytes([len(body)]) + body
    return base64.b64encode(inner).decode()


def start_and_stop(server):
    """Runs the server until it has started, then stops it by a signal."""
    s = server(*ports())
    s.wait_line("\tinfo\tstarted")
    s.proc.send_signal(signal.SIGTERM)
    assert s.wait() == 0
    return s


def database(server):
    return sqlite3.connect(server.dir / "veyra.db")


def test_a_database_of_january_2022_reaches_the_newest_stamp(server):
    start_and_stop(server)
    with database(server) as db:
        db.execute("INSERT INTO things (id, name, thing_types, tenant_id) "
                   "VALUES (100, 'plc', 'modbus.tcp', 1)")
        for prop, value in (("p1", number(40001)), ("p2", text("123"))):
            db.execute("INSERT INTO properties (thing_id, name, type) VALUES (100, ?, 'int16')",
                       (prop,))
            db.execute("INSERT INTO property_attributes (thing_id, property_name, name, value) "
                       "VALUES (100, ?, 'address', ?)", (prop, value))
        db.execute("INSERT INTO web_apps (id, uuid, name, model, tenant_id, latest_release, "
                   "last_release) VALUES (7, 'u', 'app', '{}', 1, 5, 0)")
        db.execute("UPDATE apps SET version = 1643288399 WHERE id = 1")
    db.close()

    s = start_and_stop(server)
    ran = [fields(l)["rule"] for l in s.lines if "successfully executed migration rule" in l]
    assert ran == ["CORE-1997: add last_version to app model",
                   "AGE-1283: Modbus: Single bits addressable for registers",
                   "ids are never given twice",
                   "TEMPLATES: reaction templates belong to a tenant"]
    with database(server) as db:
        got = dict(db.execute("SELECT property_name, value FROM property_attributes "
                              "WHERE thing_id = 100 AND name = 'address'"))
        assert got == {"p1": text("40001"), "p2": text("0")}
        assert db.execute("SELECT last_release FROM web_apps WHERE id = 7").fetchone() == (5,)
        assert db.execute("SELECT version FROM apps WHERE id = 1").fetchone() == (1797390000,)
    db.close()


def agents_naming_controllers(db):
    for i, controller in enumerate(("c1", "c1", "")):
        db.execute("INSERT INTO agents (id, name, token, type, tenant_id, controller_id) "
                   "VALUES (?, ?, ?, 'opc.ua', 1, ?)", (i + 1, f"a{i}", f"token{i}", controller))
    db.execute("INSERT INTO app_tokens (id, user_id, token, created_at) VALUES ('t', 1, 'x', 1)")
    db.execute("UPDATE apps SET version = 1642144859 WHERE id = 1")


def test_controllers_come_from_the_agents_and_tokens_are_purged(server):
    start_and_stop(server)
    with database(server) as db:
        agents_naming_controllers(db)
    db.close()

    start_and_stop(server)
    with database(server) as db:
        assert db.execute("SELECT id, tenant_id FROM controllers").fetchall() == [("c1", 1)]
        assert [r[0] for r in db.execute("SELECT controller_id FROM agents ORDER BY id")] == \
            ["c1", "c1", None]
        assert db.execute("SELECT COUNT(*) FROM app_tokens").fetchone() == (0,)
        secret = db.execute("SELECT secret FROM apps WHERE id = 1").fetchone()[0]
        assert len(base64.b64decode(secret)) == 48
        assert db.execute("SELECT version FROM apps WHERE id = 1").fetchone() == (1797390000,)
    db.close()


def test_a_failing_rule_ends_the_start_and_changes_nothing(server):
    start_and_stop(server)
    with database(server) as db:
        # An OPC UA address without its scheme, which the rule that reads it as a URL cannot take.
        db.execute("INSERT INTO things (id, name, thing_types, tenant_id) "
                   "VALUES (100, 'ua', 'opc.ua', 1)")
        db.execute("INSERT INTO thing_attributes (thing_id, name, value) VALUES "
                   "(100, 'configuration', ?)", (stored_struct({"url": text("10.0.0.9:4840")}),))
        db.execute("UPDATE apps SET version = 1632746280 WHERE id = 1")
    before = list(db.iterdump())
    db.close()

    s = server(*ports())
    assert s.wait() == 13
    failed = [fields(l) for l in s.lines if "migration rule failed with error" in l]
    assert [f["rule"] for f in failed] == ["AGE-937: OPCUA: Adopt endpoint format"]
    what = fields(s.wait_line("\tmigration failed\t"))["what to do"]
    assert "left as it was" in what
    assert fields(s.wait_line("critical error. stopping."))["error"]
    with database(server) as db:
        assert list(db.iterdump()) == before
    db.close()
