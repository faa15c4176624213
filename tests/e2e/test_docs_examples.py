"""The code examples of the documentation run as written. Every fenced block marked `sh` in
README.md, docs/ and the READMEs below cmd/, common/, module/, platform/, protocols/, tools/ and
bench/ runs, the blocks of one file one after the other in one shell (/bin/sh, stopping at the
first failing command, curl failing on an error answer), against a server started as `make run`
starts it: tools/config.default.yml, here on free ports, which replace 8080 and 8081 in the
examples. Every block marked `js` runs as a script on that server and must end without an error.
A block right below the line `<!-- not run: <why> -->` is only shown; blocks of other languages
(`cpp`, `yaml`, none) are never run. The examples are read from the files at each run, so an
example that changes is checked as it then stands."""
import os
import pathlib
import re
import subprocess

import pytest
import requests

from conftest import (BINARY, Server, StreamPeer, bearer, clean_env, eventually, free_port,
                      script_data)

REPO = pathlib.Path(__file__).resolve().parents[2]
SHOWN_ONLY = "<!-- not run:"
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")


def documents():
    """The Markdown files whose examples run, the README first: its examples make what the
    others' may use."""
    found = [REPO / "README.md", *sorted((REPO / "docs").glob("*.md"))]
    for top in ("cmd", "common", "module", "platform", "protocols", "tools", "bench"):
        found += sorted(p for p in (REPO / top).rglob("README.md")
                        if "node_modules" not in p.parts)
    return found


def blocks(path):
    """The (language, code) of the fenced blocks of `path` that run, in the file's order."""
    lines = path.read_text().splitlines()
    out, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, language = opening.groups()
        end = next((j for j in range(i + 1, len(lines)) if lines[j].strip() == "```"), len(lines))
        code = "\n".join(l[len(indent):] if l.startswith(indent) else l for l in lines[i + 1:end])
        shown_only = i > 0 and lines[i - 1].strip().startswith(SHOWN_ONLY)
        if language in ("sh", "js") and not shown_only:
            out.append((language, code + "\n"))
        i = end + 1
    return out


RUNNING = [p for p in documents() if blocks(p)]


def test_the_marker_and_the_languages_are_found():
    # The README shows the two commands without running them, and runs its other examples.
    readme = (REPO / "README.md").read_text()
    assert "<!-- not run: " in readme and "make run" in readme
    assert [language for language, _ in blocks(REPO / "README.md")] == ["sh"] * 3
    assert RUNNING[0] == REPO / "README.md"


class Site:
    """The server of the examples, with the token the README's examples end with."""

    def __init__(self, server, tmp, api, grpc):
        self.server, self.dir, self.api, self.grpc = server, tmp, api, grpc
        self.base = f"http://127.0.0.1:{api}"
        self.token = None

    def call(self, method, path, **kwargs):
        return requests.request(method, self.base + path, headers=bearer(self.token), timeout=30,
                                **kwargs)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    if not BINARY:
        pytest.skip("VEYRA_BINARY not set")
    tmp = tmp_path_factory.mktemp("docs")
    (tmp / "config.yml").write_text((REPO / "tools/config.default.yml").read_text())
    script_data(tmp)
    api, grpc = free_port(), free_port()
    server = Server([f"-apiport={api}", f"-grpcport={grpc}"], tmp, clean_env())
    try:
        # A fresh data directory gets the script library first.
        server.wait_line("started workflow module", timeout=180)
        server.wait_line("\tinfo\tstarted", timeout=60)
        yield Site(server, tmp, api, grpc)
    finally:
        server.stop()


def run_shell(site, path, code):
    home = site.dir / ("home-" + re.sub(r"\W", "_", str(path.relative_to(REPO))))
    home.mkdir(exist_ok=True)
    (home / ".curlrc").write_text("fail-with-body\nshow-error\n")
    code = code.replace("localhost:8080", f"localhost:{site.api}")
    code = code.replace("localhost:8081", f"localhost:{site.grpc}")
    script = "set -e\n" + code + 'printf %s "${token-}" > "$HOME/token"\n'
    env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
    run = subprocess.run(["/bin/sh", "-c", script], cwd=home, env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, f"{path}:\n{run.stdout}\n{run.stderr}"
    return (home / "token").read_text(), run.stdout


def run_script(site, path, code):
    r = site.call("POST", "/api/v4/scripts",
                  json={"name": "example-" + re.sub(r"\W", "-", path.parent.name)})
    assert r.status_code == 201, r.text
    sid = r.json()["id"]
    assert site.call("PUT", f"/api/v4/scripts/{sid}/code", data=code).status_code == 200
    assert site.call("POST", f"/api/v4/scripts/{sid}/start").status_code == 200
    assert eventually(lambda: site.call("GET", f"/api/v4/scripts/{sid}").json()["state"]
                      ["status"] == "not running", 60)
    out = site.call("GET", f"/api/v4/scripts/{sid}/stdout").text
    assert out and "Error" not in out, f"{path}:\n{out}"
    return out


def connect_agent(address, config, kind):
    """The commands an agent with `config` receives on its stream until the server says it is
    ready."""
    import grpc
    from common_pb2 import SUCCESS, Ack
    from gateway import gateway_pb2, gateway_pb2_grpc

    channel = grpc.insecure_channel(address)
    stub = gateway_pb2_grpc.GatewayStub(channel)
    metadata = [("protocol_version", "v2.1.0"), ("token", config["token"]), ("type", kind),
                ("id", config["id"])]
    peer = StreamPeer(lambda acks: stub.ReceiveCommand(acks, metadata=metadata),
                      lambda command: Ack(status=SUCCESS))
    try:
        received = []
        while True:
            command = peer.next(10)
            assert command is not None, (peer.status, peer.details)
            received.append(command)
            if (command.WhichOneof("data") == "communicationStatus" and
                    command.communicationStatus.status == gateway_pb2.ComState.READY):
                return received
    finally:
        peer.close()
        channel.close()


def check_readme(site, output):
    """What the README's text says its examples do."""
    from conftest import login

    # The password was changed.
    assert login(site.base, "admin@veyra.example.com", "rvxa.pemqol").status_code != 200
    # The value written is read back and lands in the history.
    assert site.call("GET", "/api/v4/things/room01/properties/temp").json()["temp"] == 21.5
    assert '"temp":21.5' in output.replace(" ", "")
    assert eventually(lambda: [s["value"] for s in site.call(
        "GET", "/api/v4/things/room01/properties/temp/history",
        params={"timespan": "1h"}).json().get("items", [])] == [21.5])
    # Every agent is told the server's gRPC port and gets its things when it connects there.
    agents = site.call("GET", "/api/v4/agents").json()
    assert agents
    for agent in agents:
        config = site.call("GET", f"/api/v4/agents/{agent['name']}/config").json()
        assert config["gateway"] == f"localhost:{site.grpc}", config
        assigned = site.call("GET", f"/api/v4/agents/{agent['name']}/things").json()
        commands = connect_agent(config["gateway"], config, agent["type"])
        got = [c.thing.id.thingId for c in commands if c.WhichOneof("data") == "thing"]
        assert sorted(got) == sorted(int(t) for t in assigned), (assigned, got)
        assert got


@pytest.mark.parametrize("path", RUNNING, ids=[str(p.relative_to(REPO)) for p in RUNNING])
def test_examples_run_as_written(site, path):
    shell = "".join(code for language, code in blocks(path) if language == "sh")
    if shell:
        token, output = run_shell(site, path, shell)
        if path.name == "README.md" and path.parent == REPO:
            site.token = token
            check_readme(site, output)
    for language, code in blocks(path):
        if language == "js":
            assert site.token, "the README's examples log in first"
            out = run_script(site, path, code)
            if path.parent.name == "ovrant-wot":
                assert "42" in out.splitlines(), out
