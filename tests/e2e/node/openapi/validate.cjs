// Checks REST exchanges and the server's routes against the REST document.
//
//   node validate.cjs <document.yaml> <routes.json> <exchanges directory>
//
// routes.json is a list of "METHOD /api/..." patterns that the server serves; the directory holds
// <test file>.jsonl files of exchanges ({method, path, query, request_type, request_body, status,
// response_type, response_body}, a body null where it was not kept). Prints one JSON object per
// line for each violation found ({kind, where, detail}) and a last line {"checked": n}.
"use strict";
const fs = require("fs");
const path = require("path");
const { OpenAPIBackend } = require("openapi-backend");
const $RefParser = require("@apidevtools/json-schema-ref-parser");

const [docPath, routesPath, exchangesDir] = process.argv.slice(2);
const METHODS = ["get", "put", "post", "delete", "patch", "head", "options"];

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

(async () => {
  // The files as one document; every operation gets an id (the validator keys its checks by it).
  const doc = await $RefParser.dereference(docPath);
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const m of METHODS) {
      if (item[m]) item[m] = { ...item[m], operationId: `${m.toUpperCase()} ${p}` };
    }
  }
  const formats = ["uint64", "int64", "int32", "email", "binary", "byte", "date-time", "uri", "password"];
  const api = new OpenAPIBackend({ definition: doc, strict: false, quick: false, validate: true,
    ajvOpts: { strict: false, unicodeRegExp: false },
    customizeAjv: (ajv) => {
      for (const f of formats) ajv.addFormat(f, true);
      return ajv;
    } });
  await api.init();
  const rootPrefix = serverPrefix(doc.servers);
  const operations = [];
  for (const [p, item] of Object.entries(doc.paths)) {
    const prefix = item.servers ? serverPrefix(item.servers) : rootPrefix;
    for (const m of METHODS) {
      if (!item[m]) continue;
      const op = api.getOperation(`${m.toUpperCase()} ${p}`);
      const params = [...(item.parameters || []), ...(item[m].parameters || [])];
      operations.push({ method: m, path: p, prefix, full: prefix + p, m: matcher(prefix + p, params), op });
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
      if (empty && types.length && !types.every((t) => t === "*/*")) {
        // A schema that a body must match, but none came.
        const schema = documented.content[Object.keys(documented.content)[0]].schema;
        if (schema && (schema.required || schema.type === "object" || schema.type === "array")) {
          report("body missing", where, `documented: ${types.join(", ")}`);
        }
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
      // A request the document refuses that the server took: the document is stricter than the
      // server.
      if (x.status >= 200 && x.status < 300 && x.request_body !== null) {
        const reqType = (x.request_type || "").split(";")[0].trim().toLowerCase();
        let body = x.request_body;
        if (reqType === "application/json" || (!reqType && body && /^[[{]/.test(body))) {
          try { body = JSON.parse(body); } catch (e) { body = undefined; }
        }
        if (reqType.startsWith("multipart/")) continue;
        // An empty body where the document makes the body optional (the validator would ask for
        // one whenever a single content type is given).
        if (body === "" && !(o.op.requestBody && o.op.requestBody.required)) continue;
        const rel = x.path.slice(o.prefix.length);
        const query = Object.fromEntries(new URLSearchParams(x.query || ""));
        const v = api.validator.validateRequest({ method: x.method, path: rel, query,
          headers: { "content-type": x.request_type || "application/json" },
          body: body === "" ? undefined : body }, o.op);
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
