"""The server on a MariaDB server that hangs (its process stopped, its kernel still answering) or
loses its database while the server runs: a hang is answered like an outage, at once, with
bounded logs, and served again once the database answers; a dropped database is not served."""
import json
import signal
import threading
import time

import requests
import websocket

from conftest import PrivateMariaDB, eventually
from test_database_restart import started


def test_a_hung_database_is_answered_like_a_stopped_one(server, tmp_path):
    db = PrivateMariaDB(tmp_path / "mariadb")
    stopped = False
    try:
        s, base, auth = started(server, db, "hang_test")
        things = base + "/api/v4/things"
        for url, body in ((things, {"name": "lamp01", "@type": "virtual.virtual"}),
                          (things + "/lamp01/properties", {"name": "level", "type": "float64"}),
                          (things + "/lamp01/properties", {"name": "mode", "type": "float64"})):
            r = requests.post(url, json=body, headers=auth, timeout=30)
            assert r.status_code == 201, r.text
        level = things + "/lamp01/properties/level"
        r = requests.put(level, json={"level": 1}, headers=auth, timeout=30)
        assert r.status_code == 202, r.text

        # A client writes 20 values a second on a WebSocket throughout.
        ws = websocket.create_connection(things.replace("http://", "ws://") + "/lamp01",
                                         subprotocols=[auth["Authorization"][len("Bearer "):]],
                                         timeout=5)
        writing = threading.Event()
        writing.set()

        def write():
            n = 0
            while writing.is_set():
                n += 1
                try:
                    ws.send(json.dumps({"messageType": "setProperty", "data": {"mode": n}}))
                except websocket.WebSocketException:
                    return
                time.sleep(0.05)
        writer = threading.Thread(target=write, daemon=True)
        writer.start()

        # The database's process stops: its kernel still takes connections and data.
        before = len(s.lines)
        db.proc.send_signal(signal.SIGSTOP)
        stopped = True
        # What needs the database answers 503 within its bound, the information endpoint at once.
        for method, body in (("GET", None), ("PUT", {"level": 2})):
            url = things if method == "GET" else level
            r = requests.request(method, url, json=body, headers=auth, timeout=60)
            assert r.status_code == 503, (method, r.status_code, r.text)
        assert requests.get(base + "/api", timeout=5).status_code == 200
        line = s.wait_line("database claim lost, taking it again", timeout=60)
        assert "error" in line, line
        # The writes keep coming while the database is away: their failures are logged once per
        # cause and counted.
        persisting = sum("error persisting changes" in l for l in s.lines[before:])
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            r = requests.get(things, headers=auth, timeout=60)
            assert r.status_code == 503, r.status_code
            time.sleep(0.2)
        outage = s.lines[before:]
        assert sum("error persisting changes" in l for l in outage) == persisting, outage
        assert len(outage) <= 12, "\n".join(outage)

        db.proc.send_signal(signal.SIGCONT)
        stopped = False
        s.wait_line("database claim taken again", timeout=60)
        assert eventually(lambda: requests.get(things, headers=auth, timeout=60).status_code == 200,
                          60), "\n".join(s.lines[before:])
        writing.clear()
        writer.join(timeout=10)
        ws.close()
        # Nothing acknowledged was lost: the last value that was taken is the stored one.
        r = requests.put(level, json={"level": 3}, headers=auth, timeout=60)
        assert r.status_code == 202, r.text
        assert eventually(
            lambda: requests.get(level, headers=auth, timeout=60).json().get("level") == 3, 60)
        assert s.proc.poll() is None
        assert not [l for l in s.lines if "served by another server process" in l], s.lines

        # The database dropped under the server: not served any more, with one line naming it.
        assert db.client("DROP DATABASE hang_test").returncode == 0
        line = s.wait_line("database not served", timeout=60)
        # Seen once it is gone, or half-way through the drop.
        assert "hang_test no longer exists" in line or "hang_test lost tables" in line, line
        assert requests.get(things, headers=auth, timeout=60).status_code == 503
        assert requests.get(base + "/api", timeout=5).status_code == 200
        assert sum("database not served" in l for l in s.lines) == 1
        assert s.proc.poll() is None
    finally:
        if stopped:
            db.proc.send_signal(signal.SIGCONT)
        db.stop(signal.SIGKILL)
