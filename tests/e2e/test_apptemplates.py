"""App templates, black-box on SQLite: a template made from an app, exported and imported again
as a bundle file, an app made from it, updates and deletion, and imports of hostile bundles,
which are refused without the server's memory growing."""
import gzip
import io
import json
import tarfile

from conftest import sql
# `api`: a server of this file's own, as the designer's tests start one.
from test_appdesigner import api, fixture, jpeg_size  # noqa: F401


def add_template(api, name, **fields):
    form = {"name": (None, name), **{k: (None, v) for k, v in fields.items()}}
    return api.call("POST", "/v1/templates", files=form)


def import_template(api, bundle, name=""):
    return api.call("POST", "/v1/templates",
                    files={"creationType": (None, "FromFile"), "name": (None, name),
                           "bundle": ("t.ovtpl", bundle)})


def entries(bundle):
    tar = tarfile.open(fileobj=io.BytesIO(bundle), mode="r:gz")
    return {m.name: tar.extractfile(m).read() for m in tar.getmembers()}


def template_names(api):
    return sorted(r[0] for r in sql(str(api.tmp / "veyra.db"), "SELECT name FROM web_apps_templates"))


class Zeros(io.RawIOBase):
    """`size` zero bytes, made as they are read."""

    def __init__(self, size):
        self.left = size

    def readable(self):
        return True

    def readinto(self, buffer):
        n = min(len(buffer), self.left)
        buffer[:n] = bytes(n)
        self.left -= n
        return n


def bundle_of(members):
    """A gzip tar of (TarInfo, content) pairs; content is bytes or a stream of info.size bytes."""
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for info, content in members:
                if isinstance(content, bytes):
                    info.size = len(content)
                    content = io.BytesIO(content)
                tar.addfile(info, content)
    return out.getvalue()


def descriptor(name="hostile"):
    return (tarfile.TarInfo("bundle-descriptor.json"),
            json.dumps({"descriptorFormat": "Template", "name": name}).encode())


def regular(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    return info, Zeros(size)


def test_templates_from_apps_exports_imports_and_apps_from_templates(api):
    assert api.create("demoApp").status_code == 201
    rid = api.upload("demoApp", "30x60.png").json()["id"]
    r = api.call("PUT", "/v1/apps/demoApp/model",
                 json={"model": '{"pages":[]}', "valid": True, "usedMediaResources": [rid]})
    assert r.status_code == 200, r.text
    assert api.call("PUT", "/v1/apps/demoApp/sample",
                    files={"media": ("s.jpg", fixture("1000x500.jpg"))}).status_code == 204

    fields = {"creationType": "FromApp", "sourceAppName": "demoApp",
              "appModel": '{"pages":[1]}', "title": "T"}
    r = add_template(api, "demoTpl", **fields)
    assert (r.status_code, r.json()) == (201, {"name": "demoTpl", "title": "T",
                                               "description": ""})
    r = add_template(api, "demoTpl", **fields)
    assert (r.status_code, r.json()) == (409, {"error": "template with this name already exists"})
    r = add_template(api, "ab", **fields)
    assert (r.status_code, r.json()) == (400, {"error": "resource name is invalid"})

    r = api.call("GET", "/v1/templates/demoTpl/bundle")
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/gzip; charset=utf-8"
    assert r.headers["Content-Disposition"] == 'file; filename="demoTpl.ovtpl"'
    exported = r.content
    files = entries(exported)
    assert sorted(files) == sorted(["bundle-descriptor.json", "model.json", "res/" + rid,
                                    "res/" + rid + "_", "resource-descriptors.json", "sample"])
    assert files["model.json"] == b'{"pages":[1]}\n'
    assert files["res/" + rid] == fixture("30x60.png")
    tpl = json.loads(files["bundle-descriptor.json"])
    assert (tpl["descriptorFormat"], tpl["usedMediaResources"], tpl["valid"], tpl["title"]) == (
        "Template", [rid], True, "T")

    r = api.call("POST", "/v1/apps", files={"creationType": (None, "FromTemplate"),
                                            "templateName": (None, "demoTpl"),
                                            "name": (None, "fromTpl")})
    assert r.status_code == 201, r.text
    resources = api.call("GET", "/v1/apps/fromTpl/res").json()
    assert len(resources) == 1
    assert resources[0]["oldId"] == rid and resources[0]["id"] != rid
    model = api.call("GET", "/v1/apps/fromTpl/model").json()
    assert (model["isNewAppFromTemplate"], model["valid"], model["usedMediaResources"]) == (
        True, False, [resources[0]["id"]])
    assert jpeg_size(api.call("GET", "/v1/apps/fromTpl/sample").content) == (400, 400)
    r = api.call("PUT", "/v1/apps/fromTpl/model",
                 json={"model": "{}", "isNewAppFromTemplate": False,
                       "usedMediaResources": [resources[0]["id"]]})
    assert r.status_code == 200, r.text
    assert ["oldId" in res for res in api.call("GET", "/v1/apps/fromTpl/res").json()] == [False]

    r = import_template(api, exported, "imported")
    assert (r.status_code, r.json()["name"], r.json()["title"]) == (201, "imported", "T")
    r = import_template(api, exported, "imported")
    assert (r.status_code, r.json()) == (409, {"error": "template with this name already exists"})
    # By its decimal id, the download is named after the id.
    tid = sql(str(api.tmp / "veyra.db"), "SELECT id FROM web_apps_templates WHERE name = ?",
              "imported")[0][0]
    r = api.call("GET", f"/v1/templates/{tid}/bundle")
    assert r.headers["Content-Disposition"] == f'file; filename="{tid}.ovtpl"'
    assert entries(r.content)["res/" + rid] == fixture("30x60.png")
    api.valid_app("relApp")
    assert api.release("relApp").status_code == 201
    release = api.call("GET", "/v1/apps/relApp/releases/1/bundle").content
    r = import_template(api, release, "fromRelease")
    assert (r.status_code, r.json()) == (400, {"error": "payload is invalid"})
    r = import_template(api, bundle_of([descriptor("bad name/x")]))
    assert (r.status_code, r.json()) == (400, {"error": "resource name is invalid"})
    r = import_template(api, b"not a bundle", "notBundle")
    assert r.status_code == 400 and r.json()["error"], r.text
    assert template_names(api) == ["demoTpl", "imported"]
    listed = api.call("GET", "/v1/templates").json()
    assert sorted(t["name"] for t in listed) == ["demoTpl", "imported"]

    r = api.call("PUT", "/v1/templates/demoTpl", json={"title": "New"})
    assert (r.status_code, r.json()["title"], r.json()["name"]) == (200, "New", "demoTpl")
    files = entries(api.call("GET", "/v1/templates/demoTpl/bundle").content)
    assert json.loads(files["bundle-descriptor.json"])["title"] == "T"
    r = api.call("PUT", "/v1/templates/demoTpl", files={"title": (None, "Form")})
    assert (r.status_code, r.text) == (500, "")
    assert api.call("DELETE", "/v1/templates/demoTpl").status_code == 204
    r = api.call("GET", "/v1/templates/demoTpl")
    assert (r.status_code, r.json()) == (404, {"error": "not found"})


def stored_files(api):
    return sorted(str(p) for p in (api.tmp / "data" / "appdesigner").rglob("*") if p.is_file())


def rss(api):
    with open(f"/proc/{api.server.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_hostile_bundles_are_refused_and_store_nothing(api):
    link = tarfile.TarInfo("res/1")
    link.type, link.linkname = tarfile.SYMTYPE, "/etc/passwd"
    hostile = {
        "parent": [descriptor(), (tarfile.TarInfo("../x"), b"x")],
        "symlink": [descriptor(), (link, b"")],
        "large entry": [descriptor(), regular("res/1", 60_000_000)],
        # About 1 MB of gzip that unpacks to 1 GB in entries that each stay below their cap.
        "bomb": [descriptor()] + [regular(f"res/{i}", 40_000_000) for i in range(25)],
        # JSON entries that unpack far beyond what the entries beside them could need.
        "inflated resource list": [descriptor(), (tarfile.TarInfo("resource-descriptors.json"),
                                                  b"[" + b"{}," * 6_000_000 + b"{}]")],
        "inflated model": [descriptor(), (tarfile.TarInfo("model.json"),
                                          b'{"a":"' + b"x" * 48_000_000 + b'"}')],
        "many values": [descriptor(), (tarfile.TarInfo("resource-descriptors.json"),
                                       b"[" + b"{}," * 100_000 + b"{}]")],
        "duplicate resource ids": [
            descriptor(), (tarfile.TarInfo("resource-descriptors.json"),
                           json.dumps([{"id": "7", "title": "a"}] * 2).encode()),
            regular("res/7", 100)],
        # The same JSON entry again and again, each below its cap: refused at the second.
        "repeated JSON entries": [descriptor()] + [
            (tarfile.TarInfo("model.json"), b'{"a":"' + b"x" * 3_000_000 + b'"}')] * 20,
    }
    before_names, before_files = template_names(api), stored_files(api)
    before = rss(api)
    for what, members in hostile.items():
        bundle = bundle_of(members)
        assert len(bundle) < 2_000_000, what
        r = import_template(api, bundle, "hostile")
        assert (r.status_code, r.json()) == (400, {"error": "payload is invalid"}), what
        assert rss(api) - before < 64 << 20, what
    assert (template_names(api), stored_files(api)) == (before_names, before_files)

    answer = api.oversized("/v1/templates", 130 << 20)
    assert answer.startswith(b"HTTP/1.1 413"), answer


def test_uploads_the_client_got_wrong_are_answered_400(api):
    boundary = "b0undary"
    empty_parts = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n\r\n"
                   * 900_000 + f"--{boundary}--\r\n").encode()
    cases = {
        "bundle that is no gzip": lambda: import_template(api, b"this is no gzip at all" * 100),
        "descriptor that is no JSON": lambda: import_template(api, bundle_of(
            [(tarfile.TarInfo("bundle-descriptor.json"), b"{not json")])),
        "form of 900,000 empty parts": lambda: api.call(
            "POST", "/v1/templates", data=empty_parts,
            headers={"Content-Type": f"multipart/form-data; boundary={boundary}"}),
    }
    logged = len(api.server.lines)
    for what, send in cases.items():
        r = send()
        assert r.status_code == 400, (what, r.status_code, r.text[:300])
        assert r.headers["Content-Type"].startswith("application/json"), what
        assert r.json()["error"], what
    assert not [l for l in api.server.lines[logged:] if "error during request" in l]


def test_imports_do_not_hold_the_database_from_logins(api):
    """Four clients import templates of 200 resources (20 MB unpacked) and make apps from them,
    back to back, while another logs in and writes: every login and write is answered at once."""
    import threading
    import time

    import requests

    from conftest import ADMIN_EMAIL, ADMIN_PASSWORD

    # The form's name is the template's: one bundle serves every import.
    listed = json.dumps([{"id": str(i), "title": "t", "mimeType": "image/png"}
                         for i in range(1, 201)]).encode()
    bundle = bundle_of([descriptor("busy"), (tarfile.TarInfo("resource-descriptors.json"), listed)]
                       + [regular(f"res/{i}", 100_000) for i in range(1, 201)])
    stop = threading.Event()
    failures = []
    done = []

    def importer(n):
        i = 0
        while not stop.is_set():
            name = f"busy{n}x{i}"
            i += 1
            r = import_template(api, bundle, name)
            a = api.call("POST", "/v1/apps", files={"name": (None, "app" + name),
                                                    "creationType": (None, "FromTemplate"),
                                                    "templateName": (None, name)})
            if (r.status_code, a.status_code) == (201, 201):
                done.append(name)
            else:
                failures.append((r.status_code, r.text[:200], a.status_code, a.text[:200]))

    assert api.create("besideImports").status_code == 201
    threads = [threading.Thread(target=importer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    statuses = []
    try:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            r = requests.post(api.base + "/api/v4/auth/login", timeout=30,
                              json={"email": ADMIN_EMAIL, "password": ADMIN_PASSWORD})
            w = api.call("PUT", "/v1/apps/besideImports/model",
                         json={"model": '{"pages":[]}', "valid": False})
            statuses.append((r.status_code, w.status_code))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert set(statuses) == {(200, 200)}, statuses
    assert not failures, failures
    assert done
    assert not [l for l in api.server.lines if "database is locked" in l]
