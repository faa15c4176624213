"""Two server processes with scripts on one database (an SQLite file, and MariaDB): what one of
them deletes stops the scripts that run on the other within the permission answers' maximum age
and a second."""
import time

import pytest

from conftest import (BINARY, SCRIPTS_CONFIG, Server, SharedDatabase, clean_env, free_port,
                      script_data)
from test_identity import Api as Tenants, two_tenants
from test_scripts import Api as Scripts, script_processes

MAX_AGE = 0.5
BOUND = MAX_AGE + 1


class Pair:
    """The managing administrator's tenants API on the first server, "acme" and "beta" made
    through it, and the script API of acme's administrator on the second."""

    def __init__(self, backend, tmp):
        self.database = SharedDatabase(backend, tmp)
        config = self.database.config(SCRIPTS_CONFIG.replace(
            "module:\n", f"module:\n  authority:\n    cache:\n      maxage: {MAX_AGE}s\n"))
        self.servers = []
        for name in ("first", "second"):
            where = tmp / name
            where.mkdir()
            (where / "config.yml").write_text(config)
            script_data(where)
            self.servers.append(Server(["-debug", f"-apiport={free_port()}",
                                        f"-grpcport={free_port()}"], where, clean_env()))
            # The first creates the database; the second starts on it.
            self.servers[-1].wait_line("started workflow module", timeout=120)
        self.first = two_tenants(Tenants(self.servers[0], None), "beta")
        self.dir = tmp / "second"
        self.grpc = self.servers[1].port("grpc.external")

    def scripts(self, headers):
        """The script API of the second server with `headers`."""
        return Scripts(self.servers[1], self.dir, headers)

    def stop(self):
        for s in self.servers:
            s.stop()
        self.database.stop()


@pytest.fixture(scope="module", params=["sqlite", "maria"])
def pair(request, tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    p = Pair(request.param, tmp_path_factory.mktemp(request.param))
    try:
        yield p
    finally:
        p.stop()


def running_script(pair, scripts, name):
    sid = scripts.create(name, "setInterval(() => console.log('x'), 100);")
    scripts.start(sid)
    deadline = time.monotonic() + 20
    while not script_processes(pair.grpc, sid):
        assert time.monotonic() < deadline, scripts.stdout(sid)
        time.sleep(0.05)
    return sid


def stopped_within(pair, sid, answered):
    """Seconds from `answered` until the script's process and directory are gone (at most 10)."""
    while script_processes(pair.grpc, sid) or (pair.dir / "data" / "workflows" / sid).exists():
        assert time.monotonic() < answered + 10
        time.sleep(0.02)
    return time.monotonic() - answered


def test_a_tenant_deleted_through_one_stops_its_scripts_on_the_other(pair):
    t = pair.first
    r = t.tenant(t.root, "gamma", "root@gamma.com")
    assert r.status_code == 201, r.text
    sid = running_script(pair, pair.scripts(t.token("root@gamma.com", "secret1")), "doomed")
    r = t.call("DELETE", "/api/v4/tenants/gamma", t.root)
    assert r.status_code == 204, r.text
    took = stopped_within(pair, sid, time.monotonic())
    assert took < BOUND, took


def test_a_script_deleted_through_one_stops_on_the_other(pair):
    kept = running_script(pair, pair.scripts(pair.first.beta), "kept")
    sid = running_script(pair, pair.scripts(pair.first.acme), "deleted-elsewhere")
    r = pair.first.call("DELETE", f"/api/v4/scripts/{sid}", pair.first.acme)
    assert r.status_code == 204, r.text
    took = stopped_within(pair, sid, time.monotonic())
    assert took < BOUND, took
    # Another script runs on.
    assert script_processes(pair.grpc, kept)
