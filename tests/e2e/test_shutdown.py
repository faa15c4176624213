"""Requests in flight when the server is told to stop."""
import signal
import threading
import time

import requests

from conftest import ADMIN_CONFIG, bearer, fields, token


def test_requests_in_flight_at_sigterm_are_answered(server):
    s = server("-single-tenancy", config=ADMIN_CONFIG)
    port = fields(s.wait_line("REST API listening"))["port"]
    base = f"http://127.0.0.1:{port}"
    s.wait_line("\tinfo\tstarted")
    headers = bearer(token(base)["access_token"])

    statuses = []
    lock = threading.Lock()

    def create_things(worker):
        # Each client creates things until the server stops taking requests.
        with requests.Session() as http:
            for n in range(10_000):
                try:
                    r = http.post(base + "/api/v4/things", headers=headers, timeout=30,
                                  json={"name": f"t{worker}x{n}", "@type": ["virtual.virtual"]})
                except requests.RequestException:
                    return
                with lock:
                    statuses.append(r.status_code)

    clients = [threading.Thread(target=create_things, args=(i,)) for i in range(16)]
    for c in clients:
        c.start()
    deadline = time.monotonic() + 30
    while len(statuses) < 100 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(statuses) >= 100, statuses
    s.proc.send_signal(signal.SIGTERM)
    assert s.wait(timeout=60) == 0
    for c in clients:
        c.join(timeout=60)
    assert s.lines[-1].endswith("\tinfo\tshut down. the end.")
    # Every answer is the created thing, or at worst "try again later"; none is a failure.
    assert set(statuses) <= {201, 503}, [line for line in s.lines if "\terror\t" in line]
