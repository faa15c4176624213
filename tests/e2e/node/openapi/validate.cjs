// Checks REST exchanges and the server's routes against the REST document, with two validators
// of their own making: openapi-backend and Prism's (@stoplight/prism-http), which reads the
// document on its own, matches media types with their parameters and checks formats strictly.
// Before that, every schema of the document must compile in Ajv's strict mode, as generated
// clients and strict validators take it; every operation has an operationId of its own, says
// whether it asks for a token (`security`, `[]` for none) and, where it takes a body, declares
// the 413 of a body that is too large; and Redocly's lint with its "recommended-strict" rules
// finds nothing but the exceptions of LINT_EXCEPTIONS. An answer without a body and a content type passes
// only where the document declares no content for it, or marks it "x-empty-body" (a text that
// says when it comes so): a refused token's 401 beside the JSON 401 of a missing token, for one.
//
//   node validate.cjs <document.yaml> <routes.json> <exchanges directory>
//
// routes.json is a list of "METHOD /api/..." patterns that the server serves; the directory holds
// <test file>.jsonl files of exchanges ({method, path, query, token_headers (those of the headers
// that carry a token which the request had), request_type, request_body, status, response_type,
// response_body}, a body null where it was not kept). Prints one JSON object per line for each
// violation found ({kind, where, detail}) and a last line {"checked": n}.
"use strict";
const fs = require("fs");
const path = require("path");
const { OpenAPIBackend } = require("openapi-backend");
const $RefParser = require("@apidevtools/json-schema-ref-parser");
const { getHttpOperationsFromSpec } = require("@stoplight/prism-http");
const prism = require("@stoplight/prism-http/dist/validator");
const Ajv = require("ajv");
const redocly = require("@redocly/openapi-core");

const [docPath, routesPath, exchangesDir] = process.argv.slice(2);
const METHODS = ["get", "put", "post", "delete", "patch", "head", "options"];
// The formats of OpenAPI and JSON Schema that the document uses (none of its own).
const FORMATS = ["int64", "int32", "email", "binary", "byte", "date-time", "uri", "password"];

function report(kind, where, detail) {
  console.log(JSON.stringify({ kind, where, detail }));
}

// A document path with its server's prefix, as a matcher: literal segments count for
// specificity; a {parameter} takes one segment that its schema's pattern, if any, accepts; a last
// parameter named "path" takes the rest of the path (the document's way to say "any path below").
function matcher(full, params) {
  const segments = full.split("/").filter((s) => s !== "");
  const patterns = Object.fromEntries((params || []).filter((p) => p.in === "path")
    .map((p) => [p.name, p.schema && p.schema.pattern ? new RegExp(p.schema.pattern) : null]));
  const parts = segments.map((s) => {
    if (!s.includes("{")) return null;
    const names = [...s.matchAll(/\{([^}]+)\}/g)].map((m) => m[1]);
    const re = new RegExp("^" + s.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{[^}]+\}/g, "([^/]+)") + "$");
    return { re, names };
  });
  const rest = segments.length > 0 && segments[segments.length - 1] === "{path}";
  return {
    rest,
    score: parts.filter((p) => p === null).length,
    matches(p) {
      const got = p.split("/").filter((s) => s !== "");
      if (rest ? got.length < segments.length : got.length !== segments.length) return false;
      return segments.every((seg, i) => {
        if (parts[i] === null) return seg === got[i];
        const m = parts[i].re.exec(got[i]);
        return m !== null && parts[i].names.every((n, k) => !patterns[n] || patterns[n].test(m[k + 1]));
      });
    },
  };
}

function serverPrefix(servers) {
  const s = servers && servers[0];
  if (!s) return "";
  return s.url.replace(/\{(\w+)\}/g, (_, v) => (s.variables && s.variables[v] ? s.variables[v].default : v))
    .replace(/\/$/, "");
}

function mediaTypes(content) {
  return Object.keys(content || {}).map((t) => t.split(";")[0].trim().toLowerCase());
}

// Whether the schema of a JSON answer says what the answer holds: an object names its members
// (properties, or one schema for every member), an array says what its items are. A bare
// "type: object" or an empty schema would let every answer pass.
function describes(s) {
  if (!s || typeof s !== "object") return false;
  if (s.enum) return true;
  if (s.oneOf || s.anyOf) return (s.oneOf || s.anyOf).every(describes);
  if (s.allOf) return s.allOf.some(describes);
  if (s.type === "array") return describes(s.items);
  if (s.type && s.type !== "object") return true;
  if (s.properties && Object.keys(s.properties).length) return true;
  const each = s.additionalProperties;
  return typeof each === "object" && (each.type !== "object" || describes(each));
}

// Compiles every schema of the document (one file, its references inside it) with Ajv in strict
// mode: an unknown keyword or format, "nullable" without a type, a keyword of objects without
// "type: object", a required member that is not described or a pattern that is no Unicode regular
// expression is reported. OpenAPI's own annotations are known keywords, and so are the members
// of the document's root, which is never a schema itself.
function checkStrictSchemas(bundled) {
  const ajv = new Ajv({ strict: true });
  ajv.addVocabulary(["example", "xml", "externalDocs"]);
  ajv.addVocabulary(["openapi", "info", "servers", "tags", "security", "paths", "components"]);
  for (const f of FORMATS) ajv.addFormat(f, true);
  ajv.addSchema(bundled, "document");
  const found = [];
  const media = (at, content) => {
    for (const [type, m] of Object.entries(content || {})) {
      if (m && m.schema) found.push([...at, "content", type, "schema"]);
    }
  };
  const parameter = (at, p) => { if (p && !p.$ref && p.schema) found.push([...at, "schema"]); };
  const response = (at, r) => { if (r && !r.$ref) media(at, r.content); };
  for (const [p, item] of Object.entries(bundled.paths || {})) {
    (item.parameters || []).forEach((q, i) => parameter(["paths", p, "parameters", i], q));
    for (const m of METHODS) {
      const op = item[m];
      if (!op) continue;
      (op.parameters || []).forEach((q, i) => parameter(["paths", p, m, "parameters", i], q));
      if (op.requestBody && !op.requestBody.$ref) media(["paths", p, m, "requestBody"], op.requestBody.content);
      for (const [status, r] of Object.entries(op.responses || {})) response(["paths", p, m, "responses", status], r);
    }
  }
  const c = bundled.components || {};
  for (const name of Object.keys(c.schemas || {})) found.push(["components", "schemas", name]);
  for (const [name, r] of Object.entries(c.responses || {})) response(["components", "responses", name], r);
  for (const [name, q] of Object.entries(c.parameters || {})) parameter(["components", "parameters", name], q);
  for (const [name, b] of Object.entries(c.requestBodies || {})) media(["components", "requestBodies", name], b.content);
  for (const at of found) {
    const pointer = at.map((s) => encodeURIComponent(String(s).replace(/~/g, "~0").replace(/\//g, "~1")));
    try {
      ajv.compile({ $ref: `document#/${pointer.join("/")}` });
    } catch (e) {
      report("schema refused by Ajv (strict)", at.join(" "), e.message);
    }
  }
}

// Rules of the document that generated clients and the viewer rely on: an operationId on every
// operation, none used twice; `security` on every operation (an empty list on those open without
// a token), so that no client guesses; a 413 answer on every operation that takes a body.
function checkOperations(bundled) {
  const seen = new Map();
  for (const [p, item] of Object.entries(bundled.paths || {})) {
    for (const m of METHODS) {
      const op = item[m];
      if (!op) continue;
      const where = `${m.toUpperCase()} ${p}`;
      if (!op.operationId) {
        report("operation without operationId", where, "");
      } else if (seen.has(op.operationId)) {
        report("operationId used twice", where, `${op.operationId}, also ${seen.get(op.operationId)}`);
      } else {
        seen.set(op.operationId, where);
      }
      if (!Array.isArray(op.security) && !Array.isArray(bundled.security)) {
        report("operation without security", where, "");
      }
      if (op.requestBody && !(op.responses || {})["413"]) {
        report("body taken without a 413 answer", where, "");
      }
    }
  }
}

// Findings of the strict lint that the document keeps on purpose, each with its reason.
const LINT_EXCEPTIONS = [
  // The server is published under no licence that the document could name.
  (p) => p.ruleId === "info-license",
  // Operations whose answer is a redirect or 502 by design (other API versions, unserved paths
  // below /api/v4/ and /api/x/, the link of a password reset mail) have no 2XX answer.
  (p, file) => p.ruleId === "operation-2xx-response" &&
    Object.keys(resolvePointer(file, p.location[0].pointer) || {}).some((s) => /^30[1-8]$|^502$/.test(s)),
];

function resolvePointer(doc, pointer) {
  return pointer.replace(/^#\//, "").split("/").reduce((at, key) => (at === undefined ? at :
    at[decodeURIComponent(key.replace(/~1/g, "/").replace(/~0/g, "~"))]), doc);
}

// Redocly's lint of the document with its "recommended-strict" rules (every finding an error).
async function lintStrictly() {
  const config = await redocly.createConfig({ extends: ["recommended-strict"] });
  const problems = await redocly.lint({ ref: docPath, config });
  for (const p of problems) {
    const at = p.location && p.location[0];
    // The file the finding is in, where its pointer points.
    const file = at ? redocly.parseYaml(fs.readFileSync(at.source.absoluteRef, "utf8")) : {};
    if (LINT_EXCEPTIONS.some((keep) => keep(p, file))) continue;
    report(`lint: ${p.ruleId}`, at ? `${path.basename(at.source.absoluteRef)} ${at.pointer}` : "",
      p.message);
  }
}

// Prism's diagnostics (errors and warnings) of a validation result, as texts.
function prismFindings(result) {
  return result._tag === "Left" ? result.left.filter((d) => d.severity <= 1) : [];
}

function describeFindings(found) {
  return found.slice(0, 3).map((d) => d.message).join("; ");
}

// A query string as Prism takes it: a repeated parameter becomes an array.
function queryObject(query) {
  const out = {};
  for (const [k, v] of new URLSearchParams(query || "")) {
    out[k] = k in out ? [].concat(out[k], v) : v;
  }
  return out;
}

// A request that the server took (2xx) as the validators take it ({path relative to the server
// address, query, body: parsed JSON, text, or undefined when there was none}); null when its body
// was not kept, or was a form.
function acceptedRequest(x, o) {
  if (x.status < 200 || x.status >= 300 || x.request_body === null) return null;
  const reqType = (x.request_type || "").split(";")[0].trim().toLowerCase();
  if (reqType.startsWith("multipart/")) return null;
  let body = x.request_body;
  if (reqType === "application/json" || (!reqType && body && /^[[{]/.test(body))) {
    try { body = JSON.parse(body); } catch (e) { body = undefined; }
  }
  // An empty body where the document makes the body optional (openapi-backend would ask for one
  // whenever a single content type is given).
  if (body === "" && !(o.op.requestBody && o.op.requestBody.required)) return null;
  return { path: x.path.slice(o.prefix.length), query: queryObject(x.query),
    body: body === "" ? undefined : body };
}

// A 401 for a missing token comes from an operation that asks for one, which the document must
// say; an answer that the server gave without a token comes from one that does not.
function checkSecurity(x, o, where) {
  if (x.token_headers === undefined) return;
  if (x.status === 401 && /authorization header missing/.test(x.response_body || "") &&
      !(o.prism.security || []).length) {
    report("token asked but no security", where, "");
  }
  if (x.status >= 200 && x.status < 300) {
    const headers = Object.fromEntries(x.token_headers.map((h) => [h.toLowerCase(), "token"]));
    const found = prismFindings(prism.validateSecurity({ resource: o.prism, element: { headers } }));
    if (found.length) report("prism: security", where, describeFindings(found));
  }
}

// Prism's checks of the answer (status, media type and its parameters, body) and of a request
// that the server took (parameters, media type, body).
function checkWithPrism(x, o, where) {
  const headers = x.response_type ? { "content-type": x.response_type } : {};
  let body = x.response_body === null ? undefined : x.response_body;
  if (body && /json/.test(x.response_type)) {
    try { body = JSON.parse(body); } catch (e) { return; }
  }
  // An empty answer without a content type has no media type or body to check, only a status
  // (whether the document lets it come without a body is checked on its own).
  const resource = x.response_body === "" && !x.response_type ? { ...o.prism,
    responses: o.prism.responses.map((r) => ({ ...r, contents: [] })) } : o.prism;
  let found = prismFindings(prism.validateOutput({ resource,
    element: { statusCode: x.status, headers, body } }));
  // A body that was not kept is not checked.
  if (x.response_body === null) found = found.filter((d) => !(d.path && d.path[0] === "body"));
  if (found.length) report("prism: answer violates the document", where, describeFindings(found));
  const request = acceptedRequest(x, o);
  if (!request) return;
  const sent = request.body === undefined ? "" :
    typeof request.body === "string" ? request.body : JSON.stringify(request.body);
  found = prismFindings(prism.validateInput({ resource: o.prism, element: {
    method: x.method.toLowerCase(), url: { path: request.path, query: request.query },
    headers: { "content-type": x.request_type || "application/json",
      "content-length": String(Buffer.byteLength(sent)) },
    body: request.body } }));
  if (found.length) report("prism: accepted request violates the document", where, describeFindings(found));
}

(async () => {
  // The files as one document; every operation gets an id (the validator keys its checks by it).
  const doc = await $RefParser.dereference(docPath);
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const m of METHODS) {
      if (item[m]) item[m] = { ...item[m], operationId: `${m.toUpperCase()} ${p}` };
    }
  }
  const bundled = await $RefParser.bundle(docPath);
  checkStrictSchemas(bundled);
  checkOperations(bundled);
  await lintStrictly();
  const api = new OpenAPIBackend({ definition: doc, strict: false, quick: false, validate: true,
    ajvOpts: { strict: false, unicodeRegExp: false },
    customizeAjv: (ajv) => {
      for (const f of FORMATS) ajv.addFormat(f, true);
      return ajv;
    } });
  await api.init();
  // Prism reads the document file on its own.
  const prismOperations = new Map((await getHttpOperationsFromSpec(docPath))
    .map((op) => [`${op.method} ${op.path}`, op]));
  const rootPrefix = serverPrefix(doc.servers);
  const operations = [];
  for (const [p, item] of Object.entries(doc.paths)) {
    const prefix = item.servers ? serverPrefix(item.servers) : rootPrefix;
    for (const m of METHODS) {
      if (!item[m]) continue;
      const op = api.getOperation(`${m.toUpperCase()} ${p}`);
      const params = [...(item.parameters || []), ...(item[m].parameters || [])];
      operations.push({ method: m, path: p, prefix, full: prefix + p, m: matcher(prefix + p, params), op,
        prism: prismOperations.get(`${m} ${p}`) });
      // Every JSON answer has a schema that says what it holds.
      for (const [status, response] of Object.entries(item[m].responses || {})) {
        for (const [type, media] of Object.entries(response.content || {})) {
          if (/json/.test(type) && !describes(media.schema)) {
            report("JSON answer without a schema of its members", `${m.toUpperCase()} ${p} ${status}`, type);
          }
        }
      }
      // An operation that asks for a token declares both of its 401 answers: the JSON one to a
      // request without a token and the empty one to a refused token.
      const unauthorized = (item[m].responses || {})["401"];
      if ((item[m].security || doc.security || []).length && !(unauthorized &&
          mediaTypes(unauthorized.content).includes("application/json") && unauthorized["x-empty-body"])) {
        report("secured operation without both 401 answers", `${m.toUpperCase()} ${p}`, "");
      }
    }
  }
  // A path's operation for the method; a catch-all ({path}) operation documents every method
  // under its GET.
  const find = (method, p) => operations
    .filter((o) => (o.method === method.toLowerCase() || (o.m.rest && o.method === "get")) &&
      o.m.matches(p))
    .sort((a, b) => b.m.score - a.m.score || (a.method === method.toLowerCase() ? -1 : 1))[0];

  // Every route the server serves below /api/ has an operation in the document.
  const routes = JSON.parse(fs.readFileSync(routesPath, "utf8"));
  for (const route of routes) {
    const [method, pattern] = route.split(" ");
    if (!pattern.startsWith("/api/")) continue;
    // A route pattern's parameters become sample segments ("1" fits a number too); "*" takes one.
    const sample = pattern.replace(/\{[^}]+\}/g, "1").replace(/\*$/, "1");
    const ms = method === "*" ? ["GET"] : [method];
    for (const mm of ms) {
      if (!find(mm, sample)) report("undocumented route", `${mm} ${pattern}`, "");
    }
  }

  let checked = 0;
  for (const file of fs.readdirSync(exchangesDir).filter((f) => f.endsWith(".jsonl")).sort()) {
    const lines = fs.readFileSync(path.join(exchangesDir, file), "utf8").split("\n");
    for (const line of lines) {
      if (!line) continue;
      const x = JSON.parse(line);
      // CORS preflights are answered on every path, as the document's description says.
      if (x.method === "OPTIONS") continue;
      checked++;
      const where = `${x.method} ${x.path} -> ${x.status} (${x.test || file})`;
      const o = find(x.method, x.path);
      // The routers' own answers to paths they do not serve are not operations.
      const unserved = x.status === 404 || x.status === 405;
      if (!o) {
        if (!unserved) report("undocumented exchange", where, "");
        continue;
      }
      if (o.m.rest && unserved) continue;
      const responses = o.op.responses || {};
      const documented = responses[String(x.status)] || responses.default;
      checkSecurity(x, o, where);
      checkWithPrism(x, o, where);
      if (!documented) {
        report("undocumented status", where, `documented: ${Object.keys(responses).join(", ")}`);
        continue;
      }
      const resType = (x.response_type || "").split(";")[0].trim().toLowerCase();
      const types = mediaTypes(documented.content);
      const empty = x.response_body === "";
      if (empty && resType === "application/json") {
        report("empty body sent as JSON", where, x.response_type);
      }
      // An answer without a body and a content type where content is declared: only where the
      // answer says when it has none.
      if (empty && !resType && types.length && !types.every((t) => t === "*/*") &&
          !documented["x-empty-body"]) {
        report("body missing", where, `documented: ${types.join(", ")}`);
      }
      if (x.response_body && !types.length) {
        report("undocumented body", where, x.response_type);
      }
      if (!empty && resType && types.length && !types.includes(resType) && !types.includes("*/*")) {
        report("undocumented content type", where, `${resType}; documented: ${types.join(", ")}`);
      }
      if (!empty && x.response_body !== null && resType === "application/json" &&
          types.includes("application/json")) {
        let body;
        try {
          body = JSON.parse(x.response_body);
        } catch (e) {
          report("answer is not JSON", where, e.message);
          continue;
        }
        const v = api.validator.validateResponse(body, o.op, x.status);
        if (v.errors && v.errors.length) {
          report("answer violates the document", where,
            v.errors.slice(0, 3).map((e) => `${e.instancePath || e.dataPath || ""} ${e.message}`).join("; "));
        }
      }
      const request = acceptedRequest(x, o);
      if (request) {
        const v = api.validator.validateRequest({ method: x.method, path: request.path,
          query: request.query, headers: { "content-type": x.request_type || "application/json" },
          body: request.body }, o.op);
        const errors = (v.errors || []).filter((e) => !/header/i.test(e.instancePath || ""));
        if (errors.length) {
          report("accepted request violates the document", where,
            errors.slice(0, 3).map((e) => `${e.instancePath || ""} ${e.message}`).join("; "));
        }
      }
    }
  }
  console.log(JSON.stringify({ checked }));
})().catch((e) => {
  console.error(e.stack || String(e));
  process.exit(2);
});
