"""The front doors, black-box: the information endpoint and version redirects, the REST
documentation, the browser front end with its serving modes, and the navigation bar."""
import html.parser
import http.server
import json
import os
import re
import subprocess
import threading
import urllib.parse

import pytest
import requests
import yaml

from conftest import BINARY, bearer, browser_driver, free_port, token

LIGHT_JSON = "application/json; charset=UTF-8"
REST_JSON = "application/json; charset=utf-8"


def config(port, baseurl=None, module=""):
    return f"""\
database:
  sql:
    dialect: sqlite3
    path: ./veyra.db
module:
  email:
    disable: true
{module}
veyra:
  ports:
    api: {port}
    grpc: {free_port()}
internal:
  baseurl: {baseurl or f"http://localhost:{port}"}
  datadir: ./data
  initialemail: admin@example.com
  initialpw: secret123
"""


@pytest.fixture
def front(server):
    """Starts the server on a free REST port; returns its address once it serves."""

    def start(*args, baseurl=None, module=""):
        port = free_port()
        s = server(*args, config=config(port, baseurl, module))
        s.wait_line("\tinfo\tstarted")
        s.base = f"http://127.0.0.1:{port}"
        return s

    start.dir = server.dir
    return start


def test_information_endpoint(front):
    s = front()
    r = requests.get(s.base + "/api", timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == LIGHT_JSON
    assert r.text.endswith("}\n") and "\n" not in r.text[:-1]
    info = r.json()
    assert list(info) == ["api_version", "base_protocol", "base_url", "base_port", "version"]
    assert info["api_version"] == {"default": "v4", "supported": ["v4"]}
    assert (info["base_protocol"], info["base_url"]) == ("http", "localhost")
    assert info["base_port"] == s.base.rsplit(":", 1)[1]
    assert list(info["version"]) == ["version", "commit", "built", "platform"]

    post = requests.post(s.base + "/api", timeout=10)
    assert (post.status_code, post.text) == (200, r.text)
    pretty = requests.get(s.base + "/api?pretty", timeout=10).text
    assert pretty.startswith('{\n  "api_version": {\n    "default": "v4",\n')
    assert json.loads(pretty) == info


def test_information_follows_base_url_and_single_tenancy(front):
    s = front("-single-tenancy", baseurl="https://iot.example.com")
    info = requests.get(s.base + "/api", timeout=10).json()
    assert list(info) == ["api_version", "base_protocol", "base_url", "version", "single_tenancy"]
    assert (info["base_protocol"], info["base_url"], info["single_tenancy"]) == \
        ("https", "iot.example.com", True)


def login(base):
    return bearer(token(base)["access_token"])


def test_versions_and_unserved_paths(front):
    s = front()
    token = login(s.base)
    not_found = {"message": "Not Found"}
    cases = [
        ("GET", "/api/v2/things/5", {}, 301, {"error": "unsupported API version: 2"}),
        ("GET", "/api/v2", {}, 301, {"error": "unsupported API version: 2"}),
        ("GET", "/api/vx", {}, 404, not_found),
        ("GET", "/api/nothing", {}, 404, not_found),
        ("GET", "/api/v4", {}, 200, ""),
        ("GET", "/api/v4/unserved/path", {}, 401, {"error": "authorization header missing"}),
        ("GET", "/api/v4/unserved/path", token, 502, ""),
        ("POST", "/api/x/foo", {}, 502, ""),
        ("GET", "/api/x/foo", {}, 502, ""),
    ]
    for method, path, headers, status, body in cases:
        r = requests.request(method, s.base + path, headers=headers, allow_redirects=False,
                             timeout=10)
        assert r.status_code == status, (method, path, r.text)
        assert (r.json() if body else r.text) == body, (method, path)
        if status == 301:
            assert r.headers["Location"] == s.base.replace("127.0.0.1", "localhost") + "/api"
            assert r.headers["Content-Type"] == REST_JSON


class Links(html.parser.HTMLParser):
    """The local files a page loads: scripts, style sheets and icons."""

    def __init__(self):
        super().__init__()
        self.files = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "script" and a.get("src"):
            self.files.append(a["src"])
        if tag == "link" and a.get("href"):
            self.files.append(a["href"])


def loaded_files(page):
    parser = Links()
    parser.feed(page)
    return parser.files


def test_documentation(front):
    s = front()
    for path in ("/docs", "/docs/"):
        r = requests.get(s.base + path, allow_redirects=False, timeout=10)
        assert r.status_code == 200, path
        assert "<title>Documentation Root</title>" in r.text
    viewer = requests.get(s.base + "/docs/rest/v4/", timeout=10)
    assert viewer.status_code == 200
    assert "./openapi/corvane.yaml" in viewer.text
    r = requests.get(s.base + "/docs/rest/v4/index.html", allow_redirects=False, timeout=10)
    assert (r.status_code, r.headers["Location"]) == (301, "./")

    files = loaded_files(viewer.text)
    assert files and all(not re.match(r"^[a-z]+:|^//", f) for f in files), files
    for f in files:
        r = requests.get(urllib.parse.urljoin(viewer.url, f), timeout=10)
        assert r.status_code == 200 and (len(r.content) > 1000 or f.endswith(".svg")), f

    base = s.base + "/docs/rest/v4/openapi/"
    root = yaml.safe_load(requests.get(base + "corvane.yaml", timeout=10).text)
    assert root["openapi"] == "3.0.2" and root["servers"][0]["url"] == "/api/{version}"
    described = set()
    for item in root["paths"].values():
        file = item["$ref"].split("#")[0]
        described.add(file)
    modules = ["agency", "alarming", "authority", "commander", "gateway", "history", "library",
               "meta", "tenants", "things", "user", "web", "workflow", "alarm", "property",
               "token", "common", "event"]
    # The mail hand-over is served on the internal listener only: its description is not served.
    assert requests.get(base + "modules/email.yaml", timeout=10).status_code == 404
    for name in modules:
        r = requests.get(base + f"modules/{name}.yaml", timeout=10)
        assert r.status_code == 200, name
        doc = yaml.safe_load(r.text)
        assert doc["openapi"] == "3.0.2" and "paths" in doc, name
        # The root gathers the routes of the public listener: a path served elsewhere names its
        # own absolute address.
        public = [p for p, item in doc["paths"].items()
                  if not any("://" in s["url"] for s in item.get("servers", []))]
        assert bool(public) == (f"./modules/{name}.yaml" in described), name


def test_front_end(front):
    s = front()
    index = requests.get(s.base + "/", timeout=10)
    assert index.status_code == 200 and index.headers["Content-Type"].startswith("text/html")
    login_page = requests.get(s.base + "/login", timeout=10)
    assert (login_page.status_code, login_page.text) == (200, index.text)
    for f in loaded_files(index.text):
        assert requests.get(s.base + f, timeout=10).status_code == 200, f
    assert requests.get(s.base + "/js/missing.js", timeout=10).status_code == 404
    assert requests.head(s.base + "/", timeout=10).status_code == 405
    r = requests.get(s.base + "/index.html", allow_redirects=False, timeout=10)
    assert (r.status_code, r.headers["Location"]) == (301, "./")


def test_unknown_serving_mode_stops_the_start(server):
    port = free_port()
    s = server(config=config(port, module="  web:\n    servlet:\n      serving: Internal\n"))
    # The configuration refuses it before anything is started.
    assert s.wait() == 1
    line = s.wait_line("error initialising configuration")
    assert 'module.web.servlet.serving is \\"Internal\\", not one of its choices' in line


def test_documentation_switched_off(front):
    s = front(module="  meta:\n    servlet:\n      serving: none\n")
    s.wait_line("explicitly not serving")
    r = requests.get(s.base + "/docs/", timeout=10)
    assert "Documentation Root" not in r.text
    assert requests.get(s.base + "/api", timeout=10).status_code == 200


class StaticSite:
    """A plain static web server on loopback, serving a temporary directory."""

    def __init__(self, root):
        handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(  # noqa: E731
            *a, directory=str(root), **kw)
        handler.log_message = lambda *a: None
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


def test_remote_serving(front, tmp_path):
    site_dir = tmp_path / "site"
    (site_dir / "js").mkdir(parents=True)
    (site_dir / "index.html").write_text("<!doctype html><title>remote</title>")
    (site_dir / "js" / "app.js").write_text("console.log('remote');")
    site = StaticSite(site_dir)
    try:
        s = front(module=f"  web:\n    servlet:\n      serving: remote\n"
                         f"      servedir: {site.base}\n")
        r = requests.get(s.base + "/js/app.js?v=1", timeout=10)
        assert (r.status_code, r.text) == (200, "console.log('remote');")
        assert requests.get(s.base + "/login", timeout=10).text == \
            "<!doctype html><title>remote</title>"
        assert requests.get(s.base + "/js/none.js", timeout=10).status_code == 404
    finally:
        site.stop()
    gone = requests.get(s.base + "/js/app.js", timeout=30)
    assert (gone.status_code, gone.text) == (502, "")
    s.wait_line("remote request failed in servlet")


def test_navigation_bar(front):
    s = front()
    url = s.base + "/api/v4/navbar"
    r = requests.get(url, timeout=10)
    assert (r.status_code, r.json()) == (401, {"error": "authorization header missing"})
    assert requests.put(url, data="[]", timeout=10).status_code == 401

    token = login(s.base)
    r = requests.put(url, data="[]", headers=token, timeout=10)
    assert (r.status_code, r.text, r.headers["Content-Type"]) == (200, "[]\n", REST_JSON)

    entries = [{"name": "Docs", "sort": 1, "url": "https://example.com/docs", "icon": "book"},
               {"name": "Home", "sort": 2, "url": "https://example.com", "icon": ""}]
    r = requests.put(url, json=entries, headers=token, timeout=10)
    assert (r.status_code, r.text) == (400, '{"error":"missing icon"}\n')
    relative = [{"name": "Docs", "sort": 1, "url": "/docs", "icon": "book"}]
    r = requests.put(url, json=relative, headers=token, timeout=10)
    assert (r.status_code, r.text) == (400, '{"error":"url not valid"}\n')
    assert requests.put(url, data="{", headers=token, timeout=10).status_code == 400
    r = requests.get(url, headers=token, timeout=10)
    assert (r.status_code, r.text) == (200, "[]\n")



def drive(front, s, name):
    """Runs the browser driver `name` of the front end (module/web/tests/browser) against the
    server `s` as the first administrator; its report, once it succeeded."""
    script, core, chromium = browser_driver("web")
    proc = subprocess.run(["node", str(script.with_name(name)), s.base, "admin@example.com",
                           "secret123"],
                          env={"PLAYWRIGHT_CORE": str(core), "CHROMIUM": chromium,
                               "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                               "HOME": str(front.dir)},
                          capture_output=True, text=True, timeout=240)
    lines = proc.stdout.strip().splitlines()
    report = json.loads(lines[-1]) if lines else {}
    assert proc.returncode == 0 and report.get("ok"), proc.stdout + proc.stderr
    return report


def test_browser_shows_the_way_and_follows_values(front):
    # Without a tenant of its own, the first admin reaches the things only in single tenancy.
    s = front("-single-tenancy")
    report = drive(front, s, "drive.cjs")
    steps = report["steps"]
    assert steps[:-3] == [
        "login form, overflow 0",
        "refused: login credentials wrong",
        f"no things: curl {s.base}/api/v4/things; /docs/rest/v4/ /designer/; "
        "header /docs/ /designer/; overflow 0",
        "Lamp temperature 21.5; overflow 0",
        "seen 20 of 20",
        "t59 7 then 8",
    ], steps
    assert steps[-3].startswith("footer Veyra v"), steps
    assert steps[-2:] == ["/docs/ overflow 0", "/docs/rest/v4/ overflow 0"], steps
    # While values change, each refresh asks the server for the list of things alone: the values
    # come over the WebSockets of the things in view. A thing's own values are read over REST only
    # while its WebSocket connects and once as it opens (sockets still connecting as the count
    # began), never per refresh.
    during = report["during"]
    assert during["list"] >= 2, during
    assert all(re.fullmatch(r"/api/v4/things/\d+/properties", p) for p in during["other"]), during
    # Of the 60 things, only those in view (and a margin around it) have their WebSocket open.
    assert 0 < report["sockets"]["top"] < 40 and 0 < report["sockets"]["bottom"] < 40, report
    # The page asks for them a few at a time: Chromium holds back a new WebSocket by up to
    # seconds while many of the page's others are still connecting.
    assert 0 < report["sockets"]["connectingAtMost"] <= 12, report
    # Nothing failed but the refused login (the documentation's icon is there), and the page loads
    # nothing from elsewhere.
    assert report["failed"] == ["401 /api/v4/auth/login"], report["failed"]
    assert s.base + "/docs/favicon.svg" in report["requests"], report["requests"]
    assert all(u.startswith((s.base + "/", s.base.replace("http", "ws", 1) + "/"))
               for u in report["requests"]), report["requests"]
    # The last value the page showed is the one the server holds.
    r = requests.get(s.base + "/api/v4/things/lamp/properties/temperature",
                     headers=login(s.base), timeout=30)
    assert r.json()["temperature"] == 119, r.text
