#!/usr/bin/python3
"""Latency of quick routes while the server is under two kinds of abuse, next to the same
requests on an idle server, in one run:

  - idle:      GET /api and GET /api/v4/things/{id} from a few keep-alive clients;
  - hammered:  the same while 1,000 connections send GET /api/v4/auth/password-forgotten/{x}
               back to back (a route that waits on the mail service);
  - trickled:  the same while 1,100 connections each send one byte of a request header every
               few seconds and never finish it.

Then one client's WebSocket writes, alone and beside another client's 878 KB messages
(`websocket_writes`): p50 and p99 of the time from a write to its value coming back.

For each phase it prints the p50 and p99 latency and the count of answers by status of both
routes, and the ratio of p99 to idle. The server is the built binary (release preset by
default), started in a temporary directory on free ports with SQLite and mail off.

  bench/overload/overload.py [--binary build/release/cmd/veyra/veyra] [--seconds 10]
"""
import argparse
import asyncio
import json
import os
import re
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, workdir, port):
    with open(os.path.join(workdir, "config.yml"), "w") as f:
        f.write(CONFIG)
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith("CONFIGOR")}
    # The server starts with the usual soft descriptor limit of a login shell, 1,024.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    proc = subprocess.Popen([binary, f"-apiport={port}", "-grpcport=0"], cwd=workdir, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                                  (min(1024, hard), hard)))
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


class Prober:
    """Keep-alive clients that send one request at a time and record latency and status."""

    def __init__(self, port, target, token=None, clients=4):
        self.port, self.target, self.token, self.clients = port, target, token, clients
        self.latencies, self.statuses = [], {}
        self.lock = threading.Lock()

    def request(self):
        auth = f"Authorization: Bearer {self.token}\r\n" if self.token else ""
        return (f"GET {self.target} HTTP/1.1\r\nHost: x\r\n{auth}\r\n").encode()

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
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                    reader = sock.makefile("rb")
                begin = time.monotonic()
                sock.sendall(self.request())
                status = read_response(reader)
                took = time.monotonic() - begin
            except OSError:
                status, took = "error", time.monotonic() - begin
                if sock:
                    sock.close()
                sock = None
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


async def hammer(port, connections, stop):
    """Connections that send password-forgotten look-ups back to back."""
    async def one(i):
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                while not stop.is_set():
                    w.write(f"GET /api/v4/auth/password-forgotten/x{i} HTTP/1.1\r\n"
                            f"Host: x\r\n\r\n".encode())
                    await w.drain()
                    head = await r.readuntil(b"\r\n\r\n")
                    m = re.search(rb"content-length: *(\d+)", head, re.I)
                    if m:
                        await r.readexactly(int(m.group(1)))
                w.close()
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                await asyncio.sleep(0.05)
    await asyncio.gather(*(one(i) for i in range(connections)))


async def trickle(port, connections, stop):
    """Connections that send one byte of a header every two seconds and never finish it."""
    async def one():
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                for b in b"GET /api HTTP/1.1\r\nX-Slow: " + b"a" * 10000:
                    if stop.is_set():
                        break
                    w.write(bytes([b]))
                    await w.drain()
                    await asyncio.sleep(2)
                w.close()
            except OSError:
                await asyncio.sleep(0.5)
    await asyncio.gather(*(one() for _ in range(connections)))


def under(load, port, connections, measure):
    stop = asyncio.Event()
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_until_complete,
                              args=(load(port, connections, stop),))
    thread.start()
    try:
        time.sleep(3)  # let the load build up
        return measure()
    finally:
        loop.call_soon_threadsafe(stop.set)
        thread.join(timeout=30)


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/release/cmd/veyra/veyra")
    ap.add_argument("--seconds", type=float, default=10)
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    with tempfile.TemporaryDirectory() as workdir:
        port = free_port()
        server = start_server(os.path.abspath(args.binary), workdir, port)
        try:
            token = call(port, "POST", "/api/v4/auth/login",
                         {"email": "admin@example.com", "password": "secret123"})["access_token"]
            thing = call(port, "POST", "/api/v4/things",
                         {"name": "lamp01", "@type": "virtual.virtual"}, token)

            def measure():
                probes = [Prober(port, "/api"), Prober(port, f"/api/v4/things/{thing['id']}", token)]
                threads = [threading.Thread(target=p.run, args=(args.seconds,)) for p in probes]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                return [p.summary() for p in probes]

            login_phase(port)
            phases = [("idle", measure()),
                      ("1000 hammering password-forgotten", under(hammer, port, 1000, measure)),
                      ("1100 trickling header bytes", under(trickle, port, 1100, measure))]
            websocket_figures = websocket_writes(port, token, args.seconds)
        finally:
            server.terminate()
            server.wait(timeout=30)

    idle = phases[0][1]
    print(f"{'phase':36} {'route':16} {'p50 ms':>8} {'p99 ms':>8} {'p99/idle':>8}  statuses")
    for name, results in phases:
        for (route, (p50, p99, statuses)), (_, (_, idle99, _)) in zip(
                zip(["GET /api", "GET thing"], results), zip(["", ""], idle)):
            print(f"{name:36} {route:16} {p50:8.2f} {p99:8.2f} {p99 / idle99:8.1f}  {statuses}")

    print_websocket_writes(*websocket_figures)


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
