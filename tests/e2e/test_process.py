"""Start and stop of the server process."""
import json
import re
import signal

import pytest

from conftest import BASIC_CONFIG

LINE = re.compile(r"^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\t(\w+)\t(?:(\S+)\s*\t)?([^\t]*)(?:\t(\{.*\}))?$")


def fields(line):
    m = LINE.match(line)
    assert m, line
    return json.loads(m.group(4)) if m.group(4) else {}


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
    for name in ("grpc.external", "grpc.internal"):
        line = s.wait_line(f"{name}")
        assert "starting server" in line
        assert fields(line)["port"] > 0
    s.wait_line("\tstarted")
    s.proc.send_signal(sig)
    assert s.wait() == 0
    assert s.lines[-1].endswith("\tinfo\tshut down. the end.")
