"""A stop while the scripts start: while a stored running script is restored (its wait for the
scripts' service, which the stop withdraws, included) and while the first start unpacks the
script library. Each stop is the ordered one ("shut down. the end.", exit code 0, no error line)
and quick."""
import time

import pytest
import requests

from conftest import BINARY, bearer, fields, scripts_server, token
from test_stop_during_start import stopped, terminated, wait_blocks_sigterm


def test_a_stop_while_the_scripts_are_restored_is_quick_and_quiet(tmp_path):
    """A stored running script: SIGTERM at several moments after "started", while the script is
    being restored (its wait for the scripts' service, which the stop withdraws, included),
    twice each: every stop is the ordered one and quick."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    s = scripts_server(tmp_path)
    try:
        base = f"http://127.0.0.1:{fields(s.wait_line('REST API listening', 120))['port']}"
        s.wait_line("\tinfo\tstarted", timeout=120)
        auth = bearer(token(base)["access_token"])
        r = requests.post(base + "/api/v4/scripts", json={"name": "ticks"}, headers=auth,
                          timeout=30)
        assert r.status_code == 201, r.text
        sid = r.json()["id"]
        for method, path, body in (("PUT", "/code", "setInterval(() => {}, 1000);"),
                                   ("POST", "/start", None)):
            r = requests.request(method, f"{base}/api/v4/scripts/{sid}{path}", data=body,
                                 headers=auth, timeout=30)
            assert r.status_code == 200, r.text
        stopped(s, terminated(s))
    finally:
        s.stop()
    for after in (0.3, 0.6, 1.0, 1.5) * 2:
        s = scripts_server(tmp_path)
        try:
            s.wait_line("\tinfo\tstarted", timeout=120)
            time.sleep(after)  # the moment of the signal, not a wait for a condition
            stopped(s, terminated(s))
        finally:
            s.stop()


@pytest.mark.parametrize("moment", ["1 s after the start", "unpacking"])
def test_a_stop_during_the_first_start_of_the_scripts_is_quick_and_quiet(tmp_path, moment):
    """The first start of the scripts unpacks their library: SIGTERM a second after the exec, or
    while the library is unpacked, ends it quickly and in order; the next start unpacks the
    library whole."""
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    began = time.monotonic()
    s = scripts_server(tmp_path)
    try:
        if moment == "unpacking":
            s.wait_line("extracting node_modules", timeout=120)
        else:
            # Once the process holds the signal (before that it ends by it, as
            # docs/operations.md says), and not before a second after the exec: the moment of
            # the signal, not a wait.
            wait_blocks_sigterm(s)
            time.sleep(max(0.0, began + 1 - time.monotonic()))
        stopped(s, terminated(s))
    finally:
        s.stop()
    s = scripts_server(tmp_path)
    try:
        s.wait_line("started workflow module", timeout=180)
        s.wait_line("\tinfo\tstarted", timeout=60)
        assert (tmp_path / "data" / "workflows" / "node_modules" / "ovrant-wot" /
                "package.json").exists()
        stopped(s, terminated(s))
    finally:
        s.stop()
