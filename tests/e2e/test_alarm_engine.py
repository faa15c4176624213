"""Alarm evaluation black-box: values written to a virtual thing reach the alarms through the bus;
activations with hysteresis, acknowledgements of cycles, no-value supervision, repeated web-hook
reactions to a local recorder, and refused hook addresses."""
import http.server
import json
import signal
import threading
import time

import pytest
import requests

from conftest import (ADMIN_CONFIG, ADMIN_EMAIL, ADMIN_PASSWORD, BINARY, Server, bearer,
                      clean_env, end_process, sql, token)
from conftest import eventually as wait_until
from test_mail import Sink, mail_config, subject


def eventually(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class Recorder:
    """A local web-hook endpoint that keeps every request it receives."""

    def __init__(self):
        self.requests = []
        lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _any(self):
                size = int(self.headers.get("Content-Length") or 0)
                with lock:
                    outer.requests.append({"method": self.command, "path": self.path,
                                           "body": self.rfile.read(size).decode()})
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_POST = do_PUT = _any

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def count(self, path):
        return len([r for r in self.requests if r["path"] == path])

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Api:
    def __init__(self, server, tmp, recorder):
        self.dir = tmp
        self.recorder = recorder
        self.base = f"http://127.0.0.1:{server.port('http.external')}"
        server.wait_line("started alarming module")
        server.wait_line("\tinfo\tstarted")
        self.token = token(self.base, ADMIN_EMAIL, ADMIN_PASSWORD)

    def call(self, method, path, body=None):
        return requests.request(method, self.base + path, json=body,
                                headers=bearer(self.token["access_token"]), timeout=30)

    def alarms(self, method, path, body=None):
        return self.call(method, "/api/v4/alarms" + path, body)

    def write(self, prop, value):
        r = self.call("PUT", f"/api/v4/things/oven/properties/{prop}", {prop: value})
        assert r.status_code == 202, r.text

    def live(self, prop, level):
        return self.alarms("GET", f"/live/things/oven/properties/{prop}/{level}").json()[0]

    def alarm(self, prop, level, limit, kind="standard", reactions=()):
        body = {"level": level, "severity": "critical", "title": level, "type": kind,
                "limit": limit}
        r = self.alarms("POST", f"/config/things/oven/properties/{prop}", body)
        assert r.status_code == 201, r.text
        for reaction in reactions:
            r = self.alarms("POST", f"/config/things/oven/properties/{prop}/{level}/reactions",
                            reaction)
            assert r.status_code == 201, r.text
        r = self.alarms("POST", f"/config/things/oven/properties/{prop}/{level}/enable")
        assert r.status_code == 200, r.text

    def hook(self, path, interval=None):
        h = {"title": "call", "type": "hook",
             "config": {"url": f"http://127.0.0.1:{self.recorder.port}{path}",
                        "http_method": "POST", "content": "alarm"}}
        if interval:
            h["interval"] = interval
        return h


def launch(tmp, allow="127.0.0.0/8"):
    return Server(["-debug", "-single-tenancy", "-apiport=0", "-grpcport=0"], tmp,
                  clean_env(CONFIGOR_MODULE_ALARMING_HOOKALLOW=allow))


def start(tmp, config, recorder, props, allow="127.0.0.0/8"):
    (tmp / "config.yml").write_text(config)
    server = launch(tmp, allow)
    try:
        a = Api(server, tmp, recorder)
        r = a.call("POST", "/api/v4/things", {"name": "oven", "@type": "virtual.virtual"})
        assert r.status_code == 201, r.text
        for prop in props:
            r = a.call("POST", "/api/v4/things/oven/properties", {"name": prop, "type": "float64"})
            assert r.status_code == 201, r.text
    except BaseException:
        server.stop()
        raise
    return server, a


@pytest.fixture(scope="module")
def api(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    recorder = Recorder()
    server, a = start(tmp_path_factory.mktemp("alarm-engine"), ADMIN_CONFIG, recorder,
                      ["temp", "level", "pulse", "rate", "far"])
    try:
        yield a
    finally:
        server.stop()
        recorder.stop()


def test_hysteresis_activation_and_cycles(api):
    api.alarm("temp", "high", {"value": 70, "operator": "GT", "deadband_input": "4",
                               "observetime": 0}, reactions=[api.hook("/high")])
    r = api.alarms("POST", "/live/things/oven/properties/temp/high/acknowledge")
    assert (r.status_code, r.json()) == (409, {"error": "the alarm cycle can not be acknowledged"})

    api.write("temp", 72.5)
    assert eventually(lambda: api.live("temp", "high")["activated"], 3)
    assert eventually(lambda: api.recorder.count("/high") == 1, 3)
    api.write("temp", 71)
    time.sleep(0.3)
    assert api.live("temp", "high")["activated"] is True
    api.write("temp", 68)
    assert eventually(lambda: not api.live("temp", "high")["activated"], 3)
    api.write("temp", 69)
    time.sleep(0.3)
    assert api.live("temp", "high")["activated"] is False
    assert api.recorder.count("/high") == 1

    r = api.alarms("POST", "/history/things/oven/properties/temp/high/2/acknowledge")
    assert r.status_code == 200, r.text
    r = api.alarms("POST", "/config/things/oven/properties/temp/high/disable")
    assert r.status_code == 200, r.text
    period = api.alarms("GET", "/history/things/oven/properties/temp/high").json()[0]
    [cycle] = period["activations"]
    assert (cycle["cycle"], cycle["activation_value"], cycle["deactivation_value"],
            cycle["acknowledged_by"]) == (2, "72.500", "68.000", "admin")
    assert len(cycle["reactions"]) == 1
    alarm_id = period["alarm_id"]
    flat = [e["operation"] for e in api.alarms("GET", "/history").json()
            if e["alarm_id"] == alarm_id]
    assert flat == ["enabled", "activated", "deactivated", "acknowledged", "disabled"]


def test_equal_without_deadband_activates_only_on_the_limit(api):
    api.alarm("level", "five", {"value": 5, "operator": "EQ", "observetime": 0})
    api.write("level", 5.5)
    time.sleep(0.3)
    assert api.live("level", "five")["activated"] is False
    api.write("level", 5)
    assert eventually(lambda: api.live("level", "five")["activated"], 3)


def test_no_value_alarm(api):
    api.alarm("pulse", "silent", {"value": 0, "operator": "EQ", "observetime": 1000},
              kind="novalue")
    assert eventually(lambda: api.live("pulse", "silent")["activated"], 2.5)
    api.write("pulse", 1)
    assert eventually(lambda: not api.live("pulse", "silent")["activated"], 0.8)


def test_repeated_reaction_stops_with_disabling(api):
    api.alarm("rate", "loop", {"value": 10, "operator": "GT", "observetime": 0},
              reactions=[api.hook("/loop", {"initial": ["0s"], "repeat": "1s"})])
    api.write("rate", 20)
    assert eventually(lambda: api.recorder.count("/loop") >= 3, 4)
    r = api.alarms("POST", "/config/things/oven/properties/rate/loop/disable")
    assert r.status_code == 200, r.text
    time.sleep(0.2)
    stopped = api.recorder.count("/loop")
    time.sleep(2)
    assert api.recorder.count("/loop") == stopped


def test_hook_to_a_private_address_is_refused_and_recorded(api):
    hook = {"title": "inside", "type": "hook",
            "config": {"url": "http://10.0.0.1:8086/query", "http_method": "GET"}}
    api.alarm("far", "inside", {"value": 1, "operator": "GT", "observetime": 0}, reactions=[hook])
    api.write("far", 2)

    def errors():
        return [row[0] for row in sql(api.dir / "veyra.db",
                                      "SELECT error FROM reaction_execution_histories e JOIN "
                                      "reactions r ON r.id = e.reaction_id WHERE r.title = ?",
                                      "inside")]
    assert eventually(lambda: len(errors()) == 1, 3)
    assert errors()[0].startswith("web hook address not allowed: 10.0.0.1")


def test_mail_reaction_sends_one_mail_at_activation(tmp_path):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    sink = Sink(tmp_path)
    config = mail_config(sink.port, extra="  workflow:\n    disable: true\n")
    config += f"  initialemail: {ADMIN_EMAIL}\n  initialpw: {ADMIN_PASSWORD}\n"
    server, api = start(tmp_path, config, None, ["temp"])
    try:
        mail = {"title": "mail", "type": "email",
                "config": {"subject": "Oven too hot", "message": "over 70",
                           "address": "ops@example.com"}}
        api.alarm("temp", "high", {"value": 70, "operator": "GT", "observetime": 0},
                  reactions=[mail])
        api.write("temp", 80)
        assert eventually(lambda: len(sink.mails()) == 1, 10)
        time.sleep(0.5)
        [msg] = sink.mails()
        assert subject(msg) == "Oven too hot"
        assert msg["X-RcptTo"] == "ops@example.com"
    finally:
        server.stop()
        sink.stop()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_restart_ends_the_open_cycle_and_activates_again(tmp_path, sig):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    recorder = Recorder()
    server, api = start(tmp_path, ADMIN_CONFIG, recorder, ["temp"])
    try:
        api.alarm("temp", "high", {"value": 10, "operator": "GT", "observetime": 0},
                  reactions=[api.hook("/again", {"initial": ["0s"], "repeat": "2s"})])
        api.write("temp", 20)
        assert wait_until(lambda: recorder.count("/again") >= 1)
        end_process(server.proc, sig)
        server.wait()
        server = launch(tmp_path)
        api = Api(server, tmp_path, recorder)
        # The stored value is still in the range: a new cycle, whose reaction runs and repeats.
        before = recorder.count("/again")
        assert wait_until(lambda: recorder.count("/again") >= before + 2)
        assert api.live("temp", "high")["activated"] is True
        [period] = api.alarms("GET", "/history/things/oven/properties/temp/high").json()
        cycles = [(c["cycle"], c["activation_value"], c["deactivation_value"])
                  for c in period["activations"]]
        assert cycles == [(2, "20.000", "server restarted"), (3, "20.000", "")]
    finally:
        server.stop()
        recorder.stop()
