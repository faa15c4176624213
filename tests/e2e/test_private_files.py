"""What the server keeps on disk is its own: another host account reads nothing of the data
directory or of the database, also where an older version left them wider, and writes nothing
of the scripts' tree but the scripts' own directories; a file read back at
the start is taken only as the regular file the server made there (a link, a directory or a FIFO
stops the start with one line naming it, and a link's target is left as it is); a database file
with a second name is refused before it is opened; a full data disk answers writes with errors
and the server runs on."""
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, end_process, eventually, \
    fields, scripts_server, token

OTHER_ACCOUNT = 12345


def start(where, config=ADMIN_CONFIG):
    (where / "config.yml").write_text(config)
    return Server(["-single-tenancy", "-apiport=0", "-grpcport=0"], where, clean_env())


def serving(s):
    """The base address of a server that has started, and an administrator's headers."""
    port = fields(s.wait_line("REST API listening", timeout=120))["port"]
    s.wait_line("\tinfo\tstarted", timeout=120)
    base = f"http://127.0.0.1:{port}"
    return base, bearer(token(base)["access_token"])


def refusal(s):
    """The error of the one line a refused start ends with (exit code 13)."""
    assert s.wait(timeout=120) == 13, "\n".join(s.lines)
    return fields(s.wait_line("critical error. stopping."))["error"]


@pytest.fixture
def passable():
    """A working directory that other accounts may pass into (pytest's own are its user's only),
    so that only the server's modes keep them out."""
    from pathlib import Path

    where = Path(tempfile.mkdtemp(prefix="veyra-private-"))
    os.chmod(where, 0o711)
    yield where
    shutil.rmtree(where, ignore_errors=True)


def readable_by_another_account(paths):
    """Those of `paths` that the account OTHER_ACCOUNT can read (a file) or list (a directory)."""
    probe = (
        "import json, os, sys\n"
        "out = []\n"
        "for p in json.load(sys.stdin):\n"
        "    try:\n"
        "        os.listdir(p) if os.path.isdir(p) else open(p, 'rb').read(1)\n"
        "        out.append(p)\n"
        "    except OSError:\n"
        "        pass\n"
        "print(json.dumps(out))\n")
    r = subprocess.run(["setpriv", f"--reuid={OTHER_ACCOUNT}", f"--regid={OTHER_ACCOUNT}",
                        "--clear-groups", sys.executable, "-c", probe],
                       input=json.dumps([str(p) for p in paths]), capture_output=True, text=True,
                       timeout=60, check=True)
    return json.loads(r.stdout)


def kept(where):
    """What the server keeps: the data directory with everything below it and the database's
    files."""
    out = [where / "data"]
    for root, dirs, files in os.walk(where / "data"):
        out += [os.path.join(root, n) for n in dirs + files]
    return out + sorted(where.glob("veyra.db*"))


def test_another_account_reads_nothing_the_server_keeps(passable):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    if os.geteuid() != 0:
        pytest.skip("reading as another account needs root")
    from test_appdesigner import API, fixture

    s = start(passable)
    try:
        base, headers = serving(s)
        things = f"{base}/api/v4/things"
        assert requests.post(things, json={"name": "tank", "@type": "virtual.virtual"},
                             headers=headers, timeout=30).status_code == 201
        apps = f"{base}{API}/v1/apps"
        assert requests.post(apps, files={"name": (None, "app"), "creationType": (None, "Empty"),
                                          "model": (None, '{"pages":[]}'),
                                          "modelSchemaVersion": (None, "0")},
                             headers=headers, timeout=30).status_code == 201
        assert requests.post(f"{apps}/app/res",
                             files={"title": (None, "Logo"),
                                    "media": ("30x60.png", fixture("30x60.png"))},
                             headers=headers, timeout=30).status_code == 201
    finally:
        end_process(s.proc)
    # What an older version made with wider modes.
    for path in kept(passable):
        os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)

    s = start(passable)
    try:
        base, headers = serving(s)
        paths = kept(passable)
        names = {os.path.relpath(p, passable) for p in paths}
        assert {"veyra.db", "veyra.db-wal", "veyra.db-shm", "veyra.db.lock", "data/history.db",
                "data/history.db-lock", "data/history.wal.0", "data/history.wal.1",
                "data/appdesigner"} <= names, names
        assert any(n.startswith("data/appdesigner/") and n.endswith("/media/1") for n in names)
        modes = {os.path.relpath(p, passable): os.stat(p).st_mode & 0o777 for p in paths}
        assert modes.pop("data") == 0o711
        assert {n: m for n, m in modes.items() if m != (0o700 if os.path.isdir(passable / n)
                                                        else 0o600)} == {}
        assert readable_by_another_account(paths) == []
        assert not [line for line in s.lines if "could not be made private" in line], s.lines
        # The server reads and writes on.
        assert requests.get(f"{base}/api/v4/things/tank", headers=headers,
                            timeout=30).status_code == 200
    finally:
        end_process(s.proc)


def writable_by_others(top, skip):
    """The paths below `top` (links aside) that group or others may write, but those below a
    directory that `skip` names by its path relative to `top`."""
    out = []
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not skip(os.path.relpath(os.path.join(root, d), top))]
        for name in dirs + files:
            st = os.lstat(os.path.join(root, name))
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o022:
                out.append((os.path.relpath(os.path.join(root, name), top), oct(st.st_mode)))
    return out


def test_after_the_scripts_tree_was_opened_to_all_a_start_gives_it_back_to_the_server(passable):
    """An older run's `chmod -R a+rwX` of the scripts' tree: the next start leaves nothing in the
    data directory that another user may write, but the scripts' own directories, and the
    library is the server's again; an operator's file beside it keeps its modes."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    from test_scripts import Api

    def scripts_stop(s):
        s.proc.send_signal(signal.SIGTERM)
        assert s.wait() == 0, "\n".join(s.lines[-30:])

    s = scripts_server(passable)
    try:
        sid = Api(s, passable).create("kept", "setInterval(() => {}, 1000);")
        scripts_stop(s)
    finally:
        s.stop()
    data = passable / "data"
    workflows = data / "workflows"
    subprocess.run(["chmod", "-R", "a+rwX", str(workflows)], check=True)
    assert writable_by_others(data, lambda rel: False)
    (data / "operator.txt").write_text("mine")
    os.chmod(data / "operator.txt", 0o664)

    s = scripts_server(passable)
    try:
        api = Api(s, passable)
        assert api.state(sid) == "not running"
        # What the trash holds (the scripts' directories of the run before) goes at once.
        assert eventually(lambda: not any((workflows / ".trash").iterdir()), 120)
        own = re.compile(r"^workflows/\d+$")
        assert writable_by_others(data, own.match) == [("operator.txt", "0o100664")]
        library = workflows / "node_modules" / "ovrant-wot" / "index.js"
        assert (os.stat(library).st_uid, os.stat(library).st_mode & 0o777) == (os.geteuid(),
                                                                                0o644)
        scripts_stop(s)
    finally:
        s.stop()


@pytest.mark.parametrize("name,kind", [("data/history.wal.0", "a symbolic link"),
                                       ("data/history.wal.1", "a directory"),
                                       ("data/history.wal.0", "a FIFO"),
                                       ("veyra.db.lock", "a symbolic link")])
def test_a_file_read_back_that_is_not_the_servers_stops_the_start(tmp_path, name, kind):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    (tmp_path / "data").mkdir()
    other = tmp_path / "other"
    other.write_bytes(b"another file's content")
    os.chmod(other, 0o644)
    at = tmp_path / name
    if kind == "a symbolic link":
        at.symlink_to(other)
    elif kind == "a directory":
        at.mkdir()
    else:
        os.mkfifo(at)
    s = start(tmp_path)
    try:
        error = refusal(s)
        # Named as the configuration names it.
        assert error.startswith(f"./{name} is {kind}, not a regular file of one name: "), error
        assert "put that file in its place, or remove what stands there" in error
        assert other.read_bytes() == b"another file's content"
        assert os.stat(other).st_mode & 0o777 == 0o644
        assert not [line for line in s.lines if "\tfatal\t" in line or "SIG" in line], s.lines
    finally:
        s.stop()


def test_a_database_file_with_a_second_name_is_refused(tmp_path):
    """Server A killed leaves what it acknowledged in the log beside its name; B started on a hard
    link elsewhere would serve the file without it. B is refused, and A on its own name serves
    all it acknowledged."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    a_dir, b_dir = tmp_path / "a", tmp_path / "b"
    a_dir.mkdir()
    b_dir.mkdir()
    a = start(a_dir)
    try:
        base, headers = serving(a)
        assert requests.post(f"{base}/api/v4/things", json={"name": "acked",
                                                          "@type": "virtual.virtual"},
                             headers=headers, timeout=30).status_code == 201
    finally:
        end_process(a.proc, signal.SIGKILL)
    assert (a_dir / "veyra.db-wal").exists()

    os.link(a_dir / "veyra.db", b_dir / "veyra.db")
    b = start(b_dir)
    try:
        error = refusal(b)
        assert error.startswith(f"database file {b_dir / 'veyra.db'} has 2 names (hard links): "),\
            error
        assert "remove the other names" in error
        assert not (b_dir / "veyra.db-wal").exists()
    finally:
        b.stop()

    os.unlink(b_dir / "veyra.db")
    a = start(a_dir)
    try:
        base, headers = serving(a)
        assert requests.get(f"{base}/api/v4/things/acked", headers=headers,
                            timeout=30).status_code == 200
    finally:
        a.stop()


def test_a_full_data_disk_answers_errors_and_the_server_runs_on(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m,nosuid,nodev", "tmpfs",
                       str(disk)], capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs")
    s = None
    try:
        s = start(disk)
        base, headers = serving(s)
        things = f"{base}/api/v4/things"
        assert requests.post(things, json={"name": "tank", "@type": "virtual.virtual"},
                             headers=headers, timeout=30).status_code == 201
        assert requests.post(f"{things}/tank/properties", json={"name": "level",
                                                                "type": "float64"},
                             headers=headers, timeout=30).status_code == 201
        # SQLite's shared index, which it writes through a mapping, has its room already.
        assert os.stat(disk / "veyra.db-shm").st_blocks * 512 >= 256 << 10

        with open(disk / "filler", "wb") as f:
            try:
                while True:
                    f.write(b"x" * (1 << 20))
                    f.flush()
            except OSError:
                pass
        for last in (4096, 1):  # the disk's last bytes
            try:
                with open(disk / "filler", "ab") as f:
                    while True:
                        f.write(b"x" * last)
                        f.flush()
            except OSError:
                pass

        answers = []
        for n in range(20):
            answers.append(requests.put(f"{things}/tank/properties/level", json={"level": n},
                                        headers=headers, timeout=30).status_code)
            answers.append(requests.post(things, json={"name": f"tank{n}",
                                                       "@type": "virtual.virtual"},
                                         headers=headers, timeout=30).status_code)
        assert s.proc.poll() is None, "\n".join(s.lines[-30:])
        # Refused for room (SQLite's log reuses what it took before: some go through), never
        # for anything else.
        assert 500 in answers and set(answers) <= {500, 201, 202}, answers
        assert [line for line in s.lines
                if "\terror\t" in line and "database or disk is full" in line], s.lines[-30:]
        assert requests.get(f"{base}/api", timeout=30).status_code == 200

        os.unlink(disk / "filler")
        assert requests.put(f"{things}/tank/properties/level", json={"level": 1},
                            headers=headers, timeout=30).status_code == 202
        assert requests.post(things, json={"name": "after", "@type": "virtual.virtual"},
                             headers=headers, timeout=30).status_code == 201
        assert s.proc.poll() is None
    finally:
        if s:
            s.stop()
        subprocess.run(["umount", "-l", str(disk)], check=False)
