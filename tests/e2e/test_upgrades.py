"""Databases of older releases upgrade whole: a first-generation database (stamp 1) on SQLite and
on MariaDB ends with exactly a fresh database's schema and works like one; a MariaDB migration
that fails half-way is finished by the next start once its data is mended; and what outlived
deleted rows in an older file reaches no new owner of their ids."""
import base64
import hashlib
import hmac
import json
import pathlib
import re
import shutil
import signal
import sqlite3
import sys
import time

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, PrivateMariaDB, Server, clean_env, eventually, fields, \
    history, login

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
sys.path.insert(0, str(FIXTURES))
import first_generation  # noqa: E402

SQLITE_SECTION = "database:\n  sql:\n    dialect: sqlite3\n    path: ./veyra.db\n"


class Sqlite:
    name = "sqlite"

    def __init__(self, tmp):
        self.tmp = tmp

    def config(self, db):
        return ADMIN_CONFIG

    def load(self, db, statements):
        (self.tmp / db).mkdir(exist_ok=True)
        con = sqlite3.connect(self.tmp / db / "veyra.db")
        for s in statements:
            con.execute(s)
        con.commit()
        con.close()

    def query(self, db, statement, *params):
        """The rows as lists of texts, as MariaDB's client gives them."""
        con = sqlite3.connect(self.tmp / db / "veyra.db")
        try:
            rows = con.execute(statement, params).fetchall()
            con.commit()
            return [[str(v) for v in r] for r in rows]
        finally:
            con.close()

    def schema(self, db):
        """Per table: columns in order, indexes, foreign keys with their names and actions, and
        whether ids are given once only."""
        con = sqlite3.connect(self.tmp / db / "veyra.db")
        out = {}
        try:
            for name, sql in con.execute("SELECT name, sql FROM sqlite_master WHERE type = "
                                         "'table' AND name NOT LIKE 'sqlite_%'"):
                columns = [(c[1], c[2].lower(), c[3], c[4], c[5])
                           for c in con.execute(f'PRAGMA table_info("{name}")')]
                indexes = sorted(
                    (i[3], i[2], [c[2] for c in con.execute(f'PRAGMA index_info("{i[1]}")')],
                     i[1] if i[3] == "c" else "")
                    for i in con.execute(f'PRAGMA index_list("{name}")'))
                keys = {}
                for k in con.execute(f'PRAGMA foreign_key_list("{name}")'):
                    key = keys.setdefault(k[0], [k[2], [], [], k[5], k[6]])
                    key[1].append(k[3])
                    key[2].append(k[4])
                names = re.findall(r'CONSTRAINT "([^"]+)" FOREIGN KEY', sql)
                out[name] = (columns, indexes, sorted(keys.values()), sorted(names),
                             "AUTOINCREMENT" in sql.upper())
        finally:
            con.close()
        return out


class Maria:
    name = "maria"

    def __init__(self, tmp):
        self.server = PrivateMariaDB(tmp / "mariadb")

    def config(self, db):
        return ADMIN_CONFIG.replace(SQLITE_SECTION, self.server.config(db) + "    create: true\n")

    def run(self, statement):
        r = self.server.client(statement, timeout=60)
        assert r.returncode == 0, r.stderr
        return [line.split("\t") for line in r.stdout.splitlines()]

    def load(self, db, statements):
        self.run(f"CREATE DATABASE {db} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci; "
                 f"USE {db}; " + "; ".join(statements))

    def query(self, db, statement, *params):
        for p in params:
            statement = statement.replace("?", "'" + str(p).replace("'", "''") + "'", 1)
        return self.run(f"USE {db}; {statement}")

    def schema(self, db):
        """Tables with engine and collation, columns with type, default, character set and
        collation, indexes, and foreign keys with their actions, as information_schema has them."""
        where = f"table_schema = '{db}'"
        return {
            "tables": self.run("SELECT table_name, engine, table_collation FROM "
                               f"information_schema.tables WHERE {where} ORDER BY 1"),
            "columns": self.run(
                "SELECT table_name, ordinal_position, column_name, column_type, is_nullable, "
                "column_default, extra, character_set_name, collation_name FROM "
                f"information_schema.columns WHERE {where} ORDER BY 1, 2"),
            "indexes": self.run(
                "SELECT table_name, index_name, non_unique, seq_in_index, column_name FROM "
                f"information_schema.statistics WHERE {where} ORDER BY 1, 2, 4"),
            "foreign keys": self.run(
                "SELECT rc.table_name, rc.constraint_name, rc.update_rule, rc.delete_rule, "
                "rc.referenced_table_name, k.ordinal_position, k.column_name, "
                "k.referenced_column_name FROM information_schema.referential_constraints rc JOIN "
                "information_schema.key_column_usage k ON k.constraint_schema = "
                "rc.constraint_schema AND k.constraint_name = rc.constraint_name AND "
                f"k.table_name = rc.table_name WHERE rc.constraint_schema = '{db}' "
                "ORDER BY 1, 2, 6"),
        }


@pytest.fixture(params=["sqlite", "maria"])
def backend(request, tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    b = Sqlite(tmp_path) if request.param == "sqlite" else Maria(tmp_path)
    try:
        yield b
    finally:
        if request.param == "maria":
            b.server.stop()


def start(backend, db, tmp):
    work = tmp / db
    work.mkdir(exist_ok=True)
    (work / "config.yml").write_text(backend.config(db))
    return Server(["-debug", "-apiport=0", "-grpcport=0"], work, clean_env())


def start_and_stop(backend, db, tmp):
    s = start(backend, db, tmp)
    s.wait_line("\tinfo\tstarted", timeout=120)
    s.proc.send_signal(signal.SIGTERM)
    assert s.wait(timeout=60) == 0
    return s


def ran(server):
    return [fields(l)["rule"] for l in server.lines if "successfully executed migration rule" in l]


def converged(server):
    return {fields(l)["table"]: fields(l) for l in server.lines
            if "table brought to the present schema" in l}


def made(r, *codes):
    assert r.status_code in (codes or (200, 201, 202, 204)), (r.status_code, r.text)
    return r.json() if r.content else None


def call(base, method, path, headers, body=None):
    return requests.request(method, base + path, json=body, headers=headers, timeout=30)


def test_a_first_generation_database_reaches_a_fresh_ones_schema(backend, tmp_path):
    backend.load("veyra", first_generation.statements(backend.name))

    first = start_and_stop(backend, "veyra", tmp_path)
    assert "Major DB Update 2.0 -> 2.1" in ran(first)
    assert "Core-1923: Add controllers table, fk for controllerID" in ran(first)
    tables = converged(first)
    # The property of the deleted thing, and the run of an action a rule deleted, are gone.
    assert int(tables["properties"]["orphans removed"]) == 1
    assert int(tables["action_items"]["orphans removed"]) == 1
    assert backend.query("veyra", "SELECT id, tenant_id FROM controllers") == [["c1", "1"]]

    # The second start has nothing left to do.
    second = start(backend, "veyra", tmp_path)
    try:
        second.wait_line("\tinfo\tstarted", timeout=120)
        assert ran(second) == [] and converged(second) == {}
        base = f"http://127.0.0.1:{second.port('http.external')}"
        admin = {"Authorization": "Bearer " + made(login(
            base, first_generation.ADMIN_EMAIL, first_generation.ADMIN_PASSWORD))["access_token"]}

        # A property of a migrated thing is deleted with its attributes and made again.
        path = "/api/v4/things/thing_broker/properties"
        attributes = "SELECT name FROM property_attributes WHERE thing_id = 4 AND " \
                     "property_name = 'temperature'"
        assert backend.query("veyra", attributes) == [["item"]]  # from the rules of 2021
        made(call(base, "DELETE", path + "/temperature", admin))
        assert backend.query("veyra", attributes) == []
        # The things' view follows the deletion's event.
        assert eventually(lambda: made(call(base, "GET", "/api/v4/things/thing_broker", admin))
                          .get("properties", {}).get("temperature") is None)
        made(call(base, "POST", path, admin,
                  {"name": "temperature", "type": "float64", "item": "temperature"}), 201)

        # Names compare byte for byte.
        for name in ("Boiler", "boiler"):
            made(call(base, "POST", "/api/v4/things", admin,
                      {"name": name, "@type": "virtual.virtual"}), 201)
    finally:
        second.stop()

    start_and_stop(backend, "fresh", tmp_path)
    assert backend.schema("veyra") == backend.schema("fresh")


def test_a_mariadb_migration_that_fails_half_way_is_finished_by_the_next_start(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    maria = Maria(tmp_path)
    try:
        # A Modbus address without its port, which the rule that splits it cannot take.
        maria.load("veyra", first_generation.statements("maria", modbus_address="10.0.0.5"))
        failed = start(maria, "veyra", tmp_path)
        assert failed.wait(timeout=120) == 13
        rule = "AGE-765: ModbusTCP: Divide address and port"
        assert [fields(l)["rule"] for l in failed.lines
                if "migration rule failed with error" in l] == [rule]
        line = fields(failed.wait_line("\tmigration failed\t"))
        assert "address conversion failed" in line["error"]
        assert "goes on from the failed rule" in line["what to do"]
        assert ran(failed)[-1] == "AGE-762: CoAP: Rename ip fields"

        # The operator mends the configuration; the next start goes on from the failed rule.
        [(value,)] = maria.query("veyra", "SELECT value FROM thing_attributes WHERE thing_id = 1 "
                                          "AND name = 'configuration'")
        from google.protobuf import json_format, struct_pb2
        v = struct_pb2.Value()
        v.ParseFromString(base64.b64decode(value))
        config = json_format.MessageToDict(v)
        assert config["address"] == "10.0.0.5"
        config["address"] = "10.0.0.5:502"
        maria.query("veyra", "UPDATE thing_attributes SET value = ? WHERE thing_id = 1 AND "
                             "name = 'configuration'", first_generation.stored(config))
        mended = start_and_stop(maria, "veyra", tmp_path)
        assert ran(mended)[0] == rule
        assert not [l for l in mended.lines if "migration rule failed" in l]
        start_and_stop(maria, "fresh", tmp_path)
        assert maria.schema("veyra") == maria.schema("fresh")
    finally:
        maria.server.stop()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def test_what_outlived_deleted_rows_of_an_older_file_reaches_no_new_owner(tmp_path):
    """The older release gave the newest id of a deleted row again. Its file here had a thing with
    history and a user, both the newest, deleted: the history stayed in the history file, the
    user's token stays valid until it expires, and the thing's and user's ids come next."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    fixture = (FIXTURES / "former_ids.sql").read_text()
    sqlite = Sqlite(tmp_path)
    for db in ("before", "veyra"):
        (tmp_path / db).mkdir()
        con = sqlite3.connect(tmp_path / db / "veyra.db")
        con.executescript(fixture)
        con.close()

    # The history file as the older release left it: samples of the thing that had the next id.
    s = start(sqlite, "before", tmp_path)
    try:
        base = f"http://127.0.0.1:{s.port('http.external')}"
        s.wait_line("\tinfo\tstarted", timeout=120)
        acme = {"Authorization": "Bearer " + made(login(base, "root@acme.com", "secret1"))[
            "access_token"]}
        made(call(base, "POST", "/api/v4/things", acme, {"name": "old", "@type": "virtual.virtual"}))
        made(call(base, "POST", "/api/v4/things/old/properties", acme,
                  {"name": "level", "type": "float64"}))
        made(call(base, "PUT", "/api/v4/things/old/properties/level", acme, {"level": 5}))
        deleted = made(call(base, "GET", "/api/v4/things/old", acme))["id"]
        assert eventually(lambda: [i["value"] for i in history(base, acme, "old", "level")
                                   .json().get("items", [])] == [5])
        s.proc.send_signal(signal.SIGTERM)  # a clean stop writes what is queued
        assert s.wait(timeout=60) == 0
    finally:
        s.stop()
    data = tmp_path / "veyra" / "data"
    data.mkdir()
    for f in (tmp_path / "before" / "data").iterdir():
        if f.name.startswith("history"):
            shutil.copy(f, data / f.name)
    # The folder of an app of the older release whose row is gone.
    (data / "appdesigner" / "9" / "media").mkdir(parents=True)
    (data / "appdesigner" / "9" / "media" / "0").write_bytes(b"sample")

    s = start(sqlite, "veyra", tmp_path)
    try:
        base = f"http://127.0.0.1:{s.port('http.external')}"
        s.wait_line("\tinfo\tstarted", timeout=120)
        # The older release's file does not say it gave the deleted thing's id: its history is
        # kept until a new thing takes the id.
        assert fields(s.wait_line("history kept of things the database never had"))[
            "things"] == 1
        assert not (data / "appdesigner" / "9").exists()
        acme = {"Authorization": "Bearer " + made(login(base, "root@acme.com", "secret1"))[
            "access_token"]}
        made(call(base, "POST", "/api/v4/things", acme, {"name": "new", "@type": "virtual.virtual"}))
        made(call(base, "POST", "/api/v4/things/new/properties", acme,
                  {"name": "level", "type": "float64"}))
        assert made(call(base, "GET", "/api/v4/things/new", acme))["id"] == deleted
        r = history(base, acme, "new", "level")
        assert r.status_code == 404 or r.json().get("items", []) == []

        # A token the older release issued to the deleted user opens nobody who has its id now.
        made(call(base, "POST", "/api/v4/iam/users", acme, {
            "username": "late", "password": "secret1", "userinfo": {"email": "late@acme.com"}}))
        own = made(login(base, "late@acme.com", "secret1"))["access_token"]
        made(call(base, "GET", "/api/v4/iam/users/late", {"Authorization": "Bearer " + own}))
        [(stored,)] = sqlite.query("veyra", "SELECT secret FROM apps WHERE id = 1")
        d = base64.b64decode(stored)
        secret = bytes(b for pair in zip(d[:len(d) // 2], d[len(d) // 2:]) for b in pair)
        header, payload, _ = own.split(".")
        claims = json.loads(unb64url(payload))
        claims.pop("jti", None)
        claims["iat"] = int(time.time()) - 3600
        signing = header + "." + b64url(json.dumps(claims).encode())
        older = signing + "." + b64url(hmac.new(secret, signing.encode(), hashlib.sha384).digest())
        for path in ("/api/v4/iam/users/late", "/api/v4/things"):
            assert call(base, "GET", path, {"Authorization": "Bearer " + older}).status_code == 401
        made(call(base, "GET", "/api/v4/iam/users/late", {"Authorization": "Bearer " + own}))
    finally:
        s.stop()
