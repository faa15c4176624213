#!/usr/bin/python3
"""The scripting service under scripts that use the script library, in one run:

  - reads:     a script calls `readProperty` with 16 calls in flight for a few seconds; the same
               script, run by the same Node.js with the same library, against a bare grpc++ server
               that answers Read with a fixed Struct (bench_scripting_bare). Prints both rates
               and their ratio. Goal: at least half the bare rate.
  - starts:    the time from a script's start request to its first line of output, at its first
               run and at a run after a stop.
  - observers: ten scripts hold ten observations each of one property while writers send 1,000 REST
               writes a second of that property (the value is the write's start time); every
               observation measures from the write's start to its receipt. Prints the values
               received of those expected and the latency p50, p99 and maximum. Goal: p99 below
               50 ms. The same scripts then observe a bare grpc++ server's feed of the same
               values at the same rate (bench_scripting_bare), which shows what the observing
               scripts themselves cost; and the REST writes' own answer times are printed.

The server is the built binary (release preset by default), started in a temporary directory on
free ports with SQLite, mail off and scripts on. Both parts run twice in the same run: with the
scripts in their sandbox (the default, "bwrap") and with "module.workflow.sandbox: none"; each
figure is printed for both.

  bench/scripting/scripting_bench.py [--build build/release] [--seconds 5]
"""
import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "overload"))
from overload import CONFIG, free_port  # noqa: E402  (one server configuration for the benches)

READS = """
const WoT = require("ovrant-wot");
const thing = new WoT.ConsumedThing({id: "%(thing)s"});
const end = Date.now() + %(seconds)d * 1000;
let n = 0;
async function worker() {
  while (Date.now() < end) {
    await thing.readProperty("x");
    n++;
  }
}
Promise.all(Array.from({length: 16}, worker))
  .then(() => console.log("reads", n / %(seconds)d))
  .catch((e) => console.log("failed", e.message));
"""

# One of the scripts that hold the observations: %(count)d of them; prints "warm" once each has
# seen a warm-up value (-1), and the latencies as a histogram (keys in 0.1 ms, coarser above 100 ms)
# once each has seen the stop value (-2).
OBSERVERS = """
const WoT = require("ovrant-wot");
const { performance } = require("perf_hooks");
const thing = new WoT.ConsumedThing({id: "%(thing)s"});
const buckets = new Map();
let warm = 0, stopped = 0;
const subs = [];
for (let i = 0; i < %(count)d; i++) {
  let seenWarm = false;
  subs.push(thing.observeProperty("t").subscribe((v) => {
    if (v === -1) {
      if (!seenWarm) { seenWarm = true; if (++warm === %(count)d) console.log("warm"); }
    } else if (v === -2) {
      if (++stopped === %(count)d) {
        console.log("observed", JSON.stringify([...buckets]));
        subs.forEach((s) => s.unsubscribe());
      }
    } else if (warm === %(count)d) {
      // 0.1 ms buckets up to 100 ms, 1 ms up to 1 s, 100 ms beyond: the printed line stays
      // well within the 64 KiB the server keeps of a script's output.
      let b = Math.round((performance.timeOrigin + performance.now() - v) * 10);
      if (b > 1000) b = Math.round(b / 10) * 10;
      if (b > 10000) b = Math.round(b / 1000) * 1000;
      buckets.set(b, (buckets.get(b) || 0) + 1);
    }
  }));
}
"""


def call(port, method, path, body=None, token=None, raw=None):
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method, data=data)
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read()
        try:
            return json.loads(text or b"null")
        except ValueError:
            return text.decode()


def wait_for(fn, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"timed out: {what}")


class Server:
    def __init__(self, binary, workdir, sandbox):
        with open(os.path.join(workdir, "config.yml"), "w") as f:
            f.write(CONFIG)
        self.port, self.grpc = free_port(), free_port()
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith("CONFIGOR")}
        env["Configor_Module_Workflow_Sandbox"] = sandbox
        self.log = open(os.path.join(workdir, "server.log"), "w")
        self.proc = subprocess.Popen([binary, f"-apiport={self.port}", f"-grpcport={self.grpc}"],
                                     cwd=workdir, env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT)

        # The services find each other once the process logs that it started.
        log = os.path.join(workdir, "server.log")
        wait_for(lambda: "\tinfo\tstarted" in open(log).read(), 120, "start")

        def login():
            try:
                return call(self.port, "POST", "/api/v4/auth/login",
                            {"email": "admin@example.com", "password": "secret123"})
            except OSError:
                return None
        self.token = wait_for(login, 60, "login")["access_token"]

    def api(self, method, path, body=None, raw=None):
        return call(self.port, method, path, body, self.token, raw)

    def thing(self, name, prop, kind):
        t = self.api("POST", "/api/v4/things", {"name": name, "@type": ["virtual.virtual"]})
        self.api("POST", f"/api/v4/things/{name}/properties", {"name": prop, "type": kind})
        return str(t["id"])

    def script(self, name, code):
        sid = self.api("POST", "/api/v4/scripts", {"name": name})["id"]
        self.api("PUT", f"/api/v4/scripts/{sid}/code", raw=code.encode())
        self.api("POST", f"/api/v4/scripts/{sid}/start")
        return sid

    def stdout(self, sid):
        return self.api("GET", f"/api/v4/scripts/{sid}/stdout")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def bare_server(build, *feed):
    port = free_port()
    bare = subprocess.Popen([os.path.join(build, "bench/scripting/bench_scripting_bare"), str(port),
                             *map(str, feed)], stdout=subprocess.PIPE, text=True)
    bare.stdout.readline()
    return bare, port


def bare_script(build, workdir, name, code, port):
    """A script run by the same Node.js with the same library against the bare server."""
    with open(os.path.join(workdir, name), "w") as f:
        f.write(code)
    env = dict(os.environ, NODE_PATH=os.path.join(
        build, "module/workflow/internal/library/npm/node_modules"))
    return subprocess.Popen(["node", name, "id=1", "secret=x", f"endpoint=127.0.0.1:{port}"],
                            cwd=workdir, env=env, stdout=subprocess.PIPE, text=True)


def bare_reads(build, seconds, workdir):
    bare, port = bare_server(build)
    try:
        script = bare_script(build, workdir, "bare.js",
                             READS % {"thing": "1", "seconds": seconds}, port)
        out = script.communicate(timeout=seconds + 60)[0]
        return float(out.split()[1])
    finally:
        bare.kill()
        bare.wait()


def bare_observers(build, seconds, workdir, scripts, count, rate):
    """The observers' latencies (a histogram of 0.1 ms buckets) of the bare server's feed."""
    bare, port = bare_server(build, scripts * count, rate, seconds)
    try:
        procs = [bare_script(build, workdir, f"bare_observers{k}.js",
                             OBSERVERS % {"thing": "1", "count": count}, port)
                 for k in range(scripts)]
        outs = [p.communicate(timeout=seconds + 60)[0] for p in procs]
        return merge(outs)
    finally:
        bare.kill()
        bare.wait()


def merge(outs):
    """Adds up the histograms that observer scripts printed."""
    buckets = {}
    for out in outs:
        for b, c in json.loads(out.split("observed", 1)[1].strip().splitlines()[0]):
            buckets[b] = buckets.get(b, 0) + c
    return buckets


def percentiles(buckets):
    """p50, p99 and the maximum of a histogram of 0.1 ms buckets, in ms."""
    got = sum(buckets.values())
    order = sorted(buckets)

    def pick(q):
        seen = 0
        for b in order:
            seen += buckets[b]
            if seen > q * got:
                return b / 10
        return float("nan")
    return pick(0.5), pick(0.99), order[-1] / 10 if order else float("nan")


class Writers:
    """REST writes of one property at a steady rate from four keep-alive connections."""

    def __init__(self, server, path, rate):
        self.server, self.path, self.rate = server, path, rate
        self.failed = 0
        self.times = []  # each write's answer time in seconds

    def run(self, seconds, value):
        n = int(self.rate * seconds)
        start = time.monotonic()
        threads = [threading.Thread(target=self._writer, args=(k, 4, n, start, value))
                   for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.elapsed = time.monotonic() - start
        return n

    def _writer(self, k, step, n, start, value):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        headers = {"Authorization": "Bearer " + self.server.token,
                   "Content-Type": "application/json"}
        for i in range(k, n, step):
            due = start + i / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            began = time.monotonic()
            conn.request("PUT", self.path, json.dumps({"t": value()}), headers)
            r = conn.getresponse()
            r.read()
            self.times.append(time.monotonic() - began)
            if r.status != 202:
                self.failed += 1
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    with tempfile.TemporaryDirectory() as workdir:
        # The sandbox is set up as the scripts' user, who must pass into the data directory.
        os.chmod(workdir, 0o711)
        bare = bare_reads(build, args.seconds, workdir)
        for sandbox in ("bwrap", "none"):
            print(f"sandbox {sandbox}:")
            mode_dir = os.path.join(workdir, sandbox)
            os.mkdir(mode_dir)
            server = Server(os.path.join(build, "cmd/veyra/veyra"), mode_dir, sandbox)
            try:
                measure(server, args.seconds, bare)
            finally:
                server.stop()
        buckets = bare_observers(build, args.seconds, workdir, 10, 10, 1000)
        p50, p99, top = percentiles(buckets)
        print(f"  the same observers of a bare grpc++ feed of 1000 values/s: received "
              f"{sum(buckets.values())} of {1000 * args.seconds * 100}, latency p50 {p50:.1f} ms  "
              f"p99 {p99:.1f} ms  max {top:.1f} ms")


# Counts its runs in its directory and says which one this is.
STARTS = """
const fs = require("fs");
const n = (fs.existsSync("runs") ? Number(fs.readFileSync("runs", "utf8")) : 0) + 1;
fs.writeFileSync("runs", String(n));
console.log("up" + n);
setInterval(() => {}, 1000);
"""


def starts(server, scripts=5):
    """The time from a script's start request to its first output line: its first run and the
    one after a stop, p50 of `scripts` scripts each."""
    first, again = [], []
    for k in range(scripts):
        sid = server.api("POST", "/api/v4/scripts", {"name": f"starts{k}"})["id"]
        server.api("PUT", f"/api/v4/scripts/{sid}/code", raw=STARTS.encode())
        for run, times in ((1, first), (2, again)):
            began = time.monotonic()
            server.api("POST", f"/api/v4/scripts/{sid}/start")
            deadline = began + 30
            while f"up{run}" not in (server.stdout(sid) or "") and time.monotonic() < deadline:
                time.sleep(0.002)
            times.append(time.monotonic() - began)
            server.api("POST", f"/api/v4/scripts/{sid}/stop")
    print(f"  script starts, request to first line: first run p50 "
          f"{sorted(first)[scripts // 2] * 1000:.0f} ms, a later run p50 "
          f"{sorted(again)[scripts // 2] * 1000:.0f} ms")


def measure(server, seconds, bare):
    starts(server)
    x = server.thing("benchRead", "x", "float64")
    server.api("PUT", "/api/v4/things/benchRead/properties/x", {"x": 42})
    sid = server.script("reads", READS % {"thing": x, "seconds": seconds})
    out = wait_for(lambda: "reads" in (server.stdout(sid) or "") and server.stdout(sid),
                   seconds + 60, "reads")
    rate = float(out.split()[1])
    print(f"  reads, 16 in flight:  service {rate:9.0f}/s   bare grpc++ {bare:9.0f}/s   "
          f"ratio {rate / bare:.2f} (goal >= 0.5)")

    t = server.thing("benchObserve", "t", "float64")
    sids = [server.script(f"observers{k}", OBSERVERS % {"thing": t, "count": 10})
            for k in range(10)]
    path = "/api/v4/things/benchObserve/properties/t"
    for _ in range(300):
        Writers(server, path, 10).run(0.1, lambda: -1)
        if all("warm" in (server.stdout(sid) or "") for sid in sids):
            break
    writers = Writers(server, path, 1000)
    n = writers.run(seconds, lambda: time.time() * 1000)
    Writers(server, path, 10).run(0.1, lambda: -2)
    outs = [wait_for(lambda: "observed" in (server.stdout(sid) or "") and
                     server.stdout(sid), 60, "observers") for sid in sids]
    buckets = merge(outs)
    p50, p99, top = percentiles(buckets)
    answers = sorted(writers.times)
    print(f"  100 observers, {n / writers.elapsed:.0f} writes/s: received "
          f"{sum(buckets.values())} of {n * 100}, latency p50 {p50:.1f} ms  "
          f"p99 {p99:.1f} ms  max {top:.1f} ms (goal p99 < 50), "
          f"failed writes {writers.failed}")
    print(f"    the writes' own answers: p50 {answers[len(answers) // 2] * 1000:.1f} ms  "
          f"p99 {answers[int(len(answers) * 0.99)] * 1000:.1f} ms  "
          f"max {answers[-1] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
