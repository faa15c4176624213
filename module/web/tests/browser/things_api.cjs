// The REST calls of the browser tests' own client, beside the page: things made and written with
// an access token of its own.
"use strict";

// `things(base, email, password, waitMs)`: `rest(method, path below /api/v4/things, body,
// expected status)`, `write(thing, property, value)` and `importThings(names)`, which makes the
// virtual things `names` with the property "v" (float64) from one CSV file.
function things(base, email, password, waitMs) {
  let token = null;
  async function rest(method, path, body, expected) {
    if (!token) {
      const login = await fetch(base + "/api/v4/auth/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email, password }),
        signal: AbortSignal.timeout(waitMs),
      });
      if (!login.ok) throw new Error("REST login: " + login.status + " " + (await login.text()));
      token = (await login.json()).access_token;
    }
    const form = body instanceof FormData;
    const res = await fetch(base + "/api/v4/things" + path, {
      method,
      headers: Object.assign({ Authorization: "Bearer " + token },
        form ? {} : { "Content-Type": "application/json" }),
      body: form ? body : JSON.stringify(body),
      signal: AbortSignal.timeout(waitMs),
    });
    if (res.status !== expected) {
      throw new Error(method + " " + path + ": " + res.status + " " + (await res.text()));
    }
  }

  function write(thing, property, value) {
    return rest("PUT", "/" + thing + "/properties/" + property, { [property]: value }, 202);
  }

  async function importThings(names) {
    const columns = ["thing", "thing-type", "property", "type", "minimum", "maximum", "unit",
      "read-only", "title"];
    for (let i = 0; i < 10; i++) columns.push("attribute" + i);
    const lines = [columns.join(";")];
    for (const name of names) {
      const cells = new Array(columns.length).fill("");
      cells.splice(0, 4, name, "virtual.virtual", "v", "float64");
      lines.push(cells.join(";"));
    }
    const form = new FormData();
    form.set("file", new Blob([lines.join("\r\n") + "\r\n"]), "things.csv");
    await rest("POST", "?csv=true", form, 201);
  }

  return { rest, write, importThings };
}

module.exports = { things };
