"""A fair share of the server for every client, black-box, at a descriptor limit of 1,024 as a
service has it (a connection cap of 576): the WebSockets one user may hold, gRPC connections that
never call (they count against the one cap, twice each, and are closed at the handshake and idle
limits), login bodies announced and never sent, and clients that complete their requests beside
a crowd of requests never finished."""
import http.client
import socket

import pytest
import requests
import websocket

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, eventually, token

NOFILE = 1024
# Three quarters of the descriptors, less three for each of the 64 event loops.
CAP = 3 * (NOFILE // 4) - 3 * 64
# The client's connection preface and an empty SETTINGS frame.
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"


@pytest.fixture(scope="module")
def srv(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("fair_share")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    env = clean_env(CONFIGOR_INTERNAL_WEBSOCKETS_PERUSER="2",
                    CONFIGOR_INTERNAL_TIMEOUT_HANDSHAKE="1s", CONFIGOR_INTERNAL_TIMEOUT_IDLE="3s")
    server = Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp, env,
                    nofile=NOFILE)
    try:
        server.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.grpc = server.port("grpc.external")
        server.wait_line("\tinfo\tstarted")
        yield server
    finally:
        server.stop()


def answered(base):
    """Whether a fresh connection gets its answer."""
    try:
        return requests.get(base + "/api", timeout=5).status_code == 200
    except requests.RequestException:
        return False


def closed(sock, within):
    """Whether the server closed the connection within `within` seconds."""
    sock.settimeout(within)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_one_user_holds_only_a_few_websockets(srv):
    access = token(srv.base)["access_token"]
    r = requests.post(srv.base + "/api/v4/things", headers=bearer(access), timeout=10,
                      json={"name": "sockets01", "@type": "virtual.virtual"})
    assert r.status_code == 201, r.text
    url = srv.base.replace("http", "ws") + "/api/v4/things/sockets01"
    first, second = (websocket.create_connection(url, subprotocols=[access], timeout=5)
                     for _ in range(2))
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(url, subprotocols=[access], timeout=5)
    assert refused.value.status_code == 429
    first.close()
    # Once the server has let the closed one go, there is room again.
    third = eventually(lambda: _open(url, access))
    assert third
    second.close()
    third.close()


def _open(url, access):
    try:
        return websocket.create_connection(url, subprotocols=[access], timeout=5)
    except websocket.WebSocketBadStatusException:
        return None


def test_grpc_connections_that_never_call_cannot_hold_the_server(srv):
    """More connections than the descriptor limit allows, half silent and half sending only the
    HTTP/2 preface: new REST connections are still answered, the silent ones go at the
    handshake limit and the others at the idle limit."""
    silent, greeting = [], []
    for i in range(NOFILE // 2 + 50):
        sock = socket.create_connection(("127.0.0.1", srv.grpc), timeout=5)
        if i % 2:
            sock.sendall(PREFACE)
            greeting.append(sock)
        else:
            silent.append(sock)
    try:
        assert all(answered(srv.base) for _ in range(20))
        # Bounds far above the limits (1 s, 3 s): the machine may be busy; left open, a
        # connection would be held for as long as its client likes.
        assert all(closed(s, 30) for s in silent[-20:])
        assert all(closed(s, 30) for s in greeting[-20:])
        assert answered(srv.base)
    finally:
        for s in silent + greeting:
            s.close()


def test_login_bodies_announced_and_not_sent_hold_nothing(srv):
    """Clients that announce large bodies to the login route are refused at once; clients of one
    address that announce small ones and go quiet, more of them than the connection cap, leave
    logins to the others: the quietest of them make room."""
    port = int(srv.base.rsplit(":", 1)[1])

    def announce(size):
        sock = socket.create_connection(("127.0.0.1", port), timeout=5,
                                        source_address=("127.0.0.2", 0))
        sock.sendall(b"POST /api/v4/auth/login HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: application/json\r\n"
                     b"Content-Length: " + str(size).encode() + b"\r\n\r\n{")
        return sock

    large, quiet = [], []
    try:
        for _ in range(40):
            large.append(announce(4 << 20))
        for sock in large:
            sock.settimeout(5)
            assert sock.recv(64).startswith(b"HTTP/1.1 413")
        for _ in range(CAP + 24):
            quiet.append(announce(60_000))
        for _ in range(5):
            assert "access_token" in token(srv.base)
        # The cap was reached: the quietest went for the others.
        assert closed(quiet[0], 30)
    finally:
        for sock in large + quiet:
            sock.close()


class KeptAlive:
    """A client on one kept-alive connection from 127.0.0.1 that asks GET /api: `ask` tells
    whether the answer came on that same connection."""

    def __init__(self, base):
        host, port = base.rsplit("/", 1)[1].split(":")
        self.conn = http.client.HTTPConnection(host, int(port), timeout=10)
        self.conn.connect()
        self.local = self.conn.sock.getsockname()

    def ask(self):
        try:
            self.conn.request("GET", "/api")
            response = self.conn.getresponse()
            response.read()
            return (response.status == 200 and self.conn.sock is not None
                    and self.conn.sock.getsockname() == self.local)
        except (OSError, http.client.HTTPException):
            return False

    def close(self):
        self.conn.close()


def _unfinished(port, source):
    """A request whose head never ends."""
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(10)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"GET /api HTTP/1.1\r\nHost: x\r\n")
    return sock


def _crowd_beside(srv, sources, ask):
    """Opens more unfinished requests from `sources` (in turn) than the cap holds, calling `ask`
    after every 50; returns the crowd, whose first connection the server closed for room."""
    port = int(srv.base.rsplit(":", 1)[1])
    crowd = []
    for i in range(CAP + 120):
        crowd.append(_unfinished(port, sources[i % len(sources)]))
        if i % 50 == 49:
            ask()
    assert closed(crowd[0], 30)
    return crowd


@pytest.mark.parametrize("spread", [100, 1])
def test_a_client_completing_its_requests_keeps_its_connections_beside_a_crowd(srv, spread):
    """Requests never finished from 100 addresses, or from the client's own (127.0.0.1): the
    light client and six busy ones, all on 127.0.0.1 and kept alive, answered on the same
    connections throughout; the unfinished requests make room, the longest unfinished first, and
    new connections of the client's address are served."""
    light = KeptAlive(srv.base)
    busy = [KeptAlive(srv.base) for _ in range(6)]
    sources = ([f"127.0.0.{2 + i}" for i in range(spread)] if spread > 1 else ["127.0.0.1"])
    answers = []
    crowd = []
    try:
        assert light.ask() and all(b.ask() for b in busy)
        crowd = _crowd_beside(srv, sources,
                              lambda: answers.extend([light.ask(), *(b.ask() for b in busy)]))
        answers.extend([light.ask(), *(b.ask() for b in busy)])
        if spread == 1:
            # Over its share beside many addresses, the client's address gets no more.
            fresh = []
            for _ in range(10):
                fresh.append(answered(srv.base))
                answers.extend([light.ask(), *(b.ask() for b in busy)])
            assert sum(fresh) >= 9, fresh
        assert all(answers), answers
        # The newest unfinished requests are still open: the oldest went first.
        assert not closed(crowd[-1], 0.5)
    finally:
        for sock in crowd:
            sock.close()
        light.close()
        for b in busy:
            b.close()
