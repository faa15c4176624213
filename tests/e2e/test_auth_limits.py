"""The auth routes under misuse, black-box: login guessing, resets while mail is off, and the
sessions a password change leaves."""
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import ADMIN_CONFIG, ADMIN_EMAIL, ADMIN_PASSWORD, eventually, login
REFUSED = {"error": "too many login attempts"}
WRONG = {"error": "login credentials wrong"}
# A short cooling period, so that its end can be waited for; a small backstop per account; the
# loopback peer a trusted proxy, so that X-Forwarded-For stands for many clients.
COOLING_CONFIG = ADMIN_CONFIG.replace(
    "module:\n", "module:\n  authority:\n    login:\n      cooling: 3s\n      accountfailures: 8\n"
    "      trustedproxies: 127.0.0.1\n", 1)


def login_from(base, client, email=ADMIN_EMAIL, password=ADMIN_PASSWORD):
    """A login through the trusted proxy for the client address `client`."""
    return login(base, email, password, headers={"X-Forwarded-For": client})


def auth_base(server):
    """The server's address; its start is complete."""
    port = server.port("http.external")
    server.wait_line("\tinfo\tstarted")
    return f"http://127.0.0.1:{port}"


def test_login_guessing_is_refused_to_the_guessers_only(server):
    base = auth_base(server("-debug", "-apiport=0", "-grpcport=0", config=COOLING_CONFIG))
    # Five failures for one account from one client, known account or not, alike: then that
    # client is refused the right password too, while another client logs in.
    for email in (ADMIN_EMAIL, "nobody@example.com"):
        for _ in range(5):
            r = login_from(base, "198.51.100.1", email, "wrong-guess")
            assert (r.status_code, r.json()) == (401, WRONG)
        r = login_from(base, "198.51.100.1", email)
        assert (r.status_code, r.json()) == (429, REFUSED)
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert login_from(base, "198.51.100.2").status_code == 200

    # Guesses spread over clients reach the account's backstop (8): refused to the clients
    # that guessed, never to a client without failures.
    for i in range(3):
        assert login_from(base, f"198.51.100.{10 + i}", password="wrong-guess").status_code == 401
    assert login_from(base, "198.51.100.10").status_code == 429
    assert login_from(base, "198.51.100.99").status_code == 200

    # Twenty failures from one client, whatever the accounts: that client only.
    for i in range(20):
        assert login_from(base, "203.0.113.5", f"guess{i}@example.com", "x").status_code == 401
    assert login_from(base, "203.0.113.5", "fresh@example.com", "x").status_code == 429
    assert login_from(base, "203.0.113.6", "fresh@example.com", "x").status_code == 401

    # Logins being checked are no failures: many correct logins at once all succeed.
    with ThreadPoolExecutor(30) as pool:
        codes = list(pool.map(lambda _: login_from(base, "192.0.2.1").status_code, range(30)))
    assert codes == [200] * 30

    # After the cooling period the guessing client logs in again.
    assert eventually(lambda: login_from(base, "198.51.100.1").status_code == 200, timeout=30)


def test_forwarded_addresses_count_only_behind_trusted_proxies(server):
    # Without trusted proxies every login from loopback is one client, whatever it claims.
    base = auth_base(server("-debug", "-apiport=0", "-grpcport=0", config=ADMIN_CONFIG))
    for i in range(5):
        assert login_from(base, f"198.51.100.{i}", password="wrong-guess").status_code == 401
    assert login_from(base, "198.51.100.77").status_code == 429


def test_resets_while_mail_is_off_answer_at_once(server):
    s = server("-debug", "-apiport=0", "-grpcport=0", config=ADMIN_CONFIG)
    base = auth_base(s)

    # Each used to wait 2 s for the mail service, holding a thread; a short time limit on each
    # of many at once shows that none waits now.
    def reset(i):
        if i % 2:
            r = requests.post(base + "/api/v4/auth/password-forgotten",
                              json={"email": f"u{i}@example.com"}, timeout=1.5)
            return r.status_code, r.json()
        r = requests.get(base + f"/api/v4/auth/password-forgotten/{i:016x}", allow_redirects=False,
                         timeout=1.5)
        return r.status_code, r.content

    started = time.monotonic()
    with ThreadPoolExecutor(32) as pool:
        answers = list(pool.map(reset, range(64)))
    seconds = time.monotonic() - started
    for i, answer in enumerate(answers):
        assert answer == ((503, {"error": "email service error"}) if i % 2 else (500, b""))
    assert login(base).status_code == 200
    # The error lines of these unauthenticated requests come at most once a second per kind,
    # and a line after a held-back stretch tells how many were held back.
    errors = [l for l in s.lines if "\terror\t" in l]
    assert 1 <= len(errors) <= 2 * (int(seconds) + 2), errors

    def held_back_told():
        requests.post(base + "/api/v4/auth/password-forgotten", json={"email": "u@example.com"},
                      timeout=5)
        return [l for l in s.lines if '"suppressed": ' in l]

    assert eventually(held_back_told)


def test_unknown_reset_link_is_no_server_error(server):
    s = server("-debug", "-apiport=0", "-grpcport=0", config=ADMIN_CONFIG)
    base = auth_base(s)
    r = requests.get(base + "/api/v4/auth/password-forgotten/nobody@example.com",
                     allow_redirects=False, timeout=30)
    assert (r.status_code, r.content) == (500, b"")
    s.wait_line("password-forgotten/REDACTED")
    assert not [l for l in s.lines if "\terror\t" in l]


def test_password_change_keeps_only_the_changing_session(server):
    base = auth_base(server("-debug", "-apiport=0", "-grpcport=0", config=ADMIN_CONFIG))
    mine = login(base).json()
    # Logins within one second share their refresh token.
    second = int(time.time())
    while int(time.time()) == second:
        time.sleep(0.05)
    other = login(base).json()

    def refresh(session):
        return requests.post(base + "/api/v4/auth/refresh",
                             json={"refresh_token": session["refresh_token"]}, timeout=30).status_code

    r = requests.put(base + "/api/v4/auth/password",
                     json={"password": "changed1", "confirmation": "changed1",
                           "refresh_token": mine["refresh_token"]},
                     headers={"Authorization": "Bearer " + mine["access_token"]}, timeout=30)
    assert (r.status_code, r.content) == (200, b"")
    assert (refresh(mine), refresh(other)) == (200, 401)

    # Without naming its session the change ends every session, the changing one too.
    r = requests.put(base + "/api/v4/auth/password/admin",
                     json={"password": ADMIN_PASSWORD, "confirmation": ADMIN_PASSWORD},
                     headers={"Authorization": "Bearer " + mine["access_token"]}, timeout=30)
    assert (r.status_code, r.content) == (200, b"")
    assert refresh(mine) == 401
    assert login(base).status_code == 200
