"""What is deleted stays deleted, on SQLite and on MariaDB with several tenants: ids are never given
twice (not after a restart of the server or of MariaDB either), a deleted thing's history and a
deleted tenant's app files are gone, a deleted user's tokens are refused at once, and two logins
of one user get tokens of their own. A database of the former schema (where SQLite gave the id of
the newest deleted row again) migrates keeping every row and then gives no id twice."""
import pathlib
import sqlite3

import pytest

import test_appdesigner as designer
from conftest import ADMIN_CONFIG, ADMIN_EMAIL, BINARY, PrivateMariaDB, Server, clean_env, \
    eventually, fields, history, login
from test_identity import Api, Form, claims, two_tenants

APPS = "/api/x/apps-api/v1/apps"
FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "former_ids.sql"
SQLITE_SECTION = "database:\n  sql:\n    dialect: sqlite3\n    path: ./veyra.db\n"


def start(tmp, config):
    if config is not None:
        (tmp / "config.yml").write_text(config)
    return Server(["-debug", "-apiport=0", "-grpcport=0"], tmp, clean_env())


def made(r, *codes):
    assert r.status_code in (codes or (200, 201, 202, 204)), (r.status_code, r.text)
    return r.json() if r.content else None


def values(api, headers, thing):
    r = history(api.base, headers, thing, "level")
    return [i["value"] for i in r.json().get("items")] if r.status_code == 200 else r.status_code


def thing_with_value(api, headers, name, value):
    made(api.call("POST", "/api/v4/things", headers, {"name": name, "@type": "virtual.virtual"}))
    made(api.call("POST", f"/api/v4/things/{name}/properties", headers,
                  {"name": "level", "type": "float64"}))
    if value is not None:
        made(api.call("PUT", f"/api/v4/things/{name}/properties/level", headers,
                      {"level": value}))
    return made(api.call("GET", f"/api/v4/things/{name}", headers))["id"]


@pytest.fixture(params=["sqlite", "mariadb"])
def backend(request, tmp_path):
    """The server's configuration on a fresh database of the backend, and a function that restarts
    the database server (nothing for SQLite)."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    if request.param == "sqlite":
        yield ADMIN_CONFIG, lambda: None
        return
    maria = PrivateMariaDB(tmp_path / "maria")
    try:
        def restart():
            maria.stop()
            maria.start()
        yield ADMIN_CONFIG.replace(SQLITE_SECTION,
                                   maria.config("veyra") + "    create: true\n"), restart
    finally:
        maria.stop()


def test_what_is_deleted_reaches_no_new_owner(backend, tmp_path):
    config, restart_database = backend
    work = tmp_path / "server"
    work.mkdir()
    server = start(work, config)
    try:
        api = two_tenants(Api(server, None), "beta")

        # A thing of beta with history, deleted; acme's new thing of the same name is another.
        old = thing_with_value(api, api.beta, "lamp", 5)
        assert eventually(lambda: values(api, api.beta, "lamp") == [5])
        made(api.call("DELETE", "/api/v4/things/lamp", api.beta))
        new = thing_with_value(api, api.acme, "lamp", None)
        assert new > old
        assert values(api, api.acme, "lamp") == []
        assert history(api.base, api.acme, str(old), "level").status_code in (403, 404)

        # A user of beta: two logins in one second, one logged out; then the user is deleted.
        made(api.call("POST", "/api/v4/iam/users", api.beta, {
            "username": "ulla", "password": "secret1", "userinfo": {"email": "ulla@beta.com"}}))
        first, second = (made(login(api.base, "ulla@beta.com", "secret1")) for _ in range(2))
        assert claims(first["access_token"])["iat"] >= claims(second["access_token"])["iat"] - 1
        assert first["access_token"] != second["access_token"]
        assert first["refresh_token"] != second["refresh_token"]
        refresh = "/api/v4/auth/refresh"
        made(api.call("POST", "/api/v4/auth/logout", {}, {"refresh_token": first["refresh_token"]}))
        assert api.call("POST", refresh, {}, {"refresh_token": first["refresh_token"]}) \
            .status_code == 401
        made(api.call("POST", refresh, {}, {"refresh_token": second["refresh_token"]}))
        own = {"Authorization": "Bearer " + second["access_token"]}
        made(api.call("GET", "/api/v4/iam/users/ulla", own))
        user_id = claims(second["access_token"])["id"]
        made(api.call("DELETE", "/api/v4/iam/users/ulla", api.beta))
        assert api.call("GET", "/api/v4/iam/users/ulla", own).status_code == 401
        assert api.call("GET", "/api/v4/things", own).status_code == 401
        assert api.call("POST", refresh, {}, {"refresh_token": second["refresh_token"]}) \
            .status_code == 401
        made(api.call("POST", "/api/v4/iam/users", api.acme, {
            "username": "ulla", "password": "secret1", "userinfo": {"email": "ulla@acme.com"}}))
        again = made(login(api.base, "ulla@acme.com", "secret1"))
        assert claims(again["access_token"])["id"] > user_id
        assert api.call("GET", "/api/v4/iam/users/ulla", own).status_code == 401

        # An app of beta with its sample; beta is deleted; acme's new app has nothing of it.
        made(api.call("POST", APPS, api.beta, files=Form(
            name=(None, "board"), creationType=(None, "Empty"), model=(None, '{"pages":[]}'),
            modelSchemaVersion=(None, "0"))))
        made(api.call("PUT", APPS + "/board/sample", api.beta,
                      files=Form(media=("s.png", designer.fixture("30x60.png")))))
        apps = work / "data" / "appdesigner"
        [folder] = [p for p in apps.iterdir() if p.name.isdigit()]
        assert (folder / "media" / "0").is_file()
        made(api.call("DELETE", "/api/v4/tenants/beta", api.root))
        assert eventually(lambda: not folder.exists())
        assert values(api, api.acme, "lamp") == []
        made(api.call("POST", APPS, api.acme, files=Form(
            name=(None, "board"), creationType=(None, "Empty"), model=(None, '{"pages":[]}'),
            modelSchemaVersion=(None, "0"))))
        assert api.call("GET", APPS + "/board/sample", api.acme).status_code == 204
        [fresh] = [p for p in apps.iterdir() if p.name.isdigit()]
        assert int(fresh.name) > int(folder.name)
        assert not (fresh / "media" / "0").exists()

        # The highest id deleted, the database and the server restarted: still not given again.
        highest = thing_with_value(api, api.acme, "last", None)
        made(api.call("DELETE", "/api/v4/things/last", api.acme))
    finally:
        server.stop()
    restart_database()
    server = start(work, None)
    try:
        api = Api(server, None)
        acme = api.token("root@acme.com", "secret1")
        assert thing_with_value(api, acme, "last", None) > highest
    finally:
        server.stop()


def tables(db):
    """Every table's rows, and the definitions of the indexes, of the SQLite file `db`."""
    con = sqlite3.connect(db)
    try:
        names = [r[0] for r in con.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
        rows = {n: sorted(map(repr, con.execute(f'SELECT * FROM "{n}"'))) for n in names}
        indexes = sorted(con.execute("SELECT name, sql FROM sqlite_master WHERE type = 'index'"))
        keys = {n: list(con.execute(f'PRAGMA foreign_key_list("{n}")')) for n in names}
        return rows, indexes, keys
    finally:
        con.close()


def test_a_database_of_the_former_schema_migrates_and_gives_no_id_twice(tmp_path):
    """The fixture was written by the server before this schema: SQLite gave thing 3, user 3 and
    app 2 out a second time after their first owners were deleted."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    if not FIXTURE.exists():
        pytest.skip(f"{FIXTURE.name} not written yet (tests/fixtures/make_former_ids.py)")
    db = tmp_path / "veyra.db"
    con = sqlite3.connect(db)
    con.executescript(FIXTURE.read_text())
    con.close()
    rows, indexes, keys = tables(db)

    server = start(tmp_path, ADMIN_CONFIG)
    try:
        line = server.wait_line("successfully executed migration rule")
        ran = [fields(l)["rule"] for l in server.lines if "successfully executed migration" in l]
        assert "ids are never given twice" in ran, line
        api = Api(server, None)
        after_rows, after_indexes, after_keys = tables(db)
        assert after_rows == {**rows, "apps": after_rows["apps"]}  # only the stamp moves
        assert after_indexes == indexes
        assert after_keys == keys
        con = sqlite3.connect(db)
        definition = con.execute("SELECT sql FROM sqlite_master WHERE name = 'things'").fetchone()
        highest = con.execute("SELECT max(id) FROM things").fetchone()[0]
        con.close()
        assert "AUTOINCREMENT" in definition[0]

        # Things belong to the tenants; "acme" is one of the fixture's (its administrator's
        # password is "secret1").
        root = api.token("root@acme.com", "secret1")
        first = thing_with_value(api, root, "fresh", None)
        assert first == highest + 1
        made(api.call("DELETE", "/api/v4/things/fresh", root))
        assert thing_with_value(api, root, "fresh", None) == first + 1
    finally:
        server.stop()
