"""Scripts and the disk, black-box on SQLite with a data directory on a file system of its own
(384 MiB in memory): scripts that fill their disks never take the server's room nor its
bookkeeping of them, a start without a byte free is refused for room, whatever stands where the
server keeps its files in a script's directory is never followed, and a program text that
cannot fit under the disk limit never answers 200 without running."""
import json
import os
import stat
import subprocess

import pytest
import requests

from conftest import BINARY, bearer, login, script_data, scripts_server
from test_scripts import Api, host_lacks, script_processes
from test_things import eventually

MiB = 1 << 20
DATA_DISK = 384 * MiB
LIMIT = 64 * MiB
RESERVE = 32 * MiB

# Writes files of 1 MiB until its disk refuses one, then empty files until no inode is left,
# says so, and stays.
FILLER = """
const fs = require("fs"), part = Buffer.alloc(1 << 20, 1);
let n = 0;
try { for (;;) fs.writeFileSync(`w${n++}`, part); } catch (e) { console.log("bytes", e.code); }
try { for (;;) fs.closeSync(fs.openSync(`e${n++}`, "w")); } catch (e) { console.log("inodes", e.code); }
console.log("%s");
setInterval(() => {}, 1000);
"""


class Disk:
    """A server whose data directory is a file system of DATA_DISK bytes, with scripts of LIMIT."""

    def __init__(self, tmp):
        self.tmp = tmp
        script_data(tmp)
        self.data = os.path.realpath(tmp / "data")
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DATA_DISK},mode=0711", "tmpfs",
                        self.data], check=True)
        self.server = None
        self.start()

    def start(self):
        self.server = scripts_server(self.tmp, {
            "Configor_Module_Workflow_Limits_Disk": str(LIMIT),
            "Configor_Module_Workflow_Limits_DiskReserve": str(RESERVE)})
        self.api = Api(self.server, self.tmp)
        self.base = self.api.base

    def free(self):
        vfs = os.statvfs(self.data)
        return vfs.f_bavail * vfs.f_frsize

    def close(self):
        if self.server:
            self.server.stop()
        subprocess.run(["umount", "-l", self.data], check=False)


@pytest.fixture(scope="module")
def disk(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    if host_lacks():
        pytest.skip(host_lacks())
    d = Disk(tmp_path_factory.mktemp("disk"))
    try:
        yield d
    finally:
        d.close()


def refused_for_room(r):
    """Whether `r` is a start refused because the data disk or the loop devices have no room."""
    return r.status_code == 503 and r.json()["error"].startswith("scripts cannot start: ")


def test_scripts_filling_their_disks_never_take_the_servers(disk):
    api = disk.api
    started, refused = [], []
    for i in range(10):
        sid = api.create(f"fill{i}", FILLER % "full")
        r = api.call("POST", f"/{sid}/start")
        if r.status_code == 200:
            started.append(sid)
        else:
            assert refused_for_room(r), r.text
            assert str(disk.tmp) not in r.text and disk.data not in r.text, r.text
            refused.append(sid)
            assert api.state(sid) == "not running"
    assert started, "the disk holds a few scripts' disks"
    assert refused, "and not ten of them beside its reserve"
    assert disk.server.wait_line("\tscript not started\t")
    for sid in started:
        assert eventually(lambda: "full" in api.stdout(sid), 120), api.stdout(sid)
        assert "bytes ENOSPC" in api.stdout(sid), api.stdout(sid)
    # Whatever the scripts wrote, the server keeps its reserve and serves every tenant's writes.
    assert disk.free() > RESERVE // 2, disk.free()
    assert login(disk.base).status_code == 200
    things = disk.base + "/api/v4/things"
    headers = bearer(api.token["access_token"])
    for n in range(5):
        r = requests.post(things, json={"name": f"lamp{n}", "@type": "virtual.virtual"},
                          headers=headers, timeout=30)
        assert r.status_code == 201, r.text
        r = requests.post(f"{things}/lamp{n}/properties", json={"name": "level", "type": "float64"},
                          headers=headers, timeout=30)
        assert r.status_code == 201, r.text
        r = requests.put(f"{things}/lamp{n}/properties/level", json={"level": n}, headers=headers,
                         timeout=30)
        assert r.status_code == 202, r.text
    assert disk.server.proc.poll() is None
    for sid in started + refused:
        assert api.call("DELETE", f"/{sid}").status_code == 204


def test_a_script_that_filled_its_disk_leaves_every_change_whole(disk):
    api = disk.api
    sid = api.create("full", FILLER % "v1")
    api.start(sid)
    assert eventually(lambda: "v1" in api.stdout(sid), 120), api.stdout(sid)
    assert "inodes" in api.stdout(sid), api.stdout(sid)

    def agree(running, name, marker):
        """GET, the process, and the program the process runs say the same."""
        got = api.call("GET", f"/{sid}").json()
        assert (got["name"], got["state"]["status"]) == \
            (name, "running" if running else "not running")
        if running:
            assert eventually(lambda: marker in api.stdout(sid), 60), api.stdout(sid)
            assert eventually(lambda: len(script_processes(api.grpc, sid)) == 1, 30)
        else:
            assert not script_processes(api.grpc, sid)

    for method, path, body, data in [("POST", "/stop", None, None),
                                     ("POST", "/start", None, None),
                                     ("PUT", "", {"name": "renamed"}, None),
                                     ("PUT", "/code", None, FILLER % "v2"),
                                     ("POST", "/restart", None, None)]:
        r = api.call(method, f"/{sid}{path}", body=body, data=data)
        assert r.status_code == 200, (method, path, r.text)
        assert disk.data not in r.text
        running = path != "/stop"
        agree(running, "renamed" if method == "PUT" or path == "/restart" else "full",
              "v2" if path in ("/code", "/restart") else "v1")
    assert api.call("GET", f"/{sid}/code").text == FILLER % "v2"
    # The server's restart: the script runs the new text again.
    disk.server.stop()
    disk.start()
    assert eventually(lambda: "v2" in disk.api.stdout(sid), 120), disk.api.stdout(sid)
    got = disk.api.call("GET", f"/{sid}").json()
    assert (got["name"], got["state"]["status"]) == ("renamed", "running")
    assert disk.api.call("DELETE", f"/{sid}").status_code == 204


# Tries to take the server's entries of its directory, says what came of it, and stays.
TAKER = """
const fs = require("fs"), tried = {};
for (const [what, fn] of [["rename .server", () => fs.renameSync(".server", "aside")],
                          ["remove package.json", () => fs.unlinkSync("package.json")],
                          ["replace script.js", () => fs.renameSync("own", "script.js")]]) {
  fs.writeFileSync("own", "the script's own");
  try { fn(); tried[what] = "done"; } catch (e) { tried[what] = e.code; }
}
console.log(JSON.stringify(tried));
console.log("%s");
setInterval(() => {}, 1000);
"""


def snapshot(top):
    """path -> owner, group, mode and bytes (or where a link leads) of `top` and all below it,
    links not followed."""
    out = {}
    for root, dirs, files in os.walk(top):
        for path in [root] + [os.path.join(root, n) for n in dirs + files]:
            st = os.lstat(path)
            what = (st.st_uid, st.st_gid, st.st_mode, st.st_nlink)
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    what += (f.read(),)
            elif stat.S_ISLNK(st.st_mode):
                what += (os.readlink(path),)
            out[path] = what
    return out


def taken(api, sid, marker):
    """Waits for the TAKER's run that says `marker`: the script could take none of the server's
    entries of its directory."""
    assert eventually(lambda: marker in api.stdout(sid), 60), api.stdout(sid)
    tried = json.loads(api.stdout(sid).splitlines()[0])
    assert tried == {"rename .server": "EPERM", "remove package.json": "EPERM",
                     "replace script.js": "EPERM"}, tried


def test_what_stands_where_the_server_keeps_a_scripts_files_is_never_followed(disk, tmp_path):
    """What a script that could rename the server's entries would leave there (this one cannot:
    the test puts it there as root): stop and new program text write nothing outside its disk,
    and the other script runs its own program."""
    api = disk.api
    other_code = 'console.log("other"); setInterval(() => {}, 1000);'
    other = api.create("other", other_code)
    api.start(other)
    sid = api.create("taker", TAKER % "v0")
    api.start(sid)
    taken(api, sid, "v0")
    mine, theirs = api.script_dir(sid), api.script_dir(other)
    host = tmp_path / "host"
    (host / "empty").mkdir(parents=True)
    for name in ("package.json", "script.js"):
        (host / name).write_text(f"the host's {name}")
        os.chown(host / name, 4321, 4321)
        os.chmod(host / name, 0o644)
    before = {**snapshot(theirs), **snapshot(host)}

    def replace(target, n):
        os.rename(mine / ".server", mine / f"aside{n}")
        os.symlink(target, mine / ".server")

    for n, target in enumerate([theirs, host, host / "empty"], 1):
        replace(target, f"{n}a")
        r = api.call("POST", f"/{sid}/stop")
        assert r.status_code == 200, r.text
        assert api.state(sid) == "not running"
        replace(target, f"{n}b")
        r = api.call("PUT", f"/{sid}/code", data=TAKER % f"v{n}")
        assert r.status_code == 200, r.text
        api.start(sid)
        taken(api, sid, f"v{n}")
        assert {**snapshot(theirs), **snapshot(host)} == before, target
    # The other script's next run is its own program.
    assert api.call("POST", f"/{other}/restart").status_code == 200
    assert eventually(lambda: api.stdout(other) == "other\n", 60), api.stdout(other)
    assert api.call("GET", f"/{other}/code").text == other_code
    for s in (sid, other):
        assert api.call("DELETE", f"/{s}").status_code == 204


def test_a_script_cannot_block_its_stop(disk):
    """Directories named like the server's files where it keeps them: the stop ends the script,
    which stays stopped, also after the server's restart."""
    api = disk.api
    sid = api.create("blocker", TAKER % "up")
    api.start(sid)
    taken(api, sid, "up")
    mine = api.script_dir(sid)
    os.rename(mine / ".server", mine / "aside")
    for name in ("package.json", "script.js"):
        os.makedirs(mine / ".server" / name / "x")
        os.unlink(mine / name)
        os.makedirs(mine / name / "x")
    r = api.call("POST", f"/{sid}/stop")
    assert r.status_code == 200, r.text
    assert api.state(sid) == "not running"
    assert not script_processes(api.grpc, sid)
    disk.server.stop()
    disk.start()
    assert disk.api.state(sid) == "not running"
    assert not script_processes(disk.api.grpc, sid)
    assert disk.api.call("DELETE", f"/{sid}").status_code == 204


def fill(path):
    """Fills the file system of `path` to its last byte with the file `path`."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        for size in (MiB, 4096, 1):
            chunk = b"\0" * size
            try:
                while True:
                    os.write(fd, chunk)
            except OSError as e:
                assert e.errno == 28, e  # ENOSPC
    finally:
        os.close(fd)


def test_a_start_without_a_byte_free_is_refused_for_room(disk):
    api = disk.api
    sid = api.create("late", 'console.log("ran"); setInterval(() => {}, 1000);')
    filler = os.path.join(disk.data, "filler")
    fill(filler)
    try:
        assert disk.free() == 0
        r = api.call("POST", f"/{sid}/start")
        assert r.status_code == 503, r.text
        error = r.json()["error"]
        assert error.startswith("scripts cannot start: the data directory's disk has no room"), \
            error
        assert "0.0 MiB free above the 32.0 MiB the server keeps" in error, error
        assert api.state(sid) == "not running"
    finally:
        os.unlink(filler)
    api.start(sid)
    assert eventually(lambda: api.stdout(sid) == "ran\n", 60), api.stdout(sid)
    # Refused at the server's start (with room for the script's files, not for its disk): one
    # line at warn level says so.
    disk.server.stop()
    subprocess.run(["umount", "-l", str(api.script_dir(sid))], check=True)
    os.unlink(f"{api.script_dir(sid)}.disk")
    fill(filler)
    os.truncate(filler, os.path.getsize(filler) - MiB)
    try:
        disk.start()
        line = disk.server.wait_line(f'\tscript not started\t{{"workflow": "{sid}"')
        assert "\twarn\t" in line, line
        assert "error booting workflow" not in "\n".join(disk.server.lines)
    finally:
        os.unlink(filler)
    disk.api.start(sid)
    assert eventually(lambda: disk.api.stdout(sid) == "ran\n", 60), disk.api.stdout(sid)
    assert disk.api.call("DELETE", f"/{sid}").status_code == 204


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("small")
    server = scripts_server(tmp, {"Configor_Module_Workflow_Limits_Disk": str(MiB)})
    try:
        yield Api(server, tmp)
    finally:
        server.stop()


def test_a_program_that_cannot_fit_under_the_disk_limit_is_refused_where_given(small):
    sid = small.create("tight", 'console.log("small"); setInterval(() => {}, 1000);')
    big = "//" + "x" * (3 * MiB // 2) + "\nconsole.log('big');"
    r = small.call("PUT", f"/{sid}/code", data=big)
    assert r.status_code == 413, r.text
    assert r.json()["error"].startswith("program text too large for the disk limit of 1 MiB"), \
        r.text
    assert small.call("GET", f"/{sid}/code").text.startswith('console.log("small")')
    for _ in range(2):
        small.start(sid)
        assert eventually(lambda: small.stdout(sid) == "small\n", 60), small.stdout(sid)
        assert small.state(sid) == "running"
        assert small.call("POST", f"/{sid}/stop").status_code == 200
