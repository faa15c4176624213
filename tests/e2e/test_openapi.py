"""The REST document served at /docs describes what the server answers: every route of the
external router below /api/ has an operation in it, and every REST exchange that the other
end-to-end files made (recorded by conftest.py into $VEYRA_EXCHANGES) matches it: status codes,
content types and bodies of the answers, and no request that the document refuses was taken.
Two validators check them, the npm packages openapi-backend and Prism's @stoplight/prism-http,
over the served document (tests/e2e/node/openapi/validate.cjs); every JSON answer it documents has
a schema that names its members. ctest runs this file after the other end-to-end files."""
import json
import os
import pathlib
import re
import subprocess
from collections import defaultdict

import requests

from conftest import ADMIN_CONFIG, free_port, registered_routes
from node_client import REPO, node_modules


def served_document(base, directory):
    """The document's files as the server serves them, written below `directory`; the path of
    its root file."""
    root = "rest/v4/openapi/corvane.yaml"
    pending, seen = [root], set()
    while pending:
        name = pending.pop()
        if name in seen:
            continue
        seen.add(name)
        r = requests.get(f"{base}/docs/{name}", timeout=10)
        assert r.status_code == 200, (name, r.status_code)
        target = directory / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(r.text)
        for ref in set(re.findall(r"\$ref:\s*['\"]?(\.{1,2}/[^#'\"\s]+)", r.text)):
            pending.append(os.path.normpath(os.path.join(os.path.dirname(name), ref)))
    return directory / root


def test_document_matches_the_routes_and_the_recorded_exchanges(server, tmp_path):
    port = free_port()
    s = server("-debug", f"-apiport={port}", f"-grpcport={free_port()}", config=ADMIN_CONFIG)
    s.wait_line("\tinfo\tstarted")
    base = f"http://127.0.0.1:{port}"
    document = served_document(base, tmp_path / "docs")
    routes = tmp_path / "routes.json"
    routes.write_text(json.dumps(sorted(registered_routes(s))))
    exchanges = pathlib.Path(os.environ.get("VEYRA_EXCHANGES") or tmp_path / "none")
    exchanges.mkdir(parents=True, exist_ok=True)

    env = {"NODE_PATH": str(node_modules()), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    run = subprocess.run(
        ["node", str(REPO / "tests/e2e/node/openapi/validate.cjs"), str(document), str(routes),
         str(exchanges)], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(l) for l in run.stdout.splitlines() if l.startswith("{")]
    violations = defaultdict(list)
    for v in lines[:-1]:
        violations[v["kind"]].append(f"{v['where']} {v['detail']}".strip())
    summary = "\n".join(f"{kind} ({len(found)}):\n  " + "\n  ".join(sorted(set(found))[:40])
                        for kind, found in sorted(violations.items()))
    assert not violations, f"{lines[-1]['checked']} exchanges checked\n{summary}"
