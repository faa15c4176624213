"""The HTTP listener's limits, black-box: a header field too long, clients that half-close after
their request, the time limits for reading a request and for an idle connection, a large body
refused before it is read when its request has no login, a body past the limit answered so that
the client reads the answer, and the idle limit of WebSockets."""
import base64
import json
import os
import re
import socket
import time

import requests

import pytest

from conftest import ADMIN_CONFIG, BINARY, Server, clean_env, token
LIMIT = 10  # seconds any wait of these tests may take


@pytest.fixture(scope="module")
def port(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("http_limits")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    env = clean_env(CONFIGOR_INTERNAL_TIMEOUT_READREQUEST="1s", CONFIGOR_INTERNAL_TIMEOUT_IDLE="1s",
                    CONFIGOR_INTERNAL_TIMEOUT_WEBSOCKETIDLE="1s")
    server = Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp, env)
    try:
        port = server.port("http.external")
        server.wait_line("\tinfo\tstarted")
        yield port
    finally:
        server.stop()


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=LIMIT)


def read_all(sock):
    """Everything the server sends until it closes the connection."""
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def status(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else 0


def login(port):
    return token(f"http://127.0.0.1:{port}")["access_token"]


@pytest.mark.parametrize("field", [100_000, 1_000_000])
def test_a_header_field_too_long_gets_431(port, field):
    with connect(port) as sock:
        sock.sendall(b"GET /api HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * field + b"\r\n\r\n")
        answer = read_all(sock)
    assert status(answer) == 431, answer[:200]


def test_a_client_that_half_closes_gets_its_answer_then_the_connection_closes(port):
    token = login(port)
    for _ in range(20):
        with connect(port) as sock:
            sock.sendall(b"GET /api/v4/things HTTP/1.1\r\nHost: x\r\n"
                         b"Authorization: Bearer " + token.encode() + b"\r\n\r\n")
            sock.shutdown(socket.SHUT_WR)
            answer = read_all(sock)
        assert status(answer) == 200, answer[:300]


def test_idle_and_slow_connections_are_closed(port):
    with connect(port) as idle:
        assert read_all(idle) == b""
    with connect(port) as trickling:
        trickling.sendall(b"GET /api HTTP/1.1\r\nHost: x\r\nX-Slow: ")
        deadline = time.monotonic() + LIMIT
        with pytest.raises((BrokenPipeError, ConnectionResetError)):
            while time.monotonic() < deadline:
                trickling.sendall(b"a")
                time.sleep(0.1)


def test_a_kept_alive_connection_serves_requests_within_its_idle_limit(port):
    with connect(port) as sock:
        for _ in range(3):
            sock.sendall(b"GET /api HTTP/1.1\r\nHost: x\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += sock.recv(1)
            length = int(re.search(rb"[Cc]ontent-[Ll]ength: (\d+)", head).group(1))
            body = b""
            while len(body) < length:
                body += sock.recv(length - len(body))
            assert status(head) == 200, head
            time.sleep(0.3)


def test_a_large_body_without_login_is_refused_before_it_is_read(port):
    """A head that announces 120 MiB and sends a few bytes is answered 401 at once."""
    started = time.monotonic()
    with connect(port) as sock:
        sock.sendall(b"POST /api/x/apps-api/v1/templates HTTP/1.1\r\nHost: x\r\n"
                     b"Content-Type: multipart/form-data; boundary=b\r\n"
                     b"Content-Length: " + str(120 << 20).encode() + b"\r\n\r\n--b\r\n")
        answer = read_all(sock)
    assert status(answer) == 401, answer[:300]
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("chunked", [False, True])
def test_a_body_past_the_limit_is_answered_413_to_a_client_that_sends_it_all_first(port, chunked):
    """10 MB to a route that takes 4 MiB: the server answers 413 once it knows, reads and drops
    the rest that the client still sends, then closes; the client, which reads only once it has
    sent everything, gets the answer and not a reset. With a login and without one."""
    body = b'{"name":"big","pad":"' + b"x" * (10 << 20) + b'"}'
    for headers in ({"Authorization": "Bearer " + login(port)}, {}):
        data = iter([body[i:i + (1 << 16)] for i in range(0, len(body), 1 << 16)]) \
            if chunked else body
        r = requests.post(f"http://127.0.0.1:{port}/api/v4/auth/login" if not headers else
                          f"http://127.0.0.1:{port}/api/v4/things", data=data,
                          headers=dict(headers, **{"Content-Type": "application/json"}),
                          timeout=LIMIT * 3)
        assert (r.status_code, r.text) == (413, "413 Request Entity Too Large"), headers
        assert r.headers["Connection"] == "close"


def test_a_websocket_that_answers_no_ping_is_closed_at_its_idle_limit(port):
    access = login(port)
    base = f"http://127.0.0.1:{port}/api/v4/things"
    r = requests.post(base, json={"name": "idle01", "@type": "virtual.virtual"},
                      headers={"Authorization": "Bearer " + access}, timeout=LIMIT)
    assert r.status_code == 201, r.text
    with connect(port) as sock:
        key = base64.b64encode(os.urandom(16))
        sock.sendall(b"GET /api/v4/things/idle01 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                     b"Sec-WebSocket-Key: " + key + b"\r\n"
                     b"Sec-WebSocket-Protocol: " + access.encode() + b"\r\n\r\n")
        started = time.monotonic()
        received = read_all(sock)
    assert status(received) == 101, received[:300]
    # A ping (0x89 with no payload) came, went unanswered, and the server closed the socket
    # within a few idle limits.
    assert b"\x89\x00" in received.split(b"\r\n\r\n", 1)[1], received
    assert time.monotonic() - started < 5
