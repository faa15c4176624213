"""The CSV export and import of things and properties, black-box on SQLite: the file's format,
what an import creates and changes, a round trip that changes nothing, and the answers to broken
files and uploads."""
import concurrent.futures

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, token

# A small upload limit, so that a too large upload stays small.
CONFIG = ADMIN_CONFIG.replace("module:\n", "module:\n  things:\n    uploadlimit: 16384\n", 1)
COLUMNS = ["thing", "thing-type", "property", "type", "minimum", "maximum", "unit", "read-only",
           "title"] + [f"attribute{i}" for i in range(10)]


def csv(rows, delimiter=",", header=COLUMNS):
    """A file of the header and rows (lists of the first cells), lines ending in CR LF."""
    lines = [delimiter.join(header)]
    lines += [delimiter.join(row + [""] * (len(COLUMNS) - len(row))) for row in rows]
    return ("\r\n".join(lines) + "\r\n").encode()


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("csv")
    (tmp / "config.yml").write_text(CONFIG)
    server = Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp, clean_env())
    try:
        base = f"http://127.0.0.1:{server.port('http.external')}/api/v4/things"
        server.wait_line("\tinfo\tstarted")
        session = requests.Session()
        session.headers.update(bearer(token(base.rsplit("/api", 1)[0])["access_token"]))
        session.base = base
        yield session
    finally:
        server.stop()


def upload(api, data, name="file"):
    return api.post(api.base + "?csv=true", files={name: ("things.csv", data)}, timeout=30)


def test_export_format(api):
    assert api.post(api.base, json={"name": "exp1", "@type": "virtual.virtual"}).status_code == 201
    for body in ({"name": "b", "type": "int32", "minimum": 1000000, "note": "x;y"},
                 {"name": "a", "type": "string", "interval": 1000000, "address": "10.0.0.1"}):
        assert api.post(api.base + "/exp1/properties", json=body).status_code == 201
    r = api.get(api.base + "?name=exp1&csv=true", timeout=30)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "multipart/form-data; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'file; filename="things.csv"'
    assert r.content.startswith(b"\xef\xbb\xbf")
    lines = r.content[3:].decode().split("\r\n")
    assert lines == [";".join(COLUMNS),
                     "exp1;virtual.virtual;a;string;;;;false;;address=10.0.0.1;interval=1e+06"
                     + ";" * 8,
                     'exp1;virtual.virtual;b;int32;1000000;;;false;;"note=x;y"' + ";" * 9,
                     ""]
    # Any other value of "csv" is the plain list.
    assert api.get(api.base + "?name=exp1&csv=TRUE").headers["Content-Type"] == "application/json"


def test_import_creates_thing_and_property(api):
    r = upload(api, csv([["boiler", "virtual.virtual", "temp", "float64", "-10.5", "120", "°C",
                          "true", "Temperature", "slot=3", "identifier=42", "mode=auto"],
                         # The second row finds the thing the first one made.
                         ["boiler", "virtual.virtual", "pressure", "int32"]]))
    assert (r.status_code, r.content) == (201, b"")
    assert "Content-Type" not in r.headers
    properties = api.get(api.base + "/boiler").json()["properties"]
    assert sorted(properties) == ["pressure", "temp"]
    temp = properties["temp"]
    assert {k: v for k, v in temp.items() if k != "href"} == {
        "type": "float64", "minimum": -10.5, "maximum": 120, "unit": "°C", "readOnly": True,
        "title": "Temperature", "slot": 3, "identifier": "42", "mode": "auto"}


def test_unchanged_round_trip_changes_nothing(api):
    assert api.post(api.base, json={"name": "round", "@type": "virtual.virtual"}).status_code == 201
    body = {"name": "level", "type": "float64", "minimum": 0.25, "maximum": 1e21, "unit": "",
            "title": "a \"quoted\"; title", "ratio": 0.5, "big": 1000000, "flag": True,
            "empty": None, "address": 42, "text": " leading blank"}
    r = api.post(api.base + "/round/properties", json=body)
    assert r.status_code == 201, r.text
    before = api.get(api.base).text
    exported = api.get(api.base + "?csv=true").content
    r = upload(api, exported)
    assert (r.status_code, r.text) == (201, "")
    assert api.get(api.base).text == before


def test_broken_files(api):
    assert upload(api, csv([["line1", "virtual.virtual", "p", "int32"]])).status_code == 201
    cases = [
        (b"", "EOF"),
        (b"type;thing\r\n", "faulty header of csv"),
        (csv([["line1", "virtual.virtual", "q", "int32"],
              ["line1", "virtual.virtual", "r", "int32", "", "", "", "", "", "", "", "", "", "",
               "", "", "", "", "", "extra"]]),
         "record on line 3: wrong number of fields"),
        (csv([["line1", "other", "p"], ["line1", "", "p"]], delimiter="|"),
         "2 Errors: 1: line 1: wrong thing type; 2: line 2: wrong thing type;"),
        (csv([["line1", "virtual.virtual", "p", "int32", "", "", "", "yes"]]),
         'read-only: "yes" is not a boolean'),
    ]
    for data, text in cases:
        r = upload(api, data)
        assert (r.status_code, r.json()) == (400, {"error": text}), data
    # The row before the broken one was applied.
    assert "q" in api.get(api.base + "/line1").json()["properties"]


def test_uploads_refused(api):
    r = upload(api, b"thing;" + b"x" * 20000)
    assert (r.status_code, r.json()) == (413, {"error": "http: request body too large"})
    r = upload(api, csv([]), name="data")
    assert (r.status_code, r.json()) == (400, {"error": "http: no such file"})
    r = api.post(api.base + "?csv=true", data=b"thing;", timeout=30)
    assert r.status_code == 400
    # Without the query a body of that size is an ordinary creation request.
    r = api.post(api.base, data=b"[" + b" " * 20000 + b"]", timeout=30)
    assert (r.status_code, r.json()) == (400, {"error": "bad request"})


def test_concurrent_imports_of_the_same_new_names_both_apply(api):
    """Two imports create the same new things at once: whichever is refused "already exists"
    looks the name up again and applies its row to the thing the other made."""
    names = [f"twin{i:03}" for i in range(100)]
    files = [csv([[n, "virtual.virtual", prop, "int32"] for n in names]) for prop in ("pa", "pb")]
    def send(data):  # a session of its own per thread
        return requests.post(api.base + "?csv=true", headers=api.headers,
                             files={"file": ("things.csv", data)}, timeout=60)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(send, files))
    assert [(r.status_code, r.content) for r in answers] == [(201, b"")] * 2
    for n in names:
        assert sorted(api.get(api.base + "/" + n).json()["properties"]) == ["pa", "pb"], n
