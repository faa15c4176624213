"""Property writes answered 202 are on disk: 64 clients write while the server is killed with
SIGKILL, and after a restart every property holds at least the last value its client saw
accepted (or the one it was still writing)."""
import threading
import time

import pytest
import requests

from conftest import BINARY, bearer
from test_things import Api, start

CLIENTS = 64


def test_every_accepted_write_survives_a_kill(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    stop = threading.Event()
    server = start(tmp_path)
    try:
        api = Api(server)
        assert api.call("POST", "", {"name": "tank", "@type": "virtual.virtual"}).status_code \
            == 201
        for k in range(CLIENTS):
            r = api.call("POST", "/tank/properties", {"name": f"p{k}", "type": "float64"})
            assert r.status_code == 201, r.text
        accepted = [0] * CLIENTS
        headers = bearer(api.token["access_token"])

        def client(k):
            session = requests.Session()
            url = f"{api.base}/api/v4/things/tank/properties/p{k}"
            n = 0
            while not stop.is_set() and n < 100000:
                n += 1
                try:
                    r = session.put(url, json={f"p{k}": n}, headers=headers, timeout=10)
                except requests.RequestException:
                    return
                if r.status_code != 202:
                    return
                accepted[k] = n

        threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
        for t in threads:
            t.start()
        deadline = time.monotonic() + 30
        while min(accepted) < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert min(accepted) >= 5, accepted
        server.proc.kill()
        server.wait()
        stop.set()
        for t in threads:
            t.join(timeout=30)
        assert not any(t.is_alive() for t in threads)
    finally:
        stop.set()
        server.stop()

    server = start(tmp_path)
    try:
        api = Api(server)
        for k in range(CLIENTS):
            got = api.call("GET", f"/tank/properties/p{k}").json().get(f"p{k}")
            assert got in (accepted[k], accepted[k] + 1), (k, got, accepted[k])
    finally:
        server.stop()
