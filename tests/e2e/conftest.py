"""Fixtures and helpers of the end-to-end tests: the built binary, run in a temporary directory;
its log lines, ports and database; logging in."""
import json
import os
import queue
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading

import pytest

BINARY = os.environ.get("VEYRA_BINARY", "")
if os.environ.get("VEYRA_PB"):
    sys.path.insert(0, os.environ["VEYRA_PB"])
    # The standard library's token module is loaded already; the generated package of the same
    # name carries its contents along, so it may take its place.
    if not hasattr(sys.modules.get("token"), "__path__"):
        sys.modules.pop("token", None)

# Every REST exchange a test makes through `requests` is written to
# $VEYRA_EXCHANGES/<test file>.jsonl when that is set (or to the directory given to
# record_exchanges), for test_openapi.py to check against the REST document. Only requests below
# /api/ on a loopback address count; bodies over 256 KB and bodies that are not text (JSON, text
# or multipart in UTF-8) are left out.
_EXCHANGE_BODY_LIMIT = 256 * 1024


def _exchange_body(data, content_type):
    # A body sent from an iterator (chunked) is gone once sent: not kept.
    if data is not None and not isinstance(data, (str, bytes, bytearray)):
        return None
    if data is None or len(data) == 0:
        return ""
    if len(data) > _EXCHANGE_BODY_LIMIT or not re.search(r"json|text|multipart", content_type or ""):
        return None
    if isinstance(data, str):
        return data
    try:
        return bytes(data).decode("utf-8")
    except (UnicodeDecodeError, TypeError):
        return None


def record_exchanges(directory):
    import urllib.parse

    import requests

    os.makedirs(directory, exist_ok=True)
    name = next((os.path.basename(a) for a in sys.argv if re.search(r"test_\w+\.py$", a)),
                "session")
    path = os.path.join(directory, name.replace(".py", ".jsonl"))
    lock = threading.Lock()
    out = open(path, "w", encoding="utf-8")
    send = requests.Session.send

    def recording_send(self, request, **kwargs):
        response = send(self, request, **kwargs)
        url = urllib.parse.urlsplit(request.url)
        if url.hostname not in ("127.0.0.1", "localhost") or not url.path.startswith("/api/"):
            return response
        req_type = request.headers.get("Content-Type", "")
        res_type = response.headers.get("Content-Type", "")
        streamed = kwargs.get("stream", False) and not response._content_consumed
        record = {
            "test": os.environ.get("PYTEST_CURRENT_TEST", "").split(" ")[0],
            "method": request.method, "path": url.path, "query": url.query,
            "token_headers": [h for h in ("Authorization", "Sec-WebSocket-Protocol")
                              if h in request.headers],
            "request_type": req_type, "request_body": _exchange_body(request.body, req_type),
            "status": response.status_code, "response_type": res_type,
            "response_body": None if streamed else _exchange_body(response.content, res_type),
        }
        with lock:
            out.write(json.dumps(record) + "\n")
            out.flush()
        return response

    requests.Session.send = recording_send


if os.environ.get("VEYRA_EXCHANGES"):
    record_exchanges(os.environ["VEYRA_EXCHANGES"])


# Environment variables of the server that must not leak in from the caller.
_PREFIXES = ("CONFIGOR", "Configor", "X_", "INTERNAL_", "Internal_")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(_PREFIXES)}
    env["TZ"] = "UTC"
    env.update(extra)
    return env


class Run:
    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout
        self.err = proc.stderr
        self.lines = [l for l in proc.stdout.splitlines() if l]


@pytest.fixture
def veyra(tmp_path):
    """Runs the binary to its end in a temporary working directory."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")

    def run(*args, env=None, config=None, timeout=60):
        if config is not None:
            (tmp_path / "config.yml").write_text(config)
        proc = subprocess.run([BINARY, *args], cwd=tmp_path, env=clean_env(**(env or {})),
                              capture_output=True, text=True, timeout=timeout)
        return Run(proc)

    run.dir = tmp_path
    return run


# A configuration that starts without a mail server, on a fresh SQLite database and on ports the
# system chooses (the defaults are 8080 and 8081; the flags override these). Without scripts
# too: each start would install the script library (about 60 MB) into its data directory; the
# tests of scripts switch them on (SCRIPTS_CONFIG).
BASIC_CONFIG = """\
database:
  sql:
    dialect: sqlite3
    path: ./veyra.db
module:
  email:
    disable: true
  workflow:
    disable: true
veyra:
  ports:
    api: 0
    grpc: 0
internal:
  baseurl: http://localhost:8080
  datadir: ./data
"""

# The same with the first administrator's address and password set, for tests that log in.
ADMIN_EMAIL, ADMIN_PASSWORD = "admin@example.com", "secret123"
ADMIN_CONFIG = BASIC_CONFIG + f"  initialemail: {ADMIN_EMAIL}\n  initialpw: {ADMIN_PASSWORD}\n"
# The same with scripts.
SCRIPTS_CONFIG = ADMIN_CONFIG.replace("  workflow:\n    disable: true\n", "")


class Server:
    """A running server process whose output lines are collected as they come."""

    def __init__(self, args, cwd, env, nofile=None):
        """`nofile`: the descriptor limit of the server, soft and hard, as a service has it."""
        import resource
        import threading

        self.lines = []
        self._cond = threading.Condition()
        # The server hands the secret of its internal listeners over on this pipe at its start.
        secret_read, secret_write = os.pipe()
        env = dict(env, VEYRA_SECRET_FD=str(secret_write))
        limit = None if nofile is None else (
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)))
        self.proc = subprocess.Popen([BINARY, *args], cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, pass_fds=(secret_write,),
                                     preexec_fn=limit)
        os.close(secret_write)
        self._secret_pipe = os.fdopen(secret_read, "r")
        self._secret = None
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, needle, timeout=60):
        """The first line that holds `needle`, waiting for it at most `timeout` seconds."""
        import time

        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"no line with {needle!r} in:\n" + "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def port(self, listener, timeout=120):
        """The port of a listener ("http.external", "grpc.internal", ...) from its start line.
        Listeners start after every module: a first start that unpacks the script library takes
        over a minute on two busy cores under the sanitizers."""
        return fields(self.wait_line(f"{listener}  \tstarting server", timeout))["port"]

    def secret(self):
        """The secret that calls to the internal listeners carry: gRPC metadata "x-internal-secret"
        and the HTTP header "X-Internal-Secret". Read once the server has handed it over."""
        import select

        if self._secret is None:
            ready, _, _ = select.select([self._secret_pipe], [], [], 60)
            assert ready, "the server handed no secret over within 60 s"
            self._secret = self._secret_pipe.readline().strip()
            self._secret_pipe.close()
            assert self._secret, "the server handed no secret over"
        return self._secret

    def wait(self, timeout=120):
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait()


def internal_channel(server, secret=True):
    """A gRPC channel to the server's internal listener. Its calls carry the server's secret, or
    `secret` when that is a text (False: none), in the metadata."""
    import collections

    import grpc

    given = server.secret() if secret is True else secret

    class Details(collections.namedtuple("Details", ("method", "timeout", "metadata",
                                                     "credentials", "wait_for_ready",
                                                     "compression")), grpc.ClientCallDetails):
        pass

    class WithSecret(grpc.UnaryUnaryClientInterceptor):
        def intercept_unary_unary(self, continuation, details, request):
            metadata = list(details.metadata or [])
            if given:
                metadata.append(("x-internal-secret", given))
            return continuation(Details(details.method, details.timeout, metadata,
                                        details.credentials, details.wait_for_ready,
                                        details.compression), request)

    channel = grpc.insecure_channel(f"127.0.0.1:{server.port('grpc.internal')}")
    return grpc.intercept_channel(channel, WithSecret())


_script_data = []  # the data directories made by script_data, removed when the tests end


def script_data(tmp):
    """Makes `tmp / "data"` a link to a data directory that the scripts' user may pass into: the
    sandbox is set up as that user, and pytest makes its directories for its own user alone."""
    import atexit
    import shutil
    import tempfile

    if (tmp / "data").exists():
        return
    def drop():
        # A killed server leaves its scripts' own file systems mounted in their directories.
        with open("/proc/self/mountinfo") as f:
            points = [line.split()[4] for line in f]
        for d in _script_data:
            for point in sorted((p for p in points if p.startswith(d + "/")), key=len,
                                reverse=True):
                subprocess.run(["umount", "-l", point], check=False)
            shutil.rmtree(d, ignore_errors=True)

    if not _script_data:
        atexit.register(drop)
    _script_data.append(tempfile.mkdtemp(prefix="veyra-data-"))
    os.chmod(_script_data[-1], 0o711)
    (tmp / "data").symlink_to(_script_data[-1])


def scripts_server(tmp, env=None, single_tenancy=True):
    """A server with scripts (SCRIPTS_CONFIG) in `tmp` on free ports, with its debug lines."""
    (tmp / "config.yml").write_text(SCRIPTS_CONFIG)
    script_data(tmp)
    tenancy = ["-single-tenancy"] if single_tenancy else []
    return Server(["-debug", *tenancy, f"-apiport={free_port()}", f"-grpcport={free_port()}"],
                  tmp, clean_env(**(env or {})))


@pytest.fixture
def server(tmp_path):
    """Starts the binary in a temporary working directory; killed at the end of the test."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    started = []

    def start(*args, env=None, config=BASIC_CONFIG):
        if config is not None:
            (tmp_path / "config.yml").write_text(config)
        s = Server(args, tmp_path, clean_env(**(env or {})))
        started.append(s)
        return s

    start.dir = tmp_path
    yield start
    for s in started:
        s.stop()


# A log line: date and time, level, the logger's name (padded) where there is one, the message and
# the fields as a JSON object where there are any, separated by tabs.
LINE = re.compile(r"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\t(\w+)\t(?:(\S+)\s*\t)?([^\t]*)(?:\t(\{.*\}))?$")


def fields(line):
    """The fields of a log line ({} when it has none); fails the test on a line of another form."""
    m = LINE.match(line)
    assert m, line
    return json.loads(m.group(4)) if m.group(4) else {}


def registered_routes(server):
    """The routes of the external router, as "METHOD pattern", from the debug log of a server
    started with -debug."""
    server.wait_line("\troute\t")
    return {f"{f['method']} {f['path']}" for f in
            (fields(line) for line in list(server.lines) if "\troute\t" in line)}


def eventually(fn, timeout=10):
    """The first true answer of `fn`, asked until `timeout` seconds have passed."""
    import time

    deadline = time.monotonic() + timeout
    while True:
        got = fn()
        if got or time.monotonic() > deadline:
            return got
        time.sleep(0.02)


_reserved_ports = []  # the locks of the ports this process handed out, held until it exits


def free_port():
    """A port that no socket of any address holds at the time of the call, and that no other test
    process is handed while this one runs, for a server to listen on.

    It is drawn below the system's range of ports for outgoing connections: a port of that range
    can be taken by any client's connection before the server binds it. The test files run side
    by side and a server binds its ports seconds after they were drawn, so each port handed out
    is reserved by a lock on a file of its own, which this process holds until it exits."""
    import fcntl
    import stat
    import tempfile

    # The directory is this user's own (and is made private), and no lock file is opened through
    # a link: another account could otherwise have the files made (or opened) where it chose.
    locks = os.path.join(tempfile.gettempdir(), f"veyra-test-ports-{os.getuid()}")
    os.makedirs(locks, mode=0o700, exist_ok=True)
    st = os.lstat(locks)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
        raise AssertionError(f"{locks} is not a directory of this user's own")
    if st.st_mode & 0o077:
        os.chmod(locks, 0o700)
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        first = int(f.read().split()[0])
    for _ in range(1000):
        port = random.randrange(max(1024, first - 10000), first)
        try:
            fd = os.open(os.path.join(locks, str(port)),
                         os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        except OSError:
            continue
        lock = os.fdopen(fd, "w")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            lock.close()
            continue
        with socket.socket(socket.AF_INET6) as sock:
            try:
                sock.bind(("::", port))
            except OSError:
                lock.close()
                continue
        _reserved_ports.append(lock)
        return port
    raise AssertionError("no free port found")


def sql(path, statement, *params):
    """Runs one statement on the SQLite database at `path` and commits; returns the rows."""
    con = sqlite3.connect(path, timeout=10)
    try:
        rows = con.execute(statement, params).fetchall()
        con.commit()
        return rows
    finally:
        con.close()


def login(base, email=ADMIN_EMAIL, password=ADMIN_PASSWORD, headers=None):
    """The answer of the login route of the server at `base` ("http://127.0.0.1:<port>"), asked
    with the extra `headers`."""
    import requests

    return requests.post(base + "/api/v4/auth/login", json={"email": email, "password": password},
                         headers=headers, timeout=30)


def token(base, email=ADMIN_EMAIL, password=ADMIN_PASSWORD):
    """The body of a login that must succeed: access and refresh token, tenant."""
    r = login(base, email, password)
    assert r.status_code == 200, r.text
    return r.json()


def history(base, headers, thing, prop):
    """The answer of the history route for the property `prop` of `thing` over the last two
    hours."""
    import requests

    return requests.get(base + f"/api/v4/things/{thing}/properties/{prop}/history",
                        params={"timespan": "2h"}, headers=headers, timeout=30)


def read_qr(path):
    """The JSON document in the QR code of the image at `path`. Only QR symbols are decoded:
    zbarimg's linear decoders now and then also read a barcode out of a QR pattern."""
    out = subprocess.run(["zbarimg", "--raw", "-q", "-Sdisable", "-Sqrcode.enable", str(path)],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def bearer(access_token):
    """The header that presents an access token."""
    return {"Authorization": "Bearer " + access_token}


def browser_driver(module):
    """The browser test's driver script of `module` (module/<module>/tests/browser/drive.cjs),
    the playwright-core that the build installed with the tests' Node.js clients, and the Chromium
    binary; skips the test
    when one of them or node is missing."""
    import pathlib
    import shutil

    script = pathlib.Path(__file__).resolve().parents[2] / f"module/{module}/tests/browser/drive.cjs"
    build = pathlib.Path(BINARY).resolve().parents[2]
    core = build / "tests/e2e/node/node_modules/playwright-core"
    chromium = os.environ.get("CHROMIUM", "/usr/bin/chromium")
    if not core.is_dir() or not shutil.which("node") or not os.path.exists(chromium):
        pytest.skip("browser, node or playwright-core not installed")
    return script, core, chromium


class StreamPeer:
    """The client end of a bidirectional gRPC stream: `open_stream(answers)` starts the call with
    an iterator of the messages to send; every message received is kept (None after the end) and
    answered with `answer(message)` unless that is None. `status` and `details` hold how the stream
    ended."""

    def __init__(self, open_stream, answer):
        self.answer = answer
        self.received = queue.Queue()
        self._answers = queue.Queue()
        self.status = None
        self.details = None

        def answers():
            while (item := self._answers.get()) is not None:
                yield item

        self.call = open_stream(answers())
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        try:
            for message in self.call:
                self.received.put(message)
                response = self.answer(message)
                if response is not None:
                    self._answers.put(response)
            self.status, self.details = self.call.code(), self.call.details()
        except Exception as e:  # the stream's end status
            self.status, self.details = e.code(), e.details()
        self.received.put(None)

    def next(self, timeout=5):
        return self.received.get(timeout=timeout)

    def ended(self, timeout=20):
        self.reader.join(timeout)
        return not self.reader.is_alive()

    def close(self):
        self.call.cancel()
        self._answers.put(None)
        self.reader.join(10)


def end_process(proc, sig=None, timeout=60):
    """Ends a running child process with `sig` (SIGTERM by default), killing it when it is not
    over within `timeout` seconds, and waits for its end."""
    import signal

    if proc and proc.poll() is None:
        proc.send_signal(sig or signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)


class PrivateMariaDB:
    """A MariaDB server of the test's own on a free loopback port, that the test may kill and
    start again on the same port and data directory. A user "veyra" (password "veyra-test") may
    create databases."""

    USER, PASSWORD = "veyra", "veyra-test"

    def __init__(self, work):
        import shutil

        self.work = work
        self.data, self.sock = work / "data", str(work / "mariadb.sock")
        self.port = free_port()
        self.proc = None
        for tool in ("mariadbd", "mariadb-install-db", "mariadb"):
            if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
                pytest.skip(tool + " missing (tools/install-deps.sh installs mariadb-server)")
        (work / "tmp").mkdir(parents=True, exist_ok=True)
        subprocess.run(["mariadb-install-db", "--no-defaults", "--user=" + _user(),
                        "--datadir=" + str(self.data),
                        "--auth-root-authentication-method=socket", "--skip-test-db",
                        "--tmpdir=" + str(work / "tmp")],
                       check=True, capture_output=True, timeout=120)
        self.start()
        self.client(f"CREATE USER '{self.USER}'@'127.0.0.1' IDENTIFIED BY '{self.PASSWORD}';"
                    f"GRANT ALL PRIVILEGES ON *.* TO '{self.USER}'@'127.0.0.1'; FLUSH PRIVILEGES;")

    def client(self, statement, timeout=10):
        return subprocess.run(["mariadb", "--no-defaults", "--socket=" + self.sock, "-uroot",
                               "-N", "-B", "-e", statement],
                              capture_output=True, text=True, timeout=timeout)

    def start(self, timeout=60):
        import time

        import shutil

        mariadbd = shutil.which("mariadbd") or "/usr/sbin/mariadbd"
        self.proc = subprocess.Popen(
            [mariadbd, "--no-defaults", "--user=" + _user(), "--datadir=" + str(self.data),
             "--socket=" + self.sock, "--pid-file=" + str(self.work / "mariadb.pid"),
             "--tmpdir=" + str(self.work / "tmp"), "--port=" + str(self.port),
             "--bind-address=127.0.0.1", "--skip-name-resolve", "--innodb-buffer-pool-size=32M",
             "--log-error=" + str(self.work / "mariadb.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while self.client("SELECT 1").returncode != 0:
            assert self.proc.poll() is None, (self.work / "mariadb.log").read_text()
            assert time.monotonic() < deadline, "MariaDB did not start"
            time.sleep(0.1)

    def stop(self, sig=None, timeout=60):
        """Ends the server with `sig` (SIGTERM by default) and waits for its end."""
        end_process(self.proc, sig, timeout)

    def config(self, name):
        """The database section of a server configuration on database `name`."""
        return (f"database:\n  sql:\n    dialect: maria\n    name: {name}\n    host: 127.0.0.1\n"
                f"    port: {self.port}\n    user: {self.USER}\n    password: {self.PASSWORD}\n")


class SharedDatabase:
    """One database for several server processes: an SQLite file in `tmp`, or with backend
    "maria" a database on a private MariaDB server (the test is skipped where MariaDB is
    missing). Stop it at the end."""

    SQLITE = "database:\n  sql:\n    dialect: sqlite3\n    path: ./veyra.db\n"

    def __init__(self, backend, tmp):
        self.tmp = tmp
        self.maria = PrivateMariaDB(tmp / "mariadb") if backend == "maria" else None

    def config(self, config):
        """`config`, a configuration that begins with the SQLite file ./veyra.db, on this
        database; the first server started on it creates it."""
        assert config.startswith(self.SQLITE), config
        if self.maria:
            return self.maria.config("shared") + "    create: true\n" + config[len(self.SQLITE):]
        return config.replace("path: ./veyra.db", f"path: {self.tmp / 'veyra.db'}", 1)

    def stop(self):
        if self.maria:
            self.maria.stop(signal.SIGKILL)


def _user():
    import pwd

    return pwd.getpwuid(os.getuid()).pw_name


class PrivateInflux:
    """An InfluxDB 1.x server of the test's own on free loopback ports, with authentication on
    and an administrator "veyra" (password "veyra-test"), that the test may stop and start again
    on the same ports and directories."""

    USER, PASSWORD = "veyra", "veyra-test"

    def __init__(self, work):
        import pathlib
        import shutil

        self.influxd = shutil.which("influxd") or "/usr/bin/influxd"
        if not os.path.exists(self.influxd):
            pytest.skip("influxd missing (tools/install-deps.sh installs influxdb)")
        self.work = work
        work.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        template = pathlib.Path(__file__).resolve().parents[2] / "tools/influxdb-test.conf"
        (work / "influxdb.conf").write_text(
            template.read_text().replace("@WORK@", str(work)).replace("@PORT@", str(self.port))
            .replace("@RPC@", str(free_port())))
        self.proc = None
        self.start()
        # With authentication on and no user yet, the server takes the first administrator unasked.
        self.query(f"CREATE USER {self.USER} WITH PASSWORD '{self.PASSWORD}' WITH ALL PRIVILEGES",
                   auth=None)

    def query(self, q, db=None, auth=True):
        import requests

        data = {"q": q, **({"db": db} if db else {})}
        r = requests.post(self.url + "/query", data=data, timeout=30,
                          auth=(self.USER, self.PASSWORD) if auth else None)
        assert r.status_code == 200, r.text
        return r.json()

    def start(self, timeout=60):
        import time

        import requests

        with open(self.work / "influxd.log", "a") as log:
            self.proc = subprocess.Popen([self.influxd, "-config",
                                          str(self.work / "influxdb.conf")],
                                         stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while True:
            try:
                if requests.get(self.url + "/ping", timeout=1).status_code == 204:
                    return
            except requests.RequestException:
                pass
            assert self.proc.poll() is None, (self.work / "influxd.log").read_text()[-2000:]
            assert time.monotonic() < deadline, "InfluxDB did not start"
            time.sleep(0.1)

    def stop(self, sig=None, timeout=60):
        """Ends the server with `sig` (SIGTERM by default) and waits for its end."""
        end_process(self.proc, sig, timeout)

    def config(self):
        """The database section of a server configuration on this server."""
        return (f"database:\n  influx:\n    host: {self.url}\n    user: {self.USER}\n"
                f"    password: {self.PASSWORD}\n")
