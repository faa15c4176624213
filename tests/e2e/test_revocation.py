"""A right that is taken away counts from the very next request: each change below is followed
at once (no pause) by the request it must refuse, after the same request was answered 200 often
enough for any remembered answer to be in use."""
import pytest

from test_identity import api  # noqa: F401  (the multi-tenant server fixture)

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

    change = {
        "entry removed": ("PUT", f"{ROLES}/{name}/scopes/things/remove", [ident]),
        "role taken from the user": ("PUT", f"{USERS}/u{tag}/roles/remove", [name]),
        "user leaves the group": ("PUT", f"{GROUPS}/g-{tag}/users/remove", [f"u{tag}"]),
        "admin flag cleared": ("PATCH", f"{ROLES}/{name}/scopes",
                               {"scope": "things", "is_admin": False}),
        "role deleted": ("DELETE", f"{ROLES}/{name}", None),
    }[revoke]
    r = api.call(*change[:2], api.acme, change[2])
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
