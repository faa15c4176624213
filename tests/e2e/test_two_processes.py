"""One server process per database (an SQLite file, and MariaDB): a second process on a database
that another serves refuses to start, naming the other, while the first serves on; the claim of a
process killed with SIGKILL lapses by itself. A second process with the same data directory says
what it waits for."""
import signal
import socket

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, SharedDatabase, clean_env, fields


def start(where, config):
    where.mkdir(exist_ok=True)
    (where / "config.yml").write_text(config)
    return Server(["-single-tenancy", "-apiport=0", "-grpcport=0"], where, clean_env())


def serving(s):
    """The base address of a server that has started."""
    port = fields(s.wait_line("REST API listening", timeout=120))["port"]
    s.wait_line("\tinfo\tstarted", timeout=120)
    return f"http://127.0.0.1:{port}"


@pytest.mark.parametrize("backend", ["sqlite", "maria"])
def test_a_second_process_on_a_served_database_refuses_to_start(tmp_path, backend):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    database = SharedDatabase(backend, tmp_path)
    config = database.config(ADMIN_CONFIG)
    servers = []
    try:
        servers.append(start(tmp_path / "first", config))
        first = serving(servers[0])

        servers.append(start(tmp_path / "second", config))
        second = servers[-1]
        assert second.wait(timeout=60) == 13, "\n".join(second.lines)
        refusal = fields(second.wait_line("critical error. stopping."))
        assert refusal["during"] == "cannot open database connection"
        assert refusal["error"].startswith("database served by another server process ("), refusal
        if backend == "sqlite":
            assert f"host {socket.gethostname()}, pid {servers[0].proc.pid}" in refusal["error"]
        else:
            assert ", connection " in refusal["error"] and " from 127.0.0.1:" in refusal["error"]
        assert not [line for line in second.lines if "migrat" in line], second.lines
        # The first serves on.
        assert requests.get(first + "/api", timeout=30).status_code == 200

        # A killed holder leaves no claim behind: the next process starts.
        servers[0].proc.send_signal(signal.SIGKILL)
        servers[0].wait()
        servers.append(start(tmp_path / "third", config))
        assert requests.get(serving(servers[-1]) + "/api", timeout=30).status_code == 200
    finally:
        for s in servers:
            s.stop()
        database.stop()


def test_a_second_process_with_the_same_data_directory_says_what_it_waits_for(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    data = tmp_path / "data"
    config = ADMIN_CONFIG.replace("  datadir: ./data\n", f"  datadir: {data}\n")
    first = start(tmp_path / "first", config)
    second = None
    try:
        serving(first)
        second = start(tmp_path / "second", config)
        line = second.wait_line("waiting for the history file", timeout=120)
        assert fields(line)["file"] == str(data / "history.db")
        # A stop while it waits ends it like any other stop.
        second.proc.send_signal(signal.SIGTERM)
        assert second.wait(timeout=60) == 0
        assert second.lines[-1].endswith("\tinfo\tshut down. the end."), second.lines
    finally:
        for s in (first, second):
            if s:
                s.stop()
