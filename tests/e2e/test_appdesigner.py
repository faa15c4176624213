"""The app designer's REST API, black-box on SQLite: the version record, creating apps, media
with thumbnails, samples, releases with their bundles and QR codes, release numbering, the body
limit and the front end's placeholder page."""
import io
import json
import os
import socket
import struct
import tarfile

import pytest
import requests

from conftest import ADMIN_CONFIG, BINARY, Server, bearer, clean_env, read_qr, sql, token

FIXTURES = os.path.join(os.path.dirname(__file__), "..", "fixtures")
API = "/api/x/apps-api"


def fixture(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


def jpeg_size(data):
    """Width and height from the first start-of-frame marker."""
    assert data[:3] == b"\xff\xd8\xff"
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xC3:
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise AssertionError("no frame")


class Api:
    def __init__(self, server, tmp):
        self.server = server
        self.tmp = tmp
        self.port = server.port("http.external")
        self.base = f"http://127.0.0.1:{self.port}"
        server.wait_line("started appDesigner module")
        server.wait_line("\tinfo\tstarted")
        self.headers = bearer(token(self.base)["access_token"])

    def call(self, method, path, headers=None, **kw):
        return requests.request(method, self.base + API + path,
                                headers={**self.headers, **(headers or {})}, timeout=30, **kw)

    def create(self, name, creation="Empty", model='{"pages":[]}', schema="0"):
        return self.call("POST", "/v1/apps", files={
            "name": (None, name), "creationType": (None, creation), "model": (None, model),
            "modelSchemaVersion": (None, schema)})

    def upload(self, app, name, title="Logo"):
        return self.call("POST", f"/v1/apps/{app}/res",
                         files={"title": (None, title), "media": (name, fixture(name))})

    def valid_app(self, name, used=()):
        assert self.create(name).status_code == 201
        r = self.call("PUT", f"/v1/apps/{name}/model",
                      json={"model": '{"pages":[]}', "valid": True,
                            "usedMediaResources": list(used)})
        assert r.status_code == 200, r.text

    def release(self, app, kind="Release"):
        return self.call("POST", f"/v1/apps/{app}/releases",
                         json={"releaseType": kind, "versionName": "v"})

    def oversized(self, path, size):
        """The first bytes of the answer to a POST that announces a body of `size` bytes and
        sends its first MiB."""
        head = (f"POST {API}{path} HTTP/1.1\r\nHost: x\r\n"
                f"Authorization: {self.headers['Authorization']}\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\n"
                f"Content-Length: {size}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(head + b"--b\r\n" + b"x" * (1 << 20))
            return s.recv(4096)

    def qr(self, app, selector):
        r = self.call("GET", f"/v1/apps/{app}/releases/{selector}/qr")
        assert (r.status_code, r.headers["Content-Type"]) == (200, "image/png")
        assert png_size(r.content) == (256, 256)
        path = self.tmp / "qr.png"
        path.write_bytes(r.content)
        return read_qr(path)


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("appdesigner")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    # Form parts that do not fit in memory go to temporary files here.
    (tmp / "spill").mkdir()
    server = Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp,
                    clean_env(TMPDIR=str(tmp / "spill")))
    try:
        yield Api(server, tmp)
    finally:
        server.stop()


def test_version_needs_no_token_and_other_routes_do(api):
    r = requests.get(api.base + API, timeout=30)
    assert r.status_code == 200
    assert r.headers["X-Apps-Api"] == "v1"
    assert r.json() == {"apiVersion": "v1", "baseUrl": "http://localhost:8080",
                        "protocolUrl": "localhost",
                        "protocolPort": api.server.port("grpc.external"),
                        "alarmsProtocolVersion": 0, "propertyProtocolVersion": 1}
    for method, path in [("GET", "/v1/apps"), ("POST", "/v1/apps"), ("GET", "/v1/apps/x/model"),
                         ("GET", "/v1/apps/x/releases/latest/qr")]:
        r = requests.request(method, api.base + API + path, timeout=30)
        assert (r.status_code, r.json()) == (401, {"error": "authorization header missing"})


def test_creating_apps(api):
    r = api.create("demoApp")
    assert r.status_code == 201, r.text
    app = r.json()
    assert (app["version"], app["modelSchemaVersion"], len(app["identifier"])) == (1, 1, 36)
    assert "devReleaseVersion" not in app
    for name, creation, answer in [
        ("demoApp", "Empty", (409, {"error": "app with this name already exists"})),
        ("a" * 52, "Empty", (400, {"error": "resource name is invalid"})),
        ("lowerCase", "empty", (400, {"error": "payload is invalid"})),
        ("noModel", "Empty", (400, {"error": "model missing"})),
    ]:
        r = api.create(name, creation, model="" if name == "noModel" else '{"pages":[]}')
        assert (r.status_code, r.json()) == answer, name
    assert api.create("a" * 51).status_code == 201
    r = api.create("fromFile", "FromFile")
    assert (r.status_code, r.text) == (500, "")
    names = [a["name"] for a in api.call("GET", "/v1/apps").json()]
    assert "fromFile" not in names and "demoApp" in names
    r = api.call("POST", "/v1/apps", data="name=x", headers={"Content-Type": "text/plain"})
    assert (r.status_code, r.text) == (500, "")
    api.server.wait_line("error during request")


def test_media_thumbnails_and_samples(api):
    assert api.create("mediaApp").status_code == 201
    png = fixture("30x60.png")
    r = api.upload("mediaApp", "30x60.png")
    assert r.status_code == 201, r.text
    res = r.json()
    assert (res["mimeType"], res["version"], res["size"], res["title"]) == (
        "image/png", 1, len(png), "Logo")
    assert "oldId" not in res
    thumb = api.call("GET", f"/v1/apps/mediaApp/res/{res['id']}?thumbnail=true")
    assert (thumb.status_code, png_size(thumb.content)) == (200, (80, 80))
    for query in ["", "?thumbnail=TRUE"]:
        full = api.call("GET", f"/v1/apps/mediaApp/res/{res['id']}{query}")
        assert (full.status_code, full.headers["Content-Type"], full.content) == (
            200, "image/*", png)
    for path in ["/res/7abc", "/res/999"]:
        r = api.call("GET", "/v1/apps/mediaApp" + path)
        assert (r.status_code, r.json()) == (404, {"error": "not found"}), path
    r = api.call("POST", "/v1/apps/mediaApp/res", files={"title": (None, "no file")})
    assert (r.status_code, r.json()) == (400, {"error": "payload is invalid"})

    assert api.call("GET", "/v1/apps/mediaApp/sample").status_code == 204
    r = api.call("PUT", "/v1/apps/mediaApp/sample",
                 files={"media": ("s.jpg", fixture("1000x500.jpg"))})
    assert (r.status_code, r.content) == (204, b"")
    sample = api.call("GET", "/v1/apps/mediaApp/sample")
    assert sample.status_code == 200
    assert jpeg_size(sample.content) == (400, 400)


def test_release_bundle_and_qr_codes(api):
    assert api.create("relApp").status_code == 201
    rid = api.upload("relApp", "30x60.png").json()["id"]
    assert api.upload("relApp", "30x60.png", "unused").status_code == 201
    assert api.call("PUT", "/v1/apps/relApp/sample",
                    files={"media": ("s.jpg", fixture("1000x500.jpg"))}).status_code == 204
    r = api.release("relApp")
    assert (r.status_code, r.json()) == (409, {"error": "app is currently invalid"})
    r = api.call("PUT", "/v1/apps/relApp/model",
                 json={"model": '{"pages":[]}', "valid": True, "usedMediaResources": [rid, "x"]})
    assert r.json()["usedMediaResources"] == [rid]
    r = api.release("relApp")
    assert (r.status_code, r.json()["versionNr"]) == (201, 1)

    r = api.call("GET", "/v1/apps/relApp/releases/1/bundle")
    assert (r.status_code, r.headers["Content-Type"]) == (200, "application/gzip")
    tar = tarfile.open(fileobj=io.BytesIO(r.content), mode="r:gz")
    entries = {m.name: tar.extractfile(m).read() for m in tar.getmembers()}
    assert sorted(entries) == sorted(["bundle-descriptor.json", "model.json",
                                      "resource-descriptors.json", "res/" + rid, "sample"])
    assert entries["model.json"] == b'{"pages":[]}\n'
    assert entries["res/" + rid] == fixture("30x60.png")
    descriptor = json.loads(entries["bundle-descriptor.json"])
    assert (descriptor["descriptorFormat"], descriptor["releaseType"], descriptor["baseUrl"]) == (
        "Release", "Release", "http://localhost:8080")
    assert (descriptor["app"]["name"], descriptor["release"]["versionNr"]) == ("relApp", 1)
    assert [d["id"] for d in json.loads(entries["resource-descriptors.json"])] == [rid]

    tenant = sql(str(api.tmp / "veyra.db"), "SELECT tenant_id FROM web_apps WHERE name = ?",
                 "relApp")[0][0]
    latest = api.qr("relApp", "latest")
    assert (latest["qrCodeType"], latest["qrSchemaVersion"]) == ("App", 1)
    content = latest["qrCodeContent"]
    assert (content["releaseType"], content["name"], content["tenant"]) == (
        "Latest", "relApp", tenant)
    assert "versionNr" not in content and "modelSchemaVersion" not in content
    numbered = api.qr("relApp", "1")["qrCodeContent"]
    assert (numbered["releaseType"], numbered["versionNr"]) == ("Release", 1)


def test_release_numbering_and_dev_releases(api):
    api.valid_app("numApp")
    assert [api.release("numApp").json()["versionNr"] for _ in range(2)] == [1, 2]
    assert api.call("DELETE", "/v1/apps/numApp/releases/2").status_code == 204
    assert api.call("GET", "/v1/apps/numApp/releases/latest").json()["versionNr"] == 1
    assert api.release("numApp").json()["versionNr"] == 3

    api.valid_app("onlyApp")
    assert api.release("onlyApp").status_code == 201
    assert api.call("DELETE", "/v1/apps/onlyApp/releases/1").status_code == 204
    # No latest release, and a version that is no number: the declared not-found answer.
    for path in ["latest", "latest/qr", "latest/bundle", "v1", "v1/qr", "v1/bundle"]:
        r = api.call("GET", "/v1/apps/onlyApp/releases/" + path)
        assert (r.status_code, r.json()) == (404, {"error": "not found"}), path
    assert api.call("DELETE", "/v1/apps/onlyApp/releases/v1").status_code == 404

    api.valid_app("devApp")
    r = api.call("GET", "/v1/apps/devApp/releases/dev")
    assert (r.status_code, r.content) == (204, b"")
    for _ in range(2):
        assert api.release("devApp", "Dev").status_code == 201
    assert api.call("GET", "/v1/apps/devApp").json()["devReleaseVersion"] == 2
    assert "versionNr" not in api.call("GET", "/v1/apps/devApp/releases/dev").json()
    assert api.call("GET", "/v1/apps/devApp/releases").json() == []
    assert api.qr("devApp", "dev")["qrCodeContent"]["releaseType"] == "Dev"


BEYOND = " must be a whole number from 0 to 9223372036854775807"


def test_client_mistakes_are_answered_400_and_change_nothing(api):
    """A member of the wrong type or range, a body that is no object and a model that is not JSON
    are answered 400 with the designer's error body, like a body that is not JSON, on every
    route that reads a record; the app, its model, releases and templates stay as they were."""
    api.valid_app("badApp")
    assert api.release("badApp").status_code == 201
    tpl = {"name": "badTpl", "Type": "FromApp", "AppName": "badApp", "AppModel": '{"pages":[]}'}
    assert api.call("POST", "/v1/templates", json=tpl).status_code == 201

    def state():
        return [api.call("GET", "/v1/apps/badApp" + path).json()
                for path in ["", "/model", "/releases"]] + [
            api.call("GET", "/v1/templates").json()]

    before = state()
    app, releases = "/v1/apps/badApp", "/v1/apps/badApp/releases"
    cases = [
        ("PUT", app, {"json": {"title": 5}}, 'json: cannot read "title" as text'),
        ("PUT", app, {"json": {"modelSchemaVersion": -1}}, '"modelSchemaVersion"' + BEYOND),
        ("PUT", app, {"json": {"modelSchemaVersion": 2 ** 64}}, '"modelSchemaVersion"' + BEYOND),
        ("PUT", app, {"json": {"modelSchemaVersion": 2 ** 63}}, '"modelSchemaVersion"' + BEYOND),
        ("PUT", app, {"data": {"modelSchemaVersion": str(2 ** 63)}},
         '"modelSchemaVersion"' + BEYOND),
        ("PUT", app, {"data": {"modelSchemaVersion": "x"}},
         "binding: modelSchemaVersion is no number"),
        ("PUT", app, {"data": "{", "headers": {"Content-Type": "application/json"}},
         "binding: body is not valid JSON"),
        ("POST", releases, {"json": {"releaseType": 12}}, 'json: cannot read "releaseType" as text'),
        ("POST", releases, {"json": []}, "json: body is no object"),
        ("POST", releases, {"data": "null", "headers": {"Content-Type": "application/json"}},
         "json: body is no object"),
        ("POST", releases, {"json": {"releaseType": "Dev", "title": 5}},
         'json: cannot read "title" as text'),
        ("POST", "/v1/apps", {"json": {"name": "newApp", "Type": "Empty", "Model": {}}},
         'json: cannot read "Model" as text'),
        ("POST", "/v1/apps", {"json": {"name": "newApp", "Type": "Empty", "Model": "{}",
                                       "modelSchemaVersion": "1"}},
         'json: cannot read "modelSchemaVersion" as a number'),
        ("POST", "/v1/apps", {"json": {"name": "newApp", "Type": "Empty", "Model": "notjson"}},
         "the model is not valid JSON"),
        ("POST", "/v1/apps", {"files": {"name": (None, "newApp"), "creationType": (None, "Empty"),
                                        "model": (None, "{")}},
         "the model is not valid JSON"),
        ("PUT", app + "/model", {"json": {"model": "notjson", "valid": True}},
         "the model is not valid JSON"),
        ("PUT", app + "/model", {"json": {"model": "{}", "valid": "yes"}},
         'json: cannot read "valid" as a flag'),
        ("PUT", app + "/model", {"json": {"model": "[" * 100 + "]" * 100, "valid": True}},
         "the model is not valid JSON"),
        ("POST", "/v1/templates", {"json": {**tpl, "name": "newTpl", "title": []}},
         'json: cannot read "title" as text'),
        ("POST", "/v1/templates", {"json": {**tpl, "name": "newTpl", "AppModel": "notjson"}},
         "the model is not valid JSON"),
        ("PUT", "/v1/templates/badTpl", {"json": {"modelSchemaVersion": -1}},
         '"modelSchemaVersion"' + BEYOND),
        ("PUT", "/v1/templates/badTpl", {"json": {"description": 1}},
         'json: cannot read "description" as text'),
    ]
    for method, path, kw, error in cases:
        r = api.call(method, path, **kw)
        assert (r.status_code, r.json()) == (400, {"error": error}), (method, path, kw)
        assert r.headers["Content-Type"] == "application/json; charset=UTF-8"
    assert state() == before
    assert api.call("GET", "/v1/apps/newApp").status_code == 404

    # The largest number a record takes is stored and echoed as it is.
    r = api.call("PUT", app, json={"modelSchemaVersion": 2 ** 63 - 1})
    assert (r.status_code, r.json()["modelSchemaVersion"]) == (200, 2 ** 63 - 1)
    r = api.call("PUT", app + "/model", json={"model": '{"pages":[1]}', "valid": True})
    assert r.status_code == 200
    assert api.release("badApp").status_code == 201


def bmp(width, height):
    """An uncompressed 32-bit BMP of black pixels."""
    pixels = width * height * 4
    return (b"BM" + struct.pack("<IHHI", 54 + pixels, 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, width, height, 1, 32, 0, pixels, 2835, 2835, 0, 0) +
            bytes(pixels))


def test_uploads_beyond_the_memory_budget_pass_through_temporary_files(api):
    assert api.create("spillApp").status_code == 201
    image = bmp(3200, 3200)  # about 41 MB, more than a form keeps in memory
    r = api.call("POST", "/v1/apps/spillApp/res", files={"media": ("big.bmp", image)})
    assert r.status_code == 201, r.text
    assert (r.json()["mimeType"], r.json()["size"]) == ("image/bmp", len(image))
    assert list((api.tmp / "spill").iterdir()) == []
    thumb = api.call("GET", f"/v1/apps/spillApp/res/{r.json()['id']}?thumbnail=true")
    assert thumb.content[:2] == b"BM"


def test_large_bodies_are_refused_and_the_front_end_answers(api):
    assert api.create("bigApp").status_code == 201
    answer = api.oversized("/v1/apps/bigApp/res", 70_000_000)
    assert answer.startswith(b"HTTP/1.1 413"), answer
    assert api.call("GET", "/v1/apps/bigApp/res").json() == []

    for path in ["/designer/", "/designer", "/designer/apps/x"]:
        r = requests.get(api.base + path, timeout=30)
        assert (r.status_code, r.headers["Content-Type"]) == (200, "text/html; charset=utf-8")
        assert "App designer" in r.text, path
    r = requests.get(api.base + "/designer/preview/", timeout=30)
    assert (r.status_code, "App preview" in r.text) == (200, True)
