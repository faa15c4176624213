"""The app designer's browser front end, driven in headless Chromium: login, apps, media, model,
releases with QR code and bundle, markup in titles, deep links, templates and the preview."""
import json
import os
import pathlib
import subprocess
import tarfile

from conftest import ADMIN_EMAIL, ADMIN_PASSWORD, BINARY, browser_driver, read_qr
from test_appdesigner import api  # noqa: F401

FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures"
MODEL = '{"pages":[{"title":"Start","image":"logo"}]}'
FAILED = "Failed to load resource: the server responded with a status of "


def artifacts():
    """Kept after the run: the screenshots, the QR code and the files the page downloaded."""
    return pathlib.Path(BINARY).resolve().parents[2] / "tests/e2e/designer-page"


def drive(api, scenario):
    """The report of the browser driver's `scenario` against the server of `api`."""
    script, core, chromium = browser_driver("appdesigner")
    artifacts().mkdir(parents=True, exist_ok=True)
    proc = subprocess.run(
        ["node", str(script), api.base, ADMIN_EMAIL, ADMIN_PASSWORD, str(artifacts()),
         str(FIXTURES), scenario],
        env={"PLAYWRIGHT_CORE": str(core), "CHROMIUM": chromium, "HOME": str(api.tmp),
             "PATH": os.environ.get("PATH", "/usr/bin:/bin")},
        capture_output=True, text=True, timeout=180)
    lines = proc.stdout.strip().splitlines()
    report = json.loads(lines[-1]) if lines else {}
    assert proc.returncode == 0 and report.get("ok"), proc.stdout + proc.stderr
    # The page loads nothing from elsewhere; object URLs of fetched images are its own.
    for url in report["requests"]:
        assert url.startswith((api.base + "/", "blob:" + api.base + "/")), url
    assert (artifacts() / f"designer-{scenario}.png").stat().st_size > 0
    return report


def test_apps_media_and_releases_in_the_page(api):
    report = drive(api, "app")
    rid = report["resource"]
    assert report["steps"] == [
        "refused: login credentials wrong",
        "login view, overflow at 390 px 0",
        "apps view, overflow at 390 px 0",
        "empty: template false, model true",
        "from a template: template true, model false",
        "no templates: There are no templates yet. Make one from an app (\"Save as template\" "
        "on the app's page) or import one below, or start from an empty model.",
        "name check: A name starts with a letter, followed by 2 to 50 letters, digits, \"_\" "
        "or \"-\".",
        "opened /designer/apps/uiApp, overflow at 390 px 0",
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
    # The refused login and the refused release are the only failed loads the console shows.
    assert sorted(report["console"]) == [FAILED + "401 (Unauthorized)",
                                         FAILED + "409 (Conflict)"], report["console"]

    assert read_qr(artifacts() / "qr.png")["qrCodeContent"]["name"] == "uiApp"
    with tarfile.open(artifacts() / "bundle.tar.gz", mode="r:gz") as tar:
        assert "res/" + rid in tar.getnames()

    r = api.call("GET", "/v1/apps/uiApp/releases")
    assert [rel["versionNr"] for rel in r.json()] == [1]
    r = api.call("GET", "/v1/apps/badApp/releases")
    assert (r.status_code, r.json()) == (200, [])
    assert api.call("GET", "/v1/apps/uiApp/sample").status_code == 200
    assert api.call("GET", "/v1/apps/uiApp/releases/dev").status_code == 200
    model = api.call("GET", "/v1/apps/uiApp/model").json()
    assert (model["valid"], model["usedMediaResources"]) == (False, [])
    assert api.call("GET", "/v1/apps/uiApp/res").json() == []
    assert api.call("GET", "/v1/apps/markupApp").json()["title"] == (
        '<img src=x onerror="window.__x=1">')


def test_session_renewal_and_end(api):
    report = drive(api, "session")
    assert report["steps"] == ["renewed 200", "apps error ''",
                               "ended: Your session has ended. Please log in again."], report
    assert report["tokenAfterEnd"] is None
    # The refusals of the stale token (one per call made with it) and of the refresh token
    # that is no token.
    assert set(report["console"]) == {FAILED + "401 (Unauthorized)",
                                      FAILED + "400 (Bad Request)"}, report["console"]


def test_app_from_a_template_made_in_the_page(api):
    assert api.create("tplSource", model=MODEL).status_code == 201
    rid = api.upload("tplSource", "30x60.png").json()["id"]
    r = api.call("PUT", "/v1/apps/tplSource/model",
                 json={"model": MODEL, "valid": True, "usedMediaResources": [rid]})
    assert r.status_code == 200, r.text

    report = drive(api, "template")
    assert report["steps"] == ["Made template uiTpl.", "exported uiTpl.ovtpl",
                               "imported UI template", "retitled 200 Renamed", "deleted uiTpl2",
                               "media Logo 80 used true", "preview logo 30"], report
    assert report["console"] == []
    templates = api.call("GET", "/v1/templates").json()
    assert [(t["name"], t["title"]) for t in templates] == [("uiTpl", "Renamed")]
    media = api.call("GET", "/v1/apps/fromTpl/res").json()
    assert [m["title"] for m in media] == ["Logo"]
