"""Sessions and the permission service of the authority, black-box, on SQLite and (when a
private server is given in VEYRA_TEST_MARIADB) on MariaDB."""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import time
import uuid

import pytest

from conftest import BINARY, Server, clean_env, internal_channel, sql, token

BACKENDS = ["sqlite"] + (["maria"] if os.environ.get("VEYRA_TEST_MARIADB") else [])
FIVE_SCOPES = ["agents", "things", "users", "web_apps", "workflows"]
WRONG = {"error": "login credentials wrong"}
JSON_UTF8 = "application/json; charset=utf-8"


class Sql:
    """Direct access to the server's database for fixtures and for reading the secret."""

    def __init__(self, backend, path=None, name=None):
        self.backend, self.path, self.name = backend, path, name

    @staticmethod
    def literal(v):
        if v is None:
            return "NULL"
        if isinstance(v, bool):
            return "1" if v else "0"
        if isinstance(v, int):
            return str(v)
        return "'" + str(v).replace("\\", "\\\\").replace("'", "''") + "'"

    def run(self, statement, *params):
        parts = statement.split("?")
        assert len(parts) == len(params) + 1
        text = parts[0] + "".join(self.literal(p) + rest for p, rest in zip(params, parts[1:]))
        if self.backend == "sqlite":
            return sql(self.path, text)
        host, port = os.environ["VEYRA_TEST_MARIADB"].rsplit(":", 1)
        out = subprocess.run(
            ["mariadb", "-h", host, "-P", port,
             "-u", os.environ.get("VEYRA_TEST_MARIADB_USER", "veyra"),
             "-p" + os.environ.get("VEYRA_TEST_MARIADB_PASSWORD", "veyra-test"),
             "-N", "-B", self.name, "-e", text],
            capture_output=True, text=True, timeout=30, check=True).stdout
        return [tuple(line.split("\t")) for line in out.splitlines()]

    def insert(self, statement, *params):
        self.run(statement, *params)
        return int(self.run("SELECT MAX(id) FROM " + statement.split()[2])[0][0])


def config(backend, tmp):
    common = """\
module:
  email:
    disable: true
internal:
  baseurl: http://localhost:8080
  datadir: ./data
  initialemail: admin@example.com
  initialpw: secret123
"""
    if backend == "sqlite":
        return "database:\n  sql:\n    dialect: sqlite3\n    path: ./veyra.db\n" + common, \
            Sql("sqlite", path=str(tmp / "veyra.db"))
    host, port = os.environ["VEYRA_TEST_MARIADB"].rsplit(":", 1)
    name = "auth_" + uuid.uuid4().hex[:12]
    return f"""\
database:
  sql:
    dialect: maria
    name: {name}
    host: {host}
    port: {port}
    user: {os.environ.get("VEYRA_TEST_MARIADB_USER", "veyra")}
    password: {os.environ.get("VEYRA_TEST_MARIADB_PASSWORD", "veyra-test")}
    create: true
""" + common, Sql("maria", name=name)


class Authority:
    def __init__(self, server, sql):
        import grpc
        import requests
        from authorization import authorization_pb2, authorization_pb2_grpc

        self.server, self.sql, self.pb = server, sql, authorization_pb2
        self.root = f"http://127.0.0.1:{server.port('http.external')}"
        self.base = self.root + "/api/v4/auth"
        server.wait_line("\tinfo\tstarted")
        self.channel = internal_channel(server)
        self.stub = authorization_pb2_grpc.AuthorityStub(self.channel)
        self.http = requests.Session()

    def post(self, path, body):
        data = body if isinstance(body, str) else json.dumps(body)
        return self.http.post(self.base + path, data=data, timeout=30)

    def login(self, email="admin@example.com", password="secret123"):
        return token(self.root, email, password)

    def ask(self, token, scope, privilege=0, params=(), definition=True):
        req = self.pb.AuthRequest(token=token, scope=scope)
        if definition:
            req.definition.privilege = privilege
            req.definition.parameters.extend(params)
        return self.stub.SendAuthorizationRequest(req, timeout=30)

    def secret(self):
        stored = self.sql.run("SELECT secret FROM apps WHERE id = 1")[0][0]
        raw = base64.b64decode(stored)
        half = (len(raw) + 1) // 2
        out = bytearray(len(raw))
        out[0::2], out[1::2] = raw[:half], raw[half:]
        return bytes(out)


@pytest.fixture(scope="module", params=BACKENDS)
def authority(request, tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("authority")
    text, sql = config(request.param, tmp)
    (tmp / "config.yml").write_text(text)
    server = Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp, clean_env())
    try:
        a = Authority(server, sql)
        yield a
        a.channel.close()
    finally:
        server.stop()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def segment(token, i):
    part = token.split(".")[i]
    return json.loads(base64.urlsafe_b64decode(part + "=" * (-len(part) % 4)))


def forge(header, claims, key, digest=hashlib.sha384):
    head = b64url(json.dumps(header, separators=(",", ":")).encode())
    body = b64url(json.dumps(claims, separators=(",", ":")).encode())
    sig = b"" if digest is None else hmac.new(key, f"{head}.{body}".encode(), digest).digest()
    return f"{head}.{body}.{b64url(sig)}"


def test_login_answer_and_access_token(authority):
    r = authority.post("/login", {"email": "ADMIN@EXAMPLE.COM", "password": "secret123"})
    assert r.status_code == 200
    assert r.headers["Content-Type"] == JSON_UTF8
    body = r.json()
    assert list(body) == ["access_token", "token_type", "expires_in", "refresh_token", "username",
                          "useremail", "tenant_id", "admin"]
    assert body["token_type"] == "bearer" and body["expires_in"] == 900
    assert sorted(body["admin"]) == FIVE_SCOPES
    assert body["refresh_token"]

    access = body["access_token"]
    assert access.split(".")[0] == "eyJhbGciOiJIUzM4NCIsInR5cCI6IkpXVCJ9"
    claims = segment(access, 1)
    assert list(claims) == ["id", "username", "tenant", "useremail", "aud", "exp", "jti", "iat"]
    assert claims["aud"] == "access" and claims["exp"] - claims["iat"] == 900


@pytest.mark.parametrize("body", [{"email": "admin@example.com", "password": "wrong"},
                                  {"email": "admin@example.com", "password": ""},
                                  {"email": "nobody@example.com", "password": "secret123"}])
def test_login_refused(authority, body):
    r = authority.post("/login", body)
    assert r.status_code == 401
    assert r.headers["Content-Type"] == JSON_UTF8
    assert r.json() == WRONG


def test_refresh_and_logout(authority):
    login = authority.login()
    # Only the digest of a refresh token is stored.
    stored = [row[0] for row in authority.sql.run("SELECT token FROM refresh_tokens")]
    assert hashlib.sha256(login["refresh_token"].encode()).hexdigest() in stored
    assert login["refresh_token"] not in stored

    r = authority.post("/refresh", {"refresh_token": login["access_token"]})
    assert (r.status_code, r.text) == (403, "")
    r = authority.post("/refresh", {"refresh_token": login["refresh_token"]})
    assert r.status_code == 200 and r.headers["Content-Type"] == JSON_UTF8
    fresh = r.json()
    assert list(fresh) == ["access_token", "token_type", "expires_in"]
    assert segment(fresh["access_token"], 1)["aud"] == "access"

    r = authority.post("/logout", {"refresh_token": login["refresh_token"]})
    assert (r.status_code, r.text) == (200, "")
    r = authority.post("/refresh", {"refresh_token": login["refresh_token"]})
    assert (r.status_code, r.text) == (401, "")
    for path in ("/login", "/refresh", "/logout"):
        r = authority.post(path, "{")
        assert (r.status_code, r.text) == (400, ""), path
        # An empty answer does not claim to be JSON.
        assert "json" not in r.headers.get("Content-Type", ""), path


def test_create_password(authority):
    pb = authority.pb
    ack = authority.stub.SendCreatePassword(pb.PasswordRequest(password="abcde"), timeout=30)
    assert (ack.ack.status, ack.ack.msg, ack.hash) == (3, "password not strong enough", "")
    ack = authority.stub.SendCreatePassword(pb.PasswordRequest(password="abcdef"), timeout=30)
    assert ack.ack.status == 1
    assert len(ack.hash) == 60 and ack.hash.startswith("$2a$10$")


def test_authorization_request_refusals(authority):
    import grpc

    pb = authority.pb
    login = authority.login()
    answer = authority.ask(login["access_token"], pb.GENERAL, pb.READ, ["x"])
    assert answer.authorization.visibility == pb.ALL
    assert answer.information.username == "admin"
    assert authority.ask("bEaReR " + login["access_token"], pb.GENERAL).authorization.visibility == pb.ALL

    for token, scope, code, message in [
        (login["access_token"], 11, grpc.StatusCode.INTERNAL, "undefined scope"),
        (login["refresh_token"], pb.GENERAL, grpc.StatusCode.INVALID_ARGUMENT,
         "wrong type of token"),
        ("garbage", pb.GENERAL, grpc.StatusCode.UNAUTHENTICATED, None),
    ]:
        with pytest.raises(grpc.RpcError) as err:
            authority.ask(token, scope, pb.READ)
        assert err.value.code() == code
        if message:
            assert err.value.details() == message


def test_forged_tokens(authority):
    import grpc

    pb = authority.pb
    key = authority.secret()
    now = int(time.time())
    user = {"id": 1, "username": "admin", "tenant": 1, "useremail": "admin@example.com"}
    good = forge({"alg": "HS512", "typ": "JWT"},
                 {**user, "aud": "access", "exp": now + 600, "iat": now}, key, hashlib.sha512)
    assert authority.ask(good, pb.GENERAL).authorization.visibility == pb.ALL

    for token, message in [
        (forge({"alg": "HS384", "typ": "JWT"},
               {**user, "aud": "access", "exp": now - 100, "iat": now - 1000}, key),
         "token is expired by "),
        (forge({"alg": "none", "typ": "JWT"}, {**user, "aud": "access", "exp": now + 600}, key,
               None), "'none' signature type is not allowed"),
        (forge({"alg": "HS384", "typ": "JWT"}, {**user, "aud": "invalid"}, key),
         "key is of invalid type"),
        (forge({"alg": "HS384", "typ": "JWT"}, {**user, "aud": "access", "exp": now + 600},
               b"another key"), "signature is invalid"),
    ]:
        with pytest.raises(grpc.RpcError) as err:
            authority.ask(token, pb.GENERAL)
        assert err.value.code() == grpc.StatusCode.UNAUTHENTICATED
        assert err.value.details().startswith(message), err.value.details()


def test_permission_fixtures(authority):
    pb, sql = authority.pb, authority.sql
    now = int(time.time())
    tenant = authority.login()["tenant_id"]
    pump = sql.insert("INSERT INTO things (name, thing_types, version, tenant_id) VALUES (?, ?, ?, ?)",
                      "pump", "virtual.virtual", 1, tenant)
    valve = sql.insert("INSERT INTO things (name, thing_types, version, tenant_id) VALUES (?, ?, ?, ?)",
                       "valve", "virtual.virtual", 1, tenant)
    u1 = sql.insert("INSERT INTO users (name, created_at, email, tenant_id, initial) "
                    "VALUES (?, ?, ?, ?, ?)", "u1", now, "u1@example.com", tenant, False)
    hashed = authority.stub.SendCreatePassword(authority.pb.PasswordRequest(password="u1-secret"),
                                               timeout=30).hash
    sql.run("INSERT INTO passwords (user_id, token, expiration_time, password_hash) "
            "VALUES (?, ?, ?, ?)", u1, "", 0, hashed)
    reader = sql.insert("INSERT INTO roles (name, created_at, tenant_id, initial) VALUES (?, ?, ?, ?)",
                        "reader", now, tenant, False)
    sql.run("INSERT INTO role_scopes (role_id, scope, is_admin) VALUES (?, ?, ?)",
            reader, "things", False)
    sql.run("INSERT INTO scope_things (reference, role_id, enable_read) VALUES (?, ?, ?)",
            pump, reader, True)
    sql.run("INSERT INTO user_has_roles (users_id, roles_id) VALUES (?, ?)", u1, reader)

    user = authority.login("u1@example.com", "u1-secret")["access_token"]
    admin = authority.login()["access_token"]

    def check(token, privilege, params, visibility, ids):
        a = authority.ask(token, pb.THINGS, privilege, params).authorization
        assert (pb.Visibility.Name(a.visibility), list(a.allowed_resources)) == \
            (pb.Visibility.Name(visibility), ids), (privilege, params)

    check(user, pb.READ, ["pump", "valve"], pb.PARTIAL, [pump])
    check(user, pb.READ, [str(valve)], pb.NONE, [])
    check(user, pb.READ, [], pb.ALL, [pump])
    check(user, pb.DELETE, ["pump"], pb.NONE, [])
    check(admin, pb.CREATE, [], pb.ADMIN, [])
    check(admin, pb.DELETE, ["nosuch"], pb.ADMIN, [0])

    # A second role, through a group, reaches the pump again: still one of two.
    second = sql.insert("INSERT INTO roles (name, created_at, tenant_id, initial) "
                        "VALUES (?, ?, ?, ?)", "second", now, tenant, False)
    sql.run("INSERT INTO scope_things (reference, role_id, enable_read) VALUES (?, ?, ?)",
            pump, second, True)
    group = sql.insert("INSERT INTO groupz (name, created_at, tenant_id) VALUES (?, ?, ?)",
                       "crew", now, tenant)
    sql.run("INSERT INTO group_has_roles (groups_id, roles_id) VALUES (?, ?)", group, second)
    sql.run("INSERT INTO group_has_users (groups_id, users_id) VALUES (?, ?)", group, u1)
    check(user, pb.READ, ["pump", "valve"], pb.PARTIAL, [pump])
