"""One server process per database (an SQLite file, and MariaDB): a second process on a database
that another serves refuses to start, naming the other, while the first serves on, also when it
names the file otherwise; the claim of a process killed with SIGKILL lapses by itself, and a
process whose MariaDB claim is taken from it stops before another can serve. A second process
with the same data directory says what it waits for."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import (ADMIN_CONFIG, BINARY, Server, SharedDatabase, bearer, clean_env,
                      end_process, fields, token)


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


def test_a_second_process_through_another_name_of_the_sqlite_file_refuses_to_start(tmp_path):
    """The claim is on the file, not on its name: a symbolic link and another spelling of the path
    reach the same claim; a hard link is refused before the file is opened."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    database = SharedDatabase("sqlite", tmp_path)
    config = database.config(ADMIN_CONFIG)
    first = start(tmp_path / "first", config)
    try:
        serving(first)
        (tmp_path / "names").mkdir()
        os.symlink(tmp_path / "veyra.db", tmp_path / "names" / "symbolic.db")
        for name in ("names/symbolic.db", "names/../veyra.db", "names/hard.db"):
            if name == "names/hard.db":
                os.link(tmp_path / "veyra.db", tmp_path / name)
            other = config.replace(str(tmp_path / "veyra.db"), str(tmp_path / name), 1)
            assert other != config
            second = start(tmp_path / "second", other)
            try:
                assert second.wait(timeout=60) == 13, "\n".join(second.lines)
                refusal = fields(second.wait_line("critical error. stopping."))
                if name == "names/hard.db":
                    # A file of two names is refused before it is opened, whoever serves it.
                    assert refusal["error"].startswith(
                        f"database file {tmp_path / name} has 2 names (hard links): "), refusal
                    continue
                assert refusal["error"].startswith("database served by another server process ("
                                                   ), refusal
                assert f"pid {first.proc.pid}," in refusal["error"], (name, refusal)
            finally:
                second.stop()
    finally:
        first.stop()


class ClaimWatch:
    """GET of the things (a route that needs the database) of each server of a list, with
    `headers`, one after another until stopped; keeps for each answer the server, when its
    request began and its status (0: none). `bases[i]` is the address of `servers[i]`; a server
    that has ended is no longer asked, since its port may serve another test by then."""

    def __init__(self, servers):
        self.bases, self.answers, self.headers = [], [], {}
        self.servers = servers
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            for i, base in enumerate(list(self.bases)):
                if self.servers[i].proc.poll() is not None:
                    continue
                began = time.monotonic()
                try:
                    status = requests.get(base + "/api/v4/things", headers=self.headers,
                                          timeout=5).status_code
                except requests.RequestException:
                    status = 0
                self.answers.append((i, began, status))
            time.sleep(0.005)

    def served(self, i, after=0.0):
        return [a for a in self.answers if a[0] == i and a[1] >= after and a[2] == 200]

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=30)


def test_a_process_whose_mariadb_claim_is_lost_never_serves_beside_another(tmp_path):
    """The claim's connection is killed from another session, which waits for the lock and so
    takes it at once: the server answers nothing that needs the database from then on and stops
    in order with exit code 13 and one error line. Then the race itself, a few times: the claim's
    connection is killed while a second server starts; whichever holds the database after it
    serves, never both."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    database = SharedDatabase("maria", tmp_path)
    config = database.config(ADMIN_CONFIG)
    lock = "'veyra:shared'"
    servers = []
    watch = ClaimWatch(servers)

    def kill_claim():
        holder = database.maria.client(f"SELECT IS_USED_LOCK({lock})").stdout.strip()
        assert holder.isdigit(), holder
        assert database.maria.client(f"KILL {holder}").returncode == 0

    try:
        servers.append(start(tmp_path / "s0", config))
        first = serving(servers[0])
        # One token for every server: they share the database and its signing secret.
        watch.headers = bearer(token(first)["access_token"])
        watch.bases.append(first)
        # A session that waits for the lock gets it the moment the claim's connection ends.
        waiter = subprocess.Popen(
            ["mariadb", "--no-defaults", "--socket=" + database.maria.sock, "-uroot", "-N", "-B",
             "--unbuffered", "-e",
             f"SELECT GET_LOCK({lock}, 60); SELECT SLEEP(1); SELECT RELEASE_LOCK({lock})"],
            stdout=subprocess.PIPE, text=True)
        try:
            while database.maria.client(
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = "
                    "'User lock'").stdout.strip() != "1":
                time.sleep(0.05)
            kill_claim()
            assert waiter.stdout.readline().strip() == "1"
            taken = time.monotonic()
            assert servers[0].wait(timeout=60) == 13, "\n".join(servers[0].lines)
            # The session gives the lock back.
            assert waiter.wait(timeout=60) == 0
        finally:
            end_process(waiter, signal.SIGKILL)
        assert watch.served(0, taken) == [], watch.answers
        errors = [line for line in servers[0].lines if "\terror\t" in line]
        assert len(errors) == 1 and "critical error. stopping." in errors[0], errors
        assert fields(errors[0])["during"] == "database claim", errors
        assert servers[0].lines[-1].endswith("\tinfo\tshut down. the end."), servers[0].lines

        # The race: the holder's claim ends while another server starts.
        for round_ in range(3):
            holder = len(servers)
            servers.append(start(tmp_path / f"s{holder}", config))
            watch.bases.append(serving(servers[holder]))
            kill_claim()
            servers.append(start(tmp_path / f"s{holder + 1}", config))
            codes = {}
            deadline = time.monotonic() + 120
            while len(codes) < 1:
                for i in (holder, holder + 1):
                    if servers[i].proc.poll() is not None:
                        codes[i] = servers[i].proc.returncode
                assert time.monotonic() < deadline, codes
                time.sleep(0.05)
            # One of the two ended with exit code 13; the other serves.
            (ended, code), = codes.items()
            assert code == 13, "\n".join(servers[ended].lines)
            survivor = holder + 1 if ended == holder else holder
            if survivor == holder + 1:
                watch.bases.append(serving(servers[survivor]))
            else:
                watch.bases.append("http://127.0.0.1:1")  # never served
            assert requests.get(watch.bases[survivor] + "/api", timeout=30).status_code == 200
            first_served = min(a[1] for a in watch.served(survivor))
            assert watch.served(ended, first_served) == [], watch.answers
            servers[survivor].proc.send_signal(signal.SIGTERM)
            assert servers[survivor].wait(timeout=60) == 0
    finally:
        watch.stop()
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
