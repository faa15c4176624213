"""A right that is taken away counts from the very next request: each change below is followed
at once (no pause) by the request it must refuse, after the same request was answered 200 often
enough for any remembered answer to be in use. Open WebSockets follow within a second."""
import json
import time

import pytest
import websocket

from test_identity import api  # noqa: F401  (the multi-tenant server fixture)
from test_websocket import close_frame

ROLES = "/api/v4/iam/roles"
USERS = "/api/v4/iam/users"
GROUPS = "/api/v4/iam/groups"


def thing(api, name):
    r = api.call("POST", "/api/v4/things", api.acme,
                 {"name": name, "@type": "virtual.virtual", "title": name})
    assert r.status_code == 201, r.text
    return str(r.json()["id"])


def user(api, name, roles=()):
    body = {"username": name, "password": "secret1", "roles": list(roles),
            "userinfo": {"email": f"{name}@acme.com"}}
    r = api.call("POST", USERS, api.acme, body)
    assert r.status_code == 201, r.text
    return api.token(f"{name}@acme.com", "secret1")


def reads(api, headers, ident, times=3):
    """The statuses of `times` GETs of one thing in a row."""
    return {api.call("GET", f"/api/v4/things/{ident}", headers).status_code
            for _ in range(times)}


def role(api, name, things=(), admin=False):
    assert api.call("POST", ROLES, api.acme, {"name": name}).status_code == 201
    for ident in things:
        r = api.call("PUT", f"{ROLES}/{name}/scopes/things", api.acme,
                     {"thing_id": ident, "enable_read": True})
        assert r.status_code == 200, r.text
    if admin:
        r = api.call("PATCH", f"{ROLES}/{name}/scopes", api.acme,
                     {"scope": "things", "is_admin": True})
        assert r.status_code == 204, r.text


def revocation(revoke, role_name, username, ident, group=None):
    """The request (method, path, body) by which the administrator of acme takes the read right on
    the thing `ident` away from the user `username`, who holds it through the role `role_name`
    (given to the group `group` for "user leaves the group")."""
    return {
        "entry removed": ("PUT", f"{ROLES}/{role_name}/scopes/things/remove", [ident]),
        "role taken from the user": ("PUT", f"{USERS}/{username}/roles/remove", [role_name]),
        "user leaves the group": ("PUT", f"{GROUPS}/{group}/users/remove", [username]),
        "admin flag cleared": ("PATCH", f"{ROLES}/{role_name}/scopes",
                               {"scope": "things", "is_admin": False}),
        "role deleted": ("DELETE", f"{ROLES}/{role_name}", None),
        "user deleted": ("DELETE", f"{USERS}/{username}", None),
    }[revoke]


@pytest.mark.parametrize("revoke", ["entry removed", "role taken from the user",
                                    "user leaves the group", "admin flag cleared",
                                    "role deleted"])
def test_lost_read_right_is_refused_on_the_next_request(api, revoke):
    tag = revoke.split()[0] + revoke.split()[1][:3]
    ident = thing(api, f"pump-{tag}")
    name = f"r-{tag}"
    # The administrator's right comes from the flag alone: no entry is left behind it.
    admin = revoke == "admin flag cleared"
    role(api, name, things=[] if admin else [ident], admin=admin)
    via_group = revoke == "user leaves the group"
    reader = user(api, f"u{tag}", roles=[] if via_group else [name])
    if via_group:
        assert api.call("POST", GROUPS, api.acme, {"name": f"g-{tag}"}).status_code == 201
        assert api.call("PUT", f"{GROUPS}/g-{tag}/roles", api.acme, [name]).status_code == 204
        assert api.call("PUT", f"{GROUPS}/g-{tag}/users", api.acme, [f"u{tag}"]).status_code \
            == 204
    assert reads(api, reader, ident) == {200}

    method, path, body = revocation(revoke, name, f"u{tag}", ident, group=f"g-{tag}")
    r = api.call(method, path, api.acme, body)
    assert r.status_code in (200, 204), r.text
    assert reads(api, reader, ident) == {403}


def test_granted_right_and_created_thing_count_at_once(api):
    """The cache must not keep a refusal either: a new entry, and a thing made after a question
    that named it, answer 200 on the next request."""
    ident = thing(api, "valve-grant")
    role(api, "r-grant")
    reader = user(api, "ugrant", roles=["r-grant"])
    assert reads(api, reader, ident) == {403}
    r = api.call("PUT", f"{ROLES}/r-grant/scopes/things", api.acme,
                 {"thing_id": ident, "enable_read": True})
    assert r.status_code == 200, r.text
    assert reads(api, reader, ident) == {200}


def test_deleted_user_is_refused_on_the_next_request(api):
    ident = thing(api, "pump-deleted")
    role(api, "r-deleted", things=[ident])
    reader = user(api, "udeleted", roles=["r-deleted"])
    assert reads(api, reader, ident) == {200}
    assert api.call("GET", f"{USERS}/udeleted", reader).status_code == 200
    assert api.call("DELETE", f"{USERS}/udeleted", api.acme).status_code == 204
    # The token of a user who no longer exists is no credential at all.
    assert reads(api, reader, ident) == {401}
    assert api.call("GET", f"{USERS}/udeleted", reader).status_code == 401


def test_deleted_thing_is_gone_on_the_next_request(api):
    ident = thing(api, "pump-moved")
    assert reads(api, api.acme, ident) == {200}
    assert api.call("DELETE", f"/api/v4/things/{ident}", api.acme).status_code in (200, 202, 204)
    assert reads(api, api.acme, ident) == {404}
    # The same name again is a new thing (SQLite may give it the same id), readable at once.
    again = thing(api, "pump-moved")
    assert reads(api, api.acme, again) == {200}


def socket(api, headers, ident):
    """A WebSocket on the thing that offers the holder's token as its protocol."""
    url = api.base.replace("http://", "ws://") + f"/api/v4/things/{ident}"
    return websocket.create_connection(url, subprotocols=[headers["Authorization"][7:]],
                                       timeout=5)


def lamp(api, name):
    """A thing with the property "level"."""
    ident = thing(api, name)
    r = api.call("POST", f"/api/v4/things/{ident}/properties", api.acme,
                 {"name": "level", "type": "float64"})
    assert r.status_code == 201, r.text
    return ident


def writes_through(ws, watcher, value, seconds):
    """Whether a write of `value` over `ws` shows on `watcher` within `seconds`."""
    ws.send(json.dumps({"messageType": "setProperty", "data": {"level": value}}))
    return shows(watcher, value, seconds)


def shows(watcher, value, seconds):
    """Whether `watcher` receives the value `value` of "level" within `seconds`."""
    want = json.dumps({"messageType": "propertyStatus", "data": {"level": value}},
                      separators=(",", ":"))
    deadline = time.monotonic() + seconds
    try:
        while (left := deadline - time.monotonic()) > 0:
            watcher.settimeout(left)
            if watcher.recv() == want:
                return True
    except websocket.WebSocketTimeoutException:
        pass
    return False


def grant(api, role_name, ident, write=True, method="PUT"):
    """Adds (PUT) or changes (PATCH) the role's entry on the thing: READ, and WRITE or not."""
    r = api.call(method, f"{ROLES}/{role_name}/scopes/things", api.acme,
                 {"thing_id": ident, "enable_read": True, "enable_write": write})
    assert r.status_code == 200, r.text


@pytest.mark.parametrize("revoke", ["entry removed", "role taken from the user", "user deleted"])
def test_a_socket_whose_read_right_goes_closes_within_a_second(api, revoke):
    tag = "ws" + revoke.split()[0][:4] + revoke.split()[1][:3]
    ident = lamp(api, f"lamp-{tag}")
    for name in (f"r-{tag}", f"k-{tag}"):
        role(api, name)
        grant(api, name, ident)
    holder = user(api, f"u{tag}", roles=[f"r-{tag}"])
    # A user whose rights do not change, on the same thing.
    keeper = user(api, f"k{tag}", roles=[f"k-{tag}"])
    ws, kept, watcher = (socket(api, h, ident) for h in (holder, keeper, api.acme))
    try:
        assert writes_through(ws, watcher, 1, 5)
        method, path, body = revocation(revoke, f"r-{tag}", f"u{tag}", ident)
        r = api.call(method, path, api.acme, body)
        assert r.status_code in (200, 204), r.text
        got = close_frame(ws, 1)
        assert got is not None and got[0] == 1008, got
        # The other user's socket keeps reading and writing through that change.
        assert writes_through(kept, watcher, 2, 5)
        assert writes_through(kept, kept, 3, 5)
    finally:
        for s in (ws, kept, watcher):
            s.close()


def test_a_socket_whose_write_right_goes_stays_and_is_refused(api):
    ident = lamp(api, "lamp-wsro")
    role(api, "r-wsro")
    grant(api, "r-wsro", ident)
    holder = user(api, "uwsro", roles=["r-wsro"])
    ws, watcher = socket(api, holder, ident), socket(api, api.acme, ident)
    try:
        assert writes_through(ws, watcher, 1, 5)
        grant(api, "r-wsro", ident, write=False, method="PATCH")
        changed = time.monotonic()
        # Writes go through for at most a second more; then they are refused, and the socket
        # still receives what others write.
        value = 2
        while writes_through(ws, watcher, value, 0.25):
            assert time.monotonic() - changed < 1, "a write went through a second after"
            value += 1
        assert not writes_through(ws, watcher, value + 1, 0.5)
        r = api.call("PUT", f"/api/v4/things/{ident}/properties/level", api.acme, {"level": 50})
        assert r.status_code == 202, r.text
        assert shows(ws, 50, 5)
    finally:
        ws.close()
        watcher.close()


def levels_until(watcher, marker, seconds=10):
    """The values of "level" that `watcher` receives up to the value `marker`."""
    seen = []
    deadline = time.monotonic() + seconds
    while marker not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"no {marker} among {seen}"
        watcher.settimeout(left)
        message = json.loads(watcher.recv())
        if message["messageType"] == "propertyStatus" and "level" in message["data"]:
            seen.append(message["data"]["level"])
    return seen


@pytest.mark.parametrize("lost", ["WRITE", "READ"])
def test_a_socket_write_sent_right_after_the_removal_is_never_stored(api, lost):
    """Each trial takes the right away and sends a write over the socket as soon as the answer
    came, then another write and a broken frame: a socket reads its next message only once the
    one before it was handled, so the close that the broken frame causes (or the close for the
    lost READ) comes after the first write was handled. A value written through the REST API
    afterwards shows that every value stored before it has reached the watching socket."""
    tag = "wsnow" + lost[0].lower()
    ident = lamp(api, f"lamp-{tag}")
    role(api, f"r-{tag}")
    grant(api, f"r-{tag}", ident)
    holder = user(api, f"u{tag}", roles=[f"r-{tag}"])
    watcher = socket(api, api.acme, ident)
    stored = []
    try:
        for trial in range(20):
            forbidden, marker = 1000 + trial, 2000 + trial
            ws = socket(api, holder, ident)
            try:
                if lost == "WRITE":
                    grant(api, f"r-{tag}", ident, write=False, method="PATCH")
                else:
                    r = api.call("PUT", f"{ROLES}/r-{tag}/scopes/things/remove", api.acme,
                                 [ident])
                    assert r.status_code in (200, 204), r.text
                for level in (forbidden, forbidden):
                    ws.send(json.dumps({"messageType": "setProperty", "data": {"level": level}}))
                ws.send("broken")
                got = close_frame(ws, 10)
                assert got is not None and got[0] in (1007, 1008), got
            finally:
                ws.close()
            r = api.call("PUT", f"/api/v4/things/{ident}/properties/level", api.acme,
                         {"level": marker})
            assert r.status_code == 202, r.text
            if forbidden in levels_until(watcher, marker):
                stored.append(trial)
            grant(api, f"r-{tag}", ident, method="PUT" if lost == "READ" else "PATCH")
        assert stored == [], f"writes stored after the removal was answered: {stored}"
    finally:
        watcher.close()
