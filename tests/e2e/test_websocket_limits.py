"""The WebSockets one user or one client address may hold, under a crowd of 300 clients of that
user that reconnect as soon as they are refused, while three more of them write the thing every
10 ms through their WebSockets and three REST clients PUT its property every 10 ms (so that frames
go out to the open ones from both kinds of writer): at the end of each round no more than the limit
are open and answer a ping, writers included.

The first round starts right after the server's start, while its event loops are still being made
for the burst, and three more follow. VEYRA_WS_ROUNDS and VEYRA_WS_SECONDS set the rounds and
their length (4 of 6 s here; the full run is 4 of 12 s)."""
import asyncio
import base64
import json
import os
import threading

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, token

ROUNDS = int(os.environ.get("VEYRA_WS_ROUNDS", "4"))
SECONDS = float(os.environ.get("VEYRA_WS_SECONDS", "6"))
CLIENTS = 300
LIMIT = 64
# The writers are WebSockets of the same user and address, and take their part of the limit.
WRITERS = 3
# Clients that write the property over REST, beside the crowd.
REST_WRITERS = 3


@pytest.fixture(scope="module", params=["peruser", "peraddress"])
def srv(request, tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("websocket_limits")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    limits = ({"CONFIGOR_INTERNAL_WEBSOCKETS_PERUSER": str(LIMIT)} if request.param == "peruser"
              else {"CONFIGOR_INTERNAL_WEBSOCKETS_PERADDRESS": str(LIMIT),
                    "CONFIGOR_INTERNAL_WEBSOCKETS_PERUSER": "100000"})
    server = Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp,
                    clean_env(**limits))
    try:
        server.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("\tinfo\tstarted")
        yield server
    finally:
        server.stop()


class Socket:
    """An open WebSocket of the crowd: reads the server's frames, answers its pings, and notes a
    pong."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.pong = asyncio.Event()

    async def read(self):
        buf = b""
        while True:
            data = await self.reader.read(65536)
            if not data:
                return
            buf += data
            while len(buf) >= 2:
                size, at = buf[1] & 0x7F, 2
                if size >= 126:
                    width = 2 if size == 126 else 8
                    if len(buf) < 2 + width:
                        break
                    size, at = int.from_bytes(buf[2:2 + width], "big"), 2 + width
                if len(buf) < at + size:
                    break
                opcode, payload, buf = buf[0] & 0x0F, buf[at:at + size], buf[at + size:]
                if opcode == 0x8:
                    return
                if opcode == 0x9:
                    self.send(0xA, payload)
                if opcode == 0xA:
                    self.pong.set()

    def send(self, opcode, payload=b""):
        mask = os.urandom(4)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.writer.write(bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + body)


def rest_writer(base, access, thing, stop):
    """PUTs the thing's property every 10 ms until `stop` is set."""
    with requests.Session() as http:
        http.headers.update(bearer(access))
        n = 0
        while not stop.wait(0.01):
            n += 1
            try:
                http.put(f"{base}/api/v4/things/{thing}/properties/level", json={"level": n},
                         timeout=10)
            except requests.RequestException:
                pass


async def crowd_round(port, access, thing, seconds):
    """Opens the writers, runs the crowd beside them and the REST writers for `seconds`, then
    counts the open sockets of the crowd and the writers that answer a ping."""
    open_now = set()
    writing = set()
    stop = asyncio.Event()
    rest_stop = threading.Event()
    rest = [threading.Thread(target=rest_writer,
                             args=(f"http://127.0.0.1:{port}", access, thing, rest_stop))
            for _ in range(REST_WRITERS)]
    # Every task of the round, kept until it is cancelled and awaited at the end.
    tasks = []

    async def write(sock):
        n = 0
        while not stop.is_set() and sock in open_now:
            n += 1
            sock.send(0x1, json.dumps({"messageType": "setProperty", "data": {"level": n}}).encode())
            await asyncio.sleep(0.01)

    async def one(writes):
        while not stop.is_set():
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
                key = base64.b64encode(os.urandom(16)).decode()
                w.write(f"GET /api/v4/things/{thing} HTTP/1.1\r\nHost: x\r\n"
                        f"Upgrade: websocket\r\nConnection: Upgrade\r\n"
                        f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
                        f"Sec-WebSocket-Protocol: {access}\r\n\r\n".encode())
                head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), timeout=30)
                if b" 101 " not in head.split(b"\r\n", 1)[0]:
                    w.close()
                    continue
                sock = Socket(r, w)
                open_now.add(sock)
                if writes:
                    writing.add(sock)
                    tasks.append(asyncio.ensure_future(write(sock)))
                await sock.read()
                open_now.discard(sock)
                writing.discard(sock)
                w.close()
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                    asyncio.TimeoutError):
                await asyncio.sleep(0.05)

    # The writers first, once the sockets of the round before have gone.
    tasks += [asyncio.ensure_future(one(True)) for _ in range(WRITERS)]
    for _ in range(600):
        if len(writing) == WRITERS:
            break
        await asyncio.sleep(0.1)
    assert len(writing) == WRITERS, f"{len(writing)} of {WRITERS} writers open"
    for t in rest:
        t.start()
    try:
        tasks += [asyncio.ensure_future(one(False)) for _ in range(CLIENTS)]
        await asyncio.sleep(seconds)
        stop.set()
        held = list(open_now)
        for sock in held:
            try:
                sock.send(0x9, b"are you there")
            except OSError:
                pass

        async def answered(sock):
            try:
                await asyncio.wait_for(sock.pong.wait(), timeout=10)
                return True
            except asyncio.TimeoutError:
                return False

        answering = sum(await asyncio.gather(*(answered(s) for s in held)))
    finally:
        rest_stop.set()
        for t in rest:
            t.join()
    for sock in list(open_now):
        sock.writer.close()
    for task in list(tasks):
        task.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    return answering


def test_a_reconnecting_crowd_holds_no_more_than_the_limit(srv):
    access = token(srv.base)["access_token"]
    headers = bearer(access)
    r = requests.post(srv.base + "/api/v4/things", headers=headers, timeout=10,
                      json={"name": "crowd01", "@type": "virtual.virtual"})
    assert r.status_code == 201, r.text
    thing = r.json()["id"]
    r = requests.post(f"{srv.base}/api/v4/things/{thing}/properties", headers=headers, timeout=10,
                      json={"name": "level", "type": "number"})
    assert r.status_code in (200, 201), r.text
    port = int(srv.base.rsplit(":", 1)[1])
    for round_ in range(ROUNDS):
        answering = asyncio.run(crowd_round(port, access, "crowd01", SECONDS))
        print(f"round {round_ + 1}: {answering} open and answering")
        assert 0 < answering <= LIMIT, f"round {round_ + 1}: {answering} open"
