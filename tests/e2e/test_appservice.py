"""The app service over gRPC, black-box on SQLite: the subscription handshake, live values, writes,
the refusals, deletions, token renewal, re-authorization, a client that stops reading, and the
threads that open streams take."""
import queue
import threading
import time

import grpc
import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, free_port, token
from test_things import eventually

CONFIG = ADMIN_CONFIG.replace(
    "module:\n", "module:\n  appservice:\n    timeout:\n      authorization: 1s\n", 1)


def pb():
    from property import property_pb2, property_pb2_grpc
    from token import authorization_pb2, authorization_pb2_grpc
    import common_pb2
    return property_pb2, property_pb2_grpc, authorization_pb2, authorization_pb2_grpc, common_pb2


class Api:
    def __init__(self, server):
        self.server = server
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        self.grpc = server.port("grpc.external")
        server.wait_line("started app service module")
        server.wait_line("\tinfo\tstarted")
        self.token = token(self.base)["access_token"]
        (self.p, p_grpc, self.t, t_grpc, self.c) = pb()
        self.channel = grpc.insecure_channel(f"127.0.0.1:{self.grpc}")
        self.props = p_grpc.PropertyUpdatesStub(self.channel)
        self.tokens = t_grpc.AuthorizationStub(self.channel)

    def things(self, method, path, body=None):
        return requests.request(method, self.base + "/api/v4/things" + path, json=body,
                                headers=bearer(self.token), timeout=30)

    def thing(self, name, props):
        r = self.things("POST", "", {"name": name, "@type": "virtual.virtual"})
        assert r.status_code == 201, r.text
        for pname, ptype in props:
            r = self.things("POST", f"/{name}/properties", {"name": pname, "type": ptype})
            assert r.status_code == 201, r.text
        return r.json() and int(self.things("GET", f"/{name}").json()["id"])

    def request(self, *things):
        """things: (id, write_access, [(name, type), ...])"""
        return self.p.SubscribeRequest(things=[
            self.p.Thing(thing_id=tid, write_access=wa,
                         properties=[self.p.Property(name=n, type=t) for n, t in props])
            for tid, wa, props in things])

    def open(self, request, tok=None, metadata=None):
        md = metadata if metadata is not None else [("token", tok or self.token)]
        return Reader(self.props.ReceiveUpdates(request, metadata=md))

    def write(self, tid, name, value, tok=None):
        from google.protobuf import struct_pb2
        v = struct_pb2.Value()
        if isinstance(value, str):
            v.string_value = value
        else:
            v.number_value = value
        return self.props.SendUpdate(
            self.p.Update(id=self.c.ID(thingId=tid, name=name), value=v),
            metadata=[("token", tok or self.token)], timeout=10)

    def send_token(self, new, metadata):
        return self.tokens.SendToken(self.t.Token(token=new), metadata=metadata, timeout=10)


class Reader:
    """Reads a stream on a thread of its own; `next` gives a message or the call's end."""

    def __init__(self, call):
        self.call = call
        self.q = queue.Queue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            for m in self.call:
                self.q.put(m)
        except grpc.RpcError as e:
            self.q.put(e)

    def next(self, timeout=5):
        return self.q.get(timeout=timeout)

    def end(self, timeout=5):
        """The call's end status after any messages left."""
        while True:
            m = self.next(timeout)
            if isinstance(m, grpc.RpcError):
                return m.code(), m.details()


def com(m):
    assert m.WhichOneof("data") == "com_state", m
    return m.com_state.status, m.com_state.msg


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("appservice")
    (tmp / "config.yml").write_text(CONFIG)
    server = Server(["-debug", "-single-tenancy", f"-apiport={free_port()}",
                     f"-grpcport={free_port()}"], tmp, clean_env())
    try:
        yield Api(server)
    finally:
        server.stop()


@pytest.fixture(scope="module")
def app_thing(api):
    return api.thing("appThing", [("temp", "float64"), ("label", "string")])


def test_handshake_live_values_and_writes(api, app_thing):
    T = app_thing
    p, ComState = api.p, api.c.ComState
    s = api.open(api.request((T, True, [("temp", 12), ("label", 9)])))
    assert com(s.next()) == (ComState.INITIALIZE, "")
    sub = s.next().sub_state
    assert [(t.thing_id, t.write_access, t.status) for t in sub.things] == [(T, True, p.OK)]
    assert [(x.name, x.type, x.status) for x in sub.things[0].properties] == [
        ("temp", 12, p.OK), ("label", 9, p.OK)]
    for name in ("temp", "label"):
        u = s.next().update
        assert (u.id.thingId, u.id.name, u.HasField("value")) == (T, name, False)
    assert com(s.next()) == (ComState.READY, "")

    r = api.things("PUT", "/appThing/properties/temp", {"temp": 21.5})
    assert r.status_code == 202, r.text
    u = s.next(timeout=2).update
    assert (u.id.thingId, u.id.name, u.value.number_value) == (T, "temp", 21.5)

    assert api.write(T, "temp", 22) == p.StatusMessage(status=p.OK, msg="")
    assert s.next(timeout=2).update.value.number_value == 22
    assert api.write(T, "nosuch", 1) == p.StatusMessage(status=p.NOT_FOUND, msg="not found")
    s.call.cancel()

    # A new stream starts from the values seen so far.
    s2 = api.open(api.request((T, False, [("temp", 12)])))
    msgs = [s2.next() for _ in range(4)]
    assert msgs[2].update.value.number_value == 22
    s2.call.cancel()


def test_calls_refused_before_streaming(api, app_thing):
    cases = [
        ([], api.request((app_thing, False, [("temp", 12)])), "invalid metadata"),
        ([("token", "")], api.request((app_thing, False, [("temp", 12)])), "token is missing"),
        (None, api.p.SubscribeRequest(), "request is incomplete or malformed"),
    ]
    for metadata, request, text in cases:
        s = api.open(request, metadata=metadata)
        assert s.end() == (grpc.StatusCode.INVALID_ARGUMENT, text)
    with pytest.raises(grpc.RpcError) as e:
        api.props.SendUpdate(api.p.Update(id=api.c.ID(thingId=app_thing, name="temp")),
                             metadata=[("token", api.token)], timeout=10)
    assert (e.value.code(), e.value.details()) == (
        grpc.StatusCode.INVALID_ARGUMENT, "request is incomplete or malformed")


def test_refused_subscriptions_end_the_stream(api, app_thing):
    p, ComState = api.p, api.c.ComState
    T = app_thing
    cases = [
        ((T, True, []), p.OK, [], "nothing was subscribed"),
        ((T, False, [("temp", 3), ("label", 9)]), p.OK,
         [("temp", 3, p.WRONG_TYPE), ("label", 9, p.OK)], "invalid data model"),
        ((T, False, [("nope", 9)]), p.OK, [("nope", 9, p.NOT_FOUND)], "invalid data model"),
        ((999999, False, [("temp", 12)]), p.NOT_FOUND, [], "invalid data model"),
    ]
    for thing, status, props, text in cases:
        s = api.open(api.request(thing))
        assert com(s.next()) == (ComState.INITIALIZE, "")
        got = s.next().sub_state.things[0]
        assert got.status == status, thing
        assert [(x.name, x.type, x.status) for x in got.properties] == props
        assert com(s.next()) == (ComState.TERMINATED, text)
        assert s.end() == (grpc.StatusCode.CANCELLED, "client is closed")


def test_deleting_a_subscribed_property_ends_the_stream(api):
    p, ComState = api.p, api.c.ComState
    T = api.thing("delThing", [("temp", "float64"), ("label", "string")])
    s = api.open(api.request((T, False, [("temp", 12), ("label", 9)])))
    for _ in range(5):
        s.next()
    r = api.things("DELETE", "/delThing/properties/label")
    assert r.status_code in (200, 202, 204), r.text
    got = s.next(timeout=2).sub_state.things
    assert [(t.thing_id, t.status) for t in got] == [(T, p.OK)]
    assert [(x.name, x.status) for x in got[0].properties] == [("label", p.NOT_FOUND)]
    assert com(s.next()) == (ComState.TERMINATED, "invalid data model")
    assert s.end() == (grpc.StatusCode.CANCELLED, "client is closed")


def fresh_token(api, old, timeout=5):
    """A valid access token other than `old` (tokens made within one second are equal)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        new = token(api.base)["access_token"]
        if new != old:
            return new
        time.sleep(0.1)
    raise AssertionError("no new token")


def test_token_renewal(api, app_thing):
    R, S = api.c.REJECTED, api.c.SUCCESS
    first = token(api.base)["access_token"]
    s = api.open(api.request((app_thing, False, [("temp", 12)])), tok=first)
    for _ in range(4):
        s.next()

    def answer(new, metadata):
        a = api.send_token(new, metadata)
        return a.status, a.msg

    assert answer(first, [("token", first)]) == (R, "already exists")
    assert answer("x", [("token", first), ("token", first)]) == (R, "invalid metadata")
    assert answer("", [("token", first)]) == (R, "token is missing")
    second = fresh_token(api, first)
    assert answer(second, [("token", first)]) == (S, "")
    assert answer("y", [("token", first)]) == (R, "not found")
    third = fresh_token(api, second)
    assert answer(third, [("token", second)]) == (S, "")

    # A token the authority refuses ends the stream at the check that follows at once.
    assert answer("garbage", [("token", third)]) == (S, "")
    status, text = com(s.next(timeout=2))
    assert status == api.c.ComState.TERMINATED and text
    assert s.end() == (grpc.StatusCode.CANCELLED, "client is closed")
    assert answer("z", [("token", "garbage")]) == (R, "not found")


def test_a_stalled_stream_is_ended_and_others_keep_up(api):
    T = api.thing("busyThing", [("temp", "float64")])
    request = api.request((T, False, [("temp", 12)]))
    reader = api.open(request)
    for _ in range(4):
        reader.next()
    # A second connection whose client never reads, with a receive window that does not grow.
    stalled_channel = grpc.insecure_channel(f"127.0.0.1:{api.grpc}",
                                            options=[("grpc.http2.bdp_probe", 0)])
    from property import property_pb2_grpc
    stalled = property_pb2_grpc.PropertyUpdatesStub(stalled_channel).ReceiveUpdates(
        request, metadata=[("token", api.token)])
    next(stalled)  # the call is open
    n = 5000
    session = requests.Session()
    for i in range(n):
        # A distribution held up by the stalled stream would hold up the bus and so the writes;
        # the bound is loose since the machine may be busy (the timing goal is the benchmark's).
        r = session.put(api.base + "/api/v4/things/busyThing/properties/temp", json={"temp": i},
                        headers=bearer(api.token), timeout=10)
        assert r.status_code == 202, r.text
    got = [reader.next(timeout=10).update.value.number_value for _ in range(n)]
    assert got == list(range(n))
    # The stalled stream was ended: what it holds is short of the writes, then CANCELLED.
    drained = Reader(stalled)
    received = 0
    while not isinstance(m := drained.next(timeout=10), grpc.RpcError):
        received += 1
    assert m.code() == grpc.StatusCode.CANCELLED
    assert received < n
    stalled_channel.close()
    reader.call.cancel()


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])


def test_open_streams_hold_no_threads(api, app_thing):
    request = api.request((app_thing, False, [("temp", 12)]))
    calls = [api.props.ReceiveUpdates(request, metadata=[("token", api.token)])
             for _ in range(2000)]
    try:
        # Every stream is live once it has sent READY.
        for c in calls:
            for _ in range(4):
                next(c)
        assert threads(api.server.proc.pid) < 200
    finally:
        for c in calls:
            c.cancel()
