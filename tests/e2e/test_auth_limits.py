"""The auth routes under misuse, black-box: login guessing, resets while mail is off, and the
sessions a password change leaves."""
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from conftest import ADMIN_CONFIG, ADMIN_EMAIL, ADMIN_PASSWORD, login
REFUSED = {"error": "too many login attempts"}
WRONG = {"error": "login credentials wrong"}
# A short cooling period, so that its end can be waited for.
COOLING_CONFIG = ADMIN_CONFIG.replace(
    "module:\n", "module:\n  authority:\n    login:\n      cooling: 3s\n", 1)


def auth_base(server):
    """The server's address; its start is complete."""
    port = server.port("http.external")
    server.wait_line("\tinfo\tstarted")
    return f"http://127.0.0.1:{port}"


def test_login_guessing_is_refused_for_the_cooling_period(server):
    base = auth_base(server("-debug", "-apiport=0", "-grpcport=0", config=COOLING_CONFIG))
    # Five failures of one address, known or not, alike; then even the right password is refused.
    for email in (ADMIN_EMAIL, "nobody@example.com"):
        for _ in range(5):
            r = login(base, email, "wrong-guess")
            assert (r.status_code, r.json()) == (401, WRONG)
        r = login(base, email, ADMIN_PASSWORD)
        assert (r.status_code, r.json()) == (429, REFUSED)
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"

    # Twenty failures from one client address, whatever the addresses tried.
    for i in range(10):
        assert login(base, f"guess{i}@example.com", "wrong-guess").status_code == 401
    assert login(base, "fresh@example.com", "wrong-guess").status_code == 429

    # Then the right password works again, and that success starts the address's count anew.
    deadline = time.monotonic() + 30
    while (r := login(base)).status_code == 429 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert r.status_code == 200, r.text
    for _ in range(4):
        assert login(base, password="wrong-guess").status_code == 401
    assert login(base).status_code == 200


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

    with ThreadPoolExecutor(32) as pool:
        answers = list(pool.map(reset, range(64)))
    for i, answer in enumerate(answers):
        assert answer == ((503, {"error": "email service error"}) if i % 2 else (500, b""))
    assert login(base).status_code == 200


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
