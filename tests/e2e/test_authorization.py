"""The authorization middleware and the password routes, black-box: changing passwords behind the
middleware, the reset request without a mail service, and a whole reset by mail."""
import hashlib
import re
import time

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, login, sql, token
from test_mail import BASE_URL, Sink, html, mail_config, subject

WEAK = {"password": "abcde", "confirmation": "abcde"}
MISSING = {"error": "authorization header missing"}
CONFIG = ADMIN_CONFIG


class Api:
    def __init__(self, server, db):
        self.server, self.db = server, db
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("\tinfo\tstarted")

    def sql(self, statement, *params):
        return sql(self.db, statement, *params)

    def login(self, email="admin@example.com", password="secret123"):
        return login(self.base, email, password)

    def token(self, email="admin@example.com", password="secret123"):
        return token(self.base, email, password)

    def put(self, path, body, headers=None):
        return requests.put(self.base + "/api/v4/auth" + path, json=body, headers=headers or {},
                            timeout=30)


def start(tmp, config, *args):
    (tmp / "config.yml").write_text(config)
    return Server(["-debug", "-apiport=0", "-grpcport=0", *args], tmp, clean_env())


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("authorization")
    server = start(tmp, CONFIG)
    try:
        yield Api(server, str(tmp / "veyra.db"))
    finally:
        server.stop()


def test_middleware_answers(api):
    login = api.token()
    cases = [
        ({}, 401, MISSING),
        (bearer(login["refresh_token"]), 400, {"error": "wrong type of token"}),
        ({"Authorization": "xyz"}, 401, None),
        # Past the middleware: the token was taken from the WebSocket header.
        ({"Sec-WebSocket-Protocol": login["access_token"]}, 400,
         {"error": "password not strong enough"}),
        ({"Authorization": "", "Sec-WebSocket-Protocol": "Bearer " + login["access_token"]}, 400,
         {"error": "password not strong enough"}),
    ]
    for headers, status, body in cases:
        r = api.put("/password", WEAK, headers)
        assert r.status_code == status, (headers, r.text)
        if body is None:
            assert r.content == b""
        else:
            assert r.json() == body


def test_change_own_password(api):
    token = bearer(api.token()["access_token"])
    cases = [
        ({"password": "abcde", "confirmation": "abcdx"}, 400,
         {"error": "password not strong enough"}),
        ({"password": "abcdef", "confirmation": "abcdeg"}, 400,
         {"error": "password confirmation differs"}),
    ]
    for body, status, answer in cases:
        r = api.put("/password", body, token)
        assert (r.status_code, r.json()) == (status, answer)
    r = requests.put(api.base + "/api/v4/auth/password", data="[1]", headers=token, timeout=30)
    assert r.status_code == 400 and r.json()["error"]

    r = api.put("/password", {"password": "newpass1", "confirmation": "newpass1"}, token)
    assert (r.status_code, r.content) == (200, b"")
    assert api.login(password="secret123").status_code == 401
    assert api.login(password="newpass1").status_code == 200
    # Back, through the route that names the user.
    r = api.put("/password/admin", {"password": "secret123", "confirmation": "secret123"}, token)
    assert (r.status_code, r.content) == (200, b"")
    assert api.login().status_code == 200


def test_change_named_password_needs_the_users_right(api):
    admin = api.token()
    token = bearer(admin["access_token"])
    r = api.put("/password/nosuchuser", {"password": "abcdef", "confirmation": "abcdef"}, token)
    assert (r.status_code, r.json()) == (404, {"error": "record not found"})

    bob = api.sql("INSERT INTO users (name, created_at, email, tenant_id, initial) "
                  "VALUES ('bob', ?, 'bob@example.com', ?, 0) RETURNING id",
                  int(time.time()), admin["tenant_id"])[0][0]
    # A user without password record cannot get one this way.
    r = api.put("/password/bob", {"password": "bob-secret", "confirmation": "bob-secret"}, token)
    assert (r.status_code, r.json()) == (404, {"error": "record not found"})
    api.sql("INSERT INTO passwords (user_id, token, expiration_time, password_hash) "
            "VALUES (?, '', 0, '')", bob)
    r = api.put(f"/password/{bob}", {"password": "bob-secret", "confirmation": "bob-secret"},
                token)
    assert (r.status_code, r.content) == (200, b"")

    bob_token = bearer(api.token("bob@example.com", "bob-secret")["access_token"])
    r = api.put("/password/admin", {"password": "hijacked", "confirmation": "hijacked"}, bob_token)
    assert (r.status_code, r.content) == (403, b"")
    assert api.login().status_code == 200
    # The own password needs no right, by name as without.
    r = api.put("/password/bob", {"password": "bob-second", "confirmation": "bob-second"},
                bob_token)
    assert (r.status_code, r.content) == (200, b"")
    r = api.put("/password", {"password": "bob-third", "confirmation": "bob-third"}, bob_token)
    assert (r.status_code, r.content) == (200, b"")
    assert api.login("bob@example.com", "bob-third").status_code == 200


def test_reset_without_mail_service(api):
    r = requests.post(api.base + "/api/v4/auth/password-forgotten",
                      json={"email": "admin@example.com"}, timeout=30)
    assert (r.status_code, r.json()) == (503, {"error": "email service error"})
    assert api.sql("SELECT token, expiration_time FROM passwords") == \
        [("", 0)] * len(api.sql("SELECT 1 FROM passwords"))
    r = requests.post(api.base + "/api/v4/auth/password-forgotten", data="{", timeout=30)
    assert (r.status_code, r.content) == (400, b"")

    r = requests.get(api.base + "/api/v4/auth/password-forgotten/0123456789abcdef",
                     allow_redirects=False, timeout=30)
    assert (r.status_code, r.content) == (500, b"")
    api.server.wait_line("password-forgotten/REDACTED")
    assert not any("0123456789abcdef" in line for line in api.server.lines)


def test_reset_by_mail(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    sink = Sink(tmp_path)
    server = start(tmp_path, mail_config(sink.port) +
                   "  initialemail: admin@example.com\n  initialpw: secret123\n")
    try:
        api = Api(server, str(tmp_path / "veyra.db"))
        forgotten = api.base + "/api/v4/auth/password-forgotten"
        r = requests.post(forgotten, json={"email": "nobody@example.com"}, timeout=60)
        assert (r.status_code, r.content) == (200, b""), "\n".join(server.lines)
        r = requests.post(forgotten, json={"email": "ADMIN@example.com"}, timeout=60)
        assert (r.status_code, r.content) == (200, b"")
        [link_mail] = sink.mails()
        assert subject(link_mail) == "Forgot your password?"
        token = re.search(r"/api/v4/auth/password-forgotten/([0-9a-f]{16})\"",
                          html(link_mail)).group(1)
        stored = [row[0] for row in api.sql("SELECT token FROM passwords")]
        assert hashlib.sha256(token.encode()).hexdigest() in stored and token not in stored
        assert api.login().status_code == 200

        r = requests.get(forgotten + "/" + token, allow_redirects=False, timeout=60)
        assert (r.status_code, r.headers["Location"]) == (301, BASE_URL + "/login")
        mails = sink.mails()
        assert len(mails) == 2
        generated = next(m for m in mails if subject(m) == "Your new password!")
        candidates = set(re.findall(r"[A-Za-z0-9+/]{11}=", html(generated)))
        assert any(api.login(password=c).status_code == 200 for c in candidates), candidates
        assert api.login().status_code == 401

        again = requests.get(forgotten + "/" + token, allow_redirects=False, timeout=60)
        assert (again.status_code, again.content) == (500, b"")
        assert token not in "\n".join(server.lines)
    finally:
        server.stop()
        sink.stop()
