"""A stop that comes while the server is still starting: values acknowledged as soon as the REST
API answers, then SIGTERM, are all in the history after the restart, and the stop is the ordered
one (the modules stop, "shut down. the end.", exit code 0)."""
import json
import signal
import time

import pytest
import requests
import websocket

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, free_port, token

ROUNDS = 3
VALUES = 5


def next_millisecond():
    """Waits for the next millisecond: the history keeps one sample per millisecond."""
    ms = time.time_ns() // 1_000_000
    while time.time_ns() // 1_000_000 <= ms:
        pass


class Starts:
    """Starts of the server on one database and data directory, each on a fresh REST port."""

    def __init__(self, where):
        self.where = where
        (where / "config.yml").write_text(ADMIN_CONFIG)

    def start(self):
        """A started server and its base address once GET /api answers (start-up may still run)."""
        port = free_port()
        s = Server(["-single-tenancy", f"-apiport={port}", "-grpcport=0"], self.where,
                   clean_env())
        base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 120
        while True:
            assert s.proc.poll() is None, "\n".join(s.lines)
            assert time.monotonic() < deadline, "GET /api never answered"
            try:
                if requests.get(base + "/api", timeout=5).status_code == 200:
                    return s, base
            except requests.RequestException:
                pass
            time.sleep(0.005)


def stopped(s):
    """SIGTERM; the server ends with the ordered stop."""
    s.proc.send_signal(signal.SIGTERM)
    assert s.wait(timeout=60) == 0, "\n".join(s.lines)
    assert s.lines[-1].endswith("\tinfo\tshut down. the end."), "\n".join(s.lines)
    assert not [line for line in s.lines if "\terror\t" in line], "\n".join(s.lines)


def write_over_websocket(base, headers, values):
    ws = websocket.create_connection(base.replace("http://", "ws://") + "/api/v4/things/lamp",
                                     subprotocols=[headers["Authorization"][len("Bearer "):]],
                                     timeout=30)
    try:
        for v in values:
            next_millisecond()
            ws.send(json.dumps({"messageType": "setProperty", "data": {"level": v}}))
            assert json.loads(ws.recv()) == {"messageType": "propertyStatus",
                                             "data": {"level": v}}
    finally:
        ws.close()


def write_over_rest(base, headers, values):
    for v in values:
        next_millisecond()
        r = requests.put(base + "/api/v4/things/lamp/properties/level", json={"level": v},
                         headers=headers, timeout=30)
        assert r.status_code == 202, r.text


@pytest.mark.parametrize("write", [write_over_websocket, write_over_rest],
                         ids=["websocket", "rest"])
def test_values_acknowledged_before_a_stop_during_start_up_are_kept(tmp_path, write):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    starts = Starts(tmp_path)
    s, base = starts.start()
    try:
        headers = bearer(token(base)["access_token"])
        r = requests.post(base + "/api/v4/things", headers=headers, timeout=30,
                          json={"name": "lamp", "@type": "virtual.virtual"})
        assert r.status_code == 201, r.text
        r = requests.post(base + "/api/v4/things/lamp/properties", headers=headers, timeout=30,
                          json={"name": "level", "type": "float64"})
        assert r.status_code == 201, r.text
        s.wait_line("\tinfo\tstarted", timeout=120)
        stopped(s)

        written = []
        for round_ in range(ROUNDS):
            s, base = starts.start()
            values = [round_ * 100 + i + 0.5 for i in range(VALUES)]
            write(base, bearer(token(base)["access_token"]), values)
            stopped(s)
            written += values

        s, base = starts.start()
        r = requests.get(base + "/api/v4/things/lamp/properties/level/history",
                         params={"timespan": "2h"}, timeout=30,
                         headers=bearer(token(base)["access_token"]))
        assert r.status_code == 200, r.text
        assert [item["value"] for item in r.json()["items"]] == written
    finally:
        s.stop()
