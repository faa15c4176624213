"""The technology catalogue, black-box: the start-up log line of the registered technologies
and the answers of the catalogue routes."""
import json
import time

import pytest
import requests

from conftest import BINARY, Server, clean_env, free_port, token

REST_JSON = "application/json; charset=utf-8"
TECHNOLOGIES = ["coap", "modbus.tcp", "mqtt.generic", "opc.ua", "ovrant.brannic", "ovrant.ptl",
                "ovrant.quillo4mobile", "ovrant.rfid", "siemens.s7", "virtual.virtual"]


@pytest.fixture(scope="module")
def catalogue(tmp_path_factory):
    """One server for the module; yields it with `base`, the catalogue's address."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("technologies")
    port = free_port()
    (tmp / "config.yml").write_text(f"""\
database:
  sql:
    dialect: sqlite3
    path: ./veyra.db
module:
  email:
    disable: true
veyra:
  ports:
    api: {port}
internal:
  baseurl: http://localhost:{port}
  datadir: ./data
  initialemail: admin@example.com
  initialpw: secret123
""")
    s = Server(["-grpcport=0"], tmp, clean_env())
    try:
        s.wait_line("\tinfo\tstarted")
        s.base = f"http://127.0.0.1:{port}/api/v4/technologies"
        deadline = time.monotonic() + 15
        while True:
            try:
                requests.get(s.base, timeout=5)
                break
            except requests.ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        s.token = token(f"http://127.0.0.1:{port}")["access_token"]
        yield s
    finally:
        s.stop()


def get(s, path="", lang=None, token=True):
    headers = {"Authorization": "Bearer " + s.token} if token else {}
    if lang is not None:
        headers["Accept-Language"] = lang
    r = requests.get(s.base + path, headers=headers, timeout=10)
    assert r.headers["Content-Type"] == REST_JSON, path
    return r


def test_start_logs_the_registered_technologies(catalogue):
    line = catalogue.wait_line("registered technologies")
    # Logged by the commander at its start: the logger's name stands between level and message.
    parts = line.split("\t")
    level, message, fields = parts[1], parts[-2], parts[-1]
    assert (level, message) == ("info", "registered technologies")
    assert fields == json.dumps({"amount": 10})[:-1] + "".join(
        f', "tech": "{t}"' for t in TECHNOLOGIES) + "}"


def test_lists_and_kinds(catalogue):
    for path in ("", "/"):
        r = get(catalogue, path)
        assert r.status_code == 200
        assert r.content == (json.dumps(TECHNOLOGIES, separators=(",", ":")) + "\n").encode()
    assert get(catalogue, "/virtual.virtual").content == b'["thing","property"]\n'
    assert get(catalogue, "/opc.ua").content == b'["thing","property","agent-config"]\n'
    r = get(catalogue, "/no.such")
    assert (r.status_code, r.content) == (404, b'{"error":"technology not supported"}\n')


def test_schema_texts_by_language(catalogue):
    english = get(catalogue, "/opc.ua/thing")
    assert english.status_code == 200
    assert json.loads(english.content)["$schema"] == "http://json-schema.org/draft-07/schema#"
    for lang in ("en", "fr", "", "en, de; q=0.8"):
        r = get(catalogue, "/opc.ua/thing", lang)
        assert (r.status_code, r.content) == (200, english.content), lang
    german = get(catalogue, "/opc.ua/thing", "de-DE")
    chinese = get(catalogue, "/opc.ua/thing", "zh-CN")
    assert len({english.content, german.content, chinese.content}) == 3
    assert get(catalogue, "/opc.ua/thing", "fr, de;q=0.5").content == german.content
    assert json.loads(chinese.content)["title"] == "OPC UA 服务器"


@pytest.mark.parametrize("path,lang,status,error", [
    ("/virtual.virtual/agent-config", None, 404, "not found"),
    ("/virtual.virtual/agent-config", "de", 404, "not found"),
    ("/no.such/thing", None, 404, "not found"),
    ("/opc.ua/property", "en;q=2", 400, "localization is not well-formed"),
    ("/no.such/thing", "d e", 400, "localization is not well-formed"),
])
def test_failures(catalogue, path, lang, status, error):
    r = get(catalogue, path, lang)
    assert r.status_code == status
    assert r.content == json.dumps({"error": error}, separators=(",", ":")).encode() + b"\n"


def test_token_required(catalogue):
    r = get(catalogue, "/opc.ua/thing", token=False)
    assert (r.status_code, r.content) == (401, b'{"error":"authorization header missing"}\n')
    r = requests.get(catalogue.base, headers={"Sec-WebSocket-Protocol": catalogue.token},
                     timeout=10)
    assert r.status_code == 200
    r = requests.get(catalogue.base, headers={"Authorization": "x"}, timeout=10)
    assert (r.status_code, r.content) == (401, b"")
