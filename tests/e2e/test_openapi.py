"""The REST document served at /docs describes what the server answers: every route of the
external router below /api/ has an operation in it, and every REST exchange that the other
end-to-end files made (recorded by conftest.py into $VEYRA_EXCHANGES) matches it: status codes,
content types and bodies of the answers, and no request that the document refuses was taken.
Before the check, this file adds the mistakes of a careless client: every route without a token
and with a refused one, and bodies that do not decode where the answer has no body. Two
validators check them, the npm packages openapi-backend and Prism's @stoplight/prism-http, over
the served document (tests/e2e/node/openapi/validate.cjs); every JSON answer it documents has a
schema that names its members, every schema compiles with Ajv in strict mode, every operation has
an operationId of its own, `security` and, where it takes a body, a 413, and Redocly's strict lint
finds nothing. ctest runs this
file after the other end-to-end files."""
import itertools
import json
import os
import pathlib
import re
import subprocess
from collections import defaultdict

import requests

from conftest import (ADMIN_CONFIG, bearer, free_port, record_exchanges, registered_routes,
                      token)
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


def check(document, routes, exchanges):
    """The violations that validate.cjs finds ({kind, where, detail}) and the number of exchanges
    it checked."""
    env = {"NODE_PATH": str(node_modules()), "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    run = subprocess.run(
        ["node", str(REPO / "tests/e2e/node/openapi/validate.cjs"), str(document), str(routes),
         str(exchanges)], env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = [json.loads(l) for l in run.stdout.splitlines() if l.startswith("{")]
    return lines[:-1], lines[-1]["checked"]


# Bodies that do not decode, sent to the routes that answer them without a body: (method, path
# below /api/v4, status), with the token of the tenant "fuzzco"'s administrator, or of the
# managing administrator for the tenants. The resources named exist.
UNDECODABLE = ["{", '"text"']
BAD_BODIES = [
    ("PUT", "/navbar", 400),
    ("POST", "/agents", 400),
    ("PATCH", "/agents/fuzz01", 400),
    ("POST", "/agents/fuzz01/controller/install", 400),
    ("POST", "/controllers", 400),
    ("POST", "/iam/roles", 400),
    ("PATCH", "/iam/roles/fuzzers", 400),
    ("POST", "/iam/groups", 400),
    ("PATCH", "/iam/groups/fuzzers", 400),
    ("POST", "/iam/users", 400),
    ("PUT", "/iam/users/fuzzy", 400),
    ("POST", "/iam/users/fuzzy/app-token", 400),
    ("POST", "/tenants", 500),
    ("PATCH", "/tenants/fuzzco", 500),
]


def client_mistakes(base, routes):
    """Sends what a careless client does: every route below /api/ (one that takes any method with
    GET, PUT, POST, DELETE and PATCH) without a token and with one that the server refuses, and bodies that do not decode to the routes of BAD_BODIES; gives the
    answers that were not the expected ones."""
    for route in sorted(routes):
        method, pattern = route.split(" ")
        if not pattern.startswith("/api/"):
            continue
        path = re.sub(r"\{[^}]+\}", "1", pattern)
        path = path[:-1] + "1" if path.endswith("*") else path
        methods = ["GET", "PUT", "POST", "DELETE", "PATCH"] if method == "*" else [method]
        for m, headers in itertools.product(methods, ({}, {"Authorization": "Bearer refused"})):
            requests.request(m, base + path, headers=headers, allow_redirects=False, timeout=30)

    v4 = base + "/api/v4"
    root = bearer(token(base)["access_token"])
    r = requests.post(v4 + "/tenants", headers=root, timeout=30, json={
        "name": "fuzzco", "email": "root@fuzzco.com", "password": "secret1",
        "confirmation": "secret1"})
    assert r.status_code == 201, r.text
    admin = bearer(token(base, "root@fuzzco.com", "secret1")["access_token"])
    for path, body in [("/agents", {"name": "fuzz01", "type": "modbus.tcp"}),
                       ("/iam/roles", {"name": "fuzzers"}), ("/iam/groups", {"name": "fuzzers"}),
                       ("/iam/users", {"username": "fuzzy", "password": "secret1",
                                       "userinfo": {"email": "fuzzy@example.com"}})]:
        r = requests.post(v4 + path, json=body, headers=admin, timeout=30)
        assert r.status_code == 201, (path, r.text)
    wrong = []
    for method, path, status in BAD_BODIES:
        headers = dict(root if path.startswith("/tenants") else admin,
                       **{"Content-Type": "application/json"})
        for body in UNDECODABLE:
            r = requests.request(method, v4 + path, data=body, headers=headers, timeout=30)
            if (r.status_code, r.content, r.headers.get("Content-Type")) != (status, b"", None):
                wrong.append((method, path, body, r.status_code, r.headers.get("Content-Type"),
                              r.text[:100]))
    return wrong


# The answers that the document's description declares for requests that reach no operation:
# (the request line's method and target, the header fields sent beside the token, the answer's
# status, content type and body), each on a connection of its own. (The scripts' 404 is checked
# by test_scripts.py: the scripts are not served here.)
TEXT = "text/plain; charset=utf-8"
SERVER_ANSWERS = [
    ("GET /api/v4/iam", "", 404, TEXT, b"404 page not found\n"),
    ("GET /api/v4/navbar/1", "", 404, TEXT, b"404 page not found\n"),
    ("GET /api/nothing", "", 404, "application/json; charset=UTF-8",
     b'{"message":"Not Found"}\n'),
    ("GET /api/v4/things", "X-Big: " + "h" * 100000 + "\r\n", 431, TEXT,
     b"431 Request Header Fields Too Large"),
    ("POST /api/v4/iam/groups", "Transfer-Encoding: gzip\r\n", 400, TEXT, b"400 Bad Request"),
    ("POST /api/v4/iam/groups", "Content-Length: 1\r\nContent-Length: 2\r\n", 400, TEXT,
     b"400 Bad Request"),
]


def server_answers(port, token_value):
    """The answers of SERVER_ANSWERS that were not the declared ones, each read until the server
    closes the connection (as it does after a refusal, and after any answer here)."""
    import socket
    wrong = []
    for request, head, status, kind, body in SERVER_ANSWERS:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(f"{request} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {token_value}\r\n"
                      f"Connection: close\r\n{head}\r\n".encode())
            got = b""
            while chunk := s.recv(65536):
                got += chunk
        head_text, _, answer = got.partition(b"\r\n\r\n")
        lines = head_text.decode().split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines[1:])
        found = (int(lines[0].split(" ")[1]), fields.get("Content-Type"), answer)
        if found != (status, kind, body):
            wrong.append((request, found[:2], answer[:100]))
    return wrong


def test_document_matches_the_routes_and_the_recorded_exchanges(server, tmp_path):
    port = free_port()
    s = server("-debug", f"-apiport={port}", f"-grpcport={free_port()}", config=ADMIN_CONFIG)
    s.wait_line("\tinfo\tstarted")
    base = f"http://127.0.0.1:{port}"
    document = served_document(base, tmp_path / "docs")
    routes = tmp_path / "routes.json"
    served = sorted(registered_routes(s))
    routes.write_text(json.dumps(served))
    exchanges = pathlib.Path(os.environ.get("VEYRA_EXCHANGES") or tmp_path / "exchanges")
    if not os.environ.get("VEYRA_EXCHANGES"):
        record_exchanges(exchanges)
    assert client_mistakes(base, served) == []
    assert server_answers(port, "Bearer " + token(base)["access_token"]) == []

    reported, checked = check(document, routes, exchanges)
    violations = defaultdict(list)
    for v in reported:
        violations[v["kind"]].append(f"{v['where']} {v['detail']}".strip())
    summary = "\n".join(f"{kind} ({len(found)}):\n  " + "\n  ".join(sorted(set(found))[:40])
                        for kind, found in sorted(violations.items()))
    assert not violations, f"{checked} exchanges checked\n{summary}"


# Answers that the document refuses, each with what the check must call them: both validators
# see a wrong member or media type, Prism alone a malformed date, a missing token or a wrong
# member where the document's media type has parameters (openapi-backend reads only a bare
# "application/json"); an answer without a body only where the document says when it comes so
# (a refused token's 401).
REFUSED = [
    ("GET", "/things/5", 200, "application/json", '{"id": "5"}',
     {"answer violates the document", "prism: answer violates the document"}),
    ("GET", "/things/5/actions/a/1", 200, "application/json",
     '{"id": "1", "href": "/things/5/actions/a/1", "status": "pending", "timeRequested": "now"}',
     {"prism: answer violates the document"}),
    ("GET", "/things", 200, "text/csv", "a;b", {"undocumented content type",
                                                "prism: answer violates the document"}),
    ("GET", "/things/5", 403, "application/json", '{"error": "no"}', {"undocumented body"}),
    ("GET", "/things/5", 401, "application/json", '{"error": "no"}',
     {"prism: answer violates the document"}),
    ("GET", "/things/5", 401, "", "", set()),
    ("GET", "/things/5", 401, "application/json; charset=utf-8",
     '{"error":"authorization header missing"}\n', set()),
    ("GET", "/things/5", 404, "", "", {"body missing"}),
    ("GET", "/iam/users", 200, "application/json; charset=utf-8", "[]", {"prism: security"}),
]


def test_the_check_finds_answers_that_the_document_refuses(tmp_path):
    exchanges = tmp_path / "exchanges"
    exchanges.mkdir()
    with open(exchanges / "refused.jsonl", "w") as out:
        for i, (method, path, status, kind, body, _) in enumerate(REFUSED):
            out.write(json.dumps({
                "test": str(i), "method": method, "path": "/api/v4" + path, "query": "",
                "token_headers": ["Authorization"] if path != "/iam/users" else [],
                "request_type": "", "request_body": "", "status": status, "response_type": kind,
                "response_body": body}) + "\n")
    routes = tmp_path / "routes.json"
    routes.write_text("[]")

    found, checked = check(REPO / "module/meta/public/rest/v4/openapi/corvane.yaml", routes,
                           exchanges)
    assert checked == len(REFUSED)
    kinds = defaultdict(set)
    for v in found:
        kinds[int(v["where"].rsplit("(", 1)[1].rstrip(")"))].add(v["kind"])
    assert [kinds[i] for i in range(len(REFUSED))] == [case[-1] for case in REFUSED]


def test_the_check_compiles_every_schema_strictly(tmp_path):
    """Schemas that a strict validator cannot compile are found wherever they stand; the others
    pass. An operation that asks for a token and declares only one form of 401 is found too."""
    text = {"type": "string"}
    document = tmp_path / "doc.json"
    document.write_text(json.dumps({
        "openapi": "3.0.2", "info": {"title": "t", "version": "1"},
        "paths": {"/a/{id}": {
            "parameters": [{"name": "id", "in": "path", "required": True,
                            "schema": {"type": "string", "pattern": "^\\:$"}}],
            "get": {"responses": {"200": {"description": "a", "content": {"application/json": {
                "schema": {"type": "object", "properties": {"a": {"nullable": True}}}}}}}}},
            "/b": {"get": {"security": [{"token": []}],
                           "responses": {"401": {"description": "no"}}}}},
        "components": {"securitySchemes": {"token": {"type": "apiKey", "in": "header",
                                                     "name": "Authorization"}},
                       "schemas": {
            "Fine": {"type": "object", "nullable": True, "required": ["a"],
                     "properties": {"a": text}, "example": {"a": "x"}},
            "Untyped": {"required": ["a"], "properties": {"a": text}},
            "Undescribed": {"type": "object", "required": ["b"], "properties": {"a": text}},
            "Unknown": {"type": "string", "formt": "date-time"}}}}))
    routes = tmp_path / "routes.json"
    routes.write_text("[]")
    exchanges = tmp_path / "exchanges"
    exchanges.mkdir()

    found, _ = check(document, routes, exchanges)
    lint = "secured operation without both 401 answers"
    assert [v["where"] for v in found if v["kind"] == lint] == ["GET /b"]
    found = [v for v in found if v["kind"] != lint and v["kind"] not in OPERATION_RULES and
             not v["kind"].startswith("lint: ")]
    assert {v["kind"] for v in found} == {"schema refused by Ajv (strict)"}
    assert sorted(v["where"] for v in found) == [
        "components schemas Undescribed", "components schemas Unknown",
        "components schemas Untyped",
        "paths /a/{id} get responses 200 content application/json schema",
        "paths /a/{id} parameters 0 schema"]


OPERATION_RULES = {"operation without operationId", "operationId used twice",
                   "operation without security", "body taken without a 413 answer"}


def test_the_check_finds_operations_without_id_security_or_413_and_lints_strictly(tmp_path):
    """Every operation has an operationId of its own, `security` (empty where no token is asked)
    and, where it takes a body, a 413; the strict lint runs over the document, less its
    exceptions."""
    ok = {"200": {"description": "a"}, "413": {"description": "too large"}}
    body = {"content": {"application/json": {"schema": {"type": "string"}}}}
    document = tmp_path / "doc.json"
    document.write_text(json.dumps({
        "openapi": "3.0.2", "info": {"title": "t", "version": "1"},
        "paths": {
            "/a": {"get": {"operationId": "same", "security": [], "responses": ok},
                   "put": {"operationId": "putA", "security": [], "requestBody": body,
                           "responses": ok}},
            "/b": {"post": {"operationId": "same", "requestBody": body,
                            "responses": {"200": {"description": "a"}}}},
            "/c": {"put": {"security": [], "requestBody": body, "responses": ok}}}}))
    routes = tmp_path / "routes.json"
    routes.write_text("[]")
    exchanges = tmp_path / "exchanges"
    exchanges.mkdir()

    found, _ = check(document, routes, exchanges)
    assert sorted((v["kind"], v["where"]) for v in found if v["kind"] in OPERATION_RULES) == [
        ("body taken without a 413 answer", "POST /b"),
        ("operation without operationId", "PUT /c"),
        ("operation without security", "POST /b"),
        ("operationId used twice", "POST /b"),
    ]
    lints = {v["kind"] for v in found if v["kind"].startswith("lint: ")}
    assert {"lint: operation-operationId", "lint: security-defined",
            "lint: operation-4xx-response"} <= lints, lints
    # A document without a licence is one of the lint's exceptions.
    assert "lint: info-license" not in lints
