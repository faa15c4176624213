#!/usr/bin/python3
"""The soak: the built server under a steady mixed load on SQLite for a long time, sampled every
minute. Not part of the test run.

Load:
  - 10 agents (gateway command streams, acknowledging every command) reporting the 10 values of
    their thing five times a second;
  - 50 REST clients writing the properties of 10 virtual things (100 properties, each with an
    alarm that values above 50 raise and values below 46 clear) and reading the things;
  - 200 WebSocket clients on those things, each sending a value now and then;
  - 20 app service streams on those things;
  - 5 scripts that observe, write and read those things;
  - history pages of those properties, with the page before.
WebSocket clients and app streams end and open again after 1-3 minutes, so that what a closed
stream leaves behind shows as growth.

Every minute the server's resident memory (all, anonymous, file-backed and shared), open
descriptors, threads and the size of the history file (which the history store maps into memory,
so its pages count as file-backed resident memory) go to a CSV with the load's counts of that
minute. At the end: the memory growth from the first sample after the warm-up to the last (the
goal is on anonymous memory: file-backed pages are the mapped history file's), the
range of descriptors and threads after the warm-up, and the server's error lines.
tools/soak_plot.py draws the CSV. --wrap runs the server under a tool (for instance
--wrap "heaptrack -o /tmp/soak" to see what the heap holds); the samples are then taken of the
server process below it. --heap loads bench/soak/heap_sampler.c into the server (built with cc)
and adds glibc's own figures to each sample: the heap memory in use, the free memory its arenas
hold, the large blocks mapped apart, the number of arenas. They tell a leak (memory in use grows)
from fragmentation (free memory held grows while the memory in use does not); under jemalloc the
figures are jemalloc's own. --preload LIB loads a library into the server first (for instance
another allocator, to compare it with the one the server is built with).

  bench/soak/soak.py [--build build/release] [--minutes 60] [--warmup 10] [--every 60]
                     [--csv soak.csv] [--keep DIR] [--wrap COMMAND] [--heap] [--preload LIB]
"""
import argparse
import json
import os
import random
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

THINGS, PROPS = 10, 10
AGENTS, REST_CLIENTS, WS_CLIENTS, APP_STREAMS, SCRIPTS, HISTORY_READERS = 10, 50, 200, 20, 5, 2

# Observes one property of its thing, writes another and reads a third twice a second.
SCRIPT = """
const WoT = require("ovrant-wot");
const thing = new WoT.ConsumedThing({id: "%(thing)s"});
let seen = 0, n = 0, failed = 0;
thing.observeProperty("p0").subscribe(() => { seen++; });
setInterval(async () => {
  n++;
  try {
    await thing.writeProperty("p9", n %% 100);
    await thing.readProperty("p1");
  } catch (e) {
    if (failed++ < 10) console.log("failed", e.message);
  }
}, 500);
"""


class Stats:
    def __init__(self):
        self._lock = threading.Lock()
        self._now = Counter()
        self.total = Counter()

    def add(self, key, n=1):
        with self._lock:
            self._now[key] += n
            self.total[key] += n

    def take(self):
        with self._lock:
            now, self._now = self._now, Counter()
            return now


class Soak:
    def __init__(self, args, workdir):
        self.args = args
        self.dir = workdir
        self.stats = Stats()
        self.stop = threading.Event()
        self.threads = []
        self.things = {}  # name -> id
        self.agents = []  # (thing id, metadata)
        self.scripts = []

    # --- the server

    def start(self):
        from conftest import SCRIPTS_CONFIG, clean_env, free_port

        with open(os.path.join(self.dir, "config.yml"), "w") as f:
            f.write(SCRIPTS_CONFIG.replace("http://localhost:8080", "http://127.0.0.1:8080"))
        self.port, self.grpc = free_port(), free_port()
        self.log_path = os.path.join(self.dir, "server.log")
        self.log = open(self.log_path, "w")
        env = {"CONFIGOR_MODULE_ALARMING_HOOKALLOW": "127.0.0.0/8"}
        self.heap_path = None
        preload = [self.args.preload] if self.args.preload else []
        if self.args.heap:
            sampler = os.path.join(self.dir, "heap_sampler.so")
            subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", sampler,
                            os.path.join(HERE, "heap_sampler.c"), "-lpthread"], check=True)
            self.heap_path = os.path.join(self.dir, "heap.txt")
            preload.append(sampler)
            env.update(SOAK_HEAP_FILE=self.heap_path)
        if preload:
            env.update(LD_PRELOAD=" ".join(preload))
        self.proc = subprocess.Popen(
            shlex.split(self.args.wrap or "") +
            [os.environ["VEYRA_BINARY"], "-single-tenancy", f"-apiport={self.port}",
             f"-grpcport={self.grpc}"], cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT,
            env=clean_env(**env))
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 180
        while "\tinfo\tstarted" not in open(self.log_path).read():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("the server did not start:\n" + open(self.log_path).read()[-3000:])
            time.sleep(0.2)
        self.login()

    def login(self):
        from conftest import token

        self.token = token(self.base)["access_token"]

    def headers(self):
        return {"Authorization": "Bearer " + self.token}

    def call(self, session, method, path, body=None, params=None):
        r = session.request(method, self.base + path, json=body, params=params,
                            headers=self.headers(), timeout=30)
        return r

    def must(self, method, path, body=None, want=(200, 201, 202, 204)):
        import requests

        r = self.call(requests, method, path, body)
        if r.status_code not in want:
            sys.exit(f"{method} {path}: {r.status_code} {r.text}")
        return r

    def error_lines(self):
        with open(self.log_path, errors="replace") as f:
            return [l.rstrip("\n") for l in f if l.split("\t")[1:2] in (["error"], ["fatal"])]

    # --- setting up

    def setup(self):
        for t in range(THINGS):
            name = f"lamp{t:02d}"
            self.things[name] = int(self.must("POST", "/api/v4/things",
                                              {"name": name, "@type": "virtual.virtual"}).json()["id"])
            for p in range(PROPS):
                self.must("POST", f"/api/v4/things/{name}/properties",
                          {"name": f"p{p}", "type": "float64"})
                alarms = f"/api/v4/alarms/config/things/{name}/properties/p{p}"
                self.must("POST", alarms, {"level": "high", "severity": "critical", "title": "high",
                                           "type": "standard",
                                           "limit": {"value": 50, "operator": "GT",
                                                     "deadband_input": "4", "observetime": 0}})
                self.must("POST", alarms + "/high/enable")
        for a in range(AGENTS):
            name = f"mb{a:02d}"
            tid = int(self.must("POST", "/api/v4/things",
                                {"name": name, "@type": "modbus.tcp"}).json()["id"])
            for p in range(PROPS):
                self.must("POST", f"/api/v4/things/{name}/properties",
                          {"name": f"p{p}", "type": "float64", "area": "Holding Registers",
                           "address": str(1 + 4 * p), "quantity": 4})
            agent = self.must("POST", "/api/v4/agents",
                              {"name": f"agent{a:02d}", "type": "modbus.tcp"}).json()
            self.must("PUT", f"/api/v4/agents/agent{a:02d}/things", [name])
            self.agents.append((tid, [("protocol_version", "v2.1.0"), ("token", agent["token"]),
                                      ("type", "modbus.tcp"), ("id", str(agent["id"]))]))
        names = sorted(self.things)
        for s in range(SCRIPTS):
            sid = self.must("POST", "/api/v4/scripts", {"name": f"soak{s}"}).json()["id"]
            import requests
            r = requests.put(f"{self.base}/api/v4/scripts/{sid}/code", headers=self.headers(),
                             data=SCRIPT % {"thing": self.things[names[s]]}, timeout=30)
            assert r.status_code == 200, r.text
            self.must("POST", f"/api/v4/scripts/{sid}/start")
            self.scripts.append(sid)

    # --- the load

    def spawn(self, fn, *args):
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def relogin(self):
        while not self.stop.wait(300):
            try:
                self.login()
            except Exception:  # counted, tried again later
                self.stats.add("login_failed")

    def rest_client(self, k):
        import requests

        session = requests.Session()
        names = sorted(self.things)
        n = 0
        while not self.stop.wait(self.args.rest_interval * random.uniform(0.5, 1.5)):
            n += 1
            name = names[(k + n) % THINGS]
            prop = f"p{random.randrange(PROPS)}"
            try:
                if n % 5 == 0:
                    r = self.call(session, "GET", f"/api/v4/things/{name}")
                    ok = r.status_code == 200
                else:
                    r = self.call(session, "PUT", f"/api/v4/things/{name}/properties/{prop}",
                                  {prop: round(random.uniform(0, 100), 2)})
                    ok = r.status_code == 202
            except requests.RequestException:
                ok = False
            self.stats.add("rest" if ok else "rest_failed")

    def history_reader(self):
        import requests

        session = requests.Session()
        names = sorted(self.things)
        while not self.stop.wait(1):
            path = f"/api/v4/things/{random.choice(names)}/properties/p{random.randrange(PROPS)}"
            try:
                r = self.call(session, "GET", path + "/history", params={"timespan": "10m"})
                ok = r.status_code == 200
                if ok:
                    before = r.json()["cursor"]["before"]
                    r = self.call(session, "GET", path + "/history", params={"cursor": before})
                    ok = r.status_code == 200
            except (requests.RequestException, ValueError, KeyError):
                ok = False
            self.stats.add("history" if ok else "history_failed")

    def lifetime(self):
        return random.uniform(60, 180)

    def ws_client(self, k):
        import websocket

        names = sorted(self.things)
        name = names[k % THINGS]
        url = self.base.replace("http://", "ws://") + "/api/v4/things/" + name
        while not self.stop.is_set():
            ends = time.monotonic() + self.lifetime()
            try:
                ws = websocket.create_connection(url, subprotocols=[self.token], timeout=10)
            except Exception:
                self.stats.add("ws_refused")
                self.stop.wait(1)
                continue
            ws.settimeout(1)
            sent = time.monotonic()
            try:
                while not self.stop.is_set() and time.monotonic() < ends:
                    if time.monotonic() - sent > 10:
                        sent = time.monotonic()
                        p = f"p{random.randrange(PROPS)}"
                        ws.send(json.dumps({"messageType": "setProperty",
                                            "data": {p: round(random.uniform(0, 100), 2)}}))
                    try:
                        ws.recv()
                        self.stats.add("ws_frames")
                    except websocket.WebSocketTimeoutException:
                        pass
            except Exception:
                self.stats.add("ws_lost")
            finally:
                ws.close()

    def app_stream(self, k, stub, p):
        import grpc

        names = sorted(self.things)
        tid = self.things[names[k % THINGS]]
        request = p.SubscribeRequest(things=[p.Thing(
            thing_id=tid, properties=[p.Property(name=f"p{i}", type=12) for i in range(PROPS)])])
        while not self.stop.is_set():
            call = stub.ReceiveUpdates(request, metadata=[("token", self.token)])
            timer = threading.Timer(self.lifetime(), call.cancel)
            timer.start()
            try:
                for _ in call:
                    self.stats.add("app_updates")
                    if self.stop.is_set():
                        call.cancel()
                self.stats.add("app_lost")
            except grpc.RpcError as e:
                if e.code() != grpc.StatusCode.CANCELLED:
                    self.stats.add("app_lost")
                    self.stop.wait(1)
            finally:
                timer.cancel()

    def agent(self, tid, md, stub, gw, common, struct_pb2):
        import grpc

        def acks(pending):
            while True:
                item = pending.get()
                if item is None:
                    return
                yield common.Ack(status=common.SUCCESS)

        import queue

        while not self.stop.is_set():
            pending = queue.Queue()
            done = threading.Event()
            call = stub.ReceiveCommand(acks(pending), metadata=md)

            def read():
                try:
                    for _ in call:
                        pending.put(True)
                except grpc.RpcError:
                    pass
                done.set()
                pending.put(None)

            reader = threading.Thread(target=read, daemon=True)
            reader.start()
            while not self.stop.wait(0.2) and not done.is_set():
                now = int(time.time() * 1000)
                deltas = [gw.Delta(id={"thingId": tid, "name": f"p{i}"}, type=gw.Delta.READ,
                                   value=common.ValueUpdated(
                                       timestamp=now, value=struct_pb2.Value(
                                           number_value=round(random.uniform(0, 100), 2)))
                                   .SerializeToString()) for i in range(PROPS)]
                try:
                    ack = stub.SendValueUpdate(gw.Update(deltas=deltas), metadata=md[1:],
                                               timeout=10)
                    self.stats.add("agent" if ack.status == common.SUCCESS else "agent_failed")
                except grpc.RpcError:
                    self.stats.add("agent_failed")
            if not done.is_set():
                call.cancel()
            else:
                self.stats.add("agent_lost")
                self.stop.wait(1)
            reader.join(10)

    def run_load(self):
        import grpc
        import common_pb2
        from gateway import gateway_pb2, gateway_pb2_grpc
        from google.protobuf import struct_pb2
        from property import property_pb2, property_pb2_grpc

        channel = grpc.insecure_channel(f"127.0.0.1:{self.grpc}")
        gateway = gateway_pb2_grpc.GatewayStub(channel)
        props = property_pb2_grpc.PropertyUpdatesStub(channel)
        self.spawn(self.relogin)
        for tid, md in self.agents:
            self.spawn(self.agent, tid, md, gateway, gateway_pb2, common_pb2, struct_pb2)
        for k in range(REST_CLIENTS):
            self.spawn(self.rest_client, k)
        for k in range(WS_CLIENTS):
            self.spawn(self.ws_client, k)
        for k in range(APP_STREAMS):
            self.spawn(self.app_stream, k, props, property_pb2)
        for _ in range(HISTORY_READERS):
            self.spawn(self.history_reader)

    # --- sampling

    def server_pid(self):
        """The server's process: the one started, or under --wrap the first descendant that runs
        the server's binary."""
        binary = os.path.realpath(os.environ["VEYRA_BINARY"])
        todo = [self.proc.pid]
        while todo:
            pid = todo.pop(0)
            try:
                if os.path.realpath(f"/proc/{pid}/exe") == binary:
                    return pid
                with open(f"/proc/{pid}/task/{pid}/children") as f:
                    todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return self.proc.pid

    def sample(self):
        pid = self.server_pid()
        status = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()[0] if value.split() else ""
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        history = os.path.join(self.dir, "data", "history.db")
        history_kb = os.path.getsize(history) // 1024 if os.path.exists(history) else 0
        return ([int(status[k]) for k in ("VmRSS", "RssAnon", "RssFile", "RssShmem")] +
                [fds, int(status["Threads"]), history_kb] + self.heap_sample())

    def heap_sample(self):
        """The sampler's last line: heap in use, free in the arenas, mapped apart (kB), arenas."""
        if not self.heap_path or not os.path.exists(self.heap_path):
            return [""] * 4
        with open(self.heap_path) as f:
            lines = f.read().split("\n")
        last = [l for l in lines if l.strip()][-1:]
        return [int(v) for v in last[0].split()] if last else [""] * 4

    def run(self):
        keys = ["agent", "agent_failed", "agent_lost", "rest", "rest_failed", "ws_frames",
                "ws_lost", "ws_refused", "app_updates", "app_lost", "history", "history_failed",
                "login_failed"]
        columns = ["minute", "rss_kb", "rss_anon_kb", "rss_file_kb", "rss_shmem_kb", "fds",
                   "threads", "history_file_kb", "heap_in_use_kb", "heap_free_kb",
                   "heap_mapped_kb", "arenas", "error_lines"] + keys
        rows = []
        began = time.monotonic()
        with open(self.args.csv, "w") as out:
            out.write(",".join(columns) + "\n")
            for minute in range(1, self.args.minutes + 1):
                wait = began + minute * self.args.every - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if self.proc.poll() is not None:
                    sys.exit(f"the server ended with {self.proc.returncode}")
                counts = self.stats.take()
                row = [minute] + self.sample() + [len(self.error_lines())]
                row += [counts[k] for k in keys]
                rows.append(row)
                out.write(",".join(map(str, row)) + "\n")
                out.flush()
                print(" ".join(f"{c}={v}" for c, v in zip(columns, row)), flush=True)
        return rows

    def script_states(self):
        import requests

        return {sid: self.call(requests, "GET", f"/api/v4/scripts/{sid}").json()
                .get("state", {}).get("status") for sid in self.scripts}

    def report(self, rows, states):
        warm = [r for r in rows if r[0] > self.args.warmup] or rows[-1:]
        growth = (warm[-1][1] - warm[0][1]) / warm[0][1] * 100
        anon = (warm[-1][2] - warm[0][2]) / max(warm[0][2], 1) * 100
        fds = [r[5] for r in warm]
        threads = [r[6] for r in warm]
        errors = self.error_lines()
        print(f"minutes {rows[-1][0]} (warm-up {self.args.warmup}, from minute {warm[0][0]})")
        # The file-backed part is mostly the pages of the mapped history file: a cache of the
        # file that grows with the samples stored and that the kernel takes back under pressure.
        # The process's own memory is the anonymous part.
        print(f"anonymous memory {warm[0][2]} kB -> {warm[-1][2]} kB: {anon:+.1f}% (goal < 5%); "
              f"resident {warm[0][1]} kB -> {warm[-1][1]} kB: {growth:+.1f}%")
        print(f"file-backed {warm[0][3]} kB -> {warm[-1][3]} kB (history file {warm[0][7]} kB -> "
              f"{warm[-1][7]} kB); shared {warm[0][4]} kB -> {warm[-1][4]} kB")
        if warm[0][8] != "" and warm[-1][8] != "":
            print(f"heap in use {warm[0][8]} kB -> {warm[-1][8]} kB "
                  f"({(warm[-1][8] - warm[0][8]) / max(warm[0][8], 1) * 100:+.1f}%), free in "
                  f"{warm[-1][11]} arenas {warm[0][9]} kB -> {warm[-1][9]} kB, mapped apart "
                  f"{warm[0][10]} kB -> {warm[-1][10]} kB")
        print(f"descriptors {min(fds)}..{max(fds)}, threads {min(threads)}..{max(threads)} "
              f"(goal: flat)")
        print("totals " + " ".join(f"{k}={v}" for k, v in sorted(self.stats.total.items())))
        for sid, state in states.items():
            print(f"script {sid}: {state}")
        print(f"error lines {len(errors)} (goal 0)")
        for line in errors[:20]:
            print("  " + line)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=15)
        try:
            os.kill(self.server_pid(), signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        print(f"server ended with {self.proc.returncode}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--minutes", type=int, default=60)
    parser.add_argument("--warmup", type=int, default=10, help="minutes before the growth counts")
    parser.add_argument("--every", type=float, default=60, help="seconds between samples")
    parser.add_argument("--rest-interval", type=float, default=0.5,
                        help="seconds between the requests of one REST client")
    parser.add_argument("--csv", default="soak.csv")
    parser.add_argument("--keep", help="run in this directory and keep it (server.log)")
    parser.add_argument("--wrap", help="a command (with its arguments) to run the server under")
    parser.add_argument("--heap", action="store_true",
                        help="sample the allocator inside the server (bench/soak/heap_sampler.c)")
    parser.add_argument("--preload", help="a library to load into the server (LD_PRELOAD)")
    args = parser.parse_args()
    args.csv = os.path.abspath(args.csv)
    build = os.path.abspath(args.build)
    os.environ["VEYRA_BINARY"] = os.path.join(build, "cmd/veyra/veyra")
    os.environ["VEYRA_PB"] = os.path.join(build, "tests/e2e/pb")
    sys.path.insert(0, os.path.join(ROOT, "tests/e2e"))

    def soak(workdir):
        s = Soak(args, workdir)
        s.start()
        try:
            s.setup()
            s.run_load()
            rows = s.run()
            states = s.script_states()
        finally:
            s.end()
        s.report(rows, states)

    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
        soak(os.path.abspath(args.keep))
    else:
        with tempfile.TemporaryDirectory() as workdir:
            # The scripts' sandbox is set up as their user, who must pass into the data directory.
            os.chmod(workdir, 0o711)
            soak(workdir)


if __name__ == "__main__":
    main()
