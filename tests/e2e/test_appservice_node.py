"""The app service as an operator app on Node.js sees it: @grpc/grpc-js with the repository's .proto
files loaded at run time (tests/e2e/node/appservice/client.cjs), driven from here line by line."""
import pytest

from conftest import token
from node_client import Client, Stream
from test_appservice import CONFIG, api, app_thing, fresh_token, threads  # noqa: F401 (fixtures)

CANCELLED, INVALID_ARGUMENT = 1, 3


@pytest.fixture(scope="module")
def node(api):  # noqa: F811
    c = Client("appservice/client.cjs", api.grpc)
    c.streams = 0

    def open_stream(things, tok=None, metadata=None):
        c.streams += 1
        name = f"s{c.streams}"
        request = {"things": [{"thing_id": tid, "write_access": wa,
                               "properties": [{"name": n, "type": t} for n, t in props]}
                              for tid, wa, props in things]}
        md = metadata if metadata is not None else [["token", tok or api.token]]
        c.call("open", stream=name, request=request, metadata=md)
        return Stream(c, name)

    c.open = open_stream
    yield c
    c.close()


def com(m):
    assert m["data"] == "com_state", m
    return m["com_state"]["status"], m["com_state"]["msg"]


def update(m):
    assert m["data"] == "update", m
    value = m["update"]["value"]
    return (m["update"]["id"]["thingId"], m["update"]["id"]["name"],
            value and value[value["kind"]])


def test_handshake_live_values_and_writes(api, app_thing, node):  # noqa: F811
    T = app_thing
    s = node.open([(T, True, [("temp", 12), ("label", 9)])])
    assert com(s.message()) == ("INITIALIZE", "")
    sub = s.message()["sub_state"]["things"]
    assert [(t["thing_id"], t["write_access"], t["status"]) for t in sub] == [(T, True, "OK")]
    assert [(p["name"], p["type"], p["status"]) for p in sub[0]["properties"]] == [
        ("temp", 12, "OK"), ("label", 9, "OK")]
    # Values written by earlier tests of the module may be there already.
    assert [update(s.message())[:2] for _ in range(2)] == [(T, "temp"), (T, "label")]
    assert com(s.message()) == ("READY", "")

    r = api.things("PUT", "/appThing/properties/temp", {"temp": 31.5})
    assert r.status_code == 202, r.text
    assert update(s.message(timeout=2)) == (T, "temp", 31.5)

    md = [["token", api.token]]
    got = node.call("write", update={"id": {"thingId": T, "name": "label"},
                                     "value": {"stringValue": "from node"}}, metadata=md)
    assert got == {"reply": {"status": "OK", "msg": ""}}
    assert update(s.message(timeout=2)) == (T, "label", "from node")
    got = node.call("write", update={"id": {"thingId": T, "name": "nosuch"},
                                     "value": {"numberValue": 1}}, metadata=md)
    assert got == {"reply": {"status": "NOT_FOUND", "msg": "not found"}}
    s.cancel()
    assert s.end() == (CANCELLED, "Cancelled on client")


def test_refusals(api, app_thing, node):  # noqa: F811
    T = app_thing
    # Refused before any message.
    for metadata, things, text in [
        ([], [(T, False, [("temp", 12)])], "invalid metadata"),
        ([["token", ""]], [(T, False, [("temp", 12)])], "token is missing"),
        (None, [], "request is incomplete or malformed"),
    ]:
        s = node.open(things, metadata=metadata)
        assert s.end() == (INVALID_ARGUMENT, text)

    # Refused after the subscription's state: TERMINATED, then the end.
    for thing, status, props, text in [
        ((T, True, []), "OK", [], "nothing was subscribed"),
        ((T, False, [("temp", 3), ("label", 9)]), "OK",
         [("temp", 3, "WRONG_TYPE"), ("label", 9, "OK")], "invalid data model"),
        ((999999, False, [("temp", 12)]), "NOT_FOUND", [], "invalid data model"),
    ]:
        s = node.open([thing])
        assert com(s.message()) == ("INITIALIZE", "")
        got = s.message()["sub_state"]["things"][0]
        assert got["status"] == status, thing
        assert [(p["name"], p["type"], p["status"]) for p in got["properties"]] == props
        assert com(s.message()) == ("TERMINATED", text)
        assert s.end() == (CANCELLED, "client is closed")


def test_deleting_a_subscribed_property(api, node):  # noqa: F811
    T = api.thing("nodeDelThing", [("temp", "float64"), ("label", "string")])
    s = node.open([(T, False, [("temp", 12), ("label", 9)])])
    assert com([s.message() for _ in range(5)][-1]) == ("READY", "")
    r = api.things("DELETE", "/nodeDelThing/properties/label")
    assert r.status_code in (200, 202, 204), r.text
    got = s.message(timeout=2)["sub_state"]["things"]
    assert [(t["thing_id"], t["status"]) for t in got] == [(T, "OK")]
    assert [(p["name"], p["status"]) for p in got[0]["properties"]] == [("label", "NOT_FOUND")]
    assert com(s.message()) == ("TERMINATED", "invalid data model")
    assert s.end() == (CANCELLED, "client is closed")


def test_token_renewal_and_reauthorization(api, app_thing, node):  # noqa: F811
    first = token(api.base)["access_token"]
    s = node.open([(app_thing, False, [("temp", 12)])], tok=first)
    assert com([s.message() for _ in range(4)][-1]) == ("READY", "")

    def answer(new, metadata):
        got = node.call("token", token=new, metadata=metadata)
        return got["reply"]["status"], got["reply"]["msg"]

    assert answer(first, [["token", first]]) == ("REJECTED", "already exists")
    assert answer("x", [["token", first], ["token", first]]) == ("REJECTED", "invalid metadata")
    second = fresh_token(api, first)
    assert answer(second, [["token", first]]) == ("SUCCESS", "")
    assert answer("y", [["token", first]]) == ("REJECTED", "not found")
    third = fresh_token(api, second)
    assert answer(third, [["token", second]]) == ("SUCCESS", "")

    # The authority refuses the new token at the next check (every second here): the stream ends.
    assert answer("garbage", [["token", third]]) == ("SUCCESS", "")
    status, text = com(s.message(timeout=2))
    assert status == "TERMINATED" and text
    assert s.end() == (CANCELLED, "client is closed")
    # The ended stream's token is gone by the time the client sees the end.
    assert answer("z", [["token", "garbage"]]) == ("REJECTED", "not found")


def test_open_streams_hold_no_threads(api, app_thing, node):  # noqa: F811
    request = {"things": [{"thing_id": app_thing, "properties": [{"name": "temp", "type": 12}]}]}
    try:
        got = node.call("openMany", count=2000, request=request,
                        metadata=[["token", api.token]], timeout=60000)
        assert got == {"ready": 2000}
        assert threads(api.server.proc.pid) < 200
    finally:
        node.call("cancelMany")
