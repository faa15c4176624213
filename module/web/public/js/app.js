// The browser front end: log in, then watch the tenant's things and their current values.
"use strict";

(function () {
  const REFRESH_MS = 3000;
  const store = window.sessionStorage;
  const $ = (id) => document.getElementById(id);
  let timer = null;

  const UNREACHABLE = "The server cannot be reached. Check that it is running, then try again.";
  const SESSION_ENDED = "Your session has ended. Please log in again.";

  // A failed request, told as a sentence; `detail` (method, path, status) goes to the tooltip.
  class RequestError extends Error {
    constructor(message, detail) {
      super(message);
      this.detail = detail;
    }
  }

  // What the page says when the server refuses or fails a request about `what`.
  function refusal(status, what) {
    if (status === 403) {
      return "Your account has no right to see " + what + ". An administrator of your tenant can " +
        "give you a role that allows it. On a server with tenant management, the first " +
        "administrator manages the tenants; the things belong to the users of each tenant.";
    }
    if (status === 404) return "The server does not know " + what + "; it may have been deleted.";
    if (status >= 500) {
      return "The server failed to deliver " + what + " (error " + status + "). Try again in a " +
        "moment; the server's log tells more.";
    }
    return "The server refused to deliver " + what + " (error " + status + ").";
  }

  function session() {
    const raw = store.getItem("veyra.session");
    return raw ? JSON.parse(raw) : null;
  }

  function saveSession(s) {
    if (s) store.setItem("veyra.session", JSON.stringify(s));
    else store.removeItem("veyra.session");
  }

  async function refreshAccess() {
    const s = session();
    if (!s || !s.refresh_token) return false;
    const res = await fetch("/api/v4/auth/refresh", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ refresh_token: s.refresh_token }),
    });
    if (!res.ok) return false;
    const t = await res.json();
    s.access_token = t.access_token;
    saveSession(s);
    return true;
  }

  // A GET of `what` with the access token; one renewal of the token when it has expired.
  async function api(path, what) {
    for (let attempt = 0; attempt < 2; attempt++) {
      const s = session();
      if (!s) throw new RequestError(SESSION_ENDED, "GET " + path);
      let res;
      try {
        res = await fetch(path, { headers: { Authorization: "Bearer " + s.access_token } });
      } catch (err) {
        throw new RequestError(UNREACHABLE, "GET " + path + ": " + err);
      }
      if (res.status === 401 && attempt === 0 && (await refreshAccess())) continue;
      if (res.status === 401) {
        logout(SESSION_ENDED);
        throw new RequestError(SESSION_ENDED, "GET " + path + ": 401");
      }
      if (!res.ok) {
        throw new RequestError(refusal(res.status, what), "GET " + path + ": " + res.status);
      }
      return res.json();
    }
    throw new RequestError(SESSION_ENDED, "GET " + path);
  }

  function showError(id, err) {
    $(id).textContent = String(err.message || err);
    $(id).title = err.detail || "";
  }

  function show(view) {
    $("login-view").hidden = view !== "login";
    $("things-view").hidden = view !== "things";
    $("logout").hidden = view !== "things";
  }

  function text(value) {
    if (value === null || value === undefined) return "–";
    return typeof value === "string" ? value : JSON.stringify(value);
  }

  async function loadNavbar() {
    const nav = $("navbar");
    nav.replaceChildren();
    try {
      const entries = (await api("/api/v4/navbar", "the navigation bar")) || [];
      entries.sort((a, b) => a.sort - b.sort);
      for (const e of entries) {
        const a = document.createElement("a");
        a.href = e.url;
        a.textContent = e.name;
        a.title = e.icon;
        a.rel = "noopener";
        nav.appendChild(a);
      }
    } catch (err) {
      // The navigation bar is optional; the things still show.
    }
  }

  async function loadThings() {
    const body = $("things").tBodies[0];
    try {
      const things = (await api("/api/v4/things", "the things")) || [];
      const rows = [];
      for (const thing of things) {
        const label = thing.title || thing.name;
        const path = "/api/v4/things/" + thing.id + "/properties";
        const values = (await api(path, "the values of " + label)) || {};
        const names = Object.keys(thing.properties || values).sort();
        if (names.length === 0) names.push(null);
        for (const name of names) {
          const tr = document.createElement("tr");
          tr.dataset.thing = thing.name;
          if (name !== null) tr.dataset.property = name;
          for (const [cls, cell] of [["thing", label], ["property", name], ["value", name === null ? null : values[name]]]) {
            const td = document.createElement("td");
            td.className = cls;
            td.textContent = text(cell);
            tr.appendChild(td);
          }
          rows.push(tr);
        }
      }
      body.replaceChildren(...rows);
      $("no-things").hidden = things.length !== 0;
      showError("things-error", "");
      $("updated").textContent = "updated " + new Date().toLocaleTimeString();
    } catch (err) {
      showError("things-error", err);
    }
  }

  function startWatching() {
    const s = session();
    $("user").textContent = s.username ? "Signed in as " + s.username + "." : "";
    show("things");
    loadNavbar();
    loadThings();
    clearInterval(timer);
    timer = setInterval(loadThings, REFRESH_MS);
  }

  // Back to the login form, with `message` above it when there is one.
  function logout(message) {
    const s = session();
    clearInterval(timer);
    saveSession(null);
    if (s && s.refresh_token) {
      fetch("/api/v4/auth/logout", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: s.refresh_token }),
      }).catch(() => {});
    }
    $("login-error").textContent = message || "";
    show("login");
  }

  async function login(event) {
    event.preventDefault();
    $("login-error").textContent = "";
    try {
      const res = await fetch("/api/v4/auth/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email: $("email").value, password: $("password").value }),
      });
      const answer = await res.json().catch(() => ({}));
      if (!res.ok) {
        // The server's own answer names the reason ("login credentials wrong").
        $("login-error").textContent = answer.error || (res.status >= 500
          ? "The server failed to log you in (error " + res.status + "). Try again in a moment."
          : "The server refused to log you in (error " + res.status + ").");
        return;
      }
      saveSession(answer);
      $("password").value = "";
      startWatching();
    } catch (err) {
      $("login-error").textContent = UNREACHABLE;
    }
  }

  async function showVersion() {
    try {
      const info = await (await fetch("/api")).json();
      $("version").textContent = "Veyra " + info.version.version + " · API " + info.api_version.default;
    } catch (err) {
      // Without the information endpoint the footer stays empty.
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", () => logout());
    showVersion();
    if (session()) startWatching();
    else show("login");
  });
})();
