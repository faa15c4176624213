"""The server on a MariaDB server that is killed or stopped and started again under load: requests
that need the database fail while it is gone, however long, and work again without a restart of
the server once it is back and the server holds its claim on the database again."""
import http.client
import signal
import threading
import time

import pytest
import requests

from conftest import ADMIN_EMAIL, ADMIN_PASSWORD, PrivateMariaDB, bearer, fields, login, token

# Permission answers are not remembered here: every request asks the database, so that its loss
# is seen by the next request. Without scripts, whose library a first start would unpack.
CONFIG = """\
module:
  email:
    disable: true
  workflow:
    disable: true
  authority:
    cache:
      maxage: 0s
internal:
  baseurl: http://localhost:8080
  datadir: ./data
  singletenancy: true
""" + f"  initialemail: {ADMIN_EMAIL}\n  initialpw: {ADMIN_PASSWORD}\n"


class Load:
    """GET and PUT of one thing's property and logins, one after another, until stopped, while
    not paused; every answer is kept with the time its request began."""

    def __init__(self, base, auth):
        self.base, self.auth = base, auth
        self.answers = []  # (began, kind, status, value)
        self.running = threading.Event()
        self.running.set()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        http = requests.Session()
        value = 0
        url = self.base + "/api/v4/things/lamp01/properties/level"
        while not self._stop.is_set():
            if not self.running.wait(timeout=0.1):
                continue
            value += 1
            for kind in ("GET", "PUT", "login"):
                began = time.monotonic()
                try:
                    if kind == "GET":
                        status = http.get(url, headers=self.auth, timeout=30).status_code
                    elif kind == "PUT":
                        status = http.put(url, json={"level": value}, headers=self.auth,
                                          timeout=30).status_code
                    else:
                        status = login(self.base).status_code
                except requests.RequestException:
                    status = 0
                self.answers.append((began, kind, status, value))
            time.sleep(0.02)

    def pause(self):
        """Returns once no request is under way."""
        self.running.clear()
        n = -1
        while n != len(self.answers):
            n = len(self.answers)
            time.sleep(0.3)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=60)

    def after(self, t):
        return [a for a in self.answers if a[0] >= t]


def started(server, db, name):
    """A server on database `name` of `db` that has started, its base address and the
    administrator's authorization header."""
    s = server("-apiport=0", "-grpcport=0",
               config=db.config(name) + "    create: true\n" + CONFIG)
    base = f"http://127.0.0.1:{fields(s.wait_line('REST API listening'))['port']}"
    s.wait_line("\tinfo\tstarted")
    return s, base, bearer(token(base)["access_token"])


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM], ids=["killed", "stopped"])
def test_server_recovers_when_its_database_restarts(server, tmp_path, sig):
    db = PrivateMariaDB(tmp_path / "mariadb")
    try:
        s, base, auth = started(server, db, "restart_test")
        r = requests.post(base + "/api/v4/things", json={"name": "lamp01", "@type":
                          "virtual.virtual"}, headers=auth, timeout=30)
        assert r.status_code == 201, r.text
        r = requests.post(base + "/api/v4/things/lamp01/properties", json={"name": "level",
                          "type": "float64"}, headers=auth, timeout=30)
        assert r.status_code == 201, r.text

        def burst():
            """The statuses of 64 reads sent at once."""
            statuses = []

            def get():
                try:
                    statuses.append(requests.get(base + "/api/v4/things/lamp01", headers=auth,
                                                 timeout=30).status_code)
                except requests.RequestException:
                    statuses.append(0)
            threads = [threading.Thread(target=get) for _ in range(64)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=60)
            return statuses

        # A burst fills the pool with open connections.
        assert burst() == [200] * 64

        load = Load(base, auth)
        try:
            deadline = time.monotonic() + 10
            while not any(a[2] == 202 for a in load.answers):
                assert time.monotonic() < deadline, load.answers
                time.sleep(0.05)
            # The server is quiet while its database goes away, so its pool still holds the
            # connections that the database closed when it comes back.
            load.pause()
            db.stop(sig)
            # Meanwhile requests fail at once.
            began = time.monotonic()
            r = requests.get(base + "/api/v4/things/lamp01", headers=auth, timeout=30)
            assert r.status_code >= 500 and time.monotonic() - began < 5
            # The claim on the database went with the connection that held it: nothing is
            # answered until it is taken again.
            s.wait_line("database claim lost, taking it again", timeout=30)
            db.start()
            s.wait_line("database claim taken again", timeout=30)
            back = time.monotonic()
            # The pool still holds the connections that the database closed: each of 64 reads
            # at once is answered all the same.
            assert burst() == [200] * 64
            load.running.set()
            deadline = back + 5
            while not {"GET", "PUT", "login"} <= {a[1] for a in load.after(back) if a[2] in
                                                  (200, 202)}:
                assert time.monotonic() < deadline, load.after(back)
                time.sleep(0.05)
            # A few more rounds on the recovered database.
            n = len(load.answers) + 30
            deadline = time.monotonic() + 30
            while len(load.answers) < n:
                assert time.monotonic() < deadline
                time.sleep(0.05)
        finally:
            load.stop()

        # Once it is back, every request is answered: a pooled connection that the database
        # closed costs a caller nothing.
        failed = [a for a in load.after(back) if a[2] not in (200, 202)]
        assert failed == [], failed
        # The last acknowledged write is the stored value.
        last = max(a[3] for a in load.answers if a[1] == "PUT" and a[2] == 202)
        deadline = time.monotonic() + 5
        while requests.get(base + "/api/v4/things/lamp01/properties/level", headers=auth,
                           timeout=30).json().get("level") != last:
            assert time.monotonic() < deadline, last
            time.sleep(0.05)
        # The outage is logged once when it begins and once when it ends, not per request (the
        # pool's loss, when a request met it, as well).
        assert sum("database claim lost" in l for l in s.lines) == 1, s.lines
        assert sum("database claim taken again" in l for l in s.lines) == 1, s.lines
        lost = sum("connection to database lost" in l for l in s.lines)
        assert lost <= 1, s.lines
        if lost:
            s.wait_line("connection to database restored")
        assert sum("connection to database restored" in l for l in s.lines) == lost
        assert not [l for l in s.lines if "an error occurred during transaction" in l
                    and "connection" in l.lower()]
    finally:
        db.stop(signal.SIGKILL)


def test_an_outage_of_any_length_is_waited_for(server, tmp_path):
    """MariaDB stopped for 45 s, longer than any retry of the claim would have lasted: the server
    runs on, the information endpoint and the documents answer throughout and what needs the
    database gets 503, and once the database is back a login succeeds without a restart."""
    db = PrivateMariaDB(tmp_path / "mariadb")
    try:
        s, base, auth = started(server, db, "outage_test")
        db.stop(signal.SIGTERM)
        s.wait_line("database claim lost, taking it again", timeout=30)
        gone = time.monotonic()
        outside = []  # answers of what needs no database, other than 200
        while time.monotonic() - gone < 45:
            for path in ("/api", "/docs"):
                status = requests.get(base + path, timeout=30).status_code
                if status != 200:
                    outside.append((path, status))
            # Spelt as the router reads it, too.
            for path in ("/api/v4/things", "/%61pi/v4/things"):
                conn = http.client.HTTPConnection(base[len("http://"):], timeout=30)
                conn.request("GET", path, headers=auth)
                assert conn.getresponse().status == 503, path
                conn.close()
            assert s.proc.poll() is None, "\n".join(s.lines)
            time.sleep(0.5)
        assert outside == []
        db.start()
        back = time.monotonic()
        while (r := login(base)).status_code != 200:
            assert r.status_code == 503, r.text
            assert time.monotonic() - back < 20, "\n".join(s.lines)
            time.sleep(0.2)
        assert requests.get(base + "/api/v4/things", headers=auth, timeout=30).status_code == 200
        assert s.proc.poll() is None
        assert not [l for l in s.lines if "critical error" in l], s.lines
        assert sum("database claim taken again" in l for l in s.lines) == 1, s.lines
    finally:
        db.stop(signal.SIGKILL)
