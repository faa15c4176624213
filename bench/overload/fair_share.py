#!/usr/bin/python3
"""Who keeps a connection when a crowd fills the connection cap, on the release server at a
descriptor limit of 1,024 soft and hard (a cap of 576). Each phase starts its crowd, lets it
build up, then measures:

  - spread:  1,000 slow requests (a header byte every 0.5 s, reconnecting when closed) over 100
             addresses (127.0.0.2...), while 127.0.0.1 holds six busy kept-alive connections
             (GET /api back to back) and a light client that asks GET /api every 3 s on one
             kept-alive connection, for 30 s: the light client's resets in 10 asks, the busy
             ones' failed requests, and a clean client's fresh GET /api from 127.0.0.1, one every
             100 ms, answered 200 within 2 s (the goal: at least 99%, and no reset of the light
             client);
  - own:     the same 1,000 slow requests from 127.0.0.1 itself, measured the same way;
  - storm:   ~2,800 connections a second to the gRPC port that close at once, from 127.0.x.y
             (x.y from 2.2 on, one connection per address in turn): the time a clean client's
             fresh gRPC channel from 127.0.0.1 takes to be ready and answered (one call; p50, p90,
             max of --samples), first on the quiet server and then beside the storm, a kept
             channel's calls that failed, and the most connections seen waiting to be accepted on
             the gRPC port (sampled every 0.1 s).

The server runs at each descriptor limit of --limits in turn ("hard": the machine's hard limit),
soft and hard both; the crowd phases are meant for 1,024 (a cap of 576).

  bench/overload/fair_share.py [--binary build/release/cmd/veyra/veyra] [--phases spread,own,storm]
                               [--limits 1024,hard] [--samples 20]
"""
import argparse
import asyncio
import multiprocessing
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from overload import free_port, read_response, start_server, until_set  # noqa: E402

HEAD = b"GET /api HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 4000


async def slow_one(port, source, stop):
    """One slow request at a time: a header byte every 0.5 s, never finished; again when closed."""
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0))
        except OSError:
            await asyncio.sleep(0.5)
            continue
        try:
            for i in range(len(HEAD)):
                if stop.is_set():
                    break
                w.write(HEAD[i:i + 1])
                await w.drain()
                try:
                    if await asyncio.wait_for(r.read(4096), timeout=0.5) == b"":
                        break
                except asyncio.TimeoutError:
                    pass
        except OSError:
            pass
        w.close()


def run_slow(port, sources, count, stop):
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    asyncio.run(until_set(stop, lambda stopped: [slow_one(port, sources[i % len(sources)], stopped)
                                                 for i in range(count)]))


def run_storm(port, rate, stop, done):
    """Connects and closes at once, `rate` times a second, from 127.0.0.2... in turn; counts the
    connections made in `done`."""
    i, begin = 0, time.monotonic()
    while not stop.is_set():
        due = begin + i / rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        try:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.bind((f"127.0.{2 + (i // 250) % 200}.{2 + i % 250}", 0))
            s.settimeout(1)
            s.connect(("127.0.0.1", port))
            s.close()
            with done.get_lock():
                done.value += 1
        except OSError:
            pass
        i += 1


class KeptAlive:
    """GET /api on one kept-alive connection; counts resets (the connection lost)."""

    def __init__(self, port, source="127.0.0.1"):
        self.port, self.source = port, source
        self.sock, self.resets, self.asks, self.failed = None, 0, 0, 0
        self._connect()

    def _connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10,
                                             source_address=(self.source, 0))
        self.reader = self.sock.makefile("rb")

    def ask(self):
        self.asks += 1
        try:
            self.sock.sendall(b"GET /api HTTP/1.1\r\nHost: x\r\n\r\n")
            if read_response(self.reader) != 200:
                self.failed += 1
        except (OSError, ValueError, IndexError):
            self.resets += 1
            self.sock.close()
            try:
                self._connect()
            except OSError:
                pass


def fresh(port, source, within=2.0):
    begin = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=within,
                                      source_address=(source, 0)) as s:
            s.sendall(b"GET /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            ok = read_response(s.makefile("rb")) == 200
    except (OSError, ValueError, IndexError):
        ok = False
    return ok and time.monotonic() - begin <= within


def crowd_phase(port, sources, fresh_source):
    processes = multiprocessing.get_context("spawn")
    stop = processes.Event()
    crowd = processes.Process(target=run_slow, args=(port, sources, 1000, stop))
    light = KeptAlive(port)
    busy = [KeptAlive(port) for _ in range(6)]
    for client in [light, *busy]:
        client.ask()  # each has completed a request before the crowd comes
    light.resets = light.asks = 0
    crowd.start()
    done = threading.Event()

    def keep_busy(client):
        while not done.is_set():
            client.ask()
            time.sleep(0.01)
    threads = [threading.Thread(target=keep_busy, args=(b,)) for b in busy]
    for t in threads:
        t.start()
    fresh_ok, fresh_asked, counting = [0], [0], threading.Lock()

    def clean_client():
        # One fresh request every 100 ms, each on a thread of its own so that a slow one does not
        # hold back the next.
        asked = []
        begin = time.monotonic()
        while not done.is_set():
            due = begin + len(asked) * 0.1
            if due > time.monotonic():
                time.sleep(due - time.monotonic())
            def one():
                ok = fresh(port, fresh_source)
                with counting:
                    fresh_ok[0] += ok
            asked.append(threading.Thread(target=one))
            asked[-1].start()
        for t in asked:
            t.join()
        fresh_asked[0] = len(asked)
    try:
        time.sleep(8)  # the crowd fills the cap
        clean = threading.Thread(target=clean_client)
        clean.start()
        threads.append(clean)
        for _ in range(10):
            light.ask()
            time.sleep(3)
    finally:
        done.set()
        for t in threads:
            t.join()
        stop.set()
        crowd.join(timeout=30)
        if crowd.is_alive():
            crowd.kill()
    return {"light resets": f"{light.resets} of {light.asks}",
            "busy lost": f"{sum(b.resets for b in busy)} of {sum(b.asks for b in busy)}",
            "fresh 200 within 2 s": f"{fresh_ok[0]} of {fresh_asked[0]}"
                                    f" ({100 * fresh_ok[0] / max(1, fresh_asked[0]):.1f}%)"}


def ready_ms(grpc_port, n):
    begin = time.monotonic()
    channel = grpc.insecure_channel(f"127.0.0.1:{grpc_port}", options=[("grpc.channel_id", n)])
    try:
        channel.unary_unary("/gateway.Gateway/Nothing")(b"", timeout=10)
    except grpc.RpcError as e:
        if e.code() != grpc.StatusCode.UNIMPLEMENTED:
            return None
    finally:
        channel.close()
    return (time.monotonic() - begin) * 1000


def fresh_channels(grpc_port, samples, kept):
    """`samples` fresh channels one after the other, and a call on the kept channel after each:
    the fresh channels' times, those that failed, and the kept channel's failed calls."""
    call = kept.unary_unary("/gateway.Gateway/Nothing")
    times, kept_failed = [], 0
    for n in range(samples):
        times.append(ready_ms(grpc_port, n + 1))
        try:
            call(b"", timeout=10)
        except grpc.RpcError as e:
            kept_failed += e.code() != grpc.StatusCode.UNIMPLEMENTED
        time.sleep(0.2)
    failed = sum(t is None for t in times)
    ok = sorted(t for t in times if t is not None) or [float("nan")]
    pick = lambda q: ok[min(len(ok) - 1, int(q * len(ok)))]
    return {"fresh channel ms p50/p90/max": f"{pick(0.5):.0f}/{pick(0.9):.0f}/{ok[-1]:.0f}",
            "fresh failed": failed, "kept channel failed": f"{kept_failed} of {samples}"}


def storm_phase(grpc_port, samples, rate=2800):
    kept = grpc.insecure_channel(f"127.0.0.1:{grpc_port}")
    # The gRPC port opens after the REST port answers.
    grpc.channel_ready_future(kept).result(timeout=60)
    quiet = fresh_channels(grpc_port, samples, kept)
    processes = multiprocessing.get_context("spawn")
    stop, done = processes.Event(), processes.Value("l", 0)
    storms = [processes.Process(target=run_storm, args=(grpc_port, rate / 4, stop, done))
              for _ in range(4)]
    for p in storms:
        p.start()
    queued, measured = [], threading.Event()

    def watch_queue():
        # A listening socket's Recv-Q is the connections that wait to be accepted.
        while not measured.wait(0.1):
            out = subprocess.run(["ss", "-ltnH", f"sport = :{grpc_port}"], capture_output=True,
                                 text=True).stdout.split()
            if len(out) > 1 and out[1].isdigit():
                queued.append(int(out[1]))
    watcher = threading.Thread(target=watch_queue)
    try:
        time.sleep(3)
        began, made = time.monotonic(), done.value
        watcher.start()
        stormed = fresh_channels(grpc_port, samples, kept)
        rate = (done.value - made) / (time.monotonic() - began)
    finally:
        measured.set()
        if watcher.is_alive():
            watcher.join()
        stop.set()
        for p in storms:
            p.join(timeout=30)
        kept.close()
    return {"quiet": quiet, "storm connections/s": f"{rate:.0f}", "storm": stormed,
            "waiting to be accepted (most)": max(queued, default=0)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/release/cmd/veyra/veyra")
    ap.add_argument("--phases", default="spread,own,storm")
    ap.add_argument("--limits", default="1024")
    ap.add_argument("--samples", type=int, default=20)
    args = ap.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    for limit in args.limits.split(","):
        with tempfile.TemporaryDirectory() as workdir:
            port, grpc_port = free_port(), free_port()
            with open(os.path.join(workdir, "server.log"), "wb") as log:
                server = start_server(os.path.abspath(args.binary), workdir, port, grpc_port,
                                      limit, log)
                try:
                    for phase in args.phases.split(","):
                        if phase == "spread":
                            out = crowd_phase(port, [f"127.0.0.{2 + i}" for i in range(100)],
                                              "127.0.0.1")
                        elif phase == "own":
                            out = crowd_phase(port, ["127.0.0.1"], "127.0.0.1")
                        else:
                            out = storm_phase(grpc_port, args.samples)
                        print(f"nofile={limit}", phase, out, flush=True)
                        time.sleep(3)
                finally:
                    server.terminate()
                    server.wait(timeout=60)


if __name__ == "__main__":
    main()
