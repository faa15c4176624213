"""The live WebSocket of a thing, black-box: values written over the socket or REST reach every
client of the thing and no other, the token travels as the offered protocol, and what a client
may not do or sends in error."""
import json
import struct
import time

import pytest
import websocket

from conftest import BINARY
from test_things import Api, add_reader, start
from test_things import api as things_api  # noqa: F401 (the server, one per module)


def add_lamps(api, *names):
    """Virtual things with the properties "level" and "mode"."""
    for name in names:
        r = api.call("POST", "", {"name": name, "@type": "virtual.virtual"})
        assert r.status_code == 201, r.text
        for prop in ("level", "mode"):
            r = api.call("POST", f"/{name}/properties", {"name": prop, "type": "float64"})
            assert r.status_code == 201, r.text


@pytest.fixture(scope="module")
def api(things_api):  # noqa: F811
    """The server with two lamps."""
    add_lamps(things_api, "lamp01", "lamp03")
    return things_api


def connect(api, thing, token=None):
    """A WebSocket on the thing that offers the token as its one protocol."""
    access = (token or api.token)["access_token"]
    url = api.base.replace("http://", "ws://") + "/api/v4/things/" + thing
    ws = websocket.create_connection(url, subprotocols=[access], timeout=5)
    assert ws.getheaders()["sec-websocket-protocol"] == access
    return ws


def close_frame(ws, seconds):
    """The code and reason of the close frame that arrives within `seconds`, text frames before
    it skipped; None when none came."""
    deadline = time.monotonic() + seconds
    try:
        while (left := deadline - time.monotonic()) > 0:
            ws.settimeout(left)
            opcode, frame = ws.recv_data_frame(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return struct.unpack("!H", frame.data[:2])[0], frame.data[2:].decode()
    except (websocket.WebSocketTimeoutException, websocket.WebSocketConnectionClosedException):
        pass
    return None


def frames(ws, seconds):
    """The text frames that arrive within `seconds`."""
    got = []
    ws.settimeout(seconds)
    try:
        while True:
            got.append(ws.recv())
    except websocket.WebSocketTimeoutException:
        return got


def test_values_reach_the_clients_of_their_thing_only(api):
    first, second, other = connect(api, "lamp01"), connect(api, "lamp01"), connect(api, "lamp03")
    try:
        first.send(json.dumps({"messageType": "setProperty", "data": {"level": 42}}))
        want = '{"messageType":"propertyStatus","data":{"level":42}}'
        for ws in (first, second):
            ws.settimeout(5)
            assert ws.recv() == want
        assert frames(other, 1) == []

        # Two members are two writes, and so two messages; the thing sent along is ignored.
        first.send(json.dumps({"messageType": "setProperty", "thing_id": 999999,
                               "data": {"level": 7.5, "mode": 2}}))
        got = [json.loads(f) for f in [second.recv(), second.recv()]]
        assert sorted(got, key=lambda m: list(m["data"])) == [
            {"messageType": "propertyStatus", "data": {"level": 7.5}},
            {"messageType": "propertyStatus", "data": {"mode": 2}}]

        # A REST write reaches the clients the same way.
        r = api.call("PUT", "/lamp01/properties/mode", {"mode": 3})
        assert r.status_code == 202, r.text
        got = frames(first, 1)
        assert len(got) == 3 and got[2] == '{"messageType":"propertyStatus","data":{"mode":3}}'
        assert frames(other, 0.2) == []
    finally:
        for ws in (first, second, other):
            ws.close()


def test_plain_get_missing_token_and_bad_messages(api):
    r = api.call("GET", "/lamp01")
    assert r.status_code == 200 and r.json()["name"] == "lamp01"

    url = api.base.replace("http://", "ws://") + "/api/v4/things/lamp01"
    with pytest.raises(websocket.WebSocketBadStatusException) as refused:
        websocket.create_connection(url, timeout=5)
    assert refused.value.status_code == 401

    ws = connect(api, "lamp01")
    ws.send("not json")
    ws.settimeout(5)
    with pytest.raises(websocket.WebSocketConnectionClosedException):
        while True:
            ws.recv()


def test_a_reader_cannot_write(api):
    thing = api.call("GET", "/lamp03").json()["id"]
    reader = connect(api, "lamp03", add_reader(api, "wsreader", thing))
    watcher = connect(api, "lamp03")
    try:
        reader.send(json.dumps({"messageType": "setProperty", "data": {"level": 1}}))
        reader.send(json.dumps({"messageType": "unknown", "data": {"level": 1}}))
        assert frames(watcher, 1) == []
        # The connection stays and still receives what others write.
        r = api.call("PUT", "/lamp03/properties/level", {"level": 5})
        assert r.status_code == 202, r.text
        reader.settimeout(5)
        assert reader.recv() == '{"messageType":"propertyStatus","data":{"level":5}}'
    finally:
        reader.close()
        watcher.close()


def test_a_deleted_things_sockets_close(api):
    """A deleted thing's sockets end with 1001; a new thing of the same name, whatever its id,
    never reaches them."""
    add_lamps(api, "lamp-gone")
    old = connect(api, "lamp-gone")
    other = connect(api, "lamp01")
    try:
        assert api.call("DELETE", "/lamp-gone").status_code in (200, 202, 204)
        assert close_frame(old, 5) == (1001, "thing deleted")
        add_lamps(api, "lamp-gone")
        r = api.call("PUT", "/lamp-gone/properties/level", {"level": 4})
        assert r.status_code == 202, r.text
        other.send(json.dumps({"messageType": "setProperty", "data": {"level": 9}}))
        other.settimeout(5)
        assert other.recv() == '{"messageType":"propertyStatus","data":{"level":9}}'
    finally:
        old.close()
        other.close()


def test_a_stop_closes_open_websockets(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    server = start(tmp_path)
    try:
        api = Api(server)
        add_lamps(api, "lamp01")
        clients = [connect(api, "lamp01") for _ in range(3)]
        server.proc.terminate()
        assert server.wait() == 0
        for ws in clients:
            ws.settimeout(5)
            with pytest.raises(websocket.WebSocketConnectionClosedException):
                while True:
                    ws.recv()
    finally:
        server.stop()
