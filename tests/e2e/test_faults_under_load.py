"""Faults while agents report values and REST clients write: the server stopped (SIGTERM) or
killed (SIGKILL) and started again, its MariaDB stopped and started again, its InfluxDB history
server stopped for a while. What the server acknowledged is there afterwards."""
import signal
import threading
import time

import pytest
import requests

from conftest import (ADMIN_CONFIG, BINARY, PrivateInflux, PrivateMariaDB, Server, clean_env,
                      eventually, free_port, sql)
from test_gateway import Agent, managed_thing
from test_database_restart import CONFIG as RESTART_CONFIG
from test_gateway import Api as GatewayApi

WRITERS, AGENTS = 8, 2
# Without scripts: a fresh data directory would get the script library first.
MARIADB_CONFIG = RESTART_CONFIG.replace("module:\n", "module:\n  workflow:\n    disable: true\n", 1)


def start(tmp, config=ADMIN_CONFIG, grpc_port=None, env=None):
    """The server with its gateway; the REST API on `api.base`, gRPC on `api.grpc_port`."""
    (tmp / "config.yml").write_text(config)
    grpc_port = grpc_port or free_port()
    server = Server(["-debug", "-single-tenancy", "-apiport=0", f"-grpcport={grpc_port}"], tmp,
                    clean_env(**(env or {})))
    try:
        return GatewayApi(server, grpc_port)
    except BaseException:
        server.stop()
        raise


def next_ms(last):
    """A time in milliseconds after `last`, so that no two samples of a property share a key."""
    while (now := time.time_ns() // 1_000_000) <= last:
        pass
    return now


class MixedLoad:
    """WRITERS REST clients, each writing its own property of the virtual thing "tank" with
    counting values, and AGENTS agents, each reporting counting values of its thing's "level".
    Every client keeps what was acknowledged (`accepted`: 202 or a successful ack) and the last
    value it tried; a client whose request fails goes on with the next value."""

    def __init__(self, api, agents=AGENTS):
        r = api.call("POST", "/api/v4/things", {"name": "tank", "@type": "virtual.virtual"})
        assert r.status_code == 201, r.text
        for k in range(WRITERS):
            r = api.call("POST", "/api/v4/things/tank/properties", {"name": f"p{k}",
                                                                   "type": "float64"})
            assert r.status_code == 201, r.text
        self.api = api
        self.headers = dict(api.headers)
        self.agents = [managed_thing(api, n) for n in range(agents)]  # (thing id, metadata)
        self.streams = [Agent(api.grpc_port, [("protocol_version", "v2.1.0")] + md)
                        for _, md in self.agents]
        self.accepted = {("rest", k): [] for k in range(WRITERS)}
        self.accepted.update({("agent", n): [] for n in range(agents)})
        self.tried = {key: 0 for key in self.accepted}
        self.failed = {key: [] for key in self.accepted}  # (time, status)
        self.running = threading.Event()
        self.running.set()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._writer, args=(k,), daemon=True)
                         for k in range(WRITERS)]
        self._threads += [threading.Thread(target=self._agent, args=(n,), daemon=True)
                          for n in range(agents)]
        for t in self._threads:
            t.start()

    def _loop(self, key, send):
        n, last = 0, 0
        while not self._stop.is_set():
            if not self.running.wait(timeout=0.1):
                continue
            n += 1
            last = next_ms(last)
            self.tried[key] = n
            status = send(n, last)
            if status is True:
                self.accepted[key].append(n)
            else:
                self.failed[key].append((time.monotonic(), status))
                time.sleep(0.05)

    def _writer(self, k):
        session = requests.Session()
        url = f"{self.api.base}/api/v4/things/tank/properties/p{k}"

        def send(n, _):
            try:
                r = session.put(url, json={f"p{k}": n}, headers=self.headers, timeout=30)
            except requests.RequestException:
                return 0
            return True if r.status_code == 202 else r.status_code

        self._loop(("rest", k), send)

    def _agent(self, n):
        import grpc
        from common_pb2 import SUCCESS, ValueUpdated
        from gateway import gateway_pb2
        from google.protobuf import struct_pb2

        thing, md = self.agents[n]

        def send(value, ms):
            report = ValueUpdated(timestamp=ms, value=struct_pb2.Value(number_value=value))
            update = gateway_pb2.Update(deltas=[gateway_pb2.Delta(
                id={"thingId": thing, "name": "level"}, type=gateway_pb2.Delta.READ,
                value=report.SerializeToString())])
            try:
                ack = self.streams[n].stub.SendValueUpdate(update, metadata=md, timeout=30)
            except grpc.RpcError as e:
                return str(e.code())
            return True if ack.status == SUCCESS else ack.msg

        self._loop(("agent", n), send)

    def wait_for(self, each, timeout=30):
        """Until every client has `each` more acknowledged values than now."""
        want = {key: len(v) + each for key, v in self.accepted.items()}
        deadline = time.monotonic() + timeout
        while any(len(self.accepted[key]) < want[key] for key in want):
            assert time.monotonic() < deadline, {k: len(v) for k, v in self.accepted.items()}
            time.sleep(0.05)

    def pause(self):
        self.running.clear()
        time.sleep(0.5)

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in self._threads)
        for s in self.streams:
            s.close()

    def history(self, api, key):
        """The values of a client's property in the history of the last hour."""
        kind, k = key
        path = f"tank/properties/p{k}" if kind == "rest" else f"mb{k}/properties/level"
        r = requests.get(f"{api.base}/api/v4/things/{path}/history", params={"timespan": "1h"},
                         headers=api.headers, timeout=30)
        assert r.status_code == 200, r.text
        return [item["value"] for item in r.json()["items"]]

    def check_values(self, api):
        """Every REST client's property holds its last acknowledged value or one it tried
        after it."""
        for k in range(WRITERS):
            r = api.call("GET", f"/api/v4/things/tank/properties/p{k}")
            got = r.json().get(f"p{k}")
            accepted = self.accepted[("rest", k)]
            assert accepted[-1] <= got <= self.tried[("rest", k)], (k, got, accepted[-1])

    def missing_history(self, api):
        """The acknowledged values absent from the history, per client."""
        missing = {}
        for key, accepted in self.accepted.items():
            seen = set(self.history(api, key))
            missing[key] = [v for v in accepted if v not in seen]
        return missing


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_acknowledged_values_survive_a_restart_under_load(tmp_path, sig):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    api = start(tmp_path)
    grpc_port = api.grpc_port
    try:
        load = MixedLoad(api)
        load.wait_for(20)
        api.server.proc.send_signal(sig)
        code = api.server.wait(timeout=60)
        load.stop()
    finally:
        api.server.stop()
    assert code == (0 if sig == signal.SIGTERM else -signal.SIGKILL), code
    if sig == signal.SIGTERM:
        assert api.server.lines[-1].endswith("\tinfo\tshut down. the end.")

    db = str(tmp_path / "veyra.db")
    assert sql(db, "PRAGMA integrity_check") == [("ok",)]
    assert sql(db, "PRAGMA foreign_key_check") == []

    api = start(tmp_path, grpc_port=grpc_port)
    try:
        load.check_values(api)
        missing = load.missing_history(api)
        if sig == signal.SIGTERM:
            # A clean stop writes every queued sample.
            assert not any(missing.values()), missing
        else:
            # A kill loses at most the samples still queued, the latest ones: an update is queued
            # in the history store before it is acknowledged, and the store's batch not yet
            # logged holds under 100.
            assert sum(len(v) for v in missing.values()) < 200, missing
    finally:
        api.server.stop()




def test_mariadb_restart_under_load(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    db = PrivateMariaDB(tmp_path / "mariadb")
    try:
        (tmp_path / "server").mkdir()
        api = start(tmp_path / "server",
                    config=db.config("faults_test") + "    create: true\n" + MARIADB_CONFIG)
        try:
            load = MixedLoad(api)
            try:
                load.wait_for(10)
                down = time.monotonic()
                db.stop(signal.SIGKILL)
                api.server.wait_line("connection to database lost", timeout=30)
                # Meanwhile REST writes fail with a server error, and fail at once.
                deadline = time.monotonic() + 30
                while not all(any(t > down for t, _ in load.failed[("rest", k)])
                              for k in range(WRITERS)):
                    assert time.monotonic() < deadline, load.failed
                    time.sleep(0.05)
                db.start()
                back = time.monotonic()
                # Every client gets its values through again, without a restart of the server.
                load.wait_for(10)
                recovered = time.monotonic() - back
                load.pause()
            finally:
                load.stop()
            assert api.server.proc.poll() is None
            rest_failures = [s for k in range(WRITERS) for t, s in load.failed[("rest", k)]
                             if t > down]
            assert rest_failures and all(s >= 500 for s in rest_failures), rest_failures
            assert recovered < 30, recovered
            load.check_values(api)
            missing = load.missing_history(api)
            assert not any(missing.values()), missing
            api.server.wait_line("connection to database restored")
        finally:
            api.server.stop()
    finally:
        db.stop(signal.SIGKILL)


@pytest.mark.parametrize("fault", ["stopped", "hung"])
def test_influxdb_outage_under_load(tmp_path, fault):
    """The history on InfluxDB, whose server is away (stopped, or hung with SIGSTOP) for
    VEYRA_INFLUX_OUTAGE seconds (2): what it did not take is sent again once it is back, so every
    acknowledged value arrives, and the clients are answered all along."""
    import os

    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    outage = float(os.environ.get("VEYRA_INFLUX_OUTAGE", "2"))
    influx = PrivateInflux(tmp_path / "influx")
    try:
        (tmp_path / "server").mkdir()
        config = ADMIN_CONFIG.replace("database:\n", influx.config(), 1).replace(
            "module:\n", "module:\n  history:\n    database: influx\n", 1)
        api = start(tmp_path / "server", config=config)
        try:
            load = MixedLoad(api)
            try:
                load.wait_for(10)
                if fault == "stopped":
                    influx.stop()
                else:
                    influx.proc.send_signal(signal.SIGSTOP)
                # Every client goes on while the server is away.
                load.wait_for(5, timeout=outage + 30)
                away = time.monotonic() + outage
                while time.monotonic() < away:
                    time.sleep(0.05)
                if fault == "stopped":
                    influx.start()
                else:
                    influx.proc.send_signal(signal.SIGCONT)
                load.wait_for(10)
                load.pause()
            finally:
                load.stop()
            assert api.server.proc.poll() is None
            assert not any(load.failed.values()), load.failed
            if fault == "stopped":
                api.server.wait_line("influx server does not take the history")
            if not eventually(lambda: not any(load.missing_history(api).values()), timeout=60):
                missing = load.missing_history(api)
                assert not any(missing.values()), {k: len(v) for k, v in missing.items()}
            assert not [line for line in api.server.lines
                        if "history samples dropped" in line or " is lost: " in line]
        finally:
            api.server.stop()
    finally:
        influx.proc.send_signal(signal.SIGCONT)
        influx.stop()
