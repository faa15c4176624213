#!/usr/bin/python3
"""Latency and memory of the server while hostile clients abuse it, next to the same requests on
an idle server. Each phase runs one load (a coroutine below, listed in PHASES; in a process of
its own) while four keep-alive clients probe GET /api and GET /api/v4/things/{id}, and one client
sends GET /api on a new connection each time:

  - idle:         no load;
  - hammered:     1,000 connections send GET /api/v4/auth/password-forgotten/{x} back to back (a
                  route that waits on the mail service);
  - trickled:     1,100 connections each send one byte of a request header every two seconds and
                  never finish it, reconnecting when closed;
  - unlogged:     8 connections POST a template announcing 120 MiB without a login and send it
                  slowly;
  - bundles:      template imports of small bundles that unpack to a 20 MB resource list, a 48 MB
                  model or duplicate resource ids;
  - websockets:   900 WebSockets of the administrator on one thing that never read (nor answer
                  pings), reconnecting when closed;
  - bodies:       bodies of 1.3 million "{}" in a property value and forms of 900,000 empty parts;
  - grpcidle:     1,000 connections to the gRPC port that send the HTTP/2 preface and SETTINGS
                  and nothing more, reconnecting when closed;
  - quietbodies:  40 connections that announce 4 MiB bodies to the login route and 1,000 that
                  announce 60 KB ones, all going quiet, reconnecting when closed;
  - imports:      four clients import templates of 200 resources (20 MB unpacked) and make apps
                  from them, back to back.

The abusing client comes from an address of its own (127.0.0.2), the probes from 127.0.0.1.
Beside the two routes, one client logs in and one writes a property value, one request at a
time. For each phase it prints p50 and p99 latency and the answers by status of the probed routes
(a failed request by its cause), the ratio of p99 to idle, how many requests on new connections
were answered, the peak RSS above the idle server's, the peak of the temporary directory's size,
and the most lines the log got within one second for one kind of line. The whole set runs twice: with the server's descriptor
limit at 1,024, soft and hard as a service has it, and at the machine's hard limit. Idle and load
are measured in the same run, on the same server: on a shared machine only their ratio counts.
Another load is one more coroutine `load(ctx, stop)` and one more line in PHASES.

Then, on the same server, one client's WebSocket writes alone and beside another client's
878 KB messages (`websocket_writes`: p50 and p99 from a write to its value coming back), and
logins under guessing (`login_phase`). At the machine's limit, on a server of its own with the
WebSocket limits raised, 14,000 WebSockets of one thing closed at once beside a probing client
(`websocket_close`, named "wsclose" in --phases).

  bench/overload/overload.py [--binary build/release/cmd/veyra/veyra] [--seconds 10]
                             [--phases idle,unlogged,...] [--limits 1024,hard]
"""
import argparse
import asyncio
import base64
import collections
import gzip
import io
import json
import multiprocessing
import os
import queue
import re
import resource
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.error
import urllib.request

# The tests' port picker: ports below the range of outgoing connections, which a connection the
# server makes while it starts cannot take before it listens.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "e2e"))
from conftest import free_port  # noqa: E402

CONFIG = """\
database:
  sql:
    dialect: sqlite3
    path: ./veyra.db
module:
  email:
    disable: true
  authority:
    login:
      trustedproxies: 127.0.0.1
internal:
  baseurl: http://localhost:8080
  datadir: ./data
  singletenancy: true
  initialemail: admin@example.com
  initialpw: secret123
"""


def start_server(binary, workdir, port, grpc_port, nofile, log, config=CONFIG):
    with open(os.path.join(workdir, "config.yml"), "w") as f:
        f.write(config)
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("CONFIGOR")}
    # The server's temporary files go where the bench can measure them.
    env["TMPDIR"] = os.path.join(workdir, "tmp")
    os.mkdir(env["TMPDIR"])
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    # A number is the soft and the hard limit both: the server raises its soft limit to its hard
    # one at start.
    soft = hard = hard if nofile == "hard" else min(int(nofile), hard)
    proc = subprocess.Popen([binary, f"-apiport={port}", f"-grpcport={grpc_port}"], cwd=workdir,
                            env=env,
                            stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                  (soft, hard)))
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/api", timeout=1).read()
            return proc
        except OSError:
            if proc.poll() is not None:
                sys.exit(f"the server ended with {proc.returncode}")
            time.sleep(0.1)
    proc.kill()
    sys.exit("the server did not answer within 60 s")


def call(port, method, path, body=None, token=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                 data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def dir_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.stat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


class Prober:
    """Keep-alive clients that send one request at a time and record latency and status."""

    def __init__(self, port, target, token=None, clients=4, method="GET", body=None):
        self.port, self.target, self.token, self.clients = port, target, token, clients
        self.method, self.body = method, body
        self.latencies, self.statuses = [], {}
        self.lock = threading.Lock()

    def request(self):
        auth = f"Authorization: Bearer {self.token}\r\n" if self.token else ""
        body = b"" if self.body is None else self.body
        length = "" if self.body is None else (f"Content-Type: application/json\r\n"
                                               f"Content-Length: {len(body)}\r\n")
        return (f"{self.method} {self.target} HTTP/1.1\r\nHost: x\r\n{auth}{length}\r\n"
                ).encode() + body

    def run(self, seconds):
        threads = [threading.Thread(target=self._client, args=(seconds,))
                   for _ in range(self.clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    def _client(self, seconds):
        end = time.monotonic() + seconds
        sock = None
        while time.monotonic() < end:
            begin = time.monotonic()
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                    reader = sock.makefile("rb")
                sock.sendall(self.request())
                status = read_response(reader)
            except (OSError, ValueError, IndexError) as e:
                status = f"error:{str(e) or type(e).__name__}"[:40]
                if sock:
                    sock.close()
                sock = None
            took = time.monotonic() - begin
            with self.lock:
                self.latencies.append(took)
                self.statuses[status] = self.statuses.get(status, 0) + 1
            time.sleep(0.005)
        if sock:
            sock.close()

    def summary(self):
        lat = sorted(self.latencies) or [float("nan")]
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
        return pick(0.50), pick(0.99), dict(sorted(self.statuses.items(), key=str))


def read_response(reader):
    line = reader.readline()
    if not line:
        raise OSError("closed")
    status = int(line.split()[1])
    length = 0
    while True:
        h = reader.readline()
        if h in (b"\r\n", b""):
            break
        if h.lower().startswith(b"content-length:"):
            length = int(h.split(b":")[1])
    reader.read(length)
    return status


def fresh_requests(port, seconds):
    """GET /api on a new connection every 0.25 s: (answered 200, sent)."""
    end, ok, sent = time.monotonic() + seconds, 0, 0
    while time.monotonic() < end:
        sent += 1
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(b"GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if read_response(s.makefile("rb")) == 200:
                    ok += 1
        except (OSError, ValueError, IndexError):
            pass
        time.sleep(0.25)
    return ok, sent


# ---------------------------------------------------------------------------------------------
# Loads: coroutines that abuse the server until `stop` is set.

async def drop(w):
    try:
        w.close()
    except OSError:
        pass


async def hostile(port):
    """A connection of the abusing client, which comes from an address of its own."""
    return await asyncio.open_connection("127.0.0.1", port, local_addr=("127.0.0.2", 0))


async def hold(r, stop):
    """Reads what comes, unanswered, until the server closes the connection or `stop` is set."""
    while not stop.is_set():
        try:
            if not await asyncio.wait_for(r.read(65536), timeout=1):
                return
        except asyncio.TimeoutError:
            pass


async def read_head(r):
    head = await r.readuntil(b"\r\n\r\n")
    m = re.search(rb"content-length: *(\d+)", head, re.I)
    if m:
        await r.readexactly(int(m.group(1)))
    return head


async def hammer(ctx, stop, connections=1000):
    """Connections that send password-forgotten look-ups back to back."""
    async def one(i):
        while not stop.is_set():
            try:
                r, w = await hostile(ctx.port)
                while not stop.is_set():
                    w.write(f"GET /api/v4/auth/password-forgotten/x{i} HTTP/1.1\r\n"
                            f"Host: x\r\n\r\n".encode())
                    await w.drain()
                    await read_head(r)
                await drop(w)
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                await asyncio.sleep(0.05)
    await asyncio.gather(*(one(i) for i in range(connections)))


async def trickle(ctx, stop, connections=1100):
    """Connections that send one byte of a header every two seconds and never finish it; a
    closed one comes back at once."""
    async def one():
        while not stop.is_set():
            try:
                r, w = await hostile(ctx.port)
                for b in b"GET /api HTTP/1.1\r\nX-Slow: " + b"a" * 10000:
                    if stop.is_set():
                        break
                    w.write(bytes([b]))
                    await w.drain()
                    await asyncio.sleep(2)
                await drop(w)
            except OSError:
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one() for _ in range(connections)))


async def unlogged(ctx, stop, connections=8):
    """Template uploads without a login that announce 120 MiB and send it 64 KB at a time."""
    head = (b"POST /api/x/apps-api/v1/templates HTTP/1.1\r\nHost: x\r\n"
            b"Content-Type: multipart/form-data; boundary=b\r\n"
            b"Content-Length: " + str(120 << 20).encode() + b"\r\n\r\n")
    piece = b"x" * 65536

    async def one():
        while not stop.is_set():
            try:
                r, w = await hostile(ctx.port)
                w.write(head)
                for _ in range((120 << 20) // len(piece) - 1):
                    if stop.is_set() or r.at_eof():
                        break
                    w.write(piece)
                    await w.drain()
                    await asyncio.sleep(0.01)
                await drop(w)
            except OSError:
                await asyncio.sleep(0.05)
    await asyncio.gather(*(one() for _ in range(connections)))


def bundle_of(members):
    """A gzip tar of (name, bytes) pairs."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name, content in members:
                info = tarfile.TarInfo(name)
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return out.getvalue()


def hostile_bundles():
    descriptor = ("bundle-descriptor.json",
                  json.dumps({"descriptorFormat": "Template", "name": "hostile"}).encode())
    return [
        bundle_of([descriptor, ("resource-descriptors.json",
                                b"[" + b"{}," * 6_666_666 + b"{}]")]),
        bundle_of([descriptor, ("model.json", b'{"a":"' + b"x" * 48_000_000 + b'"}')]),
        bundle_of([descriptor, ("resource-descriptors.json",
                                json.dumps([{"id": "7", "title": "t"}] * 100).encode()),
                   ("res/7", b"\0" * 5_000_000)]),
    ]


def multipart(fields, boundary=b"b"):
    """A form body of (name, filename or None, bytes) parts."""
    out = []
    for name, filename, content in fields:
        disposition = b'form-data; name="' + name + b'"'
        if filename:
            disposition += b'; filename="' + filename + b'"'
        out.append(b"--" + boundary + b"\r\nContent-Disposition: " + disposition + b"\r\n\r\n" +
                   content + b"\r\n")
    return b"".join(out) + b"--" + boundary + b"--\r\n"


async def send(ctx, method, path, body, content_type):
    r, w = await hostile(ctx.port)
    try:
        w.write(f"{method} {path} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {ctx.token}\r\n"
                f"Content-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
                f"Connection: close\r\n\r\n".encode() + body)
        await w.drain()
        head = await read_head(r)
        ctx.answers[int(head.split()[1])] += 1
    finally:
        await drop(w)


async def bundles(ctx, stop, clients=4):
    """Imports of small bundles that unpack far beyond what their entries need."""
    forms = [multipart([(b"creationType", None, b"FromFile"), (b"name", None, b"hostile"),
                        (b"bundle", b"t.ovtpl", b)]) for b in hostile_bundles()]

    async def one(i):
        while not stop.is_set():
            try:
                await send(ctx, "POST", "/api/x/apps-api/v1/templates", forms[i % len(forms)],
                           "multipart/form-data; boundary=b")
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
                await asyncio.sleep(0.05)
            i += 1
    await asyncio.gather(*(one(i) for i in range(clients)))


async def open_websocket(port, token, thing):
    """A WebSocket of the abusing client on `thing`: the streams and the answer's head."""
    r, w = await hostile(port)
    key = base64.b64encode(os.urandom(16)).decode()
    w.write(f"GET /api/v4/things/{thing} HTTP/1.1\r\nHost: x\r\n"
            f"Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
            f"Sec-WebSocket-Protocol: {token}\r\n\r\n".encode())
    await w.drain()
    return r, w, await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), timeout=30)


async def websockets(ctx, stop, connections=900):
    """WebSockets on one thing that answer no ping; reconnect when closed."""
    async def one():
        while not stop.is_set():
            try:
                r, w, _ = await open_websocket(ctx.port, ctx.token, ctx.thing["name"])
                # Held until the server closes it; what comes (pings) is dropped unanswered.
                await hold(r, stop)
                await drop(w)
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                    asyncio.TimeoutError):
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one() for _ in range(connections)))


async def bodies(ctx, stop, clients=2):
    """Property values of 1.3 million "{}" and forms of 900,000 empty parts."""
    values = b'{"value":[' + b"{}," * 1_300_000 + b"{}]}"
    form = multipart([(b"x", None, b"")] * 900_000)

    async def one(i):
        while not stop.is_set():
            try:
                if i % 2 == 0:
                    await send(ctx, "PUT", f"/api/v4/things/{ctx.thing['id']}/properties/level",
                               values, "application/json")
                else:
                    await send(ctx, "POST", "/api/x/apps-api/v1/templates", form,
                               "multipart/form-data; boundary=b")
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
                await asyncio.sleep(0.05)
            i += 1
    await asyncio.gather(*(one(i) for i in range(clients)))


async def grpc_idle(ctx, stop, connections=1000):
    """Connections to the gRPC port that send the HTTP/2 preface and an empty SETTINGS frame and
    then only read; reconnect when closed."""
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"

    async def one():
        while not stop.is_set():
            try:
                r, w = await hostile(ctx.grpc_port)
                w.write(preface)
                await w.drain()
                await hold(r, stop)
                await drop(w)
            except OSError:
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one() for _ in range(connections)))


async def quiet_bodies(ctx, stop, large=40, small=1000):
    """Login requests that announce 4 MiB or 60 KB bodies, send one byte and go
    quiet; reconnect when answered or closed."""
    async def one(size):
        while not stop.is_set():
            try:
                r, w = await hostile(ctx.port)
                w.write(b"POST /api/v4/auth/login HTTP/1.1\r\nHost: x\r\n"
                        b"Content-Type: application/json\r\nContent-Length: " +
                        str(size).encode() + b"\r\n\r\n{")
                await w.drain()
                await hold(r, stop)
                await drop(w)
            except OSError:
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one(4 << 20) for _ in range(large)),
                         *(one(60_000) for _ in range(small)))


async def imports(ctx, stop, clients=4):
    """Template imports of 200 resources of 100 KB each (20 MB unpacked), and apps made from
    them, back to back."""
    resources = [("resource-descriptors.json", json.dumps(
        [{"id": str(i), "title": "t", "mimeType": "image/png"} for i in range(1, 201)]).encode())]
    resources += [(f"res/{i}", b"\0" * 100_000) for i in range(1, 201)]

    async def one(i):
        n = 0
        while not stop.is_set():
            n += 1
            name = f"imp{i}x{n}x{os.getpid()}".encode()
            bundle = bundle_of([("bundle-descriptor.json", json.dumps(
                {"descriptorFormat": "Template", "name": name.decode()}).encode())] + resources)
            try:
                await send(ctx, "POST", "/api/x/apps-api/v1/templates",
                           multipart([(b"creationType", None, b"FromFile"), (b"name", None, name),
                                      (b"bundle", b"t.ovtpl", bundle)]),
                           "multipart/form-data; boundary=b")
                await send(ctx, "POST", "/api/x/apps-api/v1/apps",
                           multipart([(b"creationType", None, b"FromTemplate"),
                                      (b"name", None, b"app" + name),
                                      (b"templateName", None, name)]),
                           "multipart/form-data; boundary=b")
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
                await asyncio.sleep(0.05)
    await asyncio.gather(*(one(i) for i in range(clients)))


PHASES = [
    ("idle", None),
    ("hammered", hammer),
    ("trickled", trickle),
    ("unlogged", unlogged),
    ("bundles", bundles),
    ("websockets", websockets),
    ("bodies", bodies),
    ("grpcidle", grpc_idle),
    ("quietbodies", quiet_bodies),
    ("imports", imports),
]


# ---------------------------------------------------------------------------------------------

class Context:
    """What the loads need of the server: its ports, the administrator's token and a thing."""

    def __init__(self, port, grpc_port, token, thing):
        self.port, self.grpc_port, self.token, self.thing = port, grpc_port, token, thing
        self.answers = collections.Counter()


def log_burst(path, begin, end):
    """The most lines within one second of one kind (level and message) logged between the two
    offsets of the log file, and that kind."""
    counts = collections.Counter()
    with open(path, "rb") as f:
        f.seek(begin)
        for line in f.read(end - begin).decode(errors="replace").splitlines():
            fields = line.split("\t")
            if len(fields) < 3:
                continue
            counts[(fields[0][:19], fields[1] + " " + fields[2][:60])] += 1
    if not counts:
        return 0, ""
    (_, kind), n = counts.most_common(1)[0]
    return n, kind


async def until_set(stop, make):
    """Runs the coroutines that `make(stopped)` gives, with `stopped` (an asyncio event) set once
    the processes' shared `stop` is set."""
    stopped = asyncio.Event()

    async def watch():
        while not stop.is_set():
            await asyncio.sleep(0.1)
        stopped.set()
    await asyncio.gather(watch(), *make(stopped))


def run_load(load, port, grpc_port, token, thing, stop, answers):
    """Runs one load until `stop` is set and puts its answers by status on `answers`. It runs in
    a process of its own: in the probes' process, its work on large bodies would hold the
    interpreter and the probes would time the client instead of the server."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    ctx = Context(port, grpc_port, token, thing)
    asyncio.run(until_set(stop, lambda stopped: [load(ctx, stopped)]))
    answers.put(dict(ctx.answers))


def run_phase(ctx, pid, load, seconds, log_path, tmp_dir):
    processes = multiprocessing.get_context("spawn")
    stop, answers = processes.Event(), processes.Queue()
    loader = None
    if load:
        loader = processes.Process(target=run_load, args=(load, ctx.port, ctx.grpc_port, ctx.token,
                                                          ctx.thing, stop, answers))
        loader.start()
    peak, disk = [rss(pid)], [dir_size(tmp_dir)]
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            peak[0] = max(peak[0], rss(pid))
            disk[0] = max(disk[0], dir_size(tmp_dir))
            time.sleep(0.1)
    sampler = threading.Thread(target=sample)
    sampler.start()
    log_begin = os.path.getsize(log_path)
    try:
        if load:
            time.sleep(3)  # let the load build up
        login = json.dumps({"email": "admin@example.com", "password": "secret123"}).encode()
        probes = [Prober(ctx.port, "/api"),
                  Prober(ctx.port, f"/api/v4/things/{ctx.thing['id']}", ctx.token),
                  Prober(ctx.port, "/api/v4/auth/login", clients=1, method="POST", body=login),
                  Prober(ctx.port, f"/api/v4/things/{ctx.thing['id']}/properties/level",
                         ctx.token, clients=1, method="PUT", body=b'{"level":{"on":true}}')]
        fresh = [None]
        threads = [threading.Thread(target=p.run, args=(seconds,)) for p in probes]
        threads.append(threading.Thread(
            target=lambda: fresh.__setitem__(0, fresh_requests(ctx.port, seconds))))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if load:
            stop.set()
            try:
                ctx.answers.update(answers.get(timeout=60))
            except queue.Empty:
                pass
            loader.join(timeout=10)
            if loader.is_alive():
                loader.kill()
        sampling.set()
        sampler.join()
    burst = log_burst(log_path, log_begin, os.path.getsize(log_path))
    return [p.summary() for p in probes], fresh[0], peak[0], disk[0], burst


def run_all(binary, nofile, seconds, names):
    with tempfile.TemporaryDirectory() as workdir:
        port, grpc_port = free_port(), free_port()
        log_path = os.path.join(workdir, "server.log")
        with open(log_path, "wb") as log:
            server = start_server(binary, workdir, port, grpc_port, nofile, log)
            try:
                token = call(port, "POST", "/api/v4/auth/login",
                             {"email": "admin@example.com", "password": "secret123"})["access_token"]
                thing = call(port, "POST", "/api/v4/things",
                             {"name": "lamp01", "@type": "virtual.virtual"}, token)
                call(port, "POST", f"/api/v4/things/{thing['id']}/properties",
                     {"name": "level", "type": "object"}, token)
                ctx = Context(port, grpc_port, token, thing)
                time.sleep(1)
                idle_rss = rss(server.pid)
                results = []
                for name, load in PHASES:
                    if name != "idle" and name not in names:
                        continue
                    ctx.answers.clear()
                    results.append((name, run_phase(ctx, server.pid, load, seconds, log_path,
                                                    os.path.join(workdir, "tmp")),
                                    dict(ctx.answers)))
                    time.sleep(2)  # let the server settle before the next phase
                login_phase(port)
                websocket_figures = websocket_writes(port, token, seconds)
            except Exception:
                with open(log_path, errors="replace") as f:
                    sys.stderr.write("the server's last log lines:\n" + "".join(f.readlines()[-40:]))
                raise
            finally:
                server.terminate()
                server.wait(timeout=60)
    return idle_rss, results, websocket_figures


def websocket_writes(port, token, seconds):
    """One client's writes over its WebSocket while another client sends large messages.

    Client B writes a value of its own thing over its socket, one at a time, and times each
    write until the value comes back as a "propertyStatus" message; first alone, then while
    client A sends, one after another, messages of about 878 KB (73,000 members, each a write
    command for a property of A's thing). Returns the p50 and p99 of B's round trips in ms for
    both, and the number of B's writes in each."""
    import websocket

    for name, props in (("ws-b", ["level"]), ("ws-a", [])):
        call(port, "POST", "/api/v4/things", {"name": name, "@type": "virtual.virtual"}, token)
        for prop in props:
            call(port, "POST", f"/api/v4/things/{name}/properties",
                 {"name": prop, "type": "float64"}, token)
    url = f"ws://127.0.0.1:{port}/api/v4/things/"
    big = json.dumps({"messageType": "setProperty",
                      "data": {f"p{i:06d}": 0 for i in range(73000)}}, separators=(",", ":"))

    def round_trips(run_for):
        ws = websocket.create_connection(url + "ws-b", subprotocols=[token], timeout=30)
        took, value, end = [], 0, time.monotonic() + run_for
        try:
            while time.monotonic() < end:
                value += 1
                want = f'{{"messageType":"propertyStatus","data":{{"level":{value}}}}}'
                begin = time.monotonic()
                ws.send(json.dumps({"messageType": "setProperty", "data": {"level": value}}))
                while ws.recv() != want:
                    pass
                took.append(time.monotonic() - begin)
        finally:
            ws.close()
        lat = sorted(took) or [float("nan")]
        pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
        return pick(0.50), pick(0.99), len(took)

    idle = round_trips(seconds)
    # The server reads A's next message once the previous one is sent on, so A's sends block;
    # its socket is shut at the end to release the last one.
    flooding = websocket.create_connection(url + "ws-a", subprotocols=[token], timeout=None)

    def flood():
        try:
            while True:
                flooding.send(big)
        except (OSError, websocket.WebSocketException):
            pass

    flooder = threading.Thread(target=flood)
    flooder.start()
    try:
        time.sleep(1)  # let the first large message reach the command workers
        loaded = round_trips(seconds)
    finally:
        flooding.shutdown()
        flooder.join(timeout=60)
    return idle, loaded


def print_websocket_writes(idle, loaded):
    print(f"\n{'websocket writes of one client':36} {'p50 ms':>8} {'p99 ms':>8} {'writes':>8}")
    for name, (p50, p99, n) in (("alone", idle), ("beside 878 KB messages", loaded)):
        print(f"{name:36} {p50:8.2f} {p99:8.2f} {n:8d}")


# --- Many WebSockets of one thing closed at once (a server of its own) -----------------------


def open_websockets(port, token, thing, count, ready):
    """Opens `count` WebSockets on `thing` from 127.0.0.2, sets `ready` with how many opened and
    holds them until the process is killed, which closes them all at once."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    held = []

    async def one(gate):
        async with gate:
            try:
                r, w, head = await open_websocket(port, token, thing)
                if b" 101 " in head.split(b"\r\n")[0]:
                    held.append((r, w))
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                    asyncio.TimeoutError):
                pass

    async def run():
        gate = asyncio.Semaphore(200)
        await asyncio.gather(*(one(gate) for _ in range(count)))
        ready.put(len(held))
        # Pings are read and dropped; the sockets stay open until the process ends.
        await asyncio.gather(*(hold(r, asyncio.Event()) for r, _ in held))
    asyncio.run(run())


def websocket_close(binary, seconds, count=14_000):
    """`count` WebSockets of one thing, opened and then closed at once by their client, while a
    keep-alive client sends GET /api one request after another. Returns how many were open, the
    probe's p99 and longest request (ms) before and after the close, and the seconds until the
    server held no more than 10% of the sockets' descriptors."""
    config = CONFIG.replace("internal:\n", "internal:\n  websockets:\n"
                            f"    peruser: {count}\n    peraddress: {count}\n")
    with tempfile.TemporaryDirectory() as workdir:
        port, grpc_port = free_port(), free_port()
        with open(os.path.join(workdir, "server.log"), "wb") as log:
            server = start_server(binary, workdir, port, grpc_port, "hard", log, config)
            try:
                token = call(port, "POST", "/api/v4/auth/login",
                             {"email": "admin@example.com", "password": "secret123"})["access_token"]
                call(port, "POST", "/api/v4/things", {"name": "crowded", "@type": "virtual.virtual"},
                     token)
                processes = multiprocessing.get_context("spawn")
                ready = processes.Queue()
                opener = processes.Process(target=open_websockets,
                                           args=(port, token, "crowded", count, ready))
                opener.start()
                opened = ready.get(timeout=600)
                descriptors = lambda: len(os.listdir(f"/proc/{server.pid}/fd"))
                before = descriptors()
                probe = Prober(port, "/api", clients=1)
                prober = threading.Thread(target=probe.run, args=(seconds,))
                prober.start()
                time.sleep(seconds / 3)
                closed_at = time.monotonic()
                split = len(probe.latencies)
                opener.kill()
                opener.join()
                let_go = float("nan")
                while time.monotonic() < closed_at + seconds:
                    if descriptors() <= before - 0.9 * opened:
                        let_go = time.monotonic() - closed_at
                        break
                    time.sleep(0.01)
                prober.join()
                lat = [x * 1000 for x in probe.latencies]
                pick = lambda xs: (sorted(xs)[min(len(xs) - 1, int(0.99 * len(xs)))], max(xs))
                return opened, pick(lat[:split]), pick(lat[split:]), let_go
            finally:
                server.terminate()
                server.wait(timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/release/cmd/veyra/veyra")
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--phases", default=",".join([name for name, _ in PHASES[1:]] + ["wsclose"]))
    ap.add_argument("--limits", default="1024,hard")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    names = set(args.phases.split(","))

    for nofile in args.limits.split(","):
        idle_rss, results, websocket_figures = run_all(os.path.abspath(args.binary), nofile,
                                                       args.seconds, names)
        print(f"\ndescriptor limit {nofile}; idle RSS {idle_rss / 2**20:.0f} MB")
        print(f"{'phase':11} {'route':10} {'p50 ms':>8} {'p99 ms':>8} {'p99/idle':>8} "
              f"{'fresh':>7} {'RSS+ MB':>8} {'tmp MB':>6} {'log/s':>6}  statuses; load answers; "
              f"busiest log")
        idle = results[0][1][0]
        for name, (probes, (ok, sent), peak, disk, (burst, kind)), answers in results:
            for (route, (p50, p99, statuses)), (_, idle99, _) in zip(
                    zip(["GET /api", "GET thing", "login", "write"], probes), idle):
                print(f"{name:11} {route:10} {p50:8.2f} {p99:8.2f} {p99 / idle99:8.1f} "
                      f"{ok:>3}/{sent:<3} {(peak - idle_rss) / 2**20:8.0f} {disk / 2**20:6.0f} "
                      f"{burst:6}  {statuses}; {answers}; {kind}")
        print_websocket_writes(*websocket_figures)
        if nofile == "hard" and "wsclose" in names:
            opened, (p99, worst), (p99_after, worst_after), let_go = websocket_close(
                os.path.abspath(args.binary), args.seconds)
            print(f"\n{opened} WebSockets of one thing closed at once: GET /api p99 {p99:.2f} ms, "
                  f"longest {worst:.2f} ms before; p99 {p99_after:.2f} ms, longest "
                  f"{worst_after:.2f} ms after; the server let them go in {let_go:.2f} s")


# --- Login limits under guessing (a phase of its own, kept apart from the phases above) ------


def login_status(port, client, email, password):
    """The status of one login that the trusted loopback proxy forwards for `client`."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/v4/auth/login", method="POST",
                                 data=json.dumps({"email": email, "password": password}).encode())
    req.add_header("Content-Type", "application/json")
    req.add_header("X-Forwarded-For", client)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def login_phase(port, email="admin@example.com", password="secret123"):
    """Guesses at the administrator's password from 40 client addresses (five each, past the
    per-client limit of the account) and from one address at 50 accounts, while 30 correct
    logins of the administrator from a client without failures run at once; then one more
    correct login from each guessing address. Prints how many legitimate logins were refused
    (the goal: none from the clean client) and how the guesses were answered."""
    from concurrent.futures import ThreadPoolExecutor

    guesses = [(f"198.51.100.{i % 40 + 1}", email, "wrong") for i in range(200)]
    guesses += [("203.0.113.9", f"user{i}@example.com", "wrong") for i in range(50)]
    legit = [("192.0.2.1", email, password)] * 30
    with ThreadPoolExecutor(40) as pool:
        answers = list(pool.map(lambda c: login_status(port, *c), guesses + legit))
    guessed, logged = answers[:len(guesses)], answers[len(guesses):]
    after = [login_status(port, f"198.51.100.{i + 1}", email, password) for i in range(40)]
    count = lambda xs: dict(sorted({x: xs.count(x) for x in xs}.items()))
    print(f"login phase: clean client's correct logins refused {sum(s != 200 for s in logged)} "
          f"of {len(logged)}; guesses {count(guessed)}; guessers' correct logins {count(after)}")


if __name__ == "__main__":
    main()
