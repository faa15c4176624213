"""The app designer's browser front end, driven in headless Chromium: login, apps, media, model,
releases with QR code and bundle, markup in titles, deep links, templates and the preview."""
import json
import os
import pathlib
import subprocess
import tarfile

import pytest
import requests

from conftest import (ADMIN_CONFIG, ADMIN_EMAIL, ADMIN_PASSWORD, BINARY, Server, bearer,
                      browser_driver, clean_env, token)

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
API = "/api/x/apps-api/v1"
MODEL = '{"pages":[{"title":"Start","image":"logo"}]}'


class Designer:
    def __init__(self, server, tmp):
        self.server = server
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("started appDesigner module")
        server.wait_line("\tinfo\tstarted")
        self.headers = bearer(token(self.base)["access_token"])
        # Kept after the run: the screenshots, the QR code and the bundle the page downloaded.
        self.artifacts = pathlib.Path(BINARY).resolve().parents[2] / "tests/e2e/designer-page"
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.tmp = tmp
        self.templates = self.call("GET", "/templates").status_code != 404

    def call(self, method, path, **kw):
        return requests.request(method, self.base + API + path, headers=self.headers, timeout=30,
                                **kw)

    def drive(self, scenario):
        script, core, chromium = browser_driver("appdesigner")
        proc = subprocess.run(
            ["node", str(script), self.base, ADMIN_EMAIL, ADMIN_PASSWORD, str(self.artifacts),
             str(FIXTURES), scenario],
            env={"PLAYWRIGHT_CORE": str(core), "CHROMIUM": chromium, "HOME": str(self.tmp),
                 "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
            capture_output=True, text=True, timeout=180)
        lines = proc.stdout.strip().splitlines()
        report = json.loads(lines[-1]) if lines else {}
        assert proc.returncode == 0 and report.get("ok"), proc.stdout + proc.stderr
        # The page loads nothing from elsewhere; object URLs of fetched images are its own.
        for url in report["requests"]:
            assert url.startswith((self.base + "/", "blob:" + self.base + "/")), url
        assert (self.artifacts / f"designer-{scenario}.png").stat().st_size > 0
        return report


@pytest.fixture(scope="module")
def designer(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("designer")
    (tmp / "config.yml").write_text(ADMIN_CONFIG)
    server = Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp, clean_env())
    try:
        yield Designer(server, tmp)
    finally:
        server.stop()


def test_apps_media_and_releases_in_the_page(designer):
    report = designer.drive("app")
    rid = report["resource"]
    assert report["steps"] == [
        "refused: login credentials wrong",
        "name check: A name starts with a letter, followed by 2 to 50 letters, digits, \"_\" "
        "or \"-\".",
        "opened /designer/apps/uiApp",
        "thumbnail 80",
        "preview logo 30",
        "Made version 1.",
        "qr 256",
        "bundle uiApp-1.tar.gz",
        "no sample: placeholder true, error ''",
        "sample 400",
        "Made the dev release.",
        "Made version 2.",
        "releases dev,1",
        "replaced Logo image/jpeg " + str(len((FIXTURES / "1000x500.jpg").read_bytes())) + " 2",
        "deleted; valid false",
        "invalid: app is currently invalid",
        'title <img src=x onerror="window.__x=1">',
        'listed <img src=x onerror="window.__x=1">',
        "reloaded uiApp",
        "deep link badApp",
    ], report
    assert report["tokenAfterRefusal"] is None and report["tokenAfterLogout"] is None
    assert report["markupRan"] is False
    # The refused login and the refused release are the only failed loads the console shows
    # (and the template list, in a build without templates).
    failed = "Failed to load resource: the server responded with a status of "
    console = [line for line in report["console"]
               if designer.templates or line != failed + "404 (Not Found)"]
    assert sorted(console) == [failed + "401 (Unauthorized)", failed + "409 (Conflict)"], (
        report["console"])

    out = subprocess.run(["zbarimg", "--raw", "-q", str(designer.artifacts / "qr.png")],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["qrCodeContent"]["name"] == "uiApp"
    with tarfile.open(designer.artifacts / "bundle.tar.gz", mode="r:gz") as tar:
        assert "res/" + rid in tar.getnames()

    r = designer.call("GET", "/apps/uiApp/releases")
    assert [rel["versionNr"] for rel in r.json()] == [1]
    r = designer.call("GET", "/apps/badApp/releases")
    assert (r.status_code, r.json()) == (200, [])
    assert designer.call("GET", "/apps/uiApp/sample").status_code == 200
    assert designer.call("GET", "/apps/uiApp/releases/dev").status_code == 200
    model = designer.call("GET", "/apps/uiApp/model").json()
    assert (model["valid"], model["usedMediaResources"]) == (False, [])
    assert designer.call("GET", "/apps/uiApp/res").json() == []
    assert designer.call("GET", "/apps/markupApp").json()["title"] == (
        '<img src=x onerror="window.__x=1">')


def test_session_renewal_and_end(designer):
    report = designer.drive("session")
    assert report["steps"] == ["renewed 200", "apps error ''",
                               "ended: Your session has ended. Please log in again."], report
    assert report["tokenAfterEnd"] is None
    # The refusals of the stale token (one per call made with it) and of the refresh token
    # that is no token.
    failed = "Failed to load resource: the server responded with a status of "
    console = {line for line in report["console"]
               if designer.templates or line != failed + "404 (Not Found)"}
    assert console == {failed + "401 (Unauthorized)", failed + "400 (Bad Request)"}, (
        report["console"])


def test_app_from_a_template_made_in_the_page(designer):
    if not designer.templates:
        pytest.skip("the templates API is not part of this build")
    r = designer.call("POST", "/apps", files={"name": (None, "tplSource"),
                                              "creationType": (None, "Empty"),
                                              "model": (None, MODEL)})
    assert r.status_code == 201, r.text
    r = designer.call("POST", "/apps/tplSource/res",
                      files={"title": (None, "Logo"),
                             "media": ("30x60.png", (FIXTURES / "30x60.png").read_bytes())})
    assert r.status_code == 201, r.text
    r = designer.call("PUT", "/apps/tplSource/model",
                      json={"model": MODEL, "valid": True, "usedMediaResources": [r.json()["id"]]})
    assert r.status_code == 200, r.text

    report = designer.drive("template")
    assert report["steps"] == ["Made template uiTpl.", "exported uiTpl.ovtpl",
                               "imported UI template", "retitled 200 Renamed", "deleted uiTpl2",
                               "media Logo 80 used true", "preview logo 30"], report
    assert report["console"] == []
    templates = designer.call("GET", "/templates").json()
    assert [(t["name"], t["title"]) for t in templates] == [("uiTpl", "Renamed")]
    media = designer.call("GET", "/apps/fromTpl/res").json()
    assert [m["title"] for m in media] == ["Logo"]
