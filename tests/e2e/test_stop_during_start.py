"""A stop that comes while the server is still starting, from the moment its own code runs:
values acknowledged as soon as the REST API answers, and those acknowledged while it stops, are
all in the history after the restart, and the stop is the ordered one ("shut down. the end.",
exit code 0, no error line) and quick."""
import json
import os
import signal
import time

import pytest
import requests
import websocket

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, fields, free_port, token

ROUNDS = 3
VALUES = 5
# A stop waits on no outside server here: it ends within a second or two even on two busy cores
# under the sanitizers; a wait that the stop does not end (ten seconds and more) stands out.
STOP_LIMIT = 6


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


def stopped(s, since=None):
    """The server, sent SIGTERM before (at `since`, when given: then within STOP_LIMIT), ends
    with the ordered stop."""
    assert s.wait(timeout=60) == 0, "\n".join(s.lines)
    if since is not None:
        assert time.monotonic() - since < STOP_LIMIT, "\n".join(s.lines)
    assert s.lines[-1].endswith("\tinfo\tshut down. the end."), "\n".join(s.lines)
    assert not [line for line in s.lines if "\terror\t" in line], "\n".join(s.lines)


def terminated(s):
    """Sends SIGTERM; the time it was sent."""
    began = time.monotonic()
    s.proc.send_signal(signal.SIGTERM)
    return began


def blocks_sigterm(pid):
    """The process blocks SIGTERM: its own code runs (its libraries' initializers may not)."""
    try:
        with open(f"/proc/{pid}/status") as f:
            mask = next(line for line in f if line.startswith("SigBlk:")).split()[1]
    except (OSError, StopIteration):
        return False
    return bool(int(mask, 16) & (1 << (signal.SIGTERM - 1)))


def wait_blocks_sigterm(s):
    """Waits until the started server's own code runs and holds SIGTERM for its ordered stop."""
    deadline = time.monotonic() + 30
    while not blocks_sigterm(s.proc.pid):
        assert s.proc.poll() is None and time.monotonic() < deadline, s.lines
        time.sleep(0.001)


@pytest.mark.parametrize("moment", ["first instruction", "migration"])
def test_a_stop_early_in_the_start_is_quick_and_quiet(tmp_path, moment):
    """SIGTERM as soon as the process's own code runs (before the configuration is read), or
    while the first migration of a fresh database runs: a quick ordered stop each time, and the
    next start migrates and serves."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    (tmp_path / "config.yml").write_text(ADMIN_CONFIG)
    args = ["-single-tenancy", "-apiport=0", "-grpcport=0"]
    for _ in range(ROUNDS):
        for made in ("veyra.db", "veyra.db-wal", "veyra.db-shm"):
            if (tmp_path / made).exists():
                os.remove(tmp_path / made)
        s = Server(args, tmp_path, clean_env())
        try:
            if moment == "first instruction":
                wait_blocks_sigterm(s)
            else:
                line = s.wait_line("migration preparation successful", timeout=120)
                assert fields(line)["data initialization"], line
            stopped(s, terminated(s))
        finally:
            s.stop()
    s = Server(args, tmp_path, clean_env())
    try:
        port = fields(s.wait_line("REST API listening", timeout=120))["port"]
        s.wait_line("\tinfo\tstarted", timeout=120)
        assert requests.get(f"http://127.0.0.1:{port}/api", timeout=30).status_code == 200
        assert token(f"http://127.0.0.1:{port}")["access_token"]
        stopped(s, terminated(s))
    finally:
        s.stop()


def write_over_websocket(base, access):
    """Writes one value at a time, each once the one before was acknowledged; yields each value
    acknowledged, until the connection ends."""
    ws = websocket.create_connection(base.replace("http://", "ws://") + "/api/v4/things/lamp",
                                     subprotocols=[access], timeout=30)
    try:
        value = yield
        while True:
            next_millisecond()
            ws.send(json.dumps({"messageType": "setProperty", "data": {"level": value}}))
            message = ws.recv()
            if not message:  # closed
                return
            assert json.loads(message) == {"messageType": "propertyStatus",
                                           "data": {"level": value}}
            value = yield value
    except (websocket.WebSocketException, OSError):
        return
    finally:
        ws.close()


def write_over_rest(base, access):
    """The same with PUT requests, each acknowledged by 202."""
    with requests.Session() as http:
        value = yield
        while True:
            next_millisecond()
            try:
                r = http.put(base + "/api/v4/things/lamp/properties/level", json={"level": value},
                             headers=bearer(access), timeout=30)
            except requests.RequestException:
                return
            if r.status_code != 202:
                return
            value = yield value


@pytest.mark.parametrize("signal_after", [VALUES, 1], ids=["acknowledged", "in-flight"])
@pytest.mark.parametrize("write", [write_over_websocket, write_over_rest],
                         ids=["websocket", "rest"])
def test_values_acknowledged_around_a_stop_during_start_up_are_kept(tmp_path, write,
                                                                     signal_after):
    """Each start writes values as soon as GET /api answers and is sent SIGTERM once
    `signal_after` of them were acknowledged; the writes go on while it stops. Every value
    acknowledged is in the history after the restart."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    starts = Starts(tmp_path)
    s, base = starts.start()
    try:
        access = token(base)["access_token"]
        for path, body in (("", {"name": "lamp", "@type": "virtual.virtual"}),
                           ("/lamp/properties", {"name": "level", "type": "float64"})):
            r = requests.post(base + "/api/v4/things" + path, headers=bearer(access), json=body,
                              timeout=30)
            assert r.status_code == 201, r.text
        s.wait_line("\tinfo\tstarted", timeout=120)
        stopped(s, terminated(s))

        acknowledged = []
        for round_ in range(ROUNDS):
            s, base = starts.start()
            writer = write(base, access)
            next(writer)
            for i in range(VALUES):
                if i == signal_after:
                    since = terminated(s)
                try:
                    acknowledged.append(writer.send(round_ * 100 + i + 0.5))
                except StopIteration:
                    break
            writer.close()
            assert len(acknowledged) >= (round_ + 1) * signal_after
            if signal_after == VALUES:
                since = terminated(s)
            stopped(s, since)

        s, base = starts.start()
        r = requests.get(base + "/api/v4/things/lamp/properties/level/history",
                         params={"timespan": "2h"}, headers=bearer(access), timeout=30)
        assert r.status_code == 200, r.text
        kept = [item["value"] for item in r.json()["items"]]
        assert [v for v in acknowledged if v not in kept] == [], (acknowledged, kept)
    finally:
        s.stop()
