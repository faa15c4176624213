"""Start and stop of the server process."""
import re
import signal

import pytest

from conftest import BASIC_CONFIG, LINE, fields, free_port
from test_mail import Sink, mail_config


def test_version_prints_one_line_and_opens_nothing(veyra):
    run = veyra("-version", config=BASIC_CONFIG)
    assert run.code == 0
    assert len(run.lines) == 1
    assert re.match(
        r'^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\tinfo\tversion information\t\{"version": "[^"]+", '
        r'"platform": "[^"]+", "commit": "[^"]+", "built": "[^"]+"\}$', run.lines[0])
    assert not (veyra.dir / "veyra.db").exists()

    run = veyra("-version", "-debug")
    assert run.code == 0
    assert [l.split("\t")[2] for l in run.lines] == ["Debug mode is on", "version information"]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT])
def test_signal_stops_cleanly(server, sig):
    s = server("-debug")
    for name in ("http.external", "http.internal", "grpc.external", "grpc.internal"):
        line = s.wait_line(f"{name}")
        assert "starting server" in line
        assert fields(line)["port"] > 0
    s.wait_line("\tinfo\tstarted")
    s.proc.send_signal(sig)
    assert s.wait() == 0
    assert s.lines[-1].endswith("\tinfo\tshut down. the end.")


def test_start_up_log_says_where_the_api_and_front_end_listen(server):
    import requests

    port = free_port()
    s = server(f"-apiport={port}")
    line = s.wait_line("REST API listening")
    assert "\tinfo\t" in line
    assert fields(line) == {"port": port, "url": f"http://localhost:{port}/api"}
    front = fields(s.wait_line("front end listening"))
    assert front == {"port": port, "url": f"http://localhost:{port}/"}
    assert requests.get(front["url"], timeout=10).status_code == 200


def test_same_external_port_twice_fails_creating_the_server(server):
    port = str(free_port())
    s = server(f"-apiport={port}", f"-grpcport={port}")
    assert s.wait() == 13
    line = s.wait_line("critical error. stopping.")
    assert fields(line)["during"] == "creating server"
    assert s.lines[-1].endswith("\tinfo\tshut down. the end.")


def test_listeners_preflight_and_not_found(server):
    import socket
    import subprocess

    import requests

    # Without the browser front end, which takes every path no other module claims.
    s = server("-debug", config=BASIC_CONFIG.replace("module:\n", "module:\n  web:\n    disable: true\n"))
    ports = {}
    for name in ("http.external", "http.internal", "grpc.external", "grpc.internal"):
        ports[name] = s.port(name)
    s.wait_line("\tinfo\tstarted")
    listening = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    for name in ("http.internal", "grpc.internal"):
        local = [l.split()[3] for l in listening.splitlines() if l.split()[3].endswith(f":{ports[name]}")]
        assert local and all("127.0.0.1" in a for a in local), (name, local)
    # The internal HTTP listener cannot be reached from another address of this machine.
    addresses = subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
    for addr in [a for a in addresses if ":" not in a]:
        with socket.socket() as sock:
            sock.settimeout(2)
            assert sock.connect_ex((addr, ports["http.internal"])) != 0

    base = f"http://127.0.0.1:{ports['http.external']}"
    r = requests.options(base + "/api/v4/things/1", timeout=10, headers={
        "Origin": "http://elsewhere.example", "Access-Control-Request-Method": "PUT",
        "Access-Control-Request-Headers": "X-Foo"})
    assert 200 <= r.status_code < 300
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    allowed = {m.strip() for m in r.headers["Access-Control-Allow-Methods"].split(",")}
    assert allowed == {"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"}
    assert "x-foo" in r.headers["Access-Control-Allow-Headers"].lower()

    r = requests.get(base + "/no/such/path", timeout=10)
    assert r.status_code == 404
    assert r.text == "404 page not found\n"
    assert not any("REST request" in l for l in s.lines)


# The modules in start-up order: logger, skip text (on the root logger; none for a module without
# a switch) and started text. The app service starts right after the app designer and only with
# it, so it has no skip text of its own.
MODULES = [
    ("commander", None, "started commander"),
    ("user", "user module disabled, skipping", "started user module"),
    ("tenants", "single-tenancy mode, tenants module disabled, skipping", "started tenants module"),
    ("things", None, "started things module"),
    ("gateway", "gateway module disabled, skipping", "started gateway module"),
    ("agency", "agency module disabled, skipping", "started agency module"),
    ("web", "web module disabled, skipping", "started web module"),
    ("meta", "meta module disabled, skipping", "started meta module"),
    ("authority", None, "started authority module"),
    ("workflow", "skipping workflow module", "started workflow module"),
    ("history", "history module disabled, skipping", "started history module"),
    ("email.internal", "email module disabled, skipping", "started email module"),
    ("alarming", "alarming module disabled, skipping", "started alarming module"),
    ("appdesigner", "appDesigner module disabled, skipping", "started appDesigner module"),
    ("appservice", "", "started app service module"),
]
# The switches that BASIC_CONFIG leaves off (it switches mail and scripts off).
SWITCHES = ("user", "tenants", "gateway", "agency", "web", "meta", "history", "alarming",
            "appdesigner")


def start_up_texts(lines):
    """(logger, text) of each info line that starts or skips a module, in their order."""
    texts = {text for _, skip, started in MODULES for text in (skip, started) if text}
    found = [LINE.match(line) for line in lines]
    return [(m.group(2), m.group(3)) for m in found
            if m and m.group(1) == "info" and m.group(3) in texts]


@pytest.mark.parametrize("switched_off", [False, True], ids=["every module on", "every switch set"])
def test_modules_start_in_order_with_their_texts(server, tmp_path, switched_off):
    """Every module on (mail against a local sink): each logs its started text, in the module
    order. Every switch set: only the commander, things and authority start, and the skip texts
    of the others come in the same order; the app service says nothing."""
    if switched_off:
        sink = None
        config = BASIC_CONFIG.replace("module:\n", "module:\n" + "".join(
            f"  {name}:\n    disable: true\n" for name in SWITCHES))
        want = [(None, skip) if skip else (name, started)
                for name, skip, started in MODULES if skip != ""]
    else:
        sink = Sink(tmp_path)
        config = mail_config(sink.port)
        want = [(name, started) for name, _, started in MODULES]
    try:
        s = server(config=config)
        s.wait_line("\tinfo\tstarted", timeout=120)
        assert start_up_texts(s.lines) == want
    finally:
        if sink:
            sink.stop()
